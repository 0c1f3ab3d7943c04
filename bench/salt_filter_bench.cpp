// The replay filter's lock hold time: everything a tunnel's replay test does
// happens under the one lock, so the time of one uncontended check-and-add is
// how long each tunnel holds it; the rotation's clear of a half is the rare
// long hold. With two threads the figure shows what contention adds.
#include "crypto/salt_filter.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <bloom.h>
#include <cstring>

namespace
{

std::atomic<uint64_t> next_salt{0};

void BM_SaltFilterCheckAdd(benchmark::State &state)
{
    if (state.thread_index() == 0)
        vn_salt_filter_init(1000000, 1e-10);
    uint8_t salt[16] = {};
    for (auto _ : state) {
        // Distinct salts, so that every call adds (the filter rotates every
        // 500,000 of them, as in the server).
        uint64_t n = next_salt.fetch_add(1, std::memory_order_relaxed);
        memcpy(salt, &n, sizeof n);
        benchmark::DoNotOptimize(vn_salt_filter_check_add(salt, sizeof salt));
    }
    if (state.thread_index() == 0)
        vn_salt_filter_free();
}
BENCHMARK(BM_SaltFilterCheckAdd)->Threads(1)->Threads(2)->UseRealTime();

// The clear of one half when the halves rotate: one half as the server sizes it.
void BM_SaltFilterRotationClear(benchmark::State &state)
{
    bloom half;
    if (bloom_init(&half, 500000, 1e-10) != 0) {
        state.SkipWithError("bloom_init failed");
        return;
    }
    for (auto _ : state)
        bloom_reset(&half);
    state.counters["bytes"] = static_cast<double>(half.bytes);
    bloom_free(&half);
}
BENCHMARK(BM_SaltFilterRotationClear)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
