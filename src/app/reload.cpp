// SIGHUP: the file read strictly into a record beside the one in force,
// compared key by key, and the live part swapped in.
#include "app/reload.h"

#include "app/config.h"
#include "app/config_check.h"
#include "app/systemd.h"
#include "common/destination_rules.h"
#include "common/log.h"
#include "common/secrets.h"
#include "guard/source_guard.h"
#include "metrics/server_metrics.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

static constexpr const char *TAG = "server_main";

static uv_signal_t hangup;
static const char *reload_path;

static bool same_text(const char *a, const char *b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// Names each key of `fresh` that differs from the running record but cannot
// change while the server serves; the running value stays.
static void report_restart_keys(const vn_config_t &fresh, const char *path)
{
    const vn_config_t &now = vn_config;
    const struct {
        const char *key;
        bool changed;
    } keys[] = {
        {"listen", strcmp(fresh.listen_host, now.listen_host) != 0 || fresh.listen_port != now.listen_port},
        {"ipv6", fresh.ipv6 != now.ipv6},
        {"obfs", fresh.obfs != now.obfs},
        {"dns", !same_text(fresh.dns, now.dns)},
        {"egress-interface", !same_text(fresh.egress_interface, now.egress_interface)},
        {"metrics",
         strcmp(fresh.metrics_host, now.metrics_host) != 0 || fresh.metrics_port != now.metrics_port},
        {"workers", fresh.workers != now.workers},
        {"replay-state", !same_text(fresh.replay_state, now.replay_state)},
        {"shutdown-grace", fresh.shutdown_grace != now.shutdown_grace},
        {"replay-store", !same_text(fresh.replay_store, now.replay_store)},
        {"replay-store-password-file",
         !same_text(fresh.replay_store_password_file, now.replay_store_password_file)},
        {"replay-store-timeout", fresh.replay_store_timeout != now.replay_store_timeout},
        {"replay-store-window", fresh.replay_store_window != now.replay_store_window},
        {"replay-store-failure", fresh.replay_store_failure != now.replay_store_failure},
        {"psk", strcmp(fresh.psk, now.psk) != 0},
    };
    for (const auto &k : keys)
        if (k.changed)
            vn_log(TAG, VN_LOG_WARN, "'%s' changed in '%s': it needs a restart and keeps its running value",
                   k.key, path);
}

// Moves the destination rules of `fresh` into effect when they differ. The
// set they replace stays allocated: a worker may be checking against it.
static void apply_rules(vn_config_t *fresh)
{
    const vn_dest_rules *running = vn_dest_rules_active();
    if (vn_dest_rules_equal(running, &fresh->destination_rules))
        return;
    const vn_dest_rules *next = nullptr;
    if (fresh->destination_rules.deny.count != 0) {
        next = new vn_dest_rules(fresh->destination_rules);
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: %zu blocks denied, %zu allowed", next->deny.count,
               next->allow.count);
    } else {
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: none");
    }
    // The lists now belong to `next` (or are dropped with the rules).
    if (next == nullptr) {
        vn_dest_list_clear(&fresh->destination_rules.deny);
        vn_dest_list_clear(&fresh->destination_rules.allow);
    }
    fresh->destination_rules = {};
    vn_dest_rules_activate(next);
}

static void apply_log_level(const vn_config_t &fresh)
{
    if (vn_log_level_from_command_line())
        return;
    uint32_t mask = fresh.log_mask != 0 ? fresh.log_mask : VN_LOG_ERR | VN_LOG_WARN | VN_LOG_NOTIFY;
    if (mask == vn_log_mask.load(std::memory_order_relaxed))
        return;
    vn_log_set_mask(mask);
    // Said at NOTIFY, which every level but error and warning shows.
    vn_log(TAG, VN_LOG_NOTIFY, "Log level: %s", vn_log_level_word(mask));
}

static void apply_budgets(const vn_config_t &fresh)
{
    vn_config.auth_failure_rate = fresh.auth_failure_rate;
    vn_config.auth_failure_burst = fresh.auth_failure_burst;
    vn_config.max_pending_per_source = fresh.max_pending_per_source;
    vn_source_guard_limits limits = VN_SOURCE_GUARD_DEFAULTS;
    limits.failure_rate = fresh.auth_failure_rate;
    limits.failure_burst = fresh.auth_failure_burst;
    limits.max_pending = fresh.max_pending_per_source;
    vn_source_guard_configure(limits);
}

static void notify_reloading()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char state[64];
    snprintf(state, sizeof(state), "RELOADING=1\nMONOTONIC_USEC=%" PRIu64,
             static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u);
    vn_systemd_notify(state);
}

vn_reload_result vn_reload(const char *path)
{
    uint64_t start = uv_hrtime();
    notify_reloading();
    vn_log(TAG, VN_LOG_NOTIFY, "Reloading the configuration from '%s'", path);

    vn_reload_result result = VN_RELOAD_REFUSED;
    int problems = vn_server_config_errors(path);
    vn_config_t fresh = vn_config_defaults();
    if (problems == 0 && vn_ini_parse_secret(path, vn_config_handler, &fresh) < 0)
        problems = 1;
    if (problems == 0 && fresh.destination_rules_bad)
        problems = 1;
    if (problems != 0) {
        vn_log(TAG, VN_LOG_ERR, "Reload refused: '%s' has %d problem%s; the running configuration stays",
               path, problems, problems == 1 ? "" : "s");
    } else {
        report_restart_keys(fresh, path);
        apply_rules(&fresh);
        apply_budgets(fresh);
        apply_log_level(fresh);
        result = VN_RELOAD_APPLIED;
    }
    vn_config_free(&fresh);

    double seconds = static_cast<double>(uv_hrtime() - start) / 1e9;
    vn_metric_reload(result == VN_RELOAD_APPLIED, seconds);
    if (result == VN_RELOAD_APPLIED)
        vn_log(TAG, VN_LOG_NOTIFY, "Configuration reloaded from '%s'", path);
    vn_systemd_notify("READY=1");
    return result;
}

static void on_hangup(uv_signal_t *, int)
{
    (void)vn_reload(reload_path);
}

int vn_reload_install(uv_loop_t *loop, const char *path)
{
    reload_path = path;
    int err = uv_signal_init(loop, &hangup);
    if (err == 0)
        err = uv_signal_start(&hangup, on_hangup, SIGHUP);
    if (err == 0)
        uv_unref(reinterpret_cast<uv_handle_t *>(&hangup));
    if (err != 0)
        vn_log(TAG, VN_LOG_ERR, "Failed to watch for SIGHUP: %s", uv_strerror(err));
    return err;
}
