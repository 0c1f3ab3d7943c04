// Further event-loop threads, as both programs run them for `workers` > 1:
// the main thread is worker 1 on the default loop; workers 2..N each set up a
// loop of their own, one after the other, and none serves before all have
// set up, so that a start-up that fails ends before any worker took a
// connection or a datagram. And the one way to run something on every
// serving loop (vn_loops_post).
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

// Something to run on every serving loop, on that loop's own thread.
using vn_loop_fn = void (*)(void *arg);

// Makes `loop` one that vn_loops_post reaches: called once per loop, on its
// thread, before it serves (the handle it adds never keeps the loop running).
// Returns 0, or a libuv error after an ERR line under `tag`.
[[nodiscard]] int vn_loops_join(const char *tag, uv_loop_t *loop);

// Runs fn(arg) on every joined loop, each on its own thread at its next
// turn; messages reach a loop in the order they were posted. Safe from any
// thread. `arg` is shared by all the calls and must outlive them (a static
// record, or none). A loop the message cannot be queued for (no memory) is
// skipped after an ERR line.
void vn_loops_post(vn_loop_fn fn, void *arg);
