// Datagram plumbing shared by every UDP socket of both programs: "try now,
// else copy and queue" sends with the record that owns one datagram in
// flight, batched sends that leave with one sendmmsg, and the receive buffers
// handed to libuv for recvmmsg batches.
#pragma once

#include <cstddef>
#include <netinet/in.h>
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

// Batched sends. A relay that forwards each datagram of a receive batch adds
// them here and flushes once the batch is handled: consecutive datagrams for
// one socket then leave with one sendmmsg instead of one system call each.
//
// The bytes are not copied when they are added: they must stay valid and
// unchanged until vn_udp_batch_flush returns (a receive buffer is, until the
// callback that hands it back). The destination address is copied. When the
// socket has sends queued in libuv, or the kernel takes only part of a run
// (EAGAIN), the rest is copied into queued sends, so datagrams still leave
// each socket in the order they were added. A socket that is closing by the
// time of the flush drops its datagrams without a report. vn_udp_send and
// vn_udp_send_bufs flush the batch first, so a datagram sent directly never
// overtakes a batched one.
//
// Only for sockets that are bound or connected already (receiving ones): the
// flush writes to the descriptor itself. One batch per thread; it flushes
// itself when it is full.

// What became of one batched datagram: `status` is 0 when the kernel took it
// or it was queued, else a libuv error (the datagram is lost).
using vn_udp_batch_result_cb = void (*)(uv_udp_t *handle, size_t len, int status);

// Adds a datagram of `len` bytes at `data` for `addr` (null on a connected
// socket). `on_result` (null: nothing to report) runs during the flush, or
// at once for an address that is neither IPv4 nor IPv6 (UV_EINVAL), and must
// not add to the batch; `on_sent` is the completion of a send that had to be
// queued.
void vn_udp_batch_add(uv_udp_t *handle, const char *data, size_t len, const struct sockaddr *addr,
                      vn_udp_batch_result_cb on_result, uv_udp_send_cb on_sent);

// Sends every datagram added since the last flush, in order.
void vn_udp_batch_flush();

// Most datagrams a batch holds before it flushes itself.
constexpr unsigned VN_UDP_BATCH_MAX = 64;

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
// Twenty slots: the most libuv 1.44 reads with one recvmmsg. Only the pages
// that datagrams land in are ever touched.
constexpr size_t VN_UDP_RECV_BATCH_SIZE = size_t{20} << 16;
constexpr size_t VN_UDP_RECV_SINGLE_SIZE = 65536;

// The alloc callback body: a batch buffer when the handle receives with
// recvmmsg, else a single-datagram buffer.
void vn_udp_recv_alloc(uv_handle_t *handle, uv_buf_t *buf);

// Call at the end of every receive callback: frees the buffer exactly when
// libuv hands its ownership back (flags without UV_UDP_MMSG_CHUNK).
void vn_udp_recv_done(const uv_buf_t *buf, unsigned flags);
