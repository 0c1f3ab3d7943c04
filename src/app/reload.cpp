// SIGHUP: the file read strictly into a record beside the one in force,
// compared key by key, and the live part swapped in.
#include "app/reload.h"

#include "app/config.h"
#include "app/config_check.h"
#include "app/systemd.h"
#include "app/users_setup.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/worker_threads.h"
#include "guard/destination_rules.h"
#include "guard/source_guard.h"
#include "metrics/server_metrics.h"
#include "quic/quic_proxy.h"
#include "tunnel/server_tunnel.h"
#include "users/users.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

static constexpr const char *TAG = "server_main";

static uv_signal_t hangup;
static const char *reload_path;

// Once set, tunnels and flows opened with the server's one key of before are
// revoked too; it stays set, since no new ones open after the change.
static std::atomic<bool> revoke_keyless{false};

// Run on every loop after a reload revoked keys: closes what they hold open.
static void revoke_on_loop(void *)
{
    bool keyless = revoke_keyless.load(std::memory_order_acquire);
    size_t tunnels = vn_server_tunnels_revoke(keyless);
    size_t flows = vn_quic_proxy_revoke(keyless);
    if (tunnels + flows != 0)
        vn_log(TAG, VN_LOG_NOTIFY, "Closed %zu tunnels and %zu QUIC flows whose key was revoked", tunnels,
               flows);
}

// Puts the users of `fresh` into effect. Without user sections before and
// after and with the same top-level key nothing changes (not a line more);
// otherwise the keys are found through the users' key table from now on,
// and whoever holds a key that is gone is closed on every loop.
static void apply_users(const vn_config_t &fresh)
{
    bool had_users = vn_users_active();
    bool key_changed = strcmp(fresh.psk, vn_config.psk) != 0;
    if (!had_users && fresh.user_count == 0 && !key_changed)
        return;
    size_t revoked = 0;
    if (fresh.user_count > 0) {
        revoked = vn_users_setup(&fresh);
    } else {
        // The top-level key alone, through the table: the one key of start-up
        // is read by every worker and cannot change under them.
        vn_user_spec only{VN_USER_TOP_LEVEL_NAME, fresh.psk, 0, 0};
        revoked = vn_users_configure(&only, 1);
    }
    bool keyless = !had_users && key_changed;
    if (keyless)
        revoke_keyless.store(true, std::memory_order_release);
    if (revoked == 0 && !keyless)
        return;
    vn_log(TAG, VN_LOG_NOTIFY, "Keys revoked: %zu user%s%s", revoked, revoked == 1 ? "" : "s",
           keyless ? ", and the top-level psk of before" : "");
    vn_loops_post(revoke_on_loop, nullptr);
}

// Names each key of `fresh` that differs from the running record but cannot
// change while the server serves; the running value stays.
static void report_restart_keys(const vn_config_t &fresh, const char *path)
{
    for (const vn_server_key &key : vn_server_keys())
        if (key.restart_differs && key.restart_differs(vn_config, fresh))
            vn_log(TAG, VN_LOG_WARN, "'%s' changed in '%s': it needs a restart and keeps its running value",
                   key.name, path);
}

// Swaps the destination rules of `fresh` in when they differ; the workers
// trade the set they checked against for the new one at their next check.
static void apply_rules(vn_config_t *fresh)
{
    size_t denied = fresh->destination_rules.deny.count;
    size_t allowed = fresh->destination_rules.allow.count;
    if (!vn_dest_rules_swap(&fresh->destination_rules))
        return;
    if (denied != 0)
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: %zu blocks denied, %zu allowed", denied, allowed);
    else
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: none");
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

void vn_reload_apply_budgets(const vn_config_t &cfg)
{
    vn_source_guard_limits limits = VN_SOURCE_GUARD_DEFAULTS;
    limits.failure_rate = cfg.auth_failure_rate;
    limits.failure_burst = cfg.auth_failure_burst;
    limits.max_pending = cfg.max_pending_per_source;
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
    if (problems == 0 && fresh.psk[0] == '\0' && fresh.user_count == 0)
        problems = 1;
    if (problems == 0 && vn_config_users_loaded(&fresh) != 0)
        problems = 1;
    if (problems != 0) {
        vn_log(TAG, VN_LOG_ERR, "Reload refused: '%s' has %d problem%s; the running configuration stays",
               path, problems, problems == 1 ? "" : "s");
    } else {
        report_restart_keys(fresh, path);
        apply_rules(&fresh);
        vn_reload_apply_budgets(fresh);
        apply_log_level(fresh);
        apply_users(fresh);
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
