// Replay filter of client stream salts: two Bloom filters taking turns, so a
// salt is remembered for between one and two halves' worth of later salts.
#include "crypto/salt_filter.h"

#include "metrics/server_metrics.h"

static vn_salt_filter filter;

void vn_salt_filter_init(int32_t entries, double error)
{
    filter.half_entries = entries / 2;
    filter.error = error;
    for (bloom &half : filter.halves)
        if (bloom_init(&half, filter.half_entries, error) != 0)
            return;
    filter.counts[0] = filter.counts[1] = 0;
    filter.current = 0;
}

int vn_salt_filter_check(const void *bytes, int32_t length)
{
    int seen = bloom_check(&filter.halves[0], bytes, length);
    if (seen != 0)
        return seen;
    return bloom_check(&filter.halves[1], bytes, length);
}

int vn_salt_filter_add(const void *bytes, int32_t length)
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

void vn_salt_filter_free()
{
    for (bloom &half : filter.halves)
        bloom_free(&half);
}

const vn_salt_filter *vn_salt_filter_state()
{
    return &filter;
}
