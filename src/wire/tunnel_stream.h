// A tunnel's two stream states as the client holds them: encrypting what the
// client sends, decrypting what the server sends back, reported in stream
// order with the end-of-stream markers. No I/O: the caller moves the bytes.
#pragma once

#include "crypto/stream_cipher.h"

#include <cstdint>

struct vn_client_tunnel {
    vn_stream_cipher *encryptor; // owned: client-to-server stream
    vn_stream_cipher *decryptor; // owned: server-to-client stream
};

// `segment_size` sizes the chunks this side writes (the connection's MSS, or 1460).
[[nodiscard]] vn_client_tunnel *vn_client_tunnel_new(const char *psk, uint16_t segment_size);
void vn_client_tunnel_free(vn_client_tunnel *tunnel);

// Encrypts one write of the client's stream; `len` 0 gives the end-of-stream
// chunk. 0: *out is a malloc'd block the caller frees; -2: failure.
[[nodiscard]] int vn_client_tunnel_encrypt(vn_client_tunnel *tunnel, const uint8_t *data, uint64_t len,
                                           uint8_t **out, uint64_t *out_len);

// Receives the server's stream in order: plaintext pieces and end-of-stream markers.
struct vn_client_stream_sink {
    void *context;
    void (*on_data)(void *context, const uint8_t *data, uint64_t len);
    void (*on_eof)(void *context);
};

// Feeds bytes received from the server (null/0 allowed) and reports everything
// that became complete to `sink`, in stream order. Returns 0, or -2 when the
// stream failed to authenticate (the tunnel is then unusable).
[[nodiscard]] int vn_client_tunnel_feed(vn_client_tunnel *tunnel, const uint8_t *data, uint64_t len,
                                        const vn_client_stream_sink *sink);
