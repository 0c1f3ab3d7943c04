// TCP sessions: one local connection relayed to a destination through a
// tunnel (a `tunnel` port forward or a SOCKS5 CONNECT), with half-close in
// both directions and tunnel reuse.
#pragma once

#include "client/client_config.h"

#include <cstddef>
#include <cstdint>
#include <uv.h>

// The answer a session owes the local program before relaying.
enum vn_session_reply : uint8_t {
    VN_SESSION_REPLY_NONE = 0,   // a port forward: nothing
    VN_SESSION_REPLY_SOCKS5 = 1, // a SOCKS5 reply (success, or the code mapped from the server's error)
    VN_SESSION_REPLY_HTTP = 2,   // an HTTP CONNECT answer: 200, or 502/504 with the reason
};

// Relays the accepted connection `local` (taken over: its user data becomes
// the session, its reading is restarted) to host:port. A session that owes
// a reply sends the one mapped from the server's error reply, or success
// once data arrives or the configured wait has passed. `early` holds bytes
// already read from `local` (copied).
void vn_tcp_session_start(uv_tcp_t *local, const char *host, uint16_t port, vn_session_reply reply,
                          const uint8_t *early, size_t early_len);

// Listens for a `tunnel` line. Returns 0, or -1 after logging an ERR line.
[[nodiscard]] int vn_forward_listen(const vn_forward_spec *spec);
