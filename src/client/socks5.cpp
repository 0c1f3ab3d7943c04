// SOCKS5 messages without I/O: what the SOCKS5 front of the client parses and writes.
#include "client/socks5.h"

#include "wire/request.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

// Checks the version as soon as one byte is there, so another protocol fails without waiting for
// more input. The outputs are written only on OK. For 05 02 00 02, n is 2, *consumed becomes 4 and
// *no_auth true.
int vn_socks5_parse_greeting(const uint8_t *data, size_t len, size_t *consumed, bool *no_auth)
{
    if (len >= 1 && data[0] != 5)
        return VN_SOCKS5_FAIL;
    if (len < 2)
        return VN_SOCKS5_NEED_MORE;
    size_t n = data[1];
    // A greeting with no methods passes as OK with *consumed 2 and *no_auth false, and on_greeting
    // then answers that no method is acceptable.
    if (len < 2 + n)
        return VN_SOCKS5_NEED_MORE;
    *no_auth = memchr(data + 2, 0, n) != nullptr;
    *consumed = 2 + n;
    return VN_SOCKS5_OK;
}

// Reads the greeting bytes again, so on_greeting must call it before consume() moves the buffer.
bool vn_socks5_greeting_offers(const uint8_t *data, size_t len, uint8_t method)
{
    return len >= 2 && len >= 2u + data[1] && memchr(data + 2, method, data[1]) != nullptr;
}

// The returned views are not NUL-terminated and hold only while `data` stays in place:
// on_credentials uses them before it consumes the message. For 01 02 'a' 'b' 01 'c', ulen is 2,
// PLEN sits at index 4 and *consumed is 6.
int vn_socks5_parse_user_password(const uint8_t *data, size_t len, size_t *consumed, const char **user,
                                  size_t *user_len, const char **password, size_t *password_len)
{
    if (len >= 1 && data[0] != 1)
        return VN_SOCKS5_FAIL;
    if (len < 2)
        return VN_SOCKS5_NEED_MORE;
    size_t ulen = data[1];
    if (ulen == 0)
        return VN_SOCKS5_FAIL;
    // The extra byte is PLEN, which must have arrived before it is read. An empty password is
    // accepted, unlike an empty user name.
    if (len < 2 + ulen + 1)
        return VN_SOCKS5_NEED_MORE;
    size_t plen = data[2 + ulen];
    if (len < 3 + ulen + plen)
        return VN_SOCKS5_NEED_MORE;
    *user = reinterpret_cast<const char *>(data + 2);
    *user_len = ulen;
    *password = reinterpret_cast<const char *>(data + 3 + ulen);
    *password_len = plen;
    *consumed = 3 + ulen + plen;
    return VN_SOCKS5_OK;
}

// The address part (ATYP ADDR PORT) shared by requests and UDP headers.
// Returns its length, 0 when more input is needed, -1 for an unknown type.
static long parse_address(const uint8_t *p, size_t len, vn_socks5_target *t)
{
    if (len < 1)
        return 0;
    // Counts the type byte, the address and the two port bytes: 7 for IPv4, 19 for IPv6, and 4
    // plus the name's length for a name.
    size_t need;
    switch (p[0]) {
    case VN_SOCKS5_ATYP_IPV4: need = 1 + 4 + 2; break;
    case VN_SOCKS5_ATYP_IPV6: need = 1 + 16 + 2; break;
    case VN_SOCKS5_ATYP_DOMAIN:
        if (len < 2)
            return 0;
        need = 1 + 1 + static_cast<size_t>(p[1]) + 2;
        break;
    default: return -1;
    }
    // Nothing is written to the target before the whole address is present, so callers must not
    // read it after a result of 0 or -1.
    if (len < need)
        return 0;
    *t = vn_socks5_target{};
    t->atyp = static_cast<vn_socks5_atyp>(p[0]);
    if (p[0] == VN_SOCKS5_ATYP_DOMAIN) {
        // The length byte is at most 255, so the name and its NUL always fit the 256 bytes of
        // host.
        memcpy(t->host, p + 2, p[1]);
        t->host[p[1]] = '\0';
    } else {
        bool v6 = p[0] == VN_SOCKS5_ATYP_IPV6;
        memcpy(t->addr, p + 1, v6 ? 16 : 4);
        inet_ntop(v6 ? AF_INET6 : AF_INET, t->addr, t->host, sizeof t->host);
    }
    // The port is the last two bytes, high byte first: 01 BB gives 443.
    t->port = static_cast<uint16_t>(p[need - 2] << 8 | p[need - 1]);
    return static_cast<long>(need);
}

int vn_socks5_parse_request(const uint8_t *data, size_t len, size_t *consumed, uint8_t *cmd,
                            vn_socks5_target *target, uint8_t *rep)
{
    if (len >= 1 && data[0] != 5)
        return VN_SOCKS5_FAIL;
    if (len < 4)
        return VN_SOCKS5_NEED_MORE;
    // The address part starts at data[3], so for a name data[4] is its length byte, which the
    // checks below rely on.
    long n = parse_address(data + 3, len - 3, target);
    if (n < 0) {
        *rep = VN_SOCKS5_REP_ADDRESS_NOT_SUPPORTED;
        return VN_SOCKS5_REFUSE;
    }
    if (n == 0)
        return VN_SOCKS5_NEED_MORE;
    // An empty name, or one with a NUL byte (which would name a shorter host
    // than the one asked for), cannot be resolved.
    if (target->atyp == VN_SOCKS5_ATYP_DOMAIN && (data[4] == 0 || strlen(target->host) != data[4])) {
        *rep = VN_SOCKS5_REP_HOST_UNREACHABLE;
        return VN_SOCKS5_REFUSE;
    }
    // Any other control character is no part of a name: the request is
    // malformed, and its name never reaches a log line.
    if (target->atyp == VN_SOCKS5_ATYP_DOMAIN &&
        vn_host_has_control(reinterpret_cast<const uint8_t *>(target->host), data[4]))
        return VN_SOCKS5_FAIL;
    *cmd = data[1];
    *consumed = 3 + static_cast<size_t>(n);
    return VN_SOCKS5_OK;
}

// Writes ATYP ADDR PORT; a v4-mapped IPv6 address becomes IPv4.
static size_t put_address(uint8_t *out, bool ipv6, const uint8_t *addr, uint16_t port)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ipv6 && memcmp(addr, mapped, 12) == 0) {
        ipv6 = false;
        addr += 12;
    }
    size_t alen = ipv6 ? 16 : 4;
    out[0] = ipv6 ? VN_SOCKS5_ATYP_IPV6 : VN_SOCKS5_ATYP_IPV4;
    memcpy(out + 1, addr, alen);
    out[1 + alen] = static_cast<uint8_t>(port >> 8);
    out[2 + alen] = static_cast<uint8_t>(port);
    return 3 + alen;
}

// A bound address of any family but IPv4 and IPv6 is written like null. Ports are converted first
// because put_address takes host byte order.
size_t vn_socks5_build_reply(uint8_t out[VN_SOCKS5_REPLY_MAX], uint8_t rep, const sockaddr *bound)
{
    out[0] = 5;
    out[1] = rep;
    out[2] = 0;
    if (bound != nullptr && bound->sa_family == AF_INET6) {
        const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(bound);
        return 3 + put_address(out + 3, true, a->sin6_addr.s6_addr, ntohs(a->sin6_port));
    }
    if (bound != nullptr && bound->sa_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(bound);
        return 3 + put_address(out + 3, false, reinterpret_cast<const uint8_t *>(&a->sin_addr),
                               ntohs(a->sin_port));
    }
    static const uint8_t any[4] = {0, 0, 0, 0};
    return 3 + put_address(out + 3, false, any, 0);
}

int vn_socks5_parse_udp_header(const uint8_t *data, size_t len, vn_socks5_target *target, size_t *header_len)
{
    if (len < 4 || data[2] != 0)
        return VN_SOCKS5_FAIL;
    long n = parse_address(data + 3, len - 3, target);
    // A datagram arrives whole, so an incomplete address (0) fails here instead of waiting for
    // more. The test of n comes first because the target is unset otherwise.
    if (n <= 0 || (target->atyp == VN_SOCKS5_ATYP_DOMAIN &&
                   vn_host_has_control(reinterpret_cast<const uint8_t *>(target->host), data[4])))
        return VN_SOCKS5_FAIL;
    *header_len = 3 + static_cast<size_t>(n);
    return VN_SOCKS5_OK;
}

size_t vn_socks5_build_udp_header(uint8_t out[VN_SOCKS5_REPLY_MAX], bool ipv6, const uint8_t *addr,
                                  uint16_t port)
{
    // The third zero is FRAG, marking a datagram that stands alone.
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    return 3 + put_address(out + 3, ipv6, addr, port);
}

uint8_t vn_socks5_rep_from_server_error(uint8_t code)
{
    switch (code) {
    case VN_ERROR_ADDRESS_FAMILY: return VN_SOCKS5_REP_ADDRESS_NOT_SUPPORTED;
    case VN_ERROR_NETWORK_DOWN:
    case VN_ERROR_NETWORK_UNREACHABLE: return VN_SOCKS5_REP_NETWORK_UNREACHABLE;
    case VN_ERROR_TIMED_OUT:
    case VN_ERROR_HOST_UNREACHABLE:
    case VN_ERROR_DNS: return VN_SOCKS5_REP_HOST_UNREACHABLE; // the name did not resolve
    case VN_ERROR_CONNECTION_REFUSED: return VN_SOCKS5_REP_CONNECTION_REFUSED;
    // Any other code gets the same answer socks5_failed gives when there is no server reply at
    // all.
    default: return VN_SOCKS5_REP_GENERAL_FAILURE;
    }
}
