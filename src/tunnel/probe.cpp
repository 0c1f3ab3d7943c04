// Unauthenticated connections drained until their deadline or relayed to the
// fallback web server: one record per connection, a per-loop list for the
// stop, and a process-wide count against the cap.
#include "tunnel/probe.h"

#include "common/buffer.h"
#include "common/handle.h"
#include "common/list.h"
#include "common/log.h"
#include "common/net.h"
#include "common/stream_write.h"
#include "metrics/server_metrics.h"
#include "tunnel/server_tunnel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/resource.h>

namespace
{
enum class probe_phase : uint8_t {
    drain,  // read and discarded until the deadline
    relay,  // relayed to and from the fallback
    linger, // our FIN is sent; read and discarded until the peer's end or the linger time
};
} // namespace

struct vn_probe_conn {
    uint64_t id;
    probe_phase phase;
    uv_tcp_t *client;          // owned: the prober's connection
    uv_tcp_t *fallback;        // owned: the connection to the fallback, null when draining
    uv_timer_t *timer;         // owned: deadline, linger end or relay idleness
    uv_connect_t *connect;     // back reference: the fallback's connect in flight
    vn_buffer *early;          // owned: the prober's bytes until the fallback is connected
    vn_write_req *to_client;   // back reference: latest write to the prober in flight
    vn_write_req *to_fallback; // back reference: latest write to the fallback in flight
    uint64_t accepted_ms;      // loop time of accept: the drain deadline counts from it
    uint64_t active_ms;        // loop time of the latest relayed read
    bool connected;            // the fallback's connect completed
    bool client_eof;           // the prober ended its stream
    bool fallback_eof;         // the fallback ended its stream
    vn_probe_conn *next;
    vn_probe_conn *prev;
};

static constexpr uint64_t HANDSHAKE_MS = 10000;
// How long a drained connection is read after our FIN before it is closed,
// and a relayed one after the fallback ended it (its own close is what the
// prober saw already).
static constexpr uint64_t LINGER_MS = 2000;
// A relayed connection idle this long in both directions is closed, as a
// tunnel would be.
static constexpr uint64_t RELAY_IDLE_MS = 3600000;
static constexpr uint32_t PROBES_CEILING = 16384;
static constexpr double WARN_EVERY_S = 10.0;

static vn_probe_settings settings = {VN_AUTH_FAILURE_CLOSE, {}, 0};
static std::atomic<uint32_t> probes_open{0};
static thread_local vn_probe_conn *probes; // this loop's, newest first

namespace
{
// The summary line's counts since the last report, by vn_probe_outcome.
struct probe_report {
    std::mutex lock;
    uint64_t counts[VN_PROBE_OUTCOME_COUNT] = {};
    double last_warn = -WARN_EVERY_S;
};
} // namespace

static probe_report report;

void vn_probe_configure(const vn_probe_settings *s)
{
    settings = *s;
}

bool vn_probe_fallback_set()
{
    return settings.fallback.ss_family != AF_UNSPEC;
}

bool vn_probe_active()
{
    return settings.on_auth_failure == VN_AUTH_FAILURE_DRAIN || vn_probe_fallback_set();
}

bool vn_probe_first_read_may_be_client(vn_obfs_result result, uint64_t stream_len)
{
    // A decoder that cannot use the read, or keeps waiting for more of a
    // ClientHello, has seen no client's first write: the client puts its whole
    // handshake in one.
    if (result == VN_OBFS_FOREIGN || result == VN_OBFS_NEED_MORE)
        return false;
    return stream_len >= VN_PROBE_MIN_FIRST_MESSAGE;
}

// Read once, after start-up raised the soft limit: a relayed probe holds two
// descriptors, and most must stay with the tunnels.
static uint32_t probe_limit()
{
    static std::once_flag once;
    static uint32_t limit = PROBES_CEILING;
    std::call_once(once, [] {
        if (settings.max_probes != 0) {
            limit = settings.max_probes;
            return;
        }
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = static_cast<uint32_t>(std::min<rlim_t>(PROBES_CEILING, r.rlim_cur / 4));
    });
    return limit;
}

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counted and summed into one line now and then: a prober must not be able to
// fill the log.
static void note(vn_probe_outcome outcome, const uv_tcp_t *client)
{
    vn_inc(vn_smetrics.probes[outcome]);
    double now = now_s();
    std::lock_guard<std::mutex> hold(report.lock);
    report.counts[outcome]++;
    if (now - report.last_warn < WARN_EVERY_S)
        return;
    sockaddr_storage peer{};
    int peer_len = sizeof peer;
    const char *from = "unknown";
    if (uv_tcp_getpeername(client, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0) {
        const char *text = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&peer));
        if (text != nullptr)
            from = text;
    }
    vn_log("probe", VN_LOG_WARN,
           "Unauthenticated connections since the last report: %llu drained, %llu handed to the fallback, "
           "%llu with the fallback unreachable, %llu closed over max-probes (latest from: %s)",
           static_cast<unsigned long long>(report.counts[VN_PROBE_DRAINED]),
           static_cast<unsigned long long>(report.counts[VN_PROBE_FALLBACK]),
           static_cast<unsigned long long>(report.counts[VN_PROBE_FALLBACK_UNREACHABLE]),
           static_cast<unsigned long long>(report.counts[VN_PROBE_OVER_CAP]), from);
    std::fill(std::begin(report.counts), std::end(report.counts), 0);
    report.last_warn = now;
}

// A handle ended with a reset, as its peer ended ours.
static void reset_close(uv_tcp_t *&handle)
{
    if (handle == nullptr)
        return;
    handle->data = nullptr;
    if (uv_tcp_close_reset(handle, vn_handle_free) != 0)
        uv_close(reinterpret_cast<uv_handle_t *>(handle), vn_handle_free);
    handle = nullptr;
}

static void probe_free(vn_probe_conn *p)
{
    vn_list_unlink<&vn_probe_conn::next, &vn_probe_conn::prev>(probes, p);
    probes_open.fetch_sub(1, std::memory_order_relaxed);
    vn_write_req_detach(p->to_client);
    vn_write_req_detach(p->to_fallback);
    if (p->connect != nullptr)
        p->connect->data = nullptr;
    vn_handle_close(p->client);
    vn_handle_close(p->fallback);
    vn_handle_close(p->timer);
    if (p->early != nullptr)
        vn_buffer_free(p->early);
    free(p);
}

static uv_stream_t *stream_of(uv_tcp_t *tcp)
{
    return reinterpret_cast<uv_stream_t *>(tcp);
}

/* ---- draining ---- */

static void on_linger_end(uv_timer_t *timer)
{
    probe_free(static_cast<vn_probe_conn *>(timer->data));
}

static void on_drain_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t * /*buf*/)
{
    auto *p = static_cast<vn_probe_conn *>(stream->data);
    if (p == nullptr || nread >= 0)
        return; // discarded
    if (nread == UV_EOF) {
        p->client_eof = true;
        uv_read_stop(stream);
        // Both ends are done once our FIN is out.
        if (p->phase == probe_phase::linger)
            probe_free(p);
        return;
    }
    // Reset: the peer is gone, there is nobody left to show anything to.
    probe_free(p);
}

// The deadline: the same end for every connection, whatever it sent. The FIN
// goes out now; what still arrives is read and discarded until the peer ends
// too, so that the close never finds unread bytes (which the kernel would
// answer with a reset).
static void on_deadline(uv_timer_t *timer)
{
    auto *p = static_cast<vn_probe_conn *>(timer->data);
    p->phase = probe_phase::linger;
    if (p->client_eof) {
        probe_free(p);
        return;
    }
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(p->client), &fd) == 0 && fd >= 0)
        (void)::shutdown(fd, SHUT_WR);
    uv_timer_start(timer, on_linger_end, LINGER_MS, 0);
}

static void start_drain(vn_probe_conn *p)
{
    p->phase = probe_phase::drain;
    uint64_t now = uv_now(p->client->loop);
    uint64_t deadline = p->accepted_ms + HANDSHAKE_MS;
    uv_timer_start(p->timer, on_deadline, deadline > now ? deadline - now : 0, 0);
    if (!p->client_eof)
        uv_read_start(stream_of(p->client), vn_server_tunnel_alloc, on_drain_read);
}

/* ---- relaying to the fallback ---- */

static void maybe_finish(vn_probe_conn *p);
static void on_client_relay_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
static void on_fallback_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);

// Every byte the prober sent reached the fallback, or could not: each side's
// end is passed on once the writes before it are out.
static void shutdown_stream(uv_tcp_t *tcp)
{
    auto *req = static_cast<uv_shutdown_t *>(malloc(sizeof(uv_shutdown_t)));
    if (uv_shutdown(req, stream_of(tcp), [](uv_shutdown_t *r, int) { free(r); }) != 0)
        free(req);
}

// The fallback cannot be had: the connection is treated as without one.
static void fallback_failed(vn_probe_conn *p)
{
    vn_handle_close(p->fallback);
    if (p->early != nullptr) {
        vn_buffer_free(p->early);
        p->early = nullptr;
    }
    note(VN_PROBE_FALLBACK_UNREACHABLE, p->client);
    if (settings.on_auth_failure == VN_AUTH_FAILURE_DRAIN) {
        uv_read_stop(stream_of(p->client));
        start_drain(p);
        return;
    }
    probe_free(p);
}

// A write of the relay: the bytes are offered at once and only the rest is
// queued, pausing `source` until it completes.
static bool relay_write(vn_probe_conn *p, uv_tcp_t *to, uv_tcp_t *source, const uint8_t *data, uint64_t len,
                        uv_write_cb done, vn_write_req *&slot)
{
    vn_write_req *write = nullptr;
    int result = vn_stream_write_copy(stream_of(to), data, len, done, &write);
    if (result < 0)
        return false;
    if (result == VN_STREAM_WRITE_QUEUED) {
        vn_write_req_detach(slot);
        write->req.data = p;
        slot = write;
        uv_read_stop(stream_of(source));
    }
    return true;
}

static void on_to_fallback_written(uv_write_t *req, int status)
{
    auto *write = reinterpret_cast<vn_write_req *>(req);
    auto *p = static_cast<vn_probe_conn *>(req->data);
    vn_write_req_free(write);
    if (p == nullptr)
        return;
    p->to_fallback = nullptr;
    if (status < 0) {
        // The fallback refused what the prober sent: so would it directly.
        reset_close(p->client);
        probe_free(p);
        return;
    }
    if (!p->client_eof)
        uv_read_start(stream_of(p->client), vn_server_tunnel_alloc, on_client_relay_read);
    maybe_finish(p);
}

static void on_to_client_written(uv_write_t *req, int status)
{
    auto *write = reinterpret_cast<vn_write_req *>(req);
    auto *p = static_cast<vn_probe_conn *>(req->data);
    vn_write_req_free(write);
    if (p == nullptr)
        return;
    p->to_client = nullptr;
    if (status < 0) {
        reset_close(p->fallback);
        probe_free(p);
        return;
    }
    if (!p->fallback_eof)
        uv_read_start(stream_of(p->fallback), vn_server_tunnel_alloc, on_fallback_read);
    maybe_finish(p);
}

static void on_relay_idle(uv_timer_t *timer)
{
    auto *p = static_cast<vn_probe_conn *>(timer->data);
    uint64_t idle = uv_now(timer->loop) - p->active_ms;
    if (idle < RELAY_IDLE_MS) {
        uv_timer_start(timer, on_relay_idle, RELAY_IDLE_MS - idle, 0);
        return;
    }
    probe_free(p);
}

// Both sides ended and nothing is in flight: the connection is over.
static void maybe_finish(vn_probe_conn *p)
{
    if (p->client_eof && p->fallback_eof && p->to_client == nullptr && p->to_fallback == nullptr)
        probe_free(p);
}

static void on_client_relay_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *p = static_cast<vn_probe_conn *>(stream->data);
    if (p == nullptr || nread == 0)
        return;
    if (nread > 0) {
        p->active_ms = uv_now(stream->loop);
        const auto *bytes = reinterpret_cast<const uint8_t *>(buf->base);
        if (!p->connected) {
            vn_buffer_append(p->early, bytes, static_cast<uint64_t>(nread));
            return;
        }
        if (!relay_write(p, p->fallback, p->client, bytes, static_cast<uint64_t>(nread),
                         on_to_fallback_written, p->to_fallback)) {
            reset_close(p->client);
            probe_free(p);
        }
        return;
    }
    uv_read_stop(stream);
    if (nread != UV_EOF) {
        reset_close(p->fallback);
        probe_free(p);
        return;
    }
    p->client_eof = true;
    if (p->connected)
        shutdown_stream(p->fallback);
    maybe_finish(p);
}

static void on_fallback_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *p = static_cast<vn_probe_conn *>(stream->data);
    if (p == nullptr || nread == 0)
        return;
    if (nread > 0) {
        p->active_ms = uv_now(stream->loop);
        if (!relay_write(p, p->client, p->fallback, reinterpret_cast<const uint8_t *>(buf->base),
                         static_cast<uint64_t>(nread), on_to_client_written, p->to_client)) {
            reset_close(p->fallback);
            probe_free(p);
        }
        return;
    }
    uv_read_stop(stream);
    if (nread != UV_EOF) {
        // The web server reset the connection: so does the prober see it.
        reset_close(p->client);
        probe_free(p);
        return;
    }
    p->fallback_eof = true;
    shutdown_stream(p->client);
    // The web server has closed: the prober is not kept past a short linger
    // for its own end.
    uv_timer_start(p->timer, on_linger_end, LINGER_MS, 0);
    maybe_finish(p);
}

static void on_fallback_connected(uv_connect_t *req, int status)
{
    auto *p = static_cast<vn_probe_conn *>(req->data);
    free(req);
    if (p == nullptr)
        return;
    p->connect = nullptr;
    if (status < 0) {
        vn_tunnel_log(p->id, VN_LOG_VERBOSE, "Fallback connect failed: %s", uv_strerror(status));
        fallback_failed(p);
        return;
    }
    p->connected = true;
    uv_tcp_nodelay(p->fallback, 1);
    vn_buffer *early = p->early;
    p->early = nullptr;
    bool ok = early->size == 0 || relay_write(p, p->fallback, p->client, early->data, early->size,
                                              on_to_fallback_written, p->to_fallback);
    vn_buffer_free(early);
    if (!ok) {
        reset_close(p->client);
        probe_free(p);
        return;
    }
    if (p->client_eof)
        shutdown_stream(p->fallback);
    uv_read_start(stream_of(p->fallback), vn_server_tunnel_alloc, on_fallback_read);
}

static bool start_relay(vn_probe_conn *p, const uint8_t *bytes, uint64_t len)
{
    uv_loop_t *loop = p->client->loop;
    p->phase = probe_phase::relay;
    p->active_ms = uv_now(loop);
    p->fallback = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(loop, p->fallback);
    p->fallback->data = p;
    p->early = vn_buffer_new(std::max<uint64_t>(len, 1));
    vn_buffer_append(p->early, bytes, len);
    auto *req = static_cast<uv_connect_t *>(malloc(sizeof(uv_connect_t)));
    req->data = p;
    int err = uv_tcp_connect(req, p->fallback, reinterpret_cast<const sockaddr *>(&settings.fallback),
                             on_fallback_connected);
    if (err != 0) {
        free(req);
        vn_tunnel_log(p->id, VN_LOG_VERBOSE, "Fallback connect failed: %s", uv_strerror(err));
        return false;
    }
    p->connect = req;
    uv_timer_start(p->timer, on_relay_idle, RELAY_IDLE_MS, 0);
    if (!p->client_eof)
        uv_read_start(stream_of(p->client), vn_server_tunnel_alloc, on_client_relay_read);
    return true;
}

bool vn_probe_take(uv_tcp_t *client, uint64_t accepted_ms, const uint8_t *bytes, uint64_t len,
                   bool client_eof, uint64_t id)
{
    if (!vn_probe_active())
        return false;
    uint32_t total = probes_open.load(std::memory_order_relaxed);
    do {
        if (total >= probe_limit()) {
            note(VN_PROBE_OVER_CAP, client);
            return false;
        }
    } while (!probes_open.compare_exchange_weak(total, total + 1, std::memory_order_relaxed));

    auto *p = static_cast<vn_probe_conn *>(calloc(1, sizeof(vn_probe_conn)));
    p->id = id;
    p->client = client;
    client->data = p;
    p->accepted_ms = accepted_ms;
    p->client_eof = client_eof;
    p->timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(client->loop, p->timer);
    p->timer->data = p;
    vn_list_push_front<&vn_probe_conn::next, &vn_probe_conn::prev>(probes, p);

    if (vn_probe_fallback_set()) {
        if (start_relay(p, bytes, len)) {
            note(VN_PROBE_FALLBACK, client);
            return true;
        }
        fallback_failed(p);
        return true;
    }
    note(VN_PROBE_DRAINED, client);
    start_drain(p);
    return true;
}

void vn_probe_close_all()
{
    while (probes != nullptr)
        probe_free(probes);
}

uint32_t vn_probe_count()
{
    return probes_open.load(std::memory_order_relaxed);
}
