// The request handshake: decrypting each batch of client bytes, the replay
// test, the request header and its commands, the final replies that end a
// tunnel, and the start of the destination lookup.
//
// Request header (plaintext at the start of the batch read in stage INIT):
//   version (1, must be 1) | command (1) | user length U (1) | user (U)
//   connect commands only: host length H (1) | host (H) | port (2, big-endian) | payload...
// The whole header must lie in the plaintext of one batch.
#pragma once

#include "tunnel/server_tunnel.h"

#include <cstdint>

// Handles one batch of client bytes after obfuscation decoding. The caller
// keeps `bytes` (decryption copies them); null with `len` 0 is allowed. The
// tunnel may have been torn down when this returns.
void vn_server_tunnel_on_input(vn_server_tunnel *tunnel, const uint8_t *bytes, uint64_t len);

// The client's end-of-stream chunk was decrypted. Returns false when the tunnel
// was torn down (the caller must not touch it any more).
[[nodiscard]] bool vn_server_tunnel_on_client_eof(vn_server_tunnel *tunnel);

// Frees the batch a tunnel holds while the replay store is asked about its
// salt (none: nothing). For the tunnel's teardown.
void vn_server_tunnel_free_held(vn_server_tunnel *tunnel);
