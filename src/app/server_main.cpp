// velnor-server: start-up in its fixed order of phases, then the event loops.
#include "app/command_line.h"
#include "app/config.h"
#include "app/config_check.h"
#include "app/reload.h"
#include "app/replay_state.h"
#include "app/replay_store_setup.h"
#include "app/serve_loop.h"
#include "app/share.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/systemd.h"
#include "app/wizard.h"
#include "common/buffer.h"
#include "common/crash.h"
#include "common/log.h"
#include "common/secrets.h"
#include "crypto/salt_filter.h"
#include "guard/destination_rules.h"
#include "metrics/server_metrics.h"
#include "tunnel/probe.h"
#include "tunnel/server_tunnel.h"

#include <ares.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ini.h>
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

// --check, --share and --add-user: the process ends with their status.
static int run_command(int status)
{
    if (status == VN_COMMAND_LINE_CHECK)
        return vn_server_config_check(vn_config.config_path);
    if (status != VN_COMMAND_LINE_SHARE && status != VN_COMMAND_LINE_ADD_USER)
        return status;
    vn_secrets_protect_process();
    if (sodium_init() < 0) {
        vn_log(TAG, VN_LOG_ERR, "libsodium init failed '%d'", -1);
        return 1;
    }
    return status == VN_COMMAND_LINE_SHARE ? vn_share_client_config(vn_config.config_path)
                                           : vn_share_add_user(vn_config.config_path, vn_share_add_user_name);
}

// The file into vn_config, leniently, after saying what --check would refuse.
// Returns 0, or -1 after an ERR line.
static int load_configuration(uint64_t *load_start)
{
    // Reading a directory would find no key and say only that the psk is missing.
    struct stat st;
    if (stat(vn_config.config_path, &st) == 0 && S_ISDIR(st.st_mode)) {
        vn_log(TAG, VN_LOG_ERR, "Can't load '%s': it is a directory, not a configuration file",
               vn_config.config_path);
        return -1;
    }
    (void)vn_server_config_warn(vn_config.config_path);
    vn_config.ipv6 = false;
    // No core file of the running server holds the key, and nothing of the
    // file stays in freed memory.
    vn_secrets_protect_process();
    *load_start = uv_hrtime();
    if (vn_ini_parse_secret(vn_config.config_path, vn_config_handler, nullptr) < 0) {
        vn_log(TAG, VN_LOG_ERR, "Can't load '%s'.", vn_config.config_path);
        return -1;
    }
    // User sections bring keys of their own; the top-level one may go then.
    if (vn_config.psk[0] == '\0' && vn_config.user_count == 0) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'psk' must be provided.");
        return -1;
    }
    if (vn_config_users_loaded(&vn_config) != 0)
        return -1;
    if (vn_config.log_mask != 0 && !vn_log_level_from_command_line())
        vn_log_set_mask(vn_config.log_mask);
    if (vn_config.destination_rules_bad) {
        vn_log(TAG, VN_LOG_ERR,
               "The destination rules could not be read; the server does not start without them.");
        return -1;
    }
    int sodium = sodium_init();
    if (sodium != 0) {
        vn_log(TAG, VN_LOG_ERR, "libsodium init failed '%d'", sodium);
        return -1;
    }
    vn_raise_open_file_limit();
    return 0;
}

// What every loop's tunnels and relays read: the obfuscation, the egress
// interface, the destination rules and the tunnel's settings.
static void configure_tunnels()
{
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
    vn_probe_settings probe_settings{vn_config.on_auth_failure, {}, vn_config.max_probes};
    if (vn_config.fallback_host[0] != '\0' &&
        uv_ip4_addr(vn_config.fallback_host, vn_config.fallback_port,
                    reinterpret_cast<sockaddr_in *>(&probe_settings.fallback)) != 0)
        (void)uv_ip6_addr(vn_config.fallback_host, vn_config.fallback_port,
                          reinterpret_cast<sockaddr_in6 *>(&probe_settings.fallback));
    vn_probe_configure(&probe_settings);
    if (vn_probe_fallback_set())
        vn_log(TAG, VN_LOG_NOTIFY, "Connections that do not authenticate go to the fallback %s:%u",
               vn_config.fallback_host, vn_config.fallback_port);
    else if (vn_config.on_auth_failure == VN_AUTH_FAILURE_DRAIN)
        vn_log(TAG, VN_LOG_NOTIFY, "Connections that do not authenticate are drained");
}

// What every worker shares and must find in place before any serves: the
// salt filter and its saved state, the per-source budgets, the metrics, the
// replay store's settings and the users. Returns 0, or -1 after an ERR line.
static int set_up_shared(uv_loop_t *loop, uint64_t load_start)
{
    vn_salt_filter_init(1000000, 1e-10);
    vn_salt_filter_on_rotate([] { vn_inc(vn_smetrics.salt_rotations); });
    if (vn_config.replay_state != nullptr && vn_config.replay_state[0] != '\0')
        vn_replay_state_start(loop, vn_config.replay_state);
    vn_config_apply_budgets(vn_config);
    if (vn_config.metrics_port != 0) {
        vn_server_metrics_init();
        if (vn_config.replay_store != nullptr)
            vn_server_metrics_init_store();
        vn_metric_config_loaded(static_cast<double>(uv_hrtime() - load_start) / 1e9);
        if (vn_metrics_expose(vn_config.metrics_host, vn_config.metrics_port, VELNOR_VERSION) != 0)
            return -1;
    }
    if (vn_replay_store_setup(vn_config) != 0)
        return -1;
    // After the metrics, whose per-user series it makes.
    vn_users_setup(&vn_config);
    return 0;
}

// Where each loop's sockets come from. Returns 0, or -1 after an ERR line.
static int plan_sockets(vn_serve_plan *plan)
{
    static struct sockaddr_storage listen_addr;
    static vn_resolver_settings resolver;
    static vn_quic_proxy_settings quic;
    resolver = vn_config_resolver_settings();
    resolver.log_tag = TAG;
    resolver.lookup_done = vn_metric_dns_done;
    quic = vn_quic_proxy_settings{vn_config.psk, vn_config.egress_interface};
    plan->workers = vn_config.workers;
    plan->systemd = vn_config.systemd;
    // Several workers each bind their own sockets to the address, which the
    // kernel allows only when every one of them asks for SO_REUSEPORT.
    plan->shared_port = plan->workers > 1 && !plan->systemd;
    plan->listen_addr = reinterpret_cast<struct sockaddr *>(&listen_addr);
    plan->systemd_tcp_fd = -1;
    plan->systemd_udp_fd = -1;
    plan->resolver = &resolver;
    plan->quic = &quic;
    plan->listen_fds = static_cast<int *>(malloc(sizeof(int) * plan->workers));
    if (plan->listen_fds == nullptr) {
        vn_log(TAG, VN_LOG_ERR, "Bind error %s", uv_strerror(UV_ENOMEM));
        return -1;
    }
    for (uint32_t i = 0; i < plan->workers; i++)
        plan->listen_fds[i] = -1;
    if (plan->systemd)
        return vn_systemd_take_sockets(&plan->systemd_tcp_fd, &plan->systemd_udp_fd);
    if (uv_ip4_addr(vn_config.listen_host, vn_config.listen_port,
                    reinterpret_cast<struct sockaddr_in *>(&listen_addr)) != 0) {
        int err = uv_ip6_addr(vn_config.listen_host, vn_config.listen_port,
                              reinterpret_cast<struct sockaddr_in6 *>(&listen_addr));
        if (err != 0) {
            vn_log(TAG, VN_LOG_ERR, "Invalid listen address %s", uv_strerror(err));
            return -1;
        }
    }
    return 0;
}

// From here on a SIGHUP reloads and never ends the process, and a stop
// signal winds down gracefully; the service manager hears that the server
// serves only once every listener and worker is up.
static int announce_serving(uv_loop_t *loop)
{
    if (vn_reload_install(loop, vn_config.config_path) != 0)
        return -1;
    vn_log(
        TAG, VN_LOG_NOTIFY,
        "Start velnor quic proxy server. Please confirm that both TCP and UDP inbound to port %ld has been "
        "enabled.",
        static_cast<long>(vn_config.listen_port));
    if (vn_shutdown_install(loop, vn_config.shutdown_grace) != 0)
        return -1;
    vn_systemd_notify("READY=1");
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
    if (status != VN_COMMAND_LINE_CONTINUE)
        return run_command(status);
    vn_log(TAG, VN_LOG_INFO, "libuv %s", uv_version_string());
    vn_log(TAG, VN_LOG_INFO, "lib-c-ares %s", ares_version(nullptr));
    status = offer_wizard();
    if (status >= 0)
        return status;

    uint64_t load_start = 0;
    if (load_configuration(&load_start) != 0)
        return 1;
    uv_loop_t *loop = uv_default_loop();
    configure_tunnels();
    if (set_up_shared(loop, load_start) != 0)
        return 1;

    static vn_serve_plan plan;
    if (plan_sockets(&plan) != 0 || vn_serve_loop(1, loop, &plan) != 0 || vn_serve_workers(&plan) != 0)
        return 1;
    if (announce_serving(loop) != 0)
        return 1;

    status = uv_run(loop, UV_RUN_DEFAULT);
    vn_log(TAG, VN_LOG_NOTIFY, "Terminated");
    return status;
}
