// Server: the stream decryptor behind the AEAD. The input chooses plaintext
// writes; the project's encryptor seals them into a valid stream, which is
// then damaged as the input says and read back in pieces. Whatever the
// damage, plaintext handed out must be a prefix of what was written: a
// changed byte may make the stream fail, never make it say something else.
//
// Input: [read size][write size][end marker][damage count][damage: offset
// (2 bytes, big-endian), xor value] ... then the plaintext. A write size of 0
// writes the plaintext at once; an odd end marker appends a zero chunk and a
// second write.
#include "support.h"

#include "crypto/stream_cipher.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static void append_sealed(vn_stream_cipher *writer, const uint8_t *data, uint64_t len,
                          std::vector<uint8_t> &wire)
{
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    if (vn_stream_cipher_encrypt(writer, data, len, &out, &out_len) != 0)
        __builtin_trap();
    wire.insert(wire.end(), out, out + out_len);
    free(out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    vn_fuzz_reset();
    uint8_t read_size = data[0];
    uint8_t write_size = data[1];
    bool end_marker = data[2] & 1;
    size_t damages = data[3] % 4;
    size_t pos = 4;
    if (size < pos + 3 * damages)
        return 0;
    const uint8_t *damage = data + pos;
    pos += 3 * damages;
    const uint8_t *plain = data + pos;
    size_t plain_len = size - pos;

    // What the reader may legitimately see: the data before the zero chunk,
    // then (read by a further call) the data after it.
    std::vector<uint8_t> wire;
    vn_stream_cipher *writer = vn_stream_cipher_new(VN_FUZZ_PSK, 1460);
    size_t first_len = end_marker ? plain_len / 2 : plain_len;
    size_t at = 0;
    for (size_t piece : vn_fuzz_pieces(write_size, first_len)) {
        if (piece == 0)
            continue;
        append_sealed(writer, plain + at, piece, wire);
        at += piece;
    }
    if (end_marker) {
        append_sealed(writer, nullptr, 0, wire);
        if (plain_len > first_len)
            append_sealed(writer, plain + first_len, plain_len - first_len, wire);
    }
    vn_stream_cipher_free(writer);
    if (wire.empty())
        return 0;

    bool damaged = false;
    for (size_t i = 0; i < damages; i++) {
        size_t offset = (size_t(damage[3 * i]) << 8 | damage[3 * i + 1]) % wire.size();
        wire[offset] ^= damage[3 * i + 2];
        damaged |= damage[3 * i + 2] != 0;
    }

    std::vector<uint8_t> seen;
    vn_stream_cipher *reader = vn_stream_cipher_new(VN_FUZZ_PSK, 1460);
    const uint8_t *feed = wire.data();
    bool failed = false;
    bool zero_seen = false;
    auto take = [&](vn_encrypt_result r, uint8_t *out, uint64_t out_len) {
        if (out_len > 0)
            seen.insert(seen.end(), out, out + out_len);
        free(out);
        failed |= r == VN_ENCRYPT_RESULT_FAILED;
        zero_seen |= r == VN_ENCRYPT_RESULT_ZERO_CHUNK;
    };
    for (size_t piece : vn_fuzz_pieces(read_size, wire.size())) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        take(vn_stream_cipher_decrypt(reader, feed, piece, &out, &out_len, nullptr, nullptr), out, out_len);
        feed += piece;
        for (int again = 0; !failed && zero_seen && !vn_stream_cipher_rx_empty(reader) && again < 64;
             again++) {
            out = nullptr;
            out_len = 0;
            take(vn_stream_cipher_decrypt(reader, nullptr, 0, &out, &out_len, nullptr, nullptr), out,
                 out_len);
        }
        if (failed)
            break;
    }
    vn_stream_cipher_free(reader);

    if (seen.size() > plain_len || (!seen.empty() && memcmp(seen.data(), plain, seen.size()) != 0))
        __builtin_trap();
    // Undamaged, the whole stream must come back and end where it was ended.
    if (!damaged && (failed || seen.size() != plain_len || zero_seen != end_marker))
        __builtin_trap();
    return 0;
}
