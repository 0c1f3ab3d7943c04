// Socket helpers shared by every networking module: egress-interface binding
// and socket addresses as log text.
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
// families. The text lives in one static buffer that the next call overwrites.
const char *vn_sockaddr_to_text(const struct sockaddr *addr);
