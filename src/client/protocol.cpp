// Client side of the tunnel protocol (no I/O).
#include "client/protocol.h"

#include <cstdlib>
#include <cstring>

// Builds requests, parses replies and runs the two cipher directions of a tunnel, all on memory
// the caller passes in. The size function fixes the request layout and its limits, and the encoder
// relies on it before writing a byte. Received bytes go through vn_client_tunnel_feed(), which
// hands plaintext and end-of-stream marks to a sink in stream order.
int64_t vn_client_request_size(vn_command command, size_t user_len, size_t host_len)
{
    // Each length travels in a single byte.
    if (user_len > 255 || host_len > 255)
        return -1;
    // User "bob" and host "example.com" take 3 + 3 + 1 + 11 + 2 = 20 bytes; a ping for the same
    // user takes 6.
    if (command == VN_COMMAND_CONNECT || command == VN_COMMAND_CONNECT_REUSE)
        return static_cast<int64_t>(3 + user_len + 1 + host_len + 2);
    return static_cast<int64_t>(3 + user_len);
}

int64_t vn_client_encode_request(vn_command command, const char *user, const char *host, uint16_t port,
                                 uint8_t *out, uint64_t out_size)
{
    size_t user_len = user != nullptr ? strlen(user) : 0;
    size_t host_len = host != nullptr ? strlen(host) : 0;
    int64_t size = vn_client_request_size(command, user_len, host_len);
    // The only bounds check; every write below stays within `size`. The sign is tested first
    // because -1 would turn into a huge unsigned number.
    if (size < 0 || static_cast<uint64_t>(size) > out_size)
        return -1;
    out[0] = VN_PROTOCOL_VERSION;
    out[1] = command;
    out[2] = static_cast<uint8_t>(user_len);
    if (user_len != 0)
        memcpy(out + 3, user, user_len);
    if (command == VN_COMMAND_CONNECT || command == VN_COMMAND_CONNECT_REUSE) {
        uint8_t *p = out + 3 + user_len;
        p[0] = static_cast<uint8_t>(host_len);
        if (host_len != 0)
            memcpy(p + 1, host, host_len);
        // High byte first: port 443 goes out as 0x01 0xBB.
        p[1 + host_len] = static_cast<uint8_t>(port >> 8);
        p[2 + host_len] = static_cast<uint8_t>(port & 0xff);
    }
    return size;
}

vn_client_reply_result vn_client_decode_reply(const uint8_t *data, uint64_t len, vn_client_reply *reply)
{
    if (len == 0)
        return VN_CLIENT_REPLY_NEED_MORE;
    *reply = vn_client_reply{};
    switch (data[0]) {
    case VN_REPLY_TUNNEL:
    case VN_REPLY_PONG:
        reply->type = static_cast<vn_reply_type>(data[0]);
        reply->size = 1;
        return VN_CLIENT_REPLY_OK;
    case VN_REPLY_ERROR: {
        // `len < 3` comes first so that data[2] is never read past the input. A 5-byte message
        // needs 8 bytes in all; until then nothing is consumed, and the caller must offer the
        // reply again from its first byte.
        if (len < 3 || len < 3u + data[2])
            return VN_CLIENT_REPLY_NEED_MORE;
        reply->type = VN_REPLY_ERROR;
        reply->code = data[1];
        reply->message_len = data[2];
        memcpy(reply->message, data + 3, data[2]);
        reply->message[data[2]] = '\0';
        reply->size = 3u + data[2];
        return VN_CLIENT_REPLY_OK;
    }
    default: return VN_CLIENT_REPLY_INVALID;
    }
}

vn_client_tunnel *vn_client_tunnel_new(const char *psk, uint16_t segment_size)
{
    // One cipher per direction, same key and segment size, so sending and receiving keep separate
    // state.
    auto *tunnel = static_cast<vn_client_tunnel *>(calloc(1, sizeof(vn_client_tunnel)));
    tunnel->encryptor = vn_stream_cipher_new(psk, segment_size);
    tunnel->decryptor = vn_stream_cipher_new(psk, segment_size);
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
        // The input is handed over once; later rounds work on what the decryptor still holds.
        data = nullptr;
        len = 0;
        if (result == VN_ENCRYPT_RESULT_FAILED) {
            free(out);
            return -2;
        }
        // The buffer is freed right after the call, so the sink must copy what it keeps.
        if (out_len != 0)
            sink->on_data(sink->context, out, out_len);
        free(out);
        if (result != VN_ENCRYPT_RESULT_ZERO_CHUNK)
            return 0;
        sink->on_eof(sink->context);
        // Reads the decryptor after on_eof(), so the sink must not free the tunnel from its
        // callbacks. Input holding data, a marker and more data gives on_data, on_eof, on_data,
        // then 0.
        if (vn_stream_cipher_rx_empty(tunnel->decryptor))
            return 0;
    }
}
