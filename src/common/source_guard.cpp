// Per-source budgets for unauthenticated work: a token bucket of failed
// authentications and a count of pending connections, in a hash table keyed
// by the source's address (IPv6: its /64).
#include "common/source_guard.h"

#include "common/log.h"
#include "common/net.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <uthash.h>

// One source's budget. Connections hold pointers to it as their slot, so an entry with `pending`
// above 0 has to stay allocated.
struct vn_source_guard_entry {
    uint8_t key[16];  // IPv4 as ::ffff:a.b.c.d, IPv6 as its first 8 bytes
    double tokens;    // failures still allowed
    double refilled;  // monotonic seconds of the last refill
    uint32_t pending; // connections not yet authenticated
    bool in_table;    // false for the shared overflow entry
    UT_hash_handle hh;
};

// Sweeping idle sources starts above this many; above the hard bound new
// sources share one overflow entry rather than growing the table further.
static constexpr uint32_t SWEEP_ABOVE = 4096;
static constexpr uint32_t MAX_SOURCES = 65536;
static constexpr double WARN_EVERY_S = 10.0;

namespace
{
// Everything one thread's guard knows. `overflow` is a member rather than a table entry, so
// neither the sweep nor the destructor frees it.
struct guard_state {
    vn_source_guard_limits limits = VN_SOURCE_GUARD_DEFAULTS;
    vn_source_guard_entry *table = nullptr;
    vn_source_guard_entry overflow = {};
    uint64_t refused_connections = 0;
    uint64_t refused_datagrams = 0;
    // Starts one interval in the past, so the very first refusal is logged even when the monotonic
    // clock is near 0.
    double last_warn = -WARN_EVERY_S;
    bool overflow_ready = false;

    // Each loop thread owns its table; the entries go with the thread.
    ~guard_state()
    {
        // HASH_ITER fetches `next` before the body runs, which is what allows the current entry to
        // be freed inside the loop.
        vn_source_guard_entry *e, *next;
        HASH_ITER(hh, table, e, next)
        {
            HASH_DEL(table, e);
            free(e);
        }
    }
};
} // namespace

static thread_local guard_state guard;

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Builds the 16 bytes that are hashed and compared, zeroed first so that unused bytes match. An
// IPv4 address and its IPv4-mapped IPv6 form give the same key. Returns false for a null address
// or another family, which the callers leave unlimited.
static bool make_key(const sockaddr *addr, uint8_t key[16])
{
    memset(key, 0, 16);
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
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            memcpy(key, &in6->sin6_addr, 16);
        else
            memcpy(key, &in6->sin6_addr, 8); // one /64 is one subscriber
        return true;
    }
    return false;
}

// Adds the tokens earned since the last call, up to the burst. With the defaults, 10 tokens become
// 42 after 2 seconds (10 + 2 * 16); after 4 seconds the sum of 74 is cut to 64.
static void refill(vn_source_guard_entry *e, double now)
{
    double burst = guard.limits.failure_burst;
    if (e->tokens < burst) {
        e->tokens += (now - e->refilled) * guard.limits.failure_rate;
        if (e->tokens > burst)
            e->tokens = burst;
    }
    // Moves on even when the bucket is full, so that time spent full earns nothing later.
    e->refilled = now;
}

// Such an entry equals a newly made one, so dropping it loses no information about the source.
static bool idle(const vn_source_guard_entry *e)
{
    return e->pending == 0 && e->tokens >= static_cast<double>(guard.limits.failure_burst);
}

static void sweep(double now)
{
    vn_source_guard_entry *e, *next;
    HASH_ITER(hh, guard.table, e, next)
    {
        // Token counts are only brought up to date on use; without this a source that went quiet
        // long ago would still look short of tokens.
        refill(e, now);
        if (idle(e)) {
            HASH_DEL(guard.table, e);
            free(e);
        }
    }
}

// Looks up a source and, with `create`, adds it with a full bucket. Without `create` an unknown
// source gives null.
static vn_source_guard_entry *find(const uint8_t key[16], bool create, double now)
{
    vn_source_guard_entry *e = nullptr;
    HASH_FIND(hh, guard.table, key, 16, e);
    if (e != nullptr || !create)
        return e;
    // Sweeps before each addition from here on. Sources that are still busy survive it, so the
    // table can keep growing up to the hard bound.
    if (HASH_COUNT(guard.table) >= SWEEP_ABOVE)
        sweep(now);
    if (HASH_COUNT(guard.table) >= MAX_SOURCES) {
        // The shared bucket is filled once, on first use; later sources join it with whatever
        // tokens and pending count it has by then.
        if (!guard.overflow_ready) {
            guard.overflow.tokens = guard.limits.failure_burst;
            guard.overflow.refilled = now;
            guard.overflow_ready = true;
        }
        return &guard.overflow;
    }
    e = static_cast<vn_source_guard_entry *>(calloc(1, sizeof(vn_source_guard_entry)));
    memcpy(e->key, key, 16);
    e->tokens = guard.limits.failure_burst;
    e->refilled = now;
    e->in_table = true;
    HASH_ADD(hh, guard.table, key, 16, e);
    return e;
}

// Tests for a whole token after refilling. A rate of 0 or less turns the bucket off, so it never
// counts as empty.
static bool bucket_empty(vn_source_guard_entry *e, double now)
{
    if (guard.limits.failure_rate <= 0)
        return false;
    refill(e, now);
    return e->tokens < 1.0;
}

static void take_token(vn_source_guard_entry *e, double now)
{
    if (guard.limits.failure_rate <= 0)
        return;
    refill(e, now);
    // A fraction below 1 is left alone, so the count never goes negative and recovery from a flood
    // takes no longer than earning one token.
    if (e->tokens >= 1.0)
        e->tokens -= 1.0;
}

// One line now and then, not one per refusal: a flood must not turn into a
// flood of log lines.
static void note_refusal(const sockaddr *peer, bool datagram, double now)
{
    (datagram ? guard.refused_datagrams : guard.refused_connections)++;
    // The counters have already been raised, so refusals in the quiet interval show up in the next
    // line, which the first refusal after it triggers.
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
    guard.limits = limits;
}

// Frees the entries, so slots handed out earlier must not be used afterwards. The configured
// limits stay.
void vn_source_guard_reset()
{
    vn_source_guard_entry *e, *next;
    HASH_ITER(hh, guard.table, e, next)
    {
        HASH_DEL(guard.table, e);
        free(e);
    }
    guard.overflow = {};
    guard.overflow_ready = false;
    guard.refused_connections = 0;
    guard.refused_datagrams = 0;
    guard.last_warn = -WARN_EVERY_S;
}

vn_source_guard_entry *vn_source_guard_admit(const sockaddr *peer, bool *admitted)
{
    uint8_t key[16];
    *admitted = true;
    if (!make_key(peer, key))
        return nullptr;
    double now = now_s();
    vn_source_guard_entry *e = find(key, true, now);
    // Either limit refuses alone. With the default cap, 256 pending connections are admitted and
    // the next one is refused. A refusal takes no token and leaves `pending` as it was, so there
    // is nothing to release.
    if (bucket_empty(e, now) || (guard.limits.max_pending != 0 && e->pending >= guard.limits.max_pending)) {
        *admitted = false;
        note_refusal(peer, false, now);
        return nullptr;
    }
    e->pending++;
    return e;
}

// Gives back the pending place without taking a token, so successful clients do not use up the
// source's budget.
void vn_source_guard_authenticated(vn_source_guard_entry *slot)
{
    if (slot != nullptr && slot->pending > 0)
        slot->pending--;
}

void vn_source_guard_release(vn_source_guard_entry *slot)
{
    if (slot == nullptr)
        return;
    if (slot->pending > 0)
        slot->pending--;
    take_token(slot, now_s());
}

bool vn_source_guard_datagram_allowed(const sockaddr *peer)
{
    uint8_t key[16];
    if (guard.limits.failure_rate <= 0 || !make_key(peer, key))
        return true;
    double now = now_s();
    // Looks up without creating: a source with no entry has no recorded failures, and a mere
    // datagram should not grow the table.
    vn_source_guard_entry *e = find(key, false, now);
    if (e == nullptr || !bucket_empty(e, now))
        return true;
    note_refusal(peer, true, now);
    return false;
}

void vn_source_guard_datagram_failed(const sockaddr *peer)
{
    uint8_t key[16];
    if (guard.limits.failure_rate <= 0 || !make_key(peer, key))
        return;
    double now = now_s();
    // Creates the entry if needed, since a failure has to be remembered from the first one on.
    take_token(find(key, true, now), now);
}

uint32_t vn_source_guard_size()
{
    return HASH_COUNT(guard.table);
}
