// Relay frames and reply frames of a tunnel's UDP relay.
#include "wire/udp_frames.h"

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

static bool is_mapped_v4_frame(const uint8_t *p, int32_t len)
{
    static const uint8_t prefix[13] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return len >= 19 && memcmp(p, prefix, sizeof prefix) == 0;
}

static bool same_sender(const uint8_t *p, int32_t len, const uint8_t *head)
{
    if (head[0] != 4 && head[0] != 6)
        return false;
    int32_t header = head[0] == 6 ? 19 : 7;
    return len >= header && memcmp(p, head, static_cast<size_t>(header)) == 0;
}

int32_t vn_udp_reply_frames(const uint8_t *data, const int32_t *lengths, int32_t count, uint64_t *frames)
{
    int32_t n = 0;
    int32_t first_len = 0;
    bool open = false; // the current frame may have more chunks
    const uint8_t *head = nullptr;
    uint64_t off = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t len = lengths[i];
        const uint8_t *chunk = data + off;
        bool continues =
            open && len <= first_len && !is_mapped_v4_frame(chunk, len) && !same_sender(chunk, len, head);
        if (continues) {
            frames[n - 1] += static_cast<uint64_t>(len);
            if (len < first_len)
                open = false;
        } else {
            frames[n++] = static_cast<uint64_t>(len);
            first_len = len;
            head = chunk;
            open = len >= 256;
        }
        off += static_cast<uint64_t>(len);
    }
    return n;
}
