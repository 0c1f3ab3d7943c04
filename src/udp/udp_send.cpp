// Datagram plumbing shared by the UDP relay and the QUIC proxy.
#include "udp/udp_send.h"

#include <cstdlib>
#include <cstring>

void vn_udp_send_req_free(vn_udp_send_req *send)
{
    // A copied datagram lives in the request's own tail; a taken block is separate.
    if (send->buf.base != reinterpret_cast<char *>(send + 1))
        free(send->buf.base);
    free(send);
}

int vn_udp_send(uv_udp_t *handle, char *data, size_t len, bool owned, const struct sockaddr *addr,
                uv_udp_send_cb on_sent)
{
    uv_buf_t buf = uv_buf_init(data, static_cast<unsigned>(len));
    // try_send refuses (UV_EAGAIN) while earlier sends are queued, so order holds.
    int rc = uv_udp_try_send(handle, &buf, 1, addr);
    if (rc >= 0) {
        if (owned)
            free(data);
        return 0;
    }
    if (rc != UV_EAGAIN) {
        if (owned)
            free(data);
        return rc;
    }

    vn_udp_send_req *send;
    if (owned) {
        send = static_cast<vn_udp_send_req *>(malloc(sizeof(*send)));
        send->buf = buf;
    } else {
        send = static_cast<vn_udp_send_req *>(malloc(sizeof(*send) + len));
        send->buf = uv_buf_init(reinterpret_cast<char *>(send + 1), static_cast<unsigned>(len));
        if (len)
            memcpy(send->buf.base, data, len);
    }
    rc = uv_udp_send(&send->req, handle, &send->buf, 1, addr, on_sent);
    if (rc != 0)
        vn_udp_send_req_free(send);
    return rc;
}

// Batch buffers are recycled through one spare: every receive would otherwise
// allocate and free 256 KiB. One spare per worker thread: a batch is always
// handed back before that thread's loop asks for the next buffer.
static thread_local char *vn_udp_spare_batch;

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
