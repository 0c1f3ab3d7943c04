// Byte carriers between the network callbacks, the stream format and the
// obfuscators: a growable buffer with a consumable front, and a
// reference-counted block that owns its heap bytes.
//
// Storage is malloc'd: a caller that takes `data` over (vn_buffer_free_shell)
// releases it with free(). Allocation failure is not handled (the process
// assumes allocation succeeds). Single-threaded use only.
#pragma once

#include <cstdint>

// Keeps the relay's large short-lived blocks (a read's worth of plaintext
// or sealed chunks, up to a few hundred KiB) in the heap: with the C
// library's defaults each one is a fresh mapping, faulted in page by page,
// shrunk with mremap and unmapped again. Call once at start-up, before any
// other thread runs.
void vn_buffer_tune_allocator();

struct vn_buffer {
    uint8_t *data;     // owned; any growing call may move it, so never keep a pointer across one
    uint64_t size;     // bytes in use, from the start of `data`
    uint64_t capacity; // bytes allocated at `data`; size <= capacity
};

// A buffer with exactly `capacity` bytes of storage and size 0.
[[nodiscard]] vn_buffer *vn_buffer_new(uint64_t capacity);
// Grows storage to exactly size + n when it does not fit (no over-allocation),
// then copies the n bytes behind the used ones.
void vn_buffer_append(vn_buffer *buffer, const uint8_t *bytes, uint64_t n);
// Grows like vn_buffer_append, adds n to size and returns the n new,
// uninitialised bytes (the old end) for the caller to fill.
[[nodiscard]] uint8_t *vn_buffer_extend(vn_buffer *buffer, uint64_t n);
// Removes n <= size bytes from the front by moving the tail to the start of
// `data`; capacity unchanged.
void vn_buffer_consume(vn_buffer *buffer, uint64_t n);
// size = 0; storage kept.
void vn_buffer_clear(vn_buffer *buffer);
// Reallocates a non-empty buffer to exactly size bytes; an empty one is left alone.
void vn_buffer_shrink_to_fit(vn_buffer *buffer);
// Frees storage and record.
void vn_buffer_free(vn_buffer *buffer);
// Frees the record only, after the caller has taken `data` over (it frees it with free()).
void vn_buffer_free_shell(vn_buffer *buffer);

struct vn_bytes {
    uint8_t *data;     // the bytes (malloc'd)
    uint64_t length;   // bytes at `data`
    uint8_t owned;     // 1: the last release frees `data`; always 1 for blocks made here
    uint32_t refcount; // holders; 1 after construction
};

// Takes over the malloc'd block `data`: owned = 1, refcount = 1.
[[nodiscard]] vn_bytes *vn_bytes_take(uint8_t *data, uint64_t length);
// Drops one holder; the last one frees `data` (when owned) and the record.
void vn_bytes_release(vn_bytes *bytes);
// Frees the record only, whatever the count: `data` now belongs to someone
// else (a send request that frees it on completion).
void vn_bytes_free_shell(vn_bytes *bytes);
