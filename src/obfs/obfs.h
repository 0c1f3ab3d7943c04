// The obfuscator interface: one table of operations per kind, one instance per tunnel.
#pragma once

#include <cstddef>
#include <cstdint>

struct vn_obfs;

// The obfuscation kinds, as the `obfs` setting names them.
enum vn_obfs_type : uint8_t {
    VN_OBFS_OFF = 0,
    VN_OBFS_HTTP = 1,
    VN_OBFS_TLS = 2,
};

// Results of the encode and decode operations.
enum vn_obfs_result : int {
    VN_OBFS_OK = 0,         // *out replaces the input (decode: it is the stream data, possibly none)
    VN_OBFS_NEED_MORE = -1, // decode: nothing yet, the bytes are kept
    VN_OBFS_FOREIGN = -2,   // decode: not the expected protocol
    VN_OBFS_PASS = 1,       // the input itself goes on unchanged
};

// Blocks handed out through `out` are malloc'd; the caller frees them with free().
// An encoder or decoder never frees its input.
struct vn_obfs_ops {
    // VN_OBFS_OK: *out replaces the input; VN_OBFS_PASS: send the input unchanged.
    vn_obfs_result (*encode)(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                             uint64_t *out_length);
    // VN_OBFS_OK: *out (possibly null, length 0) is stream data; VN_OBFS_NEED_MORE;
    // VN_OBFS_FOREIGN; VN_OBFS_PASS: the input itself is stream data.
    vn_obfs_result (*decode)(vn_obfs *obfs, const uint8_t *data, uint64_t length, uint8_t **out,
                             uint64_t *out_length);
    // Frees the record and everything it owns; may be null.
    void (*destroy)(vn_obfs *obfs);
};

// Every kind's instance record begins with its operations.
struct vn_obfs {
    vn_obfs_ops ops;
};

// Releases an instance through its destroy slot, or with free() when it has none.
void vn_obfs_free(vn_obfs *obfs);

// The encode result of the HTTP kind, on either side: a new heap block holding
// the `header_length` bytes of `header` followed by the `length` bytes at `data`.
void vn_obfs_prepend_header(const char *header, size_t header_length, const uint8_t *data, uint64_t length,
                            uint8_t **out, uint64_t *out_length);

// The client's side of a kind, or null for VN_OBFS_OFF. `host` (at most 255
// bytes are used) is the Host header value or the TLS server name; null or
// empty leaves the server name out.
vn_obfs *vn_obfs_client_new(vn_obfs_type type, const char *host);
