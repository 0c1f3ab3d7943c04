// The HTTP proxy front.
//
// One record per local connection. It reads a request head; a CONNECT is
// answered and handed to a TCP session (forward.h) together with whatever the
// program sent behind it. Any other method needs an absolute "http://" target:
// the request goes out on a tunnel of its own (pooled or new) as a
// connect-with-reuse to the origin, rewritten to origin form with
// "Connection: close", and its body follows as framed by Content-Length or the
// chunked coding. The origin's close ends the response whatever its framing,
// so the tunnel returns to the pool afterwards; the local program learns the
// response's end from its own framing and keeps its connection for the next
// request, unless the response is delimited by the close itself. Bytes a
// program pipelines behind a request wait in `in` until the exchange ends.
#include "client/http_proxy.h"

#include "client/client_config.h"
#include "client/client_workers.h"
#include "client/direct.h"
#include "client/forward.h"
#include "client/http_head.h"
#include "client/listen.h"
#include "client/pool.h"
#include "client/proxy_auth.h"
#include "client/route.h"
#include "client/session.h"
#include "common/log.h"
#include "metrics/client_metrics.h"
#include "wire/request.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sodium.h>
#include <string>

// Pipelined bytes held while an exchange runs before reading pauses.
static constexpr uint64_t HOLD_LIMIT = 65536;

// Local connections open now, CONNECT tunnels they became included: what
// `http-proxy-max-connections` caps.
static std::atomic<uint32_t> open_connections;

static void connection_gone()
{
    open_connections--;
}

enum http_stage : uint8_t {
    STAGE_HEAD = 0, // waiting for a request head
    STAGE_BODY = 1, // forwarding the request body
    STAGE_WAIT = 2, // request sent; the response is being relayed
    STAGE_DONE = 3, // closing: nothing more is read or started
};

struct http_conn {
    vn_session s;  // first: the owner is the record; s.timer is the idle time between requests
    vn_buffer *in; // local bytes not handled yet
    http_stage stage;
    bool local_eof; // the program ended its stream
    // The current exchange (host and port are the session's).
    char method[24];
    bool keep_alive; // the program wants its connection kept
    vn_http_body req_body;
    uint64_t req_left; // VN_HTTP_BODY_LENGTH: body bytes still to forward
    vn_http_chunked req_chunked;
    vn_buffer *resp;   // the response head being gathered; null once written
    bool resp_started; // a response head went to the program
    vn_http_body resp_body;
    uint64_t resp_left;
    vn_http_chunked resp_chunked;
    bool resp_complete;
    bool resp_keep; // the connection stays open after this response
};

static void drop_response_head(http_conn *c)
{
    if (c->resp != nullptr)
        vn_buffer_free(c->resp);
    c->resp = nullptr;
}

static void on_closed(void *owner)
{
    auto *c = static_cast<http_conn *>(owner);
    drop_response_head(c);
    vn_buffer_free(c->in);
    vn_session_log(&c->s, VN_LOG_INFO, "Closed. UP: %lu. DOWN: %lu",
                   static_cast<unsigned long>(c->s.up_bytes), static_cast<unsigned long>(c->s.down_bytes));
    free(c);
    connection_gone();
}

static void on_shutdown_done(uv_shutdown_t *req, int)
{
    auto *s = static_cast<vn_session *>(req->handle->data);
    free(req);
    if (s != nullptr)
        vn_session_close(s, false);
}

static void reply_error(http_conn *c, int status, const char *reason, const char *message,
                        const char *extra = "");

// The connection's one timer: the wait for the next request head, and while a
// body is forwarded, the wait for its next bytes (a body that stalls would
// hold a tunnel and a destination connection for as long as it likes).
static void on_idle(uv_timer_t *timer)
{
    http_conn *c = static_cast<http_conn *>(timer->data);
    if (c == nullptr)
        return;
    if (c->stage == STAGE_HEAD) {
        vn_session_log(&c->s, VN_LOG_VERBOSE, "Idle connection closed");
        vn_session_close(&c->s, false);
    } else if (c->stage == STAGE_BODY) {
        reply_error(c, 408, "Request Timeout", "velnor-client: the request body stalled");
    }
}

static void arm_timer(http_conn *c)
{
    uv_timer_start(c->s.timer, on_idle, vn_client_config.http_proxy_timeout_ms, 0);
}

// Closes once everything written has left: nothing more is read or started.
static void conn_finish(http_conn *c)
{
    if (c->stage == STAGE_DONE)
        return;
    c->stage = STAGE_DONE;
    vn_session_pause_local(&c->s);
    if (c->s.link != nullptr) {
        vn_link_close(c->s.link);
        c->s.link = nullptr;
    }
    auto *req = static_cast<uv_shutdown_t *>(malloc(sizeof(uv_shutdown_t)));
    if (uv_shutdown(req, reinterpret_cast<uv_stream_t *>(c->s.local), on_shutdown_done) < 0) {
        free(req);
        vn_session_close(&c->s, false);
    }
}

// Writes a copy of `len` bytes to the program; the tunnel pauses while the
// socket holds a queue. Returns false when the write failed (record closed).
static bool write_local(http_conn *c, const uint8_t *data, uint64_t len)
{
    if (vn_session_write_copy(&c->s, data, len) == 0)
        return true;
    vn_session_close(&c->s, true);
    return false;
}

// An answer of the proxy itself; the connection closes behind it.
static void reply_error(http_conn *c, int status, const char *reason, const char *message, const char *extra)
{
    vn_session_log(&c->s, status >= 500 ? VN_LOG_WARN : VN_LOG_VERBOSE, "%d %s: %s", status, reason, message);
    if (c->resp_started) {
        // The program is in the middle of a response: only the close can tell it.
        vn_session_close(&c->s, true);
        return;
    }
    vn_buffer *out = vn_buffer_new(512);
    vn_http_write_error(status, reason, message, extra, out);
    bool ok = write_local(c, out->data, out->size);
    vn_buffer_free(out);
    if (ok)
        conn_finish(c);
}

static void resume_local(http_conn *c)
{
    if (c->local_eof || c->stage == STAGE_DONE)
        return;
    vn_session_resume_local(&c->s);
}

// Sends on the current tunnel and keeps the retry copy. False when the
// tunnel failed (the record is closed then).
static bool send_up(http_conn *c, const uint8_t *data, uint64_t len)
{
    if (vn_session_send(&c->s, data, len, true))
        return true;
    reply_error(c, 502, "Bad Gateway", "velnor-client: the tunnel failed while sending the request");
    return false;
}

// Forwards what `in` holds of the request body. False when the record is gone.
static bool forward_body(http_conn *c)
{
    while (c->stage == STAGE_BODY && c->in->size > 0) {
        uint64_t take = 0;
        bool done = false;
        if (c->req_body == VN_HTTP_BODY_LENGTH) {
            take = c->in->size < c->req_left ? c->in->size : c->req_left;
            c->req_left -= take;
            done = c->req_left == 0;
        } else {
            int64_t n = vn_http_chunked_feed(&c->req_chunked, c->in->data, c->in->size, &done);
            if (n < 0) {
                reply_error(c, 400, "Bad Request", "velnor-client: malformed chunked request body");
                return false;
            }
            take = static_cast<uint64_t>(n);
        }
        c->s.up_bytes += take;
        if (c->s.link != nullptr && !send_up(c, c->in->data, take))
            return false;
        vn_buffer_consume(c->in, take);
        if (done) {
            c->stage = STAGE_WAIT;
            uv_timer_stop(c->s.timer);
        }
    }
    if (c->s.link != nullptr && vn_link_busy(c->s.link))
        vn_session_pause_local(&c->s);
    return true;
}

// Opens the exchange's tunnel and sends the request and the rewritten head.
static bool start_exchange(http_conn *c, const vn_http_head *head, std::string_view authority,
                           std::string_view path)
{
    vn_buffer *out = vn_buffer_new(head->length + 256);
    c->s.command = VN_COMMAND_CONNECT_REUSE;
    int64_t n = vn_session_encode_request(&c->s, vn_buffer_extend(out, VN_REQUEST_MAX));
    if (n < 0) {
        vn_buffer_free(out);
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
        reply_error(c, 400, "Bad Request", "velnor-client: the host name is too long");
        return false;
    }
    out->size = static_cast<uint64_t>(n);
    if (vn_http_write_origin_request(head, authority, path, out) != VN_HTTP_OK) {
        vn_buffer_free(out);
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
        reply_error(c, 431, "Request Header Fields Too Large",
                    "velnor-client: request head too large once rewritten for the origin");
        return false;
    }
    vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_FORWARD]);
    c->resp = vn_buffer_new(4096);
    vn_session_attach(&c->s, VN_COMMAND_CONNECT_REUSE);
    vn_session_log(&c->s, VN_LOG_VERBOSE, "%s http://%.*s%.*s on tunnel %lu%s", c->method,
                   static_cast<int>(authority.size()), authority.data(), static_cast<int>(path.size()),
                   path.data(), static_cast<unsigned long>(vn_link_id(c->s.link)),
                   vn_link_reused(c->s.link) ? " (reused)" : "");
    bool ok = send_up(c, out->data, out->size);
    vn_buffer_free(out);
    return ok;
}

static void reset_exchange(http_conn *c)
{
    drop_response_head(c);
    vn_session_end_request(&c->s);
    c->req_body = VN_HTTP_BODY_NONE;
    c->req_left = 0;
    c->req_chunked = vn_http_chunked{};
    c->resp_started = false;
    c->resp_body = VN_HTTP_BODY_NONE;
    c->resp_left = 0;
    c->resp_chunked = vn_http_chunked{};
    c->resp_complete = false;
    c->resp_keep = false;
}

static bool authorized(http_conn *c, const vn_http_head *head)
{
    if (!vn_proxy_auth_required())
        return true;
    const vn_http_field *f = vn_http_find(head, "Proxy-Authorization");
    char user[256], password[256];
    size_t user_len = 0, password_len = 0;
    bool ok = false;
    if (f != nullptr &&
        vn_http_basic_credentials(f->value, user, &user_len, password, &password_len) == VN_HTTP_OK) {
        sockaddr_storage peer{};
        int len = sizeof peer;
        bool known = uv_tcp_getpeername(c->s.local, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
        ok = vn_proxy_auth_attempt(known ? reinterpret_cast<const sockaddr *>(&peer) : nullptr, "HTTP proxy",
                                   uv_now(vn_client_loop()), user, user_len, password, password_len);
        sodium_memzero(password, sizeof password);
    }
    if (ok)
        return true;
    vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_AUTH_FAILED]);
    reply_error(c, 407, "Proxy Authentication Required",
                f == nullptr ? "velnor-client: this proxy asks for a user name and password"
                             : "velnor-client: wrong user name or password",
                "Proxy-Authenticate: Basic realm=\"velnor-client\"\r\n");
    return false;
}

// The answer a CONNECT owes once its session knows: 200, or the gateway's
// 502 or 504 that names the failure.
static void connect_succeeded(vn_session *s)
{
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)vn_session_write_copy(s, reinterpret_cast<const uint8_t *>(ok), sizeof ok - 1);
}

static void connect_failed(vn_session *s, const vn_client_reply *reply, int status, const char *why)
{
    char message[800];
    char server[340];
    vn_session_failed_server_text(s, server, sizeof server);
    if (s->direct)
        snprintf(message, sizeof message, "velnor-client: %s:%u cannot be reached directly: %s", s->host,
                 s->port, why);
    else if (reply == nullptr && status == 0)
        snprintf(message, sizeof message, "velnor-client: CONNECT %s:%u failed: %s", s->host, s->port, why);
    else if (reply != nullptr)
        snprintf(message, sizeof message,
                 "velnor-client: CONNECT %s:%u failed: the velnor server could not reach it: %s", s->host,
                 s->port, why);
    else
        snprintf(message, sizeof message, "velnor-client: CONNECT %s:%u failed: cannot reach %s: %s", s->host,
                 s->port, server, why);
    vn_gateway_status g = vn_session_gateway_status(vn_session_timed_out(reply, status));
    vn_buffer *out = vn_buffer_new(512);
    vn_http_write_error(g.status, g.reason, message, "", out);
    (void)vn_session_write_copy(s, out->data, out->size);
    vn_buffer_free(out);
}

static const vn_connect_replies CONNECT_REPLIES = {connect_succeeded, connect_failed, connection_gone};

// A request the rules send direct owes no answer of its own once connected:
// the origin's response is the answer.
static void forward_succeeded(vn_session *) {}

static const vn_connect_replies DIRECT_FORWARD_REPLIES = {forward_succeeded, connect_failed, connection_gone};

// The routing rules for host:port; a blocked destination is answered 403
// (the connection closes behind it). False when blocked.
static bool routed(http_conn *c, const char *host, uint16_t port, vn_route_action *action)
{
    *action = vn_route_decide(vn_route_active(), host, port);
    if (*action != VN_ROUTE_BLOCK)
        return true;
    vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
    char message[320];
    snprintf(message, sizeof message, "velnor-client: the routing rules block %s:%u", host, port);
    reply_error(c, 403, "Forbidden", message);
    return false;
}

// Hands the connection over to a direct connection to the origin, with the
// request rewritten to origin form ("Connection: close") and whatever the
// program sent behind it: from here on the bytes pass unchanged, and the
// origin's close after its response ends the local connection too.
static void forward_direct(http_conn *c, const vn_http_head *head, std::string_view authority,
                           std::string_view path)
{
    vn_buffer *out = vn_buffer_new(head->length + c->in->size + 256);
    if (vn_http_write_origin_request(head, authority, path, out) != VN_HTTP_OK) {
        vn_buffer_free(out);
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
        reply_error(c, 431, "Request Header Fields Too Large",
                    "velnor-client: request head too large once rewritten for the origin");
        return;
    }
    vn_buffer_append(out, c->in->data + head->length, c->in->size - head->length);
    vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_FORWARD]);
    vn_session_log(&c->s, VN_LOG_VERBOSE, "%s http://%.*s%.*s direct", c->method,
                   static_cast<int>(authority.size()), authority.data(), static_cast<int>(path.size()),
                   path.data());
    char host[256];
    snprintf(host, sizeof host, "%s", c->s.host);
    uint16_t port = c->s.port;
    uv_tcp_t *local = vn_session_release_local(&c->s);
    vn_buffer_free(c->in);
    free(c);
    vn_direct_start(local, host, port, &DIRECT_FORWARD_REPLIES, out->data, out->size);
    vn_buffer_free(out);
}

// The routing rules as a proxy auto-configuration script, naming this proxy
// by the address the program reached it on. The connection closes behind it.
static void serve_pac(http_conn *c, const vn_http_head *head)
{
    sockaddr_storage here{};
    int len = sizeof here;
    char proxy[INET6_ADDRSTRLEN + 10] = "127.0.0.1:8080";
    if (uv_tcp_getsockname(c->s.local, reinterpret_cast<sockaddr *>(&here), &len) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        uint16_t port = 0;
        if (here.ss_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&here);
            uv_ip6_name(in6, text, sizeof text);
            port = ntohs(in6->sin6_port);
            snprintf(proxy, sizeof proxy, "[%s]:%u", text, port);
        } else {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&here);
            uv_ip4_name(in, text, sizeof text);
            port = ntohs(in->sin_port);
            snprintf(proxy, sizeof proxy, "%s:%u", text, port);
        }
    }
    std::string body;
    vn_route_write_pac(vn_route_active(), proxy, &body);
    char fields[256];
    snprintf(fields, sizeof fields,
             "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: %zu\r\n"
             "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
             body.size());
    std::string out = fields;
    if (head->method == "GET")
        out += body;
    vn_session_log(&c->s, VN_LOG_VERBOSE, "%.*s /proxy.pac (PROXY %s)", static_cast<int>(head->method.size()),
                   head->method.data(), proxy);
    if (write_local(c, reinterpret_cast<const uint8_t *>(out.data()), out.size()))
        conn_finish(c);
}

// Acts on one complete request head at the front of `in`. False when the
// record is gone or was handed over.
static bool handle_request(http_conn *c, const vn_http_head *head)
{
    // Browsers fetch the script without proxy credentials: it is served to
    // anyone who can reach the proxy, like the rules it spells out.
    if (head->target == "/proxy.pac" && (head->method == "GET" || head->method == "HEAD")) {
        serve_pac(c, head);
        return false;
    }
    if (!authorized(c, head))
        return false;
    if (head->method == "CONNECT") {
        char host[256];
        uint16_t port;
        if (vn_http_parse_authority(head->target, 0, host, &port) != VN_HTTP_OK) {
            vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
            reply_error(c, 400, "Bad Request", "velnor-client: CONNECT needs HOST:PORT");
            return false;
        }
        vn_route_action action;
        if (!routed(c, host, port, &action))
            return false;
        vn_session_log(&c->s, VN_LOG_VERBOSE, "CONNECT %s:%u", host, port);
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_CONNECT]);
        uv_tcp_t *local = vn_session_release_local(&c->s);
        vn_buffer *in = c->in;
        uint64_t head_len = head->length;
        free(c);
        vn_route_connect(action, local, host, port, &CONNECT_REPLIES, in->data + head_len,
                         in->size - head_len);
        vn_buffer_free(in);
        return false;
    }
    std::string_view authority, path;
    if (vn_http_parse_absolute(head->target, c->s.host, &c->s.port, &authority, &path) != VN_HTTP_OK) {
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
        reply_error(c, 400, "Bad Request",
                    head->target.starts_with("/")
                        ? "velnor-client: this is a proxy; ask for an absolute http:// URL"
                        : "velnor-client: only http:// URLs can be forwarded (use CONNECT for https)");
        return false;
    }
    if (head->method.size() >= sizeof c->method) {
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
        reply_error(c, 501, "Not Implemented", "velnor-client: unknown method");
        return false;
    }
    if (vn_http_request_body(head, &c->req_body, &c->req_left) != VN_HTTP_OK) {
        vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
        reply_error(c, 400, "Bad Request", "velnor-client: the request body's length is unclear");
        return false;
    }
    memcpy(c->method, head->method.data(), head->method.size());
    c->method[head->method.size()] = '\0';
    vn_route_action action;
    if (!routed(c, c->s.host, c->s.port, &action))
        return false;
    if (action == VN_ROUTE_DIRECT) {
        forward_direct(c, head, authority, path);
        return false;
    }
    c->keep_alive = vn_http_wants_keep_alive(head);
    uv_timer_stop(c->s.timer);
    if (!start_exchange(c, head, authority, path))
        return false;
    vn_buffer_consume(c->in, head->length);
    c->stage = c->req_body == VN_HTTP_BODY_NONE ? STAGE_WAIT : STAGE_BODY;
    if (c->stage == STAGE_BODY)
        arm_timer(c);
    return true;
}

// Handles what `in` holds. False when the record is gone.
static bool advance(http_conn *c)
{
    for (;;) {
        switch (c->stage) {
        case STAGE_HEAD: {
            if (c->in->size == 0) {
                if (c->local_eof) {
                    conn_finish(c);
                    return false;
                }
                return true;
            }
            vn_http_head *head = static_cast<vn_http_head *>(malloc(sizeof(vn_http_head)));
            vn_http_result r = vn_http_parse_request(c->in->data, c->in->size, head);
            bool alive = true;
            if (r == VN_HTTP_NEED_MORE) {
                free(head);
                if (c->local_eof) {
                    conn_finish(c);
                    return false;
                }
                return true;
            }
            if (r != VN_HTTP_OK)
                vn_inc(vn_cmetrics.http_requests[VN_HTTP_OUTCOME_REFUSED]);
            if (r == VN_HTTP_TOO_LARGE)
                reply_error(c, 431, "Request Header Fields Too Large",
                            "velnor-client: request head too large");
            else if (r == VN_HTTP_BAD)
                reply_error(c, 400, "Bad Request", "velnor-client: malformed request");
            else
                alive = handle_request(c, head);
            free(head);
            if (r != VN_HTTP_OK || !alive)
                return false;
            break;
        }
        case STAGE_BODY:
            if (!forward_body(c))
                return false;
            if (c->stage == STAGE_BODY)
                return true;
            break;
        case STAGE_WAIT:
            if (c->in->size >= HOLD_LIMIT)
                vn_session_pause_local(&c->s);
            return true;
        case STAGE_DONE: return true;
        }
    }
}

static void on_local_read(void *owner, ssize_t nread, const uv_buf_t *buf)
{
    auto *c = static_cast<http_conn *>(owner);
    if (nread > 0 && c->stage == STAGE_BODY)
        arm_timer(c); // the body made progress
    if (nread < 0) {
        if (nread != UV_EOF) {
            vn_session_log(&c->s, VN_LOG_VERBOSE, "Local socket read error: %s",
                           uv_err_name(static_cast<int>(nread)));
            vn_session_close(&c->s, true);
            return;
        }
        vn_session_pause_local(&c->s);
        c->local_eof = true;
        if (c->stage == STAGE_BODY) { // the body can no longer complete
            vn_session_close(&c->s, true);
            return;
        }
        advance(c);
        return;
    }
    vn_buffer_append(c->in, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint64_t>(nread));
    advance(c);
}

// The exchange is over on both sides: back to reading requests.
static void next_request(http_conn *c)
{
    reset_exchange(c);
    c->stage = STAGE_HEAD;
    arm_timer(c);
    if (!advance(c))
        return;
    resume_local(c);
}

// Relays response body bytes as framed; bytes past the end are dropped.
static bool relay_body(http_conn *c, const uint8_t *data, uint64_t len)
{
    uint64_t take = len;
    bool done = false;
    switch (c->resp_body) {
    case VN_HTTP_BODY_NONE:
        take = 0;
        done = true;
        break;
    case VN_HTTP_BODY_LENGTH:
        take = len < c->resp_left ? len : c->resp_left;
        c->resp_left -= take;
        done = c->resp_left == 0;
        break;
    case VN_HTTP_BODY_CHUNKED: {
        int64_t n = vn_http_chunked_feed(&c->resp_chunked, data, len, &done);
        if (n < 0) {
            vn_session_log(&c->s, VN_LOG_WARN, "Malformed chunked response from %s:%u", c->s.host, c->s.port);
            vn_session_close(&c->s, true);
            return false;
        }
        take = static_cast<uint64_t>(n);
        break;
    }
    case VN_HTTP_BODY_UNTIL_CLOSE: break;
    }
    c->s.down_bytes += take;
    if (done)
        c->resp_complete = true;
    return write_local(c, data, take);
}

// Gathers and writes the response head, then relays. False when the record is gone.
static bool relay_response(http_conn *c, const uint8_t *data, uint64_t len)
{
    if (c->resp == nullptr)
        return relay_body(c, data, len);
    vn_buffer_append(c->resp, data, len);
    for (;;) {
        vn_http_head *head = static_cast<vn_http_head *>(malloc(sizeof(vn_http_head)));
        vn_http_result r = vn_http_parse_response(c->resp->data, c->resp->size, head);
        if (r == VN_HTTP_NEED_MORE) {
            free(head);
            return true;
        }
        if (r != VN_HTTP_OK) {
            free(head);
            char message[320];
            snprintf(message, sizeof message, "velnor-client: %s:%u sent a malformed response", c->s.host,
                     c->s.port);
            reply_error(c, 502, "Bad Gateway", message);
            return false;
        }
        bool interim = head->status < 200 && head->status != 101;
        vn_http_body kind = VN_HTTP_BODY_UNTIL_CLOSE;
        uint64_t length = 0;
        if (!interim &&
            (head->status == 101 || vn_http_response_body(head, c->method, &kind, &length) != VN_HTTP_OK))
            kind = VN_HTTP_BODY_UNTIL_CLOSE;
        bool keep = !interim && c->keep_alive && kind != VN_HTTP_BODY_UNTIL_CLOSE;
        vn_buffer *out = vn_buffer_new(head->length + 64);
        bool fits = vn_http_write_local_response(head, interim || keep, out) == VN_HTTP_OK;
        uint64_t head_len = head->length;
        free(head);
        if (!fits) {
            vn_buffer_free(out);
            char message[320];
            snprintf(message, sizeof message,
                     "velnor-client: %s:%u sent a response head too large to pass on", c->s.host, c->s.port);
            reply_error(c, 502, "Bad Gateway", message);
            return false;
        }
        c->resp_started = true;
        bool ok = write_local(c, out->data, out->size);
        vn_buffer_free(out);
        if (!ok)
            return false;
        vn_buffer_consume(c->resp, head_len);
        if (interim)
            continue;
        c->resp_body = kind;
        c->resp_left = length;
        c->resp_keep = keep;
        vn_buffer *rest = c->resp;
        c->resp = nullptr;
        bool alive = relay_body(c, rest->data, rest->size);
        vn_buffer_free(rest);
        return alive;
    }
}

static void on_data(void *owner, uint8_t *block, const uint8_t *data, uint64_t len)
{
    relay_response(static_cast<http_conn *>(owner), data, len);
    free(block);
}

static void reply_closed_without_response(http_conn *c)
{
    char message[320];
    snprintf(message, sizeof message, "velnor-client: %s:%u closed the connection without a response",
             c->s.host, c->s.port);
    reply_error(c, 502, "Bad Gateway", message);
}

static void on_bad_reply(void *owner, uint8_t first)
{
    char message[640];
    snprintf(message, sizeof message, "velnor-client: unexpected reply 0x%02x from the server", first);
    reply_error(static_cast<http_conn *>(owner), 502, "Bad Gateway", message);
}

static void on_refused(void *owner, const vn_client_reply *reply)
{
    auto *c = static_cast<http_conn *>(owner);
    if (reply->code == VN_ERROR_REMOTE_EOF) {
        reply_closed_without_response(c);
        return;
    }
    char message[640];
    snprintf(message, sizeof message, "velnor-client: the velnor server could not reach %s:%u: %s", c->s.host,
             c->s.port, reply->message);
    vn_gateway_status g = vn_session_gateway_status(vn_session_timed_out(reply, 0));
    reply_error(c, g.status, g.reason, message);
}

static void on_eof(void *owner)
{
    auto *c = static_cast<http_conn *>(owner);
    if (!c->s.reply_seen || c->resp != nullptr) {
        reply_closed_without_response(c);
        return;
    }
    if (c->resp_body == VN_HTTP_BODY_UNTIL_CLOSE)
        c->resp_complete = true;
    if (!c->resp_complete) {
        vn_session_log(&c->s, VN_LOG_VERBOSE, "%s:%u ended inside the response body", c->s.host, c->s.port);
        vn_session_close(&c->s, true);
        return;
    }
    // Both directions end here and the tunnel can serve the next request.
    vn_link *link = c->s.link;
    c->s.link = nullptr;
    if (vn_link_send(link, nullptr, 0) == 0)
        vn_pool_put(link);
    if (!c->resp_keep || c->stage == STAGE_BODY || c->local_eof) {
        conn_finish(c);
        return;
    }
    next_request(c);
}

static void on_failed(void *owner, int status)
{
    auto *c = static_cast<http_conn *>(owner);
    if (c->resp_started) {
        vn_session_log(&c->s, VN_LOG_VERBOSE, "Tunnel failed inside the response: %s", uv_strerror(status));
        vn_session_close(&c->s, true);
        return;
    }
    char message[640];
    // The tunnel failed: the velnor server, not the destination, is what could not be reached.
    char server[340];
    vn_session_failed_server_text(&c->s, server, sizeof server);
    snprintf(message, sizeof message, "velnor-client: cannot reach %s: %s", server, vn_link_strerror(status));
    vn_gateway_status g = vn_session_gateway_status(vn_session_timed_out(nullptr, status));
    reply_error(c, g.status, g.reason, message);
}

static void on_resent(void *owner)
{
    auto *c = static_cast<http_conn *>(owner);
    if (c->stage == STAGE_BODY)
        forward_body(c);
}

static void on_drain(void *owner)
{
    auto *c = static_cast<http_conn *>(owner);
    if (c->stage == STAGE_BODY) {
        arm_timer(c); // reading was paused for the tunnel, not by the program
        resume_local(c);
    }
}

static const vn_session_events EVENTS = {on_data,       on_refused, on_bad_reply, on_eof,  on_failed,
                                         on_local_read, on_closed,  on_drain,     nullptr, on_resent};

static void on_connection(uv_stream_t *server, int status)
{
    uv_tcp_t *tcp = vn_accept_tcp(server, status, "http_proxy");
    if (tcp == nullptr)
        return;
    auto *c = static_cast<http_conn *>(calloc(1, sizeof(http_conn)));
    static std::atomic<uint64_t> counter;
    vn_session_init(&c->s, "http", ++counter, tcp, c, &EVENTS);
    c->in = vn_buffer_new(4096);
    c->s.timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(vn_client_loop(), c->s.timer);
    c->s.timer->data = c;
    // One read-modify-write: the workers' connections count against one cap.
    uint32_t open_now = ++open_connections;
    uint32_t cap = vn_client_config.http_proxy_max_connections;
    if (cap != 0 && open_now > cap) {
        // Refused before anything is read: the program hears why instead of
        // a reset once descriptors run out.
        vn_session_log(&c->s, VN_LOG_VERBOSE, "Refused: %u local connections are open", cap);
        vn_buffer *out = vn_buffer_new(256);
        vn_http_write_error(503, "Service Unavailable",
                            "velnor-client: too many connections to the HTTP proxy", "", out);
        if (write_local(c, out->data, out->size))
            conn_finish(c);
        vn_buffer_free(out);
        return;
    }
    arm_timer(c);
    resume_local(c);
}

int vn_http_proxy_listen(const sockaddr *addr)
{
    vn_proxy_auth_warn_exposed(addr, "HTTP proxy");
    return vn_listen_tcp(addr, nullptr, on_connection, "HTTP proxy");
}
