// The serving loop every worker runs: worker 1 on the main thread's default
// loop, workers 2..N each on a loop of their own thread. One plan, made once
// at start-up, says where each loop's listening sockets come from and holds
// them once they are open, so that a successor process can later be handed
// the very sockets that serve now.
#pragma once

#include "dns/resolver.h"
#include "quic/quic_proxy.h"

#include <cstdint>
#include <sys/socket.h>

// Accept backlog of every listener.
inline constexpr int VN_LISTEN_BACKLOG = 65535;

// Made by start-up before any loop serves, then read-only for the loops
// (each writes only its own slot of `listen_fds`). Lives as long as the
// process.
struct vn_serve_plan {
    uint32_t workers; // loops in all, 1..VN_WORKERS_MAX
    // Where the TCP listeners come from: systemd's passed socket (worker 1
    // takes it, the others a copy each); with several workers and no systemd,
    // a socket of each loop's own bound to `listen_addr` with SO_REUSEPORT
    // (the kernel spreads connections, and a UDP flow stays on one socket);
    // otherwise the one socket of worker 1 bound to `listen_addr`.
    bool systemd;
    bool shared_port;
    const struct sockaddr *listen_addr; // the configured address; unused with systemd
    int systemd_tcp_fd;                 // the passed listening TCP socket; -1 without systemd
    // The passed UDP socket (-1: none), which worker 1 alone reads: several
    // readers of one UDP socket would split a QUIC flow's datagrams among
    // workers that do not share its context, so worker 1 hands each datagram
    // to the worker that owns its flow, and that worker answers from its copy.
    int systemd_udp_fd;
    // The listening TCP socket of each loop, [number - 1]; -1 until that loop
    // opened it. `workers` entries.
    int *listen_fds;
    // Worker 1's settings, shared read-only by every loop.
    const vn_resolver_settings *resolver;
    const vn_quic_proxy_settings *quic;
};

// Sets up loop `number` (1..plan->workers) on its own thread before it
// serves: its resolver channel, its TCP listener (options, listen, Fast Open),
// the stop and reload watchers, its replay-store connection and its QUIC
// proxy socket. Worker 1 reports whether Fast Open took and its resolver's
// servers; the others stay silent about both. Returns 0, or -1 after logging
// why (start-up then ends with status 1). A QUIC socket that cannot be opened
// is logged and leaves the loop serving TCP only.
[[nodiscard]] int vn_serve_loop(uint32_t number, uv_loop_t *loop, const vn_serve_plan *plan);

// Starts workers 2..plan->workers, each running vn_serve_loop on its own
// thread, one after the other; none serves before all have set up. Returns 0
// once all of them serve, after logging how many workers run; -1 after
// logging which worker failed (start-up then ends with status 1).
[[nodiscard]] int vn_serve_workers(const vn_serve_plan *plan);
