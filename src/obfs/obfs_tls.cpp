// TLS obfuscation: unwraps the ClientHello ticket and application-data
// records from the client, frames every write to the client as TLS records.
#include "obfs/obfs_tls.h"

#include "common/buffer.h"

#include <sodium.h>

#include <algorithm>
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
static int extract_records(vn_obfs_tls *self, const uint8_t *data, uint64_t length, tls_sink *sink)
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

static int decode_client_hello(vn_obfs_tls *self, const uint8_t *data, uint64_t length, uint8_t **out,
                               uint64_t *out_length)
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

static int tls_decode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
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

static int tls_encode(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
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
