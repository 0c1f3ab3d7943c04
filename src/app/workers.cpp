// The server's further workers: each opens its own resolver, listener and
// QUIC proxy on its own loop (common/worker_threads.h starts them).
#include "app/workers.h"

#include "app/reload.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "common/log.h"
#include "common/net.h"
#include "common/worker_threads.h"
#include "dns/resolver.h"
#include "guard/replay_store.h"
#include "quic/quic_proxy.h"
#include "tunnel/server_tunnel.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <uv.h>

static constexpr const char *TAG = "server_main";

// Lives as long as the process: its listener is never closed.
struct vn_worker {
    uint32_t number; // 2..N
    const vn_worker_sockets *sockets;
    uv_loop_t *loop;
    uv_tcp_t listener;
};

static int open_listener(vn_worker *w)
{
    int err = uv_tcp_init(w->loop, &w->listener);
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

// A worker's set-up, on its thread: resolver, listener, shutdown and reload
// watchers, replay store and QUIC proxy on its own loop.
static int set_up(uint32_t number, uv_loop_t *loop, const void *arg)
{
    auto *w = static_cast<vn_worker *>(calloc(1, sizeof(vn_worker)));
    if (w == nullptr)
        return -1;
    w->number = number;
    w->sockets = static_cast<const vn_worker_sockets *>(arg);
    w->loop = loop;
    if (vn_resolver_setup(loop, w->sockets->resolver, false) != 0 || open_listener(w) != 0 ||
        vn_shutdown_watch(loop, &w->listener) != 0 || vn_reload_watch(loop) != 0 ||
        vn_replay_store_start(loop) != 0)
        return -1;
    if (w->sockets->listen_addr)
        vn_quic_proxy_start_reuseport(loop, w->sockets->listen_addr, w->sockets->quic);
    else if (w->sockets->systemd_udp_fd >= 0)
        vn_quic_proxy_join_shared(loop, w->sockets->systemd_udp_fd, number, w->sockets->quic);
    return 0;
}

int vn_workers_start(uint32_t count, const vn_worker_sockets *sockets)
{
    return vn_worker_threads_start(TAG, count, set_up, sockets);
}
