// One direction of the encrypted stream: a 16-byte salt, then chunks sealed
// with AES-128-GCM under a key derived from the pre-shared key and the salt
// (Argon2id) and a 96-bit little-endian counter nonce.
//
// Chunk on the wire: sealed 7-byte header (23 bytes), n bytes of padding,
// sealed payload (payload + 16); even-offset bytes k < n, k < payload + 16 are
// exchanged between padding and sealed payload. Header plaintext: 0x04, 0x00,
// 0x00, n (big-endian 16 bits), payload length (big-endian 16 bits). A payload
// length of 0 is a zero chunk: the 23 header bytes alone, marking end of data.
//
// The same state and functions serve both ends: a state is used in one
// direction only (encrypting or decrypting), never both. Single-threaded.
#pragma once

#include "common/buffer.h"
#include "crypto/aead.h"

#include <array>
#include <cstdint>
#include <ctime>

enum vn_encrypt_result : int32_t {
    VN_ENCRYPT_RESULT_OK = 0,         // plaintext of one or more chunks returned
    VN_ENCRYPT_RESULT_NEED_MORE = -1, // no complete chunk yet; nothing returned, input kept
    VN_ENCRYPT_RESULT_FAILED = -2,    // authentication failed, malformed header or failed key derivation
    VN_ENCRYPT_RESULT_ZERO_CHUNK =
        -3, // a zero chunk was read; plaintext of chunks before it may come with it
};

inline constexpr uint16_t VN_STREAM_SALT_SIZE = 16;
inline constexpr uint16_t VN_STREAM_HEADER_SIZE = 23;    // sealed 7-byte header
inline constexpr uint16_t VN_STREAM_CHUNK_OVERHEAD = 39; // sealed header + payload tag
inline constexpr uint16_t VN_STREAM_MAX_CHUNK = 16383;   // growth stops here
inline constexpr uint16_t VN_DATAGRAM_SEGMENT_SIZE = 1472;

struct vn_stream_cipher {
    int32_t phase;                 // 0 until the salt was written or read ("keyed" afterwards)
    std::array<uint8_t, 16> salt;  // this direction's salt
    std::array<uint8_t, 32> key;   // derived key; AES-128-GCM uses the first 16 bytes
    std::array<uint8_t, 12> nonce; // counter, 96-bit little-endian; +1 per seal or open
    char *psk;                     // owned copy of the pre-shared key
    vn_buffer *rx;                 // owned unconsumed input; null while there is none
    uint16_t first_padding;        // padding of the first chunk: 256..511 (TCP), 0 (datagram);
                                   // a decryptor records the one it read
    uint16_t chunk_size;           // payload bytes per chunk for the next write
    uint16_t segment_size;         // target bytes of one network packet
    time_t last_write;             // wall-clock seconds of the previous write; 0 before the first
    uint8_t datagram;              // 1 for datagram states
    vn_aead_key *aead;             // owned key schedule of `key`, prepared on first use for this
                                   // state's one direction; null before that and after a new key
};

// A TCP direction with segment size P (the peer's MSS, 1460 when unknown):
// copies psk, first_padding = 256 + randombytes_uniform(256).
[[nodiscard]] vn_stream_cipher *vn_stream_cipher_new(const char *psk, uint16_t segment_size);
// A TCP direction that only decrypts: as vn_stream_cipher_new, but
// first_padding starts at 0 (it is recorded from the first chunk read), so
// no random value is drawn for it.
[[nodiscard]] vn_stream_cipher *vn_stream_cipher_new_reader(const char *psk, uint16_t segment_size);
// A datagram state: datagram = 1, first_padding = 0, segment size 1472; its
// salt never has bit 0x40 of the first byte set.
[[nodiscard]] vn_stream_cipher *vn_stream_cipher_new_datagram(const char *psk);
// Frees rx, the prepared key, the psk copy and the record, wiping the psk
// copy and the derived key first. Null is allowed.
void vn_stream_cipher_free(vn_stream_cipher *state);

// Seals one write into one or more chunks (length 0 gives a zero chunk), the
// salt first when the state is not yet keyed. Chunk payloads follow the
// size policy of the state (first write: the first chunk plus salt fill one
// segment; growth within 30 s up to 16383; after 30 idle seconds back to one
// segment). 0: *out is a new malloc'd block (caller frees) of *out_len bytes.
// -2: sealing or key derivation failed; *out null, *out_len 0.
[[nodiscard]] int vn_stream_cipher_encrypt(vn_stream_cipher *state, const uint8_t *data, uint64_t length,
                                           uint8_t **out, uint64_t *out_len);
// One chunk of at most 65535 payload bytes, preceded by the salt (and carrying
// the first padding) when the state is not yet keyed. Same results as encrypt.
[[nodiscard]] int vn_stream_cipher_seal_chunk(vn_stream_cipher *state, const uint8_t *data, uint64_t length,
                                              uint8_t **out, uint64_t *out_len);

// Appends the input to rx (the caller keeps and frees its own bytes) and
// opens every complete chunk, stopping after at most one zero chunk; bytes
// behind it stay in rx for the next call (call again with no input while
// vn_stream_cipher_rx_empty is false).
// *out: malloc'd plaintext (caller frees) or null with *out_len 0.
// chunk_count (may be null): data chunks decoded in this call.
// chunk_lengths (may be null): when asked, receives a malloc'd array of the
// payload length of each data chunk (caller frees), null when there are none.
// On VN_ENCRYPT_RESULT_FAILED nothing is handed out (null, 0) and the state is
// unusable: the caller closes the connection.
[[nodiscard]] vn_encrypt_result vn_stream_cipher_decrypt(vn_stream_cipher *state, const uint8_t *data,
                                                         uint64_t length, uint8_t **out, uint64_t *out_len,
                                                         int32_t *chunk_count, int32_t **chunk_lengths);

// A server with several keys learns a stream's key from its first bytes: the
// salt and the sealed header of the first chunk, which only the right key
// opens.
inline constexpr uint64_t VN_STREAM_KEY_PROOF_SIZE = VN_STREAM_SALT_SIZE + VN_STREAM_HEADER_SIZE;

// For a decryptor whose key is not known yet: keeps the input in rx (the
// caller keeps its bytes), as decrypt would. Returns the bytes held.
uint64_t vn_stream_cipher_hold(vn_stream_cipher *state, const uint8_t *data, uint64_t length);

// Tries `psk` on an unkeyed decryptor holding at least VN_STREAM_KEY_PROOF_SIZE
// bytes: one key derivation, then the first chunk's header opened. True: the
// state now decrypts under `psk` (its copy replaced, the salt consumed); call
// vn_stream_cipher_decrypt with no input to open what it holds. False: the
// state is as it was.
[[nodiscard]] bool vn_stream_cipher_try_psk(vn_stream_cipher *state, const char *psk);

// Replaces the key text of a state that has not sealed or opened anything
// yet (the wiped old copy is freed).
void vn_stream_cipher_set_psk(vn_stream_cipher *state, const char *psk);

// True when rx holds no unconsumed bytes.
[[nodiscard]] bool vn_stream_cipher_rx_empty(const vn_stream_cipher *state);
