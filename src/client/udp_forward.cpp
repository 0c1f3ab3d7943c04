// UDP flows over tunnels: `udp-tunnel` forwards and SOCKS5 UDP associations.
//
// A flow owns one tunnel that carries the UDP command. Datagrams become relay
// frames, each sealed as exactly one chunk; they wait (a bounded queue) until
// the server's 0x00 reply, because frames that reach the server in the same
// read as the command are discarded there. Reply frames come back in the
// stream and go to the local sender.
#include "client/udp_forward.h"

#include "client/link.h"
#include "client/listen.h"
#include "common/log.h"
#include "common/net.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

static const char *TAG = "udp";
static constexpr uint32_t QUEUE_LIMIT = 128;
// Room for a receive batch (recvmmsg) of several datagrams.
static constexpr size_t DATAGRAM_BUFFER = 262144;

struct udp_flow;

struct udp_listener {
    uv_udp_t *sock;
    const vn_forward_spec *spec;
    bool literal; // the destination is an address, sent as such
    sockaddr_storage dest;
    std::unordered_map<std::string, udp_flow *> flows; // by sender address bytes
};

struct queued_datagram {
    queued_datagram *next;
    uint32_t len;
    uint8_t frame[]; // one relay frame
};

struct udp_flow {
    udp_listener *listener; // `udp-tunnel` flows; null for an association
    uv_udp_t *sock;         // replies leave here: the listener's, or the association's own (owned)
    uv_tcp_t *control;      // the association's SOCKS5 connection (owned)
    uv_timer_t *timer;      // `udp-tunnel` idle timer (owned)
    sockaddr_storage client;
    bool client_known;
    sockaddr_storage control_peer; // associations accept datagrams from this address only
    std::string key;
    vn_link *link;
    bool ready;   // the server's 0x00 reply has arrived
    bool retried; // the UDP command went out again on a fresh tunnel
    queued_datagram *queue_head;
    queued_datagram *queue_tail;
    uint32_t queued;
    uint64_t last_activity; // loop time in ms
};

struct udp_send {
    uv_udp_send_t req;
    uint8_t data[];
};

static uint8_t datagram_buffer[DATAGRAM_BUFFER];
static std::vector<uint8_t> frame_buffer;
static std::vector<uint64_t> frame_lengths;

static void on_handle_closed(uv_handle_t *handle)
{
    free(handle);
}

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t count, int32_t *lengths);
static void on_link_eof(void *owner);
static void on_link_error(void *owner, int status);
static const vn_link_events LINK_EVENTS = {on_link_data, on_link_eof, on_link_error, nullptr};

static socklen_t addr_len(const sockaddr *addr)
{
    return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

static void flow_close(udp_flow *f)
{
    if (f->link != nullptr)
        vn_link_close(f->link);
    f->link = nullptr;
    for (queued_datagram *q = f->queue_head; q != nullptr;) {
        queued_datagram *next = q->next;
        free(q);
        q = next;
    }
    if (f->timer != nullptr) {
        f->timer->data = nullptr;
        uv_close((uv_handle_t *)f->timer, on_handle_closed);
    }
    if (f->listener != nullptr) {
        f->listener->flows.erase(f->key);
    } else {
        f->sock->data = nullptr;
        uv_close((uv_handle_t *)f->sock, on_handle_closed);
        f->control->data = nullptr;
        uv_close((uv_handle_t *)f->control, on_handle_closed);
    }
    delete f;
}

static void on_sent(uv_udp_send_t *req, int)
{
    free(req);
}

// Sends to the local program, without a copy when the socket takes it at once.
static void send_local(udp_flow *f, const uv_buf_t *bufs, unsigned int n)
{
    const sockaddr *to = (const sockaddr *)&f->client;
    int r = uv_udp_try_send(f->sock, bufs, n, to);
    if (r >= 0)
        return;
    if (r != UV_EAGAIN) {
        vn_log(TAG, VN_LOG_VERBOSE, "UDP send to local program failed: %s", uv_strerror(r));
        return;
    }
    size_t total = 0;
    for (unsigned int i = 0; i < n; i++)
        total += bufs[i].len;
    udp_send *s = (udp_send *)malloc(sizeof *s + total);
    size_t off = 0;
    for (unsigned int i = 0; i < n; i++) {
        memcpy(s->data + off, bufs[i].base, bufs[i].len);
        off += bufs[i].len;
    }
    uv_buf_t one = uv_buf_init((char *)s->data, (unsigned int)total);
    if (uv_udp_send(&s->req, f->sock, &one, 1, to, on_sent) < 0)
        free(s);
}

static bool send_request(udp_flow *f)
{
    uint8_t header[3 + 255];
    int64_t n =
        vn_client_encode_request(VN_COMMAND_UDP, vn_client_config.user, nullptr, 0, header, sizeof header);
    return n > 0 && vn_link_send(f->link, header, (uint64_t)n) == 0;
}

static bool open_link(udp_flow *f, bool fresh)
{
    vn_link *link = fresh || !vn_client_config.reuse ? nullptr : vn_pool_take();
    if (link != nullptr)
        vn_link_attach(link, f, &LINK_EVENTS);
    else
        link = vn_link_open(f, &LINK_EVENTS);
    f->link = link;
    vn_link_want_chunks(link, true);
    if (!send_request(f)) {
        f->link = nullptr;
        return false;
    }
    return true;
}

// Hands one relay frame (in frame_buffer) to the tunnel or to the queue.
// False when the flow had to be closed.
static bool relay_frame(udp_flow *f)
{
    if (frame_buffer.size() > 65535) {
        vn_log(TAG, VN_LOG_WARN, "Datagram of %zu bytes is too large for the tunnel; dropped",
               frame_buffer.size());
        return true;
    }
    if (f->ready) {
        if (vn_link_send_chunk(f->link, frame_buffer.data(), frame_buffer.size()) < 0) {
            f->link = nullptr;
            flow_close(f);
            return false;
        }
        return true;
    }
    if (f->queued == QUEUE_LIMIT) {
        vn_log(TAG, VN_LOG_VERBOSE, "Tunnel not ready yet; datagram dropped");
        return true;
    }
    queued_datagram *q = (queued_datagram *)malloc(sizeof *q + frame_buffer.size());
    q->next = nullptr;
    q->len = (uint32_t)frame_buffer.size();
    memcpy(q->frame, frame_buffer.data(), frame_buffer.size());
    if (f->queue_tail != nullptr)
        f->queue_tail->next = q;
    else
        f->queue_head = q;
    f->queue_tail = q;
    f->queued++;
    return true;
}

static void deliver_frame(udp_flow *f, const uint8_t *frame, uint64_t len)
{
    vn_udp_reply reply;
    if (!vn_udp_reply_parse(std::span<const uint8_t>(frame, len), reply)) {
        vn_log(TAG, VN_LOG_VERBOSE, "Malformed reply frame of %lu bytes dropped", (unsigned long)len);
        return;
    }
    if (!f->client_known)
        return;
    uv_buf_t bufs[2];
    uint8_t header[VN_SOCKS5_REPLY_MAX];
    unsigned int n = 0;
    if (f->listener == nullptr) {
        const uint8_t *addr;
        uint16_t port;
        bool v6 = reply.from.ss_family == AF_INET6;
        if (v6) {
            const sockaddr_in6 *a = (const sockaddr_in6 *)&reply.from;
            addr = a->sin6_addr.s6_addr;
            port = ntohs(a->sin6_port);
        } else {
            const sockaddr_in *a = (const sockaddr_in *)&reply.from;
            addr = (const uint8_t *)&a->sin_addr;
            port = ntohs(a->sin_port);
        }
        bufs[n++] =
            uv_buf_init((char *)header, (unsigned int)vn_socks5_build_udp_header(header, v6, addr, port));
    }
    bufs[n++] = uv_buf_init((char *)reply.data.data(), (unsigned int)reply.data.size());
    send_local(f, bufs, n);
}

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t count, int32_t *lengths)
{
    udp_flow *f = (udp_flow *)owner;
    f->last_activity = uv_now(uv_default_loop());
    uint64_t off = 0;
    int32_t first = 0;
    if (!f->ready) {
        // The reply is a write of its own, so it is the first chunk.
        if (count < 1 || lengths[0] != 1 || data[0] != VN_REPLY_TUNNEL) {
            vn_log(TAG, VN_LOG_WARN, "Unexpected reply 0x%02x to the UDP command", data[0]);
            free(data);
            free(lengths);
            flow_close(f);
            return;
        }
        f->ready = true;
        off = 1;
        first = 1;
        for (queued_datagram *q = f->queue_head; q != nullptr;) {
            queued_datagram *next = q->next;
            int r = vn_link_send_chunk(f->link, q->frame, q->len);
            free(q);
            q = next;
            f->queue_head = q;
            f->queued--;
            if (r < 0) {
                f->link = nullptr;
                free(data);
                free(lengths);
                flow_close(f);
                return;
            }
        }
        f->queue_tail = nullptr;
    }
    if (frame_lengths.size() < (size_t)count)
        frame_lengths.resize((size_t)count);
    int32_t frames = vn_udp_reply_frames(data + off, lengths + first, count - first, frame_lengths.data());
    for (int32_t i = 0; i < frames && off < len; i++) {
        deliver_frame(f, data + off, frame_lengths[(size_t)i]);
        off += frame_lengths[(size_t)i];
    }
    free(data);
    free(lengths);
}

static void on_link_eof(void *owner)
{
    udp_flow *f = (udp_flow *)owner;
    vn_log(TAG, VN_LOG_VERBOSE, "Server ended a UDP tunnel");
    flow_close(f);
}

static void on_link_error(void *owner, int status)
{
    udp_flow *f = (udp_flow *)owner;
    bool reused = f->link != nullptr && vn_link_reused(f->link);
    f->link = nullptr;
    if (reused && !f->ready && !f->retried) {
        f->retried = true;
        if (open_link(f, true))
            return;
    }
    vn_log(TAG, VN_LOG_VERBOSE, "UDP tunnel failed: %s", uv_strerror(status));
    flow_close(f);
}

static void on_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    *buf = uv_buf_init((char *)datagram_buffer, sizeof datagram_buffer);
}

// --- `udp-tunnel` ----------------------------------------------------------

static void on_flow_idle(uv_timer_t *timer)
{
    udp_flow *f = (udp_flow *)timer->data;
    if (f == nullptr)
        return;
    uint64_t now = uv_now(uv_default_loop());
    uint64_t idle = vn_client_config.udp_idle_ms;
    if (now - f->last_activity < idle) {
        uv_timer_start(timer, on_flow_idle, idle - (now - f->last_activity), 0);
        return;
    }
    vn_log(TAG, VN_LOG_VERBOSE, "UDP flow idle; closed");
    flow_close(f);
}

static void on_forward_datagram(uv_udp_t *sock, ssize_t nread, const uv_buf_t *buf, const sockaddr *from,
                                unsigned)
{
    udp_listener *l = (udp_listener *)sock->data;
    if (nread < 0) {
        vn_log(TAG, VN_LOG_WARN, "UDP socket read error: %s", uv_strerror((int)nread));
        return;
    }
    if (from == nullptr)
        return;
    std::string key((const char *)from, addr_len(from));
    auto it = l->flows.find(key);
    udp_flow *f;
    if (it == l->flows.end()) {
        f = new udp_flow{};
        f->listener = l;
        f->sock = sock;
        memcpy(&f->client, from, addr_len(from));
        f->client_known = true;
        f->key = key;
        f->last_activity = uv_now(uv_default_loop());
        f->timer = (uv_timer_t *)malloc(sizeof *f->timer);
        uv_timer_init(uv_default_loop(), f->timer);
        f->timer->data = f;
        uv_timer_start(f->timer, on_flow_idle, vn_client_config.udp_idle_ms, 0);
        l->flows.emplace(key, f);
        vn_log(TAG, VN_LOG_VERBOSE, "New UDP flow from %s to %s:%u", vn_sockaddr_to_text(from), l->spec->host,
               l->spec->port);
        if (!open_link(f, false)) {
            flow_close(f);
            return;
        }
    } else {
        f = it->second;
    }
    f->last_activity = uv_now(uv_default_loop());
    std::span<const uint8_t> payload((const uint8_t *)buf->base, (size_t)nread);
    bool ok = l->literal ? vn_udp_frame_to_addr((const sockaddr *)&l->dest, payload, frame_buffer)
                         : vn_udp_frame_to_host(l->spec->host, l->spec->port, payload, frame_buffer);
    if (!ok) {
        vn_log(TAG, VN_LOG_VERBOSE, "Empty datagram to a host name dropped");
        return;
    }
    relay_frame(f);
}

int vn_udp_forward_listen(const vn_forward_spec *spec)
{
    udp_listener *l = new udp_listener{};
    l->spec = spec;
    if (uv_ip4_addr(spec->host, spec->port, (sockaddr_in *)&l->dest) == 0 ||
        uv_ip6_addr(spec->host, spec->port, (sockaddr_in6 *)&l->dest) == 0)
        l->literal = true;
    char what[300];
    snprintf(what, sizeof what, "UDP forward to %s:%u", spec->host, spec->port);
    if (vn_listen_udp((const sockaddr *)&spec->local, l, on_alloc, on_forward_datagram, what, &l->sock) !=
        0) {
        delete l;
        return -1;
    }
    return 0;
}

// --- SOCKS5 UDP ASSOCIATE ------------------------------------------------

static bool same_host(const sockaddr *a, const sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return ((const sockaddr_in *)a)->sin_addr.s_addr == ((const sockaddr_in *)b)->sin_addr.s_addr;
    return memcmp(&((const sockaddr_in6 *)a)->sin6_addr, &((const sockaddr_in6 *)b)->sin6_addr, 16) == 0;
}

static void on_assoc_datagram(uv_udp_t *sock, ssize_t nread, const uv_buf_t *buf, const sockaddr *from,
                              unsigned)
{
    udp_flow *f = (udp_flow *)sock->data;
    if (f == nullptr || nread <= 0 || from == nullptr)
        return;
    // Only the program that asked for the association may use it.
    if (!same_host(from, (const sockaddr *)&f->control_peer)) {
        vn_log(TAG, VN_LOG_VERBOSE, "Datagram from %s is not from the association's client; dropped",
               vn_sockaddr_to_text(from));
        return;
    }
    if (!f->client_known) {
        memcpy(&f->client, from, addr_len(from));
        f->client_known = true;
    } else if (memcmp(&f->client, from, addr_len(from)) != 0) {
        vn_log(TAG, VN_LOG_VERBOSE, "Datagram from another port of the client; dropped");
        return;
    }
    const uint8_t *p = (const uint8_t *)buf->base;
    vn_socks5_target t;
    size_t header_len;
    if (vn_socks5_parse_udp_header(p, (size_t)nread, &t, &header_len) != VN_SOCKS5_OK) {
        vn_log(TAG, VN_LOG_VERBOSE, "Malformed or fragmented SOCKS5 datagram dropped");
        return;
    }
    std::span<const uint8_t> payload(p + header_len, (size_t)nread - header_len);
    bool ok;
    if (t.atyp == VN_SOCKS5_ATYP_DOMAIN) {
        ok = vn_udp_frame_to_host(t.host, t.port, payload, frame_buffer);
    } else {
        sockaddr_storage dest{};
        if (t.atyp == VN_SOCKS5_ATYP_IPV4) {
            sockaddr_in *a = (sockaddr_in *)&dest;
            a->sin_family = AF_INET;
            a->sin_port = htons(t.port);
            memcpy(&a->sin_addr, t.addr, 4);
        } else {
            sockaddr_in6 *a = (sockaddr_in6 *)&dest;
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(t.port);
            memcpy(&a->sin6_addr, t.addr, 16);
        }
        ok = vn_udp_frame_to_addr((const sockaddr *)&dest, payload, frame_buffer);
    }
    if (!ok) {
        vn_log(TAG, VN_LOG_VERBOSE, "Empty datagram to a host name dropped");
        return;
    }
    relay_frame(f);
}

static void on_control_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    *buf = uv_buf_init((char *)datagram_buffer, sizeof datagram_buffer);
}

static void on_control_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *)
{
    udp_flow *f = (udp_flow *)stream->data;
    if (f == nullptr || nread >= 0)
        return;
    vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 UDP association ended");
    flow_close(f);
}

struct control_write {
    uv_write_t req;
    uint8_t data[VN_SOCKS5_REPLY_MAX];
};

static void on_control_write(uv_write_t *req, int)
{
    free(req);
}

static void control_reply(uv_tcp_t *control, uint8_t rep, const sockaddr *bound)
{
    control_write *w = (control_write *)malloc(sizeof *w);
    size_t n = vn_socks5_build_reply(w->data, rep, bound);
    uv_buf_t buf = uv_buf_init((char *)w->data, (unsigned int)n);
    if (uv_write(&w->req, (uv_stream_t *)control, &buf, 1, on_control_write) < 0)
        free(w);
}

static void on_refused_shutdown(uv_shutdown_t *req, int)
{
    uv_close((uv_handle_t *)req->handle, on_handle_closed);
    free(req);
}

void vn_socks5_udp_associate(uv_tcp_t *control, const vn_socks5_target *)
{
    sockaddr_storage local{}, peer{};
    int len = sizeof local;
    int r = uv_tcp_getsockname(control, (sockaddr *)&local, &len);
    len = sizeof peer;
    if (r == 0)
        r = uv_tcp_getpeername(control, (sockaddr *)&peer, &len);
    uv_udp_t *sock = (uv_udp_t *)malloc(sizeof *sock);
    uv_udp_init_ex(uv_default_loop(), sock, UV_UDP_RECVMMSG);
    if (r == 0) {
        // The association's socket sits on the address the client reached us at.
        if (local.ss_family == AF_INET6)
            ((sockaddr_in6 *)&local)->sin6_port = 0;
        else
            ((sockaddr_in *)&local)->sin_port = 0;
        r = uv_udp_bind(sock, (const sockaddr *)&local, 0);
    }
    sockaddr_storage bound{};
    len = sizeof bound;
    if (r == 0)
        r = uv_udp_getsockname(sock, (sockaddr *)&bound, &len);
    if (r != 0) {
        vn_log(TAG, VN_LOG_WARN, "Cannot open a socket for a SOCKS5 UDP association: %s", uv_strerror(r));
        uv_close((uv_handle_t *)sock, on_handle_closed);
        control_reply(control, VN_SOCKS5_REP_GENERAL_FAILURE, nullptr);
        uv_shutdown_t *req = (uv_shutdown_t *)malloc(sizeof *req);
        if (uv_shutdown(req, (uv_stream_t *)control, on_refused_shutdown) < 0) {
            free(req);
            uv_close((uv_handle_t *)control, on_handle_closed);
        }
        return;
    }
    udp_flow *f = new udp_flow{};
    f->sock = sock;
    sock->data = f;
    f->control = control;
    control->data = f;
    f->control_peer = peer;
    f->last_activity = uv_now(uv_default_loop());
    control_reply(control, VN_SOCKS5_REP_SUCCEEDED, (const sockaddr *)&bound);
    uv_read_start((uv_stream_t *)control, on_control_alloc, on_control_read);
    uv_udp_recv_start(sock, on_alloc, on_assoc_datagram);
    vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 UDP association for %s",
           vn_sockaddr_to_text((const sockaddr *)&peer));
    if (!open_link(f, false))
        flow_close(f);
}
