// The key table: a stream or init datagram is opened by the key that sealed
// it and no other, the source memory changes only the order of the tries,
// and a key that fails leaves the decryptor as it was.
#include "crypto/datagram.h"
#include "crypto/stream_cipher.h"
#include "users/key_table.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <string>

namespace
{

// Seals a message under one key, opens it through a table built from this list, and compares the
// index found and the number of keys tried with what the source memory should give. The index is
// the position in this list, so its order matters to the expectations. Within a test the steps
// share one table and must run in order, because a successful open changes what the table
// remembers for that source and thereby the count in later steps.
const char *const KEYS[] = {"first-key-0123456789", "second-key-0123456789", "third-key-0123456789"};

sockaddr_storage address(const char *text, uint16_t port)
{
    sockaddr_storage s{};
    if (strchr(text, ':') != nullptr) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    return s;
}

// Uses a new cipher state for each call, so each result is the start of a stream of its own. The
// output buffer belongs to the caller and is freed once it has been copied.
std::string sealed_stream(const char *key, const std::string &plain)
{
    vn_stream_cipher *state = vn_stream_cipher_new(key, 1460);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(vn_stream_cipher_encrypt(state, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                       &out, &out_len),
              0);
    std::string wire(reinterpret_cast<char *>(out), out_len);
    free(out);
    vn_stream_cipher_free(state);
    return wire;
}

struct Opened {
    int index;
    // Number of keys tried, the successful one included; a wrong key therefore costs the whole
    // table.
    uint32_t tried;
    std::string plain; // what the decryptor opens afterwards
};

// Holds the first VN_STREAM_KEY_PROOF_SIZE bytes in a decryptor, lets the table find the key from
// them, then decrypts the rest with the same state. The wire text must be at least that long.
Opened open_stream(vn_key_table *table, const sockaddr_storage &from, const std::string &wire)
{
    vn_stream_cipher *state = vn_stream_cipher_new("", 1460);
    // The first bytes alone, then the rest: the key is found from the salt and first header.
    EXPECT_EQ(vn_stream_cipher_hold(state, reinterpret_cast<const uint8_t *>(wire.data()),
                                    VN_STREAM_KEY_PROOF_SIZE),
              VN_STREAM_KEY_PROOF_SIZE);
    Opened o{-1, 0, ""};
    o.index = vn_key_table_open_stream(table, reinterpret_cast<const sockaddr *>(&from), state, &o.tried);
    if (o.index < 0) {
        EXPECT_EQ(state->phase, 0); // a failed key leaves nothing behind
    } else {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        // The held bytes are already inside the decryptor, so decryption continues behind them;
        // passing them again would feed the start of the stream twice.
        const auto *rest = reinterpret_cast<const uint8_t *>(wire.data()) + VN_STREAM_KEY_PROOF_SIZE;
        EXPECT_EQ(vn_stream_cipher_decrypt(state, rest, wire.size() - VN_STREAM_KEY_PROOF_SIZE, &out,
                                           &out_len, nullptr, nullptr),
                  VN_ENCRYPT_RESULT_OK);
        o.plain.assign(reinterpret_cast<char *>(out), out_len);
        free(out);
        EXPECT_STREQ(state->psk, KEYS[o.index]);
    }
    vn_stream_cipher_free(state);
    return o;
}

TEST(KeyTable, StreamsOpenWithTheirOwnKeyAndTheSourceOnlyOrdersTheTries)
{
    ASSERT_GE(sodium_init(), 0);
    vn_key_table *table = vn_key_table_new(KEYS, 3, VN_KEY_TABLE_DEFAULT_SLOTS);
    sockaddr_storage a = address("192.0.2.1", 1000), a_again = address("::ffff:192.0.2.1", 2000),
                     b = address("2001:db8::1", 1000);
    // With key 2 remembered for a source, the order of tries is 2, 0, 1. Opening with key 1 thus
    // takes three tries and replaces the memory, so the next takes one. A failed open replaces
    // nothing. The last row takes two because source b remembered key 2 in the third step: 2 is
    // tried first, then 0.
    const struct {
        const char *what;
        const sockaddr_storage *from;
        const char *key;
        int index;
        uint32_t tried;
    } steps[] = {
        {"new source, last key", &a, KEYS[2], 2, 3},
        {"the same address from another port (and mapped)", &a_again, KEYS[2], 2, 1},
        {"another source knows nothing of it", &b, KEYS[2], 2, 3},
        {"a wrong key from a remembered source is refused", &a, "not-a-key-of-the-table", -1, 3},
        {"and the memory still holds", &a, KEYS[2], 2, 1},
        {"another key from that source: remembered one first, then in order", &a, KEYS[1], 1, 3},
        {"and now that one is remembered", &a, KEYS[1], 1, 1},
        {"first key from a new source", &b, KEYS[0], 0, 2},
    };
    for (const auto &s : steps) {
        Opened o = open_stream(table, *s.from, sealed_stream(s.key, "request bytes"));
        EXPECT_EQ(o.index, s.index) << s.what;
        EXPECT_EQ(o.tried, s.tried) << s.what;
        EXPECT_EQ(o.plain, s.index < 0 ? "" : "request bytes") << s.what;
    }
    // Without a source nothing is remembered or looked up.
    Opened o = open_stream(table, sockaddr_storage{}, sealed_stream(KEYS[2], "x"));
    // The zeroed address has no family, so the keys are tried in plain table order and the last
    // one is found at the third try.
    EXPECT_EQ(o.index, 2);
    EXPECT_EQ(o.tried, 3u);
    vn_key_table_free(table);
}

TEST(KeyTable, DatagramsOpenWithTheirOwnKey)
{
    ASSERT_GE(sodium_init(), 0);
    vn_key_table *table = vn_key_table_new(KEYS, 3, 8);
    sockaddr_storage a = address("192.0.2.7", 443);
    // Key 1 is found second in table order, then first from memory. The unknown key fails after
    // three tries and leaves that memory alone, so key 0 comes second, after the remembered key 1.
    const struct {
        const char *key;
        int index;
        uint32_t tried;
    } steps[] = {{KEYS[1], 1, 2}, {KEYS[1], 1, 1}, {"not-a-key-of-the-table", -1, 3}, {KEYS[0], 0, 2}};
    for (const auto &s : steps) {
        const std::string plain = "init request";
        uint8_t *sealed = nullptr;
        uint64_t sealed_len = 0;
        ASSERT_EQ(vn_datagram_encrypt(s.key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                      &sealed, &sealed_len),
                  0);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        uint32_t tried = 0;
        int index = vn_key_table_open_datagram(table, reinterpret_cast<const sockaddr *>(&a), sealed,
                                               sealed_len, &out, &out_len, &tried);
        EXPECT_EQ(index, s.index) << s.key;
        EXPECT_EQ(tried, s.tried) << s.key;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_len), s.index < 0 ? "" : plain) << s.key;
        // Both buffers are released in each round. After a refused datagram the length must be 0,
        // which is why the check above expects an empty text.
        free(out);
        free(sealed);
    }
    vn_key_table_free(table);
}

} // namespace
