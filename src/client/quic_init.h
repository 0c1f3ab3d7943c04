// The client's side of the QUIC proxy, without I/O: the init datagram that
// opens a proxied flow. It names the destination and carries the flow's first
// datagram; the flow's later datagrams (bit 0x40 of the first byte set) go to
// the server's UDP port unchanged, and the destination's come back unchanged.
#pragma once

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
