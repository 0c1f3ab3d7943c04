// What both programs share for their metrics: the cheap counting helpers that
// the event loops call, a lock-free histogram, the process collector and the
// HTTP endpoint that serves everything in the Prometheus text format.
//
// Threads: the loops only bump atomics (counters and gauges of the library,
// the histograms below). The endpoint's own threads read them on a scrape.
// Every handle is a pointer resolved once at start-up; a null handle means
// metrics are off, and counting through it does nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

// Fixed-bound histogram of durations. Observations are relaxed atomic adds:
// a scrape may see a count one step ahead of the sum, which Prometheus tolerates.
struct vn_histogram {
    static constexpr int MAX_BOUNDS = 15;
    const double *bounds; // upper bounds in seconds, ascending
    int bound_count;
    std::atomic<uint64_t> buckets[MAX_BOUNDS + 1]; // per bucket (not cumulative); the last is +Inf
    std::atomic<uint64_t> sum_ns;
};

// Upper bounds (seconds) for network round trips: 1 ms to 10 s.
extern const double VN_NETWORK_BOUNDS[];
extern const int VN_NETWORK_BOUND_COUNT;

inline void vn_inc(prometheus::Counter *counter)
{
    if (counter != nullptr)
        counter->Increment();
}

inline void vn_add(prometheus::Counter *counter, uint64_t amount)
{
    if (counter != nullptr)
        counter->Increment(static_cast<double>(amount));
}

inline void vn_gauge_inc(prometheus::Gauge *gauge)
{
    if (gauge != nullptr)
        gauge->Increment();
}

inline void vn_gauge_dec(prometheus::Gauge *gauge)
{
    if (gauge != nullptr)
        gauge->Decrement();
}

inline void vn_gauge_set(prometheus::Gauge *gauge, double value)
{
    if (gauge != nullptr)
        gauge->Set(value);
}

// Monotonic nanoseconds when metrics are on, 0 when off: a start time of 0
// makes the matching vn_observe_since do nothing.
[[nodiscard]] uint64_t vn_metrics_clock();

// Records the time since `start_ns` (from vn_metrics_clock) in `histogram`,
// which may be null.
void vn_observe_since(vn_histogram *histogram, uint64_t start_ns);

// Start-up, before the program resolves its handles: metrics are wanted, so
// the clock runs and the registry takes families.
void vn_metrics_enable();
[[nodiscard]] bool vn_metrics_enabled();

// Start-up: a histogram registered under `name` (base unit seconds, so the
// name ends in _seconds), reported with the registry's metrics on a scrape.
vn_histogram *vn_metrics_histogram(const char *name, const char *help);

// The registry the programs register their families in (created on first use).
prometheus::Registry &vn_metrics_registry();

// True when `host` is a numeric IPv4 address in 127.0.0.0/8.
[[nodiscard]] bool vn_metrics_host_is_loopback(const char *host);

// Logs a WARN under `tag` when `host` (the metrics address) can be reached
// from other hosts. Start-up and --check.
void vn_metrics_warn_if_exposed(const char *tag, const char *host);

// Start-up: serves GET /metrics (that path exactly, without a query; 404
// otherwise) on `host`:`port` (numeric IPv4 or IPv6) with
// the registry, the histograms, the process metrics and the build info. The
// endpoint runs on its own threads, bounded in number, request size and time.
// `version` is the program's version for the build info. Returns 0, or -1
// after logging an ERR line (the caller ends start-up).
[[nodiscard]] int vn_metrics_expose(const char *host, uint16_t port, const char *version);
