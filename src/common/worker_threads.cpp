// Worker threads: each sets up its own loop, reports to the main thread,
// then, once all are ready, runs its loop for the life of the process.
#include "common/worker_threads.h"

#include "common/list.h"
#include "common/log.h"

#include <cstdlib>
#include <mutex>

// Held shut until every worker has set up.
static uv_sem_t start_gate;

// Lives as long as the process: its loop is never closed.
struct worker_thread {
    uint32_t number; // 2..N
    vn_worker_set_up set_up;
    const void *arg;
    uv_loop_t loop;
    uv_thread_t thread;
    uv_sem_t done; // posted when set-up finished, well or not
    bool ok;
};

static void worker_main(void *data)
{
    auto *w = static_cast<worker_thread *>(data);
    w->ok = uv_loop_init(&w->loop) == 0 && w->set_up(w->number, &w->loop, w->arg) == 0;
    bool ok = w->ok;
    uv_sem_post(&w->done);
    if (!ok)
        return;
    uv_sem_wait(&start_gate);
    uv_run(&w->loop, UV_RUN_DEFAULT);
}

int vn_worker_threads_start(const char *tag, uint32_t count, vn_worker_set_up set_up, const void *arg)
{
    if (uv_sem_init(&start_gate, 0) != 0) {
        vn_log(tag, VN_LOG_ERR, "Failed to start worker 2");
        return -1;
    }
    for (uint32_t number = 2; number <= count; number++) {
        auto *w = static_cast<worker_thread *>(calloc(1, sizeof(worker_thread)));
        if (w == nullptr || uv_sem_init(&w->done, 0) != 0) {
            vn_log(tag, VN_LOG_ERR, "Failed to start worker %u", number);
            return -1;
        }
        w->number = number;
        w->set_up = set_up;
        w->arg = arg;
        int err = uv_thread_create(&w->thread, worker_main, w);
        if (err != 0) {
            vn_log(tag, VN_LOG_ERR, "Failed to start worker %u: %s", number, uv_strerror(err));
            return -1;
        }
        uv_sem_wait(&w->done);
        if (!w->ok) {
            // Its thread ends right after reporting.
            (void)uv_thread_join(&w->thread);
            vn_log(tag, VN_LOG_ERR, "Failed to start worker %u", number);
            return -1;
        }
    }
    for (uint32_t number = 2; number <= count; number++)
        uv_sem_post(&start_gate);
    vn_log(tag, VN_LOG_NOTIFY, "Running %u workers", count);
    return 0;
}

namespace
{

// One message waiting for a loop.
struct loop_message {
    vn_loop_fn fn;
    void *arg;
    loop_message *next;
};

// Each joined loop's wake-up and its queue of messages; lives as long as
// the process, as does its loop.
struct loop_mailbox {
    uv_async_t wake;
    std::mutex lock;       // guards `waiting`
    loop_message *waiting; // in the order posted
    loop_mailbox *next;    // in `mailboxes`
};

std::mutex mailboxes_lock; // guards `mailboxes`
loop_mailbox *mailboxes;

void on_wake(uv_async_t *wake)
{
    auto *box = static_cast<loop_mailbox *>(wake->data);
    loop_message *taken;
    {
        std::lock_guard<std::mutex> hold(box->lock);
        taken = box->waiting;
        box->waiting = nullptr;
    }
    // Take, clear, call: a message posted by one of these waits for the next turn.
    vn_slist_drain<&loop_message::next>(taken, [](loop_message *m) {
        m->fn(m->arg);
        free(m);
    });
}

} // namespace

int vn_loops_join(const char *tag, uv_loop_t *loop)
{
    auto *box = new loop_mailbox{};
    int err = uv_async_init(loop, &box->wake, on_wake);
    if (err != 0) {
        delete box;
        vn_log(tag, VN_LOG_ERR, "Failed to reach a loop: %s", uv_strerror(err));
        return err;
    }
    box->wake.data = box;
    uv_unref(reinterpret_cast<uv_handle_t *>(&box->wake));
    std::lock_guard<std::mutex> hold(mailboxes_lock);
    box->next = mailboxes;
    mailboxes = box;
    return 0;
}

void vn_loops_post(vn_loop_fn fn, void *arg)
{
    std::lock_guard<std::mutex> hold(mailboxes_lock);
    for (loop_mailbox *box = mailboxes; box != nullptr; box = box->next) {
        auto *m = static_cast<loop_message *>(calloc(1, sizeof(loop_message)));
        if (m == nullptr) {
            vn_log(nullptr, VN_LOG_ERR, "Failed to reach a loop: %s", uv_strerror(UV_ENOMEM));
            continue;
        }
        m->fn = fn;
        m->arg = arg;
        {
            std::lock_guard<std::mutex> queue(box->lock);
            vn_slist_append<&loop_message::next>(box->waiting, m);
        }
        uv_async_send(&box->wake);
    }
}
