// What one count costs on the loop thread: a counter bump with metrics on
// (an atomic add in the library) and off (a null handle), a histogram
// observation, and the same bumps from two threads at once, as with several
// loop threads. Run by hand: build/bench/bench/metrics_bench
#include "metrics/metrics.h"
#include "metrics/server_metrics.h"

#include <benchmark/benchmark.h>

namespace
{

void BM_CountMetricsOff(benchmark::State &state)
{
    prometheus::Counter *off = nullptr;
    benchmark::DoNotOptimize(off);
    for (auto _ : state)
        vn_inc(off);
}
BENCHMARK(BM_CountMetricsOff);

prometheus::Counter *shared_counter()
{
    static prometheus::Counter *c =
        &prometheus::BuildCounter().Name("bench_total").Help("b").Register(vn_metrics_registry()).Add({});
    return c;
}

void BM_CountMetricsOn(benchmark::State &state)
{
    prometheus::Counter *c = shared_counter();
    for (auto _ : state)
        vn_inc(c);
}
BENCHMARK(BM_CountMetricsOn)->Threads(1)->Threads(2);

void BM_AddBytesMetricsOn(benchmark::State &state)
{
    prometheus::Counter *c = shared_counter();
    for (auto _ : state)
        vn_add(c, 16384);
}
BENCHMARK(BM_AddBytesMetricsOn);

void BM_ObserveDuration(benchmark::State &state)
{
    vn_metrics_enable();
    static vn_histogram *h = vn_metrics_histogram("bench_seconds", "b");
    for (auto _ : state)
        vn_observe_since(h, vn_metrics_clock() - 3000000);
}
BENCHMARK(BM_ObserveDuration)->Threads(1)->Threads(2);

} // namespace

BENCHMARK_MAIN();
