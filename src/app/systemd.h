// systemd socket activation and readiness: libsystemd is loaded at run time,
// only when asked for.
#pragma once

#include <uv.h>

// Loads libsystemd and its two socket functions once; later calls return the
// first outcome. On failure a plain warning line goes to standard error.
[[nodiscard]] bool vn_systemd_load();

// Takes the sockets systemd passed (descriptors from 3): the first listening
// TCP socket into *tcp_fd, and the first UDP socket, if any, into *udp_fd
// (else -1). Returns 0, or -1 after logging why (start-up then ends with
// status 1).
[[nodiscard]] int vn_systemd_take_sockets(int *tcp_fd, int *udp_fd);

// Tells the service manager about the server's state ("READY=1",
// "STOPPING=1") when it runs under one that asked for that (NOTIFY_SOCKET is
// set); does nothing otherwise, so that outside systemd nothing changes.
// libsystemd is loaded on the first call that has a socket to talk to; a
// missing library or a failed send is logged once at VERBOSE and ignored,
// since the server serves either way.
void vn_systemd_notify(const char *state);
