// The client's pair of stream states over one tunnel.
#include "wire/tunnel_stream.h"

#include <cstdlib>

// Both directions share one key but keep separate cipher states, so encrypting never disturbs the
// bytes the decryptor holds between feeds.
vn_client_tunnel *vn_client_tunnel_new(const char *psk, uint16_t segment_size)
{
    auto *tunnel = static_cast<vn_client_tunnel *>(calloc(1, sizeof(vn_client_tunnel)));
    tunnel->encryptor = vn_stream_cipher_new(psk, segment_size);
    tunnel->decryptor = vn_stream_cipher_new_reader(psk, segment_size);
    return tunnel;
}

void vn_client_tunnel_free(vn_client_tunnel *tunnel)
{
    if (tunnel == nullptr)
        return;
    vn_stream_cipher_free(tunnel->encryptor);
    vn_stream_cipher_free(tunnel->decryptor);
    free(tunnel);
}

int vn_client_tunnel_encrypt(vn_client_tunnel *tunnel, const uint8_t *data, uint64_t len, uint8_t **out,
                             uint64_t *out_len)
{
    return vn_stream_cipher_encrypt(tunnel->encryptor, data, len, out, out_len);
}

// For input holding data, a marker and more data, the first pass reports the data and then on_eof,
// and the second reports the rest.
int vn_client_tunnel_feed(vn_client_tunnel *tunnel, const uint8_t *data, uint64_t len,
                          const vn_client_stream_sink *sink)
{
    // The decryptor stops after each end-of-stream marker; what follows it is
    // opened by further calls without new input.
    for (;;) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        vn_encrypt_result result =
            vn_stream_cipher_decrypt(tunnel->decryptor, data, len, &out, &out_len, nullptr, nullptr);
        // The decryptor already has these bytes; passing them again would enter them into the
        // stream twice.
        data = nullptr;
        len = 0;
        if (result == VN_ENCRYPT_RESULT_FAILED) {
            // Output of the failing pass is discarded, but pieces from earlier passes have already
            // reached the sink.
            free(out);
            return -2;
        }
        if (out_len != 0)
            sink->on_data(sink->context, out, out_len);
        // The sink must copy whatever it keeps, because the block ends here.
        free(out);
        if (result != VN_ENCRYPT_RESULT_ZERO_CHUNK)
            return 0;
        sink->on_eof(sink->context);
        if (vn_stream_cipher_rx_empty(tunnel->decryptor))
            return 0;
    }
}
