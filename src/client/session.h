// A local connection on a tunnel: what every TCP front of the client (port
// forwards, SOCKS5 CONNECT, HTTP CONNECT and plain HTTP requests) does alike.
// It closes the local socket with a FIN or an RST, writes to it with the
// tunnel paused while the socket holds a queue, reads it with pause and
// resume, takes a pooled tunnel or opens a new one, encodes the request,
// gathers the server's first reply, and sends the request again once on a
// fresh tunnel when a pooled one turns out to be closed. What the local
// program is told is the front's: the session reports through its owner's
// events table.
//
// Ownership: the front's record holds the session (usually as a member) and
// is the owner. The local handle's user data is the session until closing
// clears it; the session owns the local handle, the optional timer and the
// link. vn_session_close ends all three and then calls on_closed, where the
// front frees its record; nothing touches the session after that.
#pragma once

#include "client/link.h"
#include "common/buffer.h"
#include "wire/request.h"

#include <cstdint>
#include <sys/types.h>
#include <uv.h>

// What a session tells its front. Every callback may close the session.
struct vn_session_events {
    // The destination's bytes after the server's tunnel reply; the first call
    // comes with the reply (possibly no byte). `data` lies inside `block`,
    // which the front takes over (free() it, or hand it to vn_session_write).
    void (*on_data)(void *owner, uint8_t *block, const uint8_t *data, uint64_t len);
    // The server refused the request with an error reply; the link is closed.
    void (*on_refused)(void *owner, const vn_client_reply *reply);
    // The server's first bytes are no reply (`first` is the first of them).
    void (*on_bad_reply)(void *owner, uint8_t first);
    // The server's end-of-stream chunk.
    void (*on_eof)(void *owner);
    // The tunnel failed (after the one retry, if it was allowed); the link is
    // forgotten. `status` as for vn_link_events::on_error.
    void (*on_failed)(void *owner, int status);
    // Local reads, as libuv reports them (never 0).
    void (*on_local_read)(void *owner, ssize_t nread, const uv_buf_t *buf);
    // The session closed: the front logs its closing line and frees its record.
    void (*on_closed)(void *owner);
    // The link took everything written so far (after vn_link_busy); may be null.
    void (*on_drain)(void *owner);
    // A new link is up and the request has left; may be null.
    void (*on_connected)(void *owner);
    // The request went out again on a fresh tunnel; may be null.
    void (*on_resent)(void *owner);
    // The local socket's write queue emptied while the session has no link
    // to resume (a direct connection); may be null.
    void (*on_local_drain)(void *owner);
};

struct vn_session {
    uint64_t id;
    const char *tag;   // log tag; lines read "[tag-id]"
    uv_tcp_t *local;   // owned; user data is the session until closing clears it
    uv_timer_t *timer; // owned, may be null: the front's own timer, closed with the session
    vn_link *link;     // the tunnel of the current request, or null
    void *owner;
    const vn_session_events *events;
    char host[256]; // the destination
    uint16_t port;
    vn_command command;
    bool local_paused; // local reading stopped (also before the first vn_session_resume_local)
    bool reply_seen;   // the server's tunnel reply arrived
    bool retried;      // the request went out again on a fresh tunnel once
    bool eof_sent;     // the end-of-stream chunk went out on the current tunnel
    bool direct;       // the client connects to the destination itself (direct.h): no link, ever
    vn_buffer *sent;   // what went out on the current tunnel, for the retry; null: no retry
    uint8_t reply[VN_REPLY_MAX];
    uint16_t reply_len; // bytes of an error reply gathered so far
    uint64_t up_bytes;
    uint64_t down_bytes;
    const struct vn_server *failed_server; // the server of the link that last failed, for the messages
};

// "<name> (<host>:<port>)" of the server whose link failed last, for the
// messages that say the velnor server (not the destination) was unreachable.
void vn_session_failed_server_text(const vn_session *s, char *out, size_t size);

// Sets up `s` for the accepted `local` (its user data becomes `s`); nothing is
// read until vn_session_resume_local. `tag` is a static string; each front
// numbers its own sessions (`id`).
void vn_session_init(vn_session *s, const char *tag, uint64_t id, uv_tcp_t *local, void *owner,
                     const vn_session_events *events);

void vn_session_log(const vn_session *s, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Ends the session at once. `reset` tells the local program that its data
// may not have arrived (an RST instead of a FIN). Calls on_closed last.
void vn_session_close(vn_session *s, bool reset);

// Gives the local connection up without closing it (to hand it to another
// front): reading stops, the timer closes, the handle's user data is cleared.
// Returns the handle; the owner then frees its record itself.
[[nodiscard]] uv_tcp_t *vn_session_release_local(vn_session *s);

// Writes `len` bytes at `data` (inside `block`, malloc'd, taken over and freed
// once written) to the local program. While the socket holds a queue the link
// is paused; the completion resumes it. Returns 0, or a negative libuv error
// (nothing is closed: the front decides).
[[nodiscard]] int vn_session_write(vn_session *s, uint8_t *block, const uint8_t *data, uint64_t len);
// The same with a copy of the bytes.
[[nodiscard]] int vn_session_write_copy(vn_session *s, const uint8_t *data, uint64_t len);

void vn_session_pause_local(vn_session *s);
void vn_session_resume_local(vn_session *s);
// Reads what the local program has already sent, without waiting and before
// the loop reads the socket: >0 bytes in *buf (valid until the next read of
// this loop), 0 when nothing is there yet or the stream ended (the loop's
// read reports that), or a negative libuv error, which only this call sees.
[[nodiscard]] ssize_t vn_session_read_now(vn_session *s, uv_buf_t *buf);

// Takes a pooled tunnel (with `reuse` on) or opens a new one for a request of
// `command` to host:port, and starts the copy kept for the retry.
void vn_session_attach(vn_session *s, vn_command command);
// The request header of the session's command for host:port into `out`
// (VN_REQUEST_MAX bytes). Returns its size, or -1 when the host name is too long.
[[nodiscard]] int64_t vn_session_encode_request(const vn_session *s, uint8_t *out);
// Sends `len` bytes on the link. `retryable`: the bytes may go out again on a
// fresh tunnel (they are kept while the copy stays under 64 KiB); otherwise
// no retry follows any more. Returns false when the link failed (it is then
// forgotten; the front decides).
[[nodiscard]] bool vn_session_send(vn_session *s, const uint8_t *data, uint64_t len, bool retryable);
// Sends the end-of-stream chunk (again after a retry). False as above.
[[nodiscard]] bool vn_session_send_eof(vn_session *s);
// Forgets the current request (its link must be closed or handed on first).
void vn_session_end_request(vn_session *s);

// The HTTP answer of a gateway whose request failed: 504 when the destination
// or the tunnel timed out, 502 otherwise.
struct vn_gateway_status {
    int status;
    const char *reason;
};
[[nodiscard]] vn_gateway_status vn_session_gateway_status(bool timed_out);
// Whether a failure is a time-out: the server's VN_ERROR_TIMED_OUT reply, or
// the tunnel's UV_ETIMEDOUT (`reply` null).
[[nodiscard]] bool vn_session_timed_out(const vn_client_reply *reply, int status);
