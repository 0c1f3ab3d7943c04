// Key derivation against libsodium's crypto_pwhash with the streams'
// parameters, on one thread and on several at once (each thread lends the
// library its own work area). The known answers go through the streams in
// stream_cipher_test.
#include "crypto/kdf.h"

#include "support/vectors.h"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <sodium.h>
#include <thread>

namespace
{

struct kdf_case {
    vt::bytes password;
    vt::bytes salt;
    vt::bytes expected;
};

// Seeded random passwords (empty and 255 bytes among them) and salts, with
// crypto_pwhash's key for each.
std::vector<kdf_case> reference_cases(size_t count, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<kdf_case> cases;
    for (size_t i = 0; i < count; i++) {
        size_t length = i == 0 ? 0 : i == 1 ? 255 : gen() % 256;
        kdf_case c{vt::bytes(length), vt::bytes(VN_KDF_SALT_SIZE), vt::bytes(VN_KDF_KEY_SIZE)};
        for (auto &b : c.password)
            b = static_cast<uint8_t>(gen());
        for (auto &b : c.salt)
            b = static_cast<uint8_t>(gen());
        // crypto_pwhash wants a pointer even for no bytes.
        const char *password = length ? reinterpret_cast<const char *>(c.password.data()) : "";
        if (crypto_pwhash(c.expected.data(), c.expected.size(), password, length, c.salt.data(), 3, 8192,
                          crypto_pwhash_ALG_ARGON2ID13) != 0)
            ADD_FAILURE() << "crypto_pwhash failed";
        cases.push_back(std::move(c));
    }
    return cases;
}

// The key of one case, or an error text.
std::string derive_hex(const kdf_case &c)
{
    vt::bytes key(VN_KDF_KEY_SIZE, 0xee);
    const uint8_t *password = c.password.empty() ? nullptr : c.password.data();
    if (vn_kdf_derive(key.data(), password, c.password.size(), c.salt.data()) != 0)
        return "derivation failed";
    return vt::hex(key);
}

class Kdf : public testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Kdf, MatchesCryptoPwhash)
{
    for (const kdf_case &c : reference_cases(300, 20261215))
        ASSERT_EQ(derive_hex(c), vt::hex(c.expected))
            << "password " << vt::hex(c.password) << " salt " << vt::hex(c.salt);
}

// Every thread runs through all cases from its own starting point, so
// derivations of different inputs overlap in time.
TEST_F(Kdf, ConcurrentThreadsGetTheSameKeys)
{
    const std::vector<kdf_case> cases = reference_cases(40, 7);
    constexpr size_t THREADS = 4;
    std::array<std::vector<std::string>, THREADS> got;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            got[t].resize(cases.size());
            for (size_t round = 0; round < 5; round++)
                for (size_t i = 0; i < cases.size(); i++) {
                    size_t at = (i + 7 * t + round) % cases.size();
                    std::string key = derive_hex(cases[at]);
                    if (round == 0 || key != got[t][at])
                        got[t][at] = round == 0 ? key : "changed in round " + std::to_string(round);
                }
        });
    for (auto &thread : threads)
        thread.join();
    for (size_t t = 0; t < THREADS; t++)
        for (size_t i = 0; i < cases.size(); i++)
            EXPECT_EQ(got[t][i], vt::hex(cases[i].expected)) << "thread " << t << " case " << i;
}

TEST_F(Kdf, OverlongPasswordFailsWithZeroKey)
{
    const uint8_t password[1] = {'x'}, salt[VN_KDF_SALT_SIZE] = {};
    vt::bytes key(VN_KDF_KEY_SIZE, 0xee);
    // The length is refused before anything reads the password.
    EXPECT_EQ(vn_kdf_derive(key.data(), password, size_t(UINT32_MAX) + 1, salt), -1);
    EXPECT_EQ(vt::hex(key), std::string(2 * VN_KDF_KEY_SIZE, '0'));
}

} // namespace
