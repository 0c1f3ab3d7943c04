// Datagram sends and receive buffers.
#include "common/udp_send.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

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
    // Datagrams batched earlier leave first, whichever socket they are for.
    vn_udp_batch_flush();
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
    vn_udp_batch_flush();
    int rc = uv_udp_try_send(handle, &buf, 1, addr);
    if (rc != UV_EAGAIN) {
        free(data);
        return rc >= 0 ? 0 : rc;
    }
    auto *send = static_cast<vn_udp_send_req *>(malloc(sizeof(vn_udp_send_req)));
    send->buf = buf;
    return queue_send(send, handle, addr, on_sent);
}

namespace
{

struct batch_entry {
    uv_udp_t *handle;
    const char *data;
    size_t len;
    union {
        sockaddr_in in4;
        sockaddr_in6 in6;
    } to;
    socklen_t to_len; // 0: the socket is connected
    vn_udp_batch_result_cb on_result;
    uv_udp_send_cb on_sent;
};

struct send_batch {
    batch_entry entries[VN_UDP_BATCH_MAX];
    unsigned count;
};

// The sendmmsg vectors of one run, rebuilt at every flush.
struct send_vectors {
    mmsghdr msgs[VN_UDP_BATCH_MAX];
    iovec iov[VN_UDP_BATCH_MAX];
};

} // namespace

static thread_local send_batch vn_udp_batch;

static void report(const batch_entry &e, int status)
{
    if (e.on_result != nullptr)
        e.on_result(e.handle, e.len, status);
}

// Datagrams of one socket, in order: as many as the kernel takes with
// sendmmsg, the rest copied into sends that libuv queues behind each other.
static void flush_run(const batch_entry *run, unsigned count)
{
    uv_udp_t *handle = run[0].handle;
    if (uv_is_closing(reinterpret_cast<uv_handle_t *>(handle)))
        return;
    unsigned done = 0;
    uv_os_fd_t fd = -1;
    // Earlier sends still queued in libuv go first: the whole run queues behind them.
    if (uv_udp_get_send_queue_count(handle) == 0 &&
        uv_fileno(reinterpret_cast<uv_handle_t *>(handle), &fd) == 0) {
        static thread_local send_vectors v;
        for (unsigned i = 0; i < count; i++) {
            const batch_entry &e = run[i];
            v.iov[i] = {const_cast<char *>(e.data), e.len};
            v.msgs[i] = {};
            v.msgs[i].msg_hdr.msg_iov = &v.iov[i];
            v.msgs[i].msg_hdr.msg_iovlen = 1;
            if (e.to_len != 0) {
                v.msgs[i].msg_hdr.msg_name = const_cast<void *>(static_cast<const void *>(&e.to));
                v.msgs[i].msg_hdr.msg_namelen = e.to_len;
            }
        }
        // Every pass takes at least one datagram or stops: bounded by `count`,
        // and interruptions by the same number again.
        for (unsigned passes = 0; done < count && passes < 2 * count; passes++) {
            int n = sendmmsg(fd, v.msgs + done, count - done, 0);
            if (n > 0) {
                for (unsigned i = done; i < done + static_cast<unsigned>(n); i++)
                    report(run[i], 0);
                done += static_cast<unsigned>(n);
                continue;
            }
            int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR)
                continue;
            // As with uv_udp_try_send: a full buffer means queue the rest.
            if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)
                break;
            // The datagram at `done` was refused (the kernel reports an error
            // on the first datagram of a call); the others go on.
            report(run[done], -err);
            done++;
        }
    }
    for (; done < count; done++) {
        const batch_entry &e = run[done];
        auto *send = static_cast<vn_udp_send_req *>(malloc(sizeof(vn_udp_send_req) + e.len));
        send->buf = uv_buf_init(reinterpret_cast<char *>(send + 1), static_cast<unsigned>(e.len));
        if (e.len != 0)
            memcpy(send->buf.base, e.data, e.len);
        const auto *to = e.to_len != 0 ? reinterpret_cast<const sockaddr *>(&e.to) : nullptr;
        report(e, queue_send(send, handle, to, e.on_sent != nullptr ? e.on_sent : vn_udp_send_done));
    }
}

void vn_udp_batch_flush()
{
    send_batch &b = vn_udp_batch;
    unsigned start = 0;
    while (start < b.count) {
        unsigned end = start + 1;
        while (end < b.count && b.entries[end].handle == b.entries[start].handle)
            end++;
        flush_run(b.entries + start, end - start);
        start = end;
    }
    b.count = 0;
}

void vn_udp_batch_add(uv_udp_t *handle, const char *data, size_t len, const struct sockaddr *addr,
                      vn_udp_batch_result_cb on_result, uv_udp_send_cb on_sent)
{
    send_batch &b = vn_udp_batch;
    if (b.count == VN_UDP_BATCH_MAX)
        vn_udp_batch_flush();
    batch_entry &e = b.entries[b.count];
    e.handle = handle;
    e.data = data;
    e.len = len;
    e.to_len = 0;
    e.on_result = on_result;
    e.on_sent = on_sent;
    if (addr != nullptr) {
        if (addr->sa_family == AF_INET)
            e.to_len = sizeof(sockaddr_in);
        else if (addr->sa_family == AF_INET6)
            e.to_len = sizeof(sockaddr_in6);
        else {
            // uv_udp_try_send refuses it the same way, before any system call.
            report(e, UV_EINVAL);
            return;
        }
        memcpy(&e.to, addr, e.to_len);
    }
    b.count++;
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
