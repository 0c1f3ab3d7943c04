// The local HTTP proxy (`http-proxy = ADDR:PORT`): CONNECT requests become
// TCP sessions like a SOCKS5 CONNECT; absolute-form requests
// ("GET http://host/path HTTP/1.1", any method) are forwarded through a
// tunnel each, with the local connection kept open between them.
#pragma once

#include <sys/socket.h>

// Listens on `addr`. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_http_proxy_listen(const sockaddr *addr);
