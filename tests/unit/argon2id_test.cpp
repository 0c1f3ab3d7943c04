// Argon2id at the streams' cost: every kernel against libsodium's
// crypto_pwhash over seeded random passwords and salts. The stream's known
// answers (stream_cipher_test) cover the default kernel through the streams.
#include "crypto/argon2id.h"

#include "support/vectors.h"

#include <gtest/gtest.h>
#include <random>
#include <sodium.h>

namespace
{

bool cpu_has_avx2()
{
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

class Argon2idKernel : public testing::TestWithParam<vn_argon2id_kernel>
{
};

// The default kernel too on every case, since it is the one picked at run time.
TEST_P(Argon2idKernel, MatchesCryptoPwhash)
{
    ASSERT_GE(sodium_init(), 0);
    const vn_argon2id_kernel kernel = GetParam();
#if defined(__SSE2__)
    const bool sse2_built = true;
#else
    const bool sse2_built = false;
#endif
    const uint8_t salt0[VN_ARGON2ID_SALT_SIZE] = {};
    if ((kernel == VN_ARGON2ID_KERNEL_SSE2 && !sse2_built) ||
        (kernel == VN_ARGON2ID_KERNEL_AVX2 && !cpu_has_avx2())) {
        vt::bytes key(VN_ARGON2ID_KEY_SIZE, 0xee);
        ASSERT_EQ(vn_argon2id_derive_with(kernel, key.data(), nullptr, 0, salt0), -1);
        ASSERT_EQ(vt::hex(key), std::string(64, '0'));
        GTEST_SKIP() << "kernel " << kernel << " not available here";
    }

    std::mt19937 gen(20261215);
    std::vector<size_t> lengths = {0, 1, 255};
    while (lengths.size() < 300)
        lengths.push_back(gen() % 256);
    for (size_t length : lengths) {
        vt::bytes password(length), salt(VN_ARGON2ID_SALT_SIZE);
        for (auto &b : password)
            b = uint8_t(gen());
        for (auto &b : salt)
            b = uint8_t(gen());
        vt::bytes expected(VN_ARGON2ID_KEY_SIZE);
        // crypto_pwhash wants a pointer even for no bytes; ours also takes null then.
        const char *reference_password = length ? reinterpret_cast<const char *>(password.data()) : "";
        ASSERT_EQ(crypto_pwhash(expected.data(), expected.size(), reference_password, password.size(),
                                salt.data(), 3, 8192, crypto_pwhash_ALG_ARGON2ID13),
                  0);
        std::string where = "password " + vt::hex(password) + " salt " + vt::hex(salt);

        vt::bytes key(VN_ARGON2ID_KEY_SIZE, 0xee);
        ASSERT_EQ(vn_argon2id_derive(key.data(), password.data(), password.size(), salt.data()), 0);
        ASSERT_EQ(vt::hex(key), vt::hex(expected)) << "default kernel, " << where;
        key.assign(VN_ARGON2ID_KEY_SIZE, 0xee);
        ASSERT_EQ(vn_argon2id_derive_with(kernel, key.data(), password.data(), password.size(), salt.data()),
                  0);
        ASSERT_EQ(vt::hex(key), vt::hex(expected)) << where;
    }
}

std::string kernel_name(const testing::TestParamInfo<vn_argon2id_kernel> &info)
{
    const char *names[] = {"Portable", "Sse2", "Avx2"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Argon2id, Argon2idKernel,
                         testing::Values(VN_ARGON2ID_KERNEL_PORTABLE, VN_ARGON2ID_KERNEL_SSE2,
                                         VN_ARGON2ID_KERNEL_AVX2),
                         kernel_name);

} // namespace
