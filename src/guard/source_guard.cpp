// Per-source budgets for unauthenticated work: two token buckets of failed
// authentications (TCP, init datagrams), a count of pending connections and
// the addresses that authenticated lately, in a hash table keyed by the
// source's address (IPv6: its /64), sharded across locks.
#include "guard/source_guard.h"

#include "common/log.h"
#include "common/net.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sodium.h>
#include <uthash.h>

// Addresses inside one /64 remembered as having authenticated lately; the
// least recent gives way. For IPv4 the source is the address: one is enough.
static constexpr int TRUSTED_HOSTS = 4;

struct vn_source_guard_trusted {
    uint8_t host[8]; // the last 8 bytes of an IPv6 address; zero for IPv4
    double at;       // monotonic seconds of its latest authentication; 0: unused
};

struct vn_source_guard_entry {
    uint8_t key[16];       // IPv4 as ::ffff:a.b.c.d, IPv6 as its first 8 bytes
    double tokens;         // TCP failures still allowed
    double refilled;       // monotonic seconds of the TCP bucket's last refill
    double dgram_tokens;   // init datagram failures still allowed
    double dgram_refilled; // monotonic seconds of the datagram bucket's last refill
    uint32_t pending;      // connections not yet authenticated
    uint32_t shard;        // index of the shard whose lock guards this entry
    bool in_table;         // false for a shard's overflow entry
    vn_source_guard_trusted trusted[TRUSTED_HOSTS];
    UT_hash_handle hh;
};

// Sweeping idle sources of a shard starts above this many; above the hard
// bound new sources of the shard share its overflow entry rather than growing
// the table further (65536 sources in all).
static constexpr uint32_t SHARDS = 64;
static constexpr uint32_t SWEEP_ABOVE = 4096 / SHARDS;
static constexpr uint32_t MAX_SOURCES = 65536 / SHARDS;
static constexpr double WARN_EVERY_S = 10.0;

namespace
{
struct shard_state {
    std::mutex lock;
    vn_source_guard_entry *table = nullptr;
    vn_source_guard_entry overflow = {};
    bool overflow_ready = false;

    void clear()
    {
        vn_source_guard_entry *e, *next;
        HASH_ITER(hh, table, e, next)
        {
            HASH_DEL(table, e);
            free(e);
        }
        overflow = {};
        overflow_ready = false;
    }
    ~shard_state() { clear(); }
};

struct guard_state {
    // A reload changes them while the workers read: each on its own, since
    // a check that mixes an old and a new limit for a moment is harmless.
    std::atomic<double> failure_rate{VN_SOURCE_GUARD_DEFAULTS.failure_rate};
    std::atomic<uint32_t> failure_burst{VN_SOURCE_GUARD_DEFAULTS.failure_burst};
    std::atomic<uint32_t> max_pending{VN_SOURCE_GUARD_DEFAULTS.max_pending};
    std::atomic<double> trust_seconds{VN_SOURCE_GUARD_DEFAULTS.trust_seconds};
    std::array<shard_state, SHARDS> shards;
    // Keys the shard hash, so that nobody outside can pick sources that all
    // land behind one lock.
    uint8_t hash_key[crypto_shorthash_KEYBYTES] = {};
    std::mutex report_lock; // guards the three fields below
    uint64_t refused_connections = 0;
    uint64_t refused_datagrams = 0;
    double last_warn = -WARN_EVERY_S;

    guard_state() { randombytes_buf(hash_key, sizeof hash_key); }
};
} // namespace

static guard_state guard;

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The source's table key, and in `host` what tells addresses inside it apart.
static bool make_key(const sockaddr *addr, uint8_t key[16], uint8_t host[8])
{
    memset(key, 0, 16);
    memset(host, 0, 8);
    if (addr == nullptr)
        return false;
    if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        key[10] = key[11] = 0xff;
        memcpy(key + 12, &in->sin_addr, 4);
        return true;
    }
    if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            memcpy(key, &in6->sin6_addr, 16);
        } else {
            memcpy(key, &in6->sin6_addr, 8); // one /64 is one subscriber
            memcpy(host, in6->sin6_addr.s6_addr + 8, 8);
        }
        return true;
    }
    return false;
}

static uint32_t shard_of(const uint8_t key[16])
{
    uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, key, 16, guard.hash_key);
    uint32_t v;
    memcpy(&v, h, sizeof v);
    return v % SHARDS;
}

static void refill_bucket(double &tokens, double &refilled, double now)
{
    double burst = guard.failure_burst.load(std::memory_order_relaxed);
    if (tokens < burst) {
        tokens += (now - refilled) * guard.failure_rate.load(std::memory_order_relaxed);
        if (tokens > burst)
            tokens = burst;
    }
    refilled = now;
}

static bool trusted_lately(const vn_source_guard_trusted &t, double now)
{
    return t.at > 0 && now - t.at < guard.trust_seconds.load(std::memory_order_relaxed);
}

static bool idle(vn_source_guard_entry *e, double now)
{
    refill_bucket(e->tokens, e->refilled, now);
    refill_bucket(e->dgram_tokens, e->dgram_refilled, now);
    auto burst = static_cast<double>(guard.failure_burst.load(std::memory_order_relaxed));
    if (e->pending != 0 || e->tokens < burst || e->dgram_tokens < burst)
        return false;
    for (const auto &t : e->trusted)
        if (trusted_lately(t, now))
            return false;
    return true;
}

static void sweep(shard_state &s, double now)
{
    vn_source_guard_entry *e, *next;
    HASH_ITER(hh, s.table, e, next)
    {
        if (idle(e, now)) {
            HASH_DEL(s.table, e);
            free(e);
        }
    }
}

static void fill(vn_source_guard_entry *e, uint32_t shard, double now)
{
    e->tokens = e->dgram_tokens = guard.failure_burst.load(std::memory_order_relaxed);
    e->refilled = e->dgram_refilled = now;
    e->shard = shard;
}

// The entry of `key` in shard `s` (its lock held), or null when it has none
// and `create` is false.
static vn_source_guard_entry *find(shard_state &s, uint32_t shard, const uint8_t key[16], bool create,
                                   double now)
{
    vn_source_guard_entry *e = nullptr;
    HASH_FIND(hh, s.table, key, 16, e);
    if (e != nullptr || !create)
        return e;
    if (HASH_COUNT(s.table) >= SWEEP_ABOVE)
        sweep(s, now);
    if (HASH_COUNT(s.table) >= MAX_SOURCES) {
        if (!s.overflow_ready) {
            fill(&s.overflow, shard, now);
            s.overflow_ready = true;
        }
        return &s.overflow;
    }
    e = static_cast<vn_source_guard_entry *>(calloc(1, sizeof(vn_source_guard_entry)));
    memcpy(e->key, key, 16);
    fill(e, shard, now);
    e->in_table = true;
    HASH_ADD(hh, s.table, key, 16, e);
    return e;
}

static bool empty(double &tokens, double &refilled, double now)
{
    if (guard.failure_rate.load(std::memory_order_relaxed) <= 0)
        return false;
    refill_bucket(tokens, refilled, now);
    return tokens < 1.0;
}

static void take(double &tokens, double &refilled, double now)
{
    if (guard.failure_rate.load(std::memory_order_relaxed) <= 0)
        return;
    refill_bucket(tokens, refilled, now);
    if (tokens >= 1.0)
        tokens -= 1.0;
}

static bool trusted(const vn_source_guard_entry *e, const uint8_t host[8], double now)
{
    for (const auto &t : e->trusted)
        if (trusted_lately(t, now) && memcmp(t.host, host, 8) == 0)
            return true;
    return false;
}

static void trust(vn_source_guard_entry *e, const uint8_t host[8], double now)
{
    vn_source_guard_trusted *slot = &e->trusted[0];
    for (auto &t : e->trusted) {
        if (t.at > 0 && memcmp(t.host, host, 8) == 0) {
            slot = &t;
            break;
        }
        if (t.at < slot->at)
            slot = &t;
    }
    memcpy(slot->host, host, 8);
    slot->at = now;
}

// One line now and then, not one per refusal: a flood must not turn into a
// flood of log lines.
static void note_refusal(const sockaddr *peer, bool datagram, double now)
{
    std::lock_guard<std::mutex> hold(guard.report_lock);
    (datagram ? guard.refused_datagrams : guard.refused_connections)++;
    if (now - guard.last_warn < WARN_EVERY_S)
        return;
    vn_log("source_guard", VN_LOG_WARN,
           "Refused %llu connections and %llu init datagrams from sources with too many failed "
           "authentications or pending connections since the last report (latest from: %s)",
           static_cast<unsigned long long>(guard.refused_connections),
           static_cast<unsigned long long>(guard.refused_datagrams), vn_sockaddr_to_text(peer));
    guard.refused_connections = 0;
    guard.refused_datagrams = 0;
    guard.last_warn = now;
}

void vn_source_guard_configure(const vn_source_guard_limits &limits)
{
    guard.failure_rate.store(limits.failure_rate, std::memory_order_relaxed);
    guard.failure_burst.store(limits.failure_burst, std::memory_order_relaxed);
    guard.max_pending.store(limits.max_pending, std::memory_order_relaxed);
    guard.trust_seconds.store(limits.trust_seconds, std::memory_order_relaxed);
}

void vn_source_guard_reset()
{
    for (auto &s : guard.shards) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.clear();
    }
    std::lock_guard<std::mutex> hold(guard.report_lock);
    guard.refused_connections = 0;
    guard.refused_datagrams = 0;
    guard.last_warn = -WARN_EVERY_S;
}

vn_source_guard_entry *vn_source_guard_admit(const sockaddr *peer, bool has_data, bool *admitted)
{
    uint8_t key[16], host[8];
    *admitted = true;
    if (!make_key(peer, key, host))
        return nullptr;
    double now = now_s();
    uint32_t index = shard_of(key);
    shard_state &s = guard.shards[index];
    {
        std::lock_guard<std::mutex> hold(s.lock);
        vn_source_guard_entry *e = find(s, index, key, true, now);
        uint32_t cap = guard.max_pending.load(std::memory_order_relaxed);
        bool over_cap = cap != 0 && e->pending >= cap && !has_data;
        if (!over_cap && (!empty(e->tokens, e->refilled, now) || trusted(e, host, now))) {
            e->pending++;
            return e;
        }
    }
    *admitted = false;
    note_refusal(peer, false, now);
    return nullptr;
}

void vn_source_guard_authenticated(vn_source_guard_entry *slot, const sockaddr *peer)
{
    if (slot == nullptr)
        return;
    uint8_t key[16], host[8];
    bool known = make_key(peer, key, host);
    std::lock_guard<std::mutex> hold(guard.shards[slot->shard].lock);
    if (slot->pending > 0)
        slot->pending--;
    if (known && slot->in_table && guard.trust_seconds.load(std::memory_order_relaxed) > 0)
        trust(slot, host, now_s());
}

void vn_source_guard_release(vn_source_guard_entry *slot)
{
    if (slot == nullptr)
        return;
    std::lock_guard<std::mutex> hold(guard.shards[slot->shard].lock);
    if (slot->pending > 0)
        slot->pending--;
    take(slot->tokens, slot->refilled, now_s());
}

bool vn_source_guard_datagram_allowed(const sockaddr *peer)
{
    uint8_t key[16], host[8];
    if (guard.failure_rate.load(std::memory_order_relaxed) <= 0 || !make_key(peer, key, host))
        return true;
    double now = now_s();
    uint32_t index = shard_of(key);
    shard_state &s = guard.shards[index];
    {
        std::lock_guard<std::mutex> hold(s.lock);
        vn_source_guard_entry *e = find(s, index, key, false, now);
        if (e == nullptr || !empty(e->dgram_tokens, e->dgram_refilled, now))
            return true;
    }
    note_refusal(peer, true, now);
    return false;
}

void vn_source_guard_datagram_failed(const sockaddr *peer)
{
    uint8_t key[16], host[8];
    if (guard.failure_rate.load(std::memory_order_relaxed) <= 0 || !make_key(peer, key, host))
        return;
    double now = now_s();
    uint32_t index = shard_of(key);
    shard_state &s = guard.shards[index];
    std::lock_guard<std::mutex> hold(s.lock);
    vn_source_guard_entry *e = find(s, index, key, true, now);
    take(e->dgram_tokens, e->dgram_refilled, now);
}

uint32_t vn_source_guard_size()
{
    uint32_t n = 0;
    for (auto &s : guard.shards) {
        std::lock_guard<std::mutex> hold(s.lock);
        n += HASH_COUNT(s.table);
    }
    return n;
}
