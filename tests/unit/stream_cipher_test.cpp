// Encrypted stream: known answers, round trips across chunk sizes, the size
// policy, tampering, and the shaping of the first chunk's padding.
#include "crypto/stream_cipher.h"

#include "common/rand.h"
#include "crypto/aead.h"
#include "support/vectors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <random>
#include <sodium.h>

namespace
{

constexpr const char *PSK = "unit-test-psk";
constexpr int32_t ZERO = -1; // a zero chunk in a decoded event list

struct Decoded {
    vn_encrypt_result last = VN_ENCRYPT_RESULT_NEED_MORE;
    vt::bytes plain;
    std::vector<int32_t> events; // data chunk lengths in order, ZERO for a zero chunk
};

// One decrypt call; records what it handed out.
vn_encrypt_result decrypt_once(vn_stream_cipher *state, const uint8_t *data, uint64_t length, Decoded &d)
{
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    int32_t count = -5, *lengths = nullptr;
    vn_encrypt_result r = vn_stream_cipher_decrypt(state, data, length, &out, &out_len, &count, &lengths);
    EXPECT_EQ(out == nullptr, out_len == 0);
    vt::bytes plain = vt::take_block(out, out_len);
    int64_t sum = 0;
    for (int32_t i = 0; i < count; i++) {
        d.events.push_back(lengths[i]);
        sum += lengths[i];
    }
    EXPECT_EQ(sum, int64_t(plain.size()));
    EXPECT_EQ(lengths == nullptr, count == 0);
    free(lengths);
    d.plain.insert(d.plain.end(), plain.begin(), plain.end());
    if (r == VN_ENCRYPT_RESULT_ZERO_CHUNK)
        d.events.push_back(ZERO);
    if (r == VN_ENCRYPT_RESULT_OK) {
        EXPECT_GT(count, 0);
    }
    d.last = r;
    return r;
}

// Feeds `wire` in pieces of `step` bytes (0: all at once), calling again
// without input while bytes wait behind a zero chunk, as the tunnel does.
Decoded decrypt_stream(const vt::bytes &wire, size_t step, const char *psk = PSK)
{
    Decoded d;
    vn_stream_cipher *state = vn_stream_cipher_new(psk, 1460);
    size_t piece = step ? step : std::max<size_t>(wire.size(), 1);
    for (size_t at = 0; at < wire.size() || (at == 0 && wire.empty()); at += piece) {
        size_t n = std::min(piece, wire.size() - at);
        vn_encrypt_result r = decrypt_once(state, wire.data() + at, n, d);
        while (r == VN_ENCRYPT_RESULT_ZERO_CHUNK && !vn_stream_cipher_rx_empty(state))
            r = decrypt_once(state, nullptr, 0, d);
        if (r == VN_ENCRYPT_RESULT_FAILED)
            break;
        if (wire.empty())
            break;
    }
    vn_stream_cipher_free(state);
    return d;
}

vt::bytes encrypt(vn_stream_cipher *state, const vt::bytes &data)
{
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(vn_stream_cipher_encrypt(state, data.data(), data.size(), &out, &out_len), 0);
    return vt::take_block(out, out_len);
}

vt::bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    vt::bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

vt::bytes nonce_for(uint64_t counter)
{
    vt::bytes nonce(12, 0);
    for (int i = 0; i < 8; i++)
        nonce[static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

vt::bytes seal(const uint8_t *key, uint64_t counter, const vt::bytes &plain)
{
    vt::bytes sealed(plain.size() + 16);
    uint64_t len = 0;
    EXPECT_EQ(vn_aead_encrypt(sealed.data(), &len, plain.data(), plain.size(), nullptr, 0,
                              nonce_for(counter).data(), key),
              0);
    return sealed;
}

// A chunk built by hand: any padding on any chunk, any header first byte.
vt::bytes hand_chunk(const uint8_t *key, uint64_t counter, uint8_t first, const vt::bytes &padding,
                     const vt::bytes &payload)
{
    size_t n = padding.size(), len = payload.size();
    vt::bytes header = {first,
                        0,
                        0,
                        static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n),
                        static_cast<uint8_t>(len >> 8),
                        static_cast<uint8_t>(len)};
    vt::bytes chunk = seal(key, counter, header);
    if (len == 0)
        return chunk;
    vt::bytes pad = padding, sealed = seal(key, counter + 1, payload);
    for (size_t k = 0; k < n && k < sealed.size(); k += 2)
        std::swap(pad[k], sealed[k]);
    chunk.insert(chunk.end(), pad.begin(), pad.end());
    chunk.insert(chunk.end(), sealed.begin(), sealed.end());
    return chunk;
}

// The key a reader derives for `salt`, read back from a decrypting state.
vt::bytes key_for(const char *psk, const vt::bytes &salt)
{
    vn_stream_cipher *state = vn_stream_cipher_new(psk, 1460);
    vt::bytes start = salt;
    start.push_back(0);
    Decoded d;
    EXPECT_EQ(decrypt_once(state, start.data(), start.size(), d), VN_ENCRYPT_RESULT_NEED_MORE);
    vt::bytes key(state->key.begin(), state->key.end());
    vn_stream_cipher_free(state);
    return key;
}

class StreamCipher : public testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(StreamCipher, KeyDerivationKnownAnswersAndKeyingAfterSixteenBytes)
{
    nlohmann::json vectors = vt::load_vectors("kdf_argon2id.json");
    ASSERT_EQ(vectors["cases"].size(), 3u);
    for (const auto &c : vectors["cases"]) {
        std::string psk = c["psk"];
        ASSERT_EQ(vt::hex(reinterpret_cast<const uint8_t *>(psk.data()), psk.size()), c["psk_hex"]);
        vt::bytes salt = vt::unhex(c["salt_hex"]);
        vn_stream_cipher *state = vn_stream_cipher_new(psk.c_str(), 1460);
        Decoded d;
        EXPECT_EQ(decrypt_once(state, salt.data(), salt.size(), d), VN_ENCRYPT_RESULT_NEED_MORE);
        EXPECT_EQ(state->phase, 0) << "keyed with only 16 bytes";
        uint8_t more = 0;
        EXPECT_EQ(decrypt_once(state, &more, 1, d), VN_ENCRYPT_RESULT_NEED_MORE);
        EXPECT_NE(state->phase, 0);
        EXPECT_EQ(vt::hex(state->salt.data(), 16), c["salt_hex"]);
        EXPECT_EQ(vt::hex(state->key.data(), 32), c["key_hex"]) << psk;
        EXPECT_EQ(vt::hex(state->nonce.data(), 12), std::string(24, '0'));
        EXPECT_FALSE(vn_stream_cipher_rx_empty(state));
        vn_stream_cipher_free(state);
    }
}

TEST_F(StreamCipher, ClientStreamVectorDecodesAtOnceAndByteByByte)
{
    nlohmann::json v = vt::load_vectors("stream_client.json");
    vt::bytes wire = vt::unhex(v["stream_hex"]);
    vt::bytes expected;
    std::vector<int32_t> events;
    for (const auto &c : v["chunks"]) {
        if (c["kind"] == "zero") {
            events.push_back(ZERO);
            continue;
        }
        vt::bytes p = vt::unhex(c["payload_hex"]);
        expected.insert(expected.end(), p.begin(), p.end());
        events.push_back(static_cast<int32_t>(p.size()));
    }
    ASSERT_EQ(events, (std::vector<int32_t>{1105, 200, ZERO, 42}));
    for (size_t step : {static_cast<size_t>(0), static_cast<size_t>(1), static_cast<size_t>(7),
                        static_cast<size_t>(1460)}) {
        Decoded d = decrypt_stream(wire, step, v["psk"].get<std::string>().c_str());
        EXPECT_EQ(d.events, events) << "step " << step;
        EXPECT_EQ(vt::hex(d.plain), vt::hex(expected)) << "step " << step;
        EXPECT_EQ(d.last, VN_ENCRYPT_RESULT_OK) << "step " << step;
    }

    // All at once: the zero chunk ends the first call; the rest waits in rx.
    vn_stream_cipher *state = vn_stream_cipher_new(v["psk"].get<std::string>().c_str(), 1460);
    Decoded d;
    EXPECT_EQ(decrypt_once(state, wire.data(), wire.size(), d), VN_ENCRYPT_RESULT_ZERO_CHUNK);
    EXPECT_EQ(d.events, (std::vector<int32_t>{1105, 200, ZERO}));
    EXPECT_EQ(vt::hex(state->key.data(), 32), v["key_hex"]);
    EXPECT_FALSE(vn_stream_cipher_rx_empty(state));
    EXPECT_EQ(decrypt_once(state, nullptr, 0, d), VN_ENCRYPT_RESULT_OK);
    EXPECT_TRUE(vn_stream_cipher_rx_empty(state));
    EXPECT_EQ(vt::hex(state->nonce.data(), 12), "070000000000000000000000");
    vn_stream_cipher_free(state);
}

// A chunk split across two reads is completed from the second read and the
// rest of that read is opened in place; bytes behind a zero chunk wait until
// the caller comes back, also when more bytes arrive first. Every split point.
TEST_F(StreamCipher, EverySplitPointOfTwoReadsGivesTheSameStream)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    vt::bytes a = random_bytes(300, 1), b = random_bytes(100, 2), c = random_bytes(2000, 3);
    vt::bytes wire = encrypt(writer, a);
    vt::bytes none;
    for (const vt::bytes *part : {&none, &b, &c}) {
        vt::bytes w = encrypt(writer, *part);
        wire.insert(wire.end(), w.begin(), w.end());
    }
    vn_stream_cipher_free(writer);
    vt::bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());

    for (size_t split = 0; split <= wire.size(); split++) {
        vn_stream_cipher *state = vn_stream_cipher_new(PSK, 1460);
        Decoded d;
        decrypt_once(state, wire.data(), split, d);
        decrypt_once(state, wire.data() + split, wire.size() - split, d);
        for (int i = 0; i < 4 && !vn_stream_cipher_rx_empty(state); i++)
            decrypt_once(state, nullptr, 0, d);
        ASSERT_TRUE(vn_stream_cipher_rx_empty(state)) << "split " << split;
        ASSERT_EQ(vt::hex(d.plain), vt::hex(expected)) << "split " << split;
        ASSERT_EQ(std::count(d.events.begin(), d.events.end(), ZERO), 1) << "split " << split;
        vn_stream_cipher_free(state);
    }
}

// The reader keeps a buffer only while part of a chunk waits for the rest:
// reads of whole chunks make none, and a completed chunk frees it, so that an
// idle stream holds no input memory. Each step's plaintext must still come out.
TEST_F(StreamCipher, ReaderKeepsAnInputBufferOnlyWhileAChunkIsIncomplete)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    vt::bytes first = random_bytes(200, 4), second = random_bytes(900, 5), third = random_bytes(50, 6);
    uint16_t writer_padding = writer->first_padding;
    vt::bytes w1 = encrypt(writer, first), w2 = encrypt(writer, second), w3 = encrypt(writer, third);
    vn_stream_cipher_free(writer);

    // A reader draws no padding of its own and records the one it reads.
    vn_stream_cipher *state = vn_stream_cipher_new_reader(PSK, 1460);
    EXPECT_EQ(state->first_padding, 0);
    Decoded d;
    EXPECT_EQ(decrypt_once(state, w1.data(), w1.size(), d), VN_ENCRYPT_RESULT_OK);
    EXPECT_EQ(state->first_padding, writer_padding);
    EXPECT_EQ(state->rx, nullptr);
    // Half a chunk is held, and the other half completes and frees it.
    size_t half = w2.size() / 2;
    EXPECT_EQ(decrypt_once(state, w2.data(), half, d), VN_ENCRYPT_RESULT_NEED_MORE);
    ASSERT_NE(state->rx, nullptr);
    EXPECT_EQ(state->rx->size, half);
    EXPECT_EQ(decrypt_once(state, w2.data() + half, w2.size() - half, d), VN_ENCRYPT_RESULT_OK);
    EXPECT_EQ(state->rx, nullptr);
    // A whole chunk with the start of the next: only the start is kept.
    vt::bytes both = w3;
    both.insert(both.end(), w2.begin(), w2.begin() + 10);
    EXPECT_EQ(decrypt_once(state, both.data(), both.size(), d), VN_ENCRYPT_RESULT_OK);
    ASSERT_NE(state->rx, nullptr);
    EXPECT_EQ(state->rx->size, 10u);
    vt::bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(vt::hex(d.plain), vt::hex(expected));
    vn_stream_cipher_free(state);
}

TEST_F(StreamCipher, PlaintextOfManySmallChunksKeepsLittleSlack)
{
    // One read of 100 one-byte chunks: 3.9 KB of framing around 100 bytes of
    // data, which a caller may hold for a while.
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    vt::bytes wire, expected;
    for (uint8_t i = 0; i < 100; i++) {
        vt::bytes one{i};
        vt::bytes sealed = encrypt(writer, one);
        wire.insert(wire.end(), sealed.begin(), sealed.end());
        expected.push_back(i);
    }
    vn_stream_cipher_free(writer);
    vn_stream_cipher *state = vn_stream_cipher_new_reader(PSK, 1460);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    int32_t count = 0;
    ASSERT_EQ(vn_stream_cipher_decrypt(state, wire.data(), wire.size(), &out, &out_len, &count, nullptr),
              VN_ENCRYPT_RESULT_OK);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(vt::hex(vt::bytes(out, out + out_len)), vt::hex(expected));
    EXPECT_LT(malloc_usable_size(out), out_len + 1024);
    free(out);
    vn_stream_cipher_free(state);
}

TEST_F(StreamCipher, ClientStreamVectorEncryptsByteExact)
{
    nlohmann::json v = vt::load_vectors("stream_client.json");
    const auto &chunks = v["chunks"];
    std::string psk = v["psk"];
    vt::bytes wire = vt::unhex(v["stream_hex"]);
    vt::bytes salt = vt::unhex(v["salt_hex"]);
    vt::bytes padding = vt::unhex(chunks[0]["padding_hex"]);

    vn_stream_cipher *state = vn_stream_cipher_new(psk.c_str(), 1460);
    state->first_padding = 300;
    vt::bytes script = salt;
    script.insert(script.end(), padding.begin(), padding.end());
    {
        // Salt and (unshaped, for this payload) padding come from the random source.
        vt::ScriptedRandom random(script);
        vt::bytes first = encrypt(state, vt::unhex(chunks[0]["payload_hex"]));
        EXPECT_EQ(random.remaining(), 0u);
        EXPECT_EQ(vt::hex(first), vt::hex(vt::bytes(wire.begin(), wire.begin() + 1460)));
    }
    EXPECT_EQ(vt::hex(state->key.data(), 32), v["key_hex"]);

    // Chunk 1 carries padding, which this writer never puts on later chunks;
    // pick the counter up behind it.
    memcpy(state->nonce.data(), nonce_for(4).data(), 12);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    ASSERT_EQ(vn_stream_cipher_seal_chunk(state, nullptr, 0, &out, &out_len), 0);
    EXPECT_EQ(vt::hex(vt::take_block(out, out_len)), chunks[2]["wire_hex"]);
    vt::bytes last = vt::unhex(chunks[3]["payload_hex"]);
    ASSERT_EQ(vn_stream_cipher_seal_chunk(state, last.data(), last.size(), &out, &out_len), 0);
    EXPECT_EQ(vt::hex(vt::take_block(out, out_len)), chunks[3]["wire_hex"]);
    vn_stream_cipher_free(state);
}

class ChunkBoundaries : public StreamCipher, public testing::WithParamInterface<size_t>
{
};

TEST_P(ChunkBoundaries, RoundTripAtOnceAndByteByByte)
{
    constexpr size_t S = 1460 - 55 - 300;
    size_t length = GetParam();
    vt::bytes data = random_bytes(length, static_cast<uint32_t>(length));
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    writer->first_padding = 300;
    vt::bytes wire = encrypt(writer, data);
    vn_stream_cipher_free(writer);

    std::vector<int32_t> events;
    for (size_t left = length; left > 0; left -= std::min(left, S))
        events.push_back(static_cast<int32_t>(std::min(left, S)));
    if (length == 0)
        events.push_back(ZERO);
    size_t expected_size = length == 0 ? 16 + 23 : 16 + 300 + 39 * events.size() + length;
    EXPECT_EQ(wire.size(), expected_size);

    for (size_t step : {static_cast<size_t>(0), static_cast<size_t>(1)}) {
        Decoded d = decrypt_stream(wire, step);
        EXPECT_EQ(d.events, events) << "step " << step;
        EXPECT_TRUE(d.plain == data) << "step " << step;
        EXPECT_EQ(d.last, length == 0 ? VN_ENCRYPT_RESULT_ZERO_CHUNK : VN_ENCRYPT_RESULT_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkBoundaries,
                         testing::Values(0, 1, 1104, 1105, 1106, 3 * 1105, 3 * 1105 + 7));

TEST_F(StreamCipher, FirstChunkWithSaltFillsOneSegment)
{
    for (int round = 0; round < 4; round++) {
        vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
        ASSERT_GE(writer->first_padding, 256);
        ASSERT_LE(writer->first_padding, 511);
        size_t s = 1460 - 55 - writer->first_padding;
        vt::bytes wire = encrypt(writer, random_bytes(5000, 9));
        EXPECT_EQ(writer->chunk_size, s + 1421);
        vn_stream_cipher_free(writer);

        vn_stream_cipher *reader = vn_stream_cipher_new(PSK, 1460);
        Decoded d;
        EXPECT_EQ(decrypt_once(reader, wire.data(), 1460, d), VN_ENCRYPT_RESULT_OK);
        EXPECT_EQ(d.events, (std::vector<int32_t>{int32_t(s)}));
        EXPECT_TRUE(vn_stream_cipher_rx_empty(reader));
        vn_stream_cipher_free(reader);
    }
}

// Chunk lengths of one write, decoded by a reader that follows the writer.
std::vector<int32_t> write_and_read(vn_stream_cipher *writer, vn_stream_cipher *reader, size_t length)
{
    vt::bytes data = random_bytes(length, static_cast<uint32_t>(length));
    vt::bytes wire = encrypt(writer, data);
    Decoded d;
    EXPECT_EQ(decrypt_once(reader, wire.data(), wire.size(), d), VN_ENCRYPT_RESULT_OK);
    EXPECT_TRUE(d.plain == data);
    return d.events;
}

TEST_F(StreamCipher, ChunkSizeGrowsPerWriteAndFallsBackAfterIdle)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    writer->first_padding = 300;
    vn_stream_cipher *reader = vn_stream_cipher_new(PSK, 1460);
    const int32_t grown[] = {1105,  2526,  3947,  5368,  6789,  8210, 9631,
                             11052, 12473, 13894, 15315, 16383, 16383};
    for (int32_t size : grown) {
        // The writer must not see a 30-second gap here; back-dating keeps the test clock-proof.
        if (writer->last_write != 0)
            writer->last_write = time(nullptr);
        std::vector<int32_t> events = write_and_read(writer, reader, 40000);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0], size);
        for (size_t i = 0; i + 1 < events.size(); i++)
            EXPECT_EQ(events[i], size);
    }

    // More than 30 seconds idle: one chunk is one segment again. Exactly 30:
    // still the grown size. A tick of the clock between setting last_write and
    // the write would blur the boundary, so such rounds are repeated.
    struct {
        time_t idle;
        int32_t expected;
    } cases[] = {{31, 1421}, {30, 2842}};
    for (auto c : cases) {
        for (int attempt = 0; attempt < 5; attempt++) {
            time_t before = time(nullptr);
            writer->last_write = before - c.idle;
            std::vector<int32_t> events = write_and_read(writer, reader, 5000);
            if (time(nullptr) != before)
                continue;
            EXPECT_EQ(events[0], c.expected) << "idle " << c.idle;
            break;
        }
        writer->last_write = time(nullptr) - 31; // reset the growth for the next case
        write_and_read(writer, reader, 10);
    }
    vn_stream_cipher_free(writer);
    vn_stream_cipher_free(reader);
}

TEST_F(StreamCipher, SmallSegmentSizesGiveChunksOfAtLeast64Bytes)
{
    for (uint16_t segment : {1, 38, 39, 40, 94, 536, 566, 600}) {
        vn_stream_cipher *writer = vn_stream_cipher_new(PSK, segment);
        writer->first_padding = 511;
        vn_stream_cipher *reader = vn_stream_cipher_new(PSK, segment);
        int32_t first = std::max(64, static_cast<int32_t>(segment) - 55 - 511);
        std::vector<int32_t> events = write_and_read(writer, reader, 1000);
        EXPECT_EQ(events[0], first) << "P " << segment;
        for (int round = 0; round < 3; round++) {
            writer->last_write = time(nullptr);
            events = write_and_read(writer, reader, 3000);
            for (size_t i = 0; i + 1 < events.size(); i++) {
                EXPECT_GE(events[i], 64) << "P " << segment;
                EXPECT_LE(events[i], 16383) << "P " << segment;
            }
        }
        vn_stream_cipher_free(writer);
        vn_stream_cipher_free(reader);
    }

    // Large segments keep their one-segment first chunk, above the growth cap.
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 65483);
    writer->first_padding = 256;
    vn_stream_cipher *reader = vn_stream_cipher_new(PSK, 65483);
    EXPECT_EQ(write_and_read(writer, reader, 70000)[0], 65483 - 55 - 256);
    EXPECT_EQ(write_and_read(writer, reader, 70000)[0], 65483 - 55 - 256);
    vn_stream_cipher_free(writer);
    vn_stream_cipher_free(reader);
}

TEST_F(StreamCipher, FlippedBitsFailExceptInUnauthenticatedPadding)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    writer->first_padding = 40;
    vt::bytes first = encrypt(writer, random_bytes(30, 1));
    vt::bytes second = encrypt(writer, random_bytes(20, 2));
    vn_stream_cipher_free(writer);
    vt::bytes wire = first;
    wire.insert(wire.end(), second.begin(), second.end());
    ASSERT_EQ(decrypt_stream(wire, 0).last, VN_ENCRYPT_RESULT_OK);

    // The exchange leaves padding at odd padding offsets and moves it to the
    // even offsets of the sealed payload; no tag covers those bytes.
    const size_t padding_start = 16 + 23, n = 40, sealed_start = padding_start + n, sealed_len = 30 + 16;
    for (size_t i = 0; i < wire.size(); i++) {
        bool free_byte =
            (i >= padding_start && i < sealed_start && (i - padding_start) % 2 == 1) ||
            (i >= sealed_start && i - sealed_start < std::min(n, sealed_len) && (i - sealed_start) % 2 == 0);
        wire[i] ^= static_cast<uint8_t>(1u << (i % 8));
        Decoded d = decrypt_stream(wire, 0);
        if (free_byte) {
            EXPECT_EQ(d.last, VN_ENCRYPT_RESULT_OK) << "byte " << i;
        } else {
            EXPECT_EQ(d.last, VN_ENCRYPT_RESULT_FAILED) << "byte " << i;
            // A failing call hands out nothing, not even the chunk before the bad one.
            EXPECT_TRUE(d.plain.empty()) << "byte " << i;
        }
        wire[i] ^= static_cast<uint8_t>(1u << (i % 8));
    }
}

TEST_F(StreamCipher, HandBuiltChunksHeaderByteAndLargePadding)
{
    vt::bytes salt = random_bytes(16, 77);
    vt::bytes key = key_for(PSK, salt);
    vt::bytes payload = random_bytes(100, 5);

    // A header that authenticates but does not start with 0x04.
    vt::bytes wire = salt;
    vt::bytes bad = hand_chunk(key.data(), 0, 0x05, {}, payload);
    wire.insert(wire.end(), bad.begin(), bad.end());
    EXPECT_EQ(decrypt_stream(wire, 0).last, VN_ENCRYPT_RESULT_FAILED);

    // Padding is accepted on any chunk, up to the 16-bit maximum; a zero chunk
    // ignores its padding field.
    wire = salt;
    for (auto part : {hand_chunk(key.data(), 0, 0x04, random_bytes(3, 1), payload),
                      hand_chunk(key.data(), 2, 0x04, random_bytes(65535, 2), payload)}) {
        wire.insert(wire.end(), part.begin(), part.end());
    }
    vt::bytes zero = seal(key.data(), 4, {4, 0, 0, 0x12, 0x34, 0, 0});
    wire.insert(wire.end(), zero.begin(), zero.end());
    vt::bytes tail = hand_chunk(key.data(), 5, 0x04, random_bytes(9, 3), payload);
    wire.insert(wire.end(), tail.begin(), tail.end());
    for (size_t step : {static_cast<size_t>(0), static_cast<size_t>(1000)}) {
        Decoded d = decrypt_stream(wire, step);
        EXPECT_EQ(d.events, (std::vector<int32_t>{100, 100, ZERO, 100})) << step;
        EXPECT_EQ(d.plain.size(), 300u);
    }
}

TEST_F(StreamCipher, StreamStartingWithAZeroChunk)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    vt::bytes wire = encrypt(writer, {});
    ASSERT_EQ(wire.size(), 16u + 23u);
    vt::bytes after = encrypt(writer, {'h', 'i'});
    vn_stream_cipher_free(writer);

    vn_stream_cipher *reader = vn_stream_cipher_new(PSK, 1460);
    uint8_t sentinel = 0;
    uint8_t *out = &sentinel;
    uint64_t out_len = 7;
    EXPECT_EQ(vn_stream_cipher_decrypt(reader, wire.data(), wire.size(), &out, &out_len, nullptr, nullptr),
              VN_ENCRYPT_RESULT_ZERO_CHUNK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
    EXPECT_TRUE(vn_stream_cipher_rx_empty(reader));

    // The stream goes on after its end-of-data marker (connections kept for reuse).
    Decoded d;
    EXPECT_EQ(decrypt_once(reader, after.data(), after.size(), d), VN_ENCRYPT_RESULT_OK);
    EXPECT_EQ(d.plain, (vt::bytes{'h', 'i'}));
    vn_stream_cipher_free(reader);
}

TEST_F(StreamCipher, OversizedChunkIsRefused)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 1460);
    vt::bytes big(65536);
    uint8_t *out = nullptr;
    uint64_t out_len = 1;
    EXPECT_EQ(vn_stream_cipher_seal_chunk(writer, big.data(), big.size(), &out, &out_len), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(writer->phase, 0);
    vn_stream_cipher_free(writer);
}

// --- Padding of the first chunk -------------------------------------------

constexpr size_t PAD = 300;

size_t ones_in(const uint8_t *data, size_t length)
{
    size_t ones = 0;
    for (size_t i = 0; i < length; i++)
        ones += static_cast<size_t>(__builtin_popcount(data[i]));
    return ones;
}

// The plaintext whose sealed form under (key, counter) starts with `ciphertext`.
vt::bytes plaintext_for(const vt::bytes &key, uint64_t counter, const vt::bytes &ciphertext)
{
    vt::bytes stream = seal(key.data(), counter, vt::bytes(ciphertext.size(), 0));
    vt::bytes plain(ciphertext.size());
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = ciphertext[i] ^ stream[i];
    return plain;
}

struct FirstChunk {
    vt::bytes padding, sealed; // both as before the exchange
    size_t random_left;        // scripted random bytes not consumed
    int next_rand;             // the vn_rand() value that follows the write
};

// Writes `payload` as a stream's first chunk with a scripted salt, PAD bytes of
// padding and vn_rand() seeded with `seed`, and takes the chunk apart again.
// The tests predict the shaping with the C library's srand(seed) and rand(),
// whose sequence the writer's generator must reproduce.
FirstChunk write_first_chunk(const vt::bytes &salt, const vt::bytes &payload, const vt::bytes &random_padding,
                             unsigned seed, size_t pad = PAD)
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, 4000);
    writer->first_padding = static_cast<uint16_t>(pad);
    vt::bytes script = salt;
    script.insert(script.end(), random_padding.begin(), random_padding.end());
    vt::ScriptedRandom random(script);
    vn_srand(seed);
    vt::bytes wire = encrypt(writer, payload);
    FirstChunk c;
    c.next_rand = vn_rand();
    c.random_left = random.remaining();
    vn_stream_cipher_free(writer);
    EXPECT_EQ(wire.size(), 16 + 23 + pad + payload.size() + 16);
    auto padding_at = wire.begin() + 39;
    c.padding.assign(padding_at, padding_at + static_cast<ptrdiff_t>(pad));
    c.sealed.assign(padding_at + static_cast<ptrdiff_t>(pad), wire.end());
    for (size_t k = 0; k < pad && k < c.sealed.size(); k += 2)
        std::swap(c.padding[k], c.sealed[k]);
    return c;
}

// The number of padding one bits the shaping aims at, from the sealed payload
// and the first rand() value.
int64_t shaped_ones(const vt::bytes &sealed, int first_rand, size_t pad = PAD)
{
    size_t length = sealed.size();
    size_t ones = ones_in(sealed.data(), length / 4 * 4);
    size_t zeros = 8 * length - ones;
    double target = first_rand / 2147483647.0 / 10.0 + (zeros < ones ? 0.4 : 1.6);
    return static_cast<int64_t>(static_cast<double>((pad + length) * 8) * (target / (1.0 + target)) -
                                static_cast<double>(ones));
}

// The shaped padding written out plainly: m leading one bits in an array of
// 8 * PAD, shuffled with the rand() values that follow the target's, bit 8k + b
// of the array becoming bit b of byte k.
vt::bytes shuffled_padding(int64_t m, unsigned seed, size_t pad = PAD)
{
    srand(seed);
    (void)rand(); // the target ratio's draw
    int64_t bits = static_cast<int64_t>(pad) * 8;
    std::vector<int> entries(static_cast<size_t>(bits), 0);
    std::fill(entries.begin(), entries.begin() + m, 1);
    for (int64_t i = 0; i < bits - 1; i++) {
        int64_t j = i + rand() / (2147483647 / (bits - i) + 1);
        std::swap(entries[static_cast<size_t>(i)], entries[static_cast<size_t>(j)]);
    }
    vt::bytes padding(pad, 0);
    for (int64_t e = 0; e < bits; e++)
        padding[static_cast<size_t>(e / 8)] |=
            static_cast<uint8_t>(entries[static_cast<size_t>(e)] << (e % 8));
    return padding;
}

TEST_F(StreamCipher, PaddingBitsFollowTheTargetRatio)
{
    vt::bytes salt = random_bytes(16, 31);
    vt::bytes key = key_for(PSK, salt);
    // Ciphertexts of about 44 % and 56 % ones: both sides of an even ratio.
    for (int heavy : {0, 1}) {
        for (unsigned seed : {1u, 2u, 12345u}) {
            std::mt19937 gen(seed);
            vt::bytes ciphertext(100);
            for (auto &b : ciphertext) {
                int bits = 3 + heavy + static_cast<int>(gen() % 2);
                b = static_cast<uint8_t>((1u << bits) - 1) << (gen() % (9 - bits));
            }
            srand(seed);
            int first_rand = rand();
            FirstChunk c = write_first_chunk(salt, plaintext_for(key, 1, ciphertext), {}, seed);
            ASSERT_EQ(vt::hex(c.sealed.data(), 100), vt::hex(ciphertext));
            int64_t m = shaped_ones(c.sealed, first_rand);
            ASSERT_GE(m, 0);
            ASSERT_LE(m, int64_t(PAD * 8));
            EXPECT_EQ(int64_t(ones_in(c.padding.data(), PAD)), m) << "heavy " << heavy << " seed " << seed;
            EXPECT_EQ(vt::hex(c.padding), vt::hex(shuffled_padding(m, seed)))
                << "heavy " << heavy << " seed " << seed;
            EXPECT_EQ(c.random_left, 0u) << "no random padding drawn";
        }
    }
}

// The shaped padding against the plain bit-by-bit shuffle driven by the C
// library's rand(), over many paddings (the sizes this system writes, the
// edges of its divider table, odd and large hand-set ones), payloads and
// seeds: same bytes, and the generator left where rand() would be.
TEST_F(StreamCipher, ShuffledPaddingMatchesThePlainShuffleForManyInputs)
{
    vt::bytes salt = random_bytes(16, 51);
    vt::bytes key = key_for(PSK, salt);
    std::mt19937 gen(52);
    int shaped = 0;
    for (size_t pad : {1u, 2u, 3u, 128u, 129u, 256u, 300u, 383u, 510u, 511u, 512u, 600u, 1500u}) {
        for (int round = 0; round < 6; round++) {
            unsigned seed = static_cast<unsigned>(gen());
            size_t length = 1 + gen() % (pad / 2 + 8);
            // Even ones and zeros, so that the shaping applies for most sizes.
            vt::bytes ciphertext = random_bytes(length, static_cast<uint32_t>(gen()));
            srand(seed);
            int first_rand = rand();
            FirstChunk c =
                write_first_chunk(salt, plaintext_for(key, 1, ciphertext), random_bytes(pad, 53), seed, pad);
            int64_t m = shaped_ones(c.sealed, first_rand, pad);
            if (c.random_left == 0)
                continue; // the shaping did not apply: the scripted random padding was used
            ASSERT_GE(m, 0);
            ASSERT_LE(m, int64_t(pad * 8));
            ASSERT_EQ(vt::hex(c.padding), vt::hex(shuffled_padding(m, seed, pad)))
                << "pad " << pad << " seed " << seed << " length " << length;
            srand(seed);
            for (size_t draw = 0; draw < pad * 8; draw++)
                (void)rand();
            ASSERT_EQ(c.next_rand, rand()) << "pad " << pad << " seed " << seed;
            shaped++;
        }
    }
    // Most cases must have gone through the shuffle, or the test shows nothing.
    EXPECT_GT(shaped, 50);
}

// A ciphertext of `length` bytes whose sealed form (tag included) has exactly
// `target` one bits in its first length + 16 rounded down to 4 bytes.
vt::bytes ciphertext_with_ones(const vt::bytes &key, size_t length, size_t target)
{
    std::mt19937 gen(7);
    vt::bytes ciphertext(length, 0);
    size_t counted = (length + 16) / 4 * 4;
    for (int round = 0; round < 20000; round++) {
        vt::bytes sealed = seal(key.data(), 1, plaintext_for(key, 1, ciphertext));
        size_t ones = ones_in(sealed.data(), counted);
        if (ones == target)
            return ciphertext;
        // Move one ciphertext bit towards the target; the tag moves at random.
        size_t bit = gen() % (length * 8);
        uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((ones < target) == !(ciphertext[bit / 8] & mask) || round % 4 == 0)
            ciphertext[bit / 8] ^= mask;
    }
    ADD_FAILURE() << "no ciphertext with " << target << " ones found";
    return ciphertext;
}

TEST_F(StreamCipher, PaddingIsPlainRandomOutsideTheRatioOrTarget)
{
    vt::bytes salt = random_bytes(16, 41);
    vt::bytes key = key_for(PSK, salt);
    vt::bytes scripted = random_bytes(PAD, 42);
    struct {
        const char *name;
        vt::bytes ciphertext;
        bool rand_used;
    } cases[] = {
        {"all zero ciphertext", vt::bytes(200, 0), false},
        // 48 sealed bytes with 128 ones: ones / zeros is exactly 0.5.
        {"ratio 0.5", ciphertext_with_ones(key, 32, 128), false},
        // 52 sealed bytes with 256 ones: ones / zeros is exactly 1.6.
        {"ratio 1.6", ciphertext_with_ones(key, 36, 256), false},
        // An even ratio on a full first chunk: the target needs more one bits
        // than 300 padding bytes hold.
        {"target beyond the padding", random_bytes(1105, 43), true},
    };
    for (const auto &c : cases) {
        srand(99);
        int first = rand(), second = rand();
        FirstChunk chunk = write_first_chunk(salt, plaintext_for(key, 1, c.ciphertext), scripted, 99);
        EXPECT_EQ(vt::hex(chunk.padding), vt::hex(scripted)) << c.name;
        EXPECT_EQ(chunk.random_left, 0u) << c.name;
        EXPECT_EQ(chunk.next_rand, c.rand_used ? second : first) << c.name;
        if (c.rand_used) {
            EXPECT_GT(shaped_ones(chunk.sealed, first), int64_t(PAD * 8)) << c.name;
        }
    }
}

} // namespace
