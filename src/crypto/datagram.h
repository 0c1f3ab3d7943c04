// The encrypted datagram that opens a proxied QUIC flow: the start of one
// encrypted stream (salt, then chunks) in a single UDP payload, read and
// written with a fresh datagram state (vn_stream_cipher_new_datagram) each
// time, so every datagram pays one key derivation. The salt's first byte
// always has bit 0x40 clear, which tells it apart from a QUIC packet.
#pragma once

#include <cstdint>

// True for a plain QUIC packet: non-empty and bit 0x40 of the first byte set.
[[nodiscard]] bool vn_looks_like_quic(const uint8_t *bytes, uint64_t length);

// Opens one datagram: valid only when every byte up to the last complete chunk
// authenticates and no zero chunk ends it (trailing partial bytes are ignored).
// 0: *out is the malloc'd concatenated plaintext (caller frees), *out_len > 0.
// -1: invalid; *out null, *out_len 0.
[[nodiscard]] int vn_datagram_decrypt(const char *psk, const uint8_t *data, uint64_t length, uint8_t **out,
                                      uint64_t *out_len);

// The client's side: seals `length` (> 0) bytes as one datagram with a fresh
// datagram state. Up to 1417 bytes fit one chunk (1472 bytes on the wire);
// longer plaintexts continue in further chunks of the same datagram.
// 0: *out is malloc'd (caller frees). -2: failure; *out null, *out_len 0.
[[nodiscard]] int vn_datagram_encrypt(const char *psk, const uint8_t *data, uint64_t length, uint8_t **out,
                                      uint64_t *out_len);
