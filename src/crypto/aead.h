// Single-message AES-128-GCM seal and open. Sealed layout: ciphertext (as long
// as the plaintext) followed by the 16-byte tag; no nonce and no length prefix.
// No message is logged here: callers decide and log.
#pragma once

#include <cstdint>

inline constexpr uint64_t VN_AEAD_KEY_SIZE = 32; // only the first 16 bytes key AES-128
inline constexpr uint64_t VN_AEAD_NONCE_SIZE = 12;
inline constexpr uint64_t VN_AEAD_TAG_SIZE = 16;

// out: room for plaintext_len + 16 bytes; *out_len = plaintext_len + 16.
// ad may be null with ad_len 0. nonce: 12 bytes; key: 32 bytes.
// 0 on success, -1 on any failure.
[[nodiscard]] int vn_aead_encrypt(uint8_t *out, uint64_t *out_len, const uint8_t *plaintext,
                                  uint64_t plaintext_len, const uint8_t *ad, uint64_t ad_len,
                                  const uint8_t *nonce, const uint8_t *key);

// sealed: ciphertext then tag, sealed_len >= 16; out: room for sealed_len - 16
// bytes; *out_len = sealed_len - 16. 0 only when the tag verifies, else -1
// (also for input shorter than the tag). After -1, out and *out_len mean nothing.
[[nodiscard]] int vn_aead_decrypt(uint8_t *out, uint64_t *out_len, const uint8_t *sealed, uint64_t sealed_len,
                                  const uint8_t *ad, uint64_t ad_len, const uint8_t *nonce,
                                  const uint8_t *key);

// A prepared key for the streams' hot path: the key schedule is set once and
// only the nonce changes per call, with output identical to the functions
// above. One direction per object (sealing or opening).
struct vn_aead_key;

// Null on a library failure.
[[nodiscard]] vn_aead_key *vn_aead_key_new(const uint8_t *key, bool sealing);
// Null is allowed.
void vn_aead_key_free(vn_aead_key *prepared);
// As vn_aead_encrypt without additional data; the key must have been prepared for sealing.
[[nodiscard]] int vn_aead_seal(vn_aead_key *prepared, uint8_t *out, uint64_t *out_len,
                               const uint8_t *plaintext, uint64_t plaintext_len, const uint8_t *nonce);
// As vn_aead_decrypt without additional data; the key must have been prepared for opening.
[[nodiscard]] int vn_aead_open(vn_aead_key *prepared, uint8_t *out, uint64_t *out_len, const uint8_t *sealed,
                               uint64_t sealed_len, const uint8_t *nonce);
