// Load for bench/scale.sh, built so that the server, not this program, is the
// bottleneck: every encrypted stream is prepared before the timed part.
//
//   scale_load tunnels HOST PORT PSK ping|connect COUNT SECONDS CONCURRENCY
//     Prepares COUNT request streams (each with its own salt, so the replay
//     filter admits every one), then keeps CONCURRENCY connections in flight
//     for SECONDS: connect, send the prepared bytes, read until the server
//     closes. A tunnel is complete when the server answered with at least one
//     sealed chunk before closing. `connect` asks for a destination that this
//     program serves itself on 127.0.0.1 (it writes one byte and closes).
//     Before the timed part one stream's reply is decrypted and checked.
//     Prints "tunnels <complete> refused <closed without reply> failed
//     <connect errors> seconds <window> rate <complete per second>".
//
//   scale_load bulk HOST PORT PSK STREAMS SECONDS
//     STREAMS connect requests to a source served here, which writes as fast
//     as its socket takes bytes; the server encrypts them towards this
//     program, which only counts them (no decryption). After 0.5 s of warm-up
//     the bytes of SECONDS are counted. Prints "bytes <n> seconds <window>
//     rate <bytes per second>".
//
// Every socket is on loopback; every wait is bounded.
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// The smallest reply: the server's salt, one sealed header, a one-byte sealed payload.
constexpr size_t MIN_REPLY = VN_STREAM_SALT_SIZE + VN_STREAM_HEADER_SIZE + 1 + 16;

sockaddr_in address(const char *host, unsigned port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        fprintf(stderr, "bad IPv4 address %s\n", host);
        exit(2);
    }
    return a;
}

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// A listener on 127.0.0.1 with a kernel-chosen port.
int listen_loopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("destination listener");
        exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// One request stream: its wire bytes, sealed by a fresh client tunnel.
std::string prepare(const char *psk, vn_command command, uint16_t dest_port, vn_client_tunnel **keep)
{
    vn_client_tunnel *t = vn_client_tunnel_new(psk, 1460);
    uint8_t header[300];
    const char *host = command == VN_COMMAND_PING ? nullptr : "127.0.0.1";
    int64_t n = vn_client_encode_request(command, nullptr, host, dest_port, header, sizeof header);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    if (t == nullptr || n < 0 ||
        vn_client_tunnel_encrypt(t, header, static_cast<uint64_t>(n), &out, &out_len) != 0) {
        fprintf(stderr, "cannot prepare a stream\n");
        exit(1);
    }
    std::string wire(reinterpret_cast<char *>(out), out_len);
    free(out);
    if (keep != nullptr)
        *keep = t;
    else
        vn_client_tunnel_free(t);
    return wire;
}

// Blocking exchange of one stream, for the check before the timed part:
// everything the server sent until it closed (5 s at most).
std::string exchange(const sockaddr_in &server, const std::string &wire)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0 &&
        send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
        char buf[4096];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return got;
}

struct reply_check {
    std::string plain;
};

void on_plain(void *context, const uint8_t *data, uint64_t len)
{
    static_cast<reply_check *>(context)->plain.append(reinterpret_cast<const char *>(data), len);
}

void on_eof(void *) {}

// The server's bytes for the kept tunnel must decrypt to the expected reply.
bool reply_ok(vn_client_tunnel *t, const std::string &got, vn_command command)
{
    reply_check check;
    vn_client_stream_sink sink = {&check, on_plain, on_eof};
    if (vn_client_tunnel_feed(t, reinterpret_cast<const uint8_t *>(got.data()), got.size(), &sink) != 0)
        return false;
    if (command == VN_COMMAND_PING)
        return check.plain.size() == 1 && static_cast<uint8_t>(check.plain[0]) == VN_REPLY_PONG;
    return check.plain.size() == 2 && static_cast<uint8_t>(check.plain[0]) == VN_REPLY_TUNNEL &&
           check.plain[1] == 'x';
}

// Destination of the connect requests: one byte, then the close.
void serve_one_byte(int listener, const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // the listener was shut down
        }
        (void)!send(fd, "x", 1, MSG_NOSIGNAL);
        close(fd);
    }
}

struct conn {
    int fd = -1;
    size_t stream = 0; // index of the prepared stream
    size_t received = 0;
    bool sent = false;
};

// The connect requests' destination on a thread of its own, for the run.
struct one_byte_destination {
    std::atomic<bool> stop{false};
    uint16_t port = 0;
    int listener = -1;
    std::thread thread;

    void start()
    {
        listener = listen_loopback(&port);
        thread = std::thread(serve_one_byte, listener, std::cref(stop));
    }
    ~one_byte_destination()
    {
        if (listener < 0)
            return;
        stop = true;
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
};

// Keeps `conns.size()` prepared streams in flight until the streams or the
// time run out, and counts how each one ended.
struct tunnel_run {
    const sockaddr_in &server;
    const std::vector<std::string> &streams;
    std::vector<conn> conns;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t next = 0, complete = 0, refused = 0, failed = 0;
    std::vector<char> buf = std::vector<char>(65536);
    clock_type::time_point start = clock_type::now();
    clock_type::time_point deadline;

    tunnel_run(const sockaddr_in &to, const std::vector<std::string> &prepared, size_t concurrency,
               double seconds)
        : server(to), streams(prepared), conns(concurrency),
          deadline(start +
                   std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds)))
    {
    }
    ~tunnel_run()
    {
        for (conn &c : conns)
            if (c.fd >= 0)
                close(c.fd);
        close(ep);
    }

    // Sends the stream as soon as connect returns: on loopback the handshake
    // has usually completed by then, which spares the load a wake-up, a
    // getsockopt and an epoll_ctl per tunnel, so more of the two cores is
    // left to the server being measured. False when the slot must try again.
    bool open_one(conn &c, size_t slot)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0 &&
            errno != EINPROGRESS) {
            close(fd);
            failed++;
            next++;
            return false;
        }
        c.fd = fd;
        c.stream = next++;
        const std::string &wire = streams[c.stream];
        ssize_t w = send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        bool partial = w >= 0 && static_cast<size_t>(w) != wire.size();
        if (partial || (w < 0 && errno != EAGAIN && errno != ENOTCONN)) {
            close(fd);
            c.fd = -1;
            failed++;
            return false;
        }
        c.sent = w >= 0;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        if (!c.sent)
            ev.events |= EPOLLOUT;
        ev.data.u64 = slot;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        return true;
    }

    // A connect that fails at once (no local port free) is counted and the
    // slot tries the next stream; bounded by the streams left.
    void open_next(size_t slot)
    {
        conn &c = conns[slot];
        c = conn{};
        while (next < streams.size() && clock_type::now() < deadline)
            if (open_one(c, slot))
                return;
    }

    void finish(size_t slot, bool counted)
    {
        conn &c = conns[slot];
        if (counted && clock_type::now() <= deadline) {
            if (c.received >= MIN_REPLY)
                complete++;
            else
                refused++;
        }
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        open_next(slot);
    }

    // The deferred send once the handshake completed. False when the slot ended.
    bool on_writable(size_t slot)
    {
        conn &c = conns[slot];
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        const std::string &wire = streams[c.stream];
        if (err != 0 ||
            send(c.fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
            failed++;
            finish(slot, false);
            return false;
        }
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = slot;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        return true;
    }

    void on_readable(size_t slot)
    {
        conn &c = conns[slot];
        for (;;) {
            ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                c.received += static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            finish(slot, c.sent); // end of stream or reset
            return;
        }
    }

    bool all_used_and_idle() const
    {
        if (next < streams.size())
            return false;
        return std::all_of(conns.begin(), conns.end(), [](const conn &c) { return c.fd < 0; });
    }

    // Returns the measured window in seconds.
    double run(double seconds)
    {
        for (size_t slot = 0; slot < conns.size(); slot++)
            open_next(slot);
        std::vector<epoll_event> events(conns.size());
        while (clock_type::now() < deadline) {
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; i++) {
                size_t slot = events[i].data.u64;
                if (conns[slot].fd < 0)
                    continue;
                if (!conns[slot].sent && (events[i].events & EPOLLOUT) && !on_writable(slot))
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    on_readable(slot);
            }
            if (all_used_and_idle())
                break;
        }
        return std::min(seconds_since(start), seconds);
    }
};

int run_tunnels(const sockaddr_in &server, const char *psk, const char *kind, size_t count, double seconds,
                size_t concurrency)
{
    vn_command command;
    if (strcmp(kind, "ping") == 0)
        command = VN_COMMAND_PING;
    else if (strcmp(kind, "connect") == 0)
        command = VN_COMMAND_CONNECT;
    else
        return 2;

    one_byte_destination destination;
    if (command == VN_COMMAND_CONNECT)
        destination.start();

    auto prep_start = clock_type::now();
    vn_client_tunnel *checked = nullptr;
    std::string check_wire = prepare(psk, command, destination.port, &checked);
    std::vector<std::string> streams;
    streams.reserve(count);
    for (size_t i = 0; i < count; i++)
        streams.push_back(prepare(psk, command, destination.port, nullptr));
    fprintf(stderr, "prepared %zu streams in %.2f s\n", count, seconds_since(prep_start));

    bool ok = reply_ok(checked, exchange(server, check_wire), command);
    vn_client_tunnel_free(checked);
    if (!ok) {
        fprintf(stderr, "the check stream got no valid reply\n");
        return 1;
    }

    tunnel_run load(server, streams, concurrency, seconds);
    double window = load.run(seconds);
    if (load.next >= streams.size())
        fprintf(stderr, "all %zu prepared streams were used before the time was up\n", count);
    printf("tunnels %zu refused %zu failed %zu seconds %.3f rate %.1f\n", load.complete, load.refused,
           load.failed, window, static_cast<double>(load.complete) / window);
    return 0;
}

// Source of the bulk streams: writes from one zeroed block until the peer goes.
void serve_source(int fd, const std::atomic<bool> &stop)
{
    static const std::vector<char> block(size_t{256} * 1024);
    while (!stop.load())
        if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0)
            break;
    close(fd);
}

int run_bulk(const sockaddr_in &server, const char *psk, size_t streams, double seconds)
{
    std::atomic<bool> stop{false};
    uint16_t src_port = 0;
    int src = listen_loopback(&src_port);
    std::vector<std::thread> sources;
    std::thread acceptor([&] {
        for (size_t i = 0; i < streams; i++) {
            int fd = accept4(src, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            timeval tv{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sources.emplace_back(serve_source, fd, std::cref(stop));
        }
    });

    std::vector<std::atomic<uint64_t>> counted(streams);
    std::vector<int> fds(streams, -1);
    std::vector<std::thread> sinks;
    for (size_t i = 0; i < streams; i++) {
        std::string wire = prepare(psk, VN_COMMAND_CONNECT, src_port, nullptr);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0 ||
            send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
            perror("bulk stream");
            return 1;
        }
        fds[i] = fd;
        sinks.emplace_back([&, i, fd] {
            std::vector<char> buf(1 << 20);
            while (!stop.load()) {
                ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                if (r > 0)
                    counted[i] += static_cast<uint64_t>(r);
                else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    break;
            }
        });
    }
    auto total = [&] {
        uint64_t sum = 0;
        for (auto &c : counted)
            sum += c.load();
        return sum;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t before = total();
    auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t bytes = total() - before;
    double window = seconds_since(start);
    stop = true;
    for (int fd : fds)
        shutdown(fd, SHUT_RDWR);
    for (auto &t : sinks)
        t.join();
    shutdown(src, SHUT_RDWR);
    acceptor.join();
    for (auto &t : sources)
        t.join();
    for (int fd : fds)
        close(fd);
    close(src);
    printf("bytes %llu seconds %.3f rate %.1f\n", static_cast<unsigned long long>(bytes), window,
           static_cast<double>(bytes) / window);
    return bytes > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "tunnels") == 0 && argc == 9) {
        size_t count = strtoul(argv[6], nullptr, 10);
        double seconds = atof(argv[7]);
        size_t concurrency = strtoul(argv[8], nullptr, 10);
        if (count == 0 || count > 2000000 || seconds <= 0 || seconds > 120 || concurrency == 0 ||
            concurrency > 4096) {
            fprintf(stderr, "bad arguments\n");
            return 2;
        }
        return run_tunnels(address(argv[2], static_cast<unsigned>(atoi(argv[3]))), argv[4], argv[5], count,
                           seconds, concurrency);
    }
    if (argc >= 2 && strcmp(argv[1], "bulk") == 0 && argc == 7) {
        size_t streams = strtoul(argv[5], nullptr, 10);
        double seconds = atof(argv[6]);
        if (streams == 0 || streams > 64 || seconds <= 0 || seconds > 120) {
            fprintf(stderr, "bad arguments\n");
            return 2;
        }
        return run_bulk(address(argv[2], static_cast<unsigned>(atoi(argv[3]))), argv[4], streams, seconds);
    }
    fprintf(stderr,
            "usage: %s tunnels HOST PORT PSK ping|connect COUNT SECONDS CONCURRENCY\n"
            "       %s bulk HOST PORT PSK STREAMS SECONDS\n",
            argv[0], argv[0]);
    return 2;
}
