// The set of users in effect and their shared records.
#include "users/users.h"

#include "users/key_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sodium.h>
#include <uv.h>

namespace
{

// One user of a set, held by it.
struct user_slot {
    vn_user *user;
};

struct user_set {
    vn_key_table *keys;
    user_slot *users; // in the key table's order
    size_t count;
    std::atomic<uint32_t> refs; // the process's hold while in effect, and every match in progress
};

// The set in effect; replaced and read under the lock, used outside it by
// whoever took a hold.
std::mutex set_lock;
user_set *current;
// Whether a set is in effect, written under the lock with `current`: every
// accepted connection asks, and a question needs no lock.
std::atomic<bool> set_present{false};

void set_release(user_set *set)
{
    if (set == nullptr || set->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (size_t i = 0; i < set->count; i++)
        vn_user_release(set->users[i].user);
    free(set->users);
    vn_key_table_free(set->keys);
    delete set;
}

user_set *set_hold()
{
    std::lock_guard<std::mutex> hold(set_lock);
    if (current != nullptr)
        current->refs.fetch_add(1, std::memory_order_relaxed);
    return current;
}

void hash_key(const char *psk, uint8_t out[32])
{
    crypto_generichash(out, 32, reinterpret_cast<const uint8_t *>(psk), strlen(psk), nullptr, 0);
}

// A user of the set in effect by name and key, held, or null: a new set
// continues the record of a user it keeps with the same key. A changed key
// is a new record, so that the tunnels of the old one can be revoked.
vn_user *find_current(user_set *set, const char *name, const uint8_t key_hash[32])
{
    if (set == nullptr)
        return nullptr;
    for (size_t i = 0; i < set->count; i++)
        if (strcmp(set->users[i].user->name, name) == 0 &&
            sodium_memcmp(set->users[i].user->key_hash, key_hash, 32) == 0)
            return vn_user_hold(set->users[i].user);
    return nullptr;
}

// Marks the users of `before` that `after` does not hold. Returns how many.
size_t revoke_dropped(const user_set *before, const user_set *after)
{
    size_t revoked = 0;
    for (size_t i = 0; before != nullptr && i < before->count; i++) {
        bool kept = false;
        for (size_t j = 0; after != nullptr && j < after->count && !kept; j++)
            kept = after->users[j].user == before->users[i].user;
        if (!kept && !before->users[i].user->revoked.exchange(true))
            revoked++;
    }
    return revoked;
}

} // namespace

bool vn_user_tunnel_admit(vn_user *user)
{
    uint32_t cap = user->max_tunnels.load(std::memory_order_relaxed);
    uint32_t before = user->tunnels.fetch_add(1, std::memory_order_acq_rel);
    if (cap == 0 || before < cap) {
        vn_inc(user->metrics.tunnels);
        vn_gauge_inc(user->metrics.tunnels_open);
        return true;
    }
    user->tunnels.fetch_sub(1, std::memory_order_acq_rel);
    vn_inc(user->metrics.limit_refusals);
    return false;
}

void vn_user_tunnel_ended(vn_user *user)
{
    user->tunnels.fetch_sub(1, std::memory_order_acq_rel);
    vn_gauge_dec(user->metrics.tunnels_open);
}

// A bucket holds a tenth of a second of the rate, and at least this much,
// so that a read of a small rate's size always fits one.
static constexpr double BURST_SECONDS = 0.1;
static constexpr double BURST_MIN = 4096;

static double burst_of(uint64_t rate)
{
    return std::max(static_cast<double>(rate) * BURST_SECONDS, BURST_MIN);
}

uint64_t vn_user_rate_charge(vn_user *user, vn_user_direction direction, uint64_t bytes)
{
    uint64_t rate = user->rate.load(std::memory_order_relaxed);
    if (rate == 0)
        return 0;
    double burst = burst_of(rate);
    uint64_t now = uv_hrtime();
    std::lock_guard<std::mutex> hold(user->rate_lock);
    double &tokens = user->tokens[direction];
    uint64_t &refilled = user->refilled_ns[direction];
    if (refilled == 0)
        tokens = burst;
    else
        tokens =
            std::min(burst, tokens + static_cast<double>(now - refilled) * 1e-9 * static_cast<double>(rate));
    refilled = now;
    tokens -= static_cast<double>(bytes);
    if (tokens >= 0)
        return 0;
    // Rounded up: a pause that ends early only comes back for another.
    return static_cast<uint64_t>(-tokens * 1000.0 / static_cast<double>(rate)) + 1;
}

uint64_t vn_user_read_cap(const vn_user *user)
{
    uint64_t rate = user->rate.load(std::memory_order_relaxed);
    return rate == 0 ? 0 : static_cast<uint64_t>(burst_of(rate) / 2);
}

vn_user *vn_user_hold(vn_user *user)
{
    user->refs.fetch_add(1, std::memory_order_relaxed);
    return user;
}

void vn_user_release(vn_user *user)
{
    if (user != nullptr && user->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete user;
}

size_t vn_users_configure(const vn_user_spec *specs, size_t count)
{
    auto *set = new user_set{};
    set->count = count;
    set->users = static_cast<user_slot *>(calloc(count ? count : 1, sizeof(user_slot)));
    auto **keys = static_cast<const char **>(calloc(count ? count : 1, sizeof(char *)));
    user_set *before = set_hold();
    for (size_t i = 0; i < count; i++) {
        uint8_t key_hash[32];
        hash_key(specs[i].psk, key_hash);
        vn_user *user = find_current(before, specs[i].name, key_hash);
        if (user == nullptr) {
            user = new vn_user{};
            snprintf(user->name, sizeof user->name, "%s", specs[i].name);
            memcpy(user->key_hash, key_hash, sizeof key_hash);
            user->metrics = vn_user_metrics_for(user->name);
            user->refs.store(1, std::memory_order_relaxed);
        }
        user->max_tunnels = specs[i].max_tunnels;
        user->rate = specs[i].rate;
        set->users[i].user = user;
        keys[i] = specs[i].psk;
    }
    size_t revoked = revoke_dropped(before, set);
    set_release(before);
    set->keys = vn_key_table_new(keys, count, VN_KEY_TABLE_DEFAULT_SLOTS);
    free(keys);
    set->refs.store(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(set_lock);
        before = current;
        current = set;
        set_present.store(true, std::memory_order_release);
    }
    set_release(before);
    return revoked;
}

void vn_users_clear()
{
    user_set *before = nullptr;
    {
        std::lock_guard<std::mutex> hold(set_lock);
        before = current;
        current = nullptr;
        set_present.store(false, std::memory_order_release);
    }
    set_release(before);
}

bool vn_users_active()
{
    return set_present.load(std::memory_order_acquire);
}

vn_user *vn_users_open_stream(const sockaddr *source, vn_stream_cipher *decryptor, uint32_t *tried)
{
    *tried = 0;
    user_set *set = set_hold();
    if (set == nullptr)
        return nullptr;
    int index = vn_key_table_open_stream(set->keys, source, decryptor, tried);
    vn_user *user = index < 0 ? nullptr : vn_user_hold(set->users[index].user);
    set_release(set);
    return user;
}

vn_user *vn_users_open_datagram(const sockaddr *source, const uint8_t *data, uint64_t length, uint8_t **out,
                                uint64_t *out_len, uint32_t *tried)
{
    *tried = 0;
    *out = nullptr;
    *out_len = 0;
    user_set *set = set_hold();
    if (set == nullptr)
        return nullptr;
    int index = vn_key_table_open_datagram(set->keys, source, data, length, out, out_len, tried);
    vn_user *user = index < 0 ? nullptr : vn_user_hold(set->users[index].user);
    set_release(set);
    return user;
}

void vn_users_forget_sources()
{
    user_set *set = set_hold();
    if (set != nullptr)
        vn_key_table_forget_sources(set->keys);
    set_release(set);
}
