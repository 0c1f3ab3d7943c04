// SIGHUP: the file read strictly into a record beside the one in force,
// compared key by key, and the live part swapped in.
#include "app/reload.h"

#include "app/config.h"
#include "app/config_check.h"
#include "app/systemd.h"
#include "common/log.h"
#include "common/secrets.h"
#include "metrics/server_metrics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

static constexpr const char *TAG = "server_main";

static uv_signal_t hangup;
static const char *reload_path;

// Names each key of `fresh` that differs from the running record but cannot
// change while the server serves; the running value stays.
static void report_restart_keys(const vn_config_t &fresh, const char *path)
{
    for (const vn_server_key &key : vn_server_keys())
        if ((key.flags & VN_KEY_RESTART) != 0 && vn_server_key_differs(key, vn_config, fresh))
            vn_log(TAG, VN_LOG_WARN, "'%s' changed in '%s': it needs a restart and keeps its running value",
                   key.name, path);
}

// Puts every live key of `fresh` into effect through its entry's apply, each
// apply once, where the last key it serves stands in the table (so the users
// go last, after the rules, the budgets and the log level).
static void apply_live_keys(vn_config_t &fresh)
{
    std::span<const vn_server_key> keys = vn_server_keys();
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i].apply == nullptr)
            continue;
        bool later = false;
        for (size_t j = i + 1; j < keys.size(); j++)
            later = later || keys[j].apply == keys[i].apply;
        if (!later)
            keys[i].apply(fresh);
    }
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
        apply_live_keys(fresh);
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
