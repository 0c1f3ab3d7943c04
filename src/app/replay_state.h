// Keeps the salt replay filter across restarts (`replay-state = PATH`): loads
// it at start-up, saves it every minute and when SIGTERM or SIGINT stops the
// server. Socket activation makes restarts routine, and a filter that forgets
// on each one would take a recorded stream again.
#pragma once

#include <uv.h>

// Start-up, after the filter was created and before any worker runs: loads
// `path` (a missing or damaged file leaves the filter empty, with a WARN),
// then on `loop` saves it every 60 s and when a stop signal ends the process
// (app/shutdown.h; the exit status stays the signal's).
void vn_replay_state_start(uv_loop_t *loop, const char *path);
