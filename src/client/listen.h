// The client's local listening sockets: bind, listen or start receiving, and
// the start-up log line for each service.
#pragma once

#include <sys/socket.h>
#include <uv.h>

// A TCP listener on `addr` with `data` as its user data. `what` names the
// service in the log lines. Returns 0, or -1 after an ERR line. `out` (may
// be null) receives the listening handle, which lives as long as the process.
[[nodiscard]] int vn_listen_tcp(const sockaddr *addr, void *data, uv_connection_cb cb, const char *what,
                                uv_tcp_t **out = nullptr);

// Accepts a connection on a listener's connection callback: the new handle
// (Nagle off, from the listener), or null: a failed `status` is logged under `tag`, a failed
// accept drops the connection silently.
[[nodiscard]] uv_tcp_t *vn_accept_tcp(uv_stream_t *server, int status, const char *tag);

// A UDP socket bound to `addr`, receiving into `alloc`/`recv`; the handle is
// stored in *out. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_listen_udp(const sockaddr *addr, void *data, uv_alloc_cb alloc, uv_udp_recv_cb recv,
                                const char *what, uv_udp_t **out);
