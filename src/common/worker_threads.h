// Further event-loop threads, as both programs run them for `workers` > 1:
// the main thread is worker 1 on the default loop; workers 2..N each set up a
// loop of their own, one after the other, and none serves before all have
// set up, so that a start-up that fails ends before any worker took a
// connection or a datagram.
#pragma once

#include <cstdint>
#include <uv.h>

// What a worker opens on its own loop before it serves, run on its thread:
// 0, or non-zero after logging why it cannot serve.
using vn_worker_set_up = int (*)(uint32_t number, uv_loop_t *loop, const void *arg);

// Starts workers 2..count, each running `set_up` on its fresh loop before the
// next begins. Returns 0 once all of them serve, after logging (under `tag`)
// how many workers run; -1 after logging which worker failed (start-up then
// ends with status 1, no worker having served). The loops and threads live
// as long as the process.
[[nodiscard]] int vn_worker_threads_start(const char *tag, uint32_t count, vn_worker_set_up set_up,
                                          const void *arg);
