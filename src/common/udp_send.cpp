// Datagram sends and receive buffers.
#include "common/udp_send.h"

#include <cstdlib>
#include <cstring>

void vn_udp_send_req_free(vn_udp_send_req *send)
{
    // A copied datagram lives in the request's own tail; a taken block is separate.
    if (send->buf.base != reinterpret_cast<char *>(send + 1))
        free(send->buf.base);
    free(send);
}

void vn_udp_send_done(uv_udp_send_t *req, int /*status*/)
{
    vn_udp_send_req_free(reinterpret_cast<vn_udp_send_req *>(req));
}

// Queues a request whose buffer is already set.
static int queue_send(vn_udp_send_req *send, uv_udp_t *handle, const struct sockaddr *addr,
                      uv_udp_send_cb on_sent)
{
    int rc = uv_udp_send(&send->req, handle, &send->buf, 1, addr, on_sent);
    if (rc != 0)
        vn_udp_send_req_free(send);
    return rc;
}

int vn_udp_send_bufs(uv_udp_t *handle, const uv_buf_t *bufs, unsigned count, const struct sockaddr *addr,
                     uv_udp_send_cb on_sent)
{
    // try_send refuses (UV_EAGAIN) while earlier sends are queued, so order holds.
    int rc = uv_udp_try_send(handle, bufs, count, addr);
    if (rc >= 0)
        return 0;
    if (rc != UV_EAGAIN)
        return rc;
    size_t len = 0;
    for (unsigned i = 0; i < count; i++)
        len += bufs[i].len;
    auto *send = static_cast<vn_udp_send_req *>(malloc(sizeof(vn_udp_send_req) + len));
    send->buf = uv_buf_init(reinterpret_cast<char *>(send + 1), static_cast<unsigned>(len));
    size_t at = 0;
    for (unsigned i = 0; i < count; i++) {
        if (bufs[i].len)
            memcpy(send->buf.base + at, bufs[i].base, bufs[i].len);
        at += bufs[i].len;
    }
    return queue_send(send, handle, addr, on_sent);
}

int vn_udp_send(uv_udp_t *handle, char *data, size_t len, bool owned, const struct sockaddr *addr,
                uv_udp_send_cb on_sent)
{
    uv_buf_t buf = uv_buf_init(data, static_cast<unsigned>(len));
    if (!owned)
        return vn_udp_send_bufs(handle, &buf, 1, addr, on_sent);
    int rc = uv_udp_try_send(handle, &buf, 1, addr);
    if (rc != UV_EAGAIN) {
        free(data);
        return rc >= 0 ? 0 : rc;
    }
    auto *send = static_cast<vn_udp_send_req *>(malloc(sizeof(vn_udp_send_req)));
    send->buf = buf;
    return queue_send(send, handle, addr, on_sent);
}

// Batch buffers are recycled through one spare: every receive would otherwise
// allocate and free 256 KiB. Only the event-loop thread gets here, and a batch
// is always handed back before libuv asks for the next buffer.
static char *vn_udp_spare_batch;

void vn_udp_recv_alloc(uv_handle_t *handle, uv_buf_t *buf)
{
    bool batch = uv_udp_using_recvmmsg(reinterpret_cast<uv_udp_t *>(handle)) != 0;
    size_t size = batch ? VN_UDP_RECV_BATCH_SIZE : VN_UDP_RECV_SINGLE_SIZE;
    char *block;
    if (batch && vn_udp_spare_batch) {
        block = vn_udp_spare_batch;
        vn_udp_spare_batch = nullptr;
    } else {
        block = static_cast<char *>(malloc(VN_UDP_RECV_HEADROOM + size));
    }
    *buf =
        uv_buf_init(block ? block + VN_UDP_RECV_HEADROOM : nullptr, block ? static_cast<unsigned>(size) : 0);
}

void vn_udp_recv_done(const uv_buf_t *buf, unsigned flags)
{
    if ((flags & UV_UDP_MMSG_CHUNK) || !buf->base)
        return;
    char *block = buf->base - VN_UDP_RECV_HEADROOM;
    if (buf->len == VN_UDP_RECV_BATCH_SIZE && !vn_udp_spare_batch)
        vn_udp_spare_batch = block;
    else
        free(block);
}
