// QUIC flows: one upstream UDP socket per local sender, connected to the
// server's port, so the server's per-address context maps to exactly one flow.
#include "client/quic_forward.h"

#include "client/client_workers.h"
#include "client/sender_flows.h"
#include "client/servers.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"
#include "common/udp_send.h"
#include "crypto/datagram.h"
#include "wire/quic_init.h"

#include <cstdlib>
#include <cstring>
#include <uv.h>
#include <vector>

static const char *TAG = "quic";
// The server closes a context after 60 idle seconds; a flow ends with it.
static constexpr uint64_t FLOW_IDLE_MS = 60000;

struct quic_flow {
    vn_sender_flow base;     // first: the scaffold's record
    uv_udp_t *up;            // owned; connected to the server's UDP port
    const vn_server *server; // the server of that port (its key seals init datagrams)
};

static thread_local std::vector<uint8_t> init_buffer;

// `to` is null on a connected socket.
static void send_datagram(uv_udp_t *sock, const uint8_t *data, size_t len, const sockaddr *to)
{
    int r = vn_udp_send(sock, reinterpret_cast<char *>(const_cast<uint8_t *>(data)), len, false, to,
                        vn_udp_send_done);
    if (r < 0)
        vn_log(TAG, VN_LOG_VERBOSE, "UDP send failed: %s", uv_strerror(r));
}

static void on_batch_result(uv_udp_t *, size_t, int status)
{
    if (status < 0)
        vn_log(TAG, VN_LOG_VERBOSE, "UDP send failed: %s", uv_strerror(status));
}

// `data` lies in the shared receive buffer: it leaves with the receive batch.
static void send_batched(uv_udp_t *sock, const uint8_t *data, size_t len, const sockaddr *to)
{
    vn_udp_batch_add(sock, reinterpret_cast<const char *>(data), len, to, on_batch_result, vn_udp_send_done);
}

static void flow_end(vn_sender_flow *flow)
{
    auto *f = reinterpret_cast<quic_flow *>(flow);
    vn_handle_close(f->up);
    vn_sender_flow_remove(flow);
    free(f);
}

static void on_reply_datagram(uv_udp_t *up, ssize_t nread, const uv_buf_t *buf)
{
    auto *f = static_cast<quic_flow *>(up->data);
    if (f == nullptr || nread == 0)
        return;
    if (nread < 0) {
        vn_log(TAG, VN_LOG_VERBOSE, "QUIC flow read error: %s", uv_strerror(static_cast<int>(nread)));
        return;
    }
    vn_sender_flow_touch(&f->base);
    send_batched(f->base.listener->sock, reinterpret_cast<const uint8_t *>(buf->base),
                 static_cast<size_t>(nread), reinterpret_cast<const sockaddr *>(&f->base.sender));
}

static void on_reply(uv_udp_t *up, ssize_t nread, const uv_buf_t *buf, const sockaddr *, unsigned flags)
{
    on_reply_datagram(up, nread, buf);
    if ((flags & UV_UDP_MMSG_CHUNK) == 0)
        vn_udp_batch_flush();
}

static bool flow_open(vn_sender_flow *flow)
{
    auto *f = reinterpret_cast<quic_flow *>(flow);
    f->up = static_cast<uv_udp_t *>(malloc(sizeof(uv_udp_t)));
    uv_udp_init_ex(vn_client_loop(), f->up, UV_UDP_RECVMMSG);
    f->up->data = f;
    f->server = vn_servers_current();
    int r = uv_udp_connect(f->up, reinterpret_cast<const sockaddr *>(&f->server->addr));
    if (r == 0)
        r = uv_udp_recv_start(f->up, vn_sender_flows_alloc, on_reply);
    if (r != 0) {
        vn_log(TAG, VN_LOG_WARN, "Cannot open a QUIC flow socket: %s", uv_strerror(r));
        flow_end(flow);
        return false;
    }
    const vn_forward_spec *spec = flow->listener->spec;
    vn_log(TAG, VN_LOG_VERBOSE, "New QUIC flow from %s to %s:%u",
           vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&flow->sender)), spec->host, spec->port);
    return true;
}

static void flow_datagram(vn_sender_flow *flow, const uint8_t *data, size_t len, bool fresh)
{
    auto *f = reinterpret_cast<quic_flow *>(flow);
    const vn_forward_spec *spec = flow->listener->spec;
    if (!fresh && vn_looks_like_quic(data, len)) {
        send_batched(f->up, data, len, nullptr);
        return;
    }
    // The first datagram of a flow, or one the server would take for an init
    // datagram anyway: wrap it, so that it reaches the flow's destination.
    const vn_client_config_t &c = vn_client_config;
    if (!vn_quic_init_datagram(f->server->psk, c.user, spec->host, spec->port,
                               std::span<const uint8_t>(data, len), init_buffer)) {
        vn_log(TAG, VN_LOG_WARN, "Cannot build an init datagram for %s:%u", spec->host, spec->port);
        return;
    }
    if (init_buffer.size() > 65507) {
        vn_log(TAG, VN_LOG_WARN, "Datagram of %zu bytes is too large to wrap; dropped", len);
        return;
    }
    send_datagram(f->up, init_buffer.data(), init_buffer.size(), nullptr);
}

static const vn_sender_flow_ops FLOW_OPS = {
    TAG, "QUIC flow idle; closed", sizeof(quic_flow), flow_open, flow_datagram, flow_end,
};

int vn_quic_forward_listen(const vn_forward_spec *spec)
{
    return vn_sender_flows_listen(spec, "QUIC", FLOW_IDLE_MS, &FLOW_OPS);
}
