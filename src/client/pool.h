// The idle pool: tunnels whose last request ended cleanly in both directions,
// kept open for the next request (when `reuse` is on), each for at most
// `pool-idle` milliseconds and at most `pool-size` of them.
//
// Ownership: the pool owns the links parked in it and is their owner in the
// vn_link_events sense; vn_pool_take hands one over to the caller, who then
// attaches it. A parked link keeps reading, so a server that closes an idle
// tunnel (or sends on it, which ends it) is noticed at once and the link
// leaves the pool. One pool per worker (client_workers.h), on its loop.
#pragma once

#include "client/link.h"

#include <cstdint>

// Offers the link of a request that ended cleanly to the pool; it is closed
// instead when the pool is full, disabled or the link never connected.
// Nothing for a link that is closed already.
void vn_pool_put(vn_link *link);

// Takes the most recently parked link to the server that new tunnels use now
// (servers.h) out of the pool, or null. The caller attaches it
// (vn_link_attach).
[[nodiscard]] vn_link *vn_pool_take();
// Idle links in the pool (for tests and logs).
[[nodiscard]] uint32_t vn_pool_count();
// Closes every idle link (at shutdown).
void vn_pool_clear();
