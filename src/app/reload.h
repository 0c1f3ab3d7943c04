// Reloading the configuration while the server serves: SIGHUP reads the file
// again and puts what can change live into effect, without dropping a
// tunnel that the new file still allows.
#pragma once

#include <uv.h>

struct vn_config_t;

// Installs the SIGHUP watcher on the main loop (after every loop serves):
// each signal reloads `path` (which must live as long as the process).
// Returns 0, or a libuv error.
[[nodiscard]] int vn_reload_install(uv_loop_t *loop, const char *path);

// The outcome of one reload.
enum vn_reload_result : int {
    VN_RELOAD_APPLIED = 0, // the file was read and what may change live is in effect
    VN_RELOAD_REFUSED = 1, // the file has problems: the running configuration stays whole
};

// One reload of `path`, as SIGHUP does it, on the main loop: the file is
// read strictly (every problem an ERR line with the file and line; any
// problem refuses the file whole), then the live keys take their new values
// (the users and their keys, the top-level key, the destination rules, the
// per-source budgets and the log level, unless -l fixed it; a user dropped,
// disabled or given a new key has its tunnels and QUIC flows closed on every
// loop), and each key that
// only a restart can change is named in a WARN line and keeps its running
// value. Tells a service manager RELOADING=1 before and READY=1 after.
vn_reload_result vn_reload(const char *path);
