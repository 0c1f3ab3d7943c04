// The metrics registry, histograms, process metrics and the HTTP endpoint.
#include "metrics/metrics.h"

#include "common/log.h"

#include <CivetServer.h>
#include <ares.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <limits>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sodium.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>
#include <vector>

static constexpr const char *TAG = "metrics";

const double VN_NETWORK_BOUNDS[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const int VN_NETWORK_BOUND_COUNT = sizeof VN_NETWORK_BOUNDS / sizeof VN_NETWORK_BOUNDS[0];
static_assert(sizeof VN_NETWORK_BOUNDS / sizeof VN_NETWORK_BOUNDS[0] <= vn_histogram::MAX_BOUNDS);

static std::atomic<bool> enabled{false};

uint64_t vn_metrics_clock()
{
    return enabled.load(std::memory_order_relaxed) ? uv_hrtime() : 0;
}

void vn_observe_since(vn_histogram *histogram, uint64_t start_ns)
{
    if (histogram == nullptr || start_ns == 0)
        return;
    uint64_t ns = uv_hrtime() - start_ns;
    double seconds = static_cast<double>(ns) / 1e9;
    int i = 0;
    while (i < histogram->bound_count && seconds > histogram->bounds[i])
        i++;
    histogram->buckets[i].fetch_add(1, std::memory_order_relaxed);
    histogram->sum_ns.fetch_add(ns, std::memory_order_relaxed);
}

namespace
{

struct named_histogram {
    std::string name;
    std::string help;
    std::unique_ptr<vn_histogram> histogram;
};

// Histograms are added at start-up only, before the endpoint exists, so a
// scrape reads the list without a lock.
class histogram_set : public prometheus::Collectable
{
  public:
    std::vector<named_histogram> entries;

    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<prometheus::MetricFamily> families;
        for (const named_histogram &e : entries) {
            prometheus::MetricFamily family;
            family.name = e.name;
            family.help = e.help;
            family.type = prometheus::MetricType::Histogram;
            prometheus::ClientMetric metric;
            const vn_histogram &h = *e.histogram;
            uint64_t cumulative = 0;
            for (int i = 0; i <= h.bound_count; i++) {
                cumulative += h.buckets[i].load(std::memory_order_relaxed);
                prometheus::ClientMetric::Bucket bucket;
                bucket.cumulative_count = cumulative;
                bucket.upper_bound =
                    i < h.bound_count ? h.bounds[i] : std::numeric_limits<double>::infinity();
                metric.histogram.bucket.push_back(bucket);
            }
            metric.histogram.sample_count = cumulative;
            metric.histogram.sample_sum = static_cast<double>(h.sum_ns.load(std::memory_order_relaxed)) / 1e9;
            family.metric.push_back(std::move(metric));
            families.push_back(std::move(family));
        }
        return families;
    }
};

// Read from /proc on each scrape: nothing on the loops keeps these up to date.
class process_collector : public prometheus::Collectable
{
  public:
    std::string version;
    double start_time = 0;

    static prometheus::MetricFamily gauge(const char *name, const char *help, double value)
    {
        prometheus::MetricFamily family;
        family.name = name;
        family.help = help;
        family.type = prometheus::MetricType::Gauge;
        prometheus::ClientMetric metric;
        metric.gauge.value = value;
        family.metric.push_back(metric);
        return family;
    }

    // Each figure under the standard name of the process collector and, for
    // one more release, under the velnor_ name it had first (deprecated).
    static void both(std::vector<prometheus::MetricFamily> &families, const char *name, const char *help,
                     double value)
    {
        families.push_back(gauge(name, help, value));
        families.push_back(gauge((std::string("velnor_") + name).c_str(), help, value));
    }

    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<prometheus::MetricFamily> families;
        both(families, "process_start_time_seconds",
             "Start time of the process since the Unix epoch, in seconds.", start_time);
        long pages = 0;
        long size = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld %ld", &size, &pages) != 2)
                size = pages = 0;
            fclose(f);
        }
        auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
        both(families, "process_resident_memory_bytes", "Resident memory size in bytes.",
             static_cast<double>(pages) * page);
        families.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                 static_cast<double>(size) * page));
        double fds = 0;
        if (DIR *dir = opendir("/proc/self/fd")) {
            while (const dirent *entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    fds++;
            closedir(dir);
            fds--; // the directory stream's own descriptor
        }
        both(families, "process_open_fds", "Number of open file descriptors.", fds);
        rlimit limit{};
        double max_fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;
        both(families, "process_max_fds", "Limit of open file descriptors (soft limit).", max_fds);
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0) {
            double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            prometheus::MetricFamily family;
            family.name = "process_cpu_seconds_total";
            family.help = "Total user and system CPU time spent in seconds.";
            family.type = prometheus::MetricType::Counter;
            prometheus::ClientMetric metric;
            metric.counter.value = cpu;
            family.metric.push_back(metric);
            families.push_back(std::move(family));
        }

        prometheus::MetricFamily info =
            gauge("velnor_build_info", "Always 1; the labels name the version and the libraries in use.", 1);
        info.metric[0].label = {{"cares", ares_version(nullptr)},
                                {"libsodium", sodium_version_string()},
                                {"libuv", uv_version_string()},
                                {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING)},
                                {"version", version}};
        families.push_back(std::move(info));
        return families;
    }
};

} // namespace

static std::shared_ptr<prometheus::Registry> registry;
static std::shared_ptr<histogram_set> histograms;
static std::shared_ptr<process_collector> process;
// The endpoint: the HTTP library serves one handler that writes the text
// exposition of the collectables below. The metrics library's own exposer is
// not used: it adds series of its own, one of them without a unit in its name.
class metrics_handler : public CivetHandler
{
  public:
    std::vector<std::weak_ptr<prometheus::Collectable>> collectables;

    bool handleGet(CivetServer *, mg_connection *conn) override
    {
        std::vector<prometheus::MetricFamily> families;
        for (const auto &weak : collectables)
            if (auto c = weak.lock()) {
                auto more = c->Collect();
                families.insert(families.end(), std::make_move_iterator(more.begin()),
                                std::make_move_iterator(more.end()));
            }
        std::string body = prometheus::TextSerializer().Serialize(families);
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                  "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                  body.size());
        mg_write(conn, body.data(), body.size());
        return true;
    }
};

// The handler is declared first so that it is destroyed last, after the
// server's destructor has stopped the threads that call it.
static metrics_handler handler;
static std::unique_ptr<CivetServer> http_server;

// Seconds since the epoch at which the process started: its start in clock
// ticks after boot (/proc/self/stat field 22) plus the boot time (/proc/stat).
static double process_start_time()
{
    double fallback = static_cast<double>(time(nullptr));
    char buf[1024];
    FILE *f = fopen("/proc/self/stat", "r");
    if (f == nullptr)
        return fallback;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name may hold spaces; fields are counted after its ')'.
    const char *p = strrchr(buf, ')');
    if (p == nullptr)
        return fallback;
    unsigned long long start_ticks = 0;
    int field = 2;
    for (const char *q = p + 1; *q != '\0' && field < 22; q++)
        if (*q == ' ' && ++field == 22)
            start_ticks = strtoull(q + 1, nullptr, 10);
    unsigned long long boot = 0;
    if (FILE *s = fopen("/proc/stat", "r")) {
        char line[256];
        while (fgets(line, sizeof line, s) != nullptr)
            if (sscanf(line, "btime %llu", &boot) == 1)
                break;
        fclose(s);
    }
    if (boot == 0 || start_ticks == 0)
        return fallback;
    return static_cast<double>(boot) +
           static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void vn_metrics_enable()
{
    enabled.store(true, std::memory_order_relaxed);
}

bool vn_metrics_enabled()
{
    return enabled.load(std::memory_order_relaxed);
}

prometheus::Registry &vn_metrics_registry()
{
    if (!registry)
        registry = std::make_shared<prometheus::Registry>();
    return *registry;
}

vn_histogram *vn_metrics_histogram(const char *name, const char *help)
{
    if (!histograms)
        histograms = std::make_shared<histogram_set>();
    auto h = std::make_unique<vn_histogram>();
    h->bounds = VN_NETWORK_BOUNDS;
    h->bound_count = VN_NETWORK_BOUND_COUNT;
    for (auto &bucket : h->buckets)
        bucket.store(0, std::memory_order_relaxed);
    h->sum_ns.store(0, std::memory_order_relaxed);
    vn_histogram *raw = h.get();
    histograms->entries.push_back({name, help, std::move(h)});
    return raw;
}

bool vn_metrics_host_is_loopback(const char *host)
{
    sockaddr_in in{};
    return uv_ip4_addr(host, 0, &in) == 0 && (ntohl(in.sin_addr.s_addr) >> 24) == 127;
}

void vn_metrics_warn_if_exposed(const char *tag, const char *host)
{
    if (!vn_metrics_host_is_loopback(host))
        vn_log(tag, VN_LOG_WARN,
               "Metrics address %s is not a loopback address: other hosts can read the counters and the "
               "version; bind it to 127.0.0.1 or filter its port",
               host);
}

// Only the exact path answers: the library's handler would also take
// /METRICS, /metrics/, /metrics?x=1 or /metricsfoo. Anything else gets a 404
// before it reaches the handler.
static int only_the_metrics_path(mg_connection *conn)
{
    const mg_request_info *info = mg_get_request_info(conn);
    if (info != nullptr && info->local_uri_raw != nullptr && strcmp(info->local_uri_raw, "/metrics") == 0 &&
        info->query_string == nullptr)
        return 0;
    mg_send_http_error(conn, 404, "Not Found");
    return 404;
}

int vn_metrics_expose(const char *host, uint16_t port, const char *version)
{
    process = std::make_shared<process_collector>();
    process->version = version;
    process->start_time = process_start_time();

    std::string address = std::string(host) + ":" + std::to_string(port);
    // Debian's build of the HTTP library has no IPv6, and it would look a
    // name up; only an IPv4 literal is given to it.
    sockaddr_in check{};
    if (uv_ip4_addr(host, port, &check) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Invalid metrics address %s: an IPv4 address is required", address.c_str());
        return -1;
    }
    vn_metrics_warn_if_exposed(TAG, host);
    // A scrape is one small GET: a few threads, so that peers holding some of
    // them with half a request still leave one for the scraper, a short
    // timeout for slow or silent peers (it bounds the whole request head,
    // not each read), small requests only, no keep-alive, a short accept queue.
    std::vector<std::string> options = {"listening_ports",    address, "num_threads",      "4",
                                        "request_timeout_ms", "3000",  "max_request_size", "8192",
                                        "enable_keep_alive",  "no",    "listen_backlog",   "32",
                                        "connection_queue",   "32"};
    static CivetCallbacks callbacks;
    callbacks.begin_request = only_the_metrics_path;
    try {
        vn_metrics_registry(); // a program may have registered nothing yet
        handler.collectables = {registry, process};
        if (histograms)
            handler.collectables.insert(handler.collectables.begin() + 1, histograms);
        http_server = std::make_unique<CivetServer>(options, &callbacks);
        http_server->addHandler("/metrics", handler);
    } catch (const std::exception &e) {
        http_server.reset();
        vn_log(TAG, VN_LOG_ERR, "Cannot serve metrics on %s: %s", address.c_str(), e.what());
        return -1;
    }
    vn_log(TAG, VN_LOG_NOTIFY, "Metrics on http://%s/metrics", address.c_str());
    return 0;
}
