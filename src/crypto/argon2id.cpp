// Argon2id at the streams' fixed cost (3 passes, 8 blocks, one lane, 32-byte
// tag). BLAKE2b is our own (crypto/blake2b.h); the BlaMka block compression
// is here, as AVX2 and SSE2 code on x86-64 and as portable code everywhere.
#include "crypto/argon2id.h"

#include "crypto/blake2b.h"

#include <cstring>
#include <sodium.h>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// AVX2 is built into every x86-64 binary but only run where the CPU has it;
// the rest of the build keeps the baseline instruction set.
#if defined(__x86_64__) && defined(__GNUC__)
#define VN_ARGON2ID_AVX2 1
#include <immintrin.h>
#endif

namespace
{

constexpr uint32_t VERSION = 0x13;
constexpr uint32_t TYPE_ID = 2; // Argon2id
constexpr uint32_t PASSES = 3;
constexpr uint32_t MEMORY_KIB = 8;
constexpr uint32_t LANES = 1;
constexpr uint32_t SLICES = 4;
constexpr uint32_t BLOCKS = MEMORY_KIB; // one lane holds every block
constexpr uint32_t SEGMENT = BLOCKS / SLICES;
constexpr size_t BLOCK_BYTES = 1024;
constexpr size_t BLOCK_WORDS = BLOCK_BYTES / 8;
constexpr size_t H0_BYTES = 64;

struct alignas(64) block {
    uint64_t v[BLOCK_WORDS];
};

// The compression's two temporaries live in the work area, so that they are
// wiped with it once per derivation rather than on every call.
struct scratch {
    block r, keep;
};

using compress_fn = void (*)(const block &prev, const block &ref, block &next, bool xor_into, scratch &s);

// One work area per thread, reused by every call and wiped after each.
struct work_area {
    block memory[BLOCKS];
    block address;
    block address_input;
    scratch temp;
    vn_blake2b_state hash;
    uint8_t bytes[BLOCK_BYTES]; // a block in its little-endian byte form
    uint8_t h0[H0_BYTES + 8];   // H0, then the block index and the lane
};
thread_local work_area area;

const block zero_block{};

void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t load64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void store64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// ---- portable compression ----

uint64_t rotr(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

uint64_t blamka(uint64_t x, uint64_t y)
{
    return x + y + 2 * (x & 0xffffffffu) * (y & 0xffffffffu);
}

void quarter(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d)
{
    a = blamka(a, b);
    d = rotr(d ^ a, 32);
    c = blamka(c, d);
    b = rotr(b ^ c, 24);
    a = blamka(a, b);
    d = rotr(d ^ a, 16);
    c = blamka(c, d);
    b = rotr(b ^ c, 63);
}

// The BLAKE2b round without message over 16 words picked by stride from r.
void permute(uint64_t *r, const size_t (&at)[16])
{
    quarter(r[at[0]], r[at[4]], r[at[8]], r[at[12]]);
    quarter(r[at[1]], r[at[5]], r[at[9]], r[at[13]]);
    quarter(r[at[2]], r[at[6]], r[at[10]], r[at[14]]);
    quarter(r[at[3]], r[at[7]], r[at[11]], r[at[15]]);
    quarter(r[at[0]], r[at[5]], r[at[10]], r[at[15]]);
    quarter(r[at[1]], r[at[6]], r[at[11]], r[at[12]]);
    quarter(r[at[2]], r[at[7]], r[at[8]], r[at[13]]);
    quarter(r[at[3]], r[at[4]], r[at[9]], r[at[14]]);
}

// next = P(prev ^ ref) ^ (prev ^ ref), further XORed with the old next when
// xor_into is set (every pass after the first).
void compress_portable(const block &prev, const block &ref, block &next, bool xor_into, scratch &s)
{
    uint64_t *r = s.r.v, *keep = s.keep.v;
    for (size_t i = 0; i < BLOCK_WORDS; i++) {
        r[i] = prev.v[i] ^ ref.v[i];
        keep[i] = xor_into ? r[i] ^ next.v[i] : r[i];
    }
    // Rows: 16 consecutive words each. Columns: word pairs 2i, 2i+1 of every row.
    for (size_t i = 0; i < 8; i++) {
        size_t at[16];
        for (size_t k = 0; k < 16; k++)
            at[k] = 16 * i + k;
        permute(r, at);
    }
    for (size_t i = 0; i < 8; i++) {
        size_t at[16];
        for (size_t k = 0; k < 16; k++)
            at[k] = 2 * i + 16 * (k / 2) + k % 2;
        permute(r, at);
    }
    for (size_t i = 0; i < BLOCK_WORDS; i++)
        next.v[i] = r[i] ^ keep[i];
}

// ---- SSE2 compression: one register holds two words of the round ----

#if defined(__SSE2__)

// The round helpers must melt into one straight sequence over registers; as
// calls they spill every operand and cost more than the arithmetic.
#define VN_INLINE [[gnu::always_inline]] inline

VN_INLINE __m128i blamka2(__m128i x, __m128i y)
{
    __m128i z = _mm_mul_epu32(x, y);
    return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(z, z));
}

VN_INLINE __m128i rotr32(__m128i x)
{
    return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

VN_INLINE __m128i rotr24(__m128i x)
{
    return _mm_xor_si128(_mm_srli_epi64(x, 24), _mm_slli_epi64(x, 40));
}

VN_INLINE __m128i rotr16(__m128i x)
{
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 3, 2, 1)), _MM_SHUFFLE(0, 3, 2, 1));
}

VN_INLINE __m128i rotr63(__m128i x)
{
    return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}

// One half of a quarter round on two registers side by side; the halves
// differ only in their rotations (32, 24, then 16, 63).
template <__m128i (*RotateD)(__m128i), __m128i (*RotateB)(__m128i)>
VN_INLINE void half2(__m128i &a0, __m128i &b0, __m128i &c0, __m128i &d0, __m128i &a1, __m128i &b1,
                     __m128i &c1, __m128i &d1)
{
    a0 = blamka2(a0, b0);
    a1 = blamka2(a1, b1);
    d0 = RotateD(_mm_xor_si128(d0, a0));
    d1 = RotateD(_mm_xor_si128(d1, a1));
    c0 = blamka2(c0, d0);
    c1 = blamka2(c1, d1);
    b0 = RotateB(_mm_xor_si128(b0, c0));
    b1 = RotateB(_mm_xor_si128(b1, c1));
}

// Two quarter rounds side by side: (a0, b0, c0, d0) and (a1, b1, c1, d1).
VN_INLINE void quarter2(__m128i &a0, __m128i &b0, __m128i &c0, __m128i &d0, __m128i &a1, __m128i &b1,
                        __m128i &c1, __m128i &d1)
{
    half2<rotr32, rotr24>(a0, b0, c0, d0, a1, b1, c1, d1);
    half2<rotr16, rotr63>(a0, b0, c0, d0, a1, b1, c1, d1);
}

// The 16 words of one round are (a0 a1 b0 b1 c0 c1 d0 d1), two per register.
// The diagonal step needs b, c and d rotated by one, two and three words.
VN_INLINE void round2(__m128i &a0, __m128i &a1, __m128i &b0, __m128i &b1, __m128i &c0, __m128i &c1,
                      __m128i &d0, __m128i &d1)
{
    quarter2(a0, b0, c0, d0, a1, b1, c1, d1);

    __m128i t0 = b0, t1 = d0;
    b0 = _mm_unpackhi_epi64(b0, _mm_unpacklo_epi64(b1, b1));
    b1 = _mm_unpackhi_epi64(b1, _mm_unpacklo_epi64(t0, t0));
    d0 = _mm_unpackhi_epi64(d1, _mm_unpacklo_epi64(d0, d0));
    d1 = _mm_unpackhi_epi64(t1, _mm_unpacklo_epi64(d1, d1));
    std::swap(c0, c1);

    quarter2(a0, b0, c0, d0, a1, b1, c1, d1);

    t0 = b0;
    t1 = d0;
    b0 = _mm_unpackhi_epi64(b1, _mm_unpacklo_epi64(b0, b0));
    b1 = _mm_unpackhi_epi64(t0, _mm_unpacklo_epi64(b1, b1));
    d0 = _mm_unpackhi_epi64(d0, _mm_unpacklo_epi64(d1, d1));
    d1 = _mm_unpackhi_epi64(d1, _mm_unpacklo_epi64(t1, t1));
    std::swap(c0, c1);
}

void compress_sse2(const block &prev, const block &ref, block &next, bool xor_into, scratch &s)
{
    constexpr size_t REGS = BLOCK_WORDS / 2;
    auto *r = reinterpret_cast<__m128i *>(s.r.v);
    auto *keep = reinterpret_cast<__m128i *>(s.keep.v);
    const auto *p = reinterpret_cast<const __m128i *>(prev.v);
    const auto *q = reinterpret_cast<const __m128i *>(ref.v);
    auto *n = reinterpret_cast<__m128i *>(next.v);
    for (size_t i = 0; i < REGS; i++) {
        r[i] = _mm_xor_si128(_mm_load_si128(p + i), _mm_load_si128(q + i));
        keep[i] = xor_into ? _mm_xor_si128(r[i], _mm_load_si128(n + i)) : r[i];
    }
    // Rows are registers 8i .. 8i+7; column i is register i of every row.
    for (size_t i = 0; i < 8; i++) {
        __m128i *row = r + 8 * i;
        round2(row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]);
    }
    for (size_t i = 0; i < 8; i++)
        round2(r[i], r[i + 8], r[i + 16], r[i + 24], r[i + 32], r[i + 40], r[i + 48], r[i + 56]);
    for (size_t i = 0; i < REGS; i++)
        _mm_store_si128(n + i, _mm_xor_si128(r[i], keep[i]));
}

#endif

// ---- AVX2 compression: one register holds four words of the round ----

#if defined(VN_ARGON2ID_AVX2)

// Every helper carries the target too: an always_inline function cannot be
// inlined into one with a different instruction set.
#define VN_INLINE_AVX2 [[gnu::always_inline, gnu::target("avx2")]] inline

VN_INLINE_AVX2 __m256i blamka4(__m256i x, __m256i y)
{
    __m256i z = _mm256_mul_epu32(x, y);
    return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(z, z));
}

VN_INLINE_AVX2 __m256i rotr32x4(__m256i x)
{
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

// Rotations by whole bytes are one byte shuffle instead of two shifts and a xor.
VN_INLINE_AVX2 __m256i rotr24x4(__m256i x)
{
    const __m256i by3 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7,
                                         0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, by3);
}

VN_INLINE_AVX2 __m256i rotr16x4(__m256i x)
{
    const __m256i by2 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6,
                                         7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, by2);
}

VN_INLINE_AVX2 __m256i rotr63x4(__m256i x)
{
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

template <__m256i (*RotateD)(__m256i), __m256i (*RotateB)(__m256i)>
VN_INLINE_AVX2 void half4(__m256i &a0, __m256i &b0, __m256i &c0, __m256i &d0, __m256i &a1, __m256i &b1,
                          __m256i &c1, __m256i &d1)
{
    a0 = blamka4(a0, b0);
    a1 = blamka4(a1, b1);
    d0 = RotateD(_mm256_xor_si256(d0, a0));
    d1 = RotateD(_mm256_xor_si256(d1, a1));
    c0 = blamka4(c0, d0);
    c1 = blamka4(c1, d1);
    b0 = RotateB(_mm256_xor_si256(b0, c0));
    b1 = RotateB(_mm256_xor_si256(b1, c1));
}

// Four quarter rounds per register set, two sets side by side so that the
// multiplies of one hide the latency of the other.
VN_INLINE_AVX2 void quarter4(__m256i &a0, __m256i &b0, __m256i &c0, __m256i &d0, __m256i &a1, __m256i &b1,
                             __m256i &c1, __m256i &d1)
{
    half4<rotr32x4, rotr24x4>(a0, b0, c0, d0, a1, b1, c1, d1);
    half4<rotr16x4, rotr63x4>(a0, b0, c0, d0, a1, b1, c1, d1);
}

// Lane k of the diagonal step needs words k+1, k+2 and k+3 of b, c and d.
VN_INLINE_AVX2 void diagonalise(__m256i &b, __m256i &c, __m256i &d)
{
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
}

VN_INLINE_AVX2 void undiagonalise(__m256i &b, __m256i &c, __m256i &d)
{
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// Two rounds, each over 16 words held as (a b c d), four per register.
VN_INLINE_AVX2 void round4(__m256i (&x)[4], __m256i (&y)[4])
{
    quarter4(x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3]);
    diagonalise(x[1], x[2], x[3]);
    diagonalise(y[1], y[2], y[3]);
    quarter4(x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3]);
    undiagonalise(x[1], x[2], x[3]);
    undiagonalise(y[1], y[2], y[3]);
}

[[gnu::target("avx2")]] void compress_avx2(const block &prev, const block &ref, block &next, bool xor_into,
                                           scratch &s)
{
    constexpr size_t REGS = BLOCK_WORDS / 4;
    auto *r = reinterpret_cast<__m256i *>(s.r.v);
    auto *keep = reinterpret_cast<__m256i *>(s.keep.v);
    const auto *p = reinterpret_cast<const __m256i *>(prev.v);
    const auto *q = reinterpret_cast<const __m256i *>(ref.v);
    auto *n = reinterpret_cast<__m256i *>(next.v);
    for (size_t i = 0; i < REGS; i++) {
        r[i] = _mm256_xor_si256(_mm256_load_si256(p + i), _mm256_load_si256(q + i));
        keep[i] = xor_into ? _mm256_xor_si256(r[i], _mm256_load_si256(n + i)) : r[i];
    }
    // Row i is registers 4i .. 4i+3, already in (a b c d) order.
    for (size_t i = 0; i < 8; i += 2) {
        __m256i x[4], y[4];
        for (size_t k = 0; k < 4; k++) {
            x[k] = r[4 * i + k];
            y[k] = r[4 * i + 4 + k];
        }
        round4(x, y);
        for (size_t k = 0; k < 4; k++) {
            r[4 * i + k] = x[k];
            r[4 * i + 4 + k] = y[k];
        }
    }
    // Columns 2j and 2j+1 are the low and high halves of register j of every
    // row; pairing the halves of rows 2k and 2k+1 gives their k-th register.
    for (size_t j = 0; j < 4; j++) {
        __m256i x[4], y[4];
        for (size_t k = 0; k < 4; k++) {
            __m256i even = r[j + 8 * k], odd = r[j + 8 * k + 4];
            x[k] = _mm256_permute2x128_si256(even, odd, 0x20);
            y[k] = _mm256_permute2x128_si256(even, odd, 0x31);
        }
        round4(x, y);
        for (size_t k = 0; k < 4; k++) {
            r[j + 8 * k] = _mm256_permute2x128_si256(x[k], y[k], 0x20);
            r[j + 8 * k + 4] = _mm256_permute2x128_si256(x[k], y[k], 0x31);
        }
    }
    for (size_t i = 0; i < REGS; i++)
        _mm256_store_si256(n + i, _mm256_xor_si256(r[i], keep[i]));
}

#endif

// H' for outputs longer than 64 bytes: chained 64-byte BLAKE2b outputs,
// keeping the first half of each and the whole last one. Fills one block
// from H0 || LE32(index) || LE32(lane), H0 being already in w.h0.
void first_block(work_area &w, uint32_t index, block &out)
{
    store32(w.h0 + H0_BYTES, index);
    store32(w.h0 + H0_BYTES + 4, 0); // lane
    uint8_t length[4];
    store32(length, uint32_t(BLOCK_BYTES));
    vn_blake2b_init(&w.hash, H0_BYTES);
    vn_blake2b_update(&w.hash, length, sizeof length);
    vn_blake2b_update(&w.hash, w.h0, sizeof w.h0);
    vn_blake2b_final(&w.hash, w.bytes);
    for (size_t i = 0; i < H0_BYTES / 8; i++)
        out.v[i] = load64(w.bytes + 8 * i);
    // Each output lands right after the half kept of the one before, over
    // the half dropped; the step reads all of its input before writing.
    constexpr size_t CHAIN_WORDS = H0_BYTES / 8, KEPT_WORDS = CHAIN_WORDS / 2;
    for (size_t at = 0; at + CHAIN_WORDS < BLOCK_WORDS; at += KEPT_WORDS)
        vn_blake2b_64_of_64(out.v + at + KEPT_WORDS, out.v + at);
}

void compute_h0(work_area &w, const uint8_t *password, size_t password_len, const uint8_t *salt)
{
    uint8_t params[6 * 4], length[4];
    const uint32_t values[] = {LANES, uint32_t(VN_ARGON2ID_KEY_SIZE), MEMORY_KIB, PASSES, VERSION, TYPE_ID};
    for (size_t i = 0; i < 6; i++)
        store32(params + 4 * i, values[i]);
    vn_blake2b_state &state = w.hash;
    vn_blake2b_init(&state, H0_BYTES);
    vn_blake2b_update(&state, params, sizeof params);
    store32(length, uint32_t(password_len));
    vn_blake2b_update(&state, length, sizeof length);
    vn_blake2b_update(&state, password, password_len);
    store32(length, uint32_t(VN_ARGON2ID_SALT_SIZE));
    vn_blake2b_update(&state, length, sizeof length);
    vn_blake2b_update(&state, salt, VN_ARGON2ID_SALT_SIZE);
    store32(length, 0); // no secret, then no associated data
    vn_blake2b_update(&state, length, sizeof length);
    vn_blake2b_update(&state, length, sizeof length);
    vn_blake2b_final(&state, w.h0);
}

// The addresses of a data-independent segment: G(0, G(0, input)) with the
// input block (pass, lane, slice, blocks, passes, type, counter 1). One
// address block holds 128 addresses, and a segment has only two blocks.
template <compress_fn Compress> void make_addresses(work_area &w, uint32_t pass, uint32_t slice)
{
    block &input = w.address_input;
    memset(&input, 0, sizeof input);
    const uint64_t values[] = {pass, 0, slice, BLOCKS, PASSES, TYPE_ID, 1};
    memcpy(input.v, values, sizeof values);
    Compress(zero_block, input, w.address, false, w.temp);
    Compress(zero_block, w.address, w.address, false, w.temp);
}

template <compress_fn Compress> void fill_memory(work_area &w)
{
    for (uint32_t pass = 0; pass < PASSES; pass++) {
        for (uint32_t slice = 0; slice < SLICES; slice++) {
            // Argon2id: data-independent addressing for the first half of
            // the first pass, data-dependent afterwards.
            bool independent = pass == 0 && slice < SLICES / 2;
            uint32_t start = pass == 0 && slice == 0 ? 2 : 0;
            if (independent && start < SEGMENT)
                make_addresses<Compress>(w, pass, slice);
            for (uint32_t index = start; index < SEGMENT; index++) {
                uint32_t current = slice * SEGMENT + index;
                uint32_t previous = current == 0 ? BLOCKS - 1 : current - 1;
                uint64_t pseudo = independent ? w.address.v[index] : w.memory[previous].v[0];
                // The reference block: J1 mapped onto the blocks this one
                // may read, biased towards recent ones. One lane, so J2 is unused.
                uint64_t area_size = pass == 0 ? uint64_t(slice) * SEGMENT + index - 1
                                               : uint64_t(BLOCKS) - SEGMENT + index - 1;
                uint64_t j1 = pseudo & 0xffffffffu;
                uint64_t relative = (j1 * j1) >> 32;
                relative = area_size - 1 - ((area_size * relative) >> 32);
                uint64_t start_position = pass == 0 || slice == SLICES - 1 ? 0 : (slice + 1) * SEGMENT;
                uint64_t reference = (start_position + relative) % BLOCKS;
                Compress(w.memory[previous], w.memory[reference], w.memory[current], pass > 0, w.temp);
            }
        }
    }
}

template <compress_fn Compress>
int derive(uint8_t *key, const uint8_t *password, size_t password_len, const uint8_t *salt)
{
    work_area &w = area;
    compute_h0(w, password, password_len, salt);
    first_block(w, 0, w.memory[0]);
    first_block(w, 1, w.memory[1]);
    fill_memory<Compress>(w);

    for (size_t i = 0; i < BLOCK_WORDS; i++)
        store64(w.bytes + 8 * i, w.memory[BLOCKS - 1].v[i]);
    uint8_t length[4];
    store32(length, uint32_t(VN_ARGON2ID_KEY_SIZE));
    vn_blake2b_init(&w.hash, VN_ARGON2ID_KEY_SIZE);
    vn_blake2b_update(&w.hash, length, sizeof length);
    vn_blake2b_update(&w.hash, w.bytes, sizeof w.bytes);
    vn_blake2b_final(&w.hash, key);
    sodium_memzero(&w, sizeof w);
    return 0;
}

} // namespace

namespace
{

bool cpu_has_avx2()
{
#if defined(VN_ARGON2ID_AVX2)
    // Asked once: the answer cannot change while the process runs.
    static const bool has = [] {
        __builtin_cpu_init(); // in case the first derivation runs from a static constructor
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

} // namespace

int vn_argon2id_derive_with(vn_argon2id_kernel kernel, uint8_t *key, const uint8_t *password,
                            size_t password_len, const uint8_t *salt)
{
    if (password_len > UINT32_MAX) {
        sodium_memzero(key, VN_ARGON2ID_KEY_SIZE);
        return -1;
    }
    switch (kernel) {
    case VN_ARGON2ID_KERNEL_PORTABLE: return derive<compress_portable>(key, password, password_len, salt);
    case VN_ARGON2ID_KERNEL_SSE2:
#if defined(__SSE2__)
        return derive<compress_sse2>(key, password, password_len, salt);
#else
        break;
#endif
    case VN_ARGON2ID_KERNEL_AVX2:
#if defined(VN_ARGON2ID_AVX2)
        if (cpu_has_avx2())
            return derive<compress_avx2>(key, password, password_len, salt);
#endif
        break;
    }
    sodium_memzero(key, VN_ARGON2ID_KEY_SIZE);
    return -1;
}

int vn_argon2id_derive(uint8_t *key, const uint8_t *password, size_t password_len, const uint8_t *salt)
{
#if defined(__SSE2__)
    constexpr vn_argon2id_kernel fallback = VN_ARGON2ID_KERNEL_SSE2;
#else
    constexpr vn_argon2id_kernel fallback = VN_ARGON2ID_KERNEL_PORTABLE;
#endif
    vn_argon2id_kernel kernel = cpu_has_avx2() ? VN_ARGON2ID_KERNEL_AVX2 : fallback;
    return vn_argon2id_derive_with(kernel, key, password, password_len, salt);
}
