// Accepting client connections, the tunnel record's lifecycle, its timer,
// closing the outgoing side, teardown, and the two write paths.
#include "tunnel/server_tunnel.h"

#include "common/buffer.h"
#include "common/handle.h"
#include "common/list.h"
#include "common/log.h"
#include "common/net.h"
#include "common/stream_io.h"
#include "common/stream_write.h"
#include "crypto/stream_cipher.h"
#include "dns/resolver.h"
#include "guard/replay_store.h"
#include "guard/source_guard.h"
#include "obfs/obfs.h"
#include "obfs/obfs_http.h"
#include "obfs/obfs_tls.h"
#include "tunnel/held.h"
#include "tunnel/lazy_timer.h"
#include "tunnel/probe.h"
#include "tunnel/relay.h"
#include "tunnel/request.h"
#include "udp/udp_relay.h"
#include "users/users.h"
#include "wire/request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

std::atomic<uint64_t> vn_tunnel_counter{0};

// The tunnels accepted on this thread's loop, newest first; only the stop
// walks it.
static thread_local vn_server_tunnel *live_tunnels;

static vn_tunnel_settings tunnel_settings = {"", VN_OBFS_OFF, nullptr};

void vn_tunnel_configure(const vn_tunnel_settings *settings)
{
    tunnel_settings = *settings;
}

const vn_tunnel_settings *vn_tunnel_settings_in_effect()
{
    return &tunnel_settings;
}

static constexpr uint64_t HANDSHAKE_TIMEOUT_MS = VN_TUNNEL_HANDSHAKE_TIMEOUT_MS;
static constexpr uint64_t IDLE_TIMEOUT_MS = 3600000;
static constexpr uint16_t DEFAULT_SEGMENT_SIZE = 1460;

__attribute__((format(printf, 3, 0))) static void log_tagged(uint64_t id, uint32_t level, const char *format,
                                                             va_list args)
{
    char tag[40];
    snprintf(tag, sizeof tag, "server_tunnel-%lu", static_cast<unsigned long>(id));
    vn_logv(tag, level, format, args);
}

void vn_tunnel_log(uint64_t id, uint32_t level, const char *format, ...)
{
    if (!vn_log_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    log_tagged(id, level, format, args);
    va_end(args);
}

void vn_tunnel_log_verbose(uint64_t id, const char *format, ...)
{
    if (!vn_log_enabled(VN_LOG_VERBOSE))
        return;
    va_list args;
    va_start(args, format);
    log_tagged(id, VN_LOG_VERBOSE, format, args);
    va_end(args);
}

const char *vn_server_tunnel_peer_text(const vn_server_tunnel *tunnel)
{
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (tunnel->incoming == nullptr ||
        uv_tcp_getpeername(tunnel->incoming, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return "unknown";
    const char *text = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&addr));
    return text != nullptr ? text : "unknown";
}

static void on_handshake_timeout(uv_timer_t *timer)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(timer->data);
    vn_tunnel_log(tunnel->id, VN_LOG_INFO, "Connection timeout before handshake");
    vn_server_tunnel_refuse(tunnel, VN_TUNNEL_END_HANDSHAKE_TIMEOUT);
}

static void on_idle_timeout(uv_timer_t *timer)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(timer->data);
    if (!vn_lazy_timer_expired(timer, tunnel->idle_due))
        return;
    vn_tunnel_log(tunnel->id, VN_LOG_INFO, "Connection idle before handshake");
    tunnel->end_cause = VN_TUNNEL_END_IDLE_TIMEOUT;
    vn_server_tunnel_close_all(tunnel);
}

// A write that libuv refused outright never completes, so nothing would end the
// tunnel; its teardown is deferred to the next loop turn, where no caller still
// holds the record. Once armed it is not pushed back by later re-arms.
static void on_deferred_teardown(uv_timer_t *timer)
{
    vn_server_tunnel_close_all(static_cast<vn_server_tunnel *>(timer->data));
}

static void defer_teardown(vn_server_tunnel *tunnel)
{
    tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
    uv_timer_stop(tunnel->timer);
    uv_timer_start(tunnel->timer, on_deferred_teardown, 0, 0);
}

void vn_server_tunnel_rearm_timer(vn_server_tunnel *tunnel, uint64_t timeout_ms)
{
    if (tunnel->timer->timer_cb == on_deferred_teardown)
        return;
    vn_lazy_timer_set(tunnel->timer, &tunnel->idle_due, on_idle_timeout, timeout_ms);
}

namespace
{
// Made on a thread's first read and freed with the thread. Not an array in
// thread-local storage: every thread of the process, including the ones
// libraries start with small stacks (the metrics endpoint's), would carry it,
// and those would fail to start.
struct read_area {
    uint8_t *bytes = nullptr;
    ~read_area() { free(bytes); }
};
} // namespace

void vn_server_tunnel_alloc(uv_handle_t * /*handle*/, size_t suggested, uv_buf_t *buf)
{
    // Every read is consumed before its callback returns (decryption copies the
    // client's bytes, encryption copies the destination's), so one area serves
    // all reads of a worker's loop. The byte in front lets the first destination
    // read carry the tunnel reply without a copy.
    static constexpr size_t READ_SIZE = size_t{4} * 65536;
    static thread_local read_area area;
    (void)suggested;
    if (area.bytes == nullptr)
        area.bytes = static_cast<uint8_t *>(malloc(1 + READ_SIZE));
    // Without it libuv reports the read as failed (UV_ENOBUFS) and the tunnel closes.
    *buf = area.bytes == nullptr ? uv_buf_init(nullptr, 0)
                                 : uv_buf_init(reinterpret_cast<char *>(area.bytes + 1), READ_SIZE);
}

// The tunnel's own reads: a user with a rate reads no more at once than fits
// its bucket, so that one read does not run far ahead of the rate.
static void tunnel_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    vn_server_tunnel_alloc(handle, suggested, buf);
    const auto *tunnel = static_cast<const vn_server_tunnel *>(handle->data);
    if (tunnel == nullptr || tunnel->key_user == nullptr)
        return;
    uint64_t cap = vn_user_read_cap(tunnel->key_user);
    if (cap != 0 && cap < buf->len)
        buf->len = cap;
}

// Makes the tunnel of an admitted connection; it is not read yet.
static vn_server_tunnel *make_tunnel(uv_tcp_t *client, vn_source_guard_entry *guard_slot, uint32_t worker,
                                     uint64_t accepted_ms)
{
    // No Nagle delay and keepalive after 60 s come with the socket: the
    // listener carries them (vn_tcp_listener_options).
    auto *tunnel = static_cast<vn_server_tunnel *>(calloc(1, sizeof(vn_server_tunnel)));
    client->data = tunnel;
    tunnel->stage = VN_SERVER_TUNNEL_STAGE_INIT;
    tunnel->id = vn_tunnel_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    vn_list_push_front<&vn_server_tunnel::live_next, &vn_server_tunnel::live_prev>(live_tunnels, tunnel);
    tunnel->live_listed = true;
    tunnel->accepted_ns = vn_metrics_clock();
    vn_inc(vn_smetrics.tunnels_accepted);
    vn_gauge_inc(vn_smetrics.tunnels_open[VN_SERVER_TUNNEL_STAGE_INIT]);
    if (worker != 0)
        vn_tunnel_log(tunnel->id, VN_LOG_VERBOSE, "Accepted by worker %u", worker);
    tunnel->guard_slot = guard_slot;
    tunnel->accepted_ms = accepted_ms;
    tunnel->probing = vn_probe_active();

    uint16_t segment_size = DEFAULT_SEGMENT_SIZE;
    uv_os_fd_t fd;
    int mss = 0;
    socklen_t mss_len = sizeof mss;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(client), &fd) == 0 &&
        getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &mss_len) == 0) {
        vn_log("server_main", VN_LOG_NOTIFY, "MSS: %d", mss);
        segment_size = static_cast<uint16_t>(mss);
    }

    tunnel->encryptor = vn_stream_cipher_new(tunnel_settings.psk, segment_size);
    tunnel->decryptor = vn_stream_cipher_new_reader(tunnel_settings.psk, segment_size);
    tunnel->key_pending = vn_users_active();
    switch (tunnel_settings.obfs) {
    case VN_OBFS_HTTP: tunnel->obfs = vn_obfs_http_new(); break;
    case VN_OBFS_TLS: tunnel->obfs = vn_obfs_tls_new(); break;
    case VN_OBFS_OFF: break;
    }
    tunnel->incoming = client;
    return tunnel;
}

// Asks the source guard about `client`: its pending slot and *admitted, and in
// *peer_known whether its peer address could be read (it cannot once the
// connection was reset before it was accepted; such a one is refused).
static vn_source_guard_entry *admit(uv_tcp_t *client, bool has_data, bool *admitted, bool *peer_known)
{
    sockaddr_storage peer;
    int peer_len = sizeof peer;
    *admitted = false;
    *peer_known = uv_tcp_getpeername(client, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0;
    if (!*peer_known)
        return nullptr;
    return vn_source_guard_admit(reinterpret_cast<sockaddr *>(&peer), has_data, admitted);
}

void vn_server_on_connection(uv_stream_t *server, int status)
{
    if (status < 0) {
        vn_log("server_main", VN_LOG_ERR, "New connection error: %s", uv_strerror(status));
        return;
    }
    auto *client = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(server->loop, client);
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(client)) != 0) {
        vn_log("server_main", VN_LOG_ERR, "Failed to accept new connection!");
        uv_close(reinterpret_cast<uv_handle_t *>(client), vn_handle_free);
        return;
    }
    // A listener of several workers carries its worker's number (from 1).
    auto worker = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server->data));
    // A source that keeps failing to authenticate, or holds too many
    // connections that have not yet, is turned away before any work is done.
    // A connection whose request is already here is not the silent kind
    // the pending cap is for: a burst accepted in one go is all pending
    // for a moment although every one of them has spoken.
    uv_os_fd_t client_fd = -1;
    int waiting = 0;
    bool has_data = uv_fileno(reinterpret_cast<uv_handle_t *>(client), &client_fd) == 0 &&
                    ioctl(client_fd, FIONREAD, &waiting) == 0 && waiting > 0;
    bool admitted = false;
    bool peer_known = false;
    vn_source_guard_entry *guard_slot = admit(client, has_data, &admitted, &peer_known);
    if (!admitted) {
        // A connection without a peer address was reset before it was
        // accepted: nothing will ever be read from it. A refused one is held
        // rather than closed, so that closing it does not invite the next.
        if (!peer_known || !vn_held_take(client, worker, HANDSHAKE_TIMEOUT_MS))
            uv_close(reinterpret_cast<uv_handle_t *>(client), vn_handle_free);
        return;
    }
    vn_server_tunnel_start(make_tunnel(client, guard_slot, worker, uv_now(server->loop)));
}

bool vn_server_tunnel_promote(uv_tcp_t *client, uint32_t worker, uint64_t accepted_ms, ssize_t nread,
                              const uv_buf_t *buf)
{
    bool admitted = false;
    bool peer_known = false;
    vn_source_guard_entry *guard_slot = admit(client, true, &admitted, &peer_known);
    if (!admitted)
        return false;
    vn_server_tunnel *tunnel = make_tunnel(client, guard_slot, worker, accepted_ms);
    vn_server_tunnel_start(tunnel);
    // The bytes that showed it speaks are the tunnel's first read.
    vn_server_tunnel_on_client_read(reinterpret_cast<uv_stream_t *>(client), nread, buf);
    return true;
}

void vn_server_tunnel_start(vn_server_tunnel *tunnel)
{
    tunnel->timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(tunnel->incoming->loop, tunnel->timer);
    tunnel->timer->data = tunnel;
    // With refusals handed over, every connection's deadline counts from its
    // accept, also one that was held before it was promoted: the deadline must
    // not depend on anything the connection did.
    uint64_t wait = HANDSHAKE_TIMEOUT_MS;
    if (tunnel->probing) {
        uint64_t now = uv_now(tunnel->incoming->loop);
        uint64_t due = tunnel->accepted_ms + HANDSHAKE_TIMEOUT_MS;
        wait = due > now ? due - now : 0;
    }
    uv_timer_start(tunnel->timer, on_handshake_timeout, wait, 0);

    if (vn_log_enabled(VN_LOG_INFO))
        vn_tunnel_log(tunnel->id, VN_LOG_INFO, "New connection from: %s", vn_server_tunnel_peer_text(tunnel));

    if (!tunnel->incoming_reading)
        vn_server_tunnel_read_client(tunnel);
}

void vn_server_tunnel_close_outgoing(vn_server_tunnel *tunnel)
{
    vn_tunnel_log_verbose(tunnel->id, "Close outgoing connection");
    tunnel->outgoing_state = VN_OUTGOING_CLOSED;
    vn_server_tunnel_set_stage(tunnel, VN_SERVER_TUNNEL_STAGE_INIT);
    vn_server_tunnel_rearm_timer(tunnel, 180000);
    vn_write_req_detach(tunnel->outgoing_write);
    vn_handle_close(tunnel->outgoing);
    vn_dns_req_detach(tunnel->dns_req);
    if (tunnel->pending != nullptr) {
        vn_buffer_free(tunnel->pending);
        tunnel->pending = nullptr;
    }
    vn_tunnel_log(tunnel->id, VN_LOG_INFO, "%s -> %s. UP: %ld. DOWN: %ld", tunnel->user, tunnel->host,
                  static_cast<long>(tunnel->up_bytes), static_cast<long>(tunnel->down_bytes));
}

void vn_server_tunnel_close_all(vn_server_tunnel *tunnel)
{
    vn_tunnel_log_verbose(tunnel->id, "vn_server_tunnel_close_all");
    if (tunnel->outgoing != nullptr)
        vn_server_tunnel_close_outgoing(tunnel);
    vn_tunnel_log_verbose(tunnel->id, "cleanup");

    // Every request still in flight is cut loose first, so that nothing that
    // completes later can reach the record freed below.
    vn_dns_req_detach(tunnel->dns_req);
    vn_write_req_detach(tunnel->incoming_write);
    vn_write_req_detach(tunnel->outgoing_write);
    vn_replay_query_detach(tunnel->store_query);
    tunnel->store_query = nullptr;
    vn_server_tunnel_free_held(tunnel);
    if (tunnel->probe_copy != nullptr) {
        vn_buffer_free(tunnel->probe_copy);
        tunnel->probe_copy = nullptr;
    }

    vn_handle_close(tunnel->incoming);
    vn_stream_cipher_free(tunnel->decryptor);
    tunnel->decryptor = nullptr;
    vn_stream_cipher_free(tunnel->encryptor);
    tunnel->encryptor = nullptr;
    if (tunnel->obfs != nullptr) {
        vn_obfs_free(tunnel->obfs);
        tunnel->obfs = nullptr;
    }
    vn_handle_close(tunnel->timer);
    vn_handle_close(tunnel->outgoing);
    if (tunnel->pending != nullptr) {
        vn_buffer_free(tunnel->pending);
        tunnel->pending = nullptr;
    }
    vn_udp_relay_free(tunnel->udp);
    tunnel->udp = nullptr;
    vn_metric_tunnel_ended(tunnel->stage, tunnel->end_cause);
    // Ending before the first chunk authenticated counts against the source.
    vn_source_guard_release(tunnel->guard_slot);
    vn_handle_close(tunnel->rate_timer[VN_USER_UP]);
    vn_handle_close(tunnel->rate_timer[VN_USER_DOWN]);
    if (tunnel->user_counted)
        vn_user_tunnel_ended(tunnel->key_user);
    vn_user_release(tunnel->key_user);
    if (tunnel->live_listed)
        vn_list_unlink<&vn_server_tunnel::live_next, &vn_server_tunnel::live_prev>(live_tunnels, tunnel);
    free(tunnel);
}

void vn_server_tunnel_refuse(vn_server_tunnel *tunnel, vn_tunnel_end cause, bool client_eof)
{
    tunnel->end_cause = cause;
    if (!tunnel->probing || tunnel->incoming == nullptr) {
        vn_server_tunnel_close_all(tunnel);
        return;
    }
    // The client socket leaves the tunnel before its teardown, which still
    // counts the failure against the source and in the metrics.
    uv_tcp_t *client = tunnel->incoming;
    uv_read_stop(reinterpret_cast<uv_stream_t *>(client));
    tunnel->incoming_reading = false;
    tunnel->incoming = nullptr;
    client->data = nullptr;
    vn_buffer *copy = tunnel->probe_copy;
    tunnel->probe_copy = nullptr;
    uint64_t accepted_ms = tunnel->accepted_ms;
    uint64_t id = tunnel->id;
    vn_server_tunnel_close_all(tunnel);
    bool taken = copy != nullptr ? vn_probe_take(client, accepted_ms, copy->data, copy->size, client_eof, id)
                                 : vn_probe_take(client, accepted_ms, nullptr, 0, client_eof, id);
    if (copy != nullptr)
        vn_buffer_free(copy);
    if (!taken)
        vn_handle_close(client);
}

uint32_t vn_server_tunnel_refusal_level(const vn_server_tunnel *tunnel)
{
    return tunnel->probing ? VN_LOG_INFO : VN_LOG_WARN;
}

void vn_server_tunnel_authenticated(vn_server_tunnel *tunnel)
{
    tunnel->probing = false;
    if (tunnel->probe_copy != nullptr) {
        vn_buffer_free(tunnel->probe_copy);
        tunnel->probe_copy = nullptr;
    }
}

size_t vn_server_tunnels_wind_down()
{
    // Nobody waits for a held connection or a probe: they go with the listener.
    vn_held_close_all();
    vn_probe_close_all();
    size_t busy = 0;
    vn_server_tunnel *tunnel = live_tunnels;
    while (tunnel != nullptr) {
        // Read before a teardown frees the record.
        vn_server_tunnel *next = tunnel->live_next;
        bool idle = tunnel->stage == VN_SERVER_TUNNEL_STAGE_INIT && tunnel->salt_verified &&
                    tunnel->store_query == nullptr && tunnel->outgoing == nullptr &&
                    tunnel->pending == nullptr && tunnel->incoming_write == nullptr;
        if (idle && !tunnel->aborted) {
            vn_tunnel_log(tunnel->id, VN_LOG_INFO, "Connection idle at stop");
            tunnel->end_cause = VN_TUNNEL_END_IDLE_TIMEOUT;
            vn_server_tunnel_close_all(tunnel);
        } else {
            // Busy, or aborted: its final reply is on the way and it ends by itself.
            busy++;
        }
        tunnel = next;
    }
    return busy;
}

size_t vn_server_tunnels_revoke(bool keyless)
{
    size_t ended = 0;
    vn_server_tunnel *tunnel = live_tunnels;
    while (tunnel != nullptr) {
        vn_server_tunnel *next = tunnel->live_next;
        bool revoked = tunnel->key_user != nullptr ? tunnel->key_user->revoked.load(std::memory_order_acquire)
                                                   : keyless && !tunnel->key_pending;
        if (revoked && !tunnel->aborted) {
            vn_tunnel_log(tunnel->id, VN_LOG_INFO, "Connection closed: its key was revoked by a reload");
            tunnel->end_cause = VN_TUNNEL_END_REVOKED;
            vn_server_tunnel_close_all(tunnel);
            ended++;
        }
        tunnel = next;
    }
    return ended;
}

// Writes `block` (which the write then owns); a write left queued becomes
// the tracked write of its direction, and an earlier one still in flight is
// cut loose. A write that the socket took at once (only tried with `try_now`)
// is finished: it still replaces the tracked write and clears it, as its
// completion would. A write libuv refuses outright is logged like a failed
// write of that direction and ends the tunnel. Returns vn_stream_write_block's
// result.
static int write_block(vn_server_tunnel *tunnel, uv_tcp_t *stream, uint8_t *block, uint64_t len, bool try_now,
                       uv_write_cb done, vn_write_req *&slot, const char *direction)
{
    vn_write_req *write = nullptr;
    int result = vn_stream_write_block(reinterpret_cast<uv_stream_t *>(stream), block, block, len, try_now,
                                       done, &write);
    if (result < 0) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "%s socket write error: %s", direction, uv_strerror(result));
        defer_teardown(tunnel);
        return result;
    }
    vn_write_req_detach(slot);
    if (result == VN_STREAM_WRITE_QUEUED) {
        write->req.data = tunnel;
        slot = write;
    }
    return result;
}

ssize_t vn_server_tunnel_read_result(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(stream->data);
    if (tunnel == nullptr)
        return nread;
    bool read_on = tunnel->read_on_source == stream;
    tunnel->read_on_source = nullptr;
    tunnel->read_was_full = nread > 0 && static_cast<size_t>(nread) == buf->len;
    // A source paused after each read used to learn from its next read whether
    // the peer reset the connection; libuv's hang-up end of stream, which only
    // a source still being read gets, would hide that.
    if (read_on && nread == UV_EOF && buf->base == nullptr)
        return vn_stream_hangup_status(stream);
    return nread;
}

// A relay write: the block is offered to the socket first. When the socket
// takes all of it, the write is finished before this returns, and what its
// completion does happens now: it replaces the tracked write of its direction
// (cutting the earlier one loose) and clears it again, and re-arms the timer.
// Resuming the source has nothing to do, since the caller never paused it.
// Otherwise the rest is queued like any write and false is returned: the
// caller pauses the source until the completion. Nothing here ends the tunnel.
static bool relay_write(vn_server_tunnel *tunnel, uv_tcp_t *stream, uv_tcp_t *source, uint8_t *block,
                        uint64_t len, uv_write_cb done, vn_write_req *&slot, const char *direction)
{
    // After a read that filled its buffer more is likely waiting, and libuv
    // would read on in the same wakeup as long as reading is not stopped:
    // bulk transfers keep the pause, so each source is read once per wakeup.
    if (write_block(tunnel, stream, block, len, !tunnel->read_was_full, done, slot, direction) !=
        VN_STREAM_WRITE_DONE)
        return false;
    tunnel->read_on_source = reinterpret_cast<uv_stream_t *>(source);
    vn_server_tunnel_rearm_timer(tunnel, IDLE_TIMEOUT_MS);
    return true;
}

// Encrypts (and obfuscates) bytes for the client: a malloc'd block, or null
// after a failure that ends the tunnel on the next loop turn.
static uint8_t *seal_for_client(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len,
                                uint64_t *block_len)
{
    uint8_t *block = nullptr;
    if (vn_stream_cipher_encrypt(tunnel->encryptor, data, len, &block, block_len) != 0) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Encryption failed");
        defer_teardown(tunnel);
        return nullptr;
    }
    if (tunnel->obfs != nullptr) {
        uint8_t *encoded = nullptr;
        uint64_t encoded_len = 0;
        if (tunnel->obfs->ops.encode(tunnel->obfs, block, *block_len, &encoded, &encoded_len) == VN_OBFS_OK) {
            free(block);
            block = encoded;
            *block_len = encoded_len;
        }
    }
    return block;
}

vn_write_req *vn_server_tunnel_write_to_client(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len)
{
    if (len == 0)
        vn_tunnel_log_verbose(tunnel->id, "Sent zero trunk");
    uint64_t block_len = 0;
    uint8_t *block = seal_for_client(tunnel, data, len, &block_len);
    if (block == nullptr)
        return nullptr;
    if (write_block(tunnel, tunnel->incoming, block, block_len, false, vn_server_tunnel_on_client_write,
                    tunnel->incoming_write, "Incoming") != VN_STREAM_WRITE_QUEUED)
        return nullptr;
    return tunnel->incoming_write;
}

void vn_server_tunnel_write_to_outgoing(vn_server_tunnel *tunnel, uint8_t *data, uint64_t len)
{
    (void)write_block(tunnel, tunnel->outgoing, data, len, false, vn_server_tunnel_on_outgoing_write,
                      tunnel->outgoing_write, "Outgoing");
}

void vn_server_tunnel_end_to_client(vn_server_tunnel *tunnel)
{
    // A queued write that libuv completes on the spot still costs an epoll
    // update of the client's socket. Offered directly and taken whole, the
    // write's completion has nothing left to do but re-arm the timer: the
    // destination is done, so there is nothing to resume reading, and with
    // no write in flight nothing is cut loose.
    if (tunnel->aborted || tunnel->incoming_write != nullptr) {
        vn_server_tunnel_write_to_client(tunnel, nullptr, 0);
        return;
    }
    vn_tunnel_log_verbose(tunnel->id, "Sent zero trunk");
    uint64_t block_len = 0;
    uint8_t *block = seal_for_client(tunnel, nullptr, 0, &block_len);
    if (block == nullptr)
        return;
    if (write_block(tunnel, tunnel->incoming, block, block_len, true, vn_server_tunnel_on_client_write,
                    tunnel->incoming_write, "Incoming") == VN_STREAM_WRITE_DONE)
        vn_server_tunnel_rearm_timer(tunnel, 3600000);
}

bool vn_server_tunnel_relay_to_client(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len)
{
    // A final reply must end the tunnel from its completion.
    if (tunnel->aborted || len == 0) {
        vn_server_tunnel_write_to_client(tunnel, data, len);
        return false;
    }
    uint64_t block_len = 0;
    uint8_t *block = seal_for_client(tunnel, data, len, &block_len);
    if (block == nullptr)
        return false;
    return relay_write(tunnel, tunnel->incoming, tunnel->outgoing, block, block_len,
                       vn_server_tunnel_on_client_write, tunnel->incoming_write, "Incoming");
}

bool vn_server_tunnel_relay_to_outgoing(vn_server_tunnel *tunnel, uint8_t *data, uint64_t len)
{
    return relay_write(tunnel, tunnel->outgoing, tunnel->incoming, data, len,
                       vn_server_tunnel_on_outgoing_write, tunnel->outgoing_write, "Outgoing");
}

static void on_udp_reply(void *owner, const uint8_t *frame, size_t len)
{
    vn_server_tunnel_write_to_client(static_cast<vn_server_tunnel *>(owner), frame, len);
}

static const vn_udp_relay_events UDP_RELAY_EVENTS = {on_udp_reply};

bool vn_server_tunnel_start_udp(vn_server_tunnel *tunnel)
{
    vn_udp_relay_settings settings{tunnel_settings.egress_interface};
    tunnel->udp = vn_udp_relay_start(tunnel->incoming->loop, tunnel, &UDP_RELAY_EVENTS, &settings);
    if (tunnel->udp == nullptr) {
        tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
        vn_server_tunnel_close_all(tunnel);
        return false;
    }
    return true;
}

void vn_server_tunnel_read_client(vn_server_tunnel *tunnel)
{
    if (tunnel->rate_held[VN_USER_UP])
        return;
    tunnel->incoming_reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t *>(tunnel->incoming), tunnel_alloc,
                  vn_server_tunnel_on_client_read);
}

void vn_server_tunnel_read_outgoing(vn_server_tunnel *tunnel)
{
    if (tunnel->rate_held[VN_USER_DOWN])
        return;
    uv_read_start(reinterpret_cast<uv_stream_t *>(tunnel->outgoing), tunnel_alloc,
                  vn_server_tunnel_on_outgoing_read);
}

// The rate's pause is over: the held source goes on, unless a write of its
// bytes is still in flight, whose completion resumes it as usual.
static void on_rate_up(uv_timer_t *timer)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(timer->data);
    tunnel->rate_held[VN_USER_UP] = false;
    if (tunnel->incoming != nullptr && !tunnel->incoming_reading && tunnel->outgoing_write == nullptr &&
        tunnel->pending == nullptr)
        vn_server_tunnel_read_client(tunnel);
}

static void on_rate_down(uv_timer_t *timer)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(timer->data);
    tunnel->rate_held[VN_USER_DOWN] = false;
    if (tunnel->outgoing != nullptr && tunnel->incoming_write == nullptr &&
        (tunnel->outgoing_state == VN_OUTGOING_CONNECTED ||
         tunnel->outgoing_state == VN_OUTGOING_WRITE_CLOSED))
        vn_server_tunnel_read_outgoing(tunnel);
}

void vn_server_tunnel_charge_rate(vn_server_tunnel *tunnel, int direction, uint64_t bytes)
{
    if (tunnel->key_user == nullptr)
        return;
    vn_add(tunnel->key_user->metrics.relayed_bytes[direction == VN_USER_UP ? VN_METRIC_UP : VN_METRIC_DOWN],
           bytes);
    auto dir = static_cast<vn_user_direction>(direction);
    uint64_t pause_ms = vn_user_rate_charge(tunnel->key_user, dir, bytes);
    if (pause_ms == 0)
        return;
    if (dir == VN_USER_UP) {
        uv_read_stop(reinterpret_cast<uv_stream_t *>(tunnel->incoming));
        tunnel->incoming_reading = false;
    } else if (tunnel->outgoing != nullptr) {
        uv_read_stop(reinterpret_cast<uv_stream_t *>(tunnel->outgoing));
    }
    tunnel->rate_held[dir] = true;
    uv_timer_t *&timer = tunnel->rate_timer[dir];
    if (timer == nullptr) {
        timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
        uv_timer_init(tunnel->incoming->loop, timer);
        timer->data = tunnel;
    }
    uv_timer_start(timer, dir == VN_USER_UP ? on_rate_up : on_rate_down, pause_ms, 0);
}

void abort_connection_with_data(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len)
{
    vn_tunnel_log_verbose(tunnel->id, "abort_connection_with_data");
    tunnel->aborted = true;
    tunnel->end_cause = VN_TUNNEL_END_REPLY;
    if (data[0] == VN_REPLY_ERROR)
        vn_metric_error_reply(data[1]);
    vn_server_tunnel_write_to_client(tunnel, data, len);
}

void abort_connection_with_network_error(vn_server_tunnel *tunnel, int err)
{
    const char *message = uv_strerror(err);
    vn_tunnel_log_verbose(tunnel->id, "abort_connection_with_network_error: %s",
                          message != nullptr ? message : "N/A");
    if (message == nullptr)
        message = "Unknown error";
    uint8_t reply[VN_REPLY_MAX];
    size_t length = vn_reply_encode_error(vn_error_code_from_uv(err), message, reply);
    abort_connection_with_data(tunnel, reply, length);
}

void abort_connection_with_error(vn_server_tunnel *tunnel, uint8_t code, const char *message)
{
    vn_tunnel_log_verbose(tunnel->id, "abort_connection_with_network_error: %s", message);
    uint8_t reply[VN_REPLY_MAX];
    size_t length = vn_reply_encode_error(code, message, reply);
    abort_connection_with_data(tunnel, reply, length);
}

void vn_server_tunnel_on_shutdown(uv_shutdown_t *req, int status)
{
    auto *shutdown = reinterpret_cast<vn_shutdown_req *>(req);
    if (status >= 0)
        vn_tunnel_log_verbose(shutdown->id, "shutdown completed");
    else if (status == UV_ECANCELED)
        vn_tunnel_log_verbose(shutdown->id, "shutdown failed: %s", uv_err_name(status));
    else
        vn_tunnel_log(shutdown->id, VN_LOG_ERR, "shutdown failed: %s", uv_err_name(status));
    free(shutdown);
}

void vn_server_tunnel_shutdown_outgoing(vn_server_tunnel *tunnel)
{
    vn_tunnel_log_verbose(tunnel->id, "Shutdown outgoing connection");
    if (tunnel->outgoing_state == VN_OUTGOING_WRITE_CLOSED) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Outgoing socket write side already closed!");
        return;
    }
    if (tunnel->outgoing_state == VN_OUTGOING_READ_CLOSED) {
        vn_tunnel_log_verbose(tunnel->id, "Outgoing socket already read closed, full close now");
        vn_server_tunnel_close_outgoing(tunnel);
        return;
    }
    if (tunnel->outgoing == nullptr)
        return;
    vn_tunnel_log_verbose(tunnel->id, "Send shutdown req");
    auto *req = static_cast<vn_shutdown_req *>(calloc(1, sizeof(vn_shutdown_req)));
    req->id = tunnel->id;
    int err = uv_shutdown(&req->req, reinterpret_cast<uv_stream_t *>(tunnel->outgoing),
                          vn_server_tunnel_on_shutdown);
    if (err != 0) {
        vn_tunnel_log(tunnel->id, VN_LOG_ERR, "shutdown failed: %s", uv_err_name(err));
        free(req);
    }
    tunnel->outgoing_state = VN_OUTGOING_WRITE_CLOSED;
}
