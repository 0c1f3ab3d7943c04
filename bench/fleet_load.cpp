// Load for bench/fleet.sh, aimed at any IPv4 address (the balancer of a
// fleet in its own network namespace), spoken with the project's own client
// code. Every mode is bounded in time or count.
//
// Usage: fleet_load MODE HOST PORT PSK [options]
//   rate SECONDS THREADS      THREADS loops of new tunnel + ping; prints
//                             "rate ok=N failed=N per_s=X p50_ms=X p99_ms=X"
//                             and one "second=S ok=N failed=N" line per second
//   replay COUNT              one ping tunnel, then its exact bytes sent again
//                             COUNT times on new connections; prints
//                             "replay served=N refused=N" (the first counted)
//   quic FLOWS PACKETS DEST   FLOWS QUIC flows from ports of their own, each an
//                             init datagram then PACKETS QUIC-shaped packets
//                             to a UDP echo on DEST (this host's address as the
//                             servers reach it); prints "quic flows=N
//                             complete=N echoed=N sent=N"
#include "crypto/stream_cipher.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

sockaddr_in server_addr;
const char *psk;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

int connect_server()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&server_addr), sizeof server_addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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

// The wire bytes of a fresh ping tunnel.
bytes ping_wire()
{
    vn_client_tunnel *state = vn_client_tunnel_new(psk, 1460);
    uint8_t header[64];
    int64_t n = vn_client_encode_request(VN_COMMAND_PING, "", nullptr, 0, header, sizeof header);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    bytes wire;
    if (n > 0 && vn_client_tunnel_encrypt(state, header, static_cast<uint64_t>(n), &out, &out_len) == 0)
        wire.assign(out, out + out_len);
    free(out);
    vn_client_tunnel_free(state);
    return wire;
}

// Sends `wire` on a new connection: true when the server answers anything
// (a pong, for a stream it takes), false when it closes without a byte.
bool answered(const bytes &wire)
{
    int fd = connect_server();
    if (fd < 0)
        return false;
    bool got = false;
    if (send_all(fd, wire.data(), wire.size())) {
        pollfd p{fd, POLLIN, 0};
        uint8_t buf[4096];
        got = poll(&p, 1, 5000) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
    }
    close(fd);
    return got;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int mode_rate(double seconds, int threads)
{
    std::mutex mu;
    std::vector<double> rtts;
    std::vector<int> ok_per_s(static_cast<size_t>(seconds) + 2), failed_per_s(ok_per_s.size());
    std::atomic<long> failed{0};
    auto start = clock_type::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&] {
            std::vector<double> mine;
            while (seconds_since(start) < seconds) {
                auto t0 = clock_type::now();
                bool ok = answered(ping_wire());
                double ms = seconds_since(t0) * 1000;
                size_t second = static_cast<size_t>(seconds_since(start));
                std::lock_guard<std::mutex> hold(mu);
                if (second < ok_per_s.size())
                    (ok ? ok_per_s : failed_per_s)[second]++;
                if (ok)
                    rtts.push_back(ms);
                else
                    failed++;
            }
        });
    for (auto &t : pool)
        t.join();
    double elapsed = seconds_since(start);
    for (size_t s = 0; s < static_cast<size_t>(seconds); s++)
        printf("second=%zu ok=%d failed=%d\n", s, ok_per_s[s], failed_per_s[s]);
    printf("rate ok=%zu failed=%ld per_s=%.0f p50_ms=%.2f p99_ms=%.2f\n", rtts.size(), failed.load(),
           static_cast<double>(rtts.size()) / elapsed, percentile(rtts, 0.5), percentile(rtts, 0.99));
    return 0;
}

int mode_replay(int count)
{
    bytes wire = ping_wire();
    int served = 0, refused = 0;
    for (int i = 0; i <= count; i++)
        (answered(wire) ? served : refused)++;
    printf("replay served=%d refused=%d\n", served, refused);
    return 0;
}

int udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        perror("udp socket");
        exit(1);
    }
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int mode_quic(int flows, int packets, const char *dest)
{
    // The destination: an echo on this host, which the servers reach through
    // the balancer's routing.
    int echo = udp_socket();
    uint16_t echo_port = local_port(echo);
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        uint8_t buf[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0)
                sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
    int complete = 0;
    long echoed = 0, sent = 0;
    uint8_t packet[1200];
    memset(packet, 0xc3, sizeof packet);
    for (int f = 0; f < flows; f++) {
        int fd = udp_socket();
        size_t host_len = strlen(dest);
        bytes plain(5 + host_len + sizeof packet, 0xc3);
        plain[0] = 1;
        plain[1] = 0;
        plain[2] = static_cast<uint8_t>(host_len);
        memcpy(&plain[3], dest, host_len);
        plain[3 + host_len] = static_cast<uint8_t>(echo_port >> 8);
        plain[4 + host_len] = static_cast<uint8_t>(echo_port);
        vn_stream_cipher *state = vn_stream_cipher_new_datagram(psk);
        uint8_t *init = nullptr;
        uint64_t init_len = 0;
        if (vn_stream_cipher_encrypt(state, plain.data(), plain.size(), &init, &init_len) != 0)
            return 1;
        vn_stream_cipher_free(state);
        sendto(fd, init, init_len, 0, reinterpret_cast<sockaddr *>(&server_addr), sizeof server_addr);
        free(init);
        sent++;
        // The init's payload comes back first: the flow is open on its server.
        uint8_t buf[2048];
        int got = recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0;
        for (int i = 0; i < packets; i++) {
            sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&server_addr),
                   sizeof server_addr);
            sent++;
            if (recv(fd, buf, sizeof buf, 0) > 0)
                got++;
        }
        echoed += got;
        if (got == packets + 1)
            complete++;
        close(fd);
    }
    stop = true;
    echoer.join();
    close(echo);
    printf("quic flows=%d complete=%d echoed=%ld sent=%ld\n", flows, complete, echoed, sent);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6 || sodium_init() < 0) {
        fprintf(stderr, "usage: %s MODE HOST PORT PSK [options]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    server_addr.sin_family = AF_INET;
    server_addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &server_addr.sin_addr) != 1)
        return 2;
    psk = argv[4];
    // Every mode is bounded: at most 10 minutes, at most 100,000 of anything.
    if (mode == "rate" && argc >= 7)
        return mode_rate(std::min(atof(argv[5]), 600.0), std::clamp(atoi(argv[6]), 1, 256));
    if (mode == "replay")
        return mode_replay(std::clamp(atoi(argv[5]), 1, 100000));
    if (mode == "quic" && argc >= 8)
        return mode_quic(std::clamp(atoi(argv[5]), 1, 10000), std::clamp(atoi(argv[6]), 0, 10000), argv[7]);
    fprintf(stderr, "unknown mode or missing options: %s\n", mode.c_str());
    return 2;
}
