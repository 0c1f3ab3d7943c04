// SOCKS5 UDP associations: the association's socket, its datagrams with
// their SOCKS5 headers, and its end with the control connection.
#include "client/socks5_udp.h"

#include "client/client_workers.h"
#include "client/udp_flow.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const char *TAG = "udp";

// Whose datagrams an association takes: the source address is the one the
// request named, or else the control connection's peer; the port is the one
// the request named, or else the first datagram's. Another program on the
// same host (or behind the same NAT) cannot take over an association that
// somebody else authenticated unless the client left its port open.
struct assoc_flow {
    vn_udp_flow flow;
    uv_tcp_t *control;       // the association's SOCKS5 connection (owned)
    sockaddr_storage source; // datagrams are accepted from this address only
    uint16_t source_port;    // and from this port (host order); 0: the first datagram's
    bool stray_warned;       // a datagram from another sender was reported at WARN
};

static thread_local std::vector<uint8_t> frame_buffer;

static void assoc_end(vn_udp_flow *f)
{
    auto *a = reinterpret_cast<assoc_flow *>(f);
    vn_udp_flow_stop(f);
    vn_handle_close(f->sock);
    vn_handle_close(a->control);
    free(a);
}

static bool same_host(const sockaddr *a, const sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
}

static uint16_t port_of(const sockaddr *a)
{
    return ntohs(a->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(a)->sin_port
                                         : reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
}

static void on_assoc_datagram(uv_udp_t *sock, ssize_t nread, const uv_buf_t *buf, const sockaddr *from,
                              unsigned)
{
    auto *a = static_cast<assoc_flow *>(sock->data);
    if (a == nullptr || nread <= 0 || from == nullptr)
        return;
    vn_udp_flow *f = &a->flow;
    // Only the program that asked for the association may use it.
    // Another sender trying an association is worth one WARN per
    // association (a program that asked with port 0 left it to the first
    // sender of its host); the rest of its datagrams only at VERBOSE.
    int stray_level = a->stray_warned ? VN_LOG_VERBOSE : VN_LOG_WARN;
    if (!same_host(from, reinterpret_cast<const sockaddr *>(&a->source)) ||
        (a->source_port != 0 && port_of(from) != a->source_port)) {
        vn_log(TAG, stray_level, "Datagram from %s is not from the association's client; dropped",
               vn_sockaddr_to_text(from));
        a->stray_warned = true;
        return;
    }
    if (!f->client_known) {
        memcpy(&f->client, from, vn_sockaddr_len(from));
        f->client_known = true;
    } else if (memcmp(&f->client, from, vn_sockaddr_len(from)) != 0) {
        vn_log(TAG, stray_level, "Datagram from another port of the client; dropped");
        a->stray_warned = true;
        return;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(buf->base);
    vn_socks5_target t;
    size_t header_len;
    if (vn_socks5_parse_udp_header(p, static_cast<size_t>(nread), &t, &header_len) != VN_SOCKS5_OK) {
        vn_log(TAG, VN_LOG_VERBOSE, "Malformed or fragmented SOCKS5 datagram dropped");
        return;
    }
    std::span<const uint8_t> payload(p + header_len, static_cast<size_t>(nread) - header_len);
    bool ok;
    if (t.atyp == VN_SOCKS5_ATYP_DOMAIN) {
        ok = vn_udp_frame_to_host(t.host, t.port, payload, frame_buffer);
    } else {
        sockaddr_storage dest{};
        if (t.atyp == VN_SOCKS5_ATYP_IPV4) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&dest);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(t.port);
            memcpy(&v4->sin_addr, t.addr, 4);
        } else {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&dest);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(t.port);
            memcpy(&v6->sin6_addr, t.addr, 16);
        }
        ok = vn_udp_frame_to_addr(reinterpret_cast<const sockaddr *>(&dest), payload, frame_buffer);
    }
    if (!ok) {
        vn_log(TAG, VN_LOG_VERBOSE, "Empty datagram to a host name dropped");
        return;
    }
    vn_udp_flow_relay(f, frame_buffer.data(), frame_buffer.size());
}

static void on_control_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *)
{
    auto *a = static_cast<assoc_flow *>(stream->data);
    if (a == nullptr || nread >= 0)
        return;
    vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 UDP association ended");
    assoc_end(&a->flow);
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
    auto *w = static_cast<control_write *>(malloc(sizeof(control_write)));
    size_t n = vn_socks5_build_reply(w->data, rep, bound);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(w->data), static_cast<unsigned int>(n));
    if (uv_write(&w->req, reinterpret_cast<uv_stream_t *>(control), &buf, 1, on_control_write) < 0)
        free(w);
}

static void on_refused_shutdown(uv_shutdown_t *req, int)
{
    uv_close(reinterpret_cast<uv_handle_t *>(req->handle), vn_handle_free);
    free(req);
}

// The source the request named: its address when it is an address other
// than the unspecified one, else the control connection's peer; its port.
static void named_source(const vn_socks5_target *requested, const sockaddr_storage &peer, assoc_flow *a)
{
    static const uint8_t unspecified[16] = {};
    a->source = peer;
    a->source_port = requested->port;
    if (requested->atyp == VN_SOCKS5_ATYP_IPV4 && memcmp(requested->addr, unspecified, 4) != 0 &&
        peer.ss_family == AF_INET6) {
        // A dual-stack socket sees IPv4 senders as mapped IPv6 addresses.
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a->source);
        *v6 = sockaddr_in6{};
        v6->sin6_family = AF_INET6;
        v6->sin6_addr.s6_addr[10] = 0xff;
        v6->sin6_addr.s6_addr[11] = 0xff;
        memcpy(&v6->sin6_addr.s6_addr[12], requested->addr, 4);
    } else if (requested->atyp == VN_SOCKS5_ATYP_IPV4 && memcmp(requested->addr, unspecified, 4) != 0) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a->source);
        *v4 = sockaddr_in{};
        v4->sin_family = AF_INET;
        memcpy(&v4->sin_addr, requested->addr, 4);
    } else if (requested->atyp == VN_SOCKS5_ATYP_IPV6 && memcmp(requested->addr, unspecified, 16) != 0) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a->source);
        *v6 = sockaddr_in6{};
        v6->sin6_family = AF_INET6;
        memcpy(&v6->sin6_addr, requested->addr, 16);
    }
}

void vn_socks5_udp_associate(uv_tcp_t *control, const vn_socks5_target *requested)
{
    sockaddr_storage local{}, peer{};
    int len = sizeof local;
    int r = uv_tcp_getsockname(control, reinterpret_cast<sockaddr *>(&local), &len);
    len = sizeof peer;
    if (r == 0)
        r = uv_tcp_getpeername(control, reinterpret_cast<sockaddr *>(&peer), &len);
    auto *sock = static_cast<uv_udp_t *>(malloc(sizeof(uv_udp_t)));
    uv_udp_init_ex(vn_client_loop(), sock, UV_UDP_RECVMMSG);
    if (r == 0) {
        // The association's socket sits on the address the client reached us at.
        if (local.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
        else
            reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
        r = uv_udp_bind(sock, reinterpret_cast<const sockaddr *>(&local), 0);
    }
    sockaddr_storage bound{};
    len = sizeof bound;
    if (r == 0)
        r = uv_udp_getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &len);
    if (r != 0) {
        vn_log(TAG, VN_LOG_WARN, "Cannot open a socket for a SOCKS5 UDP association: %s", uv_strerror(r));
        uv_close(reinterpret_cast<uv_handle_t *>(sock), vn_handle_free);
        control_reply(control, VN_SOCKS5_REP_GENERAL_FAILURE, nullptr);
        auto *req = static_cast<uv_shutdown_t *>(malloc(sizeof(uv_shutdown_t)));
        if (uv_shutdown(req, reinterpret_cast<uv_stream_t *>(control), on_refused_shutdown) < 0) {
            free(req);
            uv_close(reinterpret_cast<uv_handle_t *>(control), vn_handle_free);
        }
        return;
    }
    auto *a = static_cast<assoc_flow *>(calloc(1, sizeof(assoc_flow)));
    vn_udp_flow *f = &a->flow;
    f->sock = sock;
    f->socks5 = true;
    f->end = assoc_end;
    sock->data = a;
    a->control = control;
    control->data = a;
    named_source(requested, peer, a);
    control_reply(control, VN_SOCKS5_REP_SUCCEEDED, reinterpret_cast<const sockaddr *>(&bound));
    uv_read_start(reinterpret_cast<uv_stream_t *>(control), vn_sender_flows_alloc, on_control_read);
    uv_udp_recv_start(sock, vn_sender_flows_alloc, on_assoc_datagram);
    char client[48];
    snprintf(client, sizeof client, "%s", vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&peer)));
    vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 UDP association for %s, datagrams from %s port %u", client,
           vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&a->source)), a->source_port);
    if (!vn_udp_flow_start(f))
        assoc_end(f);
}
