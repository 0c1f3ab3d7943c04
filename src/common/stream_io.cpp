// Direct writes first, queued writes for the rest; the cause of a hang-up.
#include "common/stream_io.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

ssize_t vn_stream_write_now(uv_stream_t *stream, const uint8_t *data, uint64_t len)
{
    // A shut write side must refuse the bytes the way uv_write does, and the
    // socket itself would still take them until libuv runs the shutdown.
    if (!uv_is_writable(stream))
        return 0;
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char *>(const_cast<uint8_t *>(data)), static_cast<unsigned>(len));
    int n = uv_try_write(stream, &buf, 1);
    if (n == UV_EAGAIN)
        return 0;
    return n;
}

// A write whose failure the socket has already reported: an empty write
// carries it through libuv, so that the caller's completion keeps the place
// and the handle lifetime of any other.
struct failed_write {
    uv_write_t req;
    uv_write_t *caller;
    uv_write_cb cb;
    int status;
};

static void on_failed_write(uv_write_t *req, int /*status*/)
{
    auto *failed = reinterpret_cast<failed_write *>(req);
    uv_write_t *caller = failed->caller;
    uv_write_cb cb = failed->cb;
    int status = failed->status;
    caller->handle = req->handle;
    free(failed);
    cb(caller, status);
}

int vn_stream_write_queue(uv_write_t *req, uv_stream_t *stream, const uv_buf_t *buf, uv_write_cb cb,
                          int failed)
{
    if (failed >= 0)
        return uv_write(req, stream, buf, 1, cb);
    auto *record = static_cast<failed_write *>(calloc(1, sizeof(failed_write)));
    record->caller = req;
    record->cb = cb;
    record->status = failed;
    static char nothing;
    uv_buf_t empty = uv_buf_init(&nothing, 0);
    int err = uv_write(&record->req, stream, &empty, 1, on_failed_write);
    if (err != 0) {
        free(record);
        return err;
    }
    req->handle = stream;
    return 0;
}

int vn_stream_hangup_status(uv_stream_t *stream)
{
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(stream), &fd) != 0)
        return UV_EOF;
    char byte;
    if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN)
        return -errno; // libuv codes are negated errno values here
    return UV_EOF;
}
