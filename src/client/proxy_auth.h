// Credentials that the client's local SOCKS5 and HTTP proxy listeners ask
// for (`proxy-auth = USER:PASSWORD`), and the start-up warning for a listener
// that other machines can reach without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// True when `proxy-auth` is set: both listeners then refuse clients without it.
[[nodiscard]] bool vn_proxy_auth_required();

// Compares a user name and password with the configured ones in time that
// does not depend on where they differ. The lengths are those of the bytes
// as received: a NUL inside them is part of what is compared.
[[nodiscard]] bool vn_proxy_auth_check(const char *user, size_t user_len, const char *password,
                                       size_t password_len);

// Failed attempts per source (an IPv4 address, or the /64 of an IPv6 one;
// IPv4-mapped addresses count as IPv4): a bucket of
// VN_PROXY_AUTH_FAILURE_BURST tokens refilled at VN_PROXY_AUTH_FAILURE_RATE
// per second, one taken by every refused attempt. While it is empty the
// source's attempts are refused without being compared, so guessing runs at
// the refill rate however fast the guesses come. A program sharing the
// address with a guesser can be refused with it until the guessing stops.
inline constexpr double VN_PROXY_AUTH_FAILURE_RATE = 2.0;
inline constexpr double VN_PROXY_AUTH_FAILURE_BURST = 20.0;

// An attempt of the `front` listener ("SOCKS5", "HTTP proxy") from `peer`
// (null when unknown: no budget applies) at loop time `now_ms`: true when
// the credentials are accepted. A refusal is logged as a WARN, the first of
// each 10 seconds on its own, the others summed into one line at the end of
// the interval.
[[nodiscard]] bool vn_proxy_auth_attempt(const sockaddr *peer, const char *front, uint64_t now_ms,
                                         const char *user, size_t user_len, const char *password,
                                         size_t password_len);

// Forgets every source (tests).
void vn_proxy_auth_reset();

// Logs a WARN when `addr` is not a loopback address and no credentials are
// configured: anyone who reaches the port can use the tunnel.
void vn_proxy_auth_warn_exposed(const sockaddr *addr, const char *what);
