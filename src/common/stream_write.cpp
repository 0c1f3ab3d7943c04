// One block to a stream: direct first when allowed, queued for the rest.
#include "common/stream_write.h"

#include "common/stream_io.h"

#include <cstdlib>
#include <cstring>

void vn_write_req_free(vn_write_req *write)
{
    free(write->buf.base);
    free(write);
}

// Only cuts the link in both directions. The record stays allocated, as libuv still holds it until
// the completion runs.
void vn_write_req_detach(vn_write_req *&slot)
{
    if (slot == nullptr)
        return;
    slot->req.data = nullptr;
    slot = nullptr;
}

// Queues `rest_len` bytes at `rest`, which lie inside `block` (taken over,
// `block_len` bytes), behind a direct attempt that failed with `failed` (or 0).
static int queue_rest(uv_stream_t *stream, uint8_t *block, uint64_t block_len, const uint8_t *rest,
                      uint64_t rest_len, int failed, uv_write_cb cb, vn_write_req **queued)
{
    // The zeroed allocation is what leaves `req.data` null, marking the write as untracked until
    // the owner sets it.
    auto *write = static_cast<vn_write_req *>(calloc(1, sizeof(vn_write_req)));
    write->buf = uv_buf_init(reinterpret_cast<char *>(block), static_cast<unsigned>(block_len));
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char *>(const_cast<uint8_t *>(rest)), static_cast<unsigned>(rest_len));
    // `buf` may be a local because libuv copies the descriptor; the bytes it points to must last
    // until the completion, which is why the record owns the whole block.
    int err = vn_stream_write_queue(&write->req, stream, &buf, cb, failed);
    if (err != 0) {
        vn_write_req_free(write);
        return err;
    }
    *queued = write;
    return VN_STREAM_WRITE_QUEUED;
}

int vn_stream_write_block(uv_stream_t *stream, uint8_t *block, const uint8_t *data, uint64_t len,
                          bool try_now, uv_write_cb cb, vn_write_req **queued)
{
    ssize_t sent = try_now ? vn_stream_write_now(stream, data, len) : 0;
    // Without the `try_now` test, an empty block that was never offered would match 0 == 0 and
    // skip its completion.
    if (sent == static_cast<ssize_t>(len) && try_now) {
        free(block);
        return VN_STREAM_WRITE_DONE;
    }
    // If the socket took 300 of 1000 bytes, the 700 from offset 300 are queued. After an error
    // nothing was sent, and the negative code goes along as the completion's status.
    uint64_t from = sent > 0 ? static_cast<uint64_t>(sent) : 0;
    return queue_rest(stream, block, static_cast<uint64_t>(data + len - block), data + from, len - from,
                      sent < 0 ? static_cast<int>(sent) : 0, cb, queued);
}

int vn_stream_write_copy(uv_stream_t *stream, const uint8_t *data, uint64_t len, uv_write_cb cb,
                         vn_write_req **queued)
{
    ssize_t sent = vn_stream_write_now(stream, data, len);
    if (sent == static_cast<ssize_t>(len))
        return VN_STREAM_WRITE_DONE;
    uint64_t from = sent > 0 ? static_cast<uint64_t>(sent) : 0;
    // Only the rest is copied, so here the block and the queued bytes start at the same address.
    auto *block = static_cast<uint8_t *>(malloc(len - from));
    memcpy(block, data + from, len - from);
    return queue_rest(stream, block, len - from, block, len - from, sent < 0 ? static_cast<int>(sent) : 0, cb,
                      queued);
}
