// Direct connections of the routing rules, and the choice between them and
// a tunnel.
#include "client/direct.h"

#include "client/client_config.h"
#include "client/client_workers.h"
#include "client/forward.h"
#include "client/route.h"
#include "client/session.h"
#include "common/buffer.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/stream_write.h"
#include "dns/resolver.h"
#include "wire/request.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Relays a local connection straight to its destination. vn_direct_start takes the connection over
// and parses or looks up the host, connect_to dials it, and on_connect sends the early bytes and
// starts the relay. From then on bytes go up through on_local_read and send_remote and down
// through on_remote_read, and a source is paused while its sink has a queue. The direct_conn
// record is the state these callbacks share, and they run on the loop that owns the connection, so
// it has no lock. on_closed frees it and cuts the back references, so that a late callback finds
// null and returns.
static constexpr size_t READ_SIZE = 65536;

// One per loop: every read of a destination is written on (or copied) at once.
static thread_local char *read_buffer;

struct direct_conn {
    vn_session s;          // first: the owner is the record
    uv_tcp_t *remote;      // owned; user data is the record until closing
    vn_dns_req *lookup;    // back reference of the running lookup, or null
    uv_connect_t *connect; // the running connect (owns itself; data is the back reference), or null
    vn_buffer *early;      // local bytes that wait for the connection; null once sent
    // Null when no front waits for an answer; fail then closes without sending one.
    const vn_connect_replies *replies;
    bool up_done;        // the local program ended its stream
    bool down_done;      // the destination ended its stream
    // Requested and done are kept apart because the shutdown completes later, and closing before
    // that could lose bytes still queued for the program.
    bool local_shutdown; // shutdown of the local write side requested
    bool local_shutdown_done;
    bool remote_paused; // destination reads stopped while the local socket holds a queue
    void (*closed_hook)();
};

static void on_closed(void *owner)
{
    auto *d = static_cast<direct_conn *>(owner);
    vn_session_log(&d->s, VN_LOG_INFO, "%s:%u closed (direct). UP: %lu. DOWN: %lu", d->s.host, d->s.port,
                   static_cast<unsigned long>(d->s.up_bytes), static_cast<unsigned long>(d->s.down_bytes));
    vn_handle_close(d->remote);
    // A running lookup or connect can't be freed here, as c-ares or libuv still holds its request.
    // Cutting the back reference makes on_resolved and on_connect release their request and
    // return.
    vn_dns_req_detach(d->lookup);
    if (d->connect != nullptr)
        d->connect->data = nullptr;
    if (d->early != nullptr)
        vn_buffer_free(d->early);
    // Copied out because the record is freed first; the hook therefore runs when nothing of the
    // connection is left to look at.
    void (*closed)() = d->closed_hook;
    free(d);
    if (closed != nullptr)
        closed();
}

static void maybe_close(direct_conn *d)
{
    // If the destination ends first, the record stays until the local program has ended its stream
    // as well and the shutdown has finished.
    if (d->up_done && d->down_done && d->local_shutdown_done)
        vn_session_close(&d->s, false);
}

static void on_local_shutdown(uv_shutdown_t *req, int)
{
    // The local handle's user data is the session, unlike the remote handle's, which is the
    // record. The status is ignored: a failed shutdown must count as done too, or maybe_close
    // would wait for good.
    auto *s = static_cast<vn_session *>(req->handle->data);
    free(req);
    if (s == nullptr)
        return;
    auto *d = static_cast<direct_conn *>(s->owner);
    d->local_shutdown_done = true;
    maybe_close(d);
}

static void shutdown_local(direct_conn *d)
{
    if (d->local_shutdown)
        return;
    d->local_shutdown = true;
    auto *req = static_cast<uv_shutdown_t *>(malloc(sizeof(uv_shutdown_t)));
    // libuv shuts down after the queued writes, so the program still gets what was sent before. On
    // an immediate error no callback comes, so the flag is set here and the callers' maybe_close
    // sees it.
    if (uv_shutdown(req, reinterpret_cast<uv_stream_t *>(d->s.local), on_local_shutdown) < 0) {
        free(req);
        d->local_shutdown_done = true;
    }
}

// The request failed before relaying: the front's answer, then the close.
static void fail(direct_conn *d, uint8_t code, const char *why)
{
    vn_session_log(&d->s, VN_LOG_INFO, "CONNECT %s:%u direct failed: %s", d->s.host, d->s.port, why);
    if (d->replies == nullptr) {
        vn_session_close(&d->s, true);
        return;
    }
    vn_client_reply reply{};
    reply.type = VN_REPLY_ERROR;
    reply.code = code;
    snprintf(reply.message, sizeof reply.message, "%s", why);
    // Measured after snprintf, so the length matches the text even when `why` was cut to fit the
    // field.
    reply.message_len = static_cast<uint8_t>(strlen(reply.message));
    d->replies->failed(&d->s, &reply, 0, reply.message);
    // Nothing will be relayed, so both directions count as ended and the close waits for the local
    // shutdown alone, which lets the error reply go out first.
    d->up_done = d->down_done = true;
    vn_session_pause_local(&d->s);
    shutdown_local(d);
    maybe_close(d);
}

static void on_remote_write(uv_write_t *req, int status)
{
    auto *d = static_cast<direct_conn *>(req->handle->data);
    vn_write_req_free(reinterpret_cast<vn_write_req *>(req));
    if (d == nullptr)
        return;
    if (status < 0) {
        vn_session_log(&d->s, VN_LOG_VERBOSE, "Write to %s:%u failed: %s", d->s.host, d->s.port,
                       uv_strerror(status));
        vn_session_close(&d->s, true);
        return;
    }
    // Reading resumes once the whole queue is empty, not after each write, and not at all once the
    // program has ended its stream.
    if (!d->up_done && uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(d->remote)) == 0)
        vn_session_resume_local(&d->s);
}

// Writes local bytes to the destination; reading the local program pauses
// while they wait. False when the session was closed.
static bool send_remote(direct_conn *d, const uint8_t *data, uint64_t len)
{
    vn_write_req *queued = nullptr;
    int r =
        vn_stream_write_copy(reinterpret_cast<uv_stream_t *>(d->remote), data, len, on_remote_write, &queued);
    // After false the record may be gone, so a caller must return without touching it.
    if (r < 0) {
        vn_session_close(&d->s, true);
        return false;
    }
    if (r == VN_STREAM_WRITE_QUEUED)
        vn_session_pause_local(&d->s);
    return true;
}

static void on_remote_shutdown(uv_shutdown_t *req, int)
{
    free(req);
}

static void on_local_read(void *owner, ssize_t nread, const uv_buf_t *buf)
{
    auto *d = static_cast<direct_conn *>(owner);
    if (nread == UV_EOF) {
        // A half-close: the destination sees the end of the upload, after any queued bytes, while
        // its own data keeps flowing down until on_remote_read gets its end.
        d->up_done = true;
        vn_session_pause_local(&d->s);
        auto *req = static_cast<uv_shutdown_t *>(malloc(sizeof(uv_shutdown_t)));
        if (uv_shutdown(req, reinterpret_cast<uv_stream_t *>(d->remote), on_remote_shutdown) < 0)
            free(req);
        maybe_close(d);
        return;
    }
    if (nread < 0) {
        vn_session_close(&d->s, true);
        return;
    }
    d->s.up_bytes += static_cast<uint64_t>(nread);
    (void)send_remote(d, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint64_t>(nread));
}

static void on_remote_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    if (read_buffer == nullptr)
        read_buffer = static_cast<char *>(malloc(READ_SIZE));
    *buf = uv_buf_init(read_buffer, READ_SIZE);
}

static void on_remote_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *d = static_cast<direct_conn *>(stream->data);
    // libuv reports 0 when there was nothing to read; that is neither an end nor an error.
    if (d == nullptr || nread == 0)
        return;
    if (nread == UV_EOF) {
        d->down_done = true;
        uv_read_stop(stream);
        shutdown_local(d);
        maybe_close(d);
        return;
    }
    if (nread < 0) {
        vn_session_log(&d->s, VN_LOG_VERBOSE, "Read from %s:%u failed: %s", d->s.host, d->s.port,
                       uv_strerror(static_cast<int>(nread)));
        vn_session_close(&d->s, true);
        return;
    }
    d->s.down_bytes += static_cast<uint64_t>(nread);
    if (vn_session_write_copy(&d->s, reinterpret_cast<const uint8_t *>(buf->base),
                              static_cast<uint64_t>(nread)) < 0) {
        vn_session_close(&d->s, true);
        return;
    }
    // The check follows the write, so roughly one read of up to 65536 bytes may wait in memory
    // before the destination is held back. on_local_drain starts it again.
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(d->s.local)) > 0) {
        uv_read_stop(stream);
        d->remote_paused = true;
    }
}

static void on_local_drain(void *owner)
{
    auto *d = static_cast<direct_conn *>(owner);
    // A drain can come when nothing was paused; without the flag it could start reading a
    // destination that isn't connected yet.
    if (!d->remote_paused || d->down_done)
        return;
    d->remote_paused = false;
    uv_read_start(reinterpret_cast<uv_stream_t *>(d->remote), on_remote_alloc, on_remote_read);
}

static void on_connect(uv_connect_t *req, int status)
{
    auto *d = static_cast<direct_conn *>(req->data);
    free(req);
    if (d == nullptr)
        return;
    // The request is freed by now, so on_closed must not write to it.
    d->connect = nullptr;
    if (status < 0) {
        fail(d, vn_error_code_from_uv(status), uv_strerror(status));
        return;
    }
    vn_session_log(&d->s, VN_LOG_VERBOSE, "Connected to %s:%u directly", d->s.host, d->s.port);
    // The success answer goes out before destination reads start, so relayed bytes can't get ahead
    // of it.
    if (d->replies != nullptr)
        d->replies->succeeded(&d->s);
    if (d->early != nullptr) {
        vn_buffer *early = d->early;
        // Cleared before sending: a failed send closes the session, and on_closed would otherwise
        // free the same buffer again.
        d->early = nullptr;
        bool alive = send_remote(d, early->data, early->size);
        vn_buffer_free(early);
        if (!alive)
            return;
    }
    uv_read_start(reinterpret_cast<uv_stream_t *>(d->remote), on_remote_alloc, on_remote_read);
    // If early bytes are still queued, on_remote_write resumes the local side instead.
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(d->remote)) == 0)
        vn_session_resume_local(&d->s);
}

static void connect_to(direct_conn *d, const sockaddr *addr)
{
    d->remote = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(vn_client_loop(), d->remote);
    d->remote->data = d;
    uv_tcp_nodelay(d->remote, 1);
    auto *req = static_cast<uv_connect_t *>(malloc(sizeof(uv_connect_t)));
    req->data = d;
    int r = uv_tcp_connect(req, d->remote, addr, on_connect);
    // When the call itself fails, on_connect won't run, so the request is freed here. The handle
    // stays with the record for on_closed to close.
    if (r < 0) {
        free(req);
        fail(d, vn_error_code_from_uv(r), uv_strerror(r));
        return;
    }
    d->connect = req;
}

static void on_resolved(void *arg, int status, int, ares_addrinfo *result)
{
    vn_addrinfo_ptr owned;
    auto *d = static_cast<direct_conn *>(vn_dns_req_finish(arg, result, &owned));
    if (d == nullptr)
        return;
    d->lookup = nullptr;
    // Takes the first IPv4 address, or else the first one listed: IPv6 a, IPv4 b, IPv4 c gives b.
    // Just that one address is tried.
    const ares_addrinfo_node *chosen = nullptr;
    // IPv4 first: a gateway often has no IPv6 route at all.
    for (const ares_addrinfo_node *n = vn_dns_first_node(status, owned.get()); n != nullptr; n = n->ai_next)
        if (chosen == nullptr || (n->ai_family == AF_INET && chosen->ai_family != AF_INET))
            chosen = n;
    if (chosen == nullptr) {
        // A successful lookup without addresses is reported as ARES_ENODATA, so the reply doesn't
        // carry a success text.
        fail(d, VN_ERROR_DNS, ares_strerror(status == ARES_SUCCESS ? ARES_ENODATA : status));
        return;
    }
    connect_to(d, chosen->ai_addr);
}

int vn_direct_prepare()
{
    if (vn_resolver_channel() != nullptr)
        return 0;
    const char *dns = vn_client_config.dns[0] != '\0' ? vn_client_config.dns : nullptr;
    vn_resolver_settings settings{dns, nullptr, true, "client_main"};
    return vn_resolver_setup(vn_client_loop(), &settings, false) == 0 ? 0 : -1;
}

// Filled by position: the local read is the sixth slot, closed the seventh and drain the eleventh,
// so the order must follow vn_session_events.
static const vn_session_events EVENTS = {nullptr,   nullptr, nullptr, nullptr, nullptr,       on_local_read,
                                         on_closed, nullptr, nullptr, nullptr, on_local_drain};

void vn_direct_start(uv_tcp_t *local, const char *host, uint16_t port, const vn_connect_replies *replies,
                     const uint8_t *early, size_t early_len)
{
    // The zero fill matters: on_closed may run before a lookup, connect or early buffer exists and
    // tells that by the null pointers.
    auto *d = static_cast<direct_conn *>(calloc(1, sizeof(direct_conn)));
    // Shared by the workers' threads, hence atomic; the first session gets number 1.
    static std::atomic<uint64_t> counter;
    vn_session_init(&d->s, "direct", ++counter, local, d, &EVENTS);
    d->s.direct = true;
    d->replies = replies;
    d->closed_hook = replies != nullptr ? replies->closed : nullptr;
    snprintf(d->s.host, sizeof d->s.host, "%s", host);
    d->s.port = port;
    if (early_len > 0) {
        d->early = vn_buffer_new(early_len);
        vn_buffer_append(d->early, early, early_len);
        d->s.up_bytes += early_len;
    }
    vn_session_log(&d->s, VN_LOG_VERBOSE, "CONNECT %s:%u direct", host, port);
    sockaddr_storage addr{};
    if (uv_ip4_addr(host, port, reinterpret_cast<sockaddr_in *>(&addr)) == 0 ||
        uv_ip6_addr(host, port, reinterpret_cast<sockaddr_in6 *>(&addr)) == 0) {
        connect_to(d, reinterpret_cast<const sockaddr *>(&addr));
        return;
    }
    ares_channel channel = vn_resolver_channel();
    if (channel == nullptr) {
        fail(d, VN_ERROR_DNS, "no resolver");
        return;
    }
    // Eight bytes hold the longest port, 65535, and its terminator. Passing it to the lookup puts
    // the port into the returned addresses, which connect_to uses as they are.
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    // The completion may run inside the call: the back reference is in place first.
    d->lookup = vn_dns_req_new(d);
    ares_getaddrinfo(channel, host, service, &hints, on_resolved, d->lookup);
}

void vn_route_connect(vn_route_action action, uv_tcp_t *local, const char *host, uint16_t port,
                      const vn_connect_replies *replies, const uint8_t *early, size_t early_len)
{
    // Everything but VN_ROUTE_DIRECT becomes a tunnel here, a blocked request included, so the
    // front has to refuse that one before calling.
    if (action == VN_ROUTE_DIRECT)
        vn_direct_start(local, host, port, replies, early, early_len);
    else
        vn_tcp_session_start(local, host, port, replies, early, early_len);
}
