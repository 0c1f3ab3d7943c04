// The client's side of the obfuscation kinds, free of I/O: it wraps the
// client's outgoing blocks the way the server's decoders expect them and
// strips the server's framing from what the client reads.
//
// Instances are `vn_obfs` records with the same contracts as the server's:
// `encode` takes one block the client is about to write (0: send *out
// instead; any other value: send the block unchanged); `decode` takes one
// read from the server (0: *out, possibly empty, is stream data; -1: nothing
// yet, bytes are kept; -2: not what the server sends; any other value: the
// input is stream data). Blocks in *out are malloc'd; release instances with
// vn_obfs_free.
//
// HTTP: the first block is preceded by an upgrade request header (path "/",
// `host`, a random key, the block's length); the server's response header is
// skipped, also when it arrives in pieces. TLS: the first block starts in the
// SessionTicket extension of a ClientHello (naming `host` as server name) and
// continues in application-data records; later blocks are framed as
// application-data records; the server's hello is checked (fixed bytes, the
// echoed session ID) and its records are unwrapped, partial ones kept.
#pragma once

#include "obfs/obfs.h"

#include <cstdint>

// The most stream bytes a ClientHello carries as its ticket; the rest of a
// longer first block follows in application-data records. Keeping the hello
// small keeps it in one segment, since the server does not reassemble it.
constexpr uint64_t VN_OBFS_CLIENT_TLS_MAX_TICKET = 768;
// A server response header longer than this is refused.
constexpr uint64_t VN_OBFS_CLIENT_HTTP_MAX_HEADER = 4096;

// `host` (at most 255 bytes are used) is the Host header value or the TLS
// server name; null or empty leaves the server name out.
vn_obfs *vn_obfs_client_http_new(const char *host);
vn_obfs *vn_obfs_client_tls_new(const char *host);
// The kind's client, or null for VN_OBFS_OFF.
vn_obfs *vn_obfs_client_new(vn_obfs_type type, const char *host);
