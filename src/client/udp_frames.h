// The client's side of a tunnel's UDP relay, without I/O: relay frames to
// send (one frame is the whole plaintext of one chunk, so each goes out as
// its own write of the client's stream) and reply frames to read.
//
// Reply frames carry no length of their own: one frame is one write of the
// server's stream, which may span several chunks. A reader takes the
// plaintext of the chunks that make up one frame and parses it whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <vector>

// A frame to a literal IPv4 or IPv6 socket address (address and port taken
// from `dest`). Returns false, leaving `out` empty, for any other family.
[[nodiscard]] bool vn_udp_frame_to_addr(const struct sockaddr *dest, std::span<const uint8_t> payload,
                                        std::vector<uint8_t> &out);

// A frame to a host name of 1 to 255 bytes, resolved by the server; the
// payload must not be empty (the server rejects such a frame). Returns false,
// leaving `out` empty, when either rule is broken.
[[nodiscard]] bool vn_udp_frame_to_host(std::string_view host, uint16_t port,
                                        std::span<const uint8_t> payload, std::vector<uint8_t> &out);

// One reply frame: the sender (AF_INET for type 4, AF_INET6 for type 6; an
// IPv4 sender on the server's dual-stack socket shows as IPv4-mapped IPv6)
// and the datagram, a view into the frame.
struct vn_udp_reply {
    sockaddr_storage from;
    std::span<const uint8_t> data;
};

// Parses one whole reply frame. Returns false for an unknown address type or
// a frame too short for its header.
[[nodiscard]] bool vn_udp_reply_parse(std::span<const uint8_t> frame, vn_udp_reply &out);
