// The server's stop: SIGTERM or SIGINT closes the listeners and gives open
// tunnels up to `shutdown-grace` seconds to finish before the process ends.
#pragma once

#include <cstdint>
#include <uv.h>

// Prepares the stop on a loop and its listener; called on that loop's thread
// before the loop serves, after it joined the loops vn_loops_post reaches
// (common/worker_threads.h). The listener is closed there when the stop
// begins. Returns 0, or a libuv error (start-up then ends).
[[nodiscard]] int vn_shutdown_watch(uv_loop_t *loop, uv_tcp_t *listener);

// Registers `fn` to run on the main loop right before a stop signal ends the
// process (the replay filter's state is saved there). With it the signal
// handling below is installed also when nothing else asks for it.
void vn_shutdown_before_end(void (*fn)());

// Installs the signal handling on the main loop, after every loop has been
// registered. With a grace of 0 and no service manager to tell, nothing is
// installed and a signal ends the process as it always has. Otherwise the
// first SIGTERM or SIGINT tells systemd "STOPPING=1"; with a grace of 0 the
// process then ends by that signal at once; with a grace it stops accepting
// on every loop, ends tunnels idle between requests, and ends by that signal
// once no tunnel is busy or `grace_s` seconds have passed, whichever comes
// first. A second signal ends it at once. Returns 0, or a libuv error.
[[nodiscard]] int vn_shutdown_install(uv_loop_t *loop, uint32_t grace_s);
