// Per-sender flows on a forward's listening socket: the table, the idle
// timers and the receive path up to the forward's own handling.
#include "client/sender_flows.h"

#include "client/client_workers.h"
#include "client/listen.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/udp_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

// Room for a receive batch (recvmmsg) of several datagrams.
static constexpr size_t DATAGRAM_BUFFER = VN_UDP_RECV_BATCH_SIZE;
// One per loop, made on the first receive: thread-local storage this large
// would be carved out of every thread's stack, also the library threads'.
static thread_local uint8_t *datagram_buffer;

socklen_t vn_sockaddr_len(const sockaddr *addr)
{
    // Every family other than AF_INET6 gets the IPv4 size, so callers must pass one of the two.
    return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void vn_sender_flows_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    if (datagram_buffer == nullptr)
        datagram_buffer = static_cast<uint8_t *>(malloc(DATAGRAM_BUFFER));
    *buf = uv_buf_init(reinterpret_cast<char *>(datagram_buffer), DATAGRAM_BUFFER);
}

void vn_sender_flow_remove(vn_sender_flow *flow)
{
    vn_handle_close(flow->timer);
    HASH_DEL(flow->listener->flows, flow);
}

void vn_sender_flow_touch(vn_sender_flow *flow)
{
    // uv_now is the loop's cached time, so this costs no system call. on_idle reads the same
    // clock, which keeps its unsigned subtraction from wrapping.
    flow->last_activity = uv_now(vn_client_loop());
}

static void on_idle(uv_timer_t *timer)
{
    auto *flow = static_cast<vn_sender_flow *>(timer->data);
    if (flow == nullptr)
        return;
    const vn_sender_flows *l = flow->listener;
    uint64_t now = uv_now(vn_client_loop());
    // Traffic only updates last_activity and leaves the timer alone, so an expiry may come too
    // early and is then set again for the rest. With idle_ms 30000 and the last datagram at 20000,
    // the expiry at 30000 sees 10000 ms of quiet and waits another 20000, until 50000.
    if (now - flow->last_activity < l->idle_ms) {
        uv_timer_start(timer, on_idle, l->idle_ms - (now - flow->last_activity), 0);
        return;
    }
    vn_log(l->ops->tag, VN_LOG_VERBOSE, "%s", l->ops->idle_line);
    l->ops->end(flow);
}

static void on_sender_datagram(uv_udp_t *sock, ssize_t nread, const uv_buf_t *buf, const sockaddr *from)
{
    auto *l = static_cast<vn_sender_flows *>(sock->data);
    if (nread < 0) {
        vn_log(l->ops->tag, VN_LOG_WARN, "UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
        return;
    }
    // Without a sender there is no datagram, just libuv saying that nothing is left or that the
    // batch buffer is free. An empty datagram has a sender and goes on with length 0.
    if (from == nullptr)
        return;
    // The table compares all the key bytes, so those past a shorter IPv4 address must be zero or
    // one sender would not match itself.
    uint8_t key[sizeof(sockaddr_in6)] = {};
    memcpy(key, from, vn_sockaddr_len(from));
    vn_sender_flow *flow = nullptr;
    HASH_FIND(hh, l->flows, key, sizeof key, flow);
    bool fresh = flow == nullptr;
    if (fresh) {
        flow = static_cast<vn_sender_flow *>(calloc(1, l->ops->flow_size));
        flow->listener = l;
        memcpy(flow->key, key, sizeof key);
        memcpy(&flow->sender, from, vn_sockaddr_len(from));
        vn_sender_flow_touch(flow);
        flow->timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
        uv_timer_init(vn_client_loop(), flow->timer);
        flow->timer->data = flow;
        uv_timer_start(flow->timer, on_idle, l->idle_ms, 0);
        // uthash keeps a pointer to the key inside the record, so the key must not change and the
        // record must not move while it is in the table.
        HASH_ADD(hh, l->flows, key, sizeof flow->key, flow);
        if (!l->ops->open(flow))
            return;
    }
    vn_sender_flow_touch(flow);
    l->ops->datagram(flow, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread), fresh);
}

static void on_datagram(uv_udp_t *sock, ssize_t nread, const uv_buf_t *buf, const sockaddr *from,
                        unsigned flags)
{
    on_sender_datagram(sock, nread, buf, from);
    // The forwards batch what they send on; it leaves before the buffer is reused.
    if ((flags & UV_UDP_MMSG_CHUNK) == 0)
        vn_udp_batch_flush();
}

int vn_sender_flows_listen(const vn_forward_spec *spec, const char *kind, uint64_t idle_ms,
                           const vn_sender_flow_ops *ops)
{
    auto *l = static_cast<vn_sender_flows *>(calloc(1, sizeof(vn_sender_flows)));
    // The receive callbacks read these fields, so they are set before the socket is opened. Both
    // pointers are kept, not copied, and must outlive the listener.
    l->spec = spec;
    l->ops = ops;
    l->idle_ms = idle_ms;
    char what[300];
    snprintf(what, sizeof what, "%s forward to %s:%u", kind, spec->host, spec->port);
    if (vn_listen_udp(reinterpret_cast<const sockaddr *>(&spec->local), l, vn_sender_flows_alloc, on_datagram,
                      what, &l->sock) != 0) {
        free(l);
        return -1;
    }
    return 0;
}
