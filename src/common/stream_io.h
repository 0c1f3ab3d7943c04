// Stream I/O beyond what libuv offers directly: writing without a loop turn
// when the socket takes the bytes at once, and the true end of a read that
// libuv reports as an end of stream.
//
// uv_write reports every completion on a later loop turn, and that completion
// touches the socket's poll registration (an epoll_ctl) even when the bytes
// left at once; a relay that pauses its source until then pays two more for
// the pause. A relay that writes one block per read can offer the block to the
// socket directly first and queue only what the socket did not take.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <uv.h>

// Writes what the socket takes of `len` bytes at `data` now; nothing is
// queued and no callback follows. Returns the count written, 0..len (0 also
// when the stream must not be written directly: still connecting, earlier
// writes still queued, write side shut down or closed), or a negative libuv
// error that the socket reported. Such an error is consumed by this call (the
// socket reports a different one next time): hand it to vn_stream_write_queue
// so that the completion carries it.
[[nodiscard]] ssize_t vn_stream_write_now(uv_stream_t *stream, const uint8_t *data, uint64_t len);

// uv_write of one buffer. With `failed` negative (an error returned by
// vn_stream_write_now) nothing is written and `cb` receives `failed` instead of
// a status of its own. Either way `cb` runs on a later loop turn, with
// req->handle set, in the same order against the stream's other writes and
// its close as any uv_write completion. Returns 0, or uv_write's error (`cb`
// never runs then). Like any write to a failed socket, the carrier write can
// raise SIGPIPE, which the process is expected to ignore.
[[nodiscard]] int vn_stream_write_queue(uv_write_t *req, uv_stream_t *stream, const uv_buf_t *buf,
                                        uv_write_cb cb, int failed);

// libuv ends a read that emptied the socket with UV_EOF (and a null buffer)
// when the same wakeup also reported a hang-up, whether the peer ended its
// stream or reset the connection. Returns what a read reports now: UV_EOF, or
// the connection's error as a negative libuv code (consumed, as a read
// consumes it).
[[nodiscard]] int vn_stream_hangup_status(uv_stream_t *stream);
