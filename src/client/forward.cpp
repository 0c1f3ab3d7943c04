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

#include "client/client_workers.h"
#include "client/listen.h"
#include "client/pool.h"
#include "client/session.h"
#include "common/log.h"
#include "wire/request.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

struct tcp_session {
    vn_session s;                      // first: the owner is the record
    uv_timer_t *wait;                  // the reply wait (also s.timer), or null
    const vn_connect_replies *replies; // the front's answers; null for a port forward
    bool reply_pending;                // the front's answer is still owed
    bool up_done;                      // local end of stream; end-of-stream chunk sent
    bool down_done;                    // the server ended its direction
    bool local_shutdown;               // shutdown of the local write side requested
    bool shutdown_done;                // ... and completed
    void (*closed_hook)();             // the front's `closed`, from the start on; may be null
};

static void on_closed(void *owner)
{
    auto *t = static_cast<tcp_session *>(owner);
    vn_session_log(&t->s, VN_LOG_INFO, "%s:%u closed. UP: %lu. DOWN: %lu", t->s.host, t->s.port,
                   static_cast<unsigned long>(t->s.up_bytes), static_cast<unsigned long>(t->s.down_bytes));
    void (*closed)() = t->closed_hook;
    free(t);
    if (closed != nullptr)
        closed();
}

static void reply_succeeded(tcp_session *t)
{
    if (!t->reply_pending)
        return;
    t->reply_pending = false;
    if (t->wait != nullptr)
        uv_timer_stop(t->wait);
    t->replies->succeeded(&t->s);
}

static void reply_failed(tcp_session *t, const vn_client_reply *reply, int status, const char *why)
{
    if (!t->reply_pending)
        return;
    t->reply_pending = false;
    if (t->wait != nullptr)
        uv_timer_stop(t->wait);
    t->replies->failed(&t->s, reply, status, why);
}

static void on_shutdown_done(uv_shutdown_t *req, int status)
{
    auto *s = static_cast<vn_session *>(req->handle->data);
    free(req);
    if (s == nullptr)
        return;
    auto *t = static_cast<tcp_session *>(s->owner);
    t->shutdown_done = true;
    if (status < 0 && status != UV_ECANCELED)
        vn_session_log(s, VN_LOG_VERBOSE, "Local shutdown failed: %s", uv_strerror(status));
    // The local program may still be sending; the session ends with its end of stream.
    if (t->up_done && s->link == nullptr)
        vn_session_close(s, false);
}

static void shutdown_local(tcp_session *t)
{
    if (t->local_shutdown)
        return;
    t->local_shutdown = true;
    auto *req = static_cast<uv_shutdown_t *>(malloc(sizeof(uv_shutdown_t)));
    if (uv_shutdown(req, reinterpret_cast<uv_stream_t *>(t->s.local), on_shutdown_done) < 0) {
        free(req);
        t->shutdown_done = true;
    }
}

// Both directions ended: the tunnel is free for the next request.
static void maybe_finish(tcp_session *t)
{
    if (!t->up_done || !t->down_done)
        return;
    if (t->s.link != nullptr) {
        vn_link *link = t->s.link;
        t->s.link = nullptr;
        if (t->s.command == VN_COMMAND_CONNECT_REUSE && t->s.reply_seen)
            vn_pool_put(link);
        else
            vn_link_close(link);
    }
    if (t->shutdown_done)
        vn_session_close(&t->s, false);
}

// Stops taking local input and closes once what was written has gone out
// and the local write side is shut down.
static void end_gracefully(tcp_session *t)
{
    t->up_done = true;
    vn_session_pause_local(&t->s);
    shutdown_local(t);
    if (t->shutdown_done)
        vn_session_close(&t->s, false);
}

static bool send_request(tcp_session *t)
{
    uint8_t header[VN_REQUEST_MAX];
    int64_t n = vn_session_encode_request(&t->s, header);
    if (n < 0) {
        vn_session_log(&t->s, VN_LOG_WARN, "Request for %s:%u cannot be encoded", t->s.host, t->s.port);
        return false;
    }
    return vn_session_send(&t->s, header, static_cast<uint64_t>(n), true);
}

// One local read (or its end, or error) on its way to the tunnel. False when
// the session was closed meanwhile.
static bool relay_local(tcp_session *t, ssize_t nread, const uv_buf_t *buf)
{
    vn_session *s = &t->s;
    if (nread == UV_EOF) {
        vn_session_pause_local(s);
        t->up_done = true;
        if (s->link == nullptr) { // the tunnel ended already; only our shutdown was pending
            if (t->shutdown_done) {
                vn_session_close(s, false);
                return false;
            }
            return true;
        }
        if (!vn_session_send_eof(s)) {
            vn_session_close(s, true);
            return false;
        }
        // maybe_finish may close the session; the caller only reads on when it stays.
        bool closes = t->down_done && t->shutdown_done;
        maybe_finish(t);
        return !closes;
    }
    if (nread < 0) {
        vn_session_log(s, nread == UV_ECONNRESET ? VN_LOG_VERBOSE : VN_LOG_WARN,
                       "Local socket read error: %s", uv_err_name(static_cast<int>(nread)));
        vn_session_close(s, true);
        return false;
    }
    if (s->link == nullptr) {
        // The request is over (a plain connect whose destination ended): what
        // the local program still sends has nowhere to go.
        return true;
    }
    s->up_bytes += static_cast<uint64_t>(nread);
    // Payload may have reached the destination: the request is never sent twice.
    if (!vn_session_send(s, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint64_t>(nread),
                         false)) {
        vn_session_close(s, true);
        return false;
    }
    if (vn_link_busy(s->link))
        vn_session_pause_local(s);
    return true;
}

static void on_local_read(void *owner, ssize_t nread, const uv_buf_t *buf)
{
    (void)relay_local(static_cast<tcp_session *>(owner), nread, buf);
}

static void on_drain(void *owner)
{
    auto *t = static_cast<tcp_session *>(owner);
    if (!t->up_done)
        vn_session_resume_local(&t->s);
}

static void on_data(void *owner, uint8_t *block, const uint8_t *data, uint64_t len)
{
    auto *t = static_cast<tcp_session *>(owner);
    reply_succeeded(t);
    if (len == 0 || t->local_shutdown) {
        free(block);
        return;
    }
    t->s.down_bytes += len;
    if (vn_session_write(&t->s, block, data, len) < 0)
        vn_session_close(&t->s, true);
}

// The server refused the request: a front that owes an answer gets it, a
// port-forward client a reset.
static void on_refused(void *owner, const vn_client_reply *reply)
{
    auto *t = static_cast<tcp_session *>(owner);
    vn_session_log(&t->s, VN_LOG_INFO,
                   "CONNECT %s:%u failed: the velnor server could not reach it: %s (code %u)", t->s.host,
                   t->s.port, reply->message, reply->code);
    if (reply->code == VN_ERROR_REMOTE_EOF) {
        // The destination accepted and closed without a byte: a clean, empty stream.
        t->s.reply_seen = true;
        reply_succeeded(t);
        t->down_done = true;
        end_gracefully(t);
        return;
    }
    if (t->reply_pending) {
        reply_failed(t, reply, 0, reply->message);
        end_gracefully(t);
        return;
    }
    vn_session_close(&t->s, true);
}

static void on_bad_reply(void *owner, uint8_t first)
{
    auto *t = static_cast<tcp_session *>(owner);
    vn_session_log(&t->s, VN_LOG_WARN, "Unexpected reply 0x%02x from the server", first);
    reply_failed(t, nullptr, 0, "");
    vn_session_close(&t->s, true);
}

static void on_eof(void *owner)
{
    auto *t = static_cast<tcp_session *>(owner);
    if (!t->s.reply_seen) {
        // Ended before any reply: only after our own end of stream while the
        // server was still connecting. Nothing came back; the stream is empty.
        t->s.reply_seen = true;
        reply_failed(t, nullptr, 0, "");
    }
    t->down_done = true;
    shutdown_local(t);
    maybe_finish(t);
}

static void on_failed(void *owner, int status)
{
    auto *t = static_cast<tcp_session *>(owner);
    if (status == UV_EOF && t->s.reply_seen && t->s.command == VN_COMMAND_CONNECT) {
        // A plain connect ends with the connection when the destination ends.
        t->down_done = true;
        end_gracefully(t);
        return;
    }
    if (!t->s.reply_seen) {
        // The tunnel to the velnor server failed, not the destination: the
        // line names the server so that nobody blames the site.
        char server[340];
        vn_session_failed_server_text(&t->s, server, sizeof server);
        vn_session_log(&t->s, VN_LOG_WARN, "CONNECT %s:%u through %s failed: %s", t->s.host, t->s.port,
                       server, vn_link_strerror(status));
    }
    if (t->reply_pending) {
        reply_failed(t, nullptr, status, vn_link_strerror(status));
        end_gracefully(t);
        return;
    }
    vn_session_close(&t->s, true);
}

// The request has left on a new tunnel: without a configured wait, the
// local program hears success now and a later failure closes its connection.
static void on_connected(void *owner)
{
    auto *t = static_cast<tcp_session *>(owner);
    if (t->wait == nullptr)
        reply_succeeded(t);
}

static void on_reply_wait(uv_timer_t *timer)
{
    auto *t = static_cast<tcp_session *>(timer->data);
    if (t != nullptr)
        reply_succeeded(t);
}

static const vn_session_events EVENTS = {on_data,       on_refused, on_bad_reply, on_eof,       on_failed,
                                         on_local_read, on_closed,  on_drain,     on_connected, nullptr};

// Reads what the local program has sent so far into the held batch and
// writes it out with the request. False when the session was closed.
static bool send_with_request(tcp_session *t)
{
    uv_buf_t buf;
    ssize_t n = vn_session_read_now(&t->s, &buf);
    if (n != 0 && !relay_local(t, n, &buf))
        return false;
    if (t->s.link != nullptr && vn_link_release(t->s.link) < 0) {
        t->s.link = nullptr;
        vn_session_close(&t->s, true);
        return false;
    }
    return true;
}

void vn_tcp_session_start(uv_tcp_t *local, const char *host, uint16_t port, const vn_connect_replies *replies,
                          const uint8_t *early, size_t early_len)
{
    auto *t = static_cast<tcp_session *>(calloc(1, sizeof(tcp_session)));
    vn_session *s = &t->s;
    static std::atomic<uint64_t> counter;
    vn_session_init(s, "session", ++counter, local, t, &EVENTS);
    t->closed_hook = replies != nullptr ? replies->closed : nullptr;
    snprintf(s->host, sizeof s->host, "%s", host);
    s->port = port;
    vn_session_attach(s, vn_client_config.reuse ? VN_COMMAND_CONNECT_REUSE : VN_COMMAND_CONNECT);
    vn_session_log(s, VN_LOG_VERBOSE, "%s %s:%u on tunnel %lu%s",
                   s->command == VN_COMMAND_CONNECT_REUSE ? "CONNECT (reuse)" : "CONNECT", s->host, s->port,
                   static_cast<unsigned long>(vn_link_id(s->link)),
                   vn_link_reused(s->link) ? " (reused)" : "");
    // A pooled tunnel is up: the request would leave alone now and the
    // local program's first bytes, usually there already, a loop turn later.
    // Holding the request and reading them at once makes that one write.
    bool first_with_request = replies == nullptr && early_len == 0 && vn_link_connected(s->link);
    if (first_with_request)
        vn_link_hold(s->link);
    if (!send_request(t)) {
        vn_session_close(s, true);
        return;
    }
    if (first_with_request && !send_with_request(t))
        return;
    t->replies = replies;
    if (replies != nullptr) {
        t->reply_pending = true;
        if (vn_client_config.socks5_connect_wait_ms == 0) {
            // A pooled tunnel is up and the request has left: answer now;
            // a new one answers from on_connected.
            if (vn_link_connected(s->link))
                reply_succeeded(t);
        } else {
            t->wait = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
            uv_timer_init(vn_client_loop(), t->wait);
            t->wait->data = t;
            s->timer = t->wait;
            uv_timer_start(t->wait, on_reply_wait, vn_client_config.socks5_connect_wait_ms, 0);
        }
    }
    if (early_len > 0) {
        s->up_bytes += early_len;
        if (!vn_session_send(s, early, early_len, false)) {
            vn_session_close(s, true);
            return;
        }
    }
    vn_session_resume_local(s);
}

// --- `tunnel` listeners --------------------------------------------------

static void on_forward_connection(uv_stream_t *server, int status)
{
    const vn_forward_spec *spec = static_cast<const vn_forward_spec *>(server->data);
    uv_tcp_t *local = vn_accept_tcp(server, status, "forward");
    if (local == nullptr)
        return;
    vn_tcp_session_start(local, spec->host, spec->port, nullptr, nullptr, 0);
}

int vn_forward_listen(const vn_forward_spec *spec)
{
    char what[300];
    snprintf(what, sizeof what, "TCP forward to %s:%u", spec->host, spec->port);
    return vn_listen_tcp(reinterpret_cast<const sockaddr *>(&spec->local),
                         const_cast<vn_forward_spec *>(spec), on_forward_connection, what);
}
