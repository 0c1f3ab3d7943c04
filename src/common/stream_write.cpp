// One block to a stream: direct first when allowed, queued for the rest.
#include "common/stream_write.h"

#include "common/stream_io.h"

#include <cstdlib>

void vn_write_req_free(vn_write_req *write)
{
    free(write->buf.base);
    free(write);
}

void vn_write_req_detach(vn_write_req *&slot)
{
    if (slot == nullptr)
        return;
    slot->req.data = nullptr;
    slot = nullptr;
}

int vn_stream_write_block(uv_stream_t *stream, uint8_t *block, const uint8_t *data, uint64_t len,
                          bool try_now, uv_write_cb cb, vn_write_req **queued)
{
    ssize_t sent = try_now ? vn_stream_write_now(stream, data, len) : 0;
    if (sent == static_cast<ssize_t>(len) && try_now) {
        free(block);
        return VN_STREAM_WRITE_DONE;
    }
    uint64_t from = sent > 0 ? static_cast<uint64_t>(sent) : 0;
    auto *write = static_cast<vn_write_req *>(calloc(1, sizeof(vn_write_req)));
    write->buf = uv_buf_init(reinterpret_cast<char *>(block), static_cast<unsigned>(data + len - block));
    uv_buf_t rest = uv_buf_init(reinterpret_cast<char *>(const_cast<uint8_t *>(data + from)),
                                static_cast<unsigned>(len - from));
    int err = vn_stream_write_queue(&write->req, stream, &rest, cb, sent < 0 ? static_cast<int>(sent) : 0);
    if (err != 0) {
        vn_write_req_free(write);
        return err;
    }
    *queued = write;
    return VN_STREAM_WRITE_QUEUED;
}
