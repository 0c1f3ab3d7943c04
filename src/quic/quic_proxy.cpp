// The QUIC proxy: init datagrams open per-client contexts, whose later
// datagrams are forwarded without cryptography in both directions.
#include "quic/quic_proxy.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sodium.h>
#include <unistd.h>
#include <uthash.h>
#include <uv.h>

#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"
#include "common/udp_send.h"
#include "crypto/datagram.h"
#include "crypto/salt_filter.h"
#include "crypto/stream_cipher.h"
#include "dns/resolver.h"
#include "guard/destination_rules.h"
#include "guard/replay_store.h"
#include "guard/source_guard.h"
#include "metrics/server_metrics.h"
#include "quic/datagram_queue.h"
#include "users/users.h"
#include "wire/quic_init.h"

static const char *const TAG = "quic_proxy";
// Bytes of a context key that are hashed and compared: an IPv6 address fits,
// and the rest of the 128 is always zero. Hashing all 128 would be paid by
// every datagram.
static constexpr size_t VN_QUIC_KEY_LEN = sizeof(sockaddr_in6);
static constexpr uint64_t VN_QUIC_IDLE_MS = 60000;

struct vn_quic_proxy_ctx {
    uint8_t client_addr[128]; // the client's address as received, zero-padded; its first
                              // VN_QUIC_KEY_LEN bytes are the table key
    uv_timer_t *idle_timer;   // owned; user data points back here
    uint64_t last_activity;   // loop time in ms of the last forwarded datagram either way
    char host[256];
    uint16_t port; // host byte order
    char user[256];
    vn_dns_req *lookup; // back reference to the running lookup
    sockaddr_storage dest_addr;
    uv_udp_t *outgoing; // owned; user data points back here
    uint8_t *pending;   // the one datagram held while resolving
    uint16_t pending_len;
    vn_user *key_user; // held: whose key opened the init datagram; null with the server's one key
    UT_hash_handle hh;
};

struct vn_quic_proxy {
    char psk[256];
    char *egress_interface; // owned copy, or null
    vn_quic_proxy_ctx *contexts;
    uv_udp_t socket;
    uint32_t worker; // this worker's number when the workers share one socket, else 0
};

// One proxy per worker thread: each worker serves its own UDP socket on the
// port, and the kernel keeps a client's datagrams on one socket, so a flow's
// context is always found by the worker that created it.
static thread_local vn_quic_proxy vn_quic;

// With one socket for all workers (the one systemd passed), worker 1 reads it
// and hands each datagram to the worker that owns the sender's flow; a worker
// sends on a copy of the descriptor in a handle of its own loop.
struct vn_quic_share {
    vn_datagram_queue queue;
    uv_async_t *wake; // on the owner's loop, lives as long as the process; null: no owner here
};

// Datagrams waiting for one worker beyond this are dropped, as a full socket
// buffer would drop them, rather than let a stalled worker hold memory.
static constexpr size_t VN_QUIC_SHARE_QUEUE_CAP = size_t{4} << 20;

// Indexed by worker number - 1; slot 0 stays empty (worker 1 handles its own
// flows in place) and so does the slot of a worker that could not join. Every
// slot is filled before worker 1's loop starts reading and never changes after.
static vn_quic_share *vn_quic_shares;
static uint32_t vn_quic_share_count;

static void vn_quic_proxy_on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    vn_udp_recv_alloc(handle, buf);
}

static void vn_quic_proxy_on_sent(uv_udp_send_t *req, int status)
{
    if (status != 0)
        vn_log(TAG, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(status));
    vn_udp_send_req_free(reinterpret_cast<vn_udp_send_req *>(req));
}

static void vn_quic_proxy_send(uv_udp_t *socket, char *data, size_t len, bool owned,
                               const struct sockaddr *addr)
{
    vn_log(nullptr, VN_LOG_TRACE, "Send UDP packet, length: %d", static_cast<int>(len));
    int rc = vn_udp_send(socket, data, len, owned, addr, vn_quic_proxy_on_sent);
    if (rc != 0)
        vn_log(TAG, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(rc));
}

static void vn_quic_proxy_on_batch_result(uv_udp_t *, size_t, int status)
{
    if (status != 0)
        vn_log(TAG, VN_LOG_WARN, "UDP socket send error: %s", uv_strerror(status));
}

// A datagram that lies in the receive buffer of the callback running now: it
// joins the thread's send batch, which that callback flushes before it hands
// the buffer back.
static void vn_quic_proxy_send_batched(uv_udp_t *socket, const uint8_t *data, size_t len,
                                       const struct sockaddr *addr)
{
    vn_log(nullptr, VN_LOG_TRACE, "Send UDP packet, length: %d", static_cast<int>(len));
    vn_udp_batch_add(socket, reinterpret_cast<const char *>(data), len, addr, vn_quic_proxy_on_batch_result,
                     vn_quic_proxy_on_sent);
}

// Every receive callback ends here: the batch leaves before libuv takes the
// buffer back (a callback without UV_UDP_MMSG_CHUNK ends a batch).
static void vn_quic_proxy_recv_end(const uv_buf_t *buf, unsigned flags)
{
    if ((flags & UV_UDP_MMSG_CHUNK) == 0)
        vn_udp_batch_flush();
    vn_udp_recv_done(buf, flags);
}

static void vn_quic_proxy_on_idle(uv_timer_t *timer);

// Moving the timer at every datagram would cost two heap operations each;
// the timer instead looks at the last activity when it fires and waits out
// the rest of the idle time.
static void vn_quic_proxy_restart_idle(vn_quic_proxy_ctx *ctx)
{
    ctx->last_activity = uv_now(vn_quic.socket.loop);
}

static void vn_quic_proxy_ctx_close(vn_quic_proxy_ctx *ctx)
{
    vn_dns_req_detach(ctx->lookup);
    free(ctx->pending);
    ctx->pending = nullptr;
    vn_handle_close(ctx->outgoing);
    vn_handle_close(ctx->idle_timer);
    HASH_DEL(vn_quic.contexts, ctx);
    vn_gauge_dec(vn_smetrics.quic_contexts_open);
    vn_user_release(ctx->key_user);
    free(ctx);
}

static void vn_quic_proxy_on_idle(uv_timer_t *timer)
{
    auto *ctx = static_cast<vn_quic_proxy_ctx *>(timer->data);
    if (!ctx)
        return;
    uint64_t quiet = uv_now(timer->loop) - ctx->last_activity;
    if (quiet < VN_QUIC_IDLE_MS) {
        uv_timer_start(timer, vn_quic_proxy_on_idle, VN_QUIC_IDLE_MS - quiet, 0);
        return;
    }
    vn_log(TAG, VN_LOG_INFO, "Close idle");
    vn_quic_proxy_ctx_close(ctx);
}

size_t vn_quic_proxy_revoke(bool keyless)
{
    size_t closed = 0;
    vn_quic_proxy_ctx *ctx, *next;
    HASH_ITER(hh, vn_quic.contexts, ctx, next)
    {
        bool revoked =
            ctx->key_user != nullptr ? ctx->key_user->revoked.load(std::memory_order_acquire) : keyless;
        if (revoked) {
            vn_quic_proxy_ctx_close(ctx);
            closed++;
        }
    }
    return closed;
}

// `batched`: the bytes stay valid until the running receive callback ends.
static void vn_quic_proxy_forward(vn_quic_proxy_ctx *ctx, const uint8_t *data, size_t len, bool batched)
{
    if (ctx->outgoing) {
        vn_metric_quic(VN_METRIC_UP, len);
        const auto *dest = reinterpret_cast<sockaddr *>(&ctx->dest_addr);
        if (batched)
            vn_quic_proxy_send_batched(ctx->outgoing, data, len, dest);
        else
            vn_quic_proxy_send(ctx->outgoing, const_cast<char *>(reinterpret_cast<const char *>(data)), len,
                               false, dest);
        vn_quic_proxy_restart_idle(ctx);
        return;
    }
    // Still resolving: the newest datagram replaces the one held.
    free(ctx->pending);
    ctx->pending = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (len)
        memcpy(ctx->pending, data, len);
    ctx->pending_len = static_cast<uint16_t>(len);
}

static void vn_quic_proxy_on_reply(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf,
                                   const struct sockaddr *, unsigned flags)
{
    vn_log(nullptr, VN_LOG_TRACE, "Outgoing UDP socket read: %d", static_cast<int>(nread));
    auto *ctx = static_cast<vn_quic_proxy_ctx *>(handle->data);
    if (nread < 0) {
        vn_log(TAG, VN_LOG_WARN, "Outgoing UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
    } else if (nread > 0 && ctx) {
        vn_metric_quic(VN_METRIC_DOWN, static_cast<uint64_t>(nread));
        vn_quic_proxy_send_batched(&vn_quic.socket, reinterpret_cast<const uint8_t *>(buf->base),
                                   static_cast<size_t>(nread),
                                   reinterpret_cast<sockaddr *>(ctx->client_addr));
        vn_quic_proxy_restart_idle(ctx);
    }
    vn_quic_proxy_recv_end(buf, flags);
}

static void vn_quic_proxy_on_lookup(void *arg, int status, int, struct ares_addrinfo *result)
{
    vn_addrinfo_ptr owned;
    auto *ctx = static_cast<vn_quic_proxy_ctx *>(vn_dns_req_finish(arg, result, &owned));
    if (!ctx)
        return;
    vn_log(TAG, VN_LOG_VERBOSE, "udp ares_resolver completed");
    ctx->lookup = nullptr;

    const ares_addrinfo_node *node = vn_dns_first_node(status, result);
    if (!node) {
        owned.reset();
        if (vn_dns_failure_worth_warning(status))
            vn_log(TAG, VN_LOG_WARN, "DNS error: %s %s", ctx->host, ares_strerror(status));
        vn_quic_proxy_ctx_close(ctx);
        return;
    }

    size_t len = node->ai_addrlen;
    if (len > sizeof(ctx->dest_addr))
        len = sizeof(ctx->dest_addr);
    memcpy(&ctx->dest_addr, node->ai_addr, len);
    owned.reset();
    vn_log(TAG, VN_LOG_VERBOSE, "UDP DNS completed: %s -> %s", ctx->host,
           vn_sockaddr_to_text(reinterpret_cast<sockaddr *>(&ctx->dest_addr)));
    if (vn_dest_refused(VN_DENIED_QUIC, reinterpret_cast<sockaddr *>(&ctx->dest_addr))) {
        vn_quic_proxy_ctx_close(ctx);
        return;
    }

    auto *outgoing = static_cast<uv_udp_t *>(malloc(sizeof(uv_udp_t)));
    int rc = uv_udp_init_ex(vn_quic.socket.loop, outgoing, ctx->dest_addr.ss_family | UV_UDP_RECVMMSG);
    if (rc != 0) {
        // Never initialised, so freed here rather than closed; the flow cannot
        // work without its socket, and the client's next init datagram starts over.
        free(outgoing);
        vn_log(TAG, VN_LOG_WARN, "Failed to create outgoing UDP socket: %s", uv_strerror(rc));
        vn_quic_proxy_ctx_close(ctx);
        return;
    }
    outgoing->data = ctx;
    ctx->outgoing = outgoing;

    int bound = vn_bind_handle_to_device(reinterpret_cast<uv_handle_t *>(outgoing), ctx->dest_addr.ss_family,
                                         vn_quic.egress_interface);
    if (bound != 0)
        vn_log(TAG, VN_LOG_WARN, "Failed to bind socket to interface %s: %s", vn_quic.egress_interface,
               strerror(bound));

    rc = uv_udp_recv_start(outgoing, vn_quic_proxy_on_alloc, vn_quic_proxy_on_reply);
    if (rc != 0) {
        vn_log(TAG, VN_LOG_WARN, "Failed to start outgoing UDP socket: %s", uv_strerror(rc));
        vn_quic_proxy_ctx_close(ctx);
        return;
    }

    uint8_t *pending = ctx->pending;
    ctx->pending = nullptr;
    vn_metric_quic(VN_METRIC_UP, ctx->pending_len);
    vn_quic_proxy_send(outgoing, reinterpret_cast<char *>(pending), ctx->pending_len, true,
                       reinterpret_cast<sockaddr *>(&ctx->dest_addr));
}

// The smallest init datagram that can be valid: salt, sealed header, and a
// sealed request of command, user length, host length and port (5 bytes).
static constexpr size_t MIN_INIT_DATAGRAM = VN_STREAM_SALT_SIZE + VN_STREAM_CHUNK_OVERHEAD + 5;

// Decrypts an init datagram and tests its salt against the local filter.
// Returns the plaintext (owned by the caller, *plain_len bytes) and, with
// users, the user whose key opened it (held for the caller); or null after
// logging why the datagram is dropped.
static uint8_t *vn_quic_proxy_open_init(const uint8_t *data, size_t len, const sockaddr *sender,
                                        const char *from, uint64_t *plain_len, vn_user **user)
{
    *user = nullptr;
    // Shorter ones cannot hold a request, and a source that keeps sending
    // datagrams that fail is not given further key derivations for a while.
    if (len < MIN_INIT_DATAGRAM || !vn_source_guard_datagram_allowed(sender)) {
        vn_log(TAG, VN_LOG_VERBOSE, "Invalid UDP packet from: %s", from);
        return nullptr;
    }
    uint8_t *plain = nullptr;
    uint64_t n = 0;
    uint32_t tried = 0;
    bool opened = vn_users_active()
                      ? (*user = vn_users_open_datagram(sender, data, len, &plain, &n, &tried)) != nullptr
                      : vn_datagram_decrypt(vn_quic.psk, data, len, &plain, &n) == 0;
    if (!opened) {
        vn_log(TAG, VN_LOG_VERBOSE, "Invalid UDP packet from: %s", from);
        vn_source_guard_datagram_failed(sender);
        return nullptr;
    }
    // A client seals every init datagram with a fresh salt, so a salt seen
    // before is a captured datagram sent again, from anywhere: opening a
    // context for it would relay for whoever sent it without the key. The
    // salt counts once it authenticated, so junk cannot fill the filter.
    if (vn_salt_filter_check_add(data, VN_STREAM_SALT_SIZE) == 1) {
        free(plain);
        vn_user_release(*user);
        *user = nullptr;
        vn_log(TAG, VN_LOG_WARN, "Duplicated salt detected, from: %s", from);
        vn_source_guard_datagram_failed(sender);
        return nullptr;
    }
    *plain_len = n;
    return plain;
}

// Decodes the request of an init datagram whose salt passed. Returns false
// after logging why the datagram is dropped.
static bool vn_quic_proxy_decode_init(const uint8_t *plain, uint64_t n, const char *from, vn_quic_init &init)
{
    switch (vn_quic_init_decode(std::span<const uint8_t>(plain, n), init)) {
    case VN_QUIC_INIT_OK: return true;
    case VN_QUIC_INIT_BAD_COMMAND: vn_log(TAG, VN_LOG_WARN, "Invalid command from: %s", from); break;
    case VN_QUIC_INIT_TRUNCATED: vn_log(TAG, VN_LOG_WARN, "Invalid request"); break;
    case VN_QUIC_INIT_NO_PORT: vn_log(TAG, VN_LOG_WARN, "Invalid request: insufficient data for port"); break;
    case VN_QUIC_INIT_BAD_TEXT: vn_log(TAG, VN_LOG_WARN, "Invalid request"); break;
    }
    return false;
}

// Opens the flow of an init datagram whose salt passed every test, or hands
// its payload to the client's flow when it has one already. Takes `plain`
// and the hold on `user`.
static void vn_quic_proxy_start_flow(const uint8_t key[128], const char *from, uint8_t *plain,
                                     uint64_t plain_len, vn_user *user)
{
    vn_quic_init init;
    if (!vn_quic_proxy_decode_init(plain, plain_len, from, init)) {
        vn_inc(vn_smetrics.quic_init_refused);
        vn_user_release(user);
        free(plain);
        return;
    }
    vn_quic_proxy_ctx *ctx = nullptr;
    if (vn_quic.contexts)
        HASH_FIND(hh, vn_quic.contexts, key, VN_QUIC_KEY_LEN, ctx);
    if (ctx) {
        vn_log(TAG, VN_LOG_INFO, "Decrypted QUIC init packet (dup), size: %ld",
               static_cast<long>(init.payload.size()));
        vn_quic_proxy_forward(ctx, init.payload.data(), init.payload.size(), false);
        vn_user_release(user);
    } else {
        ctx = static_cast<vn_quic_proxy_ctx *>(calloc(1, sizeof(vn_quic_proxy_ctx)));
        ctx->key_user = user;
        vn_inc(vn_smetrics.quic_contexts_created);
        vn_gauge_inc(vn_smetrics.quic_contexts_open);
        memcpy(ctx->client_addr, key, sizeof(ctx->client_addr));
        memcpy(ctx->user, init.user.data(), init.user.size());
        memcpy(ctx->host, init.host.data(), init.host.size());
        ctx->port = init.port;
        HASH_ADD(hh, vn_quic.contexts, client_addr, VN_QUIC_KEY_LEN, ctx);

        size_t payload_len = init.payload.size();
        vn_log(TAG, VN_LOG_INFO, "QUIC proxy from user %s -> %s:%d%s%s",
               init.user.empty() ? "<none>" : ctx->user, ctx->host, ctx->port,
               ctx->key_user != nullptr ? ", key of user " : "",
               ctx->key_user != nullptr ? ctx->key_user->name : "");
        if (vn_quic.worker != 0)
            vn_log(TAG, VN_LOG_VERBOSE, "Context for %s on worker %u", from, vn_quic.worker);
        vn_log(TAG, VN_LOG_INFO, "Decrypted QUIC init packet, size: %ld", static_cast<long>(payload_len));
        ctx->pending = static_cast<uint8_t *>(malloc(payload_len ? payload_len : 1));
        if (payload_len)
            memcpy(ctx->pending, init.payload.data(), payload_len);
        ctx->pending_len = static_cast<uint16_t>(payload_len);

        vn_dns_req *req = vn_dns_req_new(ctx);
        ctx->lookup = req;
        ctx->idle_timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
        uv_timer_init(vn_quic.socket.loop, ctx->idle_timer);
        ctx->idle_timer->data = ctx;
        ctx->last_activity = uv_now(vn_quic.socket.loop);
        uv_timer_start(ctx->idle_timer, vn_quic_proxy_on_idle, VN_QUIC_IDLE_MS, 0);

        // The lookup may complete, and even close the context, inside this
        // call: nothing below touches the context.
        vn_resolver_lookup(ctx->host, ctx->port, vn_quic_proxy_on_lookup, req);
    }
    free(plain);
}

// An init datagram waiting for the replay store's answer. The proxy lives as
// long as the process, so the question is never detached.
struct vn_quic_held_init {
    uint8_t key[128]; // the client's context key
    sockaddr_storage sender;
    char from[64];
    uint8_t *plain; // owned: the decrypted init
    uint64_t plain_len;
    vn_user *user; // held, or null
};

// The replay store's verdict on an init salt the local filter did not know.
static bool vn_quic_proxy_store_allows(vn_replay_verdict verdict, const sockaddr *sender, const char *from)
{
    switch (verdict) {
    case VN_REPLAY_VERDICT_NEW: return true;
    case VN_REPLAY_VERDICT_SEEN:
        vn_log(TAG, VN_LOG_WARN, "Duplicated salt detected, from: %s", from);
        vn_source_guard_datagram_failed(sender);
        break;
    case VN_REPLAY_VERDICT_REFUSE:
        vn_log(TAG, VN_LOG_INFO, "Replay store unavailable, QUIC init dropped, from: %s", from);
        break;
    }
    vn_inc(vn_smetrics.quic_init_refused);
    return false;
}

static void vn_quic_proxy_on_store_answer(void *owner, vn_replay_verdict verdict)
{
    auto *held = static_cast<vn_quic_held_init *>(owner);
    if (vn_quic_proxy_store_allows(verdict, reinterpret_cast<sockaddr *>(&held->sender), held->from)) {
        vn_quic_proxy_start_flow(held->key, held->from, held->plain, held->plain_len, held->user);
    } else {
        free(held->plain);
        vn_user_release(held->user);
    }
    free(held);
}

// Everything the listener does with one datagram of `len` > 0 bytes from `addr`.
static void vn_quic_proxy_receive(const struct sockaddr *addr, const uint8_t *data, size_t len)
{
    uint8_t key[128] = {};
    if (addr->sa_family == AF_INET) {
        memcpy(key, addr, sizeof(sockaddr_in));
    } else if (addr->sa_family == AF_INET6) {
        memcpy(key, addr, sizeof(sockaddr_in6));
    } else {
        vn_log(TAG, VN_LOG_WARN, "Unknown address family: %d", addr->sa_family);
        return;
    }

    vn_quic_proxy_ctx *ctx = nullptr;
    if (vn_quic.contexts)
        HASH_FIND(hh, vn_quic.contexts, key, VN_QUIC_KEY_LEN, ctx);

    bool quic = vn_looks_like_quic(data, len);
    if (ctx && quic) {
        vn_quic_proxy_forward(ctx, data, len, true);
    } else if (quic) {
        vn_inc(vn_smetrics.quic_init_refused);
        if (vn_log_enabled(VN_LOG_VERBOSE))
            vn_log(TAG, VN_LOG_VERBOSE, "QUIC packet without context: %s", vn_sockaddr_to_text(addr));
    } else {
        // The address text is shared static storage: keep a copy for the lines below.
        char from[64];
        snprintf(from, sizeof(from), "%s", vn_sockaddr_to_text(addr));
        if (!ctx)
            vn_log(TAG, VN_LOG_INFO, "New QUIC proxy context: %s", from);
        uint64_t plain_len = 0;
        vn_user *user = nullptr;
        uint8_t *plain = vn_quic_proxy_open_init(data, len, addr, from, &plain_len, &user);
        if (!plain) {
            vn_inc(vn_smetrics.quic_init_refused);
            return;
        }
        if (vn_replay_store_active()) {
            vn_replay_verdict verdict = VN_REPLAY_VERDICT_NEW;
            auto *held = static_cast<vn_quic_held_init *>(calloc(1, sizeof(vn_quic_held_init)));
            if (held == nullptr) {
                vn_user_release(user);
                free(plain);
                return;
            }
            memcpy(held->key, key, sizeof key);
            memcpy(&held->sender, addr,
                   addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            memcpy(held->from, from, sizeof from);
            held->plain = plain;
            held->plain_len = plain_len;
            held->user = user;
            vn_replay_query *query =
                vn_replay_store_ask(data, VN_STREAM_SALT_SIZE, vn_quic_proxy_on_store_answer, held, &verdict);
            // Otherwise the flow waits for the fleet's answer; the client's
            // further packets find no context until then and are dropped.
            if (query != nullptr)
                return;
            free(held);
            if (!vn_quic_proxy_store_allows(verdict, addr, from)) {
                vn_user_release(user);
                free(plain);
                return;
            }
        }
        vn_quic_proxy_start_flow(key, from, plain, plain_len, user);
    }
}

static void vn_quic_proxy_on_datagram(uv_udp_t *, ssize_t nread, const uv_buf_t *buf,
                                      const struct sockaddr *addr, unsigned flags)
{
    vn_log(nullptr, VN_LOG_TRACE, "UDP socket read: %d", static_cast<int>(nread));
    if (nread < 0)
        vn_log(TAG, VN_LOG_WARN, "UDP socket read error: %s", uv_strerror(static_cast<int>(nread)));
    if (nread > 0 && addr)
        vn_quic_proxy_receive(addr, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread));
    vn_quic_proxy_recv_end(buf, flags);
}

uint32_t vn_quic_proxy_owner_index(const struct sockaddr *addr, uint32_t workers,
                                   const uint8_t key[VN_QUIC_OWNER_KEY_SIZE])
{
    // Address and port: clients behind one address differ only in the port.
    uint8_t in[18];
    size_t len;
    if (addr->sa_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const sockaddr_in *>(addr);
        memcpy(in, &in4->sin_addr, 4);
        memcpy(in + 4, &in4->sin_port, 2);
        len = 6;
    } else if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        memcpy(in, &in6->sin6_addr, 16);
        memcpy(in + 16, &in6->sin6_port, 2);
        len = 18;
    } else {
        return 0;
    }
    uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, in, len, key);
    uint64_t v;
    memcpy(&v, h, sizeof v);
    return static_cast<uint32_t>(v % workers);
}

static_assert(VN_QUIC_OWNER_KEY_SIZE == crypto_shorthash_KEYBYTES);

// Keys the owner hash: drawn when the shared socket starts, so a client
// cannot choose ports that put every flow on one worker.
static uint8_t vn_quic_owner_key[VN_QUIC_OWNER_KEY_SIZE];

// The worker that owns the flow of `addr`, or null when that is worker 1 (or
// a worker that is not there).
static vn_quic_share *vn_quic_proxy_owner(const struct sockaddr *addr)
{
    vn_quic_share *share =
        &vn_quic_shares[vn_quic_proxy_owner_index(addr, vn_quic_share_count, vn_quic_owner_key)];
    return share->wake != nullptr ? share : nullptr;
}

// Worker 1's receive callback on the shared socket: its own flows are handled
// in place, the others' are copied to their owner, which does the rest
// (key derivation included), so the work spreads with the flows.
static void vn_quic_proxy_on_shared_datagram(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf,
                                             const struct sockaddr *addr, unsigned flags)
{
    vn_quic_share *owner = nread > 0 && addr ? vn_quic_proxy_owner(addr) : nullptr;
    if (owner == nullptr) {
        vn_quic_proxy_on_datagram(handle, nread, buf, addr, flags);
        return;
    }
    vn_log(nullptr, VN_LOG_TRACE, "UDP socket read: %d", static_cast<int>(nread));
    if (vn_datagram_queue_push(&owner->queue, addr, reinterpret_cast<const uint8_t *>(buf->base),
                               static_cast<size_t>(nread)))
        (void)uv_async_send(owner->wake);
    else
        vn_inc(vn_smetrics.quic_handoff_dropped);
    vn_quic_proxy_recv_end(buf, flags);
}

// The owner's side: everything queued since the last wake, oldest first.
static void vn_quic_proxy_on_handoff(uv_async_t *wake)
{
    auto *share = static_cast<vn_quic_share *>(wake->data);
    vn_datagram_queue_item *items = vn_datagram_queue_take(&share->queue);
    for (vn_datagram_queue_item *item = items; item != nullptr; item = item->next)
        vn_quic_proxy_receive(&item->from.sa, vn_datagram_queue_data(item), item->len);
    // The batch points into the items: they go only after it has left.
    vn_udp_batch_flush();
    while (items != nullptr) {
        vn_datagram_queue_item *next = items->next;
        free(items);
        items = next;
    }
}

static void vn_quic_proxy_configure(const vn_quic_proxy_settings *settings)
{
    snprintf(vn_quic.psk, sizeof(vn_quic.psk), "%s", settings->psk);
    free(vn_quic.egress_interface);
    vn_quic.egress_interface = settings->egress_interface ? strdup(settings->egress_interface) : nullptr;
}

static void vn_quic_proxy_serve(const vn_quic_proxy_settings *settings, uv_udp_recv_cb on_datagram)
{
    vn_quic_proxy_configure(settings);
    int rc = uv_udp_recv_start(&vn_quic.socket, vn_quic_proxy_on_alloc, on_datagram);
    if (rc != 0)
        vn_log(TAG, VN_LOG_ERR, "Failed to start QUIC proxy socket: %s", uv_strerror(rc));
}

void vn_quic_proxy_start(uv_loop_t *loop, const struct sockaddr *addr, const vn_quic_proxy_settings *settings)
{
    int rc = uv_udp_init_ex(loop, &vn_quic.socket, addr->sa_family | UV_UDP_RECVMMSG);
    if (rc != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to bind QUIC proxy socket: %s", uv_strerror(rc));
        return;
    }
    rc = uv_udp_bind(&vn_quic.socket, addr, UV_UDP_REUSEADDR);
    if (rc != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to bind QUIC proxy socket: %s", uv_strerror(rc));
        uv_close(reinterpret_cast<uv_handle_t *>(&vn_quic.socket), nullptr);
        return;
    }
    vn_quic_proxy_serve(settings, vn_quic_proxy_on_datagram);
}

// Adopts the bound socket `fd` into the proxy's handle on `loop`. Returns
// false after logging why it could not.
static bool vn_quic_proxy_adopt(uv_loop_t *loop, int fd)
{
    // No socket is created here: the handle only adopts the one systemd bound.
    int rc = uv_udp_init_ex(loop, &vn_quic.socket, AF_UNSPEC | UV_UDP_RECVMMSG);
    if (rc != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to open QUIC proxy socket from systemd: %s", uv_strerror(rc));
        return false;
    }
    rc = uv_udp_open(&vn_quic.socket, fd);
    if (rc != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to open QUIC proxy socket from systemd: %s", uv_strerror(rc));
        uv_close(reinterpret_cast<uv_handle_t *>(&vn_quic.socket), nullptr);
        return false;
    }
    return true;
}

void vn_quic_proxy_start_fd(uv_loop_t *loop, int fd, const vn_quic_proxy_settings *settings)
{
    if (vn_quic_proxy_adopt(loop, fd))
        vn_quic_proxy_serve(settings, vn_quic_proxy_on_datagram);
}

void vn_quic_proxy_start_shared(uv_loop_t *loop, int fd, uint32_t workers,
                                const vn_quic_proxy_settings *settings)
{
    if (!vn_quic_proxy_adopt(loop, fd))
        return;
    vn_quic_shares = static_cast<vn_quic_share *>(calloc(workers, sizeof(vn_quic_share)));
    if (vn_quic_shares == nullptr) {
        vn_log(TAG, VN_LOG_ERR, "Failed to start QUIC proxy socket: %s", uv_strerror(UV_ENOMEM));
        return;
    }
    randombytes_buf(vn_quic_owner_key, sizeof vn_quic_owner_key);
    vn_quic_share_count = workers;
    vn_quic.worker = 1;
    vn_quic_proxy_serve(settings, vn_quic_proxy_on_shared_datagram);
}

void vn_quic_proxy_join_shared(uv_loop_t *loop, int fd, uint32_t worker,
                               const vn_quic_proxy_settings *settings)
{
    // Worker 1 did not start the shared socket: it logged why.
    if (vn_quic_shares == nullptr || worker < 2 || worker > vn_quic_share_count)
        return;
    int own = dup(fd);
    if (own < 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to open QUIC proxy socket from systemd: %s", strerror(errno));
        return;
    }
    if (!vn_quic_proxy_adopt(loop, own)) {
        close(own);
        return;
    }
    vn_quic_proxy_configure(settings);
    vn_quic_share *share = &vn_quic_shares[worker - 1];
    auto *wake = static_cast<uv_async_t *>(malloc(sizeof(uv_async_t)));
    int rc = wake ? vn_datagram_queue_init(&share->queue, VN_QUIC_SHARE_QUEUE_CAP) : UV_ENOMEM;
    if (rc == 0)
        rc = uv_async_init(loop, wake, vn_quic_proxy_on_handoff);
    if (rc != 0) {
        // Worker 1 keeps this worker's flows: the slot stays empty.
        free(wake);
        vn_log(TAG, VN_LOG_ERR, "Failed to start QUIC proxy socket: %s", uv_strerror(rc));
        return;
    }
    wake->data = share;
    vn_quic.worker = worker;
    share->wake = wake;
}

void vn_quic_proxy_start_reuseport(uv_loop_t *loop, const struct sockaddr *addr,
                                   const vn_quic_proxy_settings *settings)
{
    int fd = vn_bind_reuseport(addr, SOCK_DGRAM);
    if (fd < 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to bind QUIC proxy socket: %s", uv_strerror(fd));
        return;
    }
    // AF_UNSPEC: the handle adopts the bound socket instead of making one.
    int rc = uv_udp_init_ex(loop, &vn_quic.socket, AF_UNSPEC | UV_UDP_RECVMMSG);
    if (rc == 0) {
        rc = uv_udp_open(&vn_quic.socket, fd);
        if (rc != 0)
            uv_close(reinterpret_cast<uv_handle_t *>(&vn_quic.socket), nullptr);
    }
    if (rc != 0) {
        close(fd);
        vn_log(TAG, VN_LOG_ERR, "Failed to bind QUIC proxy socket: %s", uv_strerror(rc));
        return;
    }
    vn_quic_proxy_serve(settings, vn_quic_proxy_on_datagram);
}
