// The replay filter's state file: load, periodic save, save on stop.
#include "app/replay_state.h"

#include "app/shutdown.h"
#include "common/log.h"
#include "crypto/salt_filter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static constexpr const char *TAG = "server_main";
static constexpr uint64_t SAVE_EVERY_MS = 60000;

// Lives as long as the process, as do the handles below.
static char *state_path;

static void save(bool stopping)
{
    if (vn_salt_filter_save(state_path) != 0)
        vn_log(TAG, VN_LOG_WARN, "Cannot save the replay state to %s: %s", state_path, strerror(errno));
    else if (stopping)
        vn_log(TAG, VN_LOG_NOTIFY, "Replay state saved to %s", state_path);
}

static void on_save_timer(uv_timer_t *)
{
    save(false);
}

static void on_stop()
{
    save(true);
}

void vn_replay_state_start(uv_loop_t *loop, const char *path)
{
    state_path = strdup(path);
    switch (vn_salt_filter_load(path)) {
    case VN_SALT_STATE_LOADED: vn_log(TAG, VN_LOG_NOTIFY, "Replay state loaded from %s", path); break;
    case VN_SALT_STATE_MISSING:
        vn_log(TAG, VN_LOG_WARN, "Replay state %s does not exist yet: the replay filter starts empty", path);
        break;
    case VN_SALT_STATE_UNREADABLE:
        vn_log(TAG, VN_LOG_WARN, "Replay state %s cannot be read (%s): the replay filter starts empty", path,
               strerror(errno));
        break;
    case VN_SALT_STATE_DAMAGED:
        vn_log(TAG, VN_LOG_WARN,
               "Replay state %s is damaged or of another filter size: the replay filter starts empty", path);
        break;
    }

    auto *timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(loop, timer);
    uv_timer_start(timer, on_save_timer, SAVE_EVERY_MS, SAVE_EVERY_MS);
    // The timer alone must not keep a loop alive that has nothing else to do.
    uv_unref(reinterpret_cast<uv_handle_t *>(timer));
    vn_shutdown_before_end(on_stop);
}
