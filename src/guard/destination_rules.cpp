// Destination rules: the deny and allow lists in effect, their swap on reload and the refusal.
#include "guard/destination_rules.h"

#include "common/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <uv.h>
#include <vector>

static bool refuse_one(const vn_dest_rules *rules, const struct sockaddr *address)
{
    return vn_dest_list_match(&rules->deny, address) && !vn_dest_list_match(&rules->allow, address);
}

namespace
{

// IPv6 blocks whose addresses carry an IPv4 address that a translator or
// relay on the path turns back into IPv4: where that address sits (byte
// offsets of its four bytes, skipping the reserved octet 8 of the longer
// NAT64 prefixes). The local-use NAT64 block may be split at any of the
// prefix lengths a translator allows, so every position is judged.
struct embedding {
    uint8_t prefix[6];
    uint8_t prefix_bits;
    uint8_t at[4][4];
    uint8_t positions;
};

const embedding EMBEDDINGS[] = {
    // NAT64 well-known prefix 64:ff9b::/96
    {{0x00, 0x64, 0xff, 0x9b, 0, 0}, 96, {{12, 13, 14, 15}}, 1},
    // local-use NAT64 64:ff9b:1::/48, with a /48, /56, /64 or /96 prefix
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01},
     48,
     {{6, 7, 9, 10}, {7, 9, 10, 11}, {9, 10, 11, 12}, {12, 13, 14, 15}},
     4},
    // 6to4 2002::/16
    {{0x20, 0x02, 0, 0, 0, 0}, 16, {{2, 3, 4, 5}}, 1},
};

bool in_embedding(const uint8_t addr[16], const embedding &e)
{
    // The well-known NAT64 prefix is 64:ff9b:0:0:0:0/96: bytes 4 to 11 are zero.
    if (e.prefix_bits == 96)
        return memcmp(addr, e.prefix, 4) == 0 &&
               std::all_of(addr + 4, addr + 12, [](uint8_t b) { return b == 0; });
    return memcmp(addr, e.prefix, e.prefix_bits / 8) == 0;
}

} // namespace

bool vn_dest_rules_refuse(const vn_dest_rules *rules, const struct sockaddr *address)
{
    if (rules == nullptr || rules->deny.count == 0)
        return false;
    if (refuse_one(rules, address))
        return true;
    if (address->sa_family != AF_INET6)
        return false;
    // An address that reaches an IPv4 host through a translator is judged by
    // the IPv4 rules too, so `private` cannot be reached as 64:ff9b::10.0.0.1.
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
    const auto *addr = reinterpret_cast<const uint8_t *>(&in6->sin6_addr);
    for (const embedding &e : EMBEDDINGS) {
        if (!in_embedding(addr, e))
            continue;
        for (uint8_t p = 0; p < e.positions; p++) {
            sockaddr_in v4 = {};
            v4.sin_family = AF_INET;
            v4.sin_port = in6->sin6_port;
            auto *out = reinterpret_cast<uint8_t *>(&v4.sin_addr);
            for (int i = 0; i < 4; i++)
                out[i] = addr[e.at[p][i]];
            if (refuse_one(rules, reinterpret_cast<const sockaddr *>(&v4)))
                return true;
        }
    }
    return false;
}

static bool lists_equal(const vn_dest_list &a, const vn_dest_list &b)
{
    return a.count == b.count &&
           (a.count == 0 || memcmp(a.blocks, b.blocks, a.count * sizeof(vn_dest_block)) == 0);
}

bool vn_dest_rules_equal(const vn_dest_rules *a, const vn_dest_rules *b)
{
    bool a_none = a == nullptr || a->deny.count == 0;
    bool b_none = b == nullptr || b->deny.count == 0;
    if (a_none || b_none)
        return a_none == b_none;
    return lists_equal(a->deny, b->deny) && lists_equal(a->allow, b->allow);
}

namespace
{

// One set of rules as a reload put it in effect.
struct snapshot {
    vn_dest_rules rules;
    std::atomic<uint32_t> refs; // the process's hold while in effect, and each thread's
};

// The snapshot in effect (null: none) and its generation, replaced under the
// lock; the generation is also read without it, so that a check finds out
// with one load whether its thread's hold is still the one in effect.
std::mutex swap_lock;
snapshot *in_effect;
std::atomic<uint64_t> generation{0};

void release(snapshot *s)
{
    if (s == nullptr || s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    vn_dest_list_clear(&s->rules.deny);
    vn_dest_list_clear(&s->rules.allow);
    delete s;
}

// Each thread's hold and the generation it was taken at, released when the
// thread ends (the server's loops never do; a test's threads do).
struct thread_hold {
    snapshot *rules = nullptr;
    uint64_t seen_generation = 0;
    thread_hold() = default;
    thread_hold(const thread_hold &) = delete;
    thread_hold &operator=(const thread_hold &) = delete;
    ~thread_hold() { release(rules); }
};
thread_local thread_hold hold;

const vn_dest_rules *rules_held()
{
    if (generation.load(std::memory_order_acquire) != hold.seen_generation) {
        snapshot *before = hold.rules;
        {
            std::lock_guard<std::mutex> locked(swap_lock);
            hold.rules = in_effect;
            if (hold.rules != nullptr)
                hold.rules->refs.fetch_add(1, std::memory_order_relaxed);
            hold.seen_generation = generation.load(std::memory_order_relaxed);
        }
        release(before);
    }
    return hold.rules != nullptr ? &hold.rules->rules : nullptr;
}

} // namespace

bool vn_dest_rules_swap(vn_dest_rules *rules)
{
    snapshot *next = nullptr;
    snapshot *before = nullptr;
    {
        std::lock_guard<std::mutex> locked(swap_lock);
        if (vn_dest_rules_equal(in_effect != nullptr ? &in_effect->rules : nullptr, rules))
            return false;
        if (rules->deny.count != 0) {
            next = new snapshot{*rules, {1}};
            *rules = {};
        }
        before = in_effect;
        in_effect = next;
        generation.fetch_add(1, std::memory_order_release);
    }
    // Lists that put no rules in effect are dropped here.
    vn_dest_list_clear(&rules->deny);
    vn_dest_list_clear(&rules->allow);
    release(before);
    return true;
}

static constexpr uint64_t DENIED_LOG_INTERVAL_NS = uint64_t{10} * 1000000000;

bool vn_dest_refused(vn_denied_command command, const struct sockaddr *address)
{
    if (!vn_dest_rules_refuse(rules_held(), address))
        return false;
    vn_inc(vn_smetrics.destinations_denied[command]);
    // Per thread: each worker holds its own lines back, with no lock on the way.
    static thread_local vn_log_gate gate;
    uint64_t held_back = 0;
    if (!vn_log_gate_pass(&gate, uv_hrtime() | 1, DENIED_LOG_INTERVAL_NS, &held_back))
        return true;
    static const char *const words[] = {"connect", "UDP datagram", "QUIC flow"};
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    bool v6 = address->sa_family == AF_INET6;
    if (v6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    }
    if (held_back == 0)
        vn_log("destination_rules", VN_LOG_WARN, "Refused by the destination rules: %s to %s%s%s:%u",
               words[command], v6 ? "[" : "", text, v6 ? "]" : "", port);
    else
        vn_log("destination_rules", VN_LOG_WARN,
               "Refused by the destination rules: %s to %s%s%s:%u (and %llu more since the last such line)",
               words[command], v6 ? "[" : "", text, v6 ? "]" : "", port,
               static_cast<unsigned long long>(held_back));
    return true;
}

bool vn_log_gate_pass(vn_log_gate *gate, uint64_t now_ns, uint64_t interval_ns, uint64_t *held)
{
    if (gate->last_ns != 0 && now_ns - gate->last_ns < interval_ns) {
        gate->held++;
        return false;
    }
    *held = gate->held;
    gate->held = 0;
    gate->last_ns = now_ns;
    return true;
}
