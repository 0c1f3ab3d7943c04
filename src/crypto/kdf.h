// Stream and datagram key derivation: Argon2id version 0x13 with 3 passes over
// 8 KiB, one lane, a 32-byte tag, no secret and no associated data, through
// the reference implementation of libargon2. Byte for byte the result of
//   crypto_pwhash(key, 32, password, password_len, salt, 3, 8192, crypto_pwhash_ALG_ARGON2ID13)
// but the 8 KiB work area is a per-thread block lent to the library and wiped
// after every derivation, not a fresh mapping per call.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t VN_KDF_KEY_SIZE = 32;
inline constexpr size_t VN_KDF_SALT_SIZE = 16;

// key: 32 bytes out; password: password_len bytes (may be null when 0);
// salt: 16 bytes. 0 on success; -1 on a library failure (a password longer
// than 2^32 - 1 bytes included), and then the key is all zero.
// Safe to call from several threads at once: each thread has its own work area.
[[nodiscard]] int vn_kdf_derive(uint8_t *key, const uint8_t *password, size_t password_len,
                                const uint8_t *salt);
