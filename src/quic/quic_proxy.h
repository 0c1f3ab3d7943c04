// The QUIC proxy: the UDP listener on the server's port and its per-client
// contexts. A client opens a flow with one encrypted init datagram naming the
// destination; afterwards its packets with bit 0x40 set (QUIC's fixed bit) go
// to the destination unchanged and the destination's datagrams come back
// unchanged from the listener, one context per client socket address, until
// 60 seconds pass without forwarded traffic.
#pragma once

#include <sys/socket.h>

// What the proxy needs of the server's settings (copied when it starts).
struct vn_quic_proxy_settings {
    const char *psk;              // opens init datagrams
    const char *egress_interface; // every outgoing socket leaves through it; null or empty: any
};

// Binds a UDP socket to `addr` (the TCP listener's address) and serves.
// Failures are logged here; the TCP side runs on without the proxy.
void vn_quic_proxy_start(const struct sockaddr *addr, const vn_quic_proxy_settings *settings);

// Serves on a bound UDP socket handed over by systemd. Failures are logged
// here; the TCP side runs on without the proxy.
void vn_quic_proxy_start_fd(int fd, const vn_quic_proxy_settings *settings);
