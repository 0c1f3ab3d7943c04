// The request header and the replies of the tunnel protocol, encoded and
// decoded without I/O. The server decodes requests and encodes replies; the
// client does the opposite.
//
// Request header (the first plaintext of a request):
//   version (1, must be 1) | command (1) | user length U (1) | user (U)
//   connect commands only: host length H (1) | host (H) | port (2, big-endian)
// Ping and UDP requests carry no host or port. The whole header must lie in
// the plaintext of one decrypt call.
//
// Replies, the first plaintext the server sends for a request:
//   0x00 tunnel ready (connect: followed by the destination's bytes)
//   0x01 pong
//   0x02 error: code (1), message length L (1), message (L)
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t VN_PROTOCOL_VERSION = 1;

enum vn_command : uint8_t {
    VN_COMMAND_PING = 0,
    VN_COMMAND_CONNECT = 1,
    VN_COMMAND_CONNECT_REUSE = 5,
    VN_COMMAND_UDP = 6,
};

// First plaintext byte the server sends for a request.
enum vn_reply_type : uint8_t {
    VN_REPLY_TUNNEL = 0x00,
    VN_REPLY_PONG = 0x01,
    VN_REPLY_ERROR = 0x02, // followed by code, message length, message
};

// Codes of VN_REPLY_ERROR: the network errors of vn_error_code_from_uv's
// table, then the server's own.
enum vn_error_code : uint8_t {
    VN_ERROR_ADDRESS_FAMILY = 1,      // EAFNOSUPPORT
    VN_ERROR_NETWORK_DOWN = 2,        // ENETDOWN
    VN_ERROR_NETWORK_UNREACHABLE = 3, // ENETUNREACH
    VN_ERROR_CONNECTION_RESET = 4,    // ECONNRESET
    VN_ERROR_TIMED_OUT = 5,           // ETIMEDOUT
    VN_ERROR_CONNECTION_REFUSED = 6,  // ECONNREFUSED
    VN_ERROR_HOST_UNREACHABLE = 8,    // EHOSTUNREACH
    VN_ERROR_DNS = 100,
    VN_ERROR_REMOTE_EOF = 101,
    VN_ERROR_OTHER = 255,
};

// The message of the VN_ERROR_OTHER reply to a connect whose destination
// address the server's destination rules refuse.
inline constexpr const char *VN_DESTINATION_DENIED_MESSAGE = "destination denied by server rules";

// The message of the VN_ERROR_OTHER reply that ends a tunnel of a user who
// already has the tunnels their max-tunnels allows.
inline constexpr const char *VN_USER_TUNNELS_MESSAGE = "too many tunnels for this user";

/* ---- Requests ---- */

// Longest request header: version, command, user length and a 255-byte user,
// host length and a 255-byte host, port.
inline constexpr size_t VN_REQUEST_MAX = 3 + 255 + 1 + 255 + 2;

// Size of the request header, or -1 when the user id or host exceeds 255 bytes.
[[nodiscard]] int64_t vn_client_request_size(vn_command command, size_t user_len, size_t host_len);

// Writes the request header into `out` (room for `out_size` bytes). `user` and
// `host` may be null (empty). Returns the header size, or -1 when a field is
// too long or `out` too small.
[[nodiscard]] int64_t vn_client_encode_request(vn_command command, const char *user, const char *host,
                                               uint16_t port, uint8_t *out, uint64_t out_size);

// What the server reads from a request header. `user` and `host` point into
// the decoded bytes (not NUL-terminated); `host` is set for the connect
// commands only, `user` for every command but ping.
struct vn_request {
    uint8_t version;
    uint8_t command; // any byte: an unknown one is reported, not refused here
    const uint8_t *user;
    uint8_t user_len;
    const uint8_t *host;
    uint8_t host_len;
    uint16_t port; // host byte order
    uint64_t size; // header bytes; the payload of a connect follows
};

enum vn_request_result : int {
    VN_REQUEST_OK = 0,
    VN_REQUEST_TRUNCATED = -1,       // a field runs past the end
    VN_REQUEST_BAD_VERSION = -2,     // `version` is not VN_PROTOCOL_VERSION
    VN_REQUEST_UNKNOWN_COMMAND = -3, // `command` and the user are set
    VN_REQUEST_BAD_HOST =
        -4, // the user or the host holds a control character: no name does, and logs would lie
};

// Whether a host name holds a byte below 0x20 or 0x7f (NUL included): such a
// name is refused as malformed, so that it never reaches a log line.
[[nodiscard]] bool vn_host_has_control(const uint8_t *host, size_t len);

// Decodes the request header at the front of `data`. The checks run in wire
// order, so the first broken field decides the result: fewer than three bytes
// are truncated before the version is looked at, and a ping is complete after
// its command byte.
[[nodiscard]] vn_request_result vn_request_decode(const uint8_t *data, uint64_t len, vn_request *out);

/* ---- Replies ---- */

// Reply code for a libuv error: the seven network errors map to 1..8, anything else to 255.
[[nodiscard]] uint8_t vn_error_code_from_uv(int err);

// Longest reply: an error with a 255-byte message.
inline constexpr size_t VN_REPLY_MAX = 3 + 255;

// Writes an error reply with `code` and `message` (cut to 255 bytes) into
// `out` (room for VN_REPLY_MAX). Returns its size.
[[nodiscard]] size_t vn_reply_encode_error(uint8_t code, const char *message, uint8_t *out);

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
