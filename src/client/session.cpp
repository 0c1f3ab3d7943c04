// A local connection on a tunnel, shared by every TCP front of the client.
#include "client/session.h"

#include "client/client_config.h"
#include "client/pool.h"
#include "client/servers.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/stream_write.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

// Joins a local TCP connection to a tunnel link and reports to its owner through an event table.
// Local bytes reach the owner by on_local_read and go out with vn_session_send; link bytes come in
// through on_link_data, which takes off the server's reply before the owner sees them and writes
// them with vn_session_write. vn_session_init comes first, then vn_session_attach, then the sends.
// A slow local socket pauses the link until its write queue is empty. While no reply has come, a
// small request is kept so that it can be repeated once if a pooled tunnel fails.
static constexpr size_t READ_BUFFER_SIZE = 262144;
// A request is kept for the retry while what went out is this small.
static constexpr uint64_t RETRY_COPY_LIMIT = 65536;

// One per loop, made on the first read (see link.cpp).
static thread_local char *read_buffer;

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t, int32_t *lengths);
static void on_link_eof(void *owner);
static void on_link_error(void *owner, int status);
static void on_link_drain(void *owner);
static void on_link_connected(void *owner);
static const vn_link_events LINK_EVENTS = {on_link_data, on_link_eof, on_link_error, on_link_drain,
                                           on_link_connected};

void vn_session_init(vn_session *s, const char *tag, uint64_t id, uv_tcp_t *local, void *owner,
                     const vn_session_events *events)
{
    // Only the fields below are set, so the record must start out zeroed: vn_session_attach, for
    // one, frees whatever sent points to.
    s->id = id;
    s->tag = tag;
    s->local = local;
    local->data = s;
    s->owner = owner;
    s->events = events;
    // Reading has not started yet; counting it as paused lets the first vn_session_resume_local
    // start it.
    s->local_paused = true;
}

void vn_session_log(const vn_session *s, uint32_t level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vn_log_numbered(s->tag, s->id, level, format, args);
    va_end(args);
}

static void drop_copy(vn_session *s)
{
    if (s->sent != nullptr)
        vn_buffer_free(s->sent);
    // A null copy also means that the request can no longer be repeated: vn_session_send stops
    // adding to it and on_link_error gives up.
    s->sent = nullptr;
}

void vn_session_close(vn_session *s, bool reset)
{
    if (s->link != nullptr) {
        vn_link_close(s->link);
        s->link = nullptr;
    }
    vn_handle_close(s->timer);
    // Writes still queued complete after the close, with an error. Clearing data first makes
    // on_local_write see that the session is gone.
    s->local->data = nullptr;
    if (reset)
        uv_tcp_close_reset(s->local, vn_handle_free);
    else
        uv_close(reinterpret_cast<uv_handle_t *>(s->local), vn_handle_free);
    drop_copy(s);
    // Comes last because the owner may free the session in it; callers must not touch the session
    // after vn_session_close.
    s->events->on_closed(s->owner);
}

uv_tcp_t *vn_session_release_local(vn_session *s)
{
    // The socket stays open and becomes the caller's. The link is not closed and on_closed is not
    // called, and writes still queued will finish without reaching the session.
    uv_tcp_t *local = s->local;
    uv_read_stop(reinterpret_cast<uv_stream_t *>(local));
    local->data = nullptr;
    vn_handle_close(s->timer);
    drop_copy(s);
    return local;
}

static void on_local_write(uv_write_t *req, int status)
{
    // The session is fetched before the request is freed, since the handle is reached through the
    // request.
    auto *s = static_cast<vn_session *>(req->handle->data);
    vn_write_req_free(reinterpret_cast<vn_write_req *>(req));
    if (s == nullptr)
        return;
    if (status < 0) {
        vn_session_log(s, status == UV_EPIPE || status == UV_ECONNRESET ? VN_LOG_VERBOSE : VN_LOG_WARN,
                       "Local socket write error: %s", uv_strerror(status));
        vn_session_close(s, true);
        return;
    }
    // Several writes can be queued, each with its own callback; only the one that finds the queue
    // empty lets the link go on.
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(s->local)) != 0)
        return;
    if (s->link != nullptr)
        vn_link_resume(s->link);
    else if (s->events->on_local_drain != nullptr)
        s->events->on_local_drain(s->owner);
}

// What a write's result means for the link: one taken whole never pauses it.
static int after_write(vn_session *s, int r)
{
    // A result that is neither an error nor DONE means that bytes are still queued. The link then
    // stays paused until on_local_write finds the queue empty, which bounds what piles up for a
    // slow reader.
    if (r < 0)
        return r;
    if (s->link != nullptr) {
        if (r == VN_STREAM_WRITE_DONE)
            vn_link_resume(s->link);
        else
            vn_link_pause(s->link);
    }
    return 0;
}

int vn_session_write(vn_session *s, uint8_t *block, const uint8_t *data, uint64_t len)
{
    // The block is taken over even when there is nothing to write, as when the reply byte came
    // alone. data may point past the start of block.
    if (len == 0) {
        free(block);
        return 0;
    }
    vn_write_req *queued = nullptr;
    return after_write(s, vn_stream_write_block(reinterpret_cast<uv_stream_t *>(s->local), block, data, len,
                                                true, on_local_write, &queued));
}

int vn_session_write_copy(vn_session *s, const uint8_t *data, uint64_t len)
{
    if (len == 0)
        return 0;
    vn_write_req *queued = nullptr;
    return after_write(s, vn_stream_write_copy(reinterpret_cast<uv_stream_t *>(s->local), data, len,
                                               on_local_write, &queued));
}

static void on_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    // All sessions of a thread share this buffer, and vn_session_read_now fills it too, so a
    // callback must be done with its bytes before the next read of any session.
    if (read_buffer == nullptr)
        read_buffer = static_cast<char *>(malloc(READ_BUFFER_SIZE));
    *buf = uv_buf_init(read_buffer, READ_BUFFER_SIZE);
}

ssize_t vn_session_read_now(vn_session *s, uv_buf_t *buf)
{
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(s->local), &fd) != 0)
        return 0;
    if (read_buffer == nullptr)
        read_buffer = static_cast<char *>(malloc(READ_BUFFER_SIZE));
    // Reads at once without waiting for the loop. The result is 0 both when nothing is waiting and
    // at the end of the stream, so buf is of use only for a positive result. Errors come back as
    // negative errno values, as libuv's do on Unix.
    ssize_t n = recv(fd, read_buffer, READ_BUFFER_SIZE, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -errno;
    *buf = uv_buf_init(read_buffer, static_cast<unsigned>(n));
    return n;
}

static void on_local_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *s = static_cast<vn_session *>(stream->data);
    // In libuv 0 means nothing to read for now, not the end; the end of the stream and errors are
    // negative and go to the owner.
    if (s == nullptr || nread == 0)
        return;
    s->events->on_local_read(s->owner, nread, buf);
}

void vn_session_pause_local(vn_session *s)
{
    // Unread bytes then stay in the kernel, and TCP flow control slows the local program down.
    if (!s->local_paused)
        uv_read_stop(reinterpret_cast<uv_stream_t *>(s->local));
    s->local_paused = true;
}

void vn_session_resume_local(vn_session *s)
{
    if (!s->local_paused)
        return;
    s->local_paused = false;
    uv_read_start(reinterpret_cast<uv_stream_t *>(s->local), on_alloc, on_local_read);
}

void vn_session_attach(vn_session *s, vn_command command)
{
    s->command = command;
    // Takes a pooled tunnel when reuse is on and one is there, and opens a new one otherwise. Only
    // a pooled one makes on_link_error try again.
    vn_link *link = vn_client_config.reuse ? vn_pool_take() : nullptr;
    if (link != nullptr)
        vn_link_attach(link, s, &LINK_EVENTS);
    else
        link = vn_link_open(s, &LINK_EVENTS);
    s->link = link;
    drop_copy(s);
    // Each attach starts with an empty copy, so a retry never repeats bytes of an earlier request.
    s->sent = vn_buffer_new(VN_REQUEST_MAX);
}

int64_t vn_session_encode_request(const vn_session *s, uint8_t *out)
{
    // out must have room for VN_REQUEST_MAX bytes.
    return vn_client_encode_request(s->command, vn_client_config.user, s->host, s->port, out, VN_REQUEST_MAX);
}

bool vn_session_send(vn_session *s, const uint8_t *data, uint64_t len, bool retryable)
{
    if (s->sent != nullptr) {
        // The copy must hold everything sent so far or it is useless, so one piece that cannot be
        // repeated or goes over the limit drops it for good. After 60000 bytes, 5536 more still
        // fit, while 6000 more end it.
        if (retryable && s->sent->size + len <= RETRY_COPY_LIMIT)
            vn_buffer_append(s->sent, data, len);
        else
            drop_copy(s);
    }
    if (vn_link_send(s->link, data, len) < 0) {
        // The link is forgotten here, so a later vn_session_close does not close it again.
        s->link = nullptr;
        return false;
    }
    return true;
}

bool vn_session_send_eof(vn_session *s)
{
    // Noted before the send because the end is not part of the copy; on_link_error repeats it from
    // this flag.
    s->eof_sent = true;
    if (vn_link_send(s->link, nullptr, 0) < 0) {
        s->link = nullptr;
        return false;
    }
    return true;
}

void vn_session_end_request(vn_session *s)
{
    // Readies the session for another request on the same local connection. The link is let go
    // without being closed, so the caller must have dealt with it already.
    drop_copy(s);
    s->link = nullptr;
    s->reply_seen = false;
    s->retried = false;
    s->eof_sent = false;
    s->reply_len = 0;
}

vn_gateway_status vn_session_gateway_status(bool timed_out)
{
    return timed_out ? vn_gateway_status{504, "Gateway Timeout"} : vn_gateway_status{502, "Bad Gateway"};
}

bool vn_session_timed_out(const vn_client_reply *reply, int status)
{
    // With a reply the server's error code decides and status is ignored; without one the link's
    // own error does.
    return reply != nullptr ? reply->code == VN_ERROR_TIMED_OUT : status == UV_ETIMEDOUT;
}

static void on_link_data(void *owner, uint8_t *data, uint64_t len, int32_t, int32_t *lengths)
{
    auto *s = static_cast<vn_session *>(owner);
    free(lengths);
    // Once the reply is through, blocks go to the owner unchanged, and freeing them becomes its
    // job.
    if (s->reply_seen) {
        s->events->on_data(s->owner, data, data, len);
        return;
    }
    // Gather the reply: 0x00 comes with the destination's first bytes; an
    // error reply may in principle be split across reads.
    if (s->reply_len == 0 && data[0] == VN_REPLY_TUNNEL) {
        // For the bytes 00 48 69 the owner gets data at 48 with length 2, along with the start of
        // the block, which is the pointer to free.
        s->reply_seen = true;
        drop_copy(s); // the request reached its destination: never again
        s->events->on_data(s->owner, data, data + 1, len - 1);
        return;
    }
    // Takes no more than the reply buffer has room for; the rest of the block is dropped with it.
    uint64_t take = len < sizeof s->reply - s->reply_len ? len : sizeof s->reply - s->reply_len;
    memcpy(s->reply + s->reply_len, data, take);
    s->reply_len = static_cast<uint16_t>(s->reply_len + take);
    free(data);
    vn_client_reply reply;
    vn_client_reply_result r = vn_client_decode_reply(s->reply, s->reply_len, &reply);
    if (r == VN_CLIENT_REPLY_NEED_MORE)
        return;
    if (r == VN_CLIENT_REPLY_OK && reply.type == VN_REPLY_ERROR) {
        vn_link *link = s->link;
        // Detached before on_refused runs, so the owner finds no link and can close the session or
        // attach a new one.
        s->link = nullptr;
        vn_link_close(link);
        s->events->on_refused(s->owner, &reply);
        return;
    }
    // The link is still attached here, unlike after a refusal, so vn_session_close will close it.
    s->events->on_bad_reply(s->owner, s->reply[0]);
}

static void on_link_eof(void *owner)
{
    auto *s = static_cast<vn_session *>(owner);
    s->events->on_eof(s->owner);
}

static void on_link_error(void *owner, int status)
{
    auto *s = static_cast<vn_session *>(owner);
    // Both facts are read from the link before the pointer to it is cleared.
    bool reused = s->link != nullptr && vn_link_reused(s->link);
    if (s->link != nullptr)
        s->failed_server = vn_link_server(s->link);
    s->link = nullptr;
    // A pooled tunnel that the server had closed: the request reached no
    // destination, so it goes out again, once, on a fresh tunnel.
    if (!reused || s->reply_seen || s->sent == nullptr || s->retried) {
        s->events->on_failed(s->owner, status);
        return;
    }
    s->retried = true;
    vn_session_log(s, VN_LOG_VERBOSE, "Reused tunnel failed (%s); retrying on a new one",
                   uv_err_name(status));
    // vn_session_send adds what it sends to s->sent, so the old copy is set aside and a new one
    // fills up during the resend. The old one was within the limit, so it fits again.
    vn_buffer *copy = s->sent;
    s->sent = vn_buffer_new(copy->size);
    s->link = vn_link_open(s, &LINK_EVENTS);
    bool ok = vn_session_send(s, copy->data, copy->size, true);
    vn_buffer_free(copy);
    if (ok && s->eof_sent)
        ok = vn_session_send_eof(s);
    if (!ok) {
        s->events->on_failed(s->owner, UV_EPIPE);
        return;
    }
    if (s->events->on_resent != nullptr)
        s->events->on_resent(s->owner);
}

static void on_link_drain(void *owner)
{
    auto *s = static_cast<vn_session *>(owner);
    // on_drain, on_connected, on_resent and on_local_drain may be null in the owner's table; the
    // other events are called without a check.
    if (s->events->on_drain != nullptr)
        s->events->on_drain(s->owner);
}

static void on_link_connected(void *owner)
{
    auto *s = static_cast<vn_session *>(owner);
    if (s->events->on_connected != nullptr)
        s->events->on_connected(s->owner);
}

void vn_session_failed_server_text(const vn_session *s, char *out, size_t size)
{
    const vn_server *server = s->failed_server;
    // failed_server is set in on_link_error, so until a link has failed there the text names no
    // particular server.
    if (server == nullptr)
        snprintf(out, size, "the velnor server");
    else
        snprintf(out, size, "the velnor server %s (%s:%u)", server->name, server->host, server->port);
}
