// Further event-loop threads for the client's `workers` > 1. The main thread
// is worker 1 on the default loop: it resolves the servers, runs the health
// pings and logs each listener. Workers 2..N each run a loop of their own
// with their own copies of the local listeners (every port bound once per
// worker with SO_REUSEPORT: the kernel spreads new connections, and keeps a
// UDP sender's datagrams on one socket), their own idle pool and their own
// tunnels. They share the read-only configuration, the server list with its
// health (servers.h, under its lock), the proxy credentials' failure budgets,
// the metrics and the log.
#pragma once

#include <cstdint>
#include <uv.h>

// The loop of the calling thread: the default loop on the main thread, a
// worker's own loop on a worker thread. Every handle the client makes goes
// on it, so that a connection and everything it leads to stay on the worker
// that accepted it.
[[nodiscard]] uv_loop_t *vn_client_loop();

// 1 on the main thread, 2..N on the further workers.
[[nodiscard]] uint32_t vn_client_worker();

// Starts workers 2..count one after the other; each runs `serve` on its own
// loop (which opens its listeners, logging only failures) before the next
// begins. None of them serves before all have set up. Returns 0 once all of
// them serve, after logging how many workers run; -1 after logging which
// worker failed (start-up then ends with status 1).
[[nodiscard]] int vn_client_workers_start(uint32_t count, int (*serve)());
