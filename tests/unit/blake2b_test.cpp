// Our BLAKE2b against libsodium's crypto_generichash: one-shot and streamed in
// uneven pieces over lengths around the block edges, and the 64-byte chain
// step of Argon2id's long hash, also with its input and output overlapping.
#include "crypto/blake2b.h"

#include "support/vectors.h"

#include <gtest/gtest.h>
#include <random>
#include <sodium.h>

namespace
{

vt::bytes random_bytes(std::mt19937 &gen, size_t length)
{
    vt::bytes b(length);
    for (auto &x : b)
        x = uint8_t(gen());
    return b;
}

vt::bytes reference(const vt::bytes &in, size_t output_len)
{
    vt::bytes out(output_len);
    EXPECT_EQ(crypto_generichash(out.data(), out.size(), in.data(), in.size(), nullptr, 0), 0);
    return out;
}

TEST(Blake2b, MatchesCryptoGenerichashWholeAndStreamed)
{
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 gen(7693);
    std::vector<size_t> lengths = {0, 1, 63, 64, 65, 127, 128, 129, 255, 256, 1028};
    for (int i = 0; i < 5; i++)
        lengths.push_back(gen() % 2048);
    for (size_t length : lengths) {
        vt::bytes in = random_bytes(gen, length);
        for (size_t output_len : {1, 32, 63, 64}) {
            std::string where = "input " + std::to_string(length) + " output " + std::to_string(output_len);
            std::string expected = vt::hex(reference(in, output_len));

            // One byte past the output shows an overrun.
            vt::bytes out(output_len + 1, 0xee);
            vn_blake2b(out.data(), output_len, in.data(), in.size());
            EXPECT_EQ(vt::hex(out.data(), output_len), expected) << "whole, " << where;
            EXPECT_EQ(out[output_len], 0xee) << where;

            // Pieces of 0 to 200 bytes, so that some end on a block edge,
            // some span one and empty updates fall in between.
            vn_blake2b_state state;
            vn_blake2b_init(&state, output_len);
            for (size_t at = 0; at < length;) {
                size_t piece = std::min<size_t>(gen() % 201, length - at);
                vn_blake2b_update(&state, in.data() + at, piece);
                at += piece;
            }
            out.assign(output_len + 1, 0xee);
            vn_blake2b_final(&state, out.data());
            EXPECT_EQ(vt::hex(out.data(), output_len), expected) << "streamed, " << where;
            EXPECT_EQ(out[output_len], 0xee) << where;
        }
    }
}

TEST(Blake2b, ChainStepMatchesCryptoGenerichash)
{
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 gen(1024);
    auto words_of = [](const uint8_t *bytes) {
        std::vector<uint64_t> words(8);
        for (size_t i = 0; i < 8; i++)
            for (size_t k = 0; k < 8; k++)
                words[i] |= uint64_t(bytes[8 * i + k]) << (8 * k);
        return words;
    };
    for (int i = 0; i < 20; i++) {
        vt::bytes in = random_bytes(gen, 64);
        std::vector<uint64_t> expected = words_of(reference(in, 64).data());

        uint64_t out[8];
        vn_blake2b_64_of_64(out, words_of(in.data()).data());
        EXPECT_EQ(std::vector<uint64_t>(out, out + 8), expected) << vt::hex(in);

        // In place, and onto the upper half of its own input as the long hash does.
        std::vector<uint64_t> words = words_of(in.data());
        vn_blake2b_64_of_64(words.data(), words.data());
        EXPECT_EQ(words, expected) << "in place, " << vt::hex(in);
        words = words_of(in.data());
        words.resize(12);
        vn_blake2b_64_of_64(words.data() + 4, words.data());
        EXPECT_EQ(std::vector<uint64_t>(words.begin() + 4, words.end()), expected)
            << "shifted, " << vt::hex(in);
    }
}

} // namespace
