// Direct connections: a local connection that the routing rules send
// direct is relayed by the client itself to its destination, with no tunnel
// (the name, if any, is looked up with the client's own resolver, the `dns`
// servers or the system's). Half-close in both directions; each direction
// reads its source only while the sink has nothing queued.
//
// Ownership: the record owns its session (session.h: the local handle and
// the optional timer), the destination's handle and, while they run, the back
// references of its lookup and connect request; it frees itself once the
// session closed.
#pragma once

#include "client/route.h"

#include <cstddef>
#include <cstdint>
#include <uv.h>

struct vn_connect_replies;

// Sets up the calling loop's resolver for the names of direct destinations,
// unless it has one (a worker's set-up: the workers set up one after the
// other). Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_direct_prepare();

// Relays `local` (taken over) to host:port directly. `replies` as for
// vn_tcp_session_start: succeeded once the destination accepted, failed with
// an error reply built from the lookup's or the connect's failure (the
// session's `direct` is set, so a front can say who failed). `early` holds
// bytes already read from `local` (copied), sent once connected.
void vn_direct_start(uv_tcp_t *local, const char *host, uint16_t port, const vn_connect_replies *replies,
                     const uint8_t *early, size_t early_len);

// Starts what the routing rules chose for a connect request (route.h):
// a tunnel session (forward.h) for VN_ROUTE_TUNNEL, a direct connection for
// VN_ROUTE_DIRECT. A blocked request is the front's to refuse: it never
// comes here.
void vn_route_connect(vn_route_action action, uv_tcp_t *local, const char *host, uint16_t port,
                      const vn_connect_replies *replies, const uint8_t *early, size_t early_len);
