// The init datagram of the QUIC proxy, without I/O. It opens a proxied flow:
// it names the destination and carries the flow's first datagram; the flow's
// later datagrams (bit 0x40 of the first byte set) go to the server's UDP port
// unchanged, and the destination's come back unchanged.
//
// Plaintext, sealed as one datagram under the shared key:
//   command (1, must be 1) | user length U (1) | user (U) | host length H (1)
//   | host (H) | port (2, big-endian) | first datagram
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The request inside an init datagram: command 1, user (0 to 255 bytes, empty
// for none), host (1 to 255 bytes, a name or a literal address as text), port
// and the first datagram. Returns false, leaving `out` empty, when the user or
// host length is out of range.
[[nodiscard]] bool vn_quic_init_request(std::string_view user, std::string_view host, uint16_t port,
                                        std::span<const uint8_t> payload, std::vector<uint8_t> &out);

// The whole init datagram: the request sealed with a fresh datagram state
// under `psk`. Returns false when the request is invalid or sealing fails.
[[nodiscard]] bool vn_quic_init_datagram(const char *psk, std::string_view user, std::string_view host,
                                         uint16_t port, std::span<const uint8_t> payload,
                                         std::vector<uint8_t> &out);

// What the server reads from an init datagram's plaintext. The views point
// into the plaintext.
struct vn_quic_init {
    std::string_view user; // may be empty
    std::string_view host; // may be empty: the lookup then fails
    uint16_t port;         // host byte order
    std::span<const uint8_t> payload;
};

enum vn_quic_init_result : int {
    VN_QUIC_INIT_OK = 0,
    VN_QUIC_INIT_BAD_COMMAND = -1, // the command byte is not 1
    VN_QUIC_INIT_TRUNCATED = -2,   // the user or the host runs past the end
    VN_QUIC_INIT_NO_PORT = -3,     // the port runs past the end
    VN_QUIC_INIT_BAD_TEXT = -4,    // the user or the host holds a control character
};

// Decodes the plaintext of an init datagram.
[[nodiscard]] vn_quic_init_result vn_quic_init_decode(std::span<const uint8_t> plain, vn_quic_init &out);
