// The encrypted stream: key derivation, chunk sealing with first-chunk
// padding, the chunk-size policy and the incremental decryptor.
#include "crypto/stream_cipher.h"

#include "common/rand.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sodium.h>

namespace
{

constexpr uint8_t HEADER_TAG_BYTE = 0x04;
constexpr uint64_t HEADER_PLAIN_SIZE = 7;
constexpr uint64_t TAG = VN_AEAD_TAG_SIZE;
constexpr uint64_t RX_INITIAL_CAPACITY = 8192;
constexpr int32_t CHUNK_LENGTHS_INITIAL = 1024;
// Unused room a decrypted plaintext may keep: more than the first chunk's
// padding, far less than a read of many small chunks leaves.
constexpr uint64_t PLAIN_SLACK_KEPT = 1024;
constexpr time_t IDLE_SECONDS = 30;
// Segment-filling sizes go to zero or below for a segment size under about
// 600 bytes (tiny MSS values do occur). A chunk always carries at least this
// many payload bytes, so the 39-byte overhead stays below two thirds of it.
constexpr int64_t MIN_CHUNK_SIZE = 64;
constexpr int64_t MAX_CHUNK_PAYLOAD = 65535;

// Largest value of vn_rand() (the platform rand()'s sequence), as the
// padding shaping formula expects.
constexpr double RAND_LIMIT = 2147483647.0;

// The shuffle's j = i + r / d, with r < 2^31 and d = (2^31 - 1) / left + 1
// for left = bits - i, costs two dependent divisions per bit. For d in
// (2^(l-1), 2^l], m = ceil(2^(31+l) / d) is at most 2^32 and
// (r * m) >> (31 + l) equals r / d for every r < 2^31: m's rounding adds less
// than 2^-l <= 1/d to r / d. Packed as m | (31 + l) << 40.
constexpr uint64_t shuffle_divider(uint64_t left)
{
    uint64_t d = 2147483647 / left + 1;
    uint64_t l = 0;
    while ((static_cast<uint64_t>(1) << l) < d)
        l++;
    uint64_t shift = 31 + l;
    return ((static_cast<uint64_t>(1) << shift) + d - 1) / d | shift << 40;
}

constexpr uint64_t shuffle_quotient(uint64_t r, uint64_t divider)
{
    return (r * (divider & ((static_cast<uint64_t>(1) << 40) - 1))) >> (divider >> 40);
}

// Dividers for every left of the largest padding this system writes; larger
// ones (a hand-set first_padding) are computed as needed.
constexpr size_t SHUFFLE_TABLE = 8 * 511 + 1;
constexpr auto SHUFFLE_DIVIDERS = [] {
    std::array<uint64_t, SHUFFLE_TABLE> table{};
    for (uint64_t left = 2; left < SHUFFLE_TABLE; left++)
        table[left] = shuffle_divider(left);
    return table;
}();

// The quotients where a rounding fault would show first: around every
// multiple of d next to 0 and next to the largest r.
constexpr bool shuffle_dividers_exact()
{
    for (uint64_t left = 2; left < SHUFFLE_TABLE; left++) {
        uint64_t d = 2147483647 / left + 1, top = 2147483647 / d * d;
        for (uint64_t r :
             {static_cast<uint64_t>(0), d - 1, d, 2 * d - 1, top - 1, top, static_cast<uint64_t>(2147483647)})
            if (shuffle_quotient(r, SHUFFLE_DIVIDERS[left]) != r / d)
                return false;
    }
    return true;
}
static_assert(shuffle_dividers_exact());

uint16_t clamp_chunk_size(int64_t size)
{
    return static_cast<uint16_t>(std::clamp(size, MIN_CHUNK_SIZE, MAX_CHUNK_PAYLOAD));
}

// Derives the key for the current salt and restarts the nonce. On failure the
// key is wiped and the state stays unkeyed, so a zero or partial key is never used.
bool derive_key(vn_stream_cipher *state)
{
    static_assert(sizeof state->key == VN_KDF_KEY_SIZE && sizeof state->salt == VN_KDF_SALT_SIZE);
    if (vn_kdf_derive(state->key.data(), reinterpret_cast<const uint8_t *>(state->psk), strlen(state->psk),
                      state->salt.data()) != 0)
        return false;
    state->nonce.fill(0);
    state->phase = 1;
    vn_aead_key_free(state->aead);
    state->aead = nullptr;
    return true;
}

// The state's prepared key, made on first use; null on a library failure.
vn_aead_key *prepared_key(vn_stream_cipher *state, bool sealing)
{
    if (!state->aead)
        state->aead = vn_aead_key_new(state->key.data(), sealing);
    return state->aead;
}

void step_nonce(vn_stream_cipher *state)
{
    sodium_increment(state->nonce.data(), state->nonce.size());
}

vn_stream_cipher *new_state(const char *psk, uint16_t first_padding, uint16_t segment_size, uint8_t datagram)
{
    auto *state = static_cast<vn_stream_cipher *>(calloc(1, sizeof(vn_stream_cipher)));
    state->psk = strdup(psk);
    state->first_padding = first_padding;
    state->segment_size = segment_size;
    state->datagram = datagram;
    return state;
}

// Draws from the generator in blocks: with its 31 words laid out oldest
// first, each new word is the sum of the ones 31 and 3 places back, so a
// block is one pass over an array instead of a walk around the ring.
constexpr size_t RAND_WORDS = 31;
constexpr size_t RAND_LAG = 3;
constexpr size_t RAND_BLOCK = 1024;

struct rand_block {
    uint32_t words[RAND_WORDS + RAND_BLOCK]; // the ring's words oldest first, then the block
};

void rand_block_load(rand_block &b, const vn_rand_state &s)
{
    for (size_t i = 0; i < RAND_WORDS; i++)
        b.words[i] = s.table[(s.front + i) % RAND_WORDS];
}

// The next `count` (<= RAND_BLOCK) words, at words + RAND_WORDS.
void rand_block_fill(rand_block &b, size_t count)
{
    uint32_t *w = b.words;
    for (size_t k = 0; k < count; k++)
        w[RAND_WORDS + k] = w[k] + w[RAND_WORDS - RAND_LAG + k];
}

// After a block of `count` words: its last 31 become the oldest.
void rand_block_advance(rand_block &b, size_t count)
{
    memmove(b.words, b.words + count, RAND_WORDS * sizeof b.words[0]);
}

// Stores the generator back as if its `drawn` values had come one at a time.
void rand_block_store(const rand_block &b, vn_rand_state &s, uint64_t drawn)
{
    auto front = static_cast<uint8_t>((s.front + drawn) % RAND_WORDS);
    for (size_t i = 0; i < RAND_WORDS; i++)
        s.table[(front + i) % RAND_WORDS] = b.words[i];
    s.front = front;
    s.rear = static_cast<uint8_t>((front + RAND_WORDS - RAND_LAG) % RAND_WORDS);
}

// Eight 0/1 bytes as one byte, the first byte in the least significant bit:
// in the product, byte i lands on bit 56 + i and nothing else reaches the
// top byte.
inline uint8_t pack_cells(const uint8_t *cells)
{
    uint64_t v;
    memcpy(&v, cells, 8);
    return static_cast<uint8_t>((v * 0x0102040810204080ULL) >> 56);
}

// Padding of `bits` bits (n bytes) with m leading ones, then shuffled: for
// each i, bit i swaps with bit i + r / ((2^31 - 1) / (bits - i) + 1), r the
// generator's next value. Bit e lives in byte e / 8 at bit e % 8 (least
// significant first). The bits are shuffled one byte each and packed at the
// end; the generator advances by bits - 1 draws.
void shuffle_ones(uint8_t *padding, int64_t bits, int64_t m, vn_rand_state &rng)
{
    // Room for the largest padding this system writes; a larger hand-set
    // one takes a block of its own.
    uint8_t local[SHUFFLE_TABLE];
    uint8_t *cells = local;
    if (static_cast<size_t>(bits) > sizeof local)
        cells = static_cast<uint8_t *>(malloc(static_cast<size_t>(bits)));
    if (cells == nullptr) {
        randombytes_buf(padding, static_cast<size_t>(bits / 8));
        return;
    }
    memset(cells, 1, static_cast<size_t>(m));
    memset(cells + m, 0, static_cast<size_t>(bits - m));

    rand_block block;
    rand_block_load(block, rng);
    int64_t swaps = bits - 1;
    for (int64_t i = 0; i < swaps;) {
        auto count = static_cast<size_t>(std::min<int64_t>(swaps - i, RAND_BLOCK));
        rand_block_fill(block, count);
        const uint32_t *draws = block.words + RAND_WORDS;
        for (size_t k = 0; k < count; k++, i++) {
            auto left = static_cast<uint64_t>(bits - i);
            uint64_t divider = left < SHUFFLE_TABLE ? SHUFFLE_DIVIDERS[left] : shuffle_divider(left);
            int64_t j = i + static_cast<int64_t>(shuffle_quotient(draws[k] >> 1, divider));
            std::swap(cells[i], cells[j]);
        }
        rand_block_advance(block, count);
    }
    if (swaps > 0)
        rand_block_store(block, rng, static_cast<uint64_t>(swaps));

    for (int64_t e = 0; e < bits; e += 8)
        padding[e >> 3] = pack_cells(cells + e);
    if (cells != local)
        free(cells);
}

// Padding whose bits push the 1-bit share of padding plus sealed payload to a
// random target, so that the first chunk does not look uniformly random.
// Falls back to plain random bytes when the payload's ratio is already
// extreme or the target cannot be reached with n bytes.
void fill_padding(uint8_t *padding, uint64_t n, const uint8_t *sealed, uint64_t sealed_len)
{
    uint64_t ones = 0;
    uint64_t counted = sealed_len / 4 * 4;
    for (uint64_t i = 0; i < counted; i += 4) {
        uint32_t word;
        memcpy(&word, sealed + i, 4);
        ones += static_cast<uint64_t>(__builtin_popcount(word));
    }
    uint64_t zeros = 8 * sealed_len - ones;
    double ratio = static_cast<double>(ones) / static_cast<double>(zeros);
    if (!(ratio > 0.5 && ratio < 1.6)) {
        randombytes_buf(padding, n);
        return;
    }
    double base = zeros < ones ? 0.4 : 1.6;
    // Thousands of draws follow: they work on a copy of the process's
    // generator, stored back at the end.
    vn_rand_state rng = vn_rand_global;
    double target = vn_rand_next(rng) / RAND_LIMIT / 10.0 + base;
    auto m = static_cast<int32_t>(static_cast<double>((n + sealed_len) * 8) * (target / (1.0 + target)) -
                                  static_cast<double>(ones));
    int64_t bits = static_cast<int64_t>(n) * 8;
    if (m < 0 || m > bits) {
        vn_rand_global = rng;
        randombytes_buf(padding, n);
        return;
    }
    shuffle_ones(padding, bits, m, rng);
    vn_rand_global = rng;
}

// Swaps the even-offset bytes k < n, k < sealed_len between padding and
// sealed payload; its own inverse.
void exchange(uint8_t *padding, uint64_t n, uint8_t *sealed, uint64_t sealed_len)
{
    uint64_t limit = std::min(n, sealed_len);
    for (uint64_t k = 0; k < limit; k += 2)
        std::swap(padding[k], sealed[k]);
}

uint64_t chunk_wire_size(uint64_t payload, uint64_t padding)
{
    return payload == 0 ? VN_STREAM_HEADER_SIZE : VN_STREAM_CHUNK_OVERHEAD + padding + payload;
}

// Seals one chunk (payload <= 65535) at dst, which has room for the salt when
// the state is unkeyed, plus chunk_wire_size. Returns bytes written, 0 on failure.
uint64_t seal_into(vn_stream_cipher *state, const uint8_t *data, uint64_t length, uint8_t *dst)
{
    uint8_t *start = dst;
    uint64_t n = 0;
    if (state->phase == 0) {
        do {
            randombytes_buf(state->salt.data(), state->salt.size());
        } while (state->datagram && (state->salt[0] & 0x40));
        if (!derive_key(state))
            return 0;
        n = state->first_padding;
        memcpy(dst, state->salt.data(), state->salt.size());
        dst += state->salt.size();
    }
    vn_aead_key *aead = prepared_key(state, true);
    if (!aead)
        return 0;
    const uint8_t header[HEADER_PLAIN_SIZE] = {HEADER_TAG_BYTE,
                                               0,
                                               0,
                                               static_cast<uint8_t>(n >> 8),
                                               static_cast<uint8_t>(n),
                                               static_cast<uint8_t>(length >> 8),
                                               static_cast<uint8_t>(length)};
    uint64_t sealed_len = 0;
    if (vn_aead_seal(aead, dst, &sealed_len, header, sizeof header, state->nonce.data()) != 0)
        return 0;
    step_nonce(state);
    if (length == 0)
        return static_cast<uint64_t>(dst - start) + VN_STREAM_HEADER_SIZE;

    uint8_t *padding = dst + VN_STREAM_HEADER_SIZE;
    uint8_t *sealed = padding + n;
    if (vn_aead_seal(aead, sealed, &sealed_len, data, length, state->nonce.data()) != 0)
        return 0;
    step_nonce(state);
    if (n > 0) {
        fill_padding(padding, n, sealed, sealed_len);
        exchange(padding, n, sealed, sealed_len);
    }
    return static_cast<uint64_t>(sealed + sealed_len - start);
}

void hand_out_nothing(uint8_t **out, uint64_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
}

} // namespace

vn_stream_cipher *vn_stream_cipher_new(const char *psk, uint16_t segment_size)
{
    return new_state(psk, static_cast<uint16_t>(256 + randombytes_uniform(256)), segment_size, 0);
}

vn_stream_cipher *vn_stream_cipher_new_reader(const char *psk, uint16_t segment_size)
{
    return new_state(psk, 0, segment_size, 0);
}

vn_stream_cipher *vn_stream_cipher_new_datagram(const char *psk)
{
    return new_state(psk, 0, VN_DATAGRAM_SEGMENT_SIZE, 1);
}

void vn_stream_cipher_free(vn_stream_cipher *state)
{
    if (!state)
        return;
    if (state->rx)
        vn_buffer_free(state->rx);
    vn_aead_key_free(state->aead);
    sodium_memzero(state->psk, strlen(state->psk));
    free(state->psk);
    sodium_memzero(state->key.data(), state->key.size());
    free(state);
}

int vn_stream_cipher_seal_chunk(vn_stream_cipher *state, const uint8_t *data, uint64_t length, uint8_t **out,
                                uint64_t *out_len)
{
    hand_out_nothing(out, out_len);
    if (length > static_cast<uint64_t>(MAX_CHUNK_PAYLOAD))
        return -2;
    uint64_t size = chunk_wire_size(length, state->phase == 0 ? state->first_padding : 0) +
                    (state->phase == 0 ? VN_STREAM_SALT_SIZE : 0);
    auto *block = static_cast<uint8_t *>(malloc(size));
    uint64_t written = seal_into(state, data, length, block);
    if (written == 0) {
        free(block);
        return -2;
    }
    *out = block;
    *out_len = written;
    return 0;
}

int vn_stream_cipher_encrypt(vn_stream_cipher *state, const uint8_t *data, uint64_t length, uint8_t **out,
                             uint64_t *out_len)
{
    hand_out_nothing(out, out_len);
    time_t now = time(nullptr);
    int64_t segment = state->segment_size;
    uint16_t size;
    if (state->last_write == 0)
        size =
            clamp_chunk_size(segment - VN_STREAM_SALT_SIZE - VN_STREAM_CHUNK_OVERHEAD - state->first_padding);
    else if (now - state->last_write > IDLE_SECONDS)
        size = clamp_chunk_size(segment - VN_STREAM_CHUNK_OVERHEAD);
    else
        size = clamp_chunk_size(state->chunk_size);
    state->last_write = now;
    state->chunk_size = size;
    if (size < VN_STREAM_MAX_CHUNK)
        state->chunk_size = clamp_chunk_size(
            std::min<int64_t>(size + segment - VN_STREAM_CHUNK_OVERHEAD, VN_STREAM_MAX_CHUNK));

    uint64_t pieces = length < size ? 1 : (length + size - 1) / size;
    uint64_t last = length - (pieces - 1) * size;
    uint64_t total = (pieces - 1) * chunk_wire_size(size, 0) + chunk_wire_size(last, 0);
    bool keyed = state->phase != 0;
    if (!keyed)
        total += VN_STREAM_SALT_SIZE + (length > 0 ? state->first_padding : 0);

    auto *block = static_cast<uint8_t *>(malloc(total));
    uint64_t at = 0;
    for (uint64_t i = 0; i < pieces; i++) {
        uint64_t piece = i + 1 == pieces ? last : size;
        uint64_t written = seal_into(state, data + i * size, piece, block + at);
        if (written == 0) {
            free(block);
            return -2;
        }
        at += written;
    }
    *out = block;
    *out_len = at;
    return 0;
}

// The state's rx, made when bytes are to be kept.
static vn_buffer *held_input(vn_stream_cipher *state)
{
    if (!state->rx)
        state->rx = vn_buffer_new(RX_INITIAL_CAPACITY);
    return state->rx;
}

// Frees rx once it is drained, so that a stream between bursts holds no buffer.
static void drop_empty_input(vn_stream_cipher *state)
{
    if (state->rx && state->rx->size == 0) {
        vn_buffer_free(state->rx);
        state->rx = nullptr;
    }
}

// Opens the sealed header of the chunk at `chunk` (VN_STREAM_HEADER_SIZE
// bytes) under the current nonce without stepping it. False when it does not
// authenticate or is no chunk header.
static bool open_header(vn_aead_key *aead, const vn_stream_cipher *state, const uint8_t *chunk,
                        uint64_t *padding, uint64_t *payload)
{
    uint8_t header[HEADER_PLAIN_SIZE + TAG];
    uint64_t header_len = 0;
    if (vn_aead_open(aead, header, &header_len, chunk, VN_STREAM_HEADER_SIZE, state->nonce.data()) != 0 ||
        header_len != HEADER_PLAIN_SIZE || header[0] != HEADER_TAG_BYTE)
        return false;
    *padding = static_cast<uint64_t>(header[3]) << 8 | header[4];
    *payload = static_cast<uint64_t>(header[5]) << 8 | header[6];
    return true;
}

// Moves from `data` into rx just enough to complete the chunk that rx holds
// the start of (the header first, then the rest), so that rx never takes in
// more than one chunk's worth of a read. Returns the bytes taken, or -1 when
// the pending header does not authenticate.
static int64_t top_up_pending(vn_aead_key *aead, const vn_stream_cipher *state, vn_buffer *rx,
                              const uint8_t *data, uint64_t length)
{
    uint64_t taken = 0;
    auto take = [&](uint64_t wanted) {
        uint64_t n = std::min(wanted, length - taken);
        vn_buffer_append(rx, data + taken, n);
        taken += n;
    };
    if (rx->size < VN_STREAM_HEADER_SIZE)
        take(VN_STREAM_HEADER_SIZE - rx->size);
    if (rx->size < VN_STREAM_HEADER_SIZE)
        return static_cast<int64_t>(taken);
    uint64_t n = 0, len = 0;
    if (!open_header(aead, state, rx->data, &n, &len))
        return -1;
    uint64_t total = len == 0 ? VN_STREAM_HEADER_SIZE : n + len + VN_STREAM_CHUNK_OVERHEAD;
    if (rx->size < total)
        take(total - rx->size);
    return static_cast<int64_t>(taken);
}

// What one decrypt call opens: the plaintext, the chunk lengths (when the
// caller asked for them) and how the call ends.
struct open_run {
    vn_stream_cipher *state;
    vn_aead_key *aead;
    vn_buffer plain; // room for every byte the call can open, so it never reallocates
    bool want_lengths;
    int32_t *lengths; // malloc'd, or null
    int32_t count;
    int32_t lengths_capacity;
    bool zero_chunk; // the end-of-stream chunk was opened
    bool failed;
};

// Notes one chunk's length. Out of memory: the chunks of this call cannot be
// reported, so the stream fails like any other undecodable input and the old
// array is freed with the plaintext.
static bool record_length(open_run *run, uint64_t len)
{
    if (run->want_lengths) {
        if (run->count == run->lengths_capacity) {
            int32_t grown = run->lengths_capacity ? run->lengths_capacity * 2 : CHUNK_LENGTHS_INITIAL;
            auto *larger =
                static_cast<int32_t *>(realloc(run->lengths, sizeof(int32_t) * static_cast<size_t>(grown)));
            if (!larger)
                return false;
            run->lengths = larger;
            run->lengths_capacity = grown;
        }
        run->lengths[run->count] = static_cast<int32_t>(len);
    }
    run->count++;
    return true;
}

// Opens the complete chunks at the start of `source`; returns the bytes they
// took. Stops after a zero chunk or a failure.
static uint64_t open_chunks(open_run *run, const uint8_t *source, uint64_t available)
{
    vn_stream_cipher *state = run->state;
    uint64_t pos = 0;
    while (available - pos >= VN_STREAM_HEADER_SIZE) {
        const uint8_t *chunk = source + pos;
        uint64_t n = 0, len = 0;
        if (!open_header(run->aead, state, chunk, &n, &len)) {
            run->failed = true;
            break;
        }
        if (len == 0) {
            step_nonce(state);
            pos += VN_STREAM_HEADER_SIZE;
            run->zero_chunk = true;
            break;
        }
        if (available - pos < n + len + VN_STREAM_CHUNK_OVERHEAD)
            break;
        step_nonce(state);
        // Only a direction's first chunk carries padding; a reader of the
        // peer's reply frames needs its length.
        if (n > 0)
            state->first_padding = static_cast<uint16_t>(n);
        const uint8_t *sealed = chunk + VN_STREAM_HEADER_SIZE + n;
        uint8_t *target = run->plain.data + run->plain.size;
        if (n > 0) {
            // Undo the exchange in a copy placed where the plaintext goes (it
            // fits: the padding and header bytes before it are never output)
            // and open it in place; the received bytes stay untouched.
            const uint8_t *padding = chunk + VN_STREAM_HEADER_SIZE;
            memcpy(target, sealed, len + TAG);
            for (uint64_t k = 0; k < n && k < len + TAG; k += 2)
                target[k] = padding[k];
            sealed = target;
        }
        uint64_t opened = 0;
        if (vn_aead_open(run->aead, target, &opened, sealed, len + TAG, state->nonce.data()) != 0) {
            run->failed = true;
            break;
        }
        run->plain.size += opened;
        step_nonce(state);
        if (!record_length(run, len)) {
            run->failed = true;
            break;
        }
        pos += n + len + VN_STREAM_CHUNK_OVERHEAD;
    }
    return pos;
}

vn_encrypt_result vn_stream_cipher_decrypt(vn_stream_cipher *state, const uint8_t *data, uint64_t length,
                                           uint8_t **out, uint64_t *out_len, int32_t *chunk_count,
                                           int32_t **chunk_lengths)
{
    hand_out_nothing(out, out_len);
    if (chunk_count)
        *chunk_count = 0;
    if (chunk_lengths)
        *chunk_lengths = nullptr;

    // rx exists only while it holds bytes: an idle stream keeps no buffer,
    // and a read of whole chunks never makes one.
    vn_buffer no_rx{nullptr, 0, 0};
    vn_buffer *rx = state->rx ? state->rx : &no_rx;
    // Whole chunks are opened straight from the caller's bytes. Only a chunk
    // split across reads goes through rx: its start waits there, the next read
    // completes it, and the rest of that read is again opened in place.
    uint64_t taken = 0; // bytes of `data` moved into rx
    if (state->phase == 0) {
        rx = held_input(state);
        vn_buffer_append(rx, data, length);
        taken = length;
        if (rx->size <= VN_STREAM_SALT_SIZE)
            return VN_ENCRYPT_RESULT_NEED_MORE;
        memcpy(state->salt.data(), rx->data, VN_STREAM_SALT_SIZE);
        if (!derive_key(state))
            return VN_ENCRYPT_RESULT_FAILED;
        vn_buffer_consume(rx, VN_STREAM_SALT_SIZE);
    }

    vn_aead_key *aead = prepared_key(state, false);
    if (!aead)
        return VN_ENCRYPT_RESULT_FAILED;

    // Plaintext never exceeds the received bytes, so opening never reallocates.
    open_run run{};
    run.state = state;
    run.aead = aead;
    uint64_t room = rx->size + (length - taken);
    run.plain = {static_cast<uint8_t *>(malloc(room)), 0, room};
    run.want_lengths = chunk_lengths != nullptr;
    // Chunks already complete in rx come first (those left behind a zero
    // chunk, or the first read's); then the split one, completed from `data`.
    vn_buffer_consume(rx, open_chunks(&run, rx->data, rx->size));
    if (!run.failed && !run.zero_chunk && rx->size > 0 && taken < length) {
        int64_t topped = top_up_pending(aead, state, rx, data + taken, length - taken);
        if (topped < 0)
            run.failed = true;
        else
            taken += static_cast<uint64_t>(topped);
        if (!run.failed)
            vn_buffer_consume(rx, open_chunks(&run, rx->data, rx->size));
    }
    uint64_t from_data = 0;
    if (!run.failed && !run.zero_chunk && rx->size == 0)
        from_data = open_chunks(&run, data + taken, length - taken);
    vn_buffer *plain = &run.plain;
    if (run.failed) {
        free(plain->data);
        free(run.lengths);
        return VN_ENCRYPT_RESULT_FAILED;
    }
    uint64_t rest = length - taken - from_data;
    if (rest > 0) {
        rx = held_input(state);
        vn_buffer_append(rx, data + taken + from_data, rest);
    }
    drop_empty_input(state);

    if (chunk_count)
        *chunk_count = run.count;
    if (chunk_lengths)
        *chunk_lengths = run.lengths;
    bool zero_chunk = run.zero_chunk;
    if (plain->size == 0) {
        free(plain->data);
        return zero_chunk ? VN_ENCRYPT_RESULT_ZERO_CHUNK : VN_ENCRYPT_RESULT_NEED_MORE;
    }
    // The framing of a read's chunks is the only slack, a few dozen bytes
    // unless many small chunks came at once; a plaintext can wait a while
    // (behind a connect), so only a large slack is worth the realloc.
    if (plain->capacity - plain->size > PLAIN_SLACK_KEPT)
        vn_buffer_shrink_to_fit(plain);
    *out = plain->data;
    *out_len = plain->size;
    return zero_chunk ? VN_ENCRYPT_RESULT_ZERO_CHUNK : VN_ENCRYPT_RESULT_OK;
}

uint64_t vn_stream_cipher_hold(vn_stream_cipher *state, const uint8_t *data, uint64_t length)
{
    held_input(state);
    if (length > 0)
        vn_buffer_append(state->rx, data, length);
    return state->rx->size;
}

void vn_stream_cipher_set_psk(vn_stream_cipher *state, const char *psk)
{
    sodium_memzero(state->psk, strlen(state->psk));
    free(state->psk);
    state->psk = strdup(psk);
}

bool vn_stream_cipher_try_psk(vn_stream_cipher *state, const char *psk)
{
    if (state->phase != 0 || !state->rx || state->rx->size < VN_STREAM_KEY_PROOF_SIZE)
        return false;
    // Derived aside: a key that fails leaves no trace in the state.
    std::array<uint8_t, VN_KDF_KEY_SIZE> key{};
    const uint8_t *salt = state->rx->data;
    if (vn_kdf_derive(key.data(), reinterpret_cast<const uint8_t *>(psk), strlen(psk), salt) != 0)
        return false;
    vn_aead_key *aead = vn_aead_key_new(key.data(), false);
    const std::array<uint8_t, 12> zero_nonce{};
    uint8_t header[HEADER_PLAIN_SIZE + TAG];
    uint64_t header_len = 0;
    bool opens = aead != nullptr &&
                 vn_aead_open(aead, header, &header_len, salt + VN_STREAM_SALT_SIZE, VN_STREAM_HEADER_SIZE,
                              zero_nonce.data()) == 0 &&
                 header_len == HEADER_PLAIN_SIZE && header[0] == HEADER_TAG_BYTE;
    if (!opens) {
        vn_aead_key_free(aead);
        sodium_memzero(key.data(), key.size());
        return false;
    }
    vn_stream_cipher_set_psk(state, psk);
    memcpy(state->salt.data(), salt, VN_STREAM_SALT_SIZE);
    memcpy(state->key.data(), key.data(), key.size());
    sodium_memzero(key.data(), key.size());
    state->nonce.fill(0);
    state->phase = 1;
    vn_aead_key_free(state->aead);
    state->aead = aead;
    vn_buffer_consume(state->rx, VN_STREAM_SALT_SIZE);
    return true;
}

bool vn_stream_cipher_rx_empty(const vn_stream_cipher *state)
{
    return !state->rx || state->rx->size == 0;
}
