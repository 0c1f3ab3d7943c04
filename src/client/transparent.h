// The transparent TCP front (`transparent-tcp = ADDR:PORT`): connections
// that the firewall diverted to this port carry no request of their own;
// their destination is the one the program connected to. A connection
// redirected with NAT (nftables `redirect`) names it through
// SO_ORIGINAL_DST (IPv4) or IP6T_SO_ORIGINAL_DST (IPv6); one diverted with
// TPROXY keeps it as its local address, which the listener, made
// IP_TRANSPARENT, accepts. The routing rules then send the connection
// through a tunnel, direct or nowhere (reset).
#pragma once

#include <sys/socket.h>

// Listens on `addr`. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_transparent_tcp_listen(const sockaddr *addr);

// The destination of an accepted diverted connection on `fd`, into `out`:
// the NAT's original destination, else the local address. Returns 0, or -1
// when the connection was made to `listen` itself (not diverted: relaying it
// would loop back here) or its addresses cannot be read.
[[nodiscard]] int vn_transparent_destination(int fd, const sockaddr *listen, sockaddr_storage *out);
