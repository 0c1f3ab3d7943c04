// HTTP obfuscation. The server skips the client's upgrade request and answers
// the first write with a switching-protocols response; the client sends that
// request before its first block and skips the response.
#include "obfs/obfs_http.h"

#include "common/buffer.h"
#include "common/rand.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

struct vn_obfs_http {
    vn_obfs base;
    int32_t response_sent; // 0 until the first encode, then 1
    int32_t request_state; // 0 until the client's header end was found, then -1
};

// Shared by every HTTP obfuscator of the process so that all tunnels show one
// server version and one accept token. A minor of 0 means "not drawn yet".
// Worker threads read and draw them under the lock.
static int32_t server_minor;
static int32_t server_patch;
static char accept_token[64];
static std::mutex identity_lock;

static constexpr const char *k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static constexpr const char *k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// HTTP dates are always English, whatever the process locale says.
static void format_http_date(char *out, size_t size)
{
    time_t now = time(nullptr);
    struct tm tm_utc;
    gmtime_r(&now, &tm_utc);
    snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[tm_utc.tm_wday], tm_utc.tm_mday,
             k_months[tm_utc.tm_mon], tm_utc.tm_year + 1900, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec);
}

// 16 random bytes in base64: the shape of a WebSocket key and accept token.
static void random_base64(char *out, size_t size)
{
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    sodium_bin2base64(out, size, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
}

static void draw_server_identity()
{
    server_minor = vn_rand() % 14;
    server_patch = vn_rand() % 12;
    random_base64(accept_token, sizeof accept_token);
}

static vn_obfs_result http_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                  uint64_t *out_length)
{
    auto *self = reinterpret_cast<vn_obfs_http *>(obfs);
    if (self->response_sent > 0)
        return VN_OBFS_PASS;
    self->response_sent = 1;
    int32_t minor, patch;
    char token[sizeof accept_token];
    {
        std::lock_guard<std::mutex> hold(identity_lock);
        if (server_minor == 0)
            draw_server_identity();
        minor = server_minor;
        patch = server_patch;
        memcpy(token, accept_token, sizeof token);
    }

    char date[64];
    format_http_date(date, sizeof date);
    char header[512];
    int header_length =
        snprintf(header, sizeof header,
                 "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.%d.%d\r\nDate: %s\r\n"
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                 minor, patch, date, token);

    vn_obfs_prepend_header(header, static_cast<size_t>(header_length), data, length, out, out_length);
    return VN_OBFS_OK;
}

static vn_obfs_result http_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                  uint64_t *out_length)
{
    auto *self = reinterpret_cast<vn_obfs_http *>(obfs);
    if (self->request_state < 0)
        return VN_OBFS_PASS;
    if (length <= 3)
        return VN_OBFS_FOREIGN;
    // The header is not reassembled across reads: the client sends it in one piece.
    const auto *end = static_cast<const uint8_t *>(memmem(data, length, "\r\n\r\n", 4));
    if (!end)
        return VN_OBFS_FOREIGN;
    self->request_state = -1;

    uint64_t rest = length - static_cast<uint64_t>(end + 4 - data);
    *out = nullptr;
    *out_length = rest;
    if (rest > 0) {
        *out = static_cast<uint8_t *>(malloc(rest));
        memcpy(*out, end + 4, rest);
    }
    return VN_OBFS_OK;
}

vn_obfs *vn_obfs_http_new()
{
    auto *self = static_cast<vn_obfs_http *>(calloc(1, sizeof(vn_obfs_http)));
    self->base.ops.encode = http_encode;
    self->base.ops.decode = http_decode;
    return &self->base;
}

/* ---- the client's side ---- */

struct client_http {
    vn_obfs base;
    int32_t request_sent;   // 0 until the first encode, then 1
    int32_t response_state; // 0 while the response header is awaited, then -1
    vn_buffer *kept;        // owned; response header bytes received so far, or null
    char host[256];
};

static vn_obfs_result http_client_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                         uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_http *>(obfs);
    if (self->request_sent)
        return VN_OBFS_PASS;
    self->request_sent = 1;

    char key[64];
    random_base64(key, sizeof key);
    char header[512];
    int header_length =
        snprintf(header, sizeof header,
                 "POST %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: %s\r\nContent-Length: %lu\r\n\r\n",
                 "/", self->host, key, static_cast<unsigned long>(length));
    vn_obfs_prepend_header(header, static_cast<size_t>(header_length), data, length, out, out_length);
    return VN_OBFS_OK;
}

static vn_obfs_result http_client_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                         uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_http *>(obfs);
    if (self->response_state < 0)
        return VN_OBFS_PASS;

    // The header normally arrives whole in the first read; only a split one is copied.
    const uint8_t *bytes = data;
    uint64_t size = length;
    if (self->kept != nullptr || memmem(data, length, "\r\n\r\n", 4) == nullptr) {
        if (self->kept == nullptr)
            self->kept = vn_buffer_new(length);
        vn_buffer_append(self->kept, data, length);
        bytes = self->kept->data;
        size = self->kept->size;
    }
    static constexpr char status[] = "HTTP/1.1 101 ";
    uint64_t compared = std::min<uint64_t>(size, sizeof status - 1);
    if (memcmp(bytes, status, compared) != 0)
        return VN_OBFS_FOREIGN;
    const auto *end = static_cast<const uint8_t *>(memmem(bytes, size, "\r\n\r\n", 4));
    if (end == nullptr)
        return size > VN_OBFS_CLIENT_HTTP_MAX_HEADER ? VN_OBFS_FOREIGN : VN_OBFS_NEED_MORE;
    if (static_cast<uint64_t>(end - bytes) + 4 > VN_OBFS_CLIENT_HTTP_MAX_HEADER)
        return VN_OBFS_FOREIGN;

    self->response_state = -1;
    uint64_t rest = size - static_cast<uint64_t>(end + 4 - bytes);
    *out = nullptr;
    if (rest > 0) {
        *out = static_cast<uint8_t *>(malloc(rest));
        memcpy(*out, end + 4, rest);
    }
    *out_length = rest;
    if (self->kept != nullptr)
        vn_buffer_free(self->kept);
    self->kept = nullptr;
    return VN_OBFS_OK;
}

static void http_client_destroy(vn_obfs *obfs)
{
    auto *self = reinterpret_cast<client_http *>(obfs);
    if (self->kept != nullptr)
        vn_buffer_free(self->kept);
    free(self);
}

vn_obfs *vn_obfs_client_http_new(const char *host)
{
    auto *self = static_cast<client_http *>(calloc(1, sizeof(client_http)));
    self->base.ops.encode = http_client_encode;
    self->base.ops.decode = http_client_decode;
    self->base.ops.destroy = http_client_destroy;
    snprintf(self->host, sizeof self->host, "%s", host != nullptr ? host : "");
    return &self->base;
}
