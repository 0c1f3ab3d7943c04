// TCP sessions: one local connection relayed to a destination through a
// tunnel (a `tunnel` port forward or a SOCKS5 CONNECT), with half-close in
// both directions and tunnel reuse.
#pragma once

#include "client/client_config.h"

#include <cstddef>
#include <cstdint>
#include <uv.h>

struct vn_session;
struct vn_client_reply;

// How a front answers its program before relaying (a SOCKS5 reply, an HTTP
// CONNECT answer); a port forward owes nothing and passes null.
struct vn_connect_replies {
    // The server's tunnel reply arrived, or the configured wait passed.
    void (*succeeded)(vn_session *s);
    // The request failed before relaying: the server's refusal `reply`, or
    // (null) the tunnel's failure `status` (0: the server answered nothing
    // usable). `why` says it in words ("" when there are none).
    void (*failed)(vn_session *s, const vn_client_reply *reply, int status, const char *why);
    // The session is gone (may be null): lets a front count its connections.
    void (*closed)();
};

// Relays the accepted connection `local` (taken over: its user data becomes
// the session, its reading is restarted) to host:port. A front that owes a
// reply (`replies`) gets it written from the server's error reply, or success
// once data arrives or the configured wait has passed. `early` holds bytes
// already read from `local` (copied).
void vn_tcp_session_start(uv_tcp_t *local, const char *host, uint16_t port, const vn_connect_replies *replies,
                          const uint8_t *early, size_t early_len);

// Listens for a `tunnel` line. Returns 0, or -1 after logging an ERR line.
[[nodiscard]] int vn_forward_listen(const vn_forward_spec *spec);
