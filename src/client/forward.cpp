// TCP sessions and the listeners of `tunnel` lines.
//
// A session sends its request (connect, or connect-with-reuse when reuse is
// on) and relays both ways. A local end of stream becomes the end-of-stream
// chunk; the server's end-of-stream chunk becomes a shutdown of the local
// write side. When both have happened on a reusable request the tunnel goes
// back to the idle pool, and the local socket is closed once its last write
// and shutdown are done. Each direction reads its source only while the sink
// has nothing queued, so at most one read buffer per direction is in flight.
#include "client/forward.h"

#include "client/http_head.h"
#include "client/link.h"
#include "client/listen.h"
#include "client/pool.h"
#include "client/socks5.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"
#include "common/stream_write.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr size_t READ_BUFFER_SIZE = 262144;

struct tcp_session {
    uint64_t id;
    uv_tcp_t *local;   // owned; user data is the session until closing clears it
    uv_timer_t *timer; // owned, SOCKS5 sessions only: the reply wait
    vn_link *link;     // the tunnel of the request, or null
    char host[256];
    uint16_t port;
    vn_command command;
    vn_session_reply reply_kind;
    bool socks_pending;  // the SOCKS5 or HTTP CONNECT reply is still owed
    bool reply_seen;     // the server's reply (0x00) has arrived
    bool payload_sent;   // local bytes went out on the current tunnel
    bool up_done;        // local end of stream; end-of-stream chunk sent
    bool down_done;      // the server ended its direction
    bool local_shutdown; // shutdown of the local write side requested
    bool shutdown_done;  // ... and completed
    bool local_paused;   // local reading stopped for the tunnel's sake
    bool retried;        // the request was sent again on a fresh tunnel once
    uint8_t reply[3 + 255];
    uint16_t reply_len; // bytes of an error reply gathered so far
    uint64_t up_bytes;
    uint64_t down_bytes;
};

static uint64_t session_counter;
static char read_buffer[READ_BUFFER_SIZE];

static void session_log(const tcp_session *s, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void session_log(const tcp_session *s, uint32_t level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vn_log_numbered("session", s->id, level, format, args);
    va_end(args);
}

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t, int32_t *lengths);
static void on_link_eof(void *owner);
static void on_link_error(void *owner, int status);
static void on_link_drain(void *owner);
static void on_link_connected(void *owner);
static const vn_link_events LINK_EVENTS = {on_link_data, on_link_eof, on_link_error, on_link_drain,
                                           on_link_connected};

// Ends the session at once. `reset` tells the local program that its data
// may not have arrived (an RST instead of a FIN).
static void session_close(tcp_session *s, bool reset)
{
    if (s->link != nullptr) {
        vn_link_close(s->link);
        s->link = nullptr;
    }
    vn_handle_close(s->timer);
    s->local->data = nullptr;
    if (reset)
        uv_tcp_close_reset(s->local, vn_handle_free);
    else
        uv_close(reinterpret_cast<uv_handle_t *>(s->local), vn_handle_free);
    session_log(s, VN_LOG_INFO, "%s:%u closed. UP: %lu. DOWN: %lu", s->host, s->port,
                static_cast<unsigned long>(s->up_bytes), static_cast<unsigned long>(s->down_bytes));
    free(s);
}

static void on_local_write(uv_write_t *req, int status)
{
    tcp_session *s = static_cast<tcp_session *>(req->handle->data);
    vn_write_req_free(reinterpret_cast<vn_write_req *>(req));
    if (s == nullptr)
        return;
    if (status < 0) {
        session_log(s, status == UV_EPIPE || status == UV_ECONNRESET ? VN_LOG_VERBOSE : VN_LOG_WARN,
                    "Local socket write error: %s", uv_strerror(status));
        session_close(s, true);
        return;
    }
    if (s->link != nullptr && uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(s->local)) == 0)
        vn_link_resume(s->link);
}

// Writes `len` bytes at `data` to the local socket; `block` (malloc'd, holding
// them) is freed once written.
static int write_local(tcp_session *s, uint8_t *block, const uint8_t *data, uint64_t len)
{
    vn_write_req *queued = nullptr;
    int r = vn_stream_write_block(reinterpret_cast<uv_stream_t *>(s->local), block, data, len, true,
                                  on_local_write, &queued);
    if (r == VN_STREAM_WRITE_DONE) {
        // Written at once, so nothing is queued: what the completion would do
        // happens now, and the tunnel is not paused for it.
        if (s->link != nullptr)
            vn_link_resume(s->link);
        return 0;
    }
    return r < 0 ? r : 0;
}

static int write_local_copy(tcp_session *s, const uint8_t *data, uint64_t len)
{
    uint8_t *block = static_cast<uint8_t *>(malloc(len));
    memcpy(block, data, len);
    return write_local(s, block, block, len);
}

// The HTTP CONNECT answer for a SOCKS5 code: timeouts are the gateway's 504,
// every other failure a 502 that names it.
static void send_http_reply(tcp_session *s, uint8_t rep, const char *why)
{
    if (rep == VN_SOCKS5_REP_SUCCEEDED) {
        static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        write_local_copy(s, reinterpret_cast<const uint8_t *>(ok), sizeof ok - 1);
        return;
    }
    char message[400];
    snprintf(message, sizeof message, "velnor-client: CONNECT %s:%u failed: %s", s->host, s->port, why);
    vn_buffer *out = vn_buffer_new(512);
    bool timeout = rep == VN_SOCKS5_REP_TTL_EXPIRED;
    vn_http_write_error(timeout ? 504 : 502, timeout ? "Gateway Timeout" : "Bad Gateway", message, "", out);
    write_local_copy(s, out->data, out->size);
    vn_buffer_free(out);
}

static void send_socks_reply(tcp_session *s, uint8_t rep, const char *why = "")
{
    if (!s->socks_pending)
        return;
    s->socks_pending = false;
    if (s->timer != nullptr)
        uv_timer_stop(s->timer);
    if (s->reply_kind == VN_SESSION_REPLY_HTTP) {
        send_http_reply(s, rep, why);
        return;
    }
    uint8_t out[VN_SOCKS5_REPLY_MAX];
    size_t n = vn_socks5_build_reply(out, rep, nullptr);
    write_local_copy(s, out, n);
}

static void on_shutdown_done(uv_shutdown_t *req, int status)
{
    tcp_session *s = static_cast<tcp_session *>(req->handle->data);
    free(req);
    if (s == nullptr)
        return;
    s->shutdown_done = true;
    if (status < 0 && status != UV_ECANCELED)
        session_log(s, VN_LOG_VERBOSE, "Local shutdown failed: %s", uv_strerror(status));
    // The local program may still be sending; the session ends with its end of stream.
    if (s->up_done && s->link == nullptr)
        session_close(s, false);
}

static void shutdown_local(tcp_session *s)
{
    if (s->local_shutdown)
        return;
    s->local_shutdown = true;
    uv_shutdown_t *req = static_cast<uv_shutdown_t *>(malloc(sizeof *req));
    if (uv_shutdown(req, reinterpret_cast<uv_stream_t *>(s->local), on_shutdown_done) < 0) {
        free(req);
        s->shutdown_done = true;
    }
}

// Both directions ended: the tunnel is free for the next request.
static void maybe_finish(tcp_session *s)
{
    if (!s->up_done || !s->down_done)
        return;
    if (s->link != nullptr) {
        vn_link *link = s->link;
        s->link = nullptr;
        if (s->command == VN_COMMAND_CONNECT_REUSE && s->reply_seen)
            vn_pool_put(link);
        else
            vn_link_close(link);
    }
    if (s->shutdown_done)
        session_close(s, false);
}

// Stops taking local input and closes once what was written has gone out
// and the local write side is shut down.
static void end_gracefully(tcp_session *s)
{
    s->up_done = true;
    uv_read_stop(reinterpret_cast<uv_stream_t *>(s->local));
    shutdown_local(s);
    if (s->shutdown_done)
        session_close(s, false);
}

static void on_local_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);

static void on_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    *buf = uv_buf_init(read_buffer, READ_BUFFER_SIZE);
}

static void read_local(tcp_session *s)
{
    s->local_paused = false;
    uv_read_start(reinterpret_cast<uv_stream_t *>(s->local), on_alloc, on_local_read);
}

static void pause_local(tcp_session *s)
{
    s->local_paused = true;
    uv_read_stop(reinterpret_cast<uv_stream_t *>(s->local));
}

static bool send_request(tcp_session *s)
{
    uint8_t header[3 + 255 + 1 + 255 + 2];
    int64_t n =
        vn_client_encode_request(s->command, vn_client_config.user, s->host, s->port, header, sizeof header);
    if (n < 0) {
        session_log(s, VN_LOG_WARN, "Request for %s:%u cannot be encoded", s->host, s->port);
        return false;
    }
    return vn_link_send(s->link, header, static_cast<uint64_t>(n)) == 0;
}

static void attach_link(tcp_session *s)
{
    vn_link *link = vn_client_config.reuse ? vn_pool_take() : nullptr;
    if (link != nullptr)
        vn_link_attach(link, s, &LINK_EVENTS);
    else
        link = vn_link_open(s, &LINK_EVENTS);
    s->link = link;
    session_log(s, VN_LOG_VERBOSE, "%s %s:%u on tunnel %lu%s",
                s->command == VN_COMMAND_CONNECT_REUSE ? "CONNECT (reuse)" : "CONNECT", s->host, s->port,
                static_cast<unsigned long>(vn_link_id(link)), vn_link_reused(link) ? " (reused)" : "");
}

static void on_local_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    tcp_session *s = static_cast<tcp_session *>(stream->data);
    if (s == nullptr || nread == 0)
        return;
    if (nread == UV_EOF) {
        uv_read_stop(stream);
        s->up_done = true;
        if (s->link == nullptr) { // the tunnel ended already; only our shutdown was pending
            if (s->shutdown_done)
                session_close(s, false);
            return;
        }
        if (vn_link_send(s->link, nullptr, 0) < 0) {
            s->link = nullptr;
            session_close(s, true);
            return;
        }
        maybe_finish(s);
        return;
    }
    if (nread < 0) {
        session_log(s, nread == UV_ECONNRESET ? VN_LOG_VERBOSE : VN_LOG_WARN, "Local socket read error: %s",
                    uv_err_name(static_cast<int>(nread)));
        session_close(s, true);
        return;
    }
    if (s->link == nullptr) {
        // The request is over (a plain connect whose destination ended): what
        // the local program still sends has nowhere to go.
        return;
    }
    s->payload_sent = true;
    s->up_bytes += static_cast<uint64_t>(nread);
    if (vn_link_send(s->link, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint64_t>(nread)) <
        0) {
        s->link = nullptr;
        session_close(s, true);
        return;
    }
    if (vn_link_busy(s->link))
        pause_local(s);
}

static void on_link_drain(void *owner)
{
    tcp_session *s = static_cast<tcp_session *>(owner);
    if (s->local_paused && !s->up_done)
        read_local(s);
}

static void deliver_down(tcp_session *s, uint8_t *block, const uint8_t *data, uint64_t len)
{
    if (len == 0 || s->local_shutdown) {
        free(block);
        return;
    }
    s->down_bytes += len;
    if (write_local(s, block, data, len) < 0) {
        session_close(s, true);
        return;
    }
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(s->local)) > 0)
        vn_link_pause(s->link);
}

// The server refused the request: a SOCKS5 client gets the mapped reply, a
// port-forward client a reset.
static void on_error_reply(tcp_session *s, const vn_client_reply &reply)
{
    session_log(s, VN_LOG_INFO, "CONNECT %s:%u failed: %s (code %u)", s->host, s->port, reply.message,
                reply.code);
    vn_link *link = s->link;
    s->link = nullptr;
    vn_link_close(link);
    if (reply.code == VN_ERROR_REMOTE_EOF) {
        // The destination accepted and closed without a byte: a clean, empty stream.
        s->reply_seen = true;
        send_socks_reply(s, VN_SOCKS5_REP_SUCCEEDED);
        s->down_done = true;
        end_gracefully(s);
        return;
    }
    if (s->socks_pending) {
        // A destination that timed out is the one failure HTTP clients see
        // as 504; SOCKS5 keeps its host-unreachable code for it.
        uint8_t rep = vn_socks5_rep_from_server_error(reply.code);
        if (s->reply_kind == VN_SESSION_REPLY_HTTP && reply.code == 5)
            rep = VN_SOCKS5_REP_TTL_EXPIRED;
        send_socks_reply(s, rep, reply.message);
        end_gracefully(s);
        return;
    }
    session_close(s, true);
}

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t, int32_t *lengths)
{
    tcp_session *s = static_cast<tcp_session *>(owner);
    free(lengths);
    if (s->reply_seen) {
        deliver_down(s, data, data, len);
        return;
    }
    // Gather the reply: 0x00 comes with the destination's first bytes; an
    // error reply may in principle be split across reads.
    if (s->reply_len == 0 && data[0] == VN_REPLY_TUNNEL) {
        s->reply_seen = true;
        send_socks_reply(s, VN_SOCKS5_REP_SUCCEEDED);
        deliver_down(s, data, data + 1, len - 1);
        return;
    }
    uint64_t take = len < sizeof s->reply - s->reply_len ? len : sizeof s->reply - s->reply_len;
    memcpy(s->reply + s->reply_len, data, take);
    s->reply_len = static_cast<uint16_t>(s->reply_len + take);
    free(data);
    vn_client_reply reply;
    vn_client_reply_result r = vn_client_decode_reply(s->reply, s->reply_len, &reply);
    if (r == VN_CLIENT_REPLY_NEED_MORE)
        return;
    if (r == VN_CLIENT_REPLY_OK && reply.type == VN_REPLY_ERROR) {
        on_error_reply(s, reply);
        return;
    }
    session_log(s, VN_LOG_WARN, "Unexpected reply 0x%02x from the server", s->reply[0]);
    if (s->socks_pending)
        send_socks_reply(s, VN_SOCKS5_REP_GENERAL_FAILURE);
    session_close(s, true);
}

static void on_link_eof(void *owner)
{
    tcp_session *s = static_cast<tcp_session *>(owner);
    if (!s->reply_seen) {
        // Ended before any reply: only after our own end of stream while the
        // server was still connecting. Nothing came back; the stream is empty.
        s->reply_seen = true;
        send_socks_reply(s, VN_SOCKS5_REP_GENERAL_FAILURE);
    }
    s->down_done = true;
    shutdown_local(s);
    maybe_finish(s);
}

static void on_link_error(void *owner, int status)
{
    tcp_session *s = static_cast<tcp_session *>(owner);
    bool reused = s->link != nullptr && vn_link_reused(s->link);
    s->link = nullptr;
    // A pooled tunnel the server had closed: nothing of ours reached a
    // destination, so the request goes out again on a fresh tunnel.
    if (reused && !s->reply_seen && !s->payload_sent && !s->retried) {
        s->retried = true;
        session_log(s, VN_LOG_VERBOSE, "Reused tunnel failed (%s); retrying on a new one",
                    uv_err_name(status));
        s->link = vn_link_open(s, &LINK_EVENTS);
        if (!send_request(s) || (s->up_done && vn_link_send(s->link, nullptr, 0) < 0)) {
            s->link = nullptr;
            session_close(s, true);
        }
        return;
    }
    if (status == UV_EOF && s->reply_seen && s->command == VN_COMMAND_CONNECT) {
        // A plain connect ends with the connection when the destination ends.
        s->down_done = true;
        end_gracefully(s);
        return;
    }
    if (!s->reply_seen)
        session_log(s, VN_LOG_WARN, "CONNECT %s:%u failed: %s", s->host, s->port, vn_link_strerror(status));
    if (s->socks_pending) {
        uint8_t rep = s->reply_kind == VN_SESSION_REPLY_HTTP && status == UV_ETIMEDOUT
                          ? VN_SOCKS5_REP_TTL_EXPIRED
                          : VN_SOCKS5_REP_GENERAL_FAILURE;
        send_socks_reply(s, rep, vn_link_strerror(status));
        end_gracefully(s);
        return;
    }
    session_close(s, true);
}

// The request has left on a new tunnel: without a configured wait, the
// local program hears success now and a later failure closes its connection.
static void on_link_connected(void *owner)
{
    tcp_session *s = static_cast<tcp_session *>(owner);
    if (s->socks_pending && s->timer == nullptr)
        send_socks_reply(s, VN_SOCKS5_REP_SUCCEEDED);
}

static void on_socks_wait(uv_timer_t *timer)
{
    tcp_session *s = static_cast<tcp_session *>(timer->data);
    if (s == nullptr)
        return;
    send_socks_reply(s, VN_SOCKS5_REP_SUCCEEDED);
}

void vn_tcp_session_start(uv_tcp_t *local, const char *host, uint16_t port, vn_session_reply reply,
                          const uint8_t *early, size_t early_len)
{
    tcp_session *s = static_cast<tcp_session *>(calloc(1, sizeof *s));
    s->id = ++session_counter;
    s->local = local;
    local->data = s;
    snprintf(s->host, sizeof s->host, "%s", host);
    s->port = port;
    s->command = vn_client_config.reuse ? VN_COMMAND_CONNECT_REUSE : VN_COMMAND_CONNECT;
    attach_link(s);
    if (!send_request(s)) {
        session_close(s, true);
        return;
    }
    s->reply_kind = reply;
    if (reply != VN_SESSION_REPLY_NONE) {
        s->socks_pending = true;
        if (vn_client_config.socks5_connect_wait_ms == 0) {
            // A pooled tunnel is up and the request has left: answer now;
            // a new one answers from on_link_connected.
            if (vn_link_connected(s->link))
                send_socks_reply(s, VN_SOCKS5_REP_SUCCEEDED);
        } else {
            s->timer = static_cast<uv_timer_t *>(malloc(sizeof *s->timer));
            uv_timer_init(uv_default_loop(), s->timer);
            s->timer->data = s;
            uv_timer_start(s->timer, on_socks_wait, vn_client_config.socks5_connect_wait_ms, 0);
        }
    }
    if (early_len > 0) {
        s->payload_sent = true;
        s->up_bytes += early_len;
        if (vn_link_send(s->link, early, early_len) < 0) {
            s->link = nullptr;
            session_close(s, true);
            return;
        }
    }
    read_local(s);
}

// --- `tunnel` listeners --------------------------------------------------

static void on_forward_connection(uv_stream_t *server, int status)
{
    const vn_forward_spec *spec = static_cast<const vn_forward_spec *>(server->data);
    uv_tcp_t *local = vn_accept_tcp(server, status, "forward");
    if (local == nullptr)
        return;
    vn_tcp_session_start(local, spec->host, spec->port, VN_SESSION_REPLY_NONE, nullptr, 0);
}

int vn_forward_listen(const vn_forward_spec *spec)
{
    char what[300];
    snprintf(what, sizeof what, "TCP forward to %s:%u", spec->host, spec->port);
    return vn_listen_tcp(reinterpret_cast<const sockaddr *>(&spec->local),
                         const_cast<vn_forward_spec *>(spec), on_forward_connection, what);
}
