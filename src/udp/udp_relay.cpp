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

#include "common/buffer.h"
#include "common/handle.h"
#include "common/list.h"
#include "common/log.h"
#include "common/net.h"
#include "common/udp_send.h"
#include "dns/resolver.h"
#include "guard/destination_rules.h"
#include "metrics/server_metrics.h"
#include "wire/udp_frames.h"

// Moves datagrams both ways between a tunnel and one UDP socket. Upstream, vn_udp_relay_on_frames
// decodes each frame and sends it straight to an address or through a per-name host record, whose
// queue vn_udp_relay_on_lookup empties once the name resolves. Both routes meet in
// vn_udp_relay_send, where destination rules are applied and the choice between batch and
// immediate send is made. Downstream, vn_udp_relay_on_datagram puts a header before each datagram
// and passes it to the owner's on_reply. The relay hangs off the socket's data pointer and is the
// owner of each lookup, so vn_udp_relay_free must undo both ties.
static void vn_udp_relay_on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    vn_udp_recv_alloc(handle, buf);
}

static void vn_udp_relay_on_sent(uv_udp_send_t *req, int status)
{
    if (status != 0)
        vn_log(nullptr, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(status));
    // libuv uses the request until this callback, so it can be freed no earlier. The cast back
    // relies on the libuv request being the first member of vn_udp_send_req.
    vn_udp_send_req_free(reinterpret_cast<vn_udp_send_req *>(req));
}

// How a send started: a failure loses only this datagram.
static void vn_udp_relay_on_send_started(uv_udp_t *, size_t len, int status)
{
    // Zero covers a datagram sent at once and one that libuv queued; both are counted as upstream
    // traffic here.
    if (status != 0) {
        vn_log(nullptr, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(status));
        vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_SEND]);
        return;
    }
    vn_inc(vn_smetrics.udp_frames[VN_METRIC_UP]);
    // Only payload bytes are counted, without the frame's address fields, which matches the
    // downstream count in vn_udp_relay_on_datagram.
    vn_add(vn_smetrics.udp_bytes[VN_METRIC_UP], len);
}

// Sends one datagram from the relay socket. Datagrams that are not `owned`
// lie in the plaintext of the frames being handled: they join the thread's
// send batch, which vn_udp_relay_on_frames flushes before it returns.
static void vn_udp_relay_send(vn_udp_relay *relay, char *data, size_t len, bool owned,
                              const struct sockaddr *dest)
{
    // Every path of a datagram (address, cached or queued name) ends here, on the resolved address.
    if (vn_dest_refused(VN_DENIED_UDP, dest)) {
        // An owned block has no other owner left: the queue drain frees only the record and the
        // shell around the bytes, so a refusal has to free the data here.
        if (owned)
            free(data);
        return;
    }
    vn_log(nullptr, VN_LOG_TRACE, "Send UDP packet, length: %d", static_cast<int>(len));
    if (!owned) {
        vn_udp_batch_add(relay->socket, data, len, dest, vn_udp_relay_on_send_started, vn_udp_relay_on_sent);
        return;
    }
    // vn_udp_send runs first, as an argument, and its status is then counted. It disposes of the
    // owned block in every outcome: freed at once when sent or failed, or kept by the queued
    // request until vn_udp_relay_on_sent.
    vn_udp_relay_on_send_started(relay->socket, len,
                                 vn_udp_send(relay->socket, data, len, true, dest, vn_udp_relay_on_sent));
}

// The port is stored as given, so it must already be in network byte order. An address of another
// family is left unchanged.
static void vn_udp_set_port(sockaddr_storage *address, uint16_t port_be)
{
    if (address->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(address)->sin_port = port_be;
    else if (address->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = port_be;
}

// The head is passed by value, so the caller's own pointer is not cleared. A caller that keeps the
// host must set its queue to null afterwards, as the failed lookup does.
void vn_udp_queue_free(vn_udp_queued *queue)
{
    vn_slist_drain<&vn_udp_queued::next>(queue, [](vn_udp_queued *entry) {
        vn_bytes_release(entry->data);
        free(entry);
    });
}

// The payload is copied because the plaintext goes back to the caller when vn_udp_relay_on_frames
// returns, while the entry may wait much longer for its lookup.
static vn_udp_queued *vn_udp_queued_new(const uint8_t *payload, size_t len, uint16_t port_be)
{
    // An empty datagram still gets a one-byte block, because malloc(0) may return null; the
    // entry's length stays 0.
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
    auto *relay = static_cast<vn_udp_relay *>(req->owner);
    vn_udp_host *host = nullptr;
    // The host is found by its request pointer, and before vn_dns_req_finish, after which req is
    // not used again. With a null owner there is no host list to search.
    if (relay)
        host = vn_slist_find<&vn_udp_host::next>(relay->hosts,
                                                 [req](const vn_udp_host *h) { return h->lookup == req; });
    vn_addrinfo_ptr owned;
    if (!vn_dns_req_finish(req, result, &owned))
        return;
    if (!host) {
        vn_log(nullptr, VN_LOG_WARN, "Hostname node not found for resolver");
        return;
    }
    vn_log(nullptr, VN_LOG_VERBOSE, "udp ares_resolver completed");
    // The request is finished, so the host must drop its pointer before vn_udp_relay_free could
    // hand it to vn_dns_req_detach.
    host->lookup = nullptr;

    const ares_addrinfo_node *node = vn_dns_first_node(status, result);
    if (node) {
        size_t len = node->ai_addrlen;
        // Keeps the copy inside the host's address field whatever length the resolver reports.
        if (len > sizeof(host->address))
            len = sizeof(host->address);
        memcpy(&host->address, node->ai_addr, len);
        int family = host->address.ss_family;
        if (family == AF_INET || family == AF_INET6)
            vn_log(nullptr, VN_LOG_VERBOSE, "UDP DNS completed: %s -> %s", host->name,
                   vn_sockaddr_to_text(reinterpret_cast<sockaddr *>(&host->address)));
        else
            vn_log(nullptr, VN_LOG_ERR, "Unknown DNS type: %d", family);
        // The address has been copied into the host and node is not used below, so the result can
        // go before the queue is sent.
        owned.reset();

        vn_slist_drain<&vn_udp_queued::next>(host->queue, [relay, host](vn_udp_queued *entry) {
            // Hosts are keyed by name alone, so waiting datagrams may have different ports. With
            // entries for ports 53 and 443, the one cached address is given 53 for the first send
            // and 443 for the second.
            vn_udp_set_port(&host->address, entry->port);
            vn_log(nullptr, VN_LOG_TRACE, "Send queued packet");
            // The send takes the bytes over; only the record is left to free.
            vn_udp_relay_send(relay, reinterpret_cast<char *>(entry->data->data), entry->data->length, true,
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
    // Counted before the list is freed: three waiting datagrams add three DNS drops.
    for (const vn_udp_queued *q = host->queue; q; q = q->next)
        vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_DNS]);
    vn_udp_queue_free(host->queue);
    host->queue = nullptr;
}

// A datagram for a host name: cached, queued, dropped, or the start of a lookup.
static void vn_udp_relay_to_host(vn_udp_relay *relay, const uint8_t *name, size_t name_len, uint16_t port_be,
                                 const uint8_t *payload, size_t len)
{
    vn_udp_host *host =
        vn_slist_find<&vn_udp_host::next>(relay->hosts, [name, name_len](const vn_udp_host *h) {
            // The frame's name has no terminator, so lengths are compared first. This also keeps a
            // prefix from matching: "a.com" (5 bytes) is not "a.com.net" (9 bytes).
            return strlen(h->name) == name_len && memcmp(h->name, name, name_len) == 0;
        });

    if (!host) {
        // The zeroed record supplies the name's terminating NUL, so name_len must stay below 256.
        // It also starts the address at family 0, meaning nothing is cached yet.
        host = static_cast<vn_udp_host *>(calloc(1, sizeof(vn_udp_host)));
        memcpy(host->name, name, name_len);
        vn_log(nullptr, VN_LOG_TRACE, "create new hostname node: %s", host->name);
        vn_slist_append<&vn_udp_host::next>(relay->hosts, host);
        host->queue = vn_udp_queued_new(payload, len, port_be);
        vn_dns_req *req = vn_dns_req_new(relay);
        // vn_udp_relay_on_lookup recognises the host by this pointer, so it must be set before the
        // lookup starts.
        host->lookup = req;

        // Everything is in place: the completion may run before this returns.
        vn_resolver_lookup(host->name, ntohs(port_be), vn_udp_relay_on_lookup, req);
        return;
    }
    if (host->failed) {
        vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_DNS]);
        return;
    }
    // A non-empty queue stands for a running lookup. Appending keeps arrival order, and no second
    // lookup is started for the name.
    if (host->queue) {
        vn_log(nullptr, VN_LOG_TRACE, "resolver exists, add to queue");
        vn_slist_append<&vn_udp_queued::next>(host->queue, vn_udp_queued_new(payload, len, port_be));
        return;
    }
    if (host->address.ss_family != 0) {
        vn_log(nullptr, VN_LOG_TRACE, "result exists, send directly");
        vn_udp_set_port(&host->address, port_be);
        vn_udp_relay_send(relay, const_cast<char *>(reinterpret_cast<const char *>(payload)), len, false,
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
    auto *relay = static_cast<vn_udp_relay *>(handle->data);
    if (!relay) {
        // Every way out of this callback hands the buffer to vn_udp_recv_done, which decides from
        // the flags whether the block can be recycled or freed.
        vn_udp_recv_done(buf, flags);
        return;
    }
    vn_log(nullptr, VN_LOG_TRACE, "UDP socket read: %d", static_cast<int>(nread));
    if (nread < 0)
        vn_log(nullptr, VN_LOG_WARN, "UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
    // With recvmmsg, libuv ends a batch with a call that has nread 0 and no address; passing it on
    // to vn_udp_recv_done releases the whole block. Empty datagrams also stop here and produce no
    // reply frame.
    if (nread <= 0 || !addr) {
        vn_udp_recv_done(buf, flags);
        return;
    }

    auto *data = reinterpret_cast<uint8_t *>(buf->base);
    uint8_t header[VN_UDP_REPLY_HEADER_MAX];
    size_t header_len = vn_udp_reply_header(addr, header);
    if (header_len == 0) {
        vn_log(nullptr, VN_LOG_WARN, "Unsupported address family: %d", addr->sa_family);
        vn_udp_recv_done(buf, flags);
        return;
    }
    // When libuv splits one buffer into several datagrams, the bytes before a later one belong to
    // the previous chunk. Overwriting them is possible because that chunk's callback has already
    // returned, so on_reply must not keep the frame pointer.
    uint8_t *frame = data - header_len;
    memcpy(frame, header, header_len);
    if (vn_log_enabled(VN_LOG_TRACE))
        vn_log(nullptr, VN_LOG_TRACE, "Receive UDP packet from: %s", vn_sockaddr_to_text(addr));
    vn_inc(vn_smetrics.udp_frames[VN_METRIC_DOWN]);
    vn_add(vn_smetrics.udp_bytes[VN_METRIC_DOWN], static_cast<uint64_t>(nread));
    // The length is header plus datagram: a 10-byte header before 100 bytes gives 110. The relay
    // is not touched after this call; only the buffer is.
    relay->events->on_reply(relay->owner, frame, static_cast<size_t>(data + nread - frame));
    vn_udp_recv_done(buf, flags);
}

vn_udp_relay *vn_udp_relay_start(uv_loop_t *loop, void *owner, const vn_udp_relay_events *events,
                                 const vn_udp_relay_settings *settings)
{
    auto *socket = static_cast<uv_udp_t *>(malloc(sizeof(uv_udp_t)));
    // Naming the address family makes libuv create the socket now instead of at first use, so the
    // interface binding below has a descriptor to work on.
    int rc = uv_udp_init_ex(loop, socket, AF_INET6 | UV_UDP_RECVMMSG);
    if (rc != 0) {
        // Never initialised: libuv knows nothing of it, so it is freed here, not closed.
        free(socket);
        vn_log(nullptr, VN_LOG_WARN, "Failed to create UDP relay socket: %s", uv_strerror(rc));
        return nullptr;
    }
    auto *relay = static_cast<vn_udp_relay *>(calloc(1, sizeof(vn_udp_relay)));
    relay->owner = owner;
    relay->events = events;
    relay->socket = socket;
    socket->data = relay;

    const char *interface = settings->egress_interface;
    int bound = vn_bind_handle_to_device(reinterpret_cast<uv_handle_t *>(socket), AF_INET6, interface);
    if (bound != 0)
        vn_log(nullptr, VN_LOG_WARN, "Failed to bind socket to interface %s: %s", interface, strerror(bound));

    rc = uv_udp_recv_start(socket, vn_udp_relay_on_alloc, vn_udp_relay_on_datagram);
    if (rc != 0) {
        vn_log(nullptr, VN_LOG_WARN, "Failed to start UDP relay socket: %s", uv_strerror(rc));
        // The handle is initialised by now, so it has to be closed through libuv. The host list is
        // still null from calloc.
        vn_udp_relay_free(relay);
        return nullptr;
    }
    return relay;
}

static void vn_udp_relay_invalid_request()
{
    vn_log(nullptr, VN_LOG_WARN, "Invalid request");
    vn_inc(vn_smetrics.udp_dropped[VN_UDP_DROP_MALFORMED]);
}

static bool vn_udp_relay_handle_frames(vn_udp_relay *relay, const uint8_t *plaintext, int32_t count,
                                       const int32_t *lengths)
{
    const uint8_t *frame = plaintext;
    // The pointer advances before i does, so it moves by the length of the frame just handled:
    // lengths 10 and 20 put the second frame at offset 10. A continue in the body also runs this
    // step.
    for (int32_t i = 0; i < count; frame += lengths[i], i++) {
        size_t len = static_cast<size_t>(lengths[i]);
        vn_log(nullptr, VN_LOG_TRACE, "Frame size: %d", lengths[i]);
        // A frame too short for its fixed fields ends the batch like a host
        // frame without payload: nothing past the frame is ever read.
        vn_udp_relay_frame decoded;
        switch (vn_udp_frame_decode(frame, len, &decoded)) {
        // Frames before the short one have already been handled. If the third of five is short,
        // two are processed, one malformed drop is counted and the last two are not looked at.
        case VN_UDP_FRAME_TRUNCATED: vn_udp_relay_invalid_request(); return true;
        case VN_UDP_FRAME_BAD_COMMAND: vn_log(nullptr, VN_LOG_WARN, "Unsupport UDP command"); return false;
        case VN_UDP_FRAME_OK: break;
        }
        if (decoded.host != nullptr) {
            vn_udp_relay_to_host(relay, decoded.host, decoded.host_len, decoded.port_be, decoded.payload,
                                 decoded.payload_len);
            continue;
        }
        auto *dest = reinterpret_cast<sockaddr *>(&decoded.dest);
        if (vn_log_enabled(VN_LOG_TRACE)) {
            // No address: the send refuses the zeroed destination as an invalid argument.
            if (dest->sa_family == AF_INET)
                vn_log(nullptr, VN_LOG_TRACE, "Forward UDP packet to %s:%d", vn_sockaddr_to_text(dest),
                       ntohs(decoded.port_be));
            else if (dest->sa_family == AF_INET6)
                vn_log(nullptr, VN_LOG_TRACE, "Forward UDP packet to [%s]:%d", vn_sockaddr_to_text(dest),
                       ntohs(decoded.port_be));
        }
        vn_udp_relay_send(relay, const_cast<char *>(reinterpret_cast<const char *>(decoded.payload)),
                          decoded.payload_len, false, dest);
    }
    return true;
}

bool vn_udp_relay_on_frames(vn_udp_relay *relay, const uint8_t *plaintext, int32_t count,
                            const int32_t *lengths)
{
    // The result is held back so that the flush also runs after a bad command, and datagrams
    // batched from earlier frames still go out.
    bool ok = vn_udp_relay_handle_frames(relay, plaintext, count, lengths);
    // The batch points into `plaintext`, which is the caller's again after this.
    vn_udp_batch_flush();
    return ok;
}

void vn_udp_relay_free(vn_udp_relay *relay)
{
    if (relay == nullptr)
        return;
    // libuv needs the handle's memory until its close callback, so the socket is not freed
    // directly here.
    vn_handle_close(relay->socket);
    vn_slist_drain<&vn_udp_host::next>(relay->hosts, [](vn_udp_host *host) {
        // A lookup can complete after the relay is gone, so its request must lose its link to the
        // relay before the host and relay memory is freed.
        vn_dns_req_detach(host->lookup);
        vn_udp_queue_free(host->queue);
        free(host);
    });
    free(relay);
}
