// BLAKE2b (RFC 7693), unkeyed, 1 to 64 bytes of output: the hash inside our
// Argon2id. Its long hash chains dozens of 64-byte hashes of 64-byte inputs
// per derivation, so that step has its own call: one compression from a fixed
// initial state, no buffer and no wiping. Only vn_blake2b wipes (its own
// state); callers of the others keep the state where they wipe their secrets.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t VN_BLAKE2B_BLOCK_SIZE = 128;
inline constexpr size_t VN_BLAKE2B_MAX_OUTPUT = 64;

struct vn_blake2b_state {
    uint64_t h[8];                         // chain value
    uint64_t counter[2];                   // bytes compressed so far, low word first
    uint8_t buffer[VN_BLAKE2B_BLOCK_SIZE]; // input not compressed yet; the last block waits here for final
    size_t buffered;                       // bytes in buffer, 0..128
    size_t output_len;                     // 1..64
};

// output_len must be 1..64 (callers pass constants).
void vn_blake2b_init(vn_blake2b_state *state, size_t output_len);
// in may be null when in_len is 0.
void vn_blake2b_update(vn_blake2b_state *state, const uint8_t *in, size_t in_len);
// Writes output_len bytes. The state is spent afterwards.
void vn_blake2b_final(vn_blake2b_state *state, uint8_t *out);
// The three above in one call, over a state of its own that it wipes.
void vn_blake2b(uint8_t *out, size_t output_len, const uint8_t *in, size_t in_len);

// out = BLAKE2b-64(in) for a 64-byte in, both as eight little-endian 64-bit
// words (word i is bytes 8i..8i+7). in and out may overlap in any way: all of
// in is read before out is written.
void vn_blake2b_64_of_64(uint64_t *out, const uint64_t *in);
