// DNS servers for tests, each on a loopback address of its own (127.x.y.z,
// port 53) because the `dns` setting takes addresses without a port. Several
// test programs run at once on one machine, so addresses are picked at random
// and taken again on a collision.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt
{

// A loopback address nobody serves DNS on right now, as text (e.g. "127.53.7.9").
std::string unused_dns_address();

// dnsmasq, authoritative for --local=/test/ (NXDOMAIN for unknown names
// there), with --address records such as {{"a.test","127.0.0.1"},{"v6only.test","::1"}}.
// A record whose name starts with "--" is a further option ({"--local-ttl=60", ""}).
// Started as a child process that is killed by its PID on destruction (and
// by the kernel if the constructing thread dies first, so build it on a thread
// that outlives it).
class Dnsmasq
{
  public:
    explicit Dnsmasq(std::vector<std::pair<std::string, std::string>> records);
    // Makes a single record, Dnsmasq({{"a.test", "127.0.0.1"}}), unambiguous.
    explicit Dnsmasq(std::initializer_list<std::pair<std::string, std::string>> records)
        : Dnsmasq(std::vector<std::pair<std::string, std::string>>(records))
    {
    }
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

  private:
    bool try_start(const std::vector<std::pair<std::string, std::string>> &records);
    void stop();

    std::string address_;
    pid_t pid_ = -1;
    std::string log_path_;
};

// Swallows every UDP query and never answers (lookups stay in flight).
class SilentDns
{
  public:
    SilentDns();
    ~SilentDns();
    SilentDns(const SilentDns &) = delete;
    SilentDns &operator=(const SilentDns &) = delete;

    const std::string &address() const { return address_; }
    size_t queries() const { return queries_.load(); }
    // Waits (bounded) until at least `n` queries arrived.
    bool wait_for_queries(size_t n, int timeout_ms = 10000) const;

  private:
    std::string address_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> queries_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::thread thread_;
};

// Answers A and AAAA queries for the names in `records` after `delay_ms`
// (an empty answer when the name has no address of the asked family), and
// NXDOMAIN for every other name, also after the delay.
class DelayedDns
{
  public:
    DelayedDns(std::vector<std::pair<std::string, std::string>> records, int delay_ms);
    DelayedDns(std::initializer_list<std::pair<std::string, std::string>> records, int delay_ms)
        : DelayedDns(std::vector<std::pair<std::string, std::string>>(records), delay_ms)
    {
    }
    ~DelayedDns();
    DelayedDns(const DelayedDns &) = delete;
    DelayedDns &operator=(const DelayedDns &) = delete;

    const std::string &address() const { return address_; }
    size_t queries() const { return queries_.load(); }

  private:
    void run();

    std::vector<std::pair<std::string, std::string>> records_;
    int delay_ms_;
    std::string address_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> queries_{0};
    std::thread thread_;
};

} // namespace vt
