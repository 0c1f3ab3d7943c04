// The SOCKS5 front: accepts local connections, answers the method greeting,
// reads the request and hands CONNECT to a TCP session and UDP ASSOCIATE to a
// UDP association.
#pragma once

#include <sys/socket.h>

// Listens on `addr`. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_socks5_listen(const sockaddr *addr);
