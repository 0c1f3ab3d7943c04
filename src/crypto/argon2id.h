// Argon2id (version 0x13) for the one cost the streams use: 3 passes over
// 8 KiB (8 blocks), one lane, a 32-byte tag, no secret and no associated
// data. Byte for byte the result of
//   crypto_pwhash(key, 32, password, password_len, salt, 3, 8192, crypto_pwhash_ALG_ARGON2ID13)
// but the work area is a per-thread buffer that is reused and wiped after
// every call instead of a fresh mapping per call, which dominated the cost of
// opening a tunnel.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t VN_ARGON2ID_KEY_SIZE = 32;
inline constexpr size_t VN_ARGON2ID_SALT_SIZE = 16;

// key: 32 bytes out; password: password_len bytes (may be null when 0);
// salt: 16 bytes. 0 on success; -1 for a password longer than 2^32 - 1
// bytes, and then the key is all zero.
// Reentrant per thread: every thread has its own work area.
[[nodiscard]] int vn_argon2id_derive(uint8_t *key, const uint8_t *password, size_t password_len,
                                     const uint8_t *salt);

// The block compression kernels. vn_argon2id_derive uses the AVX2 one on an
// x86-64 CPU that has AVX2 (checked once per process), else the SSE2 one where
// the compiler targets SSE2 (every x86-64 build), else the portable one.
enum vn_argon2id_kernel : int32_t {
    VN_ARGON2ID_KERNEL_PORTABLE = 0,
    VN_ARGON2ID_KERNEL_SSE2 = 1,
    VN_ARGON2ID_KERNEL_AVX2 = 2,
};

// vn_argon2id_derive through a chosen kernel, so that tests and benchmarks
// can check each one on a machine where the other is the default. Results as
// above; also -1 (key all zero) when that kernel is not part of this build
// or, for AVX2, the CPU lacks it.
[[nodiscard]] int vn_argon2id_derive_with(vn_argon2id_kernel kernel, uint8_t *key, const uint8_t *password,
                                          size_t password_len, const uint8_t *salt);
