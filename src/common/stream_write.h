// "Write now, queue the rest": one block of bytes to a stream socket, offered
// to the socket directly when the caller allows it (see stream_io.h) and
// queued with uv_write for whatever the socket did not take.
//
// Ownership: the block is a malloc'd area that the call takes over in every
// case. A queued write is a vn_write_req that owns itself and its block;
// its completion frees both with vn_write_req_free. `req.data` is the
// owner's back reference: the call leaves it null (an untracked write), the
// owner sets it to track the write and empties it (vn_write_req_detach) to
// cut the write loose, so that a completion finding it null only frees.
#pragma once

#include <cstdint>
#include <uv.h>

struct vn_write_req {
    uv_write_t req;
    uv_buf_t buf; // owned: the whole malloc'd block, not only the queued rest
};

// Frees the block and the record. Every completion calls it exactly once.
void vn_write_req_free(vn_write_req *write);

// Empties the write's back reference and the owner's slot (null slot: nothing).
void vn_write_req_detach(vn_write_req *&slot);

enum vn_stream_write_result : int {
    VN_STREAM_WRITE_QUEUED = 0, // *queued is set; `cb` runs on a later loop turn
    VN_STREAM_WRITE_DONE = 1,   // the socket took every byte; no completion follows
    // A negative value is libuv's error for a write it refused outright: the
    // block is freed and no completion follows.
};

// Writes `len` bytes at `data`, which lie inside `block`. With `try_now` the
// bytes are first offered to the socket; when it takes all of them the block
// is freed and VN_STREAM_WRITE_DONE returned. Otherwise the rest is queued
// (an error the socket reported on the direct attempt travels to `cb` as its
// status) and *queued receives the record, whose req.data is null.
[[nodiscard]] int vn_stream_write_block(uv_stream_t *stream, uint8_t *block, const uint8_t *data,
                                        uint64_t len, bool try_now, uv_write_cb cb, vn_write_req **queued);

// The same for bytes the caller keeps: they are offered to the socket first,
// and only what it did not take is copied into a block of the queued write.
[[nodiscard]] int vn_stream_write_copy(uv_stream_t *stream, const uint8_t *data, uint64_t len, uv_write_cb cb,
                                       vn_write_req **queued);
