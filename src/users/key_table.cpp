// The keys of a server with several, tried in the order of the source memory.
#include "users/key_table.h"

#include "crypto/datagram.h"
#include "crypto/stream_cipher.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sodium.h>

namespace
{

constexpr size_t WAYS = 4;

// A source as remembered: an IPv4 address (IPv4-mapped IPv6 ones included)
// or a whole IPv6 address, never a port: a client's next connection comes
// from another port.
struct source_key {
    uint8_t bytes[16];
    uint8_t family; // 4 or 6; 0: not a source that can be remembered
};

struct slot {
    source_key source;
    uint32_t key;   // index into the table's keys
    uint64_t stamp; // when it was last written; 0: empty
};

source_key source_of(const sockaddr *addr)
{
    source_key k{};
    if (addr == nullptr)
        return k;
    if (addr->sa_family == AF_INET) {
        memcpy(k.bytes, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, 4);
        k.family = 4;
    } else if (addr->sa_family == AF_INET6) {
        const auto *a6 = &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            memcpy(k.bytes, a6->s6_addr + 12, 4);
            k.family = 4;
        } else {
            memcpy(k.bytes, a6->s6_addr, 16);
            k.family = 6;
        }
    }
    return k;
}

bool same_source(const source_key &a, const source_key &b)
{
    return a.family == b.family && memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

} // namespace

struct vn_key_table {
    char **keys; // owned copies
    size_t count;
    slot *slots; // sets * WAYS, or null
    size_t sets;
    uint8_t hash_key[crypto_shorthash_KEYBYTES];
    uint64_t clock; // stamps, under `lock`
    std::mutex lock;
};

vn_key_table *vn_key_table_new(const char *const *keys, size_t count, size_t slots)
{
    auto *table = new vn_key_table{};
    table->keys = static_cast<char **>(calloc(count ? count : 1, sizeof(char *)));
    for (size_t i = 0; i < count; i++)
        table->keys[i] = strdup(keys[i]);
    table->count = count;
    table->sets = (slots + WAYS - 1) / WAYS;
    if (table->sets != 0)
        table->slots = static_cast<slot *>(calloc(table->sets * WAYS, sizeof(slot)));
    randombytes_buf(table->hash_key, sizeof table->hash_key);
    return table;
}

void vn_key_table_free(vn_key_table *table)
{
    if (table == nullptr)
        return;
    for (size_t i = 0; i < table->count; i++) {
        sodium_memzero(table->keys[i], strlen(table->keys[i]));
        free(table->keys[i]);
    }
    free(table->keys);
    free(table->slots);
    delete table;
}

size_t vn_key_table_size(const vn_key_table *table)
{
    return table->count;
}

void vn_key_table_forget_sources(vn_key_table *table)
{
    std::lock_guard<std::mutex> hold(table->lock);
    if (table->slots != nullptr)
        memset(table->slots, 0, table->sets * WAYS * sizeof(slot));
}

static slot *set_of(vn_key_table *table, const source_key &source)
{
    uint8_t hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, source.bytes, sizeof source.bytes, table->hash_key);
    uint64_t h = 0;
    memcpy(&h, hash, sizeof h);
    return &table->slots[(h % table->sets) * WAYS];
}

// The key `source` last authenticated with, or -1.
static int64_t remembered(vn_key_table *table, const source_key &source)
{
    if (table->slots == nullptr || source.family == 0)
        return -1;
    std::lock_guard<std::mutex> hold(table->lock);
    slot *set = set_of(table, source);
    for (size_t w = 0; w < WAYS; w++)
        if (set[w].stamp != 0 && same_source(set[w].source, source))
            return set[w].key;
    return -1;
}

static void remember(vn_key_table *table, const source_key &source, uint32_t key)
{
    if (table->slots == nullptr || source.family == 0)
        return;
    std::lock_guard<std::mutex> hold(table->lock);
    slot *set = set_of(table, source);
    slot *victim = &set[0];
    for (size_t w = 0; w < WAYS; w++) {
        if (set[w].stamp != 0 && same_source(set[w].source, source)) {
            victim = &set[w];
            break;
        }
        if (set[w].stamp < victim->stamp)
            victim = &set[w];
    }
    victim->source = source;
    victim->key = key;
    victim->stamp = ++table->clock;
}

// Tries the keys in order (the remembered one first) with `opens`, which
// returns true when the key at the index opens the client's bytes.
template <typename Opens>
static int try_keys(vn_key_table *table, const sockaddr *addr, uint32_t *tried, Opens opens)
{
    source_key source = source_of(addr);
    int64_t first = remembered(table, source);
    if (first >= static_cast<int64_t>(table->count))
        first = -1;
    *tried = 0;
    if (first >= 0) {
        ++*tried;
        if (opens(static_cast<size_t>(first)))
            return static_cast<int>(first);
    }
    for (size_t i = 0; i < table->count; i++) {
        if (static_cast<int64_t>(i) == first)
            continue;
        ++*tried;
        if (opens(i)) {
            remember(table, source, static_cast<uint32_t>(i));
            return static_cast<int>(i);
        }
    }
    return -1;
}

int vn_key_table_open_stream(vn_key_table *table, const sockaddr *source, vn_stream_cipher *decryptor,
                             uint32_t *tried)
{
    return try_keys(table, source, tried,
                    [&](size_t i) { return vn_stream_cipher_try_psk(decryptor, table->keys[i]); });
}

int vn_key_table_open_datagram(vn_key_table *table, const sockaddr *source, const uint8_t *data,
                               uint64_t length, uint8_t **out, uint64_t *out_len, uint32_t *tried)
{
    return try_keys(table, source, tried, [&](size_t i) {
        return vn_datagram_decrypt(table->keys[i], data, length, out, out_len) == 0;
    });
}
