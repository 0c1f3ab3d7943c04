// SOCKS5 handshake on accepted connections, up to the hand-over of the
// connection to a TCP session (CONNECT) or a UDP association.
#include "client/socks5_server.h"
#include "metrics/client_metrics.h"

#include "client/client_workers.h"
#include "client/direct.h"
#include "client/forward.h"
#include "client/listen.h"
#include "client/proxy_auth.h"
#include "client/route.h"
#include "client/session.h"
#include "client/socks5.h"
#include "client/socks5_udp.h"
#include "common/handle.h"
#include "common/log.h"

#include <cstdlib>
#include <cstring>
#include <uv.h>

static const char *TAG = "socks5";
// A handshake that has not finished by then is dropped.
static constexpr uint64_t HANDSHAKE_TIMEOUT_MS = 30000;

struct socks_conn {
    uv_tcp_t *tcp;     // owned until handed over
    uv_timer_t *timer; // owned; handshake timeout
    bool greeted;      // method chosen; credentials or the request come next
    bool authed;       // credentials accepted, or none asked for
    bool closing;      // a final reply is being written
    size_t len;
    // A greeting, credentials, a request and a few pipelined bytes.
    uint8_t buf[2 + 255 + 3 + 255 + 255 + 4 + 1 + 255 + 2 + 256];
};

struct reply_write {
    uv_write_t req;
    uint8_t data[VN_SOCKS5_REPLY_MAX];
    bool close_after;
};

static void release_conn(socks_conn *c)
{
    vn_handle_close(c->timer);
    free(c);
}

static void close_conn(socks_conn *c)
{
    vn_handle_close(c->tcp);
    release_conn(c);
}

static void on_reply_written(uv_write_t *req, int)
{
    reply_write *w = reinterpret_cast<reply_write *>(req);
    if (w->close_after && !uv_is_closing(reinterpret_cast<uv_handle_t *>(req->handle))) {
        socks_conn *c = static_cast<socks_conn *>(req->handle->data);
        if (c != nullptr)
            close_conn(c);
        else
            uv_close(reinterpret_cast<uv_handle_t *>(req->handle), vn_handle_free);
    }
    free(w);
}

static void send_bytes(socks_conn *c, const uint8_t *data, size_t len, bool close_after)
{
    reply_write *w = static_cast<reply_write *>(malloc(sizeof *w));
    memcpy(w->data, data, len);
    w->close_after = close_after;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(w->data), static_cast<unsigned int>(len));
    if (uv_write(&w->req, reinterpret_cast<uv_stream_t *>(c->tcp), &buf, 1, on_reply_written) < 0) {
        // The caller still holds the record: stop here and let the handshake
        // timer close the connection.
        free(w);
        c->closing = true;
        uv_read_stop(reinterpret_cast<uv_stream_t *>(c->tcp));
        return;
    }
    if (close_after) {
        c->closing = true;
        uv_read_stop(reinterpret_cast<uv_stream_t *>(c->tcp));
    }
}

static void refuse(socks_conn *c, uint8_t rep)
{
    uint8_t out[VN_SOCKS5_REPLY_MAX];
    size_t n = vn_socks5_build_reply(out, rep, nullptr);
    send_bytes(c, out, n, true);
}

// The SOCKS5 reply a CONNECT owes: success, or the code mapped from the
// server's error (a failed tunnel is a general failure).
static void socks5_reply(vn_session *s, uint8_t rep)
{
    uint8_t out[VN_SOCKS5_REPLY_MAX];
    size_t n = vn_socks5_build_reply(out, rep, nullptr);
    (void)vn_session_write_copy(s, out, n);
}

static void socks5_succeeded(vn_session *s)
{
    socks5_reply(s, VN_SOCKS5_REP_SUCCEEDED);
}

static void socks5_failed(vn_session *s, const vn_client_reply *reply, int, const char *)
{
    uint8_t rep = VN_SOCKS5_REP_GENERAL_FAILURE;
    if (reply != nullptr)
        rep = vn_socks5_rep_from_server_error(reply->code);
    socks5_reply(s, rep);
}

static const vn_connect_replies SOCKS5_REPLIES = {socks5_succeeded, socks5_failed};

// How a phase of the handshake ended.
enum phase_result : uint8_t {
    PHASE_DONE = 0, // its message was taken: on to the next phase
    PHASE_WAIT = 1, // more bytes are needed, or a final reply is on its way; the record stays
    PHASE_GONE = 2, // the record is gone (closed or handed over)
};

static void consume(socks_conn *c, size_t used)
{
    memmove(c->buf, c->buf + used, c->len - used);
    c->len -= used;
}

// The greeting: choose no authentication, or user/password when the proxy asks for credentials.
static phase_result on_greeting(socks_conn *c)
{
    size_t used;
    bool no_auth;
    int r = vn_socks5_parse_greeting(c->buf, c->len, &used, &no_auth);
    if (r == VN_SOCKS5_NEED_MORE)
        return PHASE_WAIT;
    if (r != VN_SOCKS5_OK) {
        vn_log(TAG, VN_LOG_VERBOSE, "Not a SOCKS5 greeting; connection closed");
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_MALFORMED]);
        close_conn(c);
        return PHASE_GONE;
    }
    bool need_auth = vn_proxy_auth_required();
    if (need_auth ? !vn_socks5_greeting_offers(c->buf, c->len, VN_SOCKS5_METHOD_USER_PASSWORD) : !no_auth) {
        vn_log(TAG, VN_LOG_VERBOSE,
               need_auth ? "SOCKS5 client offers no user/password authentication"
                         : "SOCKS5 client offers no method without authentication");
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_REFUSED]);
        const uint8_t none[2] = {5, VN_SOCKS5_METHOD_UNACCEPTABLE};
        send_bytes(c, none, 2, true);
        return PHASE_WAIT;
    }
    const uint8_t chosen[2] = {5, need_auth ? VN_SOCKS5_METHOD_USER_PASSWORD : VN_SOCKS5_METHOD_NONE};
    send_bytes(c, chosen, 2, false);
    consume(c, used);
    c->greeted = true;
    c->authed = !need_auth;
    return PHASE_DONE;
}

// The user/password request, when the greeting chose it.
static phase_result on_credentials(socks_conn *c)
{
    size_t used;
    const char *user, *password;
    size_t user_len, password_len;
    int r = vn_socks5_parse_user_password(c->buf, c->len, &used, &user, &user_len, &password, &password_len);
    if (r == VN_SOCKS5_NEED_MORE)
        return PHASE_WAIT;
    if (r != VN_SOCKS5_OK) {
        vn_log(TAG, VN_LOG_VERBOSE, "Malformed SOCKS5 user/password request; connection closed");
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_MALFORMED]);
        close_conn(c);
        return PHASE_GONE;
    }
    sockaddr_storage peer{};
    int peer_len = sizeof peer;
    bool known = uv_tcp_getpeername(c->tcp, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0;
    if (!vn_proxy_auth_attempt(known ? reinterpret_cast<const sockaddr *>(&peer) : nullptr, "SOCKS5",
                               uv_now(vn_client_loop()), user, user_len, password, password_len)) {
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_AUTH_FAILED]);
        const uint8_t refused[2] = {1, 1};
        send_bytes(c, refused, 2, true);
        return PHASE_WAIT;
    }
    const uint8_t accepted[2] = {1, 0};
    send_bytes(c, accepted, 2, false);
    consume(c, used);
    c->authed = true;
    return PHASE_DONE;
}

// The request: a CONNECT becomes a TCP session, a UDP ASSOCIATE an
// association; anything else is refused.
static phase_result on_request(socks_conn *c)
{
    size_t used;
    uint8_t cmd = 0, rep = 0;
    vn_socks5_target target;
    int r = vn_socks5_parse_request(c->buf, c->len, &used, &cmd, &target, &rep);
    if (r == VN_SOCKS5_NEED_MORE)
        return PHASE_WAIT;
    if (r == VN_SOCKS5_FAIL) {
        vn_log(TAG, VN_LOG_VERBOSE, "Malformed SOCKS5 request; connection closed");
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_MALFORMED]);
        close_conn(c);
        return PHASE_GONE;
    }
    if (r == VN_SOCKS5_REFUSE) {
        vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 request refused with code %u", rep);
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_REFUSED]);
        refuse(c, rep);
        return PHASE_WAIT;
    }
    uv_tcp_t *tcp = c->tcp;
    switch (cmd) {
    case VN_SOCKS5_CMD_CONNECT: {
        vn_route_action route = vn_route_decide(vn_route_active(), target.host, target.port);
        if (route == VN_ROUTE_BLOCK) {
            vn_log(TAG, VN_LOG_VERBOSE, "CONNECT %s:%u blocked by the routing rules", target.host,
                   target.port);
            vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_REFUSED]);
            refuse(c, VN_SOCKS5_REP_NOT_ALLOWED);
            return PHASE_WAIT;
        }
        uv_read_stop(reinterpret_cast<uv_stream_t *>(tcp));
        tcp->data = nullptr;
        uint8_t early[sizeof c->buf];
        size_t early_len = c->len - used;
        memcpy(early, c->buf + used, early_len);
        release_conn(c);
        vn_log(TAG, VN_LOG_VERBOSE, "CONNECT %s:%u", target.host, target.port);
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_CONNECT]);
        vn_route_connect(route, tcp, target.host, target.port, &SOCKS5_REPLIES, early, early_len);
        return PHASE_GONE;
    }
    case VN_SOCKS5_CMD_UDP_ASSOCIATE:
        uv_read_stop(reinterpret_cast<uv_stream_t *>(tcp));
        tcp->data = nullptr;
        release_conn(c);
        vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_UDP_ASSOCIATE]);
        vn_socks5_udp_associate(tcp, &target);
        return PHASE_GONE;
    case VN_SOCKS5_CMD_BIND: break;
    }
    vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 command %u not supported", cmd);
    vn_inc(vn_cmetrics.socks5_requests[VN_SOCKS5_OUTCOME_REFUSED]);
    refuse(c, VN_SOCKS5_REP_COMMAND_NOT_SUPPORTED);
    return PHASE_WAIT;
}

// Acts on whatever complete messages the buffer holds, phase by phase. False
// when the connection record is gone (closed or handed over).
static bool advance(socks_conn *c)
{
    if (!c->greeted) {
        phase_result r = on_greeting(c);
        if (r != PHASE_DONE)
            return r == PHASE_WAIT;
    }
    if (!c->authed) {
        phase_result r = on_credentials(c);
        if (r != PHASE_DONE)
            return r == PHASE_WAIT;
    }
    return on_request(c) == PHASE_WAIT;
}

static void on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    socks_conn *c = static_cast<socks_conn *>(handle->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(c->buf) + c->len,
                       static_cast<unsigned int>(sizeof c->buf - c->len));
}

static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *)
{
    socks_conn *c = static_cast<socks_conn *>(stream->data);
    if (c == nullptr || nread == 0 || c->closing)
        return;
    if (nread < 0) {
        close_conn(c);
        return;
    }
    c->len += static_cast<size_t>(nread);
    if (!advance(c))
        return;
    // A full buffer that still parses as incomplete cannot be SOCKS5.
    if (!c->closing && c->len == sizeof c->buf) {
        vn_log(TAG, VN_LOG_VERBOSE, "Oversized SOCKS5 handshake; connection closed");
        close_conn(c);
    }
}

static void on_handshake_timeout(uv_timer_t *timer)
{
    socks_conn *c = static_cast<socks_conn *>(timer->data);
    if (c == nullptr)
        return;
    vn_log(TAG, VN_LOG_VERBOSE, "SOCKS5 handshake timed out");
    close_conn(c);
}

static void on_connection(uv_stream_t *server, int status)
{
    uv_tcp_t *tcp = vn_accept_tcp(server, status, TAG);
    if (tcp == nullptr)
        return;
    socks_conn *c = static_cast<socks_conn *>(calloc(1, sizeof *c));
    c->tcp = tcp;
    tcp->data = c;
    c->timer = static_cast<uv_timer_t *>(malloc(sizeof *c->timer));
    uv_timer_init(vn_client_loop(), c->timer);
    c->timer->data = c;
    uv_timer_start(c->timer, on_handshake_timeout, HANDSHAKE_TIMEOUT_MS, 0);
    uv_read_start(reinterpret_cast<uv_stream_t *>(tcp), on_alloc, on_read);
}

int vn_socks5_listen(const sockaddr *addr)
{
    vn_proxy_auth_warn_exposed(addr, "SOCKS5");
    return vn_listen_tcp(addr, nullptr, on_connection, "SOCKS5");
}
