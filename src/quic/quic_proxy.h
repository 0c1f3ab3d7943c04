// The QUIC proxy: the UDP listener on the server's port and its per-client contexts.
#pragma once

#include <sys/socket.h>

// Binds a UDP socket to `addr` (the TCP listener's address) and serves.
// Failures are logged here; the TCP side runs on without the proxy.
void vn_quic_proxy_start(const struct sockaddr *addr, const char *psk);

// Serves on a bound UDP socket handed over by systemd.
void vn_quic_proxy_start_fd(int fd, const char *psk);
