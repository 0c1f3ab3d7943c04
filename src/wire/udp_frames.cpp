// Relay frames and reply frames of a tunnel's UDP relay.
#include "wire/udp_frames.h"

#include "crypto/stream_cipher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

bool vn_udp_frame_to_addr(const struct sockaddr *dest, std::span<const uint8_t> payload,
                          std::vector<uint8_t> &out)
{
    out.clear();
    if (dest->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(dest);
        out.resize(9 + payload.size());
        out[0] = 1;
        out[1] = 0;
        out[2] = 4;
        memcpy(&out[3], &sin->sin_addr, 4);
        memcpy(&out[7], &sin->sin_port, 2);
    } else if (dest->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(dest);
        out.resize(21 + payload.size());
        out[0] = 1;
        out[1] = 0;
        out[2] = 6;
        memcpy(&out[3], &sin6->sin6_addr, 16);
        memcpy(&out[19], &sin6->sin6_port, 2);
    } else {
        return false;
    }
    if (!payload.empty())
        memcpy(out.data() + out.size() - payload.size(), payload.data(), payload.size());
    return true;
}

bool vn_udp_frame_to_host(std::string_view host, uint16_t port, std::span<const uint8_t> payload,
                          std::vector<uint8_t> &out)
{
    out.clear();
    if (host.empty() || host.size() > 255 || payload.empty())
        return false;
    out.reserve(4 + host.size() + payload.size());
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

vn_udp_frame_result vn_udp_frame_decode(const uint8_t *frame, size_t len, vn_udp_relay_frame *out)
{
    *out = vn_udp_relay_frame{};
    if (len < 2)
        return VN_UDP_FRAME_TRUNCATED;
    if (frame[0] != 1)
        return VN_UDP_FRAME_BAD_COMMAND;
    size_t name_len = frame[1];
    if (name_len > 0) {
        // A NUL byte would cut the name short: it could never match the cached
        // record, and each such frame would start a lookup of its own.
        if (name_len + 4 >= len || memchr(frame + 2, 0, name_len) != nullptr)
            return VN_UDP_FRAME_TRUNCATED;
        out->host = frame + 2;
        out->host_len = static_cast<uint8_t>(name_len);
        memcpy(&out->port_be, frame + 2 + name_len, 2);
        out->payload = frame + 4 + name_len;
        out->payload_len = len - 4 - name_len;
        return VN_UDP_FRAME_OK;
    }
    if (len < 3)
        return VN_UDP_FRAME_TRUNCATED;
    size_t offset;
    if (frame[2] == 4) {
        if (len < 9)
            return VN_UDP_FRAME_TRUNCATED;
        auto *sin = reinterpret_cast<sockaddr_in *>(&out->dest);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, frame + 3, 4);
        memcpy(&sin->sin_port, frame + 7, 2);
        out->port_be = sin->sin_port;
        offset = 9;
    } else if (frame[2] == 6) {
        if (len < 21)
            return VN_UDP_FRAME_TRUNCATED;
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out->dest);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, frame + 3, 16);
        memcpy(&sin6->sin6_port, frame + 19, 2);
        out->port_be = sin6->sin6_port;
        offset = 21;
    } else {
        offset = 3;
    }
    out->payload = frame + offset;
    out->payload_len = len - offset;
    return VN_UDP_FRAME_OK;
}

size_t vn_udp_reply_header(const struct sockaddr *from, uint8_t *out)
{
    if (from->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(from);
        out[0] = 4;
        memcpy(out + 1, &sin->sin_addr, 4);
        memcpy(out + 5, &sin->sin_port, 2);
        return 7;
    }
    if (from->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(from);
        out[0] = 6;
        memcpy(out + 1, &sin6->sin6_addr, 16);
        memcpy(out + 17, &sin6->sin6_port, 2);
        return 19;
    }
    return 0;
}

bool vn_udp_reply_parse(std::span<const uint8_t> frame, vn_udp_reply &out)
{
    out = {};
    if (frame.empty())
        return false;
    if (frame[0] == 4 && frame.size() >= 7) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&out.from);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, &frame[1], 4);
        memcpy(&sin->sin_port, &frame[5], 2);
        out.data = frame.subspan(7);
        return true;
    }
    if (frame[0] == 6 && frame.size() >= 19) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out.from);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, &frame[1], 16);
        memcpy(&sin6->sin6_port, &frame[17], 2);
        out.data = frame.subspan(19);
        return true;
    }
    return false;
}

// The bounds of a chunk's payload in vn_stream_cipher_encrypt's size policy.
static constexpr int64_t MIN_CHUNK = 64;
static constexpr int64_t MAX_CHUNK = 65535;

static int64_t clamp_chunk(int64_t size)
{
    return std::clamp(size, MIN_CHUNK, MAX_CHUNK);
}

void vn_udp_reply_reader_init(vn_udp_reply_reader *reader, uint16_t segment, uint16_t first_padding)
{
    *reader = vn_udp_reply_reader{};
    // A write uses the first write's size, or the size after an idle spell,
    // grown by one segment per write until VN_STREAM_MAX_CHUNK (a size at or
    // above it stays).
    const int64_t grow = static_cast<int64_t>(segment) - VN_STREAM_CHUNK_OVERHEAD;
    const int64_t starts[2] = {clamp_chunk(static_cast<int64_t>(segment) - VN_STREAM_SALT_SIZE -
                                           VN_STREAM_CHUNK_OVERHEAD - first_padding),
                               clamp_chunk(static_cast<int64_t>(segment) - VN_STREAM_CHUNK_OVERHEAD)};
    size_t capacity = 16;
    reader->sizes = static_cast<uint16_t *>(malloc(capacity * sizeof(uint16_t)));
    for (int64_t size : starts) {
        for (;;) {
            if (reader->size_count == capacity) {
                capacity *= 2;
                reader->sizes = static_cast<uint16_t *>(realloc(reader->sizes, capacity * sizeof(uint16_t)));
            }
            reader->sizes[reader->size_count++] = static_cast<uint16_t>(size);
            if (size >= VN_STREAM_MAX_CHUNK)
                break;
            int64_t next = clamp_chunk(std::min<int64_t>(size + grow, VN_STREAM_MAX_CHUNK));
            if (next <= size)
                break;
            size = next;
        }
    }
    std::sort(reader->sizes, reader->sizes + reader->size_count);
    reader->size_count =
        static_cast<size_t>(std::unique(reader->sizes, reader->sizes + reader->size_count) - reader->sizes);
}

void vn_udp_reply_reader_free(vn_udp_reply_reader *reader)
{
    free(reader->sizes);
    free(reader->frame);
    *reader = vn_udp_reply_reader{};
}

// A chunk of this length may be one of several of a write.
static bool may_be_full(const vn_udp_reply_reader *reader, size_t len)
{
    return len <= UINT16_MAX &&
           std::binary_search(reader->sizes, reader->sizes + reader->size_count, static_cast<uint16_t>(len));
}

static bool starts_like_frame(const uint8_t *chunk, size_t len)
{
    return (chunk[0] == 4 && len >= 7) || (chunk[0] == 6 && len >= 19);
}

// Keeps `len` bytes as the start of a frame that may go on.
static void hold(vn_udp_reply_reader *reader, const uint8_t *chunk, size_t len)
{
    if (reader->frame == nullptr)
        reader->frame = static_cast<uint8_t *>(malloc(VN_UDP_REPLY_FRAME_MAX));
    memcpy(reader->frame, chunk, len);
    reader->frame_len = len;
    reader->chunk = static_cast<uint32_t>(len);
}

void vn_udp_reply_reader_push(vn_udp_reply_reader *reader, const uint8_t *chunk, size_t len,
                              void (*deliver)(void *ctx, const uint8_t *frame, size_t len), void *ctx)
{
    if (len == 0)
        return;
    if (reader->dropping != 0) {
        // A write of full chunks is being dropped: an equal chunk may still
        // belong to it, a shorter one ends it (or is a frame of its own that
        // cannot be told apart from its end); only a longer one is certainly new.
        if (len <= reader->dropping) {
            if (len < reader->dropping)
                reader->dropping = 0;
            return;
        }
        reader->dropping = 0;
    } else if (reader->chunk != 0) {
        uint32_t full = reader->chunk;
        if (len <= full) {
            if (starts_like_frame(chunk, len) || reader->frame_len + len > VN_UDP_REPLY_FRAME_MAX) {
                // The pending frame's tail, or a new frame behind a frame of
                // exactly whole chunks: drop rather than guess.
                reader->frame_len = 0;
                reader->chunk = 0;
                reader->dropping = len == full ? full : 0;
                return;
            }
            memcpy(reader->frame + reader->frame_len, chunk, len);
            reader->frame_len += len;
            if (len < full) {
                reader->chunk = 0;
                deliver(ctx, reader->frame, reader->frame_len);
            }
            return;
        }
        // Longer than the pending frame's chunks: a new write, so the pending
        // frame was whole.
        reader->chunk = 0;
        deliver(ctx, reader->frame, reader->frame_len);
    }
    if (may_be_full(reader, len)) {
        hold(reader, chunk, len);
        return;
    }
    deliver(ctx, chunk, len);
}
