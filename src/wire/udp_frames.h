// The frames of a tunnel's UDP relay, without I/O.
//
// Relay frames go from the client to the server; one frame is the whole
// plaintext of one chunk, so each goes out as its own write of the client's
// stream:
//   command (1, must be 1) | host length H (1) | host (H) | port (2) | datagram
//   with H 0: command | 0 | type (4 or 6) | address (4 or 16) | port (2) | datagram
// Reply frames go back, one per datagram that arrived at the relay socket:
//   type (4 or 6) | sender address (4 or 16) | sender port (2) | datagram
// Ports and addresses are in network byte order.
//
// Reply frames carry no length of their own: one frame is one write of the
// server's stream, which may span several chunks. vn_udp_reply_reader finds
// the chunks that make up one frame, which is then parsed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <vector>

/* ---- Relay frames ---- */

// A frame to a literal IPv4 or IPv6 socket address (address and port taken
// from `dest`). Returns false, leaving `out` empty, for any other family.
[[nodiscard]] bool vn_udp_frame_to_addr(const struct sockaddr *dest, std::span<const uint8_t> payload,
                                        std::vector<uint8_t> &out);

// A frame to a host name of 1 to 255 bytes, resolved by the server; the
// payload must not be empty (the server rejects such a frame). Returns false,
// leaving `out` empty, when either rule is broken.
[[nodiscard]] bool vn_udp_frame_to_host(std::string_view host, uint16_t port,
                                        std::span<const uint8_t> payload, std::vector<uint8_t> &out);

// What the server reads from one relay frame. For a host frame `host` is set
// (1 to 255 bytes, not NUL-terminated) and `dest` only carries the port; for
// an address frame `dest` is the socket address, or all zero (family 0) when
// the type byte is neither 4 nor 6. `payload` points into the frame.
struct vn_udp_relay_frame {
    const uint8_t *host;
    uint8_t host_len;
    uint16_t port_be; // network byte order
    sockaddr_storage dest;
    const uint8_t *payload;
    size_t payload_len;
};

enum vn_udp_frame_result : int {
    VN_UDP_FRAME_OK = 0,
    VN_UDP_FRAME_TRUNCATED = -1,   // too short for its fields (a host frame needs a datagram)
    VN_UDP_FRAME_BAD_COMMAND = -2, // the command byte is not 1
};

// Decodes one relay frame of `len` bytes. The checks run in wire order: a
// frame of fewer than two bytes is truncated before its command is looked at.
[[nodiscard]] vn_udp_frame_result vn_udp_frame_decode(const uint8_t *frame, size_t len,
                                                      vn_udp_relay_frame *out);

/* ---- Reply frames ---- */

inline constexpr size_t VN_UDP_REPLY_HEADER_MAX = 19;

// Writes the header of a reply frame from `from` into `out` (room for
// VN_UDP_REPLY_HEADER_MAX). Returns its size (7 or 19), or 0 for a family
// other than AF_INET and AF_INET6.
[[nodiscard]] size_t vn_udp_reply_header(const struct sockaddr *from, uint8_t *out);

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

// Reassembles reply frames from the chunks of the server's stream, across
// decrypt calls. The server writes each reply frame as one write, which its
// encryptor cuts into chunks of the write's chunk size S with a shorter or
// equal last one; S is one of a few values that follow from the server's
// segment size and the padding of its first chunk (the chunk-size policy of
// vn_stream_cipher_encrypt). So a chunk whose length is not such a value ends
// its write, and a chunk longer than the ones before it starts a new write.
//
// A new frame is only ever started where a write is known to begin, never
// inside a datagram, so a remote peer cannot choose the sender address that
// the local program sees. The format leaves one ambiguity: a frame whose
// chunks all have the length S may end there (its length is a multiple of S)
// or go on. It is held; a longer chunk next proves it whole; a next chunk
// that is not longer and starts like a reply frame may be either its tail or
// a new frame, and then both are dropped, up to the end of that write.
//
// Ownership: the reader owns its size table and the pending frame (malloc'd);
// vn_udp_reply_reader_free releases them. It is a plain record: zeroed, then
// initialised with vn_udp_reply_reader_init.
struct vn_udp_reply_reader {
    uint16_t *sizes; // sorted chunk sizes the server's writes may use
    size_t size_count;
    uint8_t *frame;    // the pending frame, VN_UDP_REPLY_FRAME_MAX bytes once used
    size_t frame_len;  // bytes of the pending frame
    uint32_t chunk;    // chunk length of the pending frame (all its chunks so far); 0: none
    uint32_t dropping; // chunk length of a write being dropped; 0: none
};

// Reply header and the largest datagram the relay can receive.
inline constexpr size_t VN_UDP_REPLY_FRAME_MAX = VN_UDP_REPLY_HEADER_MAX + 65535;

// `segment` is the server's segment size for this connection (its TCP_MAXSEG
// value), `first_padding` the padding of the first chunk it sent.
void vn_udp_reply_reader_init(vn_udp_reply_reader *reader, uint16_t segment, uint16_t first_padding);
void vn_udp_reply_reader_free(vn_udp_reply_reader *reader);

// Takes the plaintext of one chunk and calls `deliver` (with `ctx`) for every
// frame known to be whole by then; the bytes it gets are valid during the call.
void vn_udp_reply_reader_push(vn_udp_reply_reader *reader, const uint8_t *chunk, size_t len,
                              void (*deliver)(void *ctx, const uint8_t *frame, size_t len), void *ctx);
