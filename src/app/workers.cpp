// Worker threads: each sets up its own loop, resolver, listener and QUIC proxy,
// reports to the main thread, then, once all are ready, runs its loop for the
// life of the process.
#include "app/workers.h"

#include "app/reload.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "common/log.h"
#include "common/net.h"
#include "dns/resolver.h"
#include "guard/replay_store.h"
#include "quic/quic_proxy.h"
#include "tunnel/server_tunnel.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <uv.h>

static constexpr const char *TAG = "server_main";

// Held shut until every worker has set up: a start-up that fails then ends
// before any worker took a connection or a datagram, and with systemd those
// stay queued on the passed sockets for the next start.
static uv_sem_t start_gate;

// Lives as long as the process: its loop and listener are never closed.
struct vn_worker {
    uint32_t number; // 2..N
    const vn_worker_sockets *sockets;
    uv_loop_t loop;
    uv_tcp_t listener;
    uv_thread_t thread;
    uv_sem_t done; // posted when set-up finished, well or not
    bool ok;
};

static int open_listener(vn_worker *w)
{
    int err = uv_tcp_init(&w->loop, &w->listener);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(err));
        return -1;
    }
    w->listener.data = reinterpret_cast<void *>(static_cast<uintptr_t>(w->number));
    const vn_worker_sockets *s = w->sockets;
    int fd = s->listen_addr ? vn_bind_reuseport(s->listen_addr, SOCK_STREAM) : dup(s->systemd_tcp_fd);
    if (fd < 0) {
        vn_log(TAG, VN_LOG_ERR, "Bind error %s",
               uv_strerror(s->listen_addr ? fd : uv_translate_sys_error(errno)));
        return -1;
    }
    err = uv_tcp_open(&w->listener, fd);
    if (err != 0) {
        close(fd);
        vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(err));
        return -1;
    }
    err = vn_tcp_listener_options(&w->listener);
    if (err != 0)
        vn_log(TAG, VN_LOG_WARN, "Listener socket options: %s", uv_strerror(err));
    err =
        uv_listen(reinterpret_cast<uv_stream_t *>(&w->listener), VN_LISTEN_BACKLOG, vn_server_on_connection);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Listen error %s", uv_strerror(err));
        return -1;
    }
    // Worker 1 already reported whether the port takes TCP Fast Open.
    if (s->listen_addr)
        (void)vn_set_tcp_fastopen(fd);
    return 0;
}

static void worker_main(void *arg)
{
    auto *w = static_cast<vn_worker *>(arg);
    w->ok = uv_loop_init(&w->loop) == 0 && vn_resolver_setup(&w->loop, w->sockets->resolver, false) == 0 &&
            open_listener(w) == 0 && vn_shutdown_watch(&w->loop, &w->listener) == 0 &&
            vn_reload_watch(&w->loop) == 0 && vn_replay_store_start(&w->loop) == 0;
    if (w->ok && w->sockets->listen_addr)
        vn_quic_proxy_start_reuseport(&w->loop, w->sockets->listen_addr, w->sockets->quic);
    else if (w->ok && w->sockets->systemd_udp_fd >= 0)
        vn_quic_proxy_join_shared(&w->loop, w->sockets->systemd_udp_fd, w->number, w->sockets->quic);
    bool ok = w->ok;
    uv_sem_post(&w->done);
    if (!ok)
        return;
    uv_sem_wait(&start_gate);
    uv_run(&w->loop, UV_RUN_DEFAULT);
}

int vn_workers_start(uint32_t count, const vn_worker_sockets *sockets)
{
    if (uv_sem_init(&start_gate, 0) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to start worker 2");
        return -1;
    }
    for (uint32_t number = 2; number <= count; number++) {
        auto *w = static_cast<vn_worker *>(calloc(1, sizeof(vn_worker)));
        if (w == nullptr || uv_sem_init(&w->done, 0) != 0) {
            vn_log(TAG, VN_LOG_ERR, "Failed to start worker %u", number);
            return -1;
        }
        w->number = number;
        w->sockets = sockets;
        int err = uv_thread_create(&w->thread, worker_main, w);
        if (err != 0) {
            vn_log(TAG, VN_LOG_ERR, "Failed to start worker %u: %s", number, uv_strerror(err));
            return -1;
        }
        uv_sem_wait(&w->done);
        if (!w->ok) {
            // Its thread ends right after reporting.
            (void)uv_thread_join(&w->thread);
            vn_log(TAG, VN_LOG_ERR, "Failed to start worker %u", number);
            return -1;
        }
    }
    for (uint32_t number = 2; number <= count; number++)
        uv_sem_post(&start_gate);
    vn_log(TAG, VN_LOG_NOTIFY, "Running %u workers", count);
    return 0;
}
