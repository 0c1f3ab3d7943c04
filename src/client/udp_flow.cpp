// UDP flows over tunnels: the UDP command, queued relay frames, and reply
// frames split and sent on to the local program.
#include "client/udp_flow.h"

#include "client/client_config.h"
#include "client/pool.h"
#include "client/socks5.h"
#include "common/list.h"
#include "common/log.h"
#include "common/udp_send.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

// Carries one UDP flow through a tunnel, from the UDP command to the replies handed to the local
// program. Starting a flow opens a link and sends the command; frames relayed before the server's
// reply wait in a list, which on_link_data empties in order before it delivers reply chunks. The
// link pointer is cleared wherever a send or the link itself has failed, so that the teardown
// closes only a link that still stands. Failures after the start end in the owner's `end`, which
// may free the record, so nothing here touches the flow after calling it.
static const char *TAG = "udp";
// Counts frames, not bytes: at 65,535 bytes each, a flow can hold about 8 MB while it waits.
static constexpr uint32_t QUEUE_LIMIT = 128;

// Record and frame bytes share one malloc block, so a single free releases both.
struct udp_queued_frame {
    udp_queued_frame *next;
    uint32_t len;
    uint8_t frame[]; // one relay frame
};

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t count, int32_t *lengths);
static void on_link_eof(void *owner);
static void on_link_error(void *owner, int status);
static const vn_link_events LINK_EVENTS = {on_link_data, on_link_eof, on_link_error, nullptr};

// Leaves the record itself to the owner. The link may already be null here, after a failed send or
// a link error.
void vn_udp_flow_stop(vn_udp_flow *f)
{
    if (f->link != nullptr)
        vn_link_close(f->link);
    f->link = nullptr;
    vn_slist_drain<&udp_queued_frame::next>(f->queue_head, [](udp_queued_frame *q) { free(q); });
    f->queue_tail = nullptr;
    f->queued = 0;
    vn_udp_reply_reader_free(&f->replies);
}

static void send_local(vn_udp_flow *f, const uv_buf_t *bufs, unsigned int n)
{
    int r =
        vn_udp_send_bufs(f->sock, bufs, n, reinterpret_cast<const sockaddr *>(&f->client), vn_udp_send_done);
    if (r < 0)
        vn_log(TAG, VN_LOG_VERBOSE, "UDP send to local program failed: %s", uv_strerror(r));
}

// The command names no destination (null host, port 0).
static bool send_request(vn_udp_flow *f)
{
    uint8_t header[VN_REQUEST_MAX];
    int64_t n =
        vn_client_encode_request(VN_COMMAND_UDP, vn_client_config.user, nullptr, 0, header, sizeof header);
    return n > 0 && vn_link_send(f->link, header, static_cast<uint64_t>(n)) == 0;
}

static bool open_link(vn_udp_flow *f, bool fresh)
{
    vn_link *link = fresh || !vn_client_config.reuse ? nullptr : vn_pool_take();
    if (link != nullptr)
        vn_link_attach(link, f, &LINK_EVENTS);
    else
        link = vn_link_open(f, &LINK_EVENTS);
    f->link = link;
    // on_link_data needs the chunk lengths, both to recognise the one-byte reply and to feed the
    // reply reader chunk by chunk.
    vn_link_want_chunks(link, true);
    if (!send_request(f)) {
        f->link = nullptr;
        return false;
    }
    return true;
}

bool vn_udp_flow_start(vn_udp_flow *f)
{
    return open_link(f, false);
}

// True means that the flow still lives, not that the frame was sent: dropped frames return true as
// well. After false the record may be gone. A frame that has to wait is copied, so the caller may
// reuse its buffer.
bool vn_udp_flow_relay(vn_udp_flow *f, const uint8_t *frame, uint64_t len)
{
    if (len > 65535) {
        vn_log(TAG, VN_LOG_WARN, "Datagram of %zu bytes is too large for the tunnel; dropped",
               static_cast<size_t>(len));
        return true;
    }
    if (f->ready) {
        if (vn_link_send_chunk(f->link, frame, len) < 0) {
            f->link = nullptr;
            f->end(f);
            return false;
        }
        return true;
    }
    // With 128 frames waiting, the 129th is dropped and the older ones keep their place.
    if (f->queued == QUEUE_LIMIT) {
        vn_log(TAG, VN_LOG_VERBOSE, "Tunnel not ready yet; datagram dropped");
        return true;
    }
    auto *q = static_cast<udp_queued_frame *>(malloc(sizeof(udp_queued_frame) + len));
    q->next = nullptr;
    q->len = static_cast<uint32_t>(len);
    memcpy(q->frame, frame, len);
    // Appending at the tail keeps the frames in arrival order for the drain in on_link_data.
    if (f->queue_tail != nullptr)
        f->queue_tail->next = q;
    else
        f->queue_head = q;
    f->queue_tail = q;
    f->queued++;
    return true;
}

// Runs once for each whole reply frame the reader puts together. A malformed frame costs only
// itself; the flow goes on.
static void deliver_frame(void *owner, const uint8_t *frame, size_t len)
{
    auto *f = static_cast<vn_udp_flow *>(owner);
    vn_udp_reply reply;
    if (!vn_udp_reply_parse(std::span<const uint8_t>(frame, len), reply)) {
        vn_log(TAG, VN_LOG_VERBOSE, "Malformed reply frame of %lu bytes dropped",
               static_cast<unsigned long>(len));
        return;
    }
    if (f->on_reply != nullptr) {
        f->on_reply(f, reply);
        return;
    }
    if (!f->client_known)
        return;
    uv_buf_t bufs[2];
    uint8_t header[VN_SOCKS5_REPLY_MAX];
    unsigned int n = 0;
    // A SOCKS5 reply goes out as two buffers, the header with the sender's address and then the
    // payload; otherwise the payload goes alone.
    if (f->socks5) {
        const uint8_t *addr;
        uint16_t port;
        bool v6 = reply.from.ss_family == AF_INET6;
        if (v6) {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(&reply.from);
            addr = a->sin6_addr.s6_addr;
            port = ntohs(a->sin6_port);
        } else {
            const auto *a = reinterpret_cast<const sockaddr_in *>(&reply.from);
            addr = reinterpret_cast<const uint8_t *>(&a->sin_addr);
            port = ntohs(a->sin_port);
        }
        size_t header_len = vn_socks5_build_udp_header(header, v6, addr, port);
        bufs[n++] = uv_buf_init(reinterpret_cast<char *>(header), static_cast<unsigned int>(header_len));
    }
    bufs[n++] = uv_buf_init(reinterpret_cast<char *>(const_cast<uint8_t *>(reply.data.data())),
                            static_cast<unsigned int>(reply.data.size()));
    send_local(f, bufs, n);
}

// Owns `data` and `lengths`, so every way out frees both.
static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t count, int32_t *lengths)
{
    auto *f = static_cast<vn_udp_flow *>(owner);
    // Traffic from the server also counts as activity for flows that have a listener; others have
    // no such record to touch.
    if (f->base.listener != nullptr)
        vn_sender_flow_touch(&f->base);
    uint64_t off = 0;
    int32_t first = 0;
    if (!f->ready) {
        // The reply is a write of its own, so it is the first chunk.
        if (count < 1 || lengths[0] != 1 || data[0] != VN_REPLY_TUNNEL) {
            vn_log(TAG, VN_LOG_WARN, "Unexpected reply 0x%02x to the UDP command", data[0]);
            free(data);
            free(lengths);
            f->end(f);
            return;
        }
        f->ready = true;
        // Must come before the drain, because a failed send there clears the link these values are
        // read from.
        vn_udp_reply_reader_init(&f->replies, vn_link_server_segment(f->link),
                                 vn_link_server_padding(f->link));
        // Skips the reply byte. With lengths {1, 40}, the loop at the end starts at chunk 1 and
        // passes on the 40 bytes from offset 1.
        off = 1;
        first = 1;
        for (udp_queued_frame *q = f->queue_head; q != nullptr;) {
            udp_queued_frame *next = q->next;
            int r = vn_link_send_chunk(f->link, q->frame, q->len);
            free(q);
            q = next;
            // The list moves past the freed frame before the result is checked, since `end` drains
            // whatever is still linked and would otherwise free this frame twice.
            f->queue_head = q;
            f->queued--;
            if (r < 0) {
                f->link = nullptr;
                free(data);
                free(lengths);
                f->end(f);
                return;
            }
        }
        f->queue_tail = nullptr;
    }
    for (int32_t i = first; i < count && off < len; i++) {
        auto n = static_cast<size_t>(lengths[i]);
        // The flow is used again after each push, which is why a reply callback must not end it.
        vn_udp_reply_reader_push(&f->replies, data + off, n, deliver_frame, f);
        off += n;
    }
    free(data);
    free(lengths);
}

// The link is still set here, so the teardown closes it.
static void on_link_eof(void *owner)
{
    auto *f = static_cast<vn_udp_flow *>(owner);
    vn_log(TAG, VN_LOG_VERBOSE, "Server ended a UDP tunnel");
    f->end(f);
}

static void on_link_error(void *owner, int status)
{
    auto *f = static_cast<vn_udp_flow *>(owner);
    // Has to be asked before the pointer is cleared.
    bool reused = f->link != nullptr && vn_link_reused(f->link);
    f->link = nullptr;
    // The queue is left alone: if a pooled tunnel fails with three frames waiting, they go out
    // once the fresh tunnel's reply arrives. A tunnel that had already replied, or a second
    // failure, ends the flow.
    if (reused && !f->ready && !f->retried) {
        f->retried = true;
        if (open_link(f, true))
            return;
    }
    vn_log(TAG, VN_LOG_VERBOSE, "UDP tunnel failed: %s", uv_strerror(status));
    f->end(f);
}
