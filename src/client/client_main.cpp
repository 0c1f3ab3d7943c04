// velnor-client: command line, configuration, the server's address, then the
// local services (SOCKS5, TCP/UDP/QUIC forwards) or one ping, on the default
// event loop and, with `workers` > 1, on the loops of the further workers.
#include "client/client_config.h"
#include "client/client_workers.h"
#include "client/direct.h"
#include "client/dns_server.h"
#include "client/forward.h"
#include "client/http_proxy.h"
#include "client/link.h"
#include "client/ping.h"
#include "client/probe.h"
#include "client/quic_forward.h"
#include "client/route.h"
#include "client/servers.h"
#include "client/socks5_server.h"
#include "client/transparent.h"
#include "client/udp_forward.h"
#include "common/buffer.h"
#include "common/crash.h"
#include "common/log.h"
#include "common/net.h"
#include "common/options.h"
#include "dns/resolver.h"
#include "metrics/client_metrics.h"

#include <ares.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sodium.h>
#include <string>
#include <uv.h>

// Brings the client from its arguments to a running event loop. parse_command_line fills the mode
// flags and the config path, main loads the configuration and the routing rules, and
// vn_servers_resolve then reports to on_servers_ready, which opens the listeners or starts the
// ping. serve_locally is shared by the main thread and the further workers, so it works on the
// calling thread's loop. A failure inside a callback can't be returned to main, so it goes through
// start_status, which main reads after uv_run comes back. SIGHUP later runs load_routes again
// without touching the listeners.
static const char *TAG = "client_main";

static bool ping_mode;
static bool check_mode;
// Holds its own copy because the option table is freed before main hands the URI to the import.
static std::string import_uri;
static int start_status;

// Command line. Returns -1 to go on, or the exit status.
static int parse_command_line(int argc, char **argv)
{
    vn_common_options o = vn_common_options_new();
    struct arg_lit *ping =
        arg_litn(nullptr, "ping", 0, 1, "ping the server, print the round-trip time and exit");
    struct arg_str *import =
        arg_strn(nullptr, "import", "URI", 0, 1,
                 "write a new configuration file (-c, owner-only) from a velnor:// URI and exit");
    // argtable walks this array up to the arg_end entry, so o.end has to stay last.
    void *table[] = {o.help, o.version, o.license, ping, o.check, import, o.loglevel, o.config, o.end};
    // The usage line stays as it was before --check existed; the glossary lists it.
    void *syntax_table[] = {o.help, o.version, o.license, ping, o.loglevel, o.config, o.end};
    const int table_size = sizeof table / sizeof table[0];
    if (arg_nullcheck(table) != 0) {
        arg_freetable(table, table_size);
        return 1;
    }
    // The error count is kept for vn_common_options_late, so the early options can end the run
    // first.
    int errors = arg_parse(argc, argv, table);
    int status = vn_common_options_early(
        o, table, syntax_table, argv[0],
        "The client of the velnor encrypted proxy: SOCKS5, HTTP proxy and port forwarding.\n");
    if (status < 0) {
        if (o.config->count > 0) {
            // The comparison leaves room for the terminator that strcpy writes: a path exactly as
            // long as the array is refused as well.
            if (strlen(o.config->filename[0]) >= sizeof vn_client_config.config_path) {
                vn_log(TAG, VN_LOG_ERR, "Config path is too long");
                status = 1;
            } else {
                strcpy(vn_client_config.config_path, o.config->filename[0]);
            }
        }
        ping_mode = ping->count > 0;
        check_mode = o.check->count > 0;
        if (import->count > 0)
            import_uri = import->sval[0];
        if (status < 0)
            status = vn_common_options_late(o, errors, argv[0], TAG);
    }
    arg_freetable(table, table_size);
    return status;
}

static void report_route_problem(void *, const char *what, const char *reason)
{
    vn_log(TAG, VN_LOG_WARN, "Invalid item in 'route': %s (%s)", what, reason);
}

// Builds the routing rules from the `route` lines and the list files as they
// are now and puts them in effect. Returns the number of problems; with any,
// the rules in effect stay as they were.
static size_t load_routes()
{
    const vn_client_config_t &c = vn_client_config;
    const char *values[VN_CLIENT_MAX_ROUTES];
    for (int i = 0; i < c.route_count; i++)
        values[i] = c.routes[i];
    size_t problems = 0;
    vn_route_table *table =
        vn_route_build(values, static_cast<size_t>(c.route_count), report_route_problem, nullptr, &problems);
    // All or nothing: with one bad item among ten, the nine good ones are dropped with the table
    // too.
    if (problems != 0) {
        vn_route_free(table);
        return problems;
    }
    // The table it replaces stays allocated: a worker may still be reading it.
    vn_route_activate(table);
    return 0;
}

// libuv runs this from the loop rather than in signal context, so it may allocate, read files and
// log.
static void on_sighup(uv_signal_t *, int)
{
    size_t problems = load_routes();
    if (problems != 0)
        vn_log(TAG, VN_LOG_WARN,
               "Routing rules not reloaded: %zu problem%s; the previous ones stay in effect", problems,
               problems == 1 ? "" : "s");
    else
        vn_log(TAG, VN_LOG_NOTIFY, "Routing rules reloaded (%zu)", vn_route_active()->count);
}

// SIGHUP reads the list files of the routing rules again. The handle does
// not keep the loop alive.
static void watch_sighup()
{
    auto *sig = static_cast<uv_signal_t *>(malloc(sizeof(uv_signal_t)));
    uv_signal_init(uv_default_loop(), sig);
    uv_signal_start(sig, on_sighup, SIGHUP);
    uv_unref(reinterpret_cast<uv_handle_t *>(sig));
}

// The listeners of one worker, on its loop.
static int serve_locally()
{
    const vn_client_config_t &c = vn_client_config;
    // The resolver comes before the listeners, since connections and DNS queries that go direct
    // look names up through it.
    if (vn_direct_prepare() != 0)
        return -1;
    if (c.socks5_enabled && vn_socks5_listen(reinterpret_cast<const sockaddr *>(&c.socks5)) != 0)
        return -1;
    if (c.http_proxy_enabled && vn_http_proxy_listen(reinterpret_cast<const sockaddr *>(&c.http_proxy)) != 0)
        return -1;
    if (c.dns_listen_enabled &&
        vn_dns_server_listen(reinterpret_cast<const sockaddr *>(&c.dns_listen),
                             reinterpret_cast<const sockaddr *>(&c.dns_upstream)) != 0)
        return -1;
    if (c.transparent_tcp_enabled &&
        vn_transparent_tcp_listen(reinterpret_cast<const sockaddr *>(&c.transparent_tcp)) != 0)
        return -1;
    for (int i = 0; i < c.forward_count; i++) {
        const vn_forward_spec *spec = &c.forwards[i];
        int r = 0;
        switch (spec->kind) {
        case VN_FORWARD_TCP: r = vn_forward_listen(spec); break;
        case VN_FORWARD_UDP: r = vn_udp_forward_listen(spec); break;
        case VN_FORWARD_QUIC: r = vn_quic_forward_listen(spec); break;
        }
        // The first failure ends the set-up: if the second of three forwards can't listen, the
        // third isn't tried and the caller gives up starting.
        if (r != 0)
            return -1;
    }
    return 0;
}

static int start_services()
{
    if (ping_mode) {
        vn_ping_start();
        return 0;
    }
    if (serve_locally() != 0)
        return -1;
    uint32_t workers = vn_client_config.workers;
    // The count includes the main thread, which already serves here: 4 starts workers 2 to 4,
    // while 1 or 0 starts none.
    return workers > 1 ? vn_client_workers_start(workers, serve_locally) : 0;
}

static void on_servers_ready(int status)
{
    // start_services isn't reached when resolving failed. uv_stop is needed because listeners
    // opened before a failure would keep uv_run going.
    if (status != 0 || start_services() != 0) {
        start_status = 1;
        uv_stop(uv_default_loop());
        return;
    }
    if (!ping_mode)
        vn_probe_start_health();
}

int main(int argc, char **argv)
{
    vn_log(TAG, VN_LOG_NOTIFY, "velnor-client v%d.%d.%d (%s %s)", VELNOR_VERSION_MAJOR, VELNOR_VERSION_MINOR,
           VELNOR_VERSION_PATCH, __DATE__, __TIME__);
    // Without this, writing to a socket whose peer has gone would kill the process instead of
    // returning EPIPE.
    signal(SIGPIPE, SIG_IGN);
    vn_crash_handler_install();
    vn_buffer_tune_allocator();
    // Has to precede parsing, which stores the -c path in the same structure.
    vn_client_config_reset();
    int status = parse_command_line(argc, argv);
    if (status >= 0)
        return status;

    const char *path = vn_client_config.config_path;
    if (!import_uri.empty()) {
        status = vn_client_config_import(import_uri.c_str(), path);
        // A plain memset could be optimised away here, as the string isn't read again; libsodium's
        // wipe isn't.
        sodium_memzero(import_uri.data(), import_uri.size());
        return status;
    }
    // Start-up and --check read the file the same strict way; only where the
    // problems go differs.
    if (check_mode)
        return vn_config_check_verdict(path, vn_client_config_load(VN_PROBLEMS_PRINT, ping_mode));
    int problems = vn_client_config_load(VN_PROBLEMS_LOG, ping_mode);
    if (problems > 0) {
        vn_log(TAG, VN_LOG_ERR, "%d problem%s in '%s'; not starting", problems, problems == 1 ? "" : "s",
               path);
        return 1;
    }
    // A ping opens no listeners and needs no rules. Otherwise a table must be active before the
    // first query or connection asks for it, and the SIGHUP watcher starts only afterwards, so a
    // failed reload has a previous table to fall back on.
    if (!ping_mode) {
        size_t route_problems = load_routes();
        if (route_problems != 0) {
            vn_log(TAG, VN_LOG_ERR, "%zu problem%s in the routing rules; not starting", route_problems,
                   route_problems == 1 ? "" : "s");
            return 1;
        }
        watch_sighup();
    }
    vn_servers_load();
    // A return of 1 means the library was initialised already, which is no failure.
    if (sodium_init() < 0) {
        vn_log(TAG, VN_LOG_ERR, "libsodium init failed");
        return 1;
    }
    if (vn_client_config.obfs == VN_OBFS_HTTP)
        vn_log(TAG, VN_LOG_NOTIFY, "Obfs enabled (HTTP)");
    else if (vn_client_config.obfs == VN_OBFS_TLS)
        vn_log(TAG, VN_LOG_NOTIFY, "Obfs enabled (TLS)");
    if (vn_client_config.metrics_port != 0 && !ping_mode) {
        char version[32];
        snprintf(version, sizeof version, "%d.%d.%d", VELNOR_VERSION_MAJOR, VELNOR_VERSION_MINOR,
                 VELNOR_VERSION_PATCH);
        const char *names[VN_CLIENT_MAX_SERVERS];
        int server_count = vn_servers_count();
        for (int i = 0; i < server_count; i++)
            names[i] = vn_servers_at(i)->name;
        vn_client_metrics_init(names, server_count);
        if (vn_metrics_expose(vn_client_config.metrics_host, vn_client_config.metrics_port, version) != 0)
            return 1;
    }
    vn_servers_resolve(on_servers_ready);
    int r = uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    // uv_run's own result doesn't count for a ping. For a serving client it is 0 when nothing
    // active is left and nonzero when the loop was stopped with handles still open.
    if (ping_mode)
        return vn_ping_status();
    if (start_status != 0)
        return start_status;
    vn_log(TAG, VN_LOG_NOTIFY, "Terminated");
    return r;
}
