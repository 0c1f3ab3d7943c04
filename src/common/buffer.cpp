// Byte buffers: exact-fit growth, front consumption by moving the tail.
#include "common/buffer.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

// Above the largest block a read can make, and a trim threshold that keeps
// a few of them around between reads instead of handing pages back each time.
static constexpr int HEAP_BLOCK_MAX = 4 << 20;
static constexpr int HEAP_KEEP = 16 << 20;

void vn_buffer_tune_allocator()
{
    (void)mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_MAX);
    (void)mallopt(M_TRIM_THRESHOLD, HEAP_KEEP);
}

vn_buffer *vn_buffer_new(uint64_t capacity)
{
    auto *buffer = static_cast<vn_buffer *>(malloc(sizeof(vn_buffer)));
    buffer->data = static_cast<uint8_t *>(malloc(capacity));
    buffer->size = 0;
    buffer->capacity = capacity;
    return buffer;
}

// Exact fit on purpose: callers that know their final size say so up front,
// and nothing else lives long enough for slack to pay off.
static void reserve(vn_buffer *buffer, uint64_t n)
{
    if (buffer->capacity >= buffer->size + n)
        return;
    buffer->capacity = buffer->size + n;
    buffer->data = static_cast<uint8_t *>(realloc(buffer->data, buffer->capacity));
}

void vn_buffer_append(vn_buffer *buffer, const uint8_t *bytes, uint64_t n)
{
    if (n == 0)
        return;
    reserve(buffer, n);
    memcpy(buffer->data + buffer->size, bytes, n);
    buffer->size += n;
}

uint8_t *vn_buffer_extend(vn_buffer *buffer, uint64_t n)
{
    reserve(buffer, n);
    uint8_t *end = buffer->data + buffer->size;
    buffer->size += n;
    return end;
}

void vn_buffer_consume(vn_buffer *buffer, uint64_t n)
{
    if (n == buffer->size) {
        buffer->size = 0;
        return;
    }
    memmove(buffer->data, buffer->data + n, buffer->size - n);
    buffer->size -= n;
}

void vn_buffer_clear(vn_buffer *buffer)
{
    buffer->size = 0;
}

void vn_buffer_shrink_to_fit(vn_buffer *buffer)
{
    if (buffer->size == 0 || buffer->size == buffer->capacity)
        return;
    buffer->data = static_cast<uint8_t *>(realloc(buffer->data, buffer->size));
    buffer->capacity = buffer->size;
}

void vn_buffer_free(vn_buffer *buffer)
{
    free(buffer->data);
    free(buffer);
}

void vn_buffer_free_shell(vn_buffer *buffer)
{
    free(buffer);
}

vn_bytes *vn_bytes_take(uint8_t *data, uint64_t length)
{
    auto *bytes = static_cast<vn_bytes *>(malloc(sizeof(vn_bytes)));
    bytes->data = data;
    bytes->length = length;
    bytes->owned = 1;
    bytes->refcount = 1;
    return bytes;
}

void vn_bytes_release(vn_bytes *bytes)
{
    if (bytes->refcount-- != 1)
        return;
    if (bytes->owned)
        free(bytes->data);
    free(bytes);
}

void vn_bytes_free_shell(vn_bytes *bytes)
{
    free(bytes);
}
