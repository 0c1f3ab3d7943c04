// One serving loop for every worker: what each loop opens before it serves,
// in the same order on worker 1 and on the further workers.
#include "app/serve_loop.h"

#include "app/config.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "common/log.h"
#include "common/net.h"
#include "common/worker_threads.h"
#include "guard/replay_store.h"
#include "tunnel/server_tunnel.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

static constexpr const char *TAG = "server_main";

// Adopts `fd` (-1 with `err` set: it could not be had) into `listener`.
static int adopt(uv_tcp_t *listener, int fd, int err)
{
    if (fd >= 0) {
        err = uv_tcp_open(listener, fd);
        if (err != 0)
            close(fd);
    }
    if (err != 0)
        vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(err));
    return err;
}

// The loop's listening socket, not yet listening: systemd's for worker 1, a
// copy of it for the others; each loop's own with SO_REUSEPORT; or the one
// socket of a single worker, bound through libuv, which reports a port that
// is taken only when the socket starts listening.
static int open_listener(uint32_t number, const vn_serve_plan *plan, uv_tcp_t *listener)
{
    if (plan->systemd && number == 1) {
        int err = uv_tcp_open(listener, plan->systemd_tcp_fd);
        if (err != 0) {
            vn_log(TAG, VN_LOG_ERR, "Failed to open TCP socket from systemd: %s", uv_strerror(err));
            vn_log(TAG, VN_LOG_ERR, "Failed to setup systemd sockets");
            return err;
        }
        vn_log(TAG, VN_LOG_NOTIFY, "TCP socket activated from systemd");
        return 0;
    }
    int err = 0;
    if (plan->systemd) {
        int fd = dup(plan->systemd_tcp_fd);
        err = adopt(listener, fd, fd < 0 ? uv_translate_sys_error(errno) : 0);
    } else if (plan->shared_port) {
        int fd = vn_bind_reuseport(plan->listen_addr, SOCK_STREAM);
        err = adopt(listener, fd, fd < 0 ? fd : 0);
    } else {
        err = uv_tcp_bind(listener, plan->listen_addr, 0);
        if (err != 0)
            vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(err));
    }
    if (err == 0 && number == 1)
        vn_log(TAG, VN_LOG_NOTIFY, "Start velnor server on %s:%u", vn_config.listen_host,
               vn_config.listen_port);
    return err;
}

// The loop's listener: it lives as long as the process and is never freed
// (the stop closes its socket only).
static int listen_on(uint32_t number, uv_loop_t *loop, const vn_serve_plan *plan)
{
    auto *listener = static_cast<uv_tcp_t *>(calloc(1, sizeof(uv_tcp_t)));
    int err = listener == nullptr ? UV_ENOMEM : uv_tcp_init(loop, listener);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(err));
        return -1;
    }
    if (open_listener(number, plan, listener) != 0)
        return -1;
    // A single worker's tunnels name no worker in their log lines.
    if (plan->workers > 1)
        listener->data = reinterpret_cast<void *>(static_cast<uintptr_t>(number));
    err = vn_tcp_listener_options(listener);
    if (err != 0)
        vn_log(TAG, VN_LOG_WARN, "Listener socket options: %s", uv_strerror(err));
    err = uv_listen(reinterpret_cast<uv_stream_t *>(listener), VN_LISTEN_BACKLOG, vn_server_on_connection);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Listen error %s", uv_strerror(err));
        return -1;
    }
    uv_os_fd_t fd = -1;
    (void)uv_fileno(reinterpret_cast<uv_handle_t *>(listener), &fd);
    plan->listen_fds[number - 1] = fd;
    // Worker 1 reports whether the port takes TCP Fast Open; a copy of
    // systemd's socket shares its setting.
    if (number == 1) {
        if (fd >= 0 && vn_set_tcp_fastopen(fd) == 0)
            vn_log(TAG, VN_LOG_NOTIFY, "TCP Fast Open enabled");
    } else if (!plan->systemd) {
        (void)vn_set_tcp_fastopen(fd);
    }
    // The stop and a reload's revocations reach the loop through its mailbox.
    return vn_loops_join(TAG, loop) != 0 || vn_shutdown_watch(loop, listener) != 0 ? -1 : 0;
}

// The loop's QUIC proxy socket. With systemd's one UDP socket and several
// workers, worker 1 reads it for all and the others join to answer.
static void start_quic(uint32_t number, uv_loop_t *loop, const vn_serve_plan *plan)
{
    if (plan->shared_port)
        vn_quic_proxy_start_reuseport(loop, plan->listen_addr, plan->quic);
    else if (!plan->systemd)
        vn_quic_proxy_start(loop, plan->listen_addr, plan->quic);
    else if (plan->systemd_udp_fd < 0)
        return;
    else if (number > 1)
        vn_quic_proxy_join_shared(loop, plan->systemd_udp_fd, number, plan->quic);
    else if (plan->workers > 1)
        vn_quic_proxy_start_shared(loop, plan->systemd_udp_fd, plan->workers, plan->quic);
    else
        vn_quic_proxy_start_fd(loop, plan->systemd_udp_fd, plan->quic);
}

int vn_serve_loop(uint32_t number, uv_loop_t *loop, const vn_serve_plan *plan)
{
    if (vn_resolver_setup(loop, plan->resolver, number == 1) != 0 || listen_on(number, loop, plan) != 0 ||
        vn_replay_store_start(loop) != 0)
        return -1;
    start_quic(number, loop, plan);
    return 0;
}

int vn_serve_workers(const vn_serve_plan *plan)
{
    if (plan->workers < 2)
        return 0;
    return vn_worker_threads_start(
        TAG, plan->workers,
        [](uint32_t number, uv_loop_t *loop, const void *arg) {
            return vn_serve_loop(number, loop, static_cast<const vn_serve_plan *>(arg));
        },
        plan);
}
