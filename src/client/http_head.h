// HTTP/1.x message heads as the client's HTTP proxy front reads and rewrites
// them, free of I/O: request and status lines, header fields, the framing of
// a body (length, chunked, until close), request targets, Basic proxy
// credentials, and a tracker that finds the end of a chunked body. Every
// function works on bytes it is handed and keeps no state of its own, so
// unit tests and fuzz targets call them directly.
//
// What is accepted: lines end in CRLF or a bare LF; field names are tokens
// followed directly by ':'; folded (indented) continuation lines, CR or NUL
// inside a line, a version other than HTTP/1.x and a Connection field that
// names Content-Length, Transfer-Encoding or Host are malformed.
#pragma once

#include "common/buffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

enum vn_http_result : int {
    VN_HTTP_OK = 0,
    VN_HTTP_NEED_MORE = -1, // the head has not ended yet
    VN_HTTP_BAD = -2,       // malformed (a request gets 400, a response 502)
    VN_HTTP_TOO_LARGE = -3, // no end within VN_HTTP_HEAD_MAX bytes, or too many fields (431)
};

// Longest head (request or status line, fields and the blank line).
constexpr size_t VN_HTTP_HEAD_MAX = 32768;
constexpr size_t VN_HTTP_MAX_FIELDS = 100;

struct vn_http_field {
    std::string_view name;  // as written (compare case-insensitively)
    std::string_view value; // without surrounding blanks
};

// A parsed head. Every view points into the bytes handed to the parser.
struct vn_http_head {
    std::string_view method; // requests
    std::string_view target; // requests: as written
    int status;              // responses: 100..999
    std::string_view reason; // responses: may be empty
    int minor;               // HTTP/1.minor
    vn_http_field fields[VN_HTTP_MAX_FIELDS];
    size_t field_count;
    size_t length; // bytes of the head, blank line included; the body follows
};

[[nodiscard]] vn_http_result vn_http_parse_request(const uint8_t *data, size_t len, vn_http_head *out);
[[nodiscard]] vn_http_result vn_http_parse_response(const uint8_t *data, size_t len, vn_http_head *out);

// The first field called `name` (case-insensitive), or null.
[[nodiscard]] const vn_http_field *vn_http_find(const vn_http_head *head, std::string_view name);
// True when any field called `name` lists `token` in its comma-separated
// value (both case-insensitive), as in "Connection: keep-alive, Upgrade".
[[nodiscard]] bool vn_http_has_token(const vn_http_head *head, std::string_view name, std::string_view token);

enum vn_http_body : uint8_t {
    VN_HTTP_BODY_NONE = 0,        // no body
    VN_HTTP_BODY_LENGTH = 1,      // exactly *length bytes
    VN_HTTP_BODY_CHUNKED = 2,     // chunked coding: vn_http_chunked finds its end
    VN_HTTP_BODY_UNTIL_CLOSE = 3, // responses only: the body ends with the connection
};

// How a request's body is framed. BAD for a Content-Length that is not a
// number or differs between fields, a transfer coding other than chunked
// last, or both Transfer-Encoding and Content-Length (a request smuggling
// shape that no proxy should pass on).
[[nodiscard]] vn_http_result vn_http_request_body(const vn_http_head *head, vn_http_body *kind,
                                                  uint64_t *length);
// How a response to a request with `method` is framed (HEAD, 1xx, 204, 304
// have none). BAD for an unusable Content-Length.
[[nodiscard]] vn_http_result vn_http_response_body(const vn_http_head *head, std::string_view method,
                                                   vn_http_body *kind, uint64_t *length);

// Whether the client that sent this request wants its connection kept open
// (HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive").
[[nodiscard]] bool vn_http_wants_keep_alive(const vn_http_head *request);

// "host:port" of a CONNECT request, or the authority of an "http://" URL
// (then `default_port` stands in for a missing port; 0: the port is required).
// A name, an IPv4 literal or a bracketed IPv6 literal; `host` receives it
// without brackets. BAD for anything else, user info included.
[[nodiscard]] vn_http_result vn_http_parse_authority(std::string_view text, uint16_t default_port,
                                                     char host[256], uint16_t *port);

// An absolute-form target "http://authority[/path][?query]". Sets the host,
// the port (80 by default), the authority as written (for the Host field)
// and the origin-form path ("/" when empty). BAD for other schemes.
[[nodiscard]] vn_http_result vn_http_parse_absolute(std::string_view target, char host[256], uint16_t *port,
                                                    std::string_view *authority, std::string_view *path);

// Appends the request as it leaves for the origin: "METHOD path HTTP/1.1",
// "Host: authority", the client's fields except Host, the hop-by-hop ones
// (Connection, Keep-Alive, Proxy-Connection, Proxy-Authorization, TE,
// Upgrade) and those the Connection field names, then "Connection: close"
// (every forwarded request gets a connection of its own, so the origin's
// close ends the response whatever its framing) and the blank line. A
// Content-Length beside a Transfer-Encoding is dropped (both rewriters).
// TOO_LARGE, with `out` as it was, when the rewritten head would exceed
// VN_HTTP_HEAD_MAX bytes or VN_HTTP_MAX_FIELDS fields (the added fields and
// the normalised line ends can grow a head that was just within them).
[[nodiscard]] vn_http_result vn_http_write_origin_request(const vn_http_head *request,
                                                          std::string_view authority, std::string_view path,
                                                          vn_buffer *out);

// Appends the response as the local program gets it: the status line with
// version HTTP/1.1, the origin's fields without the hop-by-hop ones, then
// "Connection: keep-alive" or "Connection: close". TOO_LARGE as above.
[[nodiscard]] vn_http_result vn_http_write_local_response(const vn_http_head *response, bool keep_alive,
                                                          vn_buffer *out);

// Credentials of a "Basic" Proxy-Authorization value ("Basic base64(user:password)").
// Each part is copied with its decoded length (a NUL inside it stays part of
// it) and a NUL behind it. BAD for another scheme, broken base64, no ':' or a
// part longer than 255 bytes.
[[nodiscard]] vn_http_result vn_http_basic_credentials(std::string_view value, char user[256],
                                                       size_t *user_len, char password[256],
                                                       size_t *password_len);

// Finds where a chunked body ends, fed in pieces as it arrives.
struct vn_http_chunked {
    uint8_t state;      // internal; zero-initialise to start
    bool digits;        // internal: the size line had a hex digit
    uint64_t remaining; // internal: data bytes left in the current chunk
};

// Takes up to `len` bytes of the body. Returns how many belong to the body
// (fewer than `len` only when it ended: `*done` is then true and the rest
// is the next message), or -1 when the coding is malformed.
[[nodiscard]] int64_t vn_http_chunked_feed(vn_http_chunked *c, const uint8_t *data, size_t len, bool *done);

// Appends a complete response of the proxy itself: "HTTP/1.1 STATUS REASON",
// a text/plain body holding `message` and a newline, `extra` fields (each
// ending in CRLF; may be empty) and "Connection: close".
void vn_http_write_error(int status, std::string_view reason, std::string_view message,
                         std::string_view extra, vn_buffer *out);
