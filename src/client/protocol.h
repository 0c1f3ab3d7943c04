// The client side of the tunnel protocol, free of I/O: request headers, reply
// decoding, and a client tunnel's two stream states (encrypting what the client
// sends, decrypting what the server sends back). The caller moves the bytes.
//
// Request header: version 1 | command | user length U | user (U bytes)
// and, for the connect commands, host length H | host (H bytes) | port (big-endian).
// Ping and UDP requests carry no host or port.
//
// Replies, the first plaintext the server sends for a request:
//   0x00 tunnel ready (connect: followed by the destination's bytes)
//   0x01 pong
//   0x02 error: code (1 byte), message length L (1 byte), message (L bytes)
#pragma once

#include "crypto/stream_cipher.h"
#include "tunnel/server_tunnel.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t VN_PROTOCOL_VERSION = 1;

// Size of the request header, or -1 when the user id or host exceeds 255 bytes.
[[nodiscard]] int64_t vn_client_request_size(vn_command command, size_t user_len, size_t host_len);

// Writes the request header into `out` (room for `out_size` bytes). `user` and
// `host` may be null (empty). Returns the header size, or -1 when a field is
// too long or `out` too small.
[[nodiscard]] int64_t vn_client_encode_request(vn_command command, const char *user, const char *host,
                                               uint16_t port, uint8_t *out, uint64_t out_size);

struct vn_client_reply {
    vn_reply_type type;
    uint8_t code;        // VN_REPLY_ERROR only
    uint8_t message_len; // VN_REPLY_ERROR only
    char message[256];   // VN_REPLY_ERROR only, NUL-terminated
    uint64_t size;       // plaintext bytes the reply occupies (1, or 3 + L)
};

enum vn_client_reply_result : int {
    VN_CLIENT_REPLY_OK = 0,
    VN_CLIENT_REPLY_NEED_MORE = -1, // the reply is not complete yet
    VN_CLIENT_REPLY_INVALID = -2,   // the first byte is no reply type
};

// Decodes the reply at the front of the request's plaintext.
[[nodiscard]] vn_client_reply_result vn_client_decode_reply(const uint8_t *data, uint64_t len,
                                                            vn_client_reply *reply);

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
