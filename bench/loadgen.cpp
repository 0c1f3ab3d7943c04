// Load for bench/flood.sh and bench/soak.sh, spoken with the project's own
// client code (request encoding, stream encryption) over plain blocking
// sockets on loopback. Every mode runs for a bounded time or count.
//
// Usage: loadgen MODE SERVER_PORT PSK [options]
//   ping SECONDS INTERVAL_MS          new tunnel + ping every interval; prints
//                                     "ping ok=N failed=N p50_ms=X p99_ms=X"
//   pings COUNT [SOURCES]             COUNT sequential ping tunnels, as fast as
//                                     they go; prints "pings ok=N failed=N". With
//                                     SOURCES, tunnel i comes from the address
//                                     127.4.0.1 + i % SOURCES (at most 60000)
//   bulk SECONDS                      one tunnel to an in-process sink, 64 KiB
//                                     writes; prints "bulk mbit_s=X"
//   quic SECONDS                      one QUIC flow (encrypted init datagram,
//                                     then 1200-byte QUIC-shaped packets at up
//                                     to 20,000/s) to an in-process UDP sink;
//                                     prints "quic sent=N delivered_per_s=X"
//   udpjunk SECONDS SOURCES MIN MAX   datagrams of MIN..MAX random bytes, first
//                                     byte with bit 0x40 clear, from SOURCES
//                                     addresses 127.0.1.1.. ; "udpjunk sent=N per_s=X"
//   tcpjunk SECONDS THREADS BYTES     connect from 127.0.2.1, BYTES random bytes
//                                     (0: 1..4096 random), reset; "tcpjunk sent=N per_s=X"
//   silent SECONDS COUNT REOPEN       COUNT connections from 127.0.3.1 that send nothing;
//                                     with REOPEN 1 a closed one is reopened;
//                                     prints "silent opened=N closed_by_server=N
//                                     last_close_s=X"
//   hold COUNT SECONDS                COUNT connect tunnels to an in-process
//                                     echo peer, opened one after another until
//                                     one fails, each checked with an echo, held
//                                     SECONDS, checked again, closed, then new
//                                     ones opened; prints "hold opened=N
//                                     refused=N echoed_while_full=N reopened_after=N"
//   stall SECONDS MIB DIRECTION       a tunnel whose far side does not read:
//                                     DIRECTION down: a peer offers MIB MiB to a
//                                     client that does not read; up: the client
//                                     offers MIB MiB to a peer that does not
//                                     read; prints "stall offered_mib=X"
#include "crypto/stream_cipher.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

uint16_t server_port;
const char *psk;

// Junk comes from addresses of its own, so that a legitimate client on
// 127.0.0.1 is a different source: UDP junk from 127.0.1.1 on, junk TCP
// streams from 127.0.2.1, silent connections from 127.0.3.1.
constexpr uint32_t JUNK_UDP_SOURCES = 127u << 24 | 1u << 8;
constexpr uint32_t JUNK_TCP_SOURCE = 127u << 24 | 2u << 8 | 1u;
constexpr uint32_t SILENT_SOURCE = 127u << 24 | 3u << 8 | 1u;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

sockaddr_in loopback(uint16_t port, uint32_t host = INADDR_LOOPBACK)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

// Connects from `source` (host byte order; 0: the kernel's choice, 127.0.0.1).
int connect_server(uint32_t source = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (source != 0) {
        sockaddr_in from = loopback(0, source);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback(server_port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void reset_close(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

bool send_all(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A listening TCP socket on a free loopback port.
int listen_any(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("listen");
        exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// One client tunnel over a blocking socket.
struct tunnel {
    int fd = -1;
    vn_client_tunnel *state = nullptr;
    bytes plain; // everything the server's stream delivered so far
    bool eof = false;
    bool broken = false;

    ~tunnel()
    {
        if (fd >= 0)
            close(fd);
        vn_client_tunnel_free(state);
    }

    bool open(vn_command command, const char *host, uint16_t port, const uint8_t *data, size_t len,
              uint32_t source = 0)
    {
        fd = connect_server(source);
        if (fd < 0)
            return false;
        state = vn_client_tunnel_new(psk, 1460);
        uint8_t header[600];
        int64_t n = vn_client_encode_request(command, "", host, port, header, sizeof header);
        bytes first(header, header + n);
        first.insert(first.end(), data, data + len);
        return write(first.data(), first.size());
    }

    bool write(const uint8_t *data, size_t len)
    {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_client_tunnel_encrypt(state, data, len, &out, &out_len) != 0)
            return false;
        bool ok = send_all(fd, out, out_len);
        free(out);
        return ok;
    }

    // Reads once (waiting up to timeout_ms). False on end of connection,
    // failure or timeout.
    bool read(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        vn_client_stream_sink sink{this,
                                   [](void *c, const uint8_t *d, uint64_t l) {
                                       auto *t = static_cast<tunnel *>(c);
                                       t->plain.insert(t->plain.end(), d, d + l);
                                   },
                                   [](void *c) { static_cast<tunnel *>(c)->eof = true; }};
        if (vn_client_tunnel_feed(state, buf, static_cast<uint64_t>(n), &sink) != 0) {
            broken = true;
            return false;
        }
        return true;
    }

    // Waits until at least `size` plaintext bytes arrived.
    bool read_until(size_t size, int timeout_ms)
    {
        auto start = clock_type::now();
        while (plain.size() < size) {
            int left = timeout_ms - int(seconds_since(start) * 1000);
            if (left <= 0 || !read(left))
                return false;
        }
        return true;
    }
};

// One ping tunnel; the round trip in ms, or a negative value on failure.
// Ping sources of their own (127.4.0.1 on), apart from the junk's.
constexpr uint32_t PING_SOURCES = 127u << 24 | 4u << 16;

double ping_once(uint32_t source = 0)
{
    auto start = clock_type::now();
    tunnel t;
    if (!t.open(VN_COMMAND_PING, nullptr, 0, nullptr, 0, source) || !t.read_until(1, 5000) ||
        t.plain[0] != 0x01)
        return -1;
    return seconds_since(start) * 1000;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

int mode_ping(double seconds, int interval_ms)
{
    std::vector<double> rtts;
    int failed = 0;
    auto start = clock_type::now();
    while (seconds_since(start) < seconds) {
        auto next = clock_type::now() + std::chrono::milliseconds(interval_ms);
        double ms = ping_once();
        if (ms < 0)
            failed++;
        else
            rtts.push_back(ms);
        std::this_thread::sleep_until(next);
    }
    printf("ping ok=%zu failed=%d p50_ms=%.2f p99_ms=%.2f\n", rtts.size(), failed, percentile(rtts, 0.5),
           percentile(rtts, 0.99));
    return 0;
}

int mode_pings(long count, long sources)
{
    long ok = 0, failed = 0;
    for (long i = 0; i < count; i++) {
        uint32_t source = sources > 0 ? PING_SOURCES + 1 + static_cast<uint32_t>(i % sources) : 0;
        (ping_once(source) < 0 ? failed : ok)++;
    }
    printf("pings ok=%ld failed=%ld\n", ok, failed);
    return failed == 0 ? 0 : 1;
}

// Accepts one connection and reads everything from it, counting bytes.
struct sink_peer {
    uint16_t port = 0;
    int listener = -1;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void start()
    {
        listener = listen_any(&port);
        thread = std::thread([this] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            timeval tv{0, 200000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::vector<uint8_t> buf(1 << 18);
            while (!stop) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n == 0)
                    break;
                if (n > 0)
                    received += static_cast<uint64_t>(n);
            }
            close(fd);
        });
    }
    void finish()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
};

int mode_bulk(double seconds)
{
    sink_peer sink;
    sink.start();
    tunnel t;
    std::vector<uint8_t> block(65536, 0x5a);
    if (!t.open(VN_COMMAND_CONNECT, "127.0.0.1", sink.port, block.data(), block.size())) {
        fprintf(stderr, "bulk: cannot open the tunnel\n");
        sink.finish();
        return 1;
    }
    timeval tv{1, 0};
    setsockopt(t.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto start = clock_type::now();
    uint64_t at_start = sink.received;
    while (seconds_since(start) < seconds)
        if (!t.write(block.data(), block.size()) && errno != EAGAIN)
            break;
    double elapsed = seconds_since(start);
    uint64_t got = sink.received - at_start;
    sink.finish();
    printf("bulk mbit_s=%.1f\n", static_cast<double>(got) * 8 / elapsed / 1e6);
    return 0;
}

int udp_socket(uint32_t host)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0, host);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("udp socket");
        exit(1);
    }
    int size = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int mode_quic(double seconds)
{
    int sink = udp_socket(INADDR_LOOPBACK);
    uint16_t sink_port = local_port(sink);
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> stop{false};
    std::thread counter([&] {
        timeval tv{0, 200000};
        setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[2048];
        while (!stop)
            if (recv(sink, buf, sizeof buf, 0) > 0)
                delivered++;
    });

    int fd = udp_socket(INADDR_LOOPBACK);
    sockaddr_in server = loopback(server_port);
    const char host[] = "127.0.0.1";
    bytes plain(5 + sizeof host - 1 + 1200, 0xc3);
    plain[0] = 1;
    plain[1] = 0;
    plain[2] = static_cast<uint8_t>(sizeof host - 1);
    memcpy(&plain[3], host, sizeof host - 1);
    plain[2 + sizeof host] = static_cast<uint8_t>(sink_port >> 8);
    plain[3 + sizeof host] = static_cast<uint8_t>(sink_port);
    vn_stream_cipher *state = vn_stream_cipher_new_datagram(psk);
    uint8_t *init = nullptr;
    uint64_t init_len = 0;
    if (vn_stream_cipher_encrypt(state, plain.data(), plain.size(), &init, &init_len) != 0)
        return 1;
    vn_stream_cipher_free(state);

    // The init datagram may be lost under a flood: send it again until the
    // first packet comes through, as a QUIC client retransmits its first flight.
    auto start = clock_type::now();
    while (delivered == 0 && seconds_since(start) < seconds) {
        sendto(fd, init, init_len, 0, reinterpret_cast<sockaddr *>(&server), sizeof server);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    free(init);
    double setup_ms = seconds_since(start) * 1000;

    uint8_t packet[1200];
    memset(packet, 0xc3, sizeof packet);
    uint64_t sent = 0;
    uint64_t before = delivered;
    auto phase = clock_type::now();
    // Paced at 20,000 packets/s: a flow's own rate, not a flood of its own.
    while (seconds_since(phase) < seconds) {
        for (int i = 0; i < 20; i++)
            if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&server), sizeof server) >
                0)
                sent++;
        std::this_thread::sleep_until(phase + std::chrono::microseconds(sent * 50));
    }
    double elapsed = seconds_since(phase);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t got = delivered - before;
    stop = true;
    counter.join();
    close(fd);
    close(sink);
    printf("quic setup_ms=%.1f sent=%lu delivered_per_s=%.0f\n", setup_ms, static_cast<unsigned long>(sent),
           static_cast<double>(got) / elapsed);
    return 0;
}

int mode_udpjunk(double seconds, int sources, int min_len, int max_len)
{
    std::vector<int> fds;
    for (int i = 0; i < sources; i++)
        fds.push_back(udp_socket(JUNK_UDP_SOURCES | static_cast<uint32_t>(1 + i)));
    sockaddr_in server = loopback(server_port);
    std::mt19937 rng(12345);
    uint8_t packets[64][64];
    mmsghdr msgs[64];
    iovec iov[64];
    uint64_t sent = 0;
    auto start = clock_type::now();
    int turn = 0;
    while (seconds_since(start) < seconds) {
        for (int i = 0; i < 64; i++) {
            for (auto &b : packets[i])
                b = static_cast<uint8_t>(rng());
            packets[i][0] &= 0xbf;
            iov[i] = {packets[i],
                      static_cast<size_t>(
                          min_len + static_cast<int>(rng() % static_cast<unsigned>(max_len - min_len + 1)))};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &server;
            msgs[i].msg_hdr.msg_namelen = sizeof server;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = sendmmsg(fds[static_cast<size_t>(turn++ % sources)], msgs, 64, 0);
        if (n > 0)
            sent += static_cast<uint64_t>(n);
    }
    double elapsed = seconds_since(start);
    for (int fd : fds)
        close(fd);
    printf("udpjunk sent=%lu per_s=%.0f\n", static_cast<unsigned long>(sent),
           static_cast<double>(sent) / elapsed);
    return 0;
}

int mode_tcpjunk(double seconds, int threads, int length)
{
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> workers;
    auto start = clock_type::now();
    for (int w = 0; w < threads; w++)
        workers.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(w + 1));
            std::vector<uint8_t> junk(4096);
            while (seconds_since(start) < seconds) {
                int fd = connect_server(JUNK_TCP_SOURCE);
                if (fd < 0)
                    continue;
                size_t len = length > 0 ? static_cast<size_t>(length) : 1 + rng() % 4096;
                for (size_t i = 0; i < len; i++)
                    junk[i] = static_cast<uint8_t>(rng());
                (void)send_all(fd, junk.data(), len);
                reset_close(fd);
                sent++;
            }
        });
    for (auto &t : workers)
        t.join();
    printf("tcpjunk sent=%lu per_s=%.0f\n", static_cast<unsigned long>(sent.load()),
           static_cast<double>(sent) / seconds_since(start));
    return 0;
}

int mode_silent(double seconds, int count, bool reopen)
{
    std::vector<pollfd> fds;
    int opened = 0, closed = 0;
    double last_close = 0;
    auto start = clock_type::now();
    for (int i = 0; i < count; i++) {
        int fd = connect_server(SILENT_SOURCE);
        if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
            opened++;
        }
    }
    while (seconds_since(start) < seconds && !fds.empty()) {
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (auto &p : fds) {
            if (p.fd < 0 || !p.revents)
                continue;
            char c;
            if (recv(p.fd, &c, 1, MSG_DONTWAIT) > 0)
                continue;
            close(p.fd);
            p.fd = -1;
            closed++;
            last_close = seconds_since(start);
            if (reopen && (p.fd = connect_server(SILENT_SOURCE)) >= 0)
                opened++;
        }
        fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd &p) { return p.fd < 0; }),
                  fds.end());
    }
    for (auto &p : fds)
        close(p.fd);
    printf("silent opened=%d closed_by_server=%d last_close_s=%.1f\n", opened, closed, last_close);
    return 0;
}

// An echo peer in its own thread serving every accepted connection with poll.
struct echo_peer {
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start()
    {
        listener = listen_any(&port);
        thread = std::thread([this] {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            uint8_t buf[65536];
            while (!stop) {
                if (poll(fds.data(), fds.size(), 100) <= 0)
                    continue;
                if (fds[0].revents) {
                    int fd = accept(listener, nullptr, nullptr);
                    if (fd >= 0)
                        fds.push_back({fd, POLLIN, 0});
                }
                for (size_t i = 1; i < fds.size(); i++) {
                    if (!fds[i].revents)
                        continue;
                    ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0 || !send_all(fds[i].fd, buf, static_cast<size_t>(n))) {
                        close(fds[i].fd);
                        fds[i].fd = -1;
                    }
                }
                fds.erase(
                    std::remove_if(fds.begin() + 1, fds.end(), [](const pollfd &p) { return p.fd < 0; }),
                    fds.end());
            }
            for (size_t i = 1; i < fds.size(); i++)
                close(fds[i].fd);
        });
    }
    void finish()
    {
        stop = true;
        thread.join();
        close(listener);
    }
};

bool echo_check(tunnel &t, uint8_t tag)
{
    uint8_t msg[32];
    memset(msg, tag, sizeof msg);
    size_t before = t.plain.size();
    // The first reply byte (0x00, tunnel ready) precedes the first echo.
    size_t want = before + sizeof msg + (before == 0 ? 1 : 0);
    if (!t.write(msg, sizeof msg) || !t.read_until(want, 5000))
        return false;
    return t.plain.back() == tag;
}

int mode_hold(int count, double seconds)
{
    echo_peer echo;
    echo.start();
    std::vector<tunnel *> held;
    int refused = 0;
    for (int i = 0; i < count; i++) {
        auto *t = new tunnel;
        if (!t->open(VN_COMMAND_CONNECT, "127.0.0.1", echo.port, nullptr, 0) || !echo_check(*t, 1)) {
            delete t;
            refused++;
            // Ask a few times more: the first refusals may be transient.
            if (refused >= 5)
                break;
            continue;
        }
        held.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int echoed = 0;
    for (tunnel *t : held)
        echoed += echo_check(*t, 2) ? 1 : 0;
    size_t opened = held.size();
    for (tunnel *t : held)
        delete t;
    held.clear();
    // The server sees the closes in its own time; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int reopened = 0;
    for (int i = 0; i < 20; i++) {
        tunnel t;
        if (t.open(VN_COMMAND_CONNECT, "127.0.0.1", echo.port, nullptr, 0) && echo_check(t, 3))
            reopened++;
    }
    echo.finish();
    printf("hold opened=%zu refused=%d echoed_while_full=%d reopened_after=%d\n", opened, refused, echoed,
           reopened);
    return 0;
}

int mode_stall(double seconds, double mib, bool down)
{
    uint16_t port;
    int listener = listen_any(&port);
    uint64_t limit = static_cast<uint64_t>(mib * 1048576);
    std::atomic<uint64_t> offered{0};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        if (down) {
            timeval tv{0, 200000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::vector<uint8_t> block(65536, 0x77);
            while (!stop && offered < limit) {
                ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n > 0)
                    offered += static_cast<uint64_t>(n);
                else if (errno != EAGAIN)
                    break;
            }
        }
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(fd);
    });
    tunnel t;
    std::vector<uint8_t> block(65536, 0x66);
    auto start = clock_type::now();
    if (!t.open(VN_COMMAND_CONNECT, "127.0.0.1", port, block.data(), down ? 1 : 0)) {
        fprintf(stderr, "stall: cannot open the tunnel\n");
        return 1;
    }
    if (!down) {
        timeval tv{0, 200000};
        setsockopt(t.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        while (seconds_since(start) < seconds && offered < limit) {
            uint8_t *out = nullptr;
            uint64_t out_len = 0;
            if (vn_client_tunnel_encrypt(t.state, block.data(), block.size(), &out, &out_len) != 0)
                break;
            // A write that times out is offered again later: keep its bytes.
            uint64_t done = 0;
            while (done < out_len && seconds_since(start) < seconds) {
                ssize_t n = send(t.fd, out + done, out_len - done, MSG_NOSIGNAL);
                if (n > 0)
                    done += static_cast<uint64_t>(n);
                else if (errno != EAGAIN)
                    break;
            }
            free(out);
            offered += block.size();
        }
    }
    while (seconds_since(start) < seconds && (!down || offered < limit))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printf("stall offered_mib=%.1f\n", static_cast<double>(offered) / 1048576);
    fflush(stdout);
    stop = true;
    shutdown(listener, SHUT_RDWR);
    peer.join();
    close(listener);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || sodium_init() < 0) {
        fprintf(stderr, "usage: %s MODE SERVER_PORT PSK [options]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    server_port = static_cast<uint16_t>(atoi(argv[2]));
    psk = argv[3];
    auto arg = [&](int i) { return i < argc ? atof(argv[i]) : 0.0; };
    // Every mode is bounded in time: at most 10 minutes whatever is asked.
    double seconds = std::min(arg(4), 600.0);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (mode == "ping")
        return mode_ping(seconds, std::max(1, static_cast<int>(arg(5))));
    if (mode == "pings")
        return mode_pings(std::min(static_cast<long>(arg(4)), 1000000L),
                          std::clamp(static_cast<long>(arg(5)), 0L, 60000L));
    if (mode == "bulk")
        return mode_bulk(seconds);
    if (mode == "quic")
        return mode_quic(seconds);
    if (mode == "udpjunk")
        return mode_udpjunk(seconds, std::clamp(static_cast<int>(arg(5)), 1, 250),
                            std::max(1, static_cast<int>(arg(6))),
                            std::clamp(static_cast<int>(arg(7)), std::max(1, static_cast<int>(arg(6))), 64));
    if (mode == "tcpjunk")
        return mode_tcpjunk(seconds, std::clamp(static_cast<int>(arg(5)), 1, 64),
                            std::clamp(static_cast<int>(arg(6)), 0, 4096));
    if (mode == "silent")
        return mode_silent(seconds, std::clamp(static_cast<int>(arg(5)), 1, 20000), arg(6) != 0);
    if (mode == "hold")
        return mode_hold(std::clamp(static_cast<int>(arg(4)), 1, 20000), std::min(arg(5), 600.0));
    if (mode == "stall")
        return mode_stall(seconds, arg(5), std::string(argc > 6 ? argv[6] : "down") == "down");
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
