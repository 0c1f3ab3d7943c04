// Socket helpers shared by every networking module: egress-interface binding
// and socket addresses as log text.
#pragma once

#include <sys/socket.h>

// Binds `fd` to interface `name` with SO_BINDTODEVICE. Null or empty name:
// nothing to do, 0. Otherwise 0 or the (positive) errno of the failed call.
[[nodiscard]] int vn_bind_to_device(int fd, const char *name);

// Host part (no port) of an AF_INET/AF_INET6 address, or null for other
// families. The text lives in one static buffer that the next call overwrites.
const char *vn_sockaddr_to_text(const struct sockaddr *addr);
