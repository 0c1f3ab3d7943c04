// velnor-server: start-up in its fixed order, then the event loop.
#include "app/command_line.h"
#include "app/config.h"
#include "app/config_check.h"
#include "app/reload.h"
#include "app/replay_state.h"
#include "app/share.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/systemd.h"
#include "app/users_setup.h"
#include "app/wizard.h"
#include "app/workers.h"
#include "common/buffer.h"
#include "common/crash.h"
#include "common/log.h"
#include "common/net.h"
#include "common/secrets.h"
#include "crypto/salt_filter.h"
#include "dns/resolver.h"
#include "guard/replay_store.h"
#include "guard/source_guard.h"
#include "metrics/server_metrics.h"
#include "quic/quic_proxy.h"
#include "tunnel/server_tunnel.h"

#include <ares.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ini.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/stat.h>
#include <uv.h>

static constexpr const char *TAG = "server_main";

// Offers the wizard when the file is missing or --wizard asks to overwrite it.
// Returns the exit status when the process ends here, -1 to start the server.
static int offer_wizard()
{
    struct stat st;
    bool exists = stat(vn_config.config_path, &st) == 0;
    if (!exists) {
        printf("Config file doesn't exist. (%s)\nCreate new? [Y/n]\n", vn_config.config_path);
        fflush(stdout);
        return vn_ask_yes_no(true) ? vn_wizard_write_config(vn_config.config_path) : 0;
    }
    if (vn_config.wizard) {
        printf("Create a new config in %s\n", vn_config.config_path);
        puts("Config file already exists. Overwrite? [y/N]");
        fflush(stdout);
        return vn_ask_yes_no(false) ? vn_wizard_write_config(vn_config.config_path) : 0;
    }
    return -1;
}

// The store's password: the first line of its file, read once here, kept for
// the process (each reconnection sends it again) and never logged.
static int read_store_password(const char *path, char *out, size_t size)
{
    vn_secret_file f;
    if (vn_secret_file_open(&f, path) == nullptr) {
        vn_log(TAG, VN_LOG_ERR, "Cannot read replay-store-password-file %s: %s", path, strerror(errno));
        return -1;
    }
    bool got = fgets(out, static_cast<int>(size), f.file) != nullptr;
    (void)vn_secret_file_close(&f);
    out[got ? strcspn(out, "\r\n") : 0] = '\0';
    if (out[0] == '\0') {
        vn_log(TAG, VN_LOG_ERR, "replay-store-password-file %s holds no password", path);
        return -1;
    }
    return 0;
}

// The settings of the replay store, its host name resolved once: the loops
// must never wait on a lookup, and a fleet's store does not move while it runs.
static int configure_replay_store()
{
    static char password[512];
    vn_replay_store_settings settings{};
    const char *why = nullptr;
    if (vn_replay_store_parse(vn_config.replay_store, &settings.target, &why) != 0)
        return -1; // already reported while the file was read
    if (settings.target.host[0] != '\0') {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        int rc = getaddrinfo(settings.target.host, nullptr, &hints, &found);
        if (rc != 0 || found == nullptr) {
            vn_log(TAG, VN_LOG_ERR, "Cannot resolve the replay store's host %s: %s", settings.target.host,
                   gai_strerror(rc));
            return -1;
        }
        snprintf(settings.target.host, sizeof settings.target.host, "%s",
                 vn_sockaddr_to_text(found->ai_addr));
        freeaddrinfo(found);
    }
    const char *password_file = vn_config.replay_store_password_file;
    if (password_file != nullptr && password_file[0] != '\0') {
        if (read_store_password(password_file, password, sizeof password) != 0)
            return -1;
        settings.password = password;
    }
    settings.window_ms = uint64_t{vn_config.replay_store_window} * 1000;
    settings.timeout_ms = vn_config.replay_store_timeout;
    settings.failure = vn_config.replay_store_failure;
    vn_replay_store_configure(&settings);
    if (settings.target.unix_path[0] != '\0')
        vn_log(TAG, VN_LOG_NOTIFY, "Replay store: unix:%s (window %u s, timeout %u ms, failure %s)",
               settings.target.unix_path, vn_config.replay_store_window, vn_config.replay_store_timeout,
               settings.failure == VN_REPLAY_STORE_FAIL_OPEN ? "open" : "closed");
    else
        vn_log(TAG, VN_LOG_NOTIFY,
               "Replay store: %s port %u database %u (window %u s, timeout %u ms, failure %s)",
               settings.target.host, settings.target.port, settings.target.db, vn_config.replay_store_window,
               vn_config.replay_store_timeout,
               settings.failure == VN_REPLAY_STORE_FAIL_OPEN ? "open" : "closed");
    return 0;
}

int main(int argc, char **argv)
{
    vn_log(TAG, VN_LOG_NOTIFY, "velnor-server v%d.%d.%d (%s %s)", VELNOR_VERSION_MAJOR, VELNOR_VERSION_MINOR,
           VELNOR_VERSION_PATCH, __DATE__, __TIME__);
    signal(SIGPIPE, SIG_IGN);
    vn_crash_handler_install();
    vn_buffer_tune_allocator();

    int status = vn_command_line(argc, argv);
    if (status == VN_COMMAND_LINE_CHECK)
        return vn_server_config_check(vn_config.config_path);
    if (status == VN_COMMAND_LINE_SHARE || status == VN_COMMAND_LINE_ADD_USER) {
        vn_secrets_protect_process();
        if (sodium_init() < 0) {
            vn_log(TAG, VN_LOG_ERR, "libsodium init failed '%d'", -1);
            return 1;
        }
        return status == VN_COMMAND_LINE_SHARE
                   ? vn_share_client_config(vn_config.config_path)
                   : vn_share_add_user(vn_config.config_path, vn_share_add_user_name);
    }
    if (status != VN_COMMAND_LINE_CONTINUE)
        return status;

    vn_log(TAG, VN_LOG_INFO, "libuv %s", uv_version_string());
    vn_log(TAG, VN_LOG_INFO, "lib-c-ares %s", ares_version(nullptr));

    status = offer_wizard();
    if (status >= 0)
        return status;

    // Reading a directory would find no key and say only that the psk is missing.
    struct stat st;
    if (stat(vn_config.config_path, &st) == 0 && S_ISDIR(st.st_mode)) {
        vn_log(TAG, VN_LOG_ERR, "Can't load '%s': it is a directory, not a configuration file",
               vn_config.config_path);
        return 1;
    }
    // Start-up stays lenient, but says first what --check would refuse.
    (void)vn_server_config_warn(vn_config.config_path);
    vn_config.ipv6 = false;
    // No core file of the running server holds the key, and nothing of the
    // file stays in freed memory.
    vn_secrets_protect_process();
    uint64_t load_start = uv_hrtime();
    if (vn_ini_parse_secret(vn_config.config_path, vn_config_handler, nullptr) < 0) {
        vn_log(TAG, VN_LOG_ERR, "Can't load '%s'.", vn_config.config_path);
        return 1;
    }
    // User sections bring keys of their own; the top-level one may go then.
    if (vn_config.psk[0] == '\0' && vn_config.user_count == 0) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'psk' must be provided.");
        return 1;
    }
    if (vn_config_users_loaded(&vn_config) != 0)
        return 1;
    if (vn_config.log_mask != 0 && !vn_log_level_from_command_line())
        vn_log_set_mask(vn_config.log_mask);
    if (vn_config.destination_rules_bad) {
        vn_log(TAG, VN_LOG_ERR,
               "The destination rules could not be read; the server does not start without them.");
        return 1;
    }
    int sodium = sodium_init();
    if (sodium != 0) {
        vn_log(TAG, VN_LOG_ERR, "libsodium init failed '%d'", sodium);
        return 1;
    }
    vn_raise_open_file_limit();

    uv_loop_t *loop = uv_default_loop();
    vn_resolver_settings resolver_settings = vn_config_resolver_settings();
    resolver_settings.log_tag = TAG;
    resolver_settings.lookup_done = vn_metric_dns_done;
    if (vn_resolver_setup(loop, &resolver_settings) != 0)
        return 1;

    if (vn_config.obfs == VN_OBFS_HTTP)
        vn_log(TAG, VN_LOG_NOTIFY, "Obfs enabled (HTTP)");
    else if (vn_config.obfs == VN_OBFS_TLS)
        vn_log(TAG, VN_LOG_NOTIFY, "Obfs enabled (TLS)");
    if (vn_config.egress_interface && vn_config.egress_interface[0] != '\0')
        vn_log(TAG, VN_LOG_NOTIFY, "Egress interface: %s (including DNS queries)",
               vn_config.egress_interface);

    // No deny list: no rules, and not a line more than without the keys.
    const vn_dest_rules &rules = vn_config.destination_rules;
    if (rules.deny.count != 0)
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: %zu blocks denied, %zu allowed", rules.deny.count,
               rules.allow.count);
    (void)vn_dest_rules_swap(&vn_config.destination_rules);
    vn_tunnel_settings tunnel_settings{vn_config.psk, vn_config.obfs, vn_config.egress_interface};
    vn_tunnel_configure(&tunnel_settings);

    // Several workers each bind their own sockets to the address, which the
    // kernel allows only when every one of them asks for SO_REUSEPORT.
    uint32_t workers = vn_config.workers;
    bool shared_port = workers > 1 && !vn_config.systemd;

    // The listener lives as long as the process; it is never closed.
    static uv_tcp_t listener;
    struct sockaddr_storage listen_addr = {};
    int systemd_udp_fd = -1;
    if (vn_config.systemd) {
        if (vn_systemd_open_listener(loop, &listener, &systemd_udp_fd) != 0)
            return 1;
    } else {
        uv_tcp_init(loop, &listener);
        auto *addr = reinterpret_cast<struct sockaddr *>(&listen_addr);
        if (uv_ip4_addr(vn_config.listen_host, vn_config.listen_port,
                        reinterpret_cast<struct sockaddr_in *>(&listen_addr)) != 0) {
            int err = uv_ip6_addr(vn_config.listen_host, vn_config.listen_port,
                                  reinterpret_cast<struct sockaddr_in6 *>(&listen_addr));
            if (err != 0) {
                vn_log(TAG, VN_LOG_ERR, "Invalid listen address %s", uv_strerror(err));
                return 1;
            }
        }
        int err;
        if (shared_port) {
            int fd = vn_bind_reuseport(addr, SOCK_STREAM);
            err = fd < 0 ? fd : uv_tcp_open(&listener, fd);
        } else {
            err = uv_tcp_bind(&listener, addr, 0);
        }
        if (err != 0) {
            vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(err));
            return 1;
        }
        vn_log(TAG, VN_LOG_NOTIFY, "Start velnor server on %s:%u", vn_config.listen_host,
               vn_config.listen_port);
    }

    vn_salt_filter_init(1000000, 1e-10);
    vn_salt_filter_on_rotate([] { vn_inc(vn_smetrics.salt_rotations); });
    if (vn_config.replay_state != nullptr && vn_config.replay_state[0] != '\0')
        vn_replay_state_start(loop, vn_config.replay_state);
    // One guard for every worker: set before any of them starts.
    vn_reload_apply_budgets(vn_config);

    if (vn_config.metrics_port != 0) {
        vn_server_metrics_init();
        if (vn_config.replay_store != nullptr)
            vn_server_metrics_init_store();
        vn_metric_config_loaded(static_cast<double>(uv_hrtime() - load_start) / 1e9);
        if (vn_metrics_expose(vn_config.metrics_host, vn_config.metrics_port, VELNOR_VERSION) != 0)
            return 1;
    }
    // No store: not a line, a connection or a metric more than without the keys.
    if (vn_config.replay_store_bad) {
        vn_log(TAG, VN_LOG_ERR,
               "replay-store was refused: the server does not start without its replay store");
        return 1;
    }
    if (vn_config.replay_store != nullptr) {
        if (configure_replay_store() != 0 || vn_replay_store_start(loop) != 0)
            return 1;
    }

    // After the metrics, whose per-user series it makes.
    vn_users_setup(&vn_config);

    if (workers > 1)
        listener.data = reinterpret_cast<void *>(uintptr_t{1});
    int err = vn_tcp_listener_options(&listener);
    if (err != 0)
        vn_log(TAG, VN_LOG_WARN, "Listener socket options: %s", uv_strerror(err));
    err = uv_listen(reinterpret_cast<uv_stream_t *>(&listener), VN_LISTEN_BACKLOG, vn_server_on_connection);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Listen error %s", uv_strerror(err));
        return 1;
    }

    if (vn_shutdown_watch(loop, &listener) != 0 || vn_reload_watch(loop) != 0)
        return 1;

    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(&listener), &fd) == 0 && vn_set_tcp_fastopen(fd) == 0)
        vn_log(TAG, VN_LOG_NOTIFY, "TCP Fast Open enabled");

    vn_quic_proxy_settings quic_settings{vn_config.psk, vn_config.egress_interface};
    auto *quic_addr = reinterpret_cast<struct sockaddr *>(&listen_addr);
    if (shared_port)
        vn_quic_proxy_start_reuseport(loop, quic_addr, &quic_settings);
    else if (!vn_config.systemd)
        vn_quic_proxy_start(loop, quic_addr, &quic_settings);
    else if (systemd_udp_fd >= 0 && workers > 1)
        vn_quic_proxy_start_shared(loop, systemd_udp_fd, workers, &quic_settings);
    else if (systemd_udp_fd >= 0)
        vn_quic_proxy_start_fd(loop, systemd_udp_fd, &quic_settings);

    if (workers > 1) {
        vn_worker_sockets sockets = {shared_port ? quic_addr : nullptr, fd, systemd_udp_fd,
                                     &resolver_settings, &quic_settings};
        if (vn_workers_start(workers, &sockets) != 0)
            return 1;
    }

    // Before the line that says the server serves: from then on a SIGHUP
    // reloads, and never ends the process.
    if (vn_reload_install(loop, vn_config.config_path) != 0)
        return 1;
    vn_log(
        TAG, VN_LOG_NOTIFY,
        "Start velnor quic proxy server. Please confirm that both TCP and UDP inbound to port %ld has been "
        "enabled.",
        static_cast<long>(vn_config.listen_port));
    // Every listener and worker is up: a unit of Type=notify counts as started
    // from here on, so `systemctl start` returns only once the server serves.
    if (vn_shutdown_install(loop, vn_config.shutdown_grace) != 0)
        return 1;
    vn_systemd_notify("READY=1");

    status = uv_run(loop, UV_RUN_DEFAULT);
    vn_log(TAG, VN_LOG_NOTIFY, "Terminated");
    return status;
}
