// Local proxy credentials: checking them and warning when they are missing.
#include "client/proxy_auth.h"

#include "client/client_config.h"
#include "common/log.h"
#include "common/net.h"

#include <cstring>
#include <netinet/in.h>
#include <sodium.h>

bool vn_proxy_auth_required()
{
    return vn_client_config.proxy_auth_user[0] != '\0';
}

// Hashing both sides first makes the comparison independent of the lengths too.
static void digest(const char *a, size_t a_len, const char *b, size_t b_len, unsigned char out[32])
{
    crypto_generichash_state st;
    unsigned char len_bytes[16];
    uint64_t al = a_len, bl = b_len;
    memcpy(len_bytes, &al, 8);
    memcpy(len_bytes + 8, &bl, 8);
    crypto_generichash_init(&st, nullptr, 0, 32);
    crypto_generichash_update(&st, len_bytes, sizeof len_bytes);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(a), a_len);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>(b), b_len);
    crypto_generichash_final(&st, out, 32);
}

bool vn_proxy_auth_check(const char *user, size_t user_len, const char *password, size_t password_len)
{
    const vn_client_config_t &c = vn_client_config;
    unsigned char want[32], got[32];
    digest(c.proxy_auth_user, strlen(c.proxy_auth_user), c.proxy_auth_password, strlen(c.proxy_auth_password),
           want);
    digest(user, user_len, password, password_len, got);
    return sodium_memcmp(want, got, sizeof want) == 0;
}

static bool is_loopback(const sockaddr *addr)
{
    if (addr->sa_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(addr);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

void vn_proxy_auth_warn_exposed(const sockaddr *addr, const char *what)
{
    if (vn_proxy_auth_required() || is_loopback(addr))
        return;
    vn_log("client_main", VN_LOG_WARN,
           "The %s listener on %s is reachable from other machines and asks for no credentials: anyone who "
           "can connect uses your server (set 'proxy-auth = USER:PASSWORD' or listen on 127.0.0.1)",
           what, vn_sockaddr_to_text(addr));
}
