// Credentials that the client's local SOCKS5 and HTTP proxy listeners ask
// for (`proxy-auth = USER:PASSWORD`), and the start-up warning for a listener
// that other machines can reach without them.
#pragma once

#include <cstddef>
#include <sys/socket.h>

// True when `proxy-auth` is set: both listeners then refuse clients without it.
[[nodiscard]] bool vn_proxy_auth_required();

// Compares a user name and password with the configured ones in time that
// does not depend on where they differ.
[[nodiscard]] bool vn_proxy_auth_check(const char *user, size_t user_len, const char *password,
                                       size_t password_len);

// Logs a WARN when `addr` is not a loopback address and no credentials are
// configured: anyone who reaches the port can use the tunnel.
void vn_proxy_auth_warn_exposed(const sockaddr *addr, const char *what);
