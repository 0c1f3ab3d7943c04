// DNS servers for tests on loopback addresses of their own.
#include "support/dns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt
{
namespace
{

using Clock = std::chrono::steady_clock;
// Upper bound on the random addresses tried before the search for a free one gives up with an
// exception.
constexpr int kAddressTries = 200;
// Longest sleep of a server thread in poll(), and so roughly how long a destructor waits for the
// thread to notice stop_.
constexpr int kPollSliceMs = 50;

// Uniform in 0 to n - 1; n must be at least 1, since n - 1 would wrap for 0. The generator is
// shared by all threads and is not thread-safe itself, hence the lock.
uint32_t random_below(uint32_t n)
{
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard<std::mutex> lock(mu);
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
}

// 127.1.0.1 .. 127.254.255.254: stays clear of 127.0.0.x, where system
// resolvers and the tests' own peers live.
std::string random_loopback()
{
    return "127." + std::to_string(1 + random_below(254)) + "." + std::to_string(random_below(256)) + "." +
           std::to_string(1 + random_below(254));
}

sockaddr_in port53(const std::string &address)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// A socket of `type` bound to address:53, or -1 (errno set).
int bind53(const std::string &address, int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa = port53(address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // close() may change errno, and the caller decides by it whether to try another address.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Binds a UDP socket on a random free loopback address, port 53.
int bind_random_udp53(std::string &address)
{
    for (int i = 0; i < kAddressTries; ++i) {
        address = random_loopback();
        int fd = bind53(address, SOCK_DGRAM);
        if (fd >= 0)
            return fd;
        // Only an address in use is worth another draw. Other errors, such as missing permission
        // for a port below 1024, would come back for each address, so they are reported at once.
        if (errno != EADDRINUSE)
            throw std::runtime_error(std::string("bind port 53: ") + std::strerror(errno));
    }
    throw std::runtime_error("no free loopback address for DNS");
}

// Builds a header with the recursion-desired flag and one question, then the name as
// length-prefixed labels, a zero byte, type and class IN. "a.test" becomes 1 a 4 t e s t 0, which
// makes a query of 24 bytes. Labels must not exceed 63 bytes, because the top two bits of a length
// byte have another meaning in DNS.
std::vector<uint8_t> encode_query(uint16_t id, const std::string &name, uint16_t qtype)
{
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::stringstream labels(name);
    std::string label;
    while (std::getline(labels, label, '.')) {
        // Skips empty labels, as from doubled dots; a zero length byte here would end the name
        // early.
        if (label.empty())
            continue;
        q.push_back(static_cast<uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    q.insert(q.end(), {0, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
    return q;
}

constexpr uint16_t kTypeA = 1;
// Both type constants must stay below 256, because run() stores them in one byte of its answer
// records.
constexpr uint16_t kTypeAAAA = 28;

// Sends one A query for `name` to address:53 and waits up to `timeout_ms`
// for its answer. Returns the number of answer records, or -1 without an
// answer or for an error code.
int query_a(const std::string &address, const std::string &name, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    uint16_t id = static_cast<uint16_t>(random_below(65536));
    auto q = encode_query(id, name, kTypeA);
    sockaddr_in sa = port53(address);
    int result = -1;
    if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ==
        static_cast<ssize_t>(q.size())) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        // The query is sent only once. Packets that are too short or carry another id do not end
        // the wait, and the short poll keeps the deadline check regular.
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // A port-unreachable error (nothing listening yet) shows up here as ECONNREFUSED.
            if (n < 12 || buf[0] != static_cast<uint8_t>(id >> 8) || buf[1] != static_cast<uint8_t>(id))
                continue;
            // The low four bits of byte 3 are the response code and bytes 6 and 7 the answer
            // count. A successful reply without records therefore gives 0, while a name error
            // (code 3) leaves -1.
            if ((buf[3] & 0x0f) == 0)
                result = (buf[6] << 8) | buf[7];
            break;
        }
    }
    close(fd);
    return result;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Brings a name into the form used for comparison, since DNS ignores case and a final dot:
// "A.Test." becomes "a.test". The cast to unsigned char is needed because tolower() is undefined
// for negative values.
std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

} // namespace

// Finds an address where port 53 is free for both UDP and TCP, as a DNS server needs both. The UDP
// socket stays open while TCP is tried. Both are closed before returning, so the address is not
// reserved and the caller must cope with losing it.
std::string unused_dns_address()
{
    for (int i = 0; i < kAddressTries; ++i) {
        std::string address = random_loopback();
        int udp = bind53(address, SOCK_DGRAM);
        if (udp < 0)
            continue;
        int tcp = bind53(address, SOCK_STREAM);
        close(udp);
        if (tcp < 0)
            continue;
        close(tcp);
        return address;
    }
    throw std::runtime_error("no free loopback address for DNS");
}

// Only a false result from try_start(), meaning the address was taken, leads to another attempt;
// its other failures throw and end the construction.
Dnsmasq::Dnsmasq(std::vector<std::pair<std::string, std::string>> records)
{
    // Another test program may grab the same address between our check and
    // dnsmasq's bind; dnsmasq then exits and we try another address.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (try_start(records))
            return;
    }
    throw std::runtime_error("dnsmasq did not start");
}

Dnsmasq::~Dnsmasq()
{
    stop();
}

// Starts one dnsmasq on a fresh address and returns true once it answers for the sentinel name. As
// the destructor does not run when the constructor throws, a child that is still running must be
// stopped here before an exception leaves.
bool Dnsmasq::try_start(const std::vector<std::pair<std::string, std::string>> &records)
{
    address_ = unused_dns_address();
    // A name only this instance knows: an answer for it proves that our own
    // dnsmasq is the one listening, not a stranger on the same address.
    std::string sentinel =
        "ready-" + std::to_string(getpid()) + "-" + std::to_string(random_below(1u << 30)) + ".test";

    // The options cut the instance off from the machine's own setup: no system config, resolver
    // list or hosts file. Binding just the listen address lets several instances use port 53 side
    // by side, and names under .test without a record are answered locally instead of being
    // forwarded.
    std::vector<std::string> args = {"dnsmasq",           "--keep-in-foreground",
                                     "--no-resolv",       "--no-hosts",
                                     "--bind-interfaces", "--listen-address=" + address_,
                                     "--port=53",         "--conf-file=/dev/null",
                                     "--pid-file=",       "--log-facility=-",
                                     "--local=/test/",    "--address=/" + sentinel + "/127.0.0.1"};
    for (const auto &[name, addr] : records)
        args.push_back(name.starts_with("--") ? name : "--address=/" + name + "/" + addr);
    // The pointers refer to the strings in args, which must not change from here on. The array is
    // built before the fork because allocating memory in the child could deadlock on a lock held
    // by another thread.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // mkstemp() writes the final name into this array, so it cannot be a string literal.
    char log_template[] = "/tmp/vt-dnsmasq-XXXXXX";
    int log_fd = mkstemp(log_template);
    if (log_fd < 0)
        throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    log_path_ = log_template;
    const char *binary = access("/usr/sbin/dnsmasq", X_OK) == 0 ? "/usr/sbin/dnsmasq" : "dnsmasq";
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        close(log_fd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent pid reveals that case. The signal is tied to the thread that forked, so
        // that thread has to outlive the server.
        if (getppid() != parent)
            _exit(127);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execvp(binary, argv.data());
        // Reached only when exec failed. _exit() skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    close(log_fd);
    pid_ = pid;

    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        int status;
        // Look for an early exit before querying. The child is reaped by this call, so pid_ is
        // reset to keep stop() from signalling a number that may belong to another process by
        // then.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string log = read_file(log_path_);
            unlink(log_path_.c_str());
            // An address conflict is told from other failures by the log text alone, and only that
            // one is retried.
            if (log.find("in use") != std::string::npos)
                return false;
            throw std::runtime_error("dnsmasq exited: " + log);
        }
        // Each round sends a new query, since one sent before the server listens is lost. The wait
        // of up to 100 ms also paces the loop. Zero records do not count as ready.
        if (query_a(address_, sentinel, 100) > 0)
            return true;
    }
    // Read the log first, because stop() deletes the file.
    std::string log = read_file(log_path_);
    stop();
    throw std::runtime_error("dnsmasq did not answer: " + log);
}

// Can be called repeatedly. The check for a positive pid matters, as kill() with -1 would signal
// every process it is allowed to. The child gets five seconds to end after SIGTERM, then SIGKILL
// and a blocking wait, so no zombie remains.
void Dnsmasq::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int status;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(5000);
        }
        pid_ = -1;
    }
    if (!log_path_.empty()) {
        unlink(log_path_.c_str());
        log_path_.clear();
    }
}

// Binds before starting the thread, so the address already receives queries when the constructor
// returns. The thread reads and counts datagrams and sends nothing back, which a resolver sees as
// a timeout.
SilentDns::SilentDns()
{
    fd_ = bind_random_udp53(address_);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kPollSliceMs) <= 0)
                continue;
            uint8_t buf[4096];
            // A datagram can vanish between poll() and recv(), for example on a bad checksum.
            // Without MSG_DONTWAIT the thread could then block and the destructor would hang in
            // join().
            if (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0)
                continue;
            {
                // The lock is needed even though the counter is atomic: without it the increment
                // and notify could fall between a waiter's check and its sleep, and the wake-up
                // would be lost.
                std::lock_guard<std::mutex> lock(mu_);
                ++queries_;
            }
            cv_.notify_all();
        }
    });
}

// The thread must have ended before the descriptor is closed, or it could poll a number that has
// since been reused.
SilentDns::~SilentDns()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

// Counts from construction, not from this call, so it returns true at once if n queries have
// already come. False means the timeout passed first.
bool SilentDns::wait_for_queries(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return queries_.load() >= n; });
}

DelayedDns::DelayedDns(std::vector<std::pair<std::string, std::string>> records, int delay_ms)
    : records_(std::move(records)), delay_ms_(delay_ms)
{
    fd_ = bind_random_udp53(address_);
    // Started last, when the socket, the records and the delay are all set; run() only reads the
    // latter two and so needs no lock for them.
    thread_ = std::thread([this] { run(); });
}

// Replies not yet due when the loop ends are dropped, so destruction does not wait for the delay.
DelayedDns::~DelayedDns()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

// One thread both receives queries and sends the delayed replies. Each reply has its own due time,
// so delays overlap: with 100 ms, queries at 0 and 10 ms are answered at about 100 and 110 ms.
void DelayedDns::run()
{
    struct Pending {
        Clock::time_point due;
        sockaddr_storage to;
        socklen_t to_len;
        std::vector<uint8_t> reply;
    };
    std::vector<Pending> pending;

    while (!stop_) {
        // Sleep until the earliest due reply, but no longer than one slice: a reply due in 20 ms
        // gives 20, an overdue one 0, none pending 50.
        int wait_ms = kPollSliceMs;
        auto now = Clock::now();
        for (const auto &p : pending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
            wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<long>(left, 0)));
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) > 0) {
            uint8_t buf[4096];
            Pending p{};
            p.to_len = sizeof p.to;
            ssize_t n =
                recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&p.to), &p.to_len);
            // Requires a full 12-byte header and exactly one question; other datagrams are neither
            // counted nor answered.
            if (n >= 12 && ((buf[4] << 8) | buf[5]) == 1) {
                ++queries_;
                // Question: labels without compression, then type and class.
                size_t pos = 12;
                std::string name;
                while (pos < static_cast<size_t>(n) && buf[pos] != 0 && buf[pos] < 64) {
                    size_t len = buf[pos];
                    // A label that runs past the datagram ends the loop on a non-zero byte, so the
                    // check after it rejects the query.
                    if (pos + 1 + len > static_cast<size_t>(n))
                        break;
                    if (!name.empty())
                        name += '.';
                    name.append(reinterpret_cast<char *>(buf + pos + 1), len);
                    pos += 1 + len;
                }
                // Five bytes must remain: the zero that ends the name, two for the type and two
                // for the class. A query failing this has been counted but gets no reply.
                if (pos + 5 <= static_cast<size_t>(n) && buf[pos] == 0) {
                    size_t question_end = pos + 5;
                    uint16_t qtype = static_cast<uint16_t>((buf[pos + 1] << 8) | buf[pos + 2]);
                    std::vector<uint8_t> answer;
                    bool known = false;
                    // A name may have several records, so the search goes on until one fits the
                    // requested type; at most one is returned. If the name exists with only an
                    // IPv4 address and AAAA is asked, known stays true and the reply is a success
                    // without answers, not a name error.
                    for (const auto &[rname, raddr] : records_) {
                        if (lower(rname) != lower(name))
                            continue;
                        known = true;
                        uint8_t rdata[16];
                        if (qtype == kTypeA && inet_pton(AF_INET, raddr.c_str(), rdata) == 1) {
                            // The record starts with a pointer to offset 12, where the question's
                            // name begins, then type, class IN, a lifetime of 60 seconds and the
                            // data length of 4.
                            answer = {0xc0, 0x0c, 0, kTypeA, 0, 1, 0, 0, 0, 60, 0, 4};
                            answer.insert(answer.end(), rdata, rdata + 4);
                        } else if (qtype == kTypeAAAA && inet_pton(AF_INET6, raddr.c_str(), rdata) == 1) {
                            answer = {0xc0, 0x0c, 0, kTypeAAAA, 0, 1, 0, 0, 0, 60, 0, 16};
                            answer.insert(answer.end(), rdata, rdata + 16);
                        }
                        if (!answer.empty())
                            break;
                    }
                    // Copies the header and question only. Additional records of the query, such
                    // as EDNS options, are left out, which is why the counts in bytes 8 to 11 are
                    // cleared below.
                    p.reply.assign(buf, buf + question_end);
                    // A plain query with 0x01 here gives 0x85; the truncation bit is cleared.
                    p.reply[2] = static_cast<uint8_t>(0x84 | (buf[2] & 0x79)); // QR, AA, opcode and RD kept
                    p.reply[3] =
                        static_cast<uint8_t>(0x80 | (known ? 0 : 3)); // RA; NXDOMAIN for unknown names
                    p.reply[6] = 0;
                    p.reply[7] = answer.empty() ? 0 : 1;
                    for (int i = 8; i < 12; ++i)
                        p.reply[i] = 0;
                    p.reply.insert(p.reply.end(), answer.begin(), answer.end());
                    p.due = Clock::now() + std::chrono::milliseconds(delay_ms_);
                    pending.push_back(std::move(p));
                }
            }
        }
        // Take the time again, because poll() may have slept until a reply became due; the older
        // value would hold that reply back for another round.
        now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due <= now) {
                sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<sockaddr *>(&it->to),
                       it->to_len);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace vt
