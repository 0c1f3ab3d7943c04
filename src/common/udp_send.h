// Datagram plumbing shared by every UDP socket of both programs: "try now,
// else copy and queue" sends with the record that owns one datagram in
// flight, and the receive buffers handed to libuv for recvmmsg batches.
#pragma once

#include <cstddef>
#include <uv.h>

// One datagram in flight. `buf.base` is a heap block owned by the request (it
// may be the request's own tail); vn_udp_send_req_free releases both.
struct vn_udp_send_req {
    uv_udp_send_t req;
    uv_buf_t buf;
};

// Frees the datagram block and the request. Send completions call it last.
void vn_udp_send_req_free(vn_udp_send_req *send);

// A send completion with nothing to report: frees the request, whatever the status.
void vn_udp_send_done(uv_udp_send_t *req, int status);

// Sends `len` bytes at `data` from `handle` to `addr`.
//
// When the socket can take the datagram at once it leaves without a copy or
// an allocation. Otherwise a vn_udp_send_req is queued with `on_sent` as its
// completion; it holds a copy of the bytes, or, when `owned` is true, takes
// `data` itself (a malloc block). With `owned` the block is always consumed,
// also on failure. Returns 0, or a libuv error when the send could not be
// started; the caller logs it. Datagrams leave in call order either way.
[[nodiscard]] int vn_udp_send(uv_udp_t *handle, char *data, size_t len, bool owned,
                              const struct sockaddr *addr, uv_udp_send_cb on_sent);

// The same for one datagram gathered from `count` buffers, which the caller
// keeps: a queued send holds one copy of them all. `addr` is null on a
// connected socket.
[[nodiscard]] int vn_udp_send_bufs(uv_udp_t *handle, const uv_buf_t *bufs, unsigned count,
                                   const struct sockaddr *addr, uv_udp_send_cb on_sent);

// Receive buffers. With recvmmsg libuv cuts one buffer into 64 KiB slots, runs
// the receive callback once per datagram with UV_UDP_MMSG_CHUNK, and once more
// with UV_UDP_MMSG_FREE (count 0) when the batch is done; without recvmmsg each
// callback carries its own buffer.
//
// Every buffer has VN_UDP_RECV_HEADROOM writable bytes in front of `base`, and
// so has every slot inside it (the bytes before a later slot are the tail of
// the previous slot, whose datagram has been handled by then): a receiver may
// build a header in front of a datagram in place, within its callback.
constexpr size_t VN_UDP_RECV_HEADROOM = 32;
constexpr size_t VN_UDP_RECV_BATCH_SIZE = 262144;
constexpr size_t VN_UDP_RECV_SINGLE_SIZE = 65536;

// The alloc callback body: a batch buffer when the handle receives with
// recvmmsg, else a single-datagram buffer.
void vn_udp_recv_alloc(uv_handle_t *handle, uv_buf_t *buf);

// Call at the end of every receive callback: frees the buffer exactly when
// libuv hands its ownership back (flags without UV_UDP_MMSG_CHUNK).
void vn_udp_recv_done(const uv_buf_t *buf, unsigned flags);
