// The QUIC proxy: the UDP listener on the server's port and its per-client
// contexts. A client opens a flow with one encrypted init datagram naming the
// destination; afterwards its packets with bit 0x40 set (QUIC's fixed bit) go
// to the destination unchanged and the destination's datagrams come back
// unchanged from the listener, one context per client socket address, until
// 60 seconds pass without forwarded traffic. An init datagram whose salt the
// process-wide replay filter has already seen is dropped, whoever sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <uv.h>

// What the proxy needs of the server's settings (copied when it starts).
struct vn_quic_proxy_settings {
    const char *psk;              // opens init datagrams
    const char *egress_interface; // every outgoing socket leaves through it; null or empty: any
};

// Binds a UDP socket to `addr` (the TCP listener's address) and serves on
// `loop`. Failures are logged here; the TCP side runs on without the proxy.
// One proxy per thread: each worker thread starts its own.
void vn_quic_proxy_start(uv_loop_t *loop, const struct sockaddr *addr,
                         const vn_quic_proxy_settings *settings);

// The same on a socket of its own bound with SO_REUSEPORT, for the workers
// that share the port.
void vn_quic_proxy_start_reuseport(uv_loop_t *loop, const struct sockaddr *addr,
                                   const vn_quic_proxy_settings *settings);

// Serves on `loop` on a bound UDP socket handed over by systemd. Failures are
// logged here; the TCP side runs on without the proxy.
void vn_quic_proxy_start_fd(uv_loop_t *loop, int fd, const vn_quic_proxy_settings *settings);

// One socket handed over by systemd, served by `workers` > 1 workers: a flow
// belongs to the worker picked by a hash of the client's address and port, and
// that worker keeps its context, opens it (the key derivation) and answers the
// client from the shared socket. Worker 1 calls start on its loop first and
// alone reads the socket, handing other workers' datagrams over through a
// capped queue each (beyond the cap they are dropped and counted); workers
// 2..N then each call join from their own thread before worker 1's loop runs.
// A worker that cannot join leaves its flows to worker 1. Failures are logged
// here; the TCP side runs on without the proxy.
void vn_quic_proxy_start_shared(uv_loop_t *loop, int fd, uint32_t workers,
                                const vn_quic_proxy_settings *settings);
void vn_quic_proxy_join_shared(uv_loop_t *loop, int fd, uint32_t worker,
                               const vn_quic_proxy_settings *settings);

inline constexpr size_t VN_QUIC_OWNER_KEY_SIZE = 16; // crypto_shorthash_KEYBYTES

// The worker, from 0 to `workers` - 1, that owns the flow of `addr` when the
// workers share one socket: a hash of its address and port keyed with `key`
// (the process draws its own at random).
// After a reload took keys away: closes every flow of this thread whose
// user was revoked, and with `keyless` every flow opened with the server's
// one key of before. Returns how many it closed.
size_t vn_quic_proxy_revoke(bool keyless);

[[nodiscard]] uint32_t vn_quic_proxy_owner_index(const struct sockaddr *addr, uint32_t workers,
                                                 const uint8_t key[VN_QUIC_OWNER_KEY_SIZE]);
