// Further event-loop threads for `workers` > 1. The main thread is worker 1 on
// the default loop; workers 2..N each run a loop of their own with their own
// TCP listener and QUIC proxy socket on the configured address (SO_REUSEPORT,
// so the kernel spreads connections and keeps a UDP flow on one socket), their
// own resolver channel and their own tunnels. They share only the read-only
// configuration, the salt replay filter, the per-source budgets, the tunnel
// counter and the log.
#pragma once

#include "dns/resolver.h"
#include "quic/quic_proxy.h"

#include <cstdint>
#include <sys/socket.h>

// Accept backlog of every listener.
inline constexpr int VN_LISTEN_BACKLOG = 65535;

// Where the further workers take their sockets from: their own sockets bound
// to `listen_addr`, or, with systemd (`listen_addr` null), copies of the
// passed listening descriptor `systemd_tcp_fd`, and the passed UDP socket
// `systemd_udp_fd` (-1: none), which worker 1 alone reads: several readers of
// one UDP socket would split a QUIC flow's datagrams among workers that do not
// share its context, so worker 1 hands each datagram to the worker that owns
// its flow, and that worker answers from its copy of the socket.
// The settings are worker 1's, shared read-only.
struct vn_worker_sockets {
    const struct sockaddr *listen_addr;
    int systemd_tcp_fd;
    int systemd_udp_fd;
    const vn_resolver_settings *resolver;
    const vn_quic_proxy_settings *quic;
};

// Starts workers 2..count one after the other, each finishing its set-up
// (resolver, listener, QUIC proxy) before the next begins, and logs how many
// workers run. None of them serves before all have set up. Returns 0 once all
// of them serve; -1 after logging which worker failed (start-up then ends
// with status 1, no worker having served).
[[nodiscard]] int vn_workers_start(uint32_t count, const vn_worker_sockets *sockets);
