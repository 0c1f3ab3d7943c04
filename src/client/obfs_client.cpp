// The client's side of HTTP and TLS obfuscation.
#include "client/obfs_client.h"

#include "common/buffer.h"
#include "obfs/obfs_tls.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Wraps the client's outgoing stream in HTTP or TLS-looking framing and strips the matching
// framing from the server's replies. vn_obfs_client_new picks the variant, and from then on the
// caller works through the encode, decode and destroy pointers in the ops table. The first encode
// puts a request or ClientHello in front of the data. After that HTTP passes bytes through
// unchanged, while TLS keeps cutting them into records. Decode runs its own state, separate from
// encode's, and stores bytes that do not yet form a whole header or record in `kept` until the
// next read completes them.
struct client_http {
    // Must stay the first member: the callbacks receive a vn_obfs pointer and cast it straight
    // back to the whole struct.
    vn_obfs base;
    int32_t request_sent;   // 0 until the first encode, then 1
    int32_t response_state; // 0 while the response header is awaited, then -1
    vn_buffer *kept;        // owned; response header bytes received so far, or null
    char host[256];
};

// What the client expects next from the server.
enum client_tls_stage : uint8_t {
    // Has to be zero, because the constructor leaves the stage as calloc cleared it.
    CLIENT_TLS_SERVER_HELLO = 0, // ServerHello and ChangeCipherSpec
    CLIENT_TLS_FINISHED = 1,     // the handshake record carrying the first block
    CLIENT_TLS_DATA = 2,         // application-data records
};

// Besides the two directions' progress, this holds the session ID that ties them together:
// put_client_hello sends it and server_hello_ok demands it back, so it must not change once the
// object is built.
struct client_tls {
    vn_obfs base;
    int32_t hello_sent;
    client_tls_stage stage;
    uint8_t session_id[32];
    vn_buffer *kept; // owned; an incomplete record (or hello) from the server, or null
    char host[256];
};

// ServerHello and ChangeCipherSpec, up to the handshake record that carries data.
static constexpr uint64_t k_server_hello_size = VN_OBFS_TLS_SERVER_HELLO_SIZE - VN_OBFS_TLS_RECORD_HEADER;

// Creates the buffer on first use, so a connection whose reads always end on a boundary needs
// none.
static void kept_append(vn_buffer **kept, const uint8_t *data, uint64_t length)
{
    if (*kept == nullptr)
        *kept = vn_buffer_new(length);
    vn_buffer_append(*kept, data, length);
}

// Clearing the pointer lets destroy run after decode has already freed the buffer, and lets a
// later kept_append start afresh.
static void kept_free(vn_buffer **kept)
{
    if (*kept != nullptr)
        vn_buffer_free(*kept);
    *kept = nullptr;
}

// Returns a malloc'd copy that passes to the caller, or null for zero bytes, so an empty result
// carries no block to free.
static uint8_t *copy_block(const uint8_t *data, uint64_t length)
{
    if (length == 0)
        return nullptr;
    auto *block = static_cast<uint8_t *>(malloc(length));
    memcpy(block, data, length);
    return block;
}

// Writes the low 16 bits, high byte first: 300 becomes 0x01 0x2C. Larger values lose their upper
// bits, so callers must keep lengths below 65536.
static void put_be16(uint8_t *p, uint64_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Cuts a name that does not fit and always terminates it. With the 256-byte fields here at most
// 255 characters remain, which the header buffer and hello size calculations can rely on.
static void copy_host(char *dst, size_t size, const char *host)
{
    snprintf(dst, size, "%s", host != nullptr ? host : "");
}

static void random_base64(char *out, size_t size)
{
    // 16 bytes encode to 24 characters plus the terminator, so `out` needs at least 25 bytes;
    // libsodium aborts the process when the buffer is too small.
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    sodium_bin2base64(out, size, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
}

/* ---- HTTP ---- */

static int http_client_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                              uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_http *>(obfs);
    if (self->request_sent)
        return VN_OBFS_PASS;
    // Content-Length below covers this first block only; everything sent later passes through
    // without a header of its own.
    self->request_sent = 1;

    char key[64];
    random_base64(key, sizeof key);
    // Large enough for the longest case: a 255-character host, a 24-character key and a 20-digit
    // length give 406 characters.
    char header[512];
    int header_length =
        snprintf(header, sizeof header,
                 "POST %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: %s\r\nContent-Length: %lu\r\n\r\n",
                 "/", self->host, key, static_cast<unsigned long>(length));
    vn_obfs_prepend_header(header, static_cast<size_t>(header_length), data, length, out, out_length);
    return VN_OBFS_OK;
}

static int http_client_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                              uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_http *>(obfs);
    if (self->response_state < 0)
        return VN_OBFS_PASS;

    // The header normally arrives whole in the first read; only a split one is copied.
    const uint8_t *bytes = data;
    uint64_t size = length;
    // Once something is kept, later reads must be appended even if they contain the blank line
    // themselves, since the header's start lies in the buffer. The terminator may also be split
    // between two reads, so the search below covers the joined bytes.
    if (self->kept != nullptr || memmem(data, length, "\r\n\r\n", 4) == nullptr) {
        kept_append(&self->kept, data, length);
        bytes = self->kept->data;
        size = self->kept->size;
    }
    static constexpr char status[] = "HTTP/1.1 101 ";
    // Compares as much of the 13-character status prefix as has arrived, so a wrong answer is
    // refused early: after 5 bytes only "HTTP/" is checked.
    uint64_t compared = std::min<uint64_t>(size, sizeof status - 1);
    if (memcmp(bytes, status, compared) != 0)
        return VN_OBFS_FOREIGN;
    const auto *end = static_cast<const uint8_t *>(memmem(bytes, size, "\r\n\r\n", 4));
    // The size limit stops `kept` from growing without end when the blank line does not come.
    if (end == nullptr)
        return size > VN_OBFS_CLIENT_HTTP_MAX_HEADER ? -2 : -1;
    // Measures the header with its 4-byte terminator, not the whole read, because payload
    // following it may legitimately be longer than the limit.
    if (static_cast<uint64_t>(end - bytes) + 4 > VN_OBFS_CLIENT_HTTP_MAX_HEADER)
        return VN_OBFS_FOREIGN;

    self->response_state = -1;
    // Bytes after the blank line are already payload. With 150 bytes read and the terminator at
    // offset 125, the header takes 129 and 21 are handed on; with none left, the result is still
    // VN_OBFS_OK with a null block.
    uint64_t rest = size - static_cast<uint64_t>(end + 4 - bytes);
    *out = copy_block(end + 4, rest);
    *out_length = rest;
    // Must follow the copy, since `end` may point into this buffer.
    kept_free(&self->kept);
    return VN_OBFS_OK;
}

static void http_client_destroy(vn_obfs *obfs)
{
    auto *self = reinterpret_cast<client_http *>(obfs);
    kept_free(&self->kept);
    free(self);
}

vn_obfs *vn_obfs_client_http_new(const char *host)
{
    auto *self = static_cast<client_http *>(calloc(1, sizeof(client_http)));
    self->base.ops.encode = http_client_encode;
    self->base.ops.decode = http_client_decode;
    self->base.ops.destroy = http_client_destroy;
    copy_host(self->host, sizeof self->host, host);
    return &self->base;
}

/* ---- TLS ---- */

// The ClientHello up to its cipher suites: what a TLS 1.2 client offers,
// suites with forward secrecy first, the renegotiation SCSV last.
static constexpr uint8_t k_cipher_suites[] = {
    0xC0, 0x2B, 0xC0, 0x2F, 0xC0, 0x2C, 0xC0, 0x30, 0xCC, 0xA9, 0xCC, 0xA8, 0xC0, 0x13,
    0xC0, 0x14, 0x00, 0x9C, 0x00, 0x9D, 0x00, 0x2F, 0x00, 0x35, 0xC0, 0x09, 0xC0, 0x0A,
    0xC0, 0x23, 0xC0, 0x24, 0xC0, 0x27, 0xC0, 0x28, 0x00, 0x3C, 0x00, 0x3D, 0x00, 0x67,
    0x00, 0x6B, 0x00, 0x9E, 0x00, 0x9F, 0xCC, 0xAA, 0x00, 0x33, 0x00, 0x39, 0x00, 0xFF};
// The suites, compression and extensions-length fields fill offsets 76 to 137,
// so that the SessionTicket extension starts at 138 where the server looks for it.
static_assert(76 + 2 + sizeof k_cipher_suites + 2 + 2 == 138);

// Extensions after the ticket (the server name, when there is one, comes first):
// ec_point_formats, supported_groups, signature_algorithms,
// extended_master_secret, renegotiation_info.
static constexpr uint8_t k_extensions_tail[] = {
    0x00, 0x0B, 0x00, 0x02, 0x01, 0x00,                                     //
    0x00, 0x0A, 0x00, 0x08, 0x00, 0x06, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18, //
    0x00, 0x0D, 0x00, 0x14, 0x00, 0x12, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, //
    0x05, 0x03, 0x08, 0x05, 0x05, 0x01, 0x08, 0x06, 0x06, 0x01, 0x02, 0x01, //
    0x00, 0x17, 0x00, 0x00,                                                 //
    0xFF, 0x01, 0x00, 0x01, 0x00};

// The fixed bytes of the server's hello, by offset; the time, random bytes
// and session ID between them vary.
static constexpr uint8_t k_server_hello_head[11] = {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02,
                                                    0x00, 0x00, 0x57, 0x03, 0x03};
// Not contiguous in the hello: the first byte belongs at offset 43, before the session ID, and the
// other 26 start at offset 76, after it.
static constexpr uint8_t k_server_hello_tail[27] = {0x20, 0xCC, 0xA8, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00,
                                                    0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00,
                                                    0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
static_assert(44 + 32 + sizeof k_server_hello_tail - 1 == k_server_hello_size);

// Must agree byte for byte with what put_client_hello writes, as the result sizes the allocation.
// An 11-character host adds 20 bytes, 9 of them extension fields; without a host that extension is
// left out in both places.
static uint64_t client_hello_size(const client_tls *self, uint64_t ticket)
{
    uint64_t host = strlen(self->host);
    return VN_OBFS_TLS_TICKET_OFFSET + ticket + (host ? 9 + host : 0) + sizeof k_extensions_tail;
}

// Fills exactly `size` bytes at fixed offsets up to the ticket and with a moving pointer after it.
// The ticket holds the caller's first payload bytes, so the hello itself carries data.
static void put_client_hello(const client_tls *self, uint8_t *dst, uint64_t size, const uint8_t *ticket,
                             uint64_t ticket_length)
{
    // Nested lengths each exclude what precedes them: the record length leaves out its own header,
    // the handshake length 4 bytes more, and the extensions length at offset 136 counts from 138
    // to the end.
    uint64_t record = size - VN_OBFS_TLS_RECORD_HEADER;
    dst[0] = 0x16;
    dst[1] = 0x03;
    dst[2] = 0x01;
    put_be16(dst + 3, record);
    dst[5] = 0x01; // ClientHello
    dst[6] = 0x00;
    put_be16(dst + 7, record - 4);
    dst[9] = 0x03;
    dst[10] = 0x03;
    randombytes_buf(dst + 11, 32);
    dst[43] = sizeof self->session_id;
    memcpy(dst + 44, self->session_id, sizeof self->session_id);
    put_be16(dst + 76, sizeof k_cipher_suites);
    memcpy(dst + 78, k_cipher_suites, sizeof k_cipher_suites);
    dst[134] = 0x01; // one compression method: none
    dst[135] = 0x00;
    put_be16(dst + 136, size - 138);
    dst[138] = 0x00; // SessionTicket
    dst[139] = 0x23;
    put_be16(dst + 140, ticket_length);
    memcpy(dst + VN_OBFS_TLS_TICKET_OFFSET, ticket, ticket_length);
    uint8_t *p = dst + VN_OBFS_TLS_TICKET_OFFSET + ticket_length;
    uint64_t host = strlen(self->host);
    if (host > 0) {
        p[0] = 0x00; // server_name
        p[1] = 0x00;
        // Three nested lengths: for an 11-character host the extension has 16 bytes, the name list
        // 14 and the name 11.
        put_be16(p + 2, host + 5);
        put_be16(p + 4, host + 3);
        p[6] = 0x00; // host_name
        put_be16(p + 7, host);
        memcpy(p + 9, self->host, host);
        p += 9 + host;
    }
    memcpy(p, k_extensions_tail, sizeof k_extensions_tail);
}

static int tls_client_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                             uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_tls *>(obfs);
    if (self->hello_sent) {
        if (length == 0)
            return VN_OBFS_PASS;
        uint64_t size = vn_obfs_tls_records_size(length);
        *out = static_cast<uint8_t *>(malloc(size));
        vn_obfs_tls_put_records(*out, data, length);
        *out_length = size;
        return VN_OBFS_OK;
    }
    self->hello_sent = 1;
    // What exceeds the ticket limit follows the hello as ordinary records in the same block, so
    // the first write loses no data and keeps its order.
    uint64_t ticket = std::min(length, VN_OBFS_CLIENT_TLS_MAX_TICKET);
    uint64_t hello = client_hello_size(self, ticket);
    uint64_t size = hello + vn_obfs_tls_records_size(length - ticket);
    auto *block = static_cast<uint8_t *>(malloc(size));
    put_client_hello(self, block, hello, data, ticket);
    vn_obfs_tls_put_records(block + hello, data + ticket, length - ticket);
    *out = block;
    *out_length = size;
    return VN_OBFS_OK;
}

// Needs k_server_hello_size readable bytes at `p`. Offsets 11 to 42 are not compared because they
// differ for each connection.
static bool server_hello_ok(const client_tls *self, const uint8_t *p)
{
    return memcmp(p, k_server_hello_head, sizeof k_server_hello_head) == 0 &&
           memcmp(p + 43, k_server_hello_tail, 1) == 0 &&
           memcmp(p + 44, self->session_id, sizeof self->session_id) == 0 &&
           memcmp(p + 76, k_server_hello_tail + 1, sizeof k_server_hello_tail - 1) == 0;
}

static int tls_client_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                             uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_tls *>(obfs);
    // Records are read in place; only an incomplete tail is kept for the next read.
    const uint8_t *p = data;
    uint64_t n = length;
    // An existing but empty buffer counts as not kept, so the read is again parsed in place.
    bool from_kept = self->kept != nullptr && self->kept->size > 0;
    if (from_kept) {
        vn_buffer_append(self->kept, data, length);
        p = self->kept->data;
        n = self->kept->size;
    }
    uint8_t *output = nullptr;
    uint64_t output_size = 0;
    // One read may hold the hello and several records, so the loop runs until the remaining bytes
    // no longer make a complete unit.
    for (;;) {
        if (self->stage == CLIENT_TLS_SERVER_HELLO) {
            if (n < k_server_hello_size)
                break;
            if (!server_hello_ok(self, p)) {
                free(output);
                return VN_OBFS_FOREIGN;
            }
            p += k_server_hello_size;
            n -= k_server_hello_size;
            self->stage = CLIENT_TLS_FINISHED;
            continue;
        }
        if (n < VN_OBFS_TLS_RECORD_HEADER)
            break;
        uint8_t type = self->stage == CLIENT_TLS_FINISHED ? 0x16 : 0x17;
        if (p[0] != type || p[1] != 0x03 || p[2] != 0x03) {
            free(output);
            return VN_OBFS_FOREIGN;
        }
        // Big-endian body length: 0x01 0x2C means 300, so 305 bytes must be present before the
        // record is taken.
        uint64_t body = static_cast<uint64_t>(p[3]) << 8 | p[4];
        if (n < VN_OBFS_TLS_RECORD_HEADER + body)
            break;
        if (body > 0) {
            // Allocated once, at the first non-empty body. The `n` bytes left include every body
            // still to be copied plus the headers, so the block cannot overflow.
            if (output == nullptr)
                output = static_cast<uint8_t *>(malloc(n));
            memcpy(output + output_size, p + VN_OBFS_TLS_RECORD_HEADER, body);
            output_size += body;
        }
        p += VN_OBFS_TLS_RECORD_HEADER + body;
        n -= VN_OBFS_TLS_RECORD_HEADER + body;
        // Exactly one handshake record is accepted, even an empty one; from here on each record
        // must be application data.
        self->stage = CLIENT_TLS_DATA;
    }
    // Keeps just the `n` unparsed bytes. If 700 were buffered and two 305-byte records were taken,
    // 610 are consumed and 90 stay. In the other branch `p` points into the caller's data, so the
    // tail has to be copied before returning.
    if (from_kept)
        vn_buffer_consume(self->kept, self->kept->size - n);
    else if (n > 0)
        kept_append(&self->kept, p, n);
    // Nothing to free here: `output` is allocated only when a body with bytes is about to be
    // copied.
    if (output_size == 0)
        return VN_OBFS_NEED_MORE;
    *out = output;
    *out_length = output_size;
    return VN_OBFS_OK;
}

static void tls_client_destroy(vn_obfs *obfs)
{
    auto *self = reinterpret_cast<client_tls *>(obfs);
    kept_free(&self->kept);
    free(self);
}

vn_obfs *vn_obfs_client_tls_new(const char *host)
{
    auto *self = static_cast<client_tls *>(calloc(1, sizeof(client_tls)));
    self->base.ops.encode = tls_client_encode;
    self->base.ops.decode = tls_client_decode;
    self->base.ops.destroy = tls_client_destroy;
    // Chosen once per object and before any encode, so the hello and the check of the server's
    // reply use the same value.
    randombytes_buf(self->session_id, sizeof self->session_id);
    copy_host(self->host, sizeof self->host, host);
    return &self->base;
}

vn_obfs *vn_obfs_client_new(vn_obfs_type type, const char *host)
{
    switch (type) {
    case VN_OBFS_OFF: return nullptr;
    case VN_OBFS_HTTP: return vn_obfs_client_http_new(host);
    case VN_OBFS_TLS: return vn_obfs_client_tls_new(host);
    }
    return nullptr;
}
