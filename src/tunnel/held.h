// Connections the source guard turned away, held open but not served until the
// handshake timeout instead of being closed at once.
//
// Closing a refused connection straight away only tells a flooder to open
// the next one: a client that reconnects as soon as it is closed turns a few
// thousand silent connections into tens of thousands of new connections a
// second, all paid for by the server's cores. Held, a refused connection costs
// a descriptor and a small record for the hold time, and the flooder's rate is
// bounded by how many it keeps open divided by that time, as if it had been
// admitted.
//
// A held connection is watched, not served: if its peer closes or resets it,
// it is released at once (the peer chose to); if it delivers bytes, it is
// handed to vn_server_tunnel_promote, which admits it as a connection that has
// spoken (past the pending cap, not past an empty failure budget) or leaves it
// held and no longer read.
//
// The process holds at most a quarter of its open-file limit, and never more
// than 16384; past that a refused connection is closed at once again.
//
// With `on-auth-failure = drain` or a `fallback` (tunnel/probe.h) a held
// connection ends like any other that does not authenticate: one that is not
// admitted when it speaks, that ends its stream, or whose time is up is
// handed over (with the deadline of its accept) instead of closed.
#pragma once

#include <cstdint>
#include <uv.h>

// Takes `client` (accepted on this thread's loop, refused by the source guard)
// and holds it for `hold_ms`; `worker` is its listener's worker number, for
// the tunnel it may become. Returns false, leaving `client` to the caller to
// close, when the process already holds as many as it may.
[[nodiscard]] bool vn_held_take(uv_tcp_t *client, uint32_t worker, uint64_t hold_ms);

// Closes every connection held on this thread's loop (the stop; tests).
void vn_held_close_all();

// Connections held by the whole process.
[[nodiscard]] uint32_t vn_held_count();
