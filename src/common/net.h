// Socket helpers shared by every networking module: egress-interface binding,
// listener options and socket addresses as log text.
#pragma once

#include <sys/socket.h>
#include <uv.h>

// Binds `fd` to interface `name` with SO_BINDTODEVICE. Null or empty name:
// nothing to do, 0. Otherwise 0 or the (positive) errno of the failed call.
[[nodiscard]] int vn_bind_to_device(int fd, const char *name);

// Egress binding of a new outgoing socket: binds an initialised TCP or UDP
// handle to the wildcard address of `family` (the socket only exists once
// bound, and the device binding needs its descriptor), then to interface
// `name`. Null or empty name: nothing is done, 0. Otherwise 0 or the positive
// errno of the failed step (EBADF when the handle has no descriptor). Logs
// nothing: each caller words its own line.
[[nodiscard]] int vn_bind_handle_to_device(uv_handle_t *handle, int family, const char *name);

// Host part (no port) of an AF_INET/AF_INET6 address, or null for other
// families. The text lives in a per-thread static buffer that the thread's
// next call overwrites.
const char *vn_sockaddr_to_text(const struct sockaddr *addr);

// A non-blocking socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to `addr`
// with SO_REUSEPORT, so that every worker binds its own socket to the one
// address and the kernel spreads connections and UDP flows among them (TCP
// also gets SO_REUSEADDR, as libuv's own bind sets). Returns the descriptor,
// or a negative libuv error code (UV_E...) with nothing left open.
[[nodiscard]] int vn_bind_reuseport(const struct sockaddr *addr, int type);

// The options every accepted tunnel connection carries (no Nagle delay;
// keepalive probes after 60 idle seconds), set once on a bound TCP listener:
// the kernel copies them to each socket it accepts, which spares every new
// connection three system calls. 0 or a libuv error code (UV_E...).
[[nodiscard]] int vn_tcp_listener_options(uv_tcp_t *listener);
