// TLS obfuscation, both sides: the tunnel is framed as TLS 1.2 records. No TLS
// cryptography takes place; the records only carry the encrypted stream.
//
// Client to server: the first read must hold a whole ClientHello record whose
// SessionTicket extension (type bytes at offset 138, length at 140) carries
// the first stream bytes; application-data records (0x17 0x03 0x03, 16-bit
// body length) may follow in the same read and carry everything after it.
// Server to client: the first write is a fixed-shape ServerHello, a
// ChangeCipherSpec and a handshake record holding up to 16384 bytes of the
// first block; the rest of that block and every later block travel in
// application-data records of at most 16384 bytes each.
//
// The client's side starts its first block in the SessionTicket extension of a
// ClientHello (naming `host` as server name) and continues it in
// application-data records; later blocks are framed as application-data
// records. It checks the server's hello (fixed bytes, the echoed session ID)
// and unwraps its records, keeping partial ones.
#pragma once

#include "obfs/obfs.h"

#include <cstdint>

// Bodies the server writes are at most this long; it accepts any 16-bit length.
constexpr uint64_t VN_OBFS_TLS_MAX_BODY = 16384;
// Framing bytes before the first block: ServerHello, ChangeCipherSpec and the
// handshake record's header.
constexpr uint64_t VN_OBFS_TLS_SERVER_HELLO_SIZE = 107;
// Offset of the ticket in the ClientHello; a first read must be longer than this.
constexpr uint64_t VN_OBFS_TLS_TICKET_OFFSET = 142;
// The most stream bytes the client's ClientHello carries as its ticket; the
// rest of a longer first block follows in application-data records. Keeping
// the hello small keeps it in one segment, since the server does not
// reassemble it.
constexpr uint64_t VN_OBFS_CLIENT_TLS_MAX_TICKET = 768;
// Header of every record: type, version (2 bytes), body length (2 bytes, big-endian).
constexpr uint64_t VN_OBFS_TLS_RECORD_HEADER = 5;

// Size of `length` stream bytes framed as application-data records.
uint64_t vn_obfs_tls_records_size(uint64_t length);
// Frames `length` bytes at `dst` as application-data records of at most
// VN_OBFS_TLS_MAX_BODY bytes each, the last one holding the remainder; `dst`
// has room for vn_obfs_tls_records_size(length) bytes. Returns the end.
uint8_t *vn_obfs_tls_put_records(uint8_t *dst, const uint8_t *data, uint64_t length);

// A new instance with `encode`, `decode` and `destroy`, and a random session
// ID (replaced by the client's once its ClientHello arrives); release it with
// vn_obfs_free.
vn_obfs *vn_obfs_tls_new();
// The client's side; `host` as for vn_obfs_client_new. Release it with vn_obfs_free.
vn_obfs *vn_obfs_client_tls_new(const char *host);
