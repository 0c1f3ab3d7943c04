// Refused connections held until their time is up: a per-loop queue in the
// order they were taken (every one is held equally long, so the oldest is
// always the next to go) and one timer for its head.
#include "tunnel/held.h"

#include "common/handle.h"
#include "tunnel/probe.h"
#include "tunnel/server_tunnel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>

namespace
{
struct held_conn {
    uv_tcp_t *client; // owned: the refused connection, its user data this record
    uint64_t until;   // loop time (ms) at which it is closed
    uint64_t since;   // loop time (ms) at which it was accepted
    uint32_t worker;  // its listener's worker number, 0 with a single loop
    held_conn *next;  // the next younger one
    held_conn *prev;  // the next older one
};

struct held_queue {
    held_conn *oldest = nullptr;
    held_conn *newest = nullptr;
    uv_timer_t *timer = nullptr; // owned: runs while the queue is not empty
};
} // namespace

static constexpr uint32_t HELD_CEILING = 16384;

static thread_local held_queue queue;
static std::atomic<uint32_t> held_total{0};

// Read once, after start-up raised the soft limit: held connections must leave
// most descriptors to the connections that are served.
static uint32_t held_limit()
{
    static std::once_flag once;
    static uint32_t limit = HELD_CEILING;
    std::call_once(once, [] {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = static_cast<uint32_t>(std::min<rlim_t>(HELD_CEILING, r.rlim_cur / 4));
    });
    return limit;
}

static void unlink(held_conn *h)
{
    (h->prev != nullptr ? h->prev->next : queue.oldest) = h->next;
    (h->next != nullptr ? h->next->prev : queue.newest) = h->prev;
    h->next = h->prev = nullptr;
    held_total.fetch_sub(1, std::memory_order_relaxed);
}

// The timer goes with the last held connection, so that a loop with nothing
// held has no handle of this module open.
static void drop_timer_if_idle()
{
    if (queue.oldest == nullptr)
        vn_handle_close(queue.timer);
}

static void release(held_conn *h)
{
    unlink(h);
    vn_handle_close(h->client);
    free(h);
}

// With refusals handed over (tunnel/probe.h), a refused connection ends as
// every other one that does not authenticate: budgets must not show.
static void hand_over(held_conn *h, const uint8_t *bytes, uint64_t len, bool eof)
{
    unlink(h);
    uv_tcp_t *client = h->client;
    uint64_t since = h->since;
    free(h);
    uv_read_stop(reinterpret_cast<uv_stream_t *>(client));
    client->data = nullptr;
    if (!vn_probe_take(client, since, bytes, len, eof, 0))
        vn_handle_close(client);
}

static void on_expiry(uv_timer_t *timer);

static void arm(uv_loop_t *loop)
{
    if (queue.oldest == nullptr)
        return;
    uint64_t now = uv_now(loop);
    uint64_t wait = queue.oldest->until > now ? queue.oldest->until - now : 0;
    uv_timer_start(queue.timer, on_expiry, wait, 0);
}

static void on_expiry(uv_timer_t *timer)
{
    uint64_t now = uv_now(timer->loop);
    while (queue.oldest != nullptr && queue.oldest->until <= now) {
        if (vn_probe_active())
            hand_over(queue.oldest, nullptr, 0, false);
        else
            release(queue.oldest);
    }
    if (queue.oldest != nullptr)
        arm(timer->loop);
    else
        drop_timer_if_idle();
}

static void on_held_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *h = static_cast<held_conn *>(stream->data);
    if (h == nullptr || nread == 0)
        return;
    if (nread > 0) {
        // Read only to learn whether it speaks: from here on it is either a
        // tunnel's or left alone until its time is up.
        uv_read_stop(stream);
        if (vn_server_tunnel_promote(h->client, h->worker, h->since, nread, buf)) {
            unlink(h);
            free(h);
        } else if (vn_probe_active()) {
            hand_over(h, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint64_t>(nread), false);
        }
        drop_timer_if_idle();
        return;
    }
    if (nread == UV_EOF && vn_probe_active())
        hand_over(h, nullptr, 0, true);
    else
        release(h);
    drop_timer_if_idle();
}

bool vn_held_take(uv_tcp_t *client, uint32_t worker, uint64_t hold_ms)
{
    uint32_t total = held_total.load(std::memory_order_relaxed);
    do {
        if (total >= held_limit())
            return false;
    } while (!held_total.compare_exchange_weak(total, total + 1, std::memory_order_relaxed));

    auto *h = static_cast<held_conn *>(calloc(1, sizeof(held_conn)));
    if (queue.timer == nullptr) {
        queue.timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
        if (h == nullptr || queue.timer == nullptr || uv_timer_init(client->loop, queue.timer) != 0) {
            free(queue.timer);
            queue.timer = nullptr;
        }
    }
    if (h == nullptr || queue.timer == nullptr) {
        free(h);
        held_total.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    h->client = client;
    h->since = uv_now(client->loop);
    h->until = h->since + hold_ms;
    h->worker = worker;
    client->data = h;
    h->prev = queue.newest;
    (queue.newest != nullptr ? queue.newest->next : queue.oldest) = h;
    queue.newest = h;
    if (queue.oldest == h)
        arm(client->loop);
    uv_read_start(reinterpret_cast<uv_stream_t *>(client), vn_server_tunnel_alloc, on_held_read);
    return true;
}

void vn_held_close_all()
{
    while (queue.oldest != nullptr)
        release(queue.oldest);
    drop_timer_if_idle();
}

uint32_t vn_held_count()
{
    return held_total.load(std::memory_order_relaxed);
}
