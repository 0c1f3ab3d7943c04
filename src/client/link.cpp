// Connections to the server: encrypted streams over TCP, the obfuscator, the
// early-send queue while connecting, and moving on to another server when a
// connection cannot be made.
#include "client/link.h"
#include "metrics/client_metrics.h"

#include "client/client_config.h"
#include "client/client_workers.h"
#include "client/servers.h"
#include "client/turn_batch.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/stream_write.h"
#include "obfs/obfs.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>

// While connecting, a sender may queue this much before it is told to wait.
static constexpr uint64_t EARLY_LIMIT = 262144;
static constexpr size_t READ_BUFFER_SIZE = 262144;

struct vn_link {
    uint64_t id;
    vn_server *server;         // where the connection goes
    bool pinned;               // a connection to this server only (no moving on)
    bool heard;                // the server has sent something on this connection
    int attempts;              // servers tried for this link
    uv_tcp_t *tcp;             // owned; user data is the link until closing clears it
    uv_timer_t *timer;         // owned; the connect timeout
    vn_client_tunnel *streams; // owned; created once connected (its chunk sizes need the MSS)
    vn_obfs *obfs;
    void *owner;
    const vn_link_events *events;
    vn_buffer *early; // plaintext sent before the connection was up
    bool early_eof;   // an end-of-stream chunk follows `early`
    bool connected;
    bool closed;
    bool paused;
    bool want_chunks;
    bool reused;
    bool held;               // vn_link_hold: sends gather in `batch`
    uint16_t server_segment; // the server's segment size for this connection, once connected
    bool drain_owed;         // vn_link_busy said so; the owner waits for on_drain
    int depth;               // owner callbacks running; the record outlives them
    vn_chunk_batch batch;    // sealed relay frames, written at the end of the loop turn
    // In `connects` from the connect until on_connect_turn: set-up waits for
    // the end of the loop turn.
    vn_turn_entry up_entry;
};

static void on_batch_turn(vn_turn_entry *entry);
static void on_connect_turn(vn_turn_entry *entry);
// Links with a batch: the chunks sealed for the datagrams of one receive
// batch leave in one write. Each worker's loop drains its own queues.
static thread_local vn_turn_queue batches{nullptr, on_batch_turn, {}, false};
// Links whose connect completed during this turn.
static thread_local vn_turn_queue connects{nullptr, on_connect_turn, {}, false};
static std::atomic<uint64_t> link_counter;
// Every read of every connection of this thread's loop lands here first;
// nothing keeps a pointer into it past the read callback (decryption and
// encryption copy). Made on the first read: thread-local storage this large
// would be carved out of every thread's stack, also the library threads'.
static thread_local char *read_buffer;

void vn_link_log(const vn_link *link, uint32_t level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vn_log_numbered("client_tunnel", link->id, level, format, args);
    va_end(args);
}

const char *vn_link_strerror(int status)
{
    switch (status) {
    case VN_LINK_E_UNANSWERED:
        return "the server closed the connection without answering: wrong psk or obfs, or not a velnor "
               "server at "
               "that address";
    case UV_EPROTO: return "the server's bytes did not decrypt: wrong psk or obfs";
    case UV_ETIMEDOUT: return "connect to the server timed out";
    default: return uv_strerror(status);
    }
}

void vn_link_close(vn_link *link)
{
    if (link->closed)
        return;
    vn_turn_queue_remove(&connects, &link->up_entry);
    link->closed = true;
    vn_gauge_dec(vn_cmetrics.tunnels_open);
    vn_chunk_batch_drop(&link->batch, &batches);
    link->owner = nullptr;
    link->events = nullptr;
    // Closing the handle cancels its queued writes; their completions find
    // the cleared user data and free only themselves.
    vn_handle_close(link->tcp);
    vn_handle_close(link->timer);
    if (link->streams != nullptr)
        vn_client_tunnel_free(link->streams);
    link->streams = nullptr;
    if (link->obfs != nullptr)
        vn_obfs_free(link->obfs);
    link->obfs = nullptr;
    if (link->early != nullptr)
        vn_buffer_free(link->early);
    link->early = nullptr;
    if (link->depth == 0)
        free(link);
}

// Owner callbacks run between enter and leave, so that a callback that
// closes the link does not free the record under the caller. leave() is
// false when the link was closed meanwhile (and frees it when nobody else
// is inside a callback).
static void enter(vn_link *link)
{
    link->depth++;
}

static bool leave(vn_link *link)
{
    link->depth--;
    if (!link->closed)
        return true;
    if (link->depth == 0)
        free(link);
    return false;
}

// Take, clear, call: the owner learns of the failure after the link is closed.
static void link_fail(vn_link *link, int status)
{
    void *owner = link->owner;
    const vn_link_events *events = link->events;
    vn_inc(vn_cmetrics.link_failures[!link->connected      ? VN_LINK_FAILURE_CONNECT
                                     : status == UV_EPROTO ? VN_LINK_FAILURE_PROTOCOL
                                                           : VN_LINK_FAILURE_CLOSED]);
    enter(link);
    vn_link_close(link);
    if (events != nullptr)
        events->on_error(owner, status);
    leave(link);
}

static void on_write_done(uv_write_t *req, int status)
{
    vn_link *link = static_cast<vn_link *>(req->handle->data);
    vn_write_req_free(reinterpret_cast<vn_write_req *>(req));
    if (link == nullptr)
        return;
    if (status < 0) {
        vn_link_log(link, status == UV_EPIPE || status == UV_ECONNRESET ? VN_LOG_VERBOSE : VN_LOG_WARN,
                    "Server socket write error: %s", uv_strerror(status));
        link_fail(link, status);
        return;
    }
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(link->tcp)) == 0 &&
        link->events != nullptr && link->events->on_drain != nullptr) {
        link->drain_owed = false;
        enter(link);
        link->events->on_drain(link->owner);
        leave(link);
    }
}

// Writes a malloc'd block (taken over) through the obfuscator.
static int write_block(vn_link *link, uint8_t *block, uint64_t len)
{
    if (link->obfs != nullptr) {
        uint8_t *encoded = nullptr;
        uint64_t encoded_len = 0;
        if (link->obfs->ops.encode(link->obfs, block, len, &encoded, &encoded_len) == VN_OBFS_OK) {
            free(block);
            block = encoded;
            len = encoded_len;
        }
    }
    // A block the socket takes whole needs no completion: the owner reads its
    // source on, unless it already paused and waits for on_drain, which only
    // a queued write's completion delivers.
    vn_write_req *queued = nullptr;
    int r = vn_stream_write_block(reinterpret_cast<uv_stream_t *>(link->tcp), block, block, len,
                                  !link->drain_owed, on_write_done, &queued);
    if (r < 0) {
        vn_link_log(link, VN_LOG_WARN, "Server socket write error: %s", uv_strerror(r));
        vn_link_close(link);
        return r;
    }
    return 0;
}

static int send_now(vn_link *link, const uint8_t *data, uint64_t len)
{
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    int r = vn_client_tunnel_encrypt(link->streams, data, len, &out, &out_len);
    if (r != 0) {
        vn_link_log(link, VN_LOG_ERR, "Encryption failed");
        vn_link_close(link);
        return UV_EPROTO;
    }
    return write_block(link, out, out_len);
}

// Writes the link's batch now. Returns 0 or the write's error (link closed).
static int flush_batch(vn_link *link)
{
    uint8_t *block = nullptr;
    uint64_t len = 0;
    if (!vn_chunk_batch_take(&link->batch, &batches, &block, &len))
        return 0;
    return write_block(link, block, len);
}

// Seals like send_now into the batch, which leaves with the next release,
// a full batch or the end of the turn.
static int hold_sealed(vn_link *link, const uint8_t *data, uint64_t len)
{
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    if (vn_client_tunnel_encrypt(link->streams, data, len, &out, &out_len) != 0) {
        vn_link_log(link, VN_LOG_ERR, "Encryption failed");
        vn_link_close(link);
        return UV_EPROTO;
    }
    bool full = vn_chunk_batch_add(&link->batch, &batches, out, out_len);
    free(out);
    return full ? flush_batch(link) : 0;
}

void vn_link_hold(vn_link *link)
{
    link->held = true;
}

int vn_link_release(vn_link *link)
{
    link->held = false;
    return link->closed ? 0 : flush_batch(link);
}

static void on_batch_turn(vn_turn_entry *entry)
{
    auto *link = static_cast<vn_link *>(entry->data);
    void *owner = link->owner;
    const vn_link_events *events = link->events;
    enter(link);
    if (flush_batch(link) < 0 && events != nullptr)
        events->on_error(owner, UV_EPIPE);
    leave(link);
}

int vn_link_send(vn_link *link, const uint8_t *data, uint64_t len)
{
    if (link->closed)
        return UV_EPIPE;
    vn_add(vn_cmetrics.bytes[0], len);
    if (link->held && link->connected)
        return hold_sealed(link, data, len);
    int r = flush_batch(link);
    if (r < 0)
        return r;
    if (!link->connected) {
        if (len == 0)
            link->early_eof = true;
        else
            vn_buffer_append(link->early, data, len);
        return 0;
    }
    return send_now(link, data, len);
}

int vn_link_send_chunk(vn_link *link, const uint8_t *data, uint64_t len)
{
    if (link->closed || !link->connected)
        return UV_EPIPE;
    vn_add(vn_cmetrics.bytes[0], len);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    if (vn_stream_cipher_seal_chunk(link->streams->encryptor, data, len, &out, &out_len) != 0) {
        vn_link_log(link, VN_LOG_ERR, "Encryption failed");
        vn_link_close(link);
        return UV_EPROTO;
    }
    bool full = vn_chunk_batch_add(&link->batch, &batches, out, out_len);
    free(out);
    if (full)
        return flush_batch(link);
    return 0;
}

bool vn_link_busy(vn_link *link)
{
    bool busy;
    if (!link->connected)
        busy = link->early != nullptr && link->early->size >= EARLY_LIMIT;
    else
        busy = uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t *>(link->tcp)) > 0;
    if (busy)
        link->drain_owed = true;
    return busy;
}

bool vn_link_connected(const vn_link *link)
{
    return link->connected;
}
bool vn_link_closed(const vn_link *link)
{
    return link->closed;
}
bool vn_link_reused(const vn_link *link)
{
    return link->reused;
}
uint64_t vn_link_id(const vn_link *link)
{
    return link->id;
}
const vn_server *vn_link_server(const vn_link *link)
{
    return link->server;
}
uint16_t vn_link_server_segment(const vn_link *link)
{
    return link->server_segment;
}
uint16_t vn_link_server_padding(const vn_link *link)
{
    return link->streams != nullptr ? link->streams->decryptor->first_padding : 0;
}
void vn_link_want_chunks(vn_link *link, bool want)
{
    link->want_chunks = want;
}

static void on_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    if (read_buffer == nullptr)
        read_buffer = static_cast<char *>(malloc(READ_BUFFER_SIZE));
    *buf = uv_buf_init(read_buffer, READ_BUFFER_SIZE);
}

// Runs the owner's data callback; false when the link went away meanwhile.
static bool deliver(vn_link *link, uint8_t *out, uint64_t out_len, int32_t count, int32_t *lengths)
{
    vn_add(vn_cmetrics.bytes[1], out_len);
    enter(link);
    link->events->on_data(link->owner, out, out_len, count, lengths);
    return leave(link);
}

static bool deliver_eof(vn_link *link)
{
    enter(link);
    link->events->on_eof(link->owner);
    return leave(link);
}

static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    vn_link *link = static_cast<vn_link *>(stream->data);
    if (link == nullptr || nread == 0)
        return;
    if (nread < 0) {
        vn_link_log(link, nread == UV_EOF || nread == UV_ECONNRESET ? VN_LOG_VERBOSE : VN_LOG_WARN,
                    "Server socket read error: %s", uv_err_name(static_cast<int>(nread)));
        // A server that drops a fresh connection without a byte did not
        // understand it; a reused one was understood before.
        bool unanswered = !link->heard && !link->reused && (nread == UV_EOF || nread == UV_ECONNRESET);
        link_fail(link, unanswered ? VN_LINK_E_UNANSWERED : static_cast<int>(nread));
        return;
    }
    link->heard = true;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(buf->base);
    uint64_t in_len = static_cast<uint64_t>(nread);
    uint8_t *decoded = nullptr;
    if (link->obfs != nullptr) {
        uint64_t decoded_len = 0;
        vn_obfs_result r = link->obfs->ops.decode(link->obfs, in, in_len, &decoded, &decoded_len);
        if (r == VN_OBFS_FOREIGN) {
            vn_link_log(link, VN_LOG_WARN, "Obfs decode failed, from: server");
            link_fail(link, UV_EPROTO);
            return;
        }
        if (r == VN_OBFS_NEED_MORE)
            return;
        if (r == VN_OBFS_OK) {
            in = decoded;
            in_len = decoded_len;
        }
    }
    for (;;) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        int32_t count = 0;
        int32_t *lengths = nullptr;
        vn_encrypt_result r = vn_stream_cipher_decrypt(link->streams->decryptor, in, in_len, &out, &out_len,
                                                       &count, link->want_chunks ? &lengths : nullptr);
        free(decoded);
        decoded = nullptr;
        in = nullptr;
        in_len = 0;
        if (r == VN_ENCRYPT_RESULT_FAILED) {
            vn_link_log(link, VN_LOG_WARN, "Decryption failed, from: server");
            link_fail(link, UV_EPROTO);
            return;
        }
        if (out_len > 0) {
            if (!deliver(link, out, out_len, count, lengths))
                return;
        } else {
            free(out);
            free(lengths);
        }
        if (r != VN_ENCRYPT_RESULT_ZERO_CHUNK)
            return;
        if (!deliver_eof(link))
            return;
        if (vn_stream_cipher_rx_empty(link->streams->decryptor))
            return;
    }
}

static void start_reading(vn_link *link)
{
    if (link->connected && !link->paused && !link->closed)
        uv_read_start(reinterpret_cast<uv_stream_t *>(link->tcp), on_alloc, on_read);
}

void vn_link_pause(vn_link *link)
{
    if (link->paused || link->closed)
        return;
    link->paused = true;
    if (link->connected)
        uv_read_stop(reinterpret_cast<uv_stream_t *>(link->tcp));
}

void vn_link_resume(vn_link *link)
{
    if (!link->paused || link->closed)
        return;
    link->paused = false;
    start_reading(link);
}

static bool move_on(vn_link *link, int status);

static void on_connect_timeout(uv_timer_t *timer)
{
    vn_link *link = static_cast<vn_link *>(timer->data);
    if (link == nullptr)
        return;
    vn_link_log(link, VN_LOG_WARN, "Connect to server %s timed out", link->server->name);
    if (!move_on(link, UV_ETIMEDOUT))
        link_fail(link, UV_ETIMEDOUT);
}

static void on_connected(uv_connect_t *req, int status)
{
    vn_link *link = static_cast<vn_link *>(req->handle->data);
    free(req);
    if (link == nullptr)
        return;
    if (status < 0) {
        vn_link_log(link, VN_LOG_WARN, "Connect to server %s failed: %s", link->server->name,
                    uv_strerror(status));
        uv_timer_stop(link->timer);
        if (!move_on(link, status))
            link_fail(link, status);
        return;
    }
    uv_timer_stop(link->timer);
    // The rest waits for the end of this loop iteration: the local program's
    // first bytes often became readable in the same wakeup as the connect,
    // and then they leave together with the request, in one chunk and one
    // write, instead of right behind it.
    vn_turn_queue_push(&connects, &link->up_entry);
}

static void on_connect_turn(vn_turn_entry *entry)
{
    auto *link = static_cast<vn_link *>(entry->data);
    link->connected = true;
    uv_tcp_nodelay(link->tcp, 1);
    uv_tcp_keepalive(link->tcp, 1, 60);

    // Chunk sizes follow our segment size, as the server's follow its own.
    int mss = 0;
    socklen_t mss_len = sizeof mss;
    uv_os_fd_t fd;
    uint16_t segment = 1460;
    bool measured = uv_fileno(reinterpret_cast<uv_handle_t *>(link->tcp), &fd) == 0 &&
                    getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &mss_len) == 0;
    if (measured && mss >= 600)
        segment = mss > 65535 ? 65535 : static_cast<uint16_t>(mss);
    // The server takes its segment size from the same connection, unfloored.
    link->server_segment = measured ? static_cast<uint16_t>(mss) : 1460;
    link->streams = vn_client_tunnel_new(link->server->psk, segment);
    vn_link_log(link, VN_LOG_VERBOSE, "Connected to server, segment size %u", segment);

    start_reading(link);
    // Flush what was sent while connecting. A failure closes the link; the
    // owner, taken beforehand, still has to hear of it.
    void *owner = link->owner;
    const vn_link_events *events = link->events;
    vn_buffer *early = link->early;
    link->early = nullptr;
    enter(link);
    int r = 0;
    if (early->size > 0)
        r = send_now(link, early->data, early->size);
    vn_buffer_free(early);
    if (r == 0 && link->early_eof)
        r = send_now(link, nullptr, 0);
    if (r < 0 && events != nullptr)
        events->on_error(owner, r);
    else if (r == 0 && !link->closed && link->events != nullptr && link->events->on_connected != nullptr)
        link->events->on_connected(link->owner);
    leave(link);
}

// Opens the TCP connection to link->server (handle, obfuscator, timer).
static void start_connect(vn_link *link)
{
    const vn_server *server = link->server;
    link->attempts++;
    link->obfs =
        vn_obfs_client_new(server->obfs, server->obfs_host[0] != '\0' ? server->obfs_host : server->host);
    link->tcp = static_cast<uv_tcp_t *>(malloc(sizeof *link->tcp));
    uv_tcp_init(vn_client_loop(), link->tcp);
    link->tcp->data = link;

    uv_connect_t *req = static_cast<uv_connect_t *>(malloc(sizeof *req));
    int r = uv_tcp_connect(req, link->tcp, reinterpret_cast<const sockaddr *>(&server->addr), on_connected);
    if (r < 0) {
        free(req);
        vn_link_log(link, VN_LOG_WARN, "Connect to server %s failed: %s", server->name, uv_strerror(r));
        // Report asynchronously like every other failure: the caller is not
        // ready for a callback before this function returns.
        uv_timer_start(link->timer, on_connect_timeout, 0, 0);
        return;
    }
    uv_timer_start(link->timer, on_connect_timeout, vn_client_config.connect_timeout_ms, 0);
    vn_link_log(link, VN_LOG_VERBOSE, "Connecting to server %s", server->name);
}

// The connection to link->server could not be made: the server is reported
// down, and while another one is left the link connects there, keeping what
// was queued (nothing has reached any server). False when the link fails.
static bool move_on(vn_link *link, int status)
{
    if (link->pinned || link->closed)
        return false;
    vn_server *failed = link->server;
    vn_servers_report_down(failed, vn_link_strerror(status));
    vn_server *next = vn_servers_current();
    if (next == failed || link->attempts >= vn_servers_count())
        return false;
    vn_link_log(link, VN_LOG_INFO, "Server %s: %s; trying server %s", failed->name, vn_link_strerror(status),
                next->name);
    vn_handle_close(link->tcp);
    if (link->obfs != nullptr)
        vn_obfs_free(link->obfs);
    link->obfs = nullptr;
    link->server = next;
    start_connect(link);
    return true;
}

static vn_link *new_link(vn_server *server, bool pinned, void *owner, const vn_link_events *events)
{
    vn_link *link = static_cast<vn_link *>(calloc(1, sizeof *link));
    link->id = ++link_counter;
    vn_inc(vn_cmetrics.tunnels_opened);
    vn_gauge_inc(vn_cmetrics.tunnels_open);
    link->server = server;
    link->pinned = pinned;
    link->owner = owner;
    link->events = events;
    link->batch.entry.data = link;
    link->up_entry.data = link;
    link->early = vn_buffer_new(1024);
    link->timer = static_cast<uv_timer_t *>(malloc(sizeof *link->timer));
    uv_timer_init(vn_client_loop(), link->timer);
    link->timer->data = link;
    start_connect(link);
    return link;
}

vn_link *vn_link_open(void *owner, const vn_link_events *events)
{
    return new_link(vn_servers_current(), false, owner, events);
}

vn_link *vn_link_open_to(vn_server *server, void *owner, const vn_link_events *events)
{
    return new_link(server, true, owner, events);
}

void vn_link_attach(vn_link *link, void *owner, const vn_link_events *events)
{
    link->owner = owner;
    link->events = events;
    link->reused = true;
    link->want_chunks = false;
    link->drain_owed = false;
    link->held = false;
}

void vn_link_detach(vn_link *link)
{
    link->owner = nullptr;
    link->events = nullptr;
}
