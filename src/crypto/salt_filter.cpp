// Replay filter of client stream salts: two Bloom filters taking turns, so a
// salt is remembered for between one and two halves' worth of later salts.
#include "crypto/salt_filter.h"

#include "metrics/server_metrics.h"

#include <mutex>

static vn_salt_filter filter;
static std::mutex filter_lock;

void vn_salt_filter_init(int32_t entries, double error)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    filter.half_entries = entries / 2;
    filter.error = error;
    for (bloom &half : filter.halves)
        if (bloom_init(&half, filter.half_entries, error) != 0)
            return;
    filter.counts[0] = filter.counts[1] = 0;
    filter.current = 0;
}

static int check_locked(const void *bytes, int32_t length)
{
    int seen = bloom_check(&filter.halves[0], bytes, length);
    if (seen != 0)
        return seen;
    return bloom_check(&filter.halves[1], bytes, length);
}

static int add_locked(const void *bytes, int32_t length)
{
    int cur = filter.current;
    if (bloom_add(&filter.halves[cur], bytes, length) == -1)
        return -1;
    if (++filter.counts[cur] >= filter.half_entries) {
        filter.counts[cur] = 0;
        filter.current = 1 - cur;
        bloom_reset(&filter.halves[filter.current]);
        vn_inc(vn_smetrics.salt_rotations);
    }
    return 0;
}

int vn_salt_filter_check(const void *bytes, int32_t length)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    return check_locked(bytes, length);
}

int vn_salt_filter_add(const void *bytes, int32_t length)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    return add_locked(bytes, length);
}

int vn_salt_filter_check_add(const void *bytes, int32_t length)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    int seen = check_locked(bytes, length);
    if (seen != 1)
        add_locked(bytes, length);
    return seen;
}

void vn_salt_filter_free()
{
    std::lock_guard<std::mutex> hold(filter_lock);
    for (bloom &half : filter.halves)
        bloom_free(&half);
}

const vn_salt_filter *vn_salt_filter_state()
{
    return &filter;
}
