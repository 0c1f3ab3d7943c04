// A tunnel as the client holds it: one TCP connection to the server that
// carries the two encrypted streams (and the obfuscator), used by one owner
// at a time (a TCP session, a UDP flow, a ping, or the idle pool of
// client/pool.h).
//
// Ownership: the link record belongs to whoever holds it. Its TCP handle and
// timer are heap records freed by their close callbacks; write requests own
// their bytes and find the link through the handle's user data, which
// closing clears. An owner's callbacks may close the link or hand it to the
// pool; the link notices and stops touching itself.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <uv.h>

struct vn_link;

// What the link tells its owner. Every callback may close or release the link.
struct vn_link_events {
    // Plaintext of the current request (a malloc'd block the owner takes).
    // With chunk lengths asked for (vn_link_want_chunks), `lengths` lists the
    // payload length of each chunk in the block (malloc'd, the owner frees it).
    void (*on_data)(void *owner, uint8_t *data, uint64_t len, int32_t count, int32_t *lengths);
    // The server's end-of-stream chunk.
    void (*on_eof)(void *owner);
    // The connection failed or ended (UV_EOF when the server closed it, UV_ETIMEDOUT
    // for a connect timeout, UV_EPROTO for bytes that do not decrypt). The link
    // is closed already; the owner only forgets it.
    void (*on_error)(void *owner, int status);
    // Everything written so far has left, after vn_link_busy returned true
    // (it may also follow other writes); may be null.
    void (*on_drain)(void *owner);
    // The connection is up and what was sent before has been handed to it
    // (a new link only; a pooled one is up already); may be null.
    void (*on_connected)(void *owner);
};

// on_error status of a new connection that the server closed before sending
// a single byte: the server could not read our stream (a wrong `psk` or
// `obfs`) or is not a velnor server. Not a libuv code: print it with
// vn_link_strerror.
constexpr int VN_LINK_E_UNANSWERED = -100001;

// Words for an on_error status that a user can act on.
[[nodiscard]] const char *vn_link_strerror(int status);

struct vn_server;

// A new connection to the server that new tunnels use now (servers.h).
// Sends before the connection is up are kept and written together once it
// is (so a request and the first payload leave in one write). When the
// connection cannot be made, the server is reported down and, while another
// one is left, the link connects there instead with the same queued bytes.
[[nodiscard]] vn_link *vn_link_open(void *owner, const vn_link_events *events);
// A new connection to `server` only (a health ping): no moving on.
[[nodiscard]] vn_link *vn_link_open_to(vn_server *server, void *owner, const vn_link_events *events);

// Hands a link whose earlier requests ended cleanly to a new owner (the idle
// pool, or an owner taking it from there). `reused` is true from then on.
void vn_link_attach(vn_link *link, void *owner, const vn_link_events *events);
// Forgets the owner: no callback reaches anyone until the next attach.
void vn_link_detach(vn_link *link);

// Encrypts `len` bytes (0: the end-of-stream chunk) as one write of the stream.
// Returns 0, or a negative libuv error (the link is then closed and the owner
// is not called back).
int vn_link_send(vn_link *link, const uint8_t *data, uint64_t len);
// Holds what vn_link_send seals on a connected link in its batch instead of
// writing it, so that several sends leave in one write: the chunks are the
// same as unheld. vn_link_release writes what was held at once (0, or the
// write's error: the link is then closed); the end of the loop turn writes it
// at the latest. Attaching a link releases nothing but clears the hold.
void vn_link_hold(vn_link *link);
[[nodiscard]] int vn_link_release(vn_link *link);
// Sends `len` (1..65535) bytes as exactly one chunk (a UDP relay frame). Only
// after the connection is up (vn_link_connected).
int vn_link_send_chunk(vn_link *link, const uint8_t *data, uint64_t len);

// True while bytes wait to leave (the owner should stop reading its source
// until on_drain, which a true result promises). Writes the socket takes
// whole at once never make the link busy.
[[nodiscard]] bool vn_link_busy(vn_link *link);
[[nodiscard]] bool vn_link_connected(const vn_link *link);
// True once vn_link_close ran (only an owner callback running at that moment
// can still see the record).
[[nodiscard]] bool vn_link_closed(const vn_link *link);
// True when the link came out of the pool (its earlier requests ended cleanly).
[[nodiscard]] bool vn_link_reused(const vn_link *link);
uint64_t vn_link_id(const vn_link *link);
// The server the connection goes to (or is being made to).
[[nodiscard]] const vn_server *vn_link_server(const vn_link *link);

// What shapes the server's chunk sizes on this connection (wire/udp_frames.h):
// its segment size, as measured on our end once connected, and the padding
// of the first chunk it sent (0 before it arrived).
[[nodiscard]] uint16_t vn_link_server_segment(const vn_link *link);
[[nodiscard]] uint16_t vn_link_server_padding(const vn_link *link);

// Deliver chunk lengths with on_data.
void vn_link_want_chunks(vn_link *link, bool want);

// Stop / resume reading the server (flow control towards the owner's sink).
void vn_link_pause(vn_link *link);
void vn_link_resume(vn_link *link);

// Closes the connection; no callback follows.
void vn_link_close(vn_link *link);

// Logs under the link's own tag (client_tunnel-<id>).
void vn_link_log(const vn_link *link, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
