// The graceful stop: one signal watcher on the main loop, one wake-up and one
// wind-down timer on every loop that accepts tunnels.
#include "app/shutdown.h"

#include "app/systemd.h"
#include "common/log.h"
#include "tunnel/server_tunnel.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

static constexpr const char *TAG = "server_main";
// How often each loop looks for tunnels that finished or fell idle.
static constexpr uint64_t WIND_DOWN_MS = 100;

// One per loop; lives as long as the process, as do its handles (the process
// ends by a signal, never by closing its loops).
struct stop_loop {
    uv_tcp_t *listener;
    uv_async_t wake; // sent by the main thread when the stop begins
    uv_timer_t wind_down;
    bool idle; // no busy tunnel left on this loop; read and written through std::atomic_ref
    stop_loop *next;
};

static std::mutex loops_lock;
static stop_loop *loops;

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

static void on_wind_down(uv_timer_t *timer)
{
    auto *l = static_cast<stop_loop *>(timer->data);
    if (vn_server_tunnels_wind_down() == 0) {
        uv_timer_stop(timer);
        std::atomic_ref<bool>(l->idle).store(true);
    }
}

static void on_wake(uv_async_t *wake)
{
    auto *l = static_cast<stop_loop *>(wake->data);
    // The listener record belongs to its loop and outlives the process's
    // serving; only the socket goes. With socket activation systemd still
    // holds its copy, so connections queue there for the next start.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(l->listener)))
        uv_close(reinterpret_cast<uv_handle_t *>(l->listener), nullptr);
    on_wind_down(&l->wind_down);
    if (!std::atomic_ref<bool>(l->idle).load())
        uv_timer_start(&l->wind_down, on_wind_down, WIND_DOWN_MS, WIND_DOWN_MS);
}

int vn_shutdown_watch(uv_loop_t *loop, uv_tcp_t *listener)
{
    auto *l = static_cast<stop_loop *>(calloc(1, sizeof(stop_loop)));
    if (l == nullptr) {
        vn_log(TAG, VN_LOG_ERR, "Failed to prepare the stop: %s", uv_strerror(UV_ENOMEM));
        return UV_ENOMEM;
    }
    l->listener = listener;
    int err = uv_async_init(loop, &l->wake, on_wake);
    if (err == 0)
        err = uv_timer_init(loop, &l->wind_down);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to prepare the stop: %s", uv_strerror(err));
        return err;
    }
    l->wake.data = l;
    l->wind_down.data = l;
    // Neither keeps its loop running: the listener and tunnels do.
    uv_unref(reinterpret_cast<uv_handle_t *>(&l->wake));
    uv_unref(reinterpret_cast<uv_handle_t *>(&l->wind_down));
    std::lock_guard<std::mutex> hold(loops_lock);
    l->next = loops;
    loops = l;
    return 0;
}

static void on_deadline(uv_timer_t *)
{
    vn_log(TAG, VN_LOG_NOTIFY, "Grace period of %u s over, ending the tunnels still open", grace_seconds);
    end_by(stop_signal);
}

static void on_all_idle_check(uv_timer_t *)
{
    std::lock_guard<std::mutex> hold(loops_lock);
    for (stop_loop *l = loops; l != nullptr; l = l->next)
        if (!std::atomic_ref<bool>(l->idle).load())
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
    {
        std::lock_guard<std::mutex> hold(loops_lock);
        for (stop_loop *l = loops; l != nullptr; l = l->next)
            uv_async_send(&l->wake);
    }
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
