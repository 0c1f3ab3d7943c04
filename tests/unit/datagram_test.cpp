// Encrypted init datagrams: known answers, the client's writing side, invalid
// datagrams and the tell-apart rule for QUIC packets.
#include "crypto/datagram.h"

#include "crypto/stream_cipher.h"
#include "support/vectors.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace
{

class Datagram : public testing::Test
{
  protected:
    // libsodium has to be initialised before its other functions are used. sodium_init() gives 0
    // the first time, 1 if it already ran and a negative value on failure, so both 0 and 1 are
    // fine.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// Opens one datagram through the one-shot call and checks the return code. On an expected failure
// the output pointer must still be null, so a caller has nothing to free; on success the plaintext
// block goes through vt::take_block.
vt::bytes open_datagram(const std::string &psk, const vt::bytes &datagram, int expected)
{
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(vn_datagram_decrypt(psk.c_str(), datagram.data(), datagram.size(), &out, &out_len), expected);
    if (expected != 0) {
        EXPECT_EQ(out, nullptr);
    }
    return vt::take_block(out, out_len);
}

TEST_F(Datagram, KnownAnswersOpen)
{
    nlohmann::json v = vt::load_vectors("datagram_quic_init.json");
    ASSERT_EQ(v["cases"].size(), 2u);
    for (const auto &c : v["cases"]) {
        vt::bytes datagram = vt::unhex(c["datagram_hex"]);
        // An encrypted datagram must not pass for a QUIC packet, or a receiver that uses this test
        // could not tell the two apart.
        EXPECT_FALSE(vn_looks_like_quic(datagram.data(), datagram.size()));
        EXPECT_EQ(vt::hex(open_datagram(c["psk"], datagram, 0)), c["plaintext_hex"]);

        // The same through a datagram state directly, as the proxy may do.
        vn_stream_cipher *state = vn_stream_cipher_new_datagram(c["psk"].get<std::string>().c_str());
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        EXPECT_EQ(vn_stream_cipher_decrypt(state, datagram.data(), datagram.size(), &out, &out_len, nullptr,
                                           nullptr),
                  VN_ENCRYPT_RESULT_OK);
        EXPECT_EQ(vt::hex(vt::take_block(out, out_len)), c["plaintext_hex"]);
        // The key is compared after decrypting, because the constructor was given the psk alone
        // and had seen nothing of the datagram.
        EXPECT_EQ(vt::hex(state->key.data(), 32), c["key_hex"]);
        vn_stream_cipher_free(state);
    }
}

// With the random source scripted, the output depends just on the psk, the plaintext and the salt,
// so it can be compared with the stored vector byte for byte.
TEST_F(Datagram, ClientWritesTheUnpaddedVectorByteExact)
{
    nlohmann::json c = vt::load_vectors("datagram_quic_init.json")["cases"][0];
    ASSERT_EQ(c["padding_length"], 0);
    vt::bytes plain = vt::unhex(c["plaintext_hex"]);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    {
        // The first salt drawn has bit 0x40 set and must be drawn again.
        vt::bytes script = vt::unhex("40" + std::string(30, '1'));
        vt::bytes salt = vt::unhex(c["salt_hex"]);
        // The script is now 16 bytes to be rejected, 0x40 followed by fifteen times 0x11, and then
        // the vector's salt, which the second draw returns.
        script.insert(script.end(), salt.begin(), salt.end());
        vt::ScriptedRandom random(script);
        ASSERT_EQ(vn_datagram_encrypt(c["psk"].get<std::string>().c_str(), plain.data(), plain.size(), &out,
                                      &out_len),
                  0);
        // Nothing left over proves that the second draw took place; without it the vector's salt
        // would still be waiting here.
        EXPECT_EQ(random.remaining(), 0u);
    }
    EXPECT_EQ(vt::hex(vt::take_block(out, out_len)), c["datagram_hex"]);
}

TEST_F(Datagram, RoundTripFillsOneDatagramAndSaltsNeverLookLikeQuic)
{
    const char *psk = "round-trip";
    // 1417 bytes of plaintext grow by 55 to a datagram of 1472, and 1418 is the first length past
    // that. The two larger lengths must still open again as one datagram, but their size is not
    // checked.
    for (size_t length : {static_cast<size_t>(1), static_cast<size_t>(1417), static_cast<size_t>(1418),
                          static_cast<size_t>(4000)}) {
        vt::bytes plain(length);
        randombytes_buf(plain.data(), plain.size());
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        ASSERT_EQ(vn_datagram_encrypt(psk, plain.data(), plain.size(), &out, &out_len), 0);
        vt::bytes datagram = vt::take_block(out, out_len);
        if (length == 1417) {
            EXPECT_EQ(datagram.size(), 1472u);
        }
        EXPECT_FALSE(vn_looks_like_quic(datagram.data(), datagram.size()));
        EXPECT_TRUE(open_datagram(psk, datagram, 0) == plain) << length;
        EXPECT_TRUE(open_datagram(psk, datagram, 0) == plain) << "no replay check on this path";
        open_datagram("other", datagram, -1);
    }
    // Salts are random, so one state proves little. A writer that did not redraw would clear the
    // bit by chance about half the time, and 64 fresh states make passing by luck practically
    // impossible.
    for (int i = 0; i < 64; i++) {
        vn_stream_cipher *state = vn_stream_cipher_new_datagram(psk);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        uint8_t byte = 1;
        ASSERT_EQ(vn_stream_cipher_encrypt(state, &byte, 1, &out, &out_len), 0);
        // The output begins with the salt in the clear, so its first byte is the one that the QUIC
        // test sees.
        EXPECT_EQ(out[0] & 0x40, 0);
        EXPECT_EQ(state->salt[0] & 0x40, 0);
        free(out);
        vn_stream_cipher_free(state);
    }
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    // Empty plaintext is refused with -2 by the one-shot writer, whereas vn_stream_cipher_encrypt
    // accepts it, as the next test does to build its zero chunk.
    EXPECT_EQ(vn_datagram_encrypt(psk, nullptr, 0, &out, &out_len), -2);
}

TEST_F(Datagram, InvalidDatagrams)
{
    const char *psk = "invalid";
    vn_stream_cipher *state = vn_stream_cipher_new_datagram(psk);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    ASSERT_EQ(vn_stream_cipher_encrypt(state, nullptr, 0, &out, &out_len), 0);
    vt::bytes salt_and_zero_chunk = vt::take_block(out, out_len);
    vn_stream_cipher_free(state);

    // Data followed by a zero chunk from the same writer: plaintext and a zero chunk together.
    vt::bytes plain(50, 'q');
    state = vn_stream_cipher_new_datagram(psk);
    ASSERT_EQ(vn_stream_cipher_encrypt(state, plain.data(), plain.size(), &out, &out_len), 0);
    vt::bytes good = vt::take_block(out, out_len);
    // This has to come after the encrypt call on the same state: the chunk is appended to the
    // first one and must open under the single salt at the front of the datagram.
    ASSERT_EQ(vn_stream_cipher_seal_chunk(state, nullptr, 0, &out, &out_len), 0);
    vt::bytes zero = vt::take_block(out, out_len);
    vn_stream_cipher_free(state);
    vt::bytes with_zero = good;
    with_zero.insert(with_zero.end(), zero.begin(), zero.end());
    vt::bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});

    // 16 bytes of salt and 23 for a chunk without data.
    EXPECT_EQ(salt_and_zero_chunk.size(), 39u);
    open_datagram(psk, salt_and_zero_chunk, -1);
    // Cuts at 16 and 17 bytes leave the bare salt and the salt with one byte of the chunk, neither
    // of which holds a whole chunk.
    open_datagram(psk, vt::bytes(good.begin(), good.begin() + 16), -1);
    open_datagram(psk, vt::bytes(good.begin(), good.begin() + 17), -1);
    // One missing byte at the end makes the last chunk incomplete, and the whole datagram is
    // refused instead of giving part of the text.
    open_datagram(psk, vt::bytes(good.begin(), good.end() - 1), -1);
    open_datagram(psk, {}, -1);
    open_datagram(psk, with_zero, -1);
    // Three stray bytes are too few to form a chunk, unlike the complete zero chunk in with_zero,
    // which makes the datagram invalid.
    EXPECT_TRUE(open_datagram(psk, trailing, 0) == plain) << "bytes behind the last chunk are ignored";
}

TEST_F(Datagram, ClassificationTable)
{
    nlohmann::json v = vt::load_vectors("datagram_quic_init.json");
    ASSERT_FALSE(v["classification"].empty());
    for (const auto &c : v["classification"]) {
        vt::bytes first = vt::unhex(c["first_byte_hex"]);
        // The second byte is the same for every row, so the expected difference comes from the
        // first byte alone.
        first.push_back(0);
        EXPECT_EQ(vn_looks_like_quic(first.data(), first.size()), c["plain_quic_packet"].get<bool>())
            << c["first_byte_hex"];
    }
    const uint8_t one[] = {0xC0};
    EXPECT_TRUE(vn_looks_like_quic(one, 1));
    // The same buffer with length 0 must give false, so the length is honoured before the first
    // byte counts.
    EXPECT_FALSE(vn_looks_like_quic(one, 0));
}

} // namespace
