// The UDP relay of a tunnel: relay frames from the client out of one
// dual-stack socket, datagrams from anyone back to the client as reply frames.
// Log lines carry no tag.
#include "udp/udp_relay.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <uv.h>

#include "app/config.h"
#include "common/handle.h"
#include "common/list.h"
#include "common/log.h"
#include "common/net.h"
#include "common/udp_send.h"
#include "crypto/buffer.h"
#include "dns/resolver.h"
#include "tunnel/server_tunnel.h"

static void vn_udp_relay_on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    vn_udp_recv_alloc(handle, buf);
}

static void vn_udp_relay_on_sent(uv_udp_send_t *req, int status)
{
    if (status != 0)
        vn_log(nullptr, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(status));
    vn_udp_send_req_free(reinterpret_cast<vn_udp_send_req *>(req));
}

// Sends one datagram from the relay socket; a failure loses only this datagram.
static void vn_udp_relay_send(vn_server_tunnel *tunnel, char *data, size_t len, bool owned,
                              const struct sockaddr *dest)
{
    vn_log(nullptr, VN_LOG_TRACE, "Send UDP packet, length: %d", static_cast<int>(len));
    int rc = vn_udp_send(tunnel->udp_socket, data, len, owned, dest, vn_udp_relay_on_sent);
    if (rc != 0) {
        vn_log(nullptr, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(rc));
        vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_SEND]);
        return;
    }
    vn_inc(vn_smetrics.udp_frames[VN_METRIC_UP]);
    vn_add(vn_smetrics.udp_bytes[VN_METRIC_UP], len);
}

static void vn_udp_set_port(sockaddr_storage *address, uint16_t port_be)
{
    if (address->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(address)->sin_port = port_be;
    else if (address->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = port_be;
}

void vn_udp_queue_free(vn_udp_queued *queue)
{
    vn_slist_drain<&vn_udp_queued::next>(queue, [](vn_udp_queued *entry) {
        vn_bytes_release(entry->data);
        free(entry);
    });
}

static vn_udp_queued *vn_udp_queued_new(const uint8_t *payload, size_t len, uint16_t port_be)
{
    auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (len)
        memcpy(copy, payload, len);
    auto *entry = static_cast<vn_udp_queued *>(malloc(sizeof(vn_udp_queued)));
    entry->data = vn_bytes_take(copy, len);
    entry->port = port_be;
    entry->next = nullptr;
    return entry;
}

static void vn_udp_relay_on_lookup(void *arg, int status, int, struct ares_addrinfo *result)
{
    auto *req = static_cast<vn_dns_req *>(arg);
    auto *tunnel = static_cast<vn_server_tunnel *>(req->owner);
    vn_udp_host *host = nullptr;
    if (tunnel)
        host = vn_slist_find<&vn_udp_host::next>(tunnel->udp_hosts,
                                                 [req](const vn_udp_host *h) { return h->lookup == req; });
    vn_addrinfo_ptr owned;
    if (!vn_dns_req_finish(req, result, &owned))
        return;
    if (!host) {
        vn_log(nullptr, VN_LOG_WARN, "Hostname node not found for resolver");
        return;
    }
    vn_log(nullptr, VN_LOG_VERBOSE, "udp ares_resolver completed");
    host->lookup = nullptr;

    const ares_addrinfo_node *node = vn_dns_first_node(status, result);
    if (node) {
        size_t len = node->ai_addrlen;
        if (len > sizeof(host->address))
            len = sizeof(host->address);
        memcpy(&host->address, node->ai_addr, len);
        int family = host->address.ss_family;
        if (family == AF_INET || family == AF_INET6)
            vn_log(nullptr, VN_LOG_VERBOSE, "UDP DNS completed: %s -> %s", host->name,
                   vn_sockaddr_to_text(reinterpret_cast<sockaddr *>(&host->address)));
        else
            vn_log(nullptr, VN_LOG_ERR, "Unknown DNS type: %d", family);
        owned.reset();

        vn_slist_drain<&vn_udp_queued::next>(host->queue, [tunnel, host](vn_udp_queued *entry) {
            vn_udp_set_port(&host->address, entry->port);
            vn_log(nullptr, VN_LOG_TRACE, "Send queued packet");
            // The send takes the bytes over; only the record is left to free.
            vn_udp_relay_send(tunnel, reinterpret_cast<char *>(entry->data->data), entry->data->length, true,
                              reinterpret_cast<sockaddr *>(&host->address));
            vn_bytes_free_shell(entry->data);
            free(entry);
        });
        return;
    }

    owned.reset();
    if (vn_dns_failure_worth_warning(status))
        vn_log(nullptr, VN_LOG_WARN, "DNS error: %s %s", host->name, ares_strerror(status));
    host->failed = 1;
    for (const vn_udp_queued *q = host->queue; q; q = q->next)
        vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_DNS]);
    vn_udp_queue_free(host->queue);
    host->queue = nullptr;
}

// A datagram for a host name: cached, queued, dropped, or the start of a lookup.
static void vn_udp_relay_to_host(vn_server_tunnel *tunnel, const uint8_t *name, size_t name_len,
                                 uint16_t port_be, const uint8_t *payload, size_t len)
{
    vn_udp_host *host =
        vn_slist_find<&vn_udp_host::next>(tunnel->udp_hosts, [name, name_len](const vn_udp_host *h) {
            return strlen(h->name) == name_len && memcmp(h->name, name, name_len) == 0;
        });

    if (!host) {
        host = static_cast<vn_udp_host *>(calloc(1, sizeof(vn_udp_host)));
        memcpy(host->name, name, name_len);
        vn_log(nullptr, VN_LOG_TRACE, "create new hostname node: %s", host->name);
        vn_slist_append<&vn_udp_host::next>(tunnel->udp_hosts, host);
        host->queue = vn_udp_queued_new(payload, len, port_be);
        vn_dns_req *req = vn_dns_req_new(tunnel);
        host->lookup = req;

        // Everything is in place: the completion may run before this returns.
        vn_resolver_lookup(host->name, ntohs(port_be), vn_udp_relay_on_lookup, req);
        return;
    }
    if (host->failed) {
        vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_DNS]);
        return;
    }
    if (host->queue) {
        vn_log(nullptr, VN_LOG_TRACE, "resolver exists, add to queue");
        vn_slist_append<&vn_udp_queued::next>(host->queue, vn_udp_queued_new(payload, len, port_be));
        return;
    }
    if (host->address.ss_family != 0) {
        vn_log(nullptr, VN_LOG_TRACE, "result exists, send directly");
        vn_udp_set_port(&host->address, port_be);
        vn_udp_relay_send(tunnel, const_cast<char *>(reinterpret_cast<const char *>(payload)), len, false,
                          reinterpret_cast<sockaddr *>(&host->address));
        return;
    }
    vn_log(nullptr, VN_LOG_TRACE, "drop");
    vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_DNS]);
}

// A reply frame is built in place, in the headroom that the receive buffer
// keeps in front of every datagram, so the datagram is not copied before the
// stream encrypts it.
static void vn_udp_relay_on_datagram(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf,
                                     const struct sockaddr *addr, unsigned flags)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(handle->data);
    if (!tunnel) {
        vn_udp_recv_done(buf, flags);
        return;
    }
    vn_log(nullptr, VN_LOG_TRACE, "UDP socket read: %d", static_cast<int>(nread));
    if (nread < 0)
        vn_log(nullptr, VN_LOG_WARN, "UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
    if (nread <= 0 || !addr) {
        vn_udp_recv_done(buf, flags);
        return;
    }

    auto *data = reinterpret_cast<uint8_t *>(buf->base);
    uint8_t *frame;
    if (addr->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(addr);
        frame = data - 7;
        frame[0] = 4;
        memcpy(frame + 1, &sin->sin_addr, 4);
        memcpy(frame + 5, &sin->sin_port, 2);
    } else if (addr->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        frame = data - 19;
        frame[0] = 6;
        memcpy(frame + 1, &sin6->sin6_addr, 16);
        memcpy(frame + 17, &sin6->sin6_port, 2);
    } else {
        vn_log(nullptr, VN_LOG_WARN, "Unsupported address family: %d", addr->sa_family);
        vn_udp_recv_done(buf, flags);
        return;
    }
    if (vn_log_enabled(VN_LOG_TRACE))
        vn_log(nullptr, VN_LOG_TRACE, "Receive UDP packet from: %s", vn_sockaddr_to_text(addr));
    vn_inc(vn_smetrics.udp_frames[VN_METRIC_DOWN]);
    vn_add(vn_smetrics.udp_bytes[VN_METRIC_DOWN], static_cast<uint64_t>(nread));
    vn_server_tunnel_write_to_client(tunnel, frame, static_cast<size_t>(data + nread - frame));
    vn_udp_recv_done(buf, flags);
}

int vn_udp_relay_start(vn_server_tunnel *tunnel)
{
    auto *socket = static_cast<uv_udp_t *>(malloc(sizeof(uv_udp_t)));
    int rc = uv_udp_init_ex(uv_default_loop(), socket, AF_INET6 | UV_UDP_RECVMMSG);
    if (rc != 0) {
        // Never initialised: libuv knows nothing of it, so it is freed here, not closed.
        free(socket);
        vn_log(nullptr, VN_LOG_WARN, "Failed to create UDP relay socket: %s", uv_strerror(rc));
        tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
        vn_server_tunnel_close_all(tunnel);
        return -1;
    }
    tunnel->udp_socket = socket;
    socket->data = tunnel;

    int bound = vn_bind_handle_to_device(reinterpret_cast<uv_handle_t *>(socket), AF_INET6,
                                         vn_config.egress_interface);
    if (bound != 0)
        vn_log(nullptr, VN_LOG_WARN, "Failed to bind socket to interface %s: %s", vn_config.egress_interface,
               strerror(bound));

    rc = uv_udp_recv_start(socket, vn_udp_relay_on_alloc, vn_udp_relay_on_datagram);
    if (rc != 0) {
        vn_log(nullptr, VN_LOG_WARN, "Failed to start UDP relay socket: %s", uv_strerror(rc));
        tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
        vn_server_tunnel_close_all(tunnel);
        return -1;
    }
    return 0;
}

static void vn_udp_relay_invalid_request()
{
    vn_log(nullptr, VN_LOG_WARN, "Invalid request");
    vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_MALFORMED]);
}

void vn_udp_relay_on_frames(vn_server_tunnel *tunnel, const uint8_t *plaintext, int32_t count,
                            const int32_t *lengths)
{
    const uint8_t *frame = plaintext;
    for (int32_t i = 0; i < count; frame += lengths[i], i++) {
        size_t len = static_cast<size_t>(lengths[i]);
        vn_log(nullptr, VN_LOG_TRACE, "Frame size: %d", lengths[i]);
        // A frame too short for its fixed fields ends the batch like a host
        // frame without payload: nothing past the frame is ever read.
        if (len < 2) {
            vn_udp_relay_invalid_request();
            return;
        }
        if (frame[0] != 1) {
            vn_log(nullptr, VN_LOG_WARN, "Unsupport UDP command");
            tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
            vn_server_tunnel_close_all(tunnel);
            return;
        }

        size_t name_len = frame[1];
        if (name_len > 0) {
            if (name_len + 4 >= len) {
                vn_udp_relay_invalid_request();
                return;
            }
            uint16_t port_be;
            memcpy(&port_be, frame + 2 + name_len, 2);
            vn_udp_relay_to_host(tunnel, frame + 2, name_len, port_be, frame + 4 + name_len,
                                 len - 4 - name_len);
            continue;
        }

        if (len < 3) {
            vn_udp_relay_invalid_request();
            return;
        }
        sockaddr_storage dest{};
        size_t offset;
        if (frame[2] == 4) {
            if (len < 9) {
                vn_udp_relay_invalid_request();
                return;
            }
            auto *sin = reinterpret_cast<sockaddr_in *>(&dest);
            sin->sin_family = AF_INET;
            memcpy(&sin->sin_addr, frame + 3, 4);
            memcpy(&sin->sin_port, frame + 7, 2);
            offset = 9;
            if (vn_log_enabled(VN_LOG_TRACE))
                vn_log(nullptr, VN_LOG_TRACE, "Forward UDP packet to %s:%d",
                       vn_sockaddr_to_text(reinterpret_cast<sockaddr *>(&dest)), ntohs(sin->sin_port));
        } else if (frame[2] == 6) {
            if (len < 21) {
                vn_udp_relay_invalid_request();
                return;
            }
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&dest);
            sin6->sin6_family = AF_INET6;
            memcpy(&sin6->sin6_addr, frame + 3, 16);
            memcpy(&sin6->sin6_port, frame + 19, 2);
            offset = 21;
            if (vn_log_enabled(VN_LOG_TRACE))
                vn_log(nullptr, VN_LOG_TRACE, "Forward UDP packet to [%s]:%d",
                       vn_sockaddr_to_text(reinterpret_cast<sockaddr *>(&dest)), ntohs(sin6->sin6_port));
        } else {
            // No address: the send refuses the zeroed destination as an invalid argument.
            offset = 3;
        }
        vn_udp_relay_send(tunnel, const_cast<char *>(reinterpret_cast<const char *>(frame + offset)),
                          len - offset, false, reinterpret_cast<sockaddr *>(&dest));
    }
}

void vn_udp_relay_release(vn_server_tunnel *tunnel)
{
    vn_handle_close(tunnel->udp_socket);
    vn_slist_drain<&vn_udp_host::next>(tunnel->udp_hosts, [](vn_udp_host *host) {
        vn_dns_req_detach(host->lookup);
        vn_udp_queue_free(host->queue);
        free(host);
    });
}
