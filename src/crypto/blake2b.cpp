// BLAKE2b as portable 64-bit code. The twelve rounds are unrolled so that
// every message index is a constant and the working words stay in registers;
// for the 64-byte chain step that also folds away the zero half of the block.
#include "crypto/blake2b.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <sodium.h>

namespace
{

constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Rounds 10 and 11 reuse the permutations of rounds 0 and 1.
constexpr uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// The parameter block of an unkeyed hash with fanout 1 and depth 1 folds
// into the first word: output length, key length 0, fanout, depth.
uint64_t initial_word(size_t output_len)
{
    return IV[0] ^ 0x01010000 ^ uint64_t(output_len);
}

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}

void store64(uint8_t *p, uint64_t v)
{
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof v);
}

uint64_t rotr(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

// Inlined into a fully unrolled round loop so that a, b, c, d and the
// message indices are constants; as calls the words would live in memory.
[[gnu::always_inline]] inline void mix(uint64_t *v, int a, int b, int c, int d, uint64_t x, uint64_t y)
{
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
}

// h: chain value, updated; m: the 16 message words; t0, t1: the byte
// counter after this block; last: set for the final block.
[[gnu::always_inline]] inline void compress(uint64_t *h, const uint64_t *m, uint64_t t0, uint64_t t1,
                                            bool last)
{
    uint64_t v[16];
    for (int i = 0; i < 8; i++) {
        v[i] = h[i];
        v[i + 8] = IV[i];
    }
    v[12] ^= t0;
    v[13] ^= t1;
    if (last)
        v[14] = ~v[14];
#pragma GCC unroll 12
    for (int r = 0; r < 12; r++) {
        const uint8_t *s = SIGMA[r];
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; i++)
        h[i] ^= v[i] ^ v[i + 8];
}

// One 128-byte block of the stream; counter already counts it.
void compress_block(vn_blake2b_state *state, const uint8_t *block, bool last)
{
    uint64_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = load64(block + 8 * i);
    compress(state->h, m, state->counter[0], state->counter[1], last);
}

void count(vn_blake2b_state *state, uint64_t bytes)
{
    state->counter[0] += bytes;
    state->counter[1] += state->counter[0] < bytes;
}

} // namespace

void vn_blake2b_init(vn_blake2b_state *state, size_t output_len)
{
    memcpy(state->h, IV, sizeof state->h);
    state->h[0] = initial_word(output_len);
    state->counter[0] = state->counter[1] = 0;
    state->buffered = 0;
    state->output_len = output_len;
}

void vn_blake2b_update(vn_blake2b_state *state, const uint8_t *in, size_t in_len)
{
    // A full block is compressed only once more input follows it: the last
    // block, full or not, must wait for final.
    while (in_len > 0) {
        if (state->buffered == VN_BLAKE2B_BLOCK_SIZE) {
            count(state, VN_BLAKE2B_BLOCK_SIZE);
            compress_block(state, state->buffer, false);
            state->buffered = 0;
        }
        if (state->buffered == 0) {
            for (; in_len > VN_BLAKE2B_BLOCK_SIZE;
                 in += VN_BLAKE2B_BLOCK_SIZE, in_len -= VN_BLAKE2B_BLOCK_SIZE) {
                count(state, VN_BLAKE2B_BLOCK_SIZE);
                compress_block(state, in, false);
            }
        }
        size_t take = std::min(in_len, VN_BLAKE2B_BLOCK_SIZE - state->buffered);
        memcpy(state->buffer + state->buffered, in, take);
        state->buffered += take;
        in += take;
        in_len -= take;
    }
}

void vn_blake2b_final(vn_blake2b_state *state, uint8_t *out)
{
    count(state, state->buffered);
    memset(state->buffer + state->buffered, 0, VN_BLAKE2B_BLOCK_SIZE - state->buffered);
    compress_block(state, state->buffer, true);
    size_t i = 0;
    for (; i + 8 <= state->output_len; i += 8)
        store64(out + i, state->h[i / 8]);
    for (; i < state->output_len; i++)
        out[i] = uint8_t(state->h[i / 8] >> (8 * (i % 8)));
}

void vn_blake2b(uint8_t *out, size_t output_len, const uint8_t *in, size_t in_len)
{
    vn_blake2b_state state;
    vn_blake2b_init(&state, output_len);
    vn_blake2b_update(&state, in, in_len);
    vn_blake2b_final(&state, out);
    sodium_memzero(&state, sizeof state);
}

void vn_blake2b_64_of_64(uint64_t *out, const uint64_t *in)
{
    uint64_t m[16] = {in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]};
    uint64_t h[8];
    memcpy(h, IV, sizeof h);
    h[0] = initial_word(VN_BLAKE2B_MAX_OUTPUT);
    compress(h, m, VN_BLAKE2B_MAX_OUTPUT, 0, true);
    memcpy(out, h, sizeof h);
}
