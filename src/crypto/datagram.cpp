// Encrypted init datagrams of the QUIC proxy and their tell-apart rule.
#include "crypto/datagram.h"

#include "crypto/stream_cipher.h"

#include <cstdlib>

bool vn_looks_like_quic(const uint8_t *bytes, uint64_t length)
{
    return length != 0 && (bytes[0] & 0x40) != 0;
}

int vn_datagram_decrypt(const char *psk, const uint8_t *data, uint64_t length, uint8_t **out,
                        uint64_t *out_len)
{
    // Each datagram stands alone: nothing of one state may leak into the next.
    vn_stream_cipher *state = vn_stream_cipher_new_datagram(psk);
    vn_encrypt_result result = vn_stream_cipher_decrypt(state, data, length, out, out_len, nullptr, nullptr);
    vn_stream_cipher_free(state);
    if (result == VN_ENCRYPT_RESULT_OK)
        return 0;
    // A zero chunk may come with earlier plaintext; the datagram is invalid all the same.
    free(*out);
    *out = nullptr;
    *out_len = 0;
    return -1;
}

int vn_datagram_encrypt(const char *psk, const uint8_t *data, uint64_t length, uint8_t **out,
                        uint64_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    // An empty write would be a lone zero chunk, which no reader accepts.
    if (length == 0)
        return -2;
    vn_stream_cipher *state = vn_stream_cipher_new_datagram(psk);
    int result = vn_stream_cipher_encrypt(state, data, length, out, out_len);
    vn_stream_cipher_free(state);
    return result;
}
