// Worker threads of the client: each opens its own listeners on its own loop
// (common/worker_threads.h starts them).
#include "client/client_workers.h"

#include "common/worker_threads.h"

static const char *TAG = "client_main";

static thread_local uv_loop_t *own_loop;
static thread_local uint32_t own_number;

uv_loop_t *vn_client_loop()
{
    return own_loop != nullptr ? own_loop : uv_default_loop();
}

uint32_t vn_client_worker()
{
    return own_number != 0 ? own_number : 1;
}

// Set before the first worker starts, read only after.
static int (*serve_locally)();

// A worker's set-up, on its thread: its loop becomes the one every client
// handle made on that thread goes on.
static int set_up(uint32_t number, uv_loop_t *loop, const void * /*arg*/)
{
    own_loop = loop;
    own_number = number;
    return serve_locally();
}

int vn_client_workers_start(uint32_t count, int (*serve)())
{
    serve_locally = serve;
    return vn_worker_threads_start(TAG, count, set_up, nullptr);
}
