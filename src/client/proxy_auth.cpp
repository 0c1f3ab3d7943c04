// Local proxy credentials: checking them and warning when they are missing.
#include "client/proxy_auth.h"

#include "client/client_config.h"
#include "client/client_workers.h"
#include "common/log.h"
#include "common/net.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sodium.h>
#include <string>
#include <unordered_map>
#include <uv.h>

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

namespace
{

// One source's budget. `tokens` as of `at_ms`.
struct budget {
    double tokens;
    uint64_t at_ms;
};

// Sources beyond this are forgotten oldest first: a full bucket is the state
// of an unknown source anyway, so only sources in the middle of a flood matter.
constexpr size_t MAX_SOURCES = 4096;
constexpr uint64_t WARN_INTERVAL_MS = 10000;

// Shared by every worker, so that guessing through several of them runs no
// faster; the lock covers the table and the budgets in it.
std::unordered_map<std::string, budget> sources;
std::mutex sources_lock;

// Refusals since the interval's first line, and the timer that reports them:
// each worker sums its own, on its own loop.
struct refusals {
    uint64_t wrong;     // compared and wrong
    uint64_t unchecked; // refused because the source's budget was spent
    uint64_t interval_end_ms;
    uv_timer_t *timer;
};
thread_local refusals summed;

std::string source_key(const sockaddr *peer)
{
    if (peer->sa_family == AF_INET)
        return std::string(
            reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in *>(peer)->sin_addr), 4);
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
        return std::string(reinterpret_cast<const char *>(a.s6_addr + 12), 4);
    return std::string(reinterpret_cast<const char *>(a.s6_addr), 8);
}

double refill(budget *b, uint64_t now_ms)
{
    if (now_ms > b->at_ms) {
        b->tokens += static_cast<double>(now_ms - b->at_ms) / 1000.0 * VN_PROXY_AUTH_FAILURE_RATE;
        if (b->tokens > VN_PROXY_AUTH_FAILURE_BURST)
            b->tokens = VN_PROXY_AUTH_FAILURE_BURST;
        b->at_ms = now_ms;
    }
    return b->tokens;
}

budget *budget_of(const sockaddr *peer, uint64_t now_ms)
{
    std::string key = source_key(peer);
    auto it = sources.find(key);
    if (it != sources.end())
        return &it->second;
    if (sources.size() >= MAX_SOURCES) {
        // Drop the sources whose buckets have refilled; if none has, the oldest.
        auto oldest = sources.begin();
        for (auto i = sources.begin(); i != sources.end();) {
            if (refill(&i->second, now_ms) >= VN_PROXY_AUTH_FAILURE_BURST) {
                i = sources.erase(i);
                continue;
            }
            if (i->second.at_ms < oldest->second.at_ms)
                oldest = i;
            ++i;
        }
        if (sources.size() >= MAX_SOURCES)
            sources.erase(oldest);
    }
    return &sources.emplace(key, budget{VN_PROXY_AUTH_FAILURE_BURST, now_ms}).first->second;
}

void report_summed(uv_timer_t *)
{
    if (summed.wrong + summed.unchecked > 0)
        vn_log(
            "client_main", VN_LOG_WARN,
            "Proxy clients refused %lu more times in the last 10 s: %lu wrong user names or passwords, %lu "
            "attempts not checked because their source had failed too often",
            static_cast<unsigned long>(summed.wrong + summed.unchecked),
            static_cast<unsigned long>(summed.wrong), static_cast<unsigned long>(summed.unchecked));
    summed.wrong = 0;
    summed.unchecked = 0;
}

void log_refusal(const sockaddr *peer, const char *front, uint64_t now_ms, bool unchecked)
{
    if (now_ms < summed.interval_end_ms) {
        (unchecked ? summed.unchecked : summed.wrong)++;
        if (summed.timer != nullptr && !uv_is_active(reinterpret_cast<uv_handle_t *>(summed.timer)))
            uv_timer_start(summed.timer, report_summed, summed.interval_end_ms - now_ms, 0);
        return;
    }
    summed.interval_end_ms = now_ms + WARN_INTERVAL_MS;
    if (summed.timer == nullptr) {
        // Lives as long as the process and never keeps the loop running.
        summed.timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
        uv_timer_init(vn_client_loop(), summed.timer);
        uv_unref(reinterpret_cast<uv_handle_t *>(summed.timer));
    }
    const char *from = peer != nullptr ? vn_sockaddr_to_text(peer) : nullptr;
    vn_log("client_main", VN_LOG_WARN, "%s client%s%s refused: %s", front, from != nullptr ? " " : "",
           from != nullptr ? from : "",
           unchecked ? "too many failed attempts from its address" : "wrong user name or password");
}

} // namespace

bool vn_proxy_auth_attempt(const sockaddr *peer, const char *front, uint64_t now_ms, const char *user,
                           size_t user_len, const char *password, size_t password_len)
{
    bool tracked = peer != nullptr && (peer->sa_family == AF_INET || peer->sa_family == AF_INET6);
    std::lock_guard<std::mutex> hold(sources_lock);
    budget *b = tracked ? budget_of(peer, now_ms) : nullptr;
    if (b != nullptr && refill(b, now_ms) < 1.0) {
        log_refusal(peer, front, now_ms, true);
        return false;
    }
    if (vn_proxy_auth_check(user, user_len, password, password_len))
        return true;
    if (b != nullptr)
        b->tokens -= 1.0;
    log_refusal(peer, front, now_ms, false);
    return false;
}

void vn_proxy_auth_reset()
{
    std::lock_guard<std::mutex> hold(sources_lock);
    sources.clear();
    summed.wrong = 0;
    summed.unchecked = 0;
    summed.interval_end_ms = 0;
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
    // The further workers open the same listeners; one warning is enough.
    if (vn_proxy_auth_required() || is_loopback(addr) || vn_client_worker() != 1)
        return;
    vn_log("client_main", VN_LOG_WARN,
           "The %s listener on %s is reachable from other machines and asks for no credentials: anyone who "
           "can connect uses your server (set 'proxy-auth = USER:PASSWORD' or listen on 127.0.0.1)",
           what, vn_sockaddr_to_text(addr));
}
