// TCP sessions: one local connection relayed to a destination through a
// tunnel (a `tunnel` port forward or a SOCKS5 CONNECT), with half-close in
// both directions and tunnel reuse.
#pragma once

#include "client/client_config.h"

#include <cstddef>
#include <cstdint>
#include <uv.h>

// Relays the accepted connection `local` (taken over: its user data becomes
// the session, its reading is restarted) to host:port. With `socks`, the
// session owes the local program a SOCKS5 reply: it sends the reply mapped
// from the server's error reply, or success once data arrives or the
// configured wait has passed. `early` holds bytes already read from `local`
// (copied).
void vn_tcp_session_start(uv_tcp_t *local, const char *host, uint16_t port, bool socks, const uint8_t *early,
                          size_t early_len);

// Listens for a `tunnel` line. Returns 0, or -1 after logging an ERR line.
[[nodiscard]] int vn_forward_listen(const vn_forward_spec *spec);
