// The replay store's settings from the configuration record, once at
// start-up (each loop then opens its own connection: app/serve_loop.h).
#pragma once

#include "app/config.h"

// Without `replay-store`: nothing (not a line, a connection or a metric more
// than without the keys). With it: the store's host name resolved once (the
// loops never wait on a lookup, and a fleet's store does not move while it
// runs), its password read from its file, and a NOTIFY line with the target,
// window, timeout and failure mode. Returns 0, or -1 after an ERR line (a
// refused replay-store value included): start-up then ends with status 1.
[[nodiscard]] int vn_replay_store_setup(const vn_config_t &config);
