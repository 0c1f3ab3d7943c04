// TLS obfuscation. The server unwraps the ClientHello ticket and
// application-data records from the client and frames every write to the
// client as TLS records; the client does the mirror image.
#include "obfs/obfs_tls.h"

#include "common/buffer.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct vn_obfs_tls {
    vn_obfs base;
    uint8_t hello_received; // the ClientHello has been accepted
    int32_t hello_sent;     // 0 until the first encode, then 1
    uint8_t session_id[32]; // echoed in the ServerHello
    vn_buffer *pending;     // owned; bytes of an incomplete record, null until a read leaves some
};

// Output under construction: allocated once, large enough for every body the
// call can yield, so bodies are copied exactly once.
struct tls_sink {
    uint8_t *data;
    uint64_t size;
    uint64_t capacity;
};

static uint16_t read_be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static void write_be16(uint8_t *p, uint64_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

static void pending_append(vn_obfs_tls *self, const uint8_t *data, uint64_t length)
{
    if (!self->pending)
        self->pending = vn_buffer_new(length);
    vn_buffer_append(self->pending, data, length);
}

static void sink_append(tls_sink *sink, const uint8_t *data, uint64_t length)
{
    if (length == 0)
        return;
    if (!sink->data)
        sink->data = static_cast<uint8_t *>(malloc(sink->capacity));
    memcpy(sink->data + sink->size, data, length);
    sink->size += length;
}

static bool is_application_data(const uint8_t *header)
{
    return header[0] == 0x17 && header[1] == 0x03 && header[2] == 0x03;
}

// Moves the bodies of all complete application-data records in the kept bytes
// followed by `data` into `sink`, and keeps an incomplete tail for the next
// read. Returns -2 on a record that is not application data, else 0.
//
// The result is that of appending `data` to the kept bytes and taking records
// from the front while more than a header's worth remains; only the record
// that straddles two reads goes through the kept bytes, the rest is read in
// place.
static vn_obfs_result extract_records(vn_obfs_tls *self, const uint8_t *data, uint64_t length, tls_sink *sink)
{
    vn_buffer *p = self->pending;
    uint64_t kept = p ? p->size : 0;
    if (kept + length <= VN_OBFS_TLS_RECORD_HEADER) {
        if (length > 0)
            pending_append(self, data, length);
        return VN_OBFS_OK;
    }

    if (kept > 0) {
        if (kept < VN_OBFS_TLS_RECORD_HEADER) {
            uint64_t take = VN_OBFS_TLS_RECORD_HEADER - kept;
            pending_append(self, data, take);
            data += take;
            length -= take;
        }
        if (!is_application_data(p->data))
            return VN_OBFS_FOREIGN;
        uint64_t record = VN_OBFS_TLS_RECORD_HEADER + read_be16(p->data + 3);
        uint64_t take = std::min(record - p->size, length);
        pending_append(self, data, take);
        data += take;
        length -= take;
        if (p->size < record)
            return VN_OBFS_OK;
        sink_append(sink, p->data + VN_OBFS_TLS_RECORD_HEADER, record - VN_OBFS_TLS_RECORD_HEADER);
        vn_buffer_clear(p);
    }

    while (length > VN_OBFS_TLS_RECORD_HEADER) {
        if (!is_application_data(data))
            return VN_OBFS_FOREIGN;
        uint64_t record = VN_OBFS_TLS_RECORD_HEADER + read_be16(data + 3);
        if (length < record)
            break;
        sink_append(sink, data + VN_OBFS_TLS_RECORD_HEADER, record - VN_OBFS_TLS_RECORD_HEADER);
        data += record;
        length -= record;
    }
    if (length > 0)
        pending_append(self, data, length);
    return VN_OBFS_OK;
}

// Hands the collected bodies out; none is an empty result (no block).
static void take_sink(tls_sink *sink, uint8_t **out, uint64_t *out_length)
{
    if (sink->size == 0) {
        free(sink->data);
        sink->data = nullptr;
    }
    *out = sink->data;
    *out_length = sink->size;
}

static vn_obfs_result decode_client_hello(vn_obfs_tls *self, const uint8_t *data, uint64_t length,
                                          uint8_t **out, uint64_t *out_length)
{
    // A ClientHello is never reassembled across reads: a short one is dropped
    // and the next read is looked at as a new ClientHello.
    if (length < VN_OBFS_TLS_TICKET_OFFSET)
        return VN_OBFS_NEED_MORE;
    if (length == VN_OBFS_TLS_TICKET_OFFSET)
        return VN_OBFS_FOREIGN;
    if (data[0] != 0x16)
        return VN_OBFS_FOREIGN;
    memcpy(self->session_id, data + 44, sizeof self->session_id);
    if (data[138] != 0x00 || data[139] != 0x23)
        return VN_OBFS_FOREIGN;
    uint64_t ticket = read_be16(data + 140);
    if (length - VN_OBFS_TLS_TICKET_OFFSET < ticket)
        return VN_OBFS_NEED_MORE;

    uint64_t records_start = VN_OBFS_TLS_RECORD_HEADER + read_be16(data + 3);
    uint64_t tail = length > records_start ? length - records_start : 0;
    tls_sink sink = {nullptr, 0, ticket + tail};
    sink_append(&sink, data + VN_OBFS_TLS_TICKET_OFFSET, ticket);
    self->hello_received = 1;
    if (tail > 0 && extract_records(self, data + records_start, tail, &sink) != VN_OBFS_OK) {
        free(sink.data);
        return VN_OBFS_FOREIGN;
    }
    take_sink(&sink, out, out_length);
    return VN_OBFS_OK;
}

static vn_obfs_result tls_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                 uint64_t *out_length)
{
    auto *self = reinterpret_cast<vn_obfs_tls *>(obfs);
    if (!self->hello_received)
        return decode_client_hello(self, data, length, out, out_length);

    uint64_t kept = self->pending ? self->pending->size : 0;
    tls_sink sink = {nullptr, 0, kept + length};
    if (extract_records(self, data, length, &sink) != VN_OBFS_OK) {
        free(sink.data);
        return VN_OBFS_FOREIGN;
    }
    if (sink.size == 0)
        return VN_OBFS_NEED_MORE;
    take_sink(&sink, out, out_length);
    return VN_OBFS_OK;
}

uint8_t *vn_obfs_tls_put_records(uint8_t *dst, const uint8_t *data, uint64_t length)
{
    while (length > 0) {
        uint64_t piece = std::min(length, VN_OBFS_TLS_MAX_BODY);
        dst[0] = 0x17;
        dst[1] = 0x03;
        dst[2] = 0x03;
        write_be16(dst + 3, piece);
        memcpy(dst + VN_OBFS_TLS_RECORD_HEADER, data, piece);
        dst += VN_OBFS_TLS_RECORD_HEADER + piece;
        data += piece;
        length -= piece;
    }
    return dst;
}

uint64_t vn_obfs_tls_records_size(uint64_t length)
{
    return length + VN_OBFS_TLS_RECORD_HEADER * ((length + VN_OBFS_TLS_MAX_BODY - 1) / VN_OBFS_TLS_MAX_BODY);
}

static void put_server_hello(const vn_obfs_tls *self, uint8_t *dst, uint64_t first_body)
{
    // Record and handshake headers of a ServerHello for TLS 1.2.
    static constexpr uint8_t head[11] = {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    // After the session ID: cipher suite, no compression, the extensions
    // renegotiation_info, extended_master_secret and ec_point_formats, then a
    // ChangeCipherSpec record and the header of the handshake record that
    // stands for an encrypted Finished message.
    static constexpr uint8_t tail[31] = {0xCC, 0xA8, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00,
                                         0x17, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x14, 0x03,
                                         0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x00};
    memcpy(dst, head, sizeof head);
    auto now = static_cast<uint32_t>(time(nullptr));
    dst[11] = static_cast<uint8_t>(now >> 24);
    dst[12] = static_cast<uint8_t>(now >> 16);
    dst[13] = static_cast<uint8_t>(now >> 8);
    dst[14] = static_cast<uint8_t>(now);
    randombytes_buf(dst + 15, 28);
    dst[43] = sizeof self->session_id;
    memcpy(dst + 44, self->session_id, sizeof self->session_id);
    memcpy(dst + 76, tail, sizeof tail);
    write_be16(dst + 105, first_body);
}

static vn_obfs_result tls_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                 uint64_t *out_length)
{
    auto *self = reinterpret_cast<vn_obfs_tls *>(obfs);
    if (self->hello_sent == 0) {
        self->hello_sent = 1;
        // The handshake record's length field is 16 bits wide, and a peer reading
        // records by their length must be able to follow: a longer first block
        // continues in application-data records.
        uint64_t first = std::min(length, VN_OBFS_TLS_MAX_BODY);
        uint64_t size = VN_OBFS_TLS_SERVER_HELLO_SIZE + first + vn_obfs_tls_records_size(length - first);
        auto *block = static_cast<uint8_t *>(malloc(size));
        put_server_hello(self, block, first);
        if (first > 0)
            memcpy(block + VN_OBFS_TLS_SERVER_HELLO_SIZE, data, first);
        vn_obfs_tls_put_records(block + VN_OBFS_TLS_SERVER_HELLO_SIZE + first, data + first, length - first);
        *out = block;
        *out_length = size;
        return VN_OBFS_OK;
    }
    if (length == 0)
        return VN_OBFS_PASS;
    uint64_t size = vn_obfs_tls_records_size(length);
    auto *block = static_cast<uint8_t *>(malloc(size));
    vn_obfs_tls_put_records(block, data, length);
    *out = block;
    *out_length = size;
    return VN_OBFS_OK;
}

static void tls_destroy(vn_obfs *obfs)
{
    auto *self = reinterpret_cast<vn_obfs_tls *>(obfs);
    if (self->pending)
        vn_buffer_free(self->pending);
    free(self);
}

vn_obfs *vn_obfs_tls_new()
{
    auto *self = static_cast<vn_obfs_tls *>(calloc(1, sizeof(vn_obfs_tls)));
    self->base.ops.encode = tls_encode;
    self->base.ops.decode = tls_decode;
    self->base.ops.destroy = tls_destroy;
    randombytes_buf(self->session_id, sizeof self->session_id);
    return &self->base;
}

/* ---- the client's side ---- */

// What the client expects next from the server.
enum client_tls_stage : uint8_t {
    CLIENT_TLS_SERVER_HELLO = 0, // ServerHello and ChangeCipherSpec
    CLIENT_TLS_FINISHED = 1,     // the handshake record carrying the first block
    CLIENT_TLS_DATA = 2,         // application-data records
};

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
static constexpr uint8_t k_server_hello_tail[27] = {0x20, 0xCC, 0xA8, 0x00, 0x00, 0x0F, 0xFF, 0x01, 0x00,
                                                    0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00,
                                                    0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
static_assert(44 + 32 + sizeof k_server_hello_tail - 1 == k_server_hello_size);

static uint64_t client_hello_size(const client_tls *self, uint64_t ticket)
{
    uint64_t host = strlen(self->host);
    return VN_OBFS_TLS_TICKET_OFFSET + ticket + (host ? 9 + host : 0) + sizeof k_extensions_tail;
}

static void put_client_hello(const client_tls *self, uint8_t *dst, uint64_t size, const uint8_t *ticket,
                             uint64_t ticket_length)
{
    uint64_t record = size - VN_OBFS_TLS_RECORD_HEADER;
    dst[0] = 0x16;
    dst[1] = 0x03;
    dst[2] = 0x01;
    write_be16(dst + 3, record);
    dst[5] = 0x01; // ClientHello
    dst[6] = 0x00;
    write_be16(dst + 7, record - 4);
    dst[9] = 0x03;
    dst[10] = 0x03;
    randombytes_buf(dst + 11, 32);
    dst[43] = sizeof self->session_id;
    memcpy(dst + 44, self->session_id, sizeof self->session_id);
    write_be16(dst + 76, sizeof k_cipher_suites);
    memcpy(dst + 78, k_cipher_suites, sizeof k_cipher_suites);
    dst[134] = 0x01; // one compression method: none
    dst[135] = 0x00;
    write_be16(dst + 136, size - 138);
    dst[138] = 0x00; // SessionTicket
    dst[139] = 0x23;
    write_be16(dst + 140, ticket_length);
    memcpy(dst + VN_OBFS_TLS_TICKET_OFFSET, ticket, ticket_length);
    uint8_t *p = dst + VN_OBFS_TLS_TICKET_OFFSET + ticket_length;
    uint64_t host = strlen(self->host);
    if (host > 0) {
        p[0] = 0x00; // server_name
        p[1] = 0x00;
        write_be16(p + 2, host + 5);
        write_be16(p + 4, host + 3);
        p[6] = 0x00; // host_name
        write_be16(p + 7, host);
        memcpy(p + 9, self->host, host);
        p += 9 + host;
    }
    memcpy(p, k_extensions_tail, sizeof k_extensions_tail);
}

static vn_obfs_result tls_client_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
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

static bool server_hello_ok(const client_tls *self, const uint8_t *p)
{
    return memcmp(p, k_server_hello_head, sizeof k_server_hello_head) == 0 &&
           memcmp(p + 43, k_server_hello_tail, 1) == 0 &&
           memcmp(p + 44, self->session_id, sizeof self->session_id) == 0 &&
           memcmp(p + 76, k_server_hello_tail + 1, sizeof k_server_hello_tail - 1) == 0;
}

static vn_obfs_result tls_client_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                                        uint64_t *out_length)
{
    auto *self = reinterpret_cast<client_tls *>(obfs);
    // Records are read in place; only an incomplete tail is kept for the next read.
    const uint8_t *p = data;
    uint64_t n = length;
    bool from_kept = self->kept != nullptr && self->kept->size > 0;
    if (from_kept) {
        vn_buffer_append(self->kept, data, length);
        p = self->kept->data;
        n = self->kept->size;
    }
    uint8_t *output = nullptr;
    uint64_t output_size = 0;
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
        uint64_t body = static_cast<uint64_t>(p[3]) << 8 | p[4];
        if (n < VN_OBFS_TLS_RECORD_HEADER + body)
            break;
        if (body > 0) {
            if (output == nullptr)
                output = static_cast<uint8_t *>(malloc(n));
            memcpy(output + output_size, p + VN_OBFS_TLS_RECORD_HEADER, body);
            output_size += body;
        }
        p += VN_OBFS_TLS_RECORD_HEADER + body;
        n -= VN_OBFS_TLS_RECORD_HEADER + body;
        self->stage = CLIENT_TLS_DATA;
    }
    if (from_kept)
        vn_buffer_consume(self->kept, self->kept->size - n);
    else if (n > 0) {
        if (self->kept == nullptr)
            self->kept = vn_buffer_new(n);
        vn_buffer_append(self->kept, p, n);
    }
    if (output_size == 0)
        return VN_OBFS_NEED_MORE;
    *out = output;
    *out_length = output_size;
    return VN_OBFS_OK;
}

static void tls_client_destroy(vn_obfs *obfs)
{
    auto *self = reinterpret_cast<client_tls *>(obfs);
    if (self->kept != nullptr)
        vn_buffer_free(self->kept);
    free(self);
}

vn_obfs *vn_obfs_client_tls_new(const char *host)
{
    auto *self = static_cast<client_tls *>(calloc(1, sizeof(client_tls)));
    self->base.ops.encode = tls_client_encode;
    self->base.ops.decode = tls_client_decode;
    self->base.ops.destroy = tls_client_destroy;
    randombytes_buf(self->session_id, sizeof self->session_id);
    snprintf(self->host, sizeof self->host, "%s", host != nullptr ? host : "");
    return &self->base;
}
