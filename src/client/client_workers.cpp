// Worker threads of the client: each sets up its own loop and listeners,
// reports to the main thread, then, once all are ready, runs its loop for the
// life of the process.
#include "client/client_workers.h"

#include "common/log.h"

#include <cstdlib>

static const char *TAG = "client_main";

static thread_local uv_loop_t *own_loop;
static thread_local uint32_t own_number;

// Held shut until every worker has set up, so that a start-up that fails
// ends before any worker took a connection.
static uv_sem_t start_gate;

// Lives as long as the process: its loop and listeners are never closed.
struct client_worker {
    uint32_t number; // 2..N
    int (*serve)();
    uv_loop_t loop;
    uv_thread_t thread;
    uv_sem_t done; // posted when set-up finished, well or not
    bool ok;
};

uv_loop_t *vn_client_loop()
{
    return own_loop != nullptr ? own_loop : uv_default_loop();
}

uint32_t vn_client_worker()
{
    return own_number != 0 ? own_number : 1;
}

static void worker_main(void *arg)
{
    auto *w = static_cast<client_worker *>(arg);
    w->ok = uv_loop_init(&w->loop) == 0;
    if (w->ok) {
        own_loop = &w->loop;
        own_number = w->number;
        w->ok = w->serve() == 0;
    }
    bool ok = w->ok;
    uv_sem_post(&w->done);
    if (!ok)
        return;
    uv_sem_wait(&start_gate);
    uv_run(&w->loop, UV_RUN_DEFAULT);
}

int vn_client_workers_start(uint32_t count, int (*serve)())
{
    if (uv_sem_init(&start_gate, 0) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to start worker 2");
        return -1;
    }
    for (uint32_t number = 2; number <= count; number++) {
        auto *w = static_cast<client_worker *>(calloc(1, sizeof(client_worker)));
        if (w == nullptr || uv_sem_init(&w->done, 0) != 0) {
            vn_log(TAG, VN_LOG_ERR, "Failed to start worker %u", number);
            return -1;
        }
        w->number = number;
        w->serve = serve;
        int err = uv_thread_create(&w->thread, worker_main, w);
        if (err != 0) {
            vn_log(TAG, VN_LOG_ERR, "Failed to start worker %u: %s", number, uv_strerror(err));
            return -1;
        }
        uv_sem_wait(&w->done);
        if (!w->ok) {
            // Its thread ends right after reporting.
            (void)uv_thread_join(&w->thread);
            vn_log(TAG, VN_LOG_ERR, "Failed to start worker %u", number);
            return -1;
        }
    }
    for (uint32_t number = 2; number <= count; number++)
        uv_sem_post(&start_gate);
    vn_log(TAG, VN_LOG_NOTIFY, "Running %u workers", count);
    return 0;
}
