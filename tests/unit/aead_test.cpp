// AES-128-GCM layer: known answers, tamper detection, empty messages.
#include "crypto/aead.h"

#include "support/vectors.h"

#include <gtest/gtest.h>

namespace
{

TEST(Aead, KnownAnswersSealAndOpen)
{
    nlohmann::json vectors = vt::load_vectors("aead_aes128gcm.json");
    ASSERT_FALSE(vectors.is_null());
    // Guards against a shortened vector file, with which the loop would pass while checking less.
    ASSERT_EQ(vectors["cases"].size(), 6u);
    for (const auto &c : vectors["cases"]) {
        SCOPED_TRACE(c["description"].get<std::string>());
        vt::bytes key = vt::unhex(c["key_hex"]), nonce = vt::unhex(c["nonce_hex"]);
        vt::bytes plain = vt::unhex(c["plaintext_hex"]);
        ASSERT_EQ(key.size(), VN_AEAD_KEY_SIZE);
        ASSERT_EQ(nonce.size(), VN_AEAD_NONCE_SIZE);

        // The sealed form is the ciphertext, as long as the plaintext, with the tag behind it.
        vt::bytes sealed(plain.size() + VN_AEAD_TAG_SIZE);
        uint64_t sealed_len = 0;
        ASSERT_EQ(vn_aead_encrypt(sealed.data(), &sealed_len, plain.data(), plain.size(), nullptr, 0,
                                  nonce.data(), key.data()),
                  0);
        EXPECT_EQ(sealed_len, sealed.size());
        EXPECT_EQ(vt::hex(sealed), c["sealed_hex"].get<std::string>());

        // One byte more than needed, so that data() points to real storage even when the plaintext
        // is empty.
        vt::bytes opened(plain.size() + 1);
        // Starts at a wrong value, so the check below shows that the call wrote the length, even
        // where it is 0.
        uint64_t opened_len = 99;
        ASSERT_EQ(vn_aead_decrypt(opened.data(), &opened_len, sealed.data(), sealed.size(), nullptr, 0,
                                  nonce.data(), key.data()),
                  0);
        EXPECT_EQ(opened_len, plain.size());
        EXPECT_EQ(vt::hex(opened.data(), opened_len), vt::hex(plain));
    }
}

// Seals and opens with keys prepared once. The second round repeats the same nonces and must give
// the same bytes, which shows that a prepared key carries nothing over from one message to the
// next.
TEST(Aead, PreparedKeysGiveTheSameBytesAcrossNonces)
{
    nlohmann::json vectors = vt::load_vectors("aead_aes128gcm.json");
    vt::bytes key = vt::unhex(vectors["cases"][0]["key_hex"]);
    vn_aead_key *sealing = vn_aead_key_new(key.data(), true);
    vn_aead_key *opening = vn_aead_key_new(key.data(), false);
    ASSERT_NE(sealing, nullptr);
    ASSERT_NE(opening, nullptr);
    // Same schedule, many messages: the first five cases share the key.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 5; i++) {
            const auto &c = vectors["cases"][static_cast<size_t>(i)];
            vt::bytes nonce = vt::unhex(c["nonce_hex"]), plain = vt::unhex(c["plaintext_hex"]);
            vt::bytes sealed(plain.size() + 16), opened(plain.size() + 1);
            uint64_t len = 0;
            ASSERT_EQ(vn_aead_seal(sealing, sealed.data(), &len, plain.data(), plain.size(), nonce.data()),
                      0);
            EXPECT_EQ(vt::hex(sealed), c["sealed_hex"].get<std::string>()) << i;
            ASSERT_EQ(vn_aead_open(opening, opened.data(), &len, sealed.data(), sealed.size(), nonce.data()),
                      0);
            EXPECT_EQ(vt::hex(opened.data(), len), vt::hex(plain));
            // Damages the last byte of the tag. The open must fail, and the next turn of the loop
            // shows that the failure left the prepared key usable.
            sealed.back() ^= 1;
            EXPECT_EQ(vn_aead_open(opening, opened.data(), &len, sealed.data(), sealed.size(), nonce.data()),
                      -1);
        }
    // One direction per prepared key.
    uint8_t buf[32] = {}, nonce[12] = {};
    uint64_t len = 0;
    // Each key is used against its direction. The lengths are otherwise plausible, 4 bytes of
    // plaintext and 20 = 4 + 16 sealed, so size is no reason for the -1.
    EXPECT_EQ(vn_aead_seal(opening, buf, &len, buf, 4, nonce), -1);
    EXPECT_EQ(vn_aead_open(sealing, buf, &len, buf, 20, nonce), -1);
    vn_aead_key_free(sealing);
    vn_aead_key_free(opening);
}

// Flips one bit at a time, expects the open to fail, and flips it back so that each try differs
// from the good input in a single bit. Bit 13, for example, is mask 0x20 in byte 1. That makes 176
// tries for the 22 sealed bytes, 96 for the nonce and 128 for the key.
TEST(Aead, AnyFlippedBitOfSealedNonceOrKeyFails)
{
    vt::bytes key(32, 0x11), nonce(12, 0x22), plain = {'s', 'e', 'c', 'r', 'e', 't'};
    vt::bytes sealed(plain.size() + 16);
    uint64_t len = 0;
    ASSERT_EQ(vn_aead_encrypt(sealed.data(), &len, plain.data(), plain.size(), nullptr, 0, nonce.data(),
                              key.data()),
              0);
    vt::bytes out(plain.size());
    // Captures by reference, so each call sees the current, possibly altered, bytes.
    auto opens = [&] {
        return vn_aead_decrypt(out.data(), &len, sealed.data(), sealed.size(), nullptr, 0, nonce.data(),
                               key.data());
    };
    // Without this success first, the failures below would prove nothing.
    ASSERT_EQ(opens(), 0);
    struct field {
        const char *name;
        vt::bytes *bytes;
        size_t length;
    };
    // Only the first 16 key bytes count; the rest are ignored by design.
    for (field f :
         {field{"sealed", &sealed, sealed.size()}, field{"nonce", &nonce, 12}, field{"key", &key, 16}})
        for (size_t bit = 0; bit < f.length * 8; bit++) {
            (*f.bytes)[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            // EXPECT, not ASSERT: the loop goes on and names every bit that was accepted.
            EXPECT_EQ(opens(), -1) << f.name << " bit " << bit;
            (*f.bytes)[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    // Byte 31 lies outside the 16 that count, so the message must still open. This also shows that
    // the loop put all bits back.
    key[31] ^= 1;
    EXPECT_EQ(opens(), 0);
}

TEST(Aead, EmptyPlaintextIsTheTagAloneAndShortInputFails)
{
    vt::bytes key(32, 7), nonce(12, 0), tag(16);
    uint64_t len = 0;
    ASSERT_EQ(vn_aead_encrypt(tag.data(), &len, nullptr, 0, nullptr, 0, nonce.data(), key.data()), 0);
    EXPECT_EQ(len, 16u);
    uint8_t none[1];
    // A value other than 0, so the next check proves that the length was written.
    len = 5;
    EXPECT_EQ(vn_aead_decrypt(none, &len, tag.data(), 16, nullptr, 0, nonce.data(), key.data()), 0);
    EXPECT_EQ(len, 0u);
    // Input shorter than a tag must be refused before the tag size is subtracted: 15 - 16 in an
    // unsigned length would wrap to a huge number.
    EXPECT_EQ(vn_aead_decrypt(none, &len, tag.data(), 15, nullptr, 0, nonce.data(), key.data()), -1);
    EXPECT_EQ(vn_aead_decrypt(none, &len, tag.data(), 0, nullptr, 0, nonce.data(), key.data()), -1);
}

// The additional data is not part of the output, which stays at 3 + 16 = 19 bytes, but the tag
// covers it. Opening needs the same two bytes again; leaving them out fails although key, nonce
// and sealed bytes are right.
TEST(Aead, AdditionalDataIsAuthenticated)
{
    vt::bytes key(32, 3), nonce(12, 4), plain = {1, 2, 3}, ad = {9, 9};
    vt::bytes sealed(19), out(3);
    uint64_t len = 0;
    ASSERT_EQ(vn_aead_encrypt(sealed.data(), &len, plain.data(), 3, ad.data(), 2, nonce.data(), key.data()),
              0);
    EXPECT_EQ(vn_aead_decrypt(out.data(), &len, sealed.data(), 19, ad.data(), 2, nonce.data(), key.data()),
              0);
    EXPECT_EQ(vn_aead_decrypt(out.data(), &len, sealed.data(), 19, nullptr, 0, nonce.data(), key.data()), -1);
}

} // namespace
