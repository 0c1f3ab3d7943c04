// QUIC flows: one upstream UDP socket per local sender, connected to the
// server's port, so the server's per-address context maps to exactly one flow.
#include "client/quic_forward.h"

#include "client/link.h"
#include "client/listen.h"
#include "client/servers.h"
#include "common/log.h"
#include "common/net.h"
#include "crypto/datagram.h"
#include "wire/quic_init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <uv.h>
#include <vector>

static const char *TAG = "quic";
// The server closes a context after 60 idle seconds; a flow ends with it.
static constexpr uint64_t FLOW_IDLE_MS = 60000;
// Room for a receive batch (recvmmsg) of several datagrams.
static constexpr size_t DATAGRAM_BUFFER = 262144;

struct quic_flow;

struct quic_listener {
    uv_udp_t *sock;
    const vn_forward_spec *spec;
    std::unordered_map<std::string, quic_flow *> flows;
};

struct quic_flow {
    quic_listener *listener;
    uv_udp_t *up;            // owned; connected to the server's UDP port
    const vn_server *server; // the server of that port (its key seals init datagrams)
    uv_timer_t *timer;       // owned; idle timer
    sockaddr_storage client;
    std::string key;
    uint64_t last_activity;
};

struct udp_send {
    uv_udp_send_t req;
    uint8_t data[];
};

static uint8_t datagram_buffer[DATAGRAM_BUFFER];
static std::vector<uint8_t> init_buffer;

static void on_handle_closed(uv_handle_t *handle)
{
    free(handle);
}
static void on_sent(uv_udp_send_t *req, int)
{
    free(req);
}

static socklen_t addr_len(const sockaddr *addr)
{
    return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

static void on_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    *buf = uv_buf_init((char *)datagram_buffer, sizeof datagram_buffer);
}

// Sends without a copy when the socket takes the datagram at once. `to` is
// null on a connected socket.
static void send_datagram(uv_udp_t *sock, const uint8_t *data, size_t len, const sockaddr *to)
{
    uv_buf_t buf = uv_buf_init((char *)data, (unsigned int)len);
    int r = uv_udp_try_send(sock, &buf, 1, to);
    if (r >= 0)
        return;
    if (r != UV_EAGAIN) {
        vn_log(TAG, VN_LOG_VERBOSE, "UDP send failed: %s", uv_strerror(r));
        return;
    }
    udp_send *s = (udp_send *)malloc(sizeof *s + len);
    memcpy(s->data, data, len);
    buf = uv_buf_init((char *)s->data, (unsigned int)len);
    if (uv_udp_send(&s->req, sock, &buf, 1, to, on_sent) < 0)
        free(s);
}

static void flow_close(quic_flow *f)
{
    f->up->data = nullptr;
    uv_close((uv_handle_t *)f->up, on_handle_closed);
    f->timer->data = nullptr;
    uv_close((uv_handle_t *)f->timer, on_handle_closed);
    f->listener->flows.erase(f->key);
    delete f;
}

static void on_idle(uv_timer_t *timer)
{
    quic_flow *f = (quic_flow *)timer->data;
    if (f == nullptr)
        return;
    uint64_t now = uv_now(uv_default_loop());
    if (now - f->last_activity < FLOW_IDLE_MS) {
        uv_timer_start(timer, on_idle, FLOW_IDLE_MS - (now - f->last_activity), 0);
        return;
    }
    vn_log(TAG, VN_LOG_VERBOSE, "QUIC flow idle; closed");
    flow_close(f);
}

static void on_reply(uv_udp_t *up, ssize_t nread, const uv_buf_t *buf, const sockaddr *, unsigned)
{
    quic_flow *f = (quic_flow *)up->data;
    if (f == nullptr || nread == 0)
        return;
    if (nread < 0) {
        vn_log(TAG, VN_LOG_VERBOSE, "QUIC flow read error: %s", uv_strerror((int)nread));
        return;
    }
    f->last_activity = uv_now(uv_default_loop());
    send_datagram(f->listener->sock, (const uint8_t *)buf->base, (size_t)nread, (const sockaddr *)&f->client);
}

static quic_flow *flow_open(quic_listener *l, const sockaddr *from, const std::string &key)
{
    quic_flow *f = new quic_flow{};
    f->listener = l;
    memcpy(&f->client, from, addr_len(from));
    f->key = key;
    f->up = (uv_udp_t *)malloc(sizeof *f->up);
    uv_udp_init_ex(uv_default_loop(), f->up, UV_UDP_RECVMMSG);
    f->up->data = f;
    f->timer = (uv_timer_t *)malloc(sizeof *f->timer);
    uv_timer_init(uv_default_loop(), f->timer);
    f->timer->data = f;
    l->flows.emplace(key, f);
    f->server = vn_servers_current();
    int r = uv_udp_connect(f->up, reinterpret_cast<const sockaddr *>(&f->server->addr));
    if (r == 0)
        r = uv_udp_recv_start(f->up, on_alloc, on_reply);
    if (r != 0) {
        vn_log(TAG, VN_LOG_WARN, "Cannot open a QUIC flow socket: %s", uv_strerror(r));
        flow_close(f);
        return nullptr;
    }
    uv_timer_start(f->timer, on_idle, FLOW_IDLE_MS, 0);
    vn_log(TAG, VN_LOG_VERBOSE, "New QUIC flow from %s to %s:%u", vn_sockaddr_to_text(from), l->spec->host,
           l->spec->port);
    return f;
}

static void on_datagram(uv_udp_t *sock, ssize_t nread, const uv_buf_t *buf, const sockaddr *from, unsigned)
{
    quic_listener *l = (quic_listener *)sock->data;
    if (nread < 0) {
        vn_log(TAG, VN_LOG_WARN, "UDP socket read error: %s", uv_strerror((int)nread));
        return;
    }
    if (from == nullptr)
        return;
    std::string key((const char *)from, addr_len(from));
    auto it = l->flows.find(key);
    bool fresh = it == l->flows.end();
    quic_flow *f = fresh ? flow_open(l, from, key) : it->second;
    if (f == nullptr)
        return;
    f->last_activity = uv_now(uv_default_loop());
    const uint8_t *data = (const uint8_t *)buf->base;
    size_t len = (size_t)nread;
    if (!fresh && vn_looks_like_quic(data, len)) {
        send_datagram(f->up, data, len, nullptr);
        return;
    }
    // The first datagram of a flow, or one the server would take for an init
    // datagram anyway: wrap it, so that it reaches the flow's destination.
    const vn_client_config_t &c = vn_client_config;
    if (!vn_quic_init_datagram(f->server->psk, c.user, l->spec->host, l->spec->port,
                               std::span<const uint8_t>(data, len), init_buffer)) {
        vn_log(TAG, VN_LOG_WARN, "Cannot build an init datagram for %s:%u", l->spec->host, l->spec->port);
        return;
    }
    if (init_buffer.size() > 65507) {
        vn_log(TAG, VN_LOG_WARN, "Datagram of %zu bytes is too large to wrap; dropped", len);
        return;
    }
    send_datagram(f->up, init_buffer.data(), init_buffer.size(), nullptr);
}

int vn_quic_forward_listen(const vn_forward_spec *spec)
{
    quic_listener *l = new quic_listener{};
    l->spec = spec;
    char what[300];
    snprintf(what, sizeof what, "QUIC forward to %s:%u", spec->host, spec->port);
    if (vn_listen_udp((const sockaddr *)&spec->local, l, on_alloc, on_datagram, what, &l->sock) != 0) {
        delete l;
        return -1;
    }
    return 0;
}
