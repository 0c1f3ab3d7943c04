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

TEST(Argon2id, EveryKernelMatchesCryptoPwhash)
{
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 gen(20261215);
    std::vector<size_t> lengths = {0, 1, 255};
    while (lengths.size() < 300)
        lengths.push_back(gen() % 256);

    const vn_argon2id_kernel kernels[] = {VN_ARGON2ID_KERNEL_PORTABLE, VN_ARGON2ID_KERNEL_SSE2};
#if defined(__SSE2__)
    const bool sse2_built = true;
#else
    const bool sse2_built = false;
#endif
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
        for (vn_argon2id_kernel kernel : kernels) {
            key.assign(VN_ARGON2ID_KEY_SIZE, 0xee);
            int result =
                vn_argon2id_derive_with(kernel, key.data(), password.data(), password.size(), salt.data());
            if (kernel == VN_ARGON2ID_KERNEL_SSE2 && !sse2_built) {
                ASSERT_EQ(result, -1);
                ASSERT_EQ(vt::hex(key), std::string(64, '0'));
                continue;
            }
            ASSERT_EQ(result, 0) << "kernel " << kernel;
            ASSERT_EQ(vt::hex(key), vt::hex(expected)) << "kernel " << kernel << ", " << where;
        }
    }
}

} // namespace
