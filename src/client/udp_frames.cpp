// Relay frames out, reply frames in, for the client's side of a UDP relay.
#include "client/udp_frames.h"

#include <cstring>
#include <netinet/in.h>

// Builds relay frames in a caller's vector and splits reply frames in place, without copying the
// datagram. Both builders clear the vector first, so a reused one never carries bytes of an
// earlier frame. The second byte tells the two forms apart: 0 before a literal address, the name's
// length before a host. A parsed reply points into the frame, whose storage must outlive it.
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
    // The payload is placed from the end because the headers differ in size: 5 bytes over IPv4
    // start at 14 - 5 = 9.
    if (!payload.empty())
        memcpy(out.data() + out.size() - payload.size(), payload.data(), payload.size());
    return true;
}

bool vn_udp_frame_to_host(std::string_view host, uint16_t port, std::span<const uint8_t> payload,
                          std::vector<uint8_t> &out)
{
    out.clear();
    // The length must fit one byte and must not be 0, which marks a literal address.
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

bool vn_udp_reply_parse(std::span<const uint8_t> frame, vn_udp_reply &out)
{
    out = {};
    if (frame.empty())
        return false;
    // Type, 4 address bytes and 2 port bytes make 7; a frame of exactly 7 gives an empty datagram.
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
