// The keys a server accepts when it has several (one per user), and the order
// it tries them in. A client's first bytes do not say whose key sealed them:
// the only test is a key derivation per key tried, so the key that last
// authenticated from the same source address is tried first, then the others
// in table order. The memory of which key a source used is a hint for the
// order and nothing more: every key tried, the remembered one included, must
// open the client's bytes itself.
//
// One table serves every worker thread. The keys never change after
// vn_key_table_new (a new configuration is a new table); the source memory is
// a fixed number of slots (sets of four, the oldest replaced) behind one lock
// held for a few comparisons per new stream or init datagram, placed by a
// hash keyed with a random per-table key so that a client cannot aim at a
// set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct vn_key_table;
struct vn_stream_cipher;

// Source slots of a table made with the default.
inline constexpr size_t VN_KEY_TABLE_DEFAULT_SLOTS = 4096;

// `count` key texts (copied; the caller keeps its own), tried in this order.
// `slots`: sources remembered, rounded up to a multiple of 4; 0 remembers none.
[[nodiscard]] vn_key_table *vn_key_table_new(const char *const *keys, size_t count, size_t slots);
// Wipes the copies of the keys. Null is allowed.
void vn_key_table_free(vn_key_table *table);

[[nodiscard]] size_t vn_key_table_size(const vn_key_table *table);

// Finds the key of a stream whose unkeyed decryptor holds at least
// VN_STREAM_KEY_PROOF_SIZE bytes (vn_stream_cipher_hold): each key tried costs
// one derivation (*tried counts them). Returns the key's index, with the
// decryptor keyed by it (crypto/stream_cipher.h), and remembers it for
// `source` (null: nothing remembered or looked up); or -1 when no key opens
// the stream. Safe from several threads at once.
[[nodiscard]] int vn_key_table_open_stream(vn_key_table *table, const sockaddr *source,
                                           vn_stream_cipher *decryptor, uint32_t *tried);

// The same for an init datagram (crypto/datagram.h): 0 <= index with *out the
// malloc'd plaintext of vn_datagram_decrypt (caller frees), or -1 with *out
// null.
[[nodiscard]] int vn_key_table_open_datagram(vn_key_table *table, const sockaddr *source, const uint8_t *data,
                                             uint64_t length, uint8_t **out, uint64_t *out_len,
                                             uint32_t *tried);

// Forgets every source (tests).
void vn_key_table_forget_sources(vn_key_table *table);
