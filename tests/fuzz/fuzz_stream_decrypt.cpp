// Server: stream decryption of raw bytes from anyone, as a tunnel reads them.
// Input: byte 0 picks the read size (see vn_fuzz_pieces), the rest is the stream.
#include "support.h"

#include "crypto/stream_cipher.h"

#include <cstdlib>

// Checks what every decrypt result promises about its outputs.
static bool check(vn_encrypt_result r, uint8_t *out, uint64_t out_len, int32_t count, int32_t *lengths)
{
    uint64_t sum = 0;
    for (int32_t i = 0; i < count; i++) {
        if (lengths[i] <= 0)
            __builtin_trap();
        sum += uint64_t(lengths[i]);
    }
    if (sum != out_len || (out_len == 0) != (out == nullptr))
        __builtin_trap();
    if (r == VN_ENCRYPT_RESULT_NEED_MORE && out_len != 0)
        __builtin_trap();
    free(out);
    free(lengths);
    return r != VN_ENCRYPT_RESULT_FAILED;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vn_fuzz_reset();
    vn_stream_cipher *state = vn_stream_cipher_new(VN_FUZZ_PSK, 1460);
    const uint8_t *at = data + 1;
    for (size_t piece : vn_fuzz_pieces(data[0], size - 1)) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        int32_t count = 0;
        int32_t *lengths = nullptr;
        vn_encrypt_result r = vn_stream_cipher_decrypt(state, at, piece, &out, &out_len, &count, &lengths);
        at += piece;
        if (!check(r, out, out_len, count, lengths))
            break;
        // Bytes behind a zero chunk are decoded by further calls without input,
        // as the tunnel does; each call consumes at least one chunk or stops.
        for (int again = 0;
             r == VN_ENCRYPT_RESULT_ZERO_CHUNK && !vn_stream_cipher_rx_empty(state) && again < 4096;
             again++) {
            out = nullptr;
            out_len = 0;
            lengths = nullptr;
            count = 0;
            r = vn_stream_cipher_decrypt(state, nullptr, 0, &out, &out_len, &count, &lengths);
            if (!check(r, out, out_len, count, lengths))
                break;
        }
        if (r == VN_ENCRYPT_RESULT_FAILED)
            break;
    }
    vn_stream_cipher_free(state);
    return 0;
}
