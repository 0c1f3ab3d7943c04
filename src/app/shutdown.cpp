// The graceful stop: one signal watcher on the main loop, and on every loop
// that accepts tunnels a wind-down timer, which the stop reaches through
// vn_loops_post.
#include "app/shutdown.h"

#include "app/systemd.h"
#include "common/log.h"
#include "common/worker_threads.h"
#include "tunnel/server_tunnel.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

static constexpr const char *TAG = "server_main";
// How often each loop looks for tunnels that finished or fell idle.
static constexpr uint64_t WIND_DOWN_MS = 100;

// One per loop, on that loop's thread; lives as long as the process, as do
// its handles (the process ends by a signal, never by closing its loops).
struct stop_loop {
    uv_tcp_t *listener;
    uv_timer_t wind_down;
    bool idle; // no busy tunnel left on this loop
};
static thread_local stop_loop *this_loop;

// Loops watching for the stop, and those of them with a busy tunnel left
// once it began.
static std::atomic<uint32_t> loops_watching{0};
static std::atomic<uint32_t> loops_busy{0};

static uv_signal_t signals[2];
static uv_timer_t deadline;
static uv_timer_t all_idle_check;
static int stop_signal; // the signal that began the stop, 0 before
static uint32_t grace_seconds;
static void (*before_end)();

void vn_shutdown_before_end(void (*fn)())
{
    before_end = fn;
}

[[noreturn]] static void end_by(int signum)
{
    // Take, clear, call: a signal arriving inside it ends the process plainly.
    void (*last)() = before_end;
    before_end = nullptr;
    if (last != nullptr)
        last();
    // The same end as without any handler: the exit status says which signal.
    signal(signum, SIG_DFL);
    raise(signum);
    abort();
}

static void wind_down(stop_loop *l)
{
    if (l->idle || vn_server_tunnels_wind_down() != 0)
        return;
    l->idle = true;
    uv_timer_stop(&l->wind_down);
    loops_busy.fetch_sub(1, std::memory_order_acq_rel);
}

static void on_wind_down(uv_timer_t *timer)
{
    wind_down(static_cast<stop_loop *>(timer->data));
}

// Posted to every loop when the stop begins.
static void stop_on_loop(void *)
{
    stop_loop *l = this_loop;
    if (l == nullptr)
        return; // a loop that takes no tunnels
    // The listener record belongs to its loop and outlives the process's
    // serving; only the socket goes. With socket activation systemd still
    // holds its copy, so connections queue there for the next start.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(l->listener)))
        uv_close(reinterpret_cast<uv_handle_t *>(l->listener), nullptr);
    wind_down(l);
    if (!l->idle)
        uv_timer_start(&l->wind_down, on_wind_down, WIND_DOWN_MS, WIND_DOWN_MS);
}

int vn_shutdown_watch(uv_loop_t *loop, uv_tcp_t *listener)
{
    auto *l = static_cast<stop_loop *>(calloc(1, sizeof(stop_loop)));
    int err = l == nullptr ? UV_ENOMEM : uv_timer_init(loop, &l->wind_down);
    if (err != 0) {
        free(l);
        vn_log(TAG, VN_LOG_ERR, "Failed to prepare the stop: %s", uv_strerror(err));
        return err;
    }
    l->listener = listener;
    l->wind_down.data = l;
    // It never keeps its loop running: the listener and tunnels do.
    uv_unref(reinterpret_cast<uv_handle_t *>(&l->wind_down));
    this_loop = l;
    loops_watching.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

static void on_deadline(uv_timer_t *)
{
    vn_log(TAG, VN_LOG_NOTIFY, "Grace period of %u s over, ending the tunnels still open", grace_seconds);
    end_by(stop_signal);
}

static void on_all_idle_check(uv_timer_t *)
{
    if (loops_busy.load(std::memory_order_acquire) != 0)
        return;
    vn_log(TAG, VN_LOG_NOTIFY, "Every tunnel finished");
    end_by(stop_signal);
}

static void on_signal(uv_signal_t *, int signum)
{
    if (stop_signal != 0 || grace_seconds == 0) {
        if (stop_signal == 0)
            vn_systemd_notify("STOPPING=1");
        end_by(signum);
    }
    stop_signal = signum;
    vn_systemd_notify("STOPPING=1");
    vn_log(TAG, VN_LOG_NOTIFY, "Stopping: no new connections, open tunnels have %u s to finish",
           grace_seconds);
    // Every loop counts as busy until its own wind-down finds it idle.
    loops_busy.store(loops_watching.load(std::memory_order_relaxed), std::memory_order_release);
    vn_loops_post(stop_on_loop, nullptr);
    uv_timer_start(&deadline, on_deadline, uint64_t{grace_seconds} * 1000, 0);
    uv_timer_start(&all_idle_check, on_all_idle_check, WIND_DOWN_MS, WIND_DOWN_MS);
}
int vn_shutdown_install(uv_loop_t *loop, uint32_t grace_s)
{
    const char *notify = getenv("NOTIFY_SOCKET");
    if (grace_s == 0 && (notify == nullptr || notify[0] == '\0') && before_end == nullptr)
        return 0;
    grace_seconds = grace_s;
    int err = uv_timer_init(loop, &deadline);
    if (err == 0)
        err = uv_timer_init(loop, &all_idle_check);
    const int which[2] = {SIGTERM, SIGINT};
    for (int i = 0; i < 2 && err == 0; i++) {
        err = uv_signal_init(loop, &signals[i]);
        if (err == 0)
            err = uv_signal_start(&signals[i], on_signal, which[i]);
        if (err == 0)
            uv_unref(reinterpret_cast<uv_handle_t *>(&signals[i]));
    }
    if (err != 0)
        vn_log(TAG, VN_LOG_ERR, "Failed to prepare the stop: %s", uv_strerror(err));
    return err;
}
