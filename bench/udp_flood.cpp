// Datagram load for the end-to-end comparison: sends fixed-size datagrams
// from one socket to 127.0.0.1:SEND_PORT as fast as the socket takes them for
// SECONDS, while a second thread counts what arrives on 127.0.0.1:SINK_PORT
// (the far end of the tunnel under test; SEND_PORT = SINK_PORT measures the
// same load without a tunnel). Every datagram's first byte has bit
// 0x40 set, as in a QUIC packet, which iperf3's datagrams (led by a
// monotonic-clock second count, so usually a zero byte) do not have.
//
// Usage: udp_flood SEND_PORT SINK_PORT SECONDS SIZE [RATE [plain]]
// RATE (datagrams per second, 0: as fast as possible) paces the sender instead
// of flooding, so that nothing on the path drops and per-datagram costs can be
// counted exactly. "plain" clears bit 0x40 instead, as iperf3's datagrams
// have it, so that a QUIC forward wraps every one in an init datagram.
// Prints: "<sent> <received> <seconds of sending>"; exits 1 on a socket error.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

sockaddr_in loopback(unsigned port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int fail(const char *what)
{
    perror(what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: %s SEND_PORT SINK_PORT SECONDS SIZE [RATE [plain]]\n", argv[0]);
        return 2;
    }
    unsigned send_port = static_cast<unsigned>(atoi(argv[1]));
    unsigned sink_port = static_cast<unsigned>(atoi(argv[2]));
    double seconds = atof(argv[3]);
    size_t size = static_cast<size_t>(atoi(argv[4]));
    double rate = argc >= 6 ? atof(argv[5]) : 0;
    bool quic_shape = argc < 7 || strcmp(argv[6], "plain") != 0;
    if (send_port == 0 || sink_port == 0 || seconds <= 0 || seconds > 60 || size == 0 || size > 65507 ||
        rate < 0 || rate > 1e7) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }

    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sink_addr = loopback(sink_port);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&sink_addr), sizeof sink_addr) != 0)
        return fail("sink");
    // Lets the counter notice the end of the run without a datagram.
    timeval tick{0, 100000};
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

    int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(send_port);
    if (out < 0 || connect(out, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return fail("sender");

    using clock = std::chrono::steady_clock;
    std::atomic<clock::time_point> stop_counting{clock::time_point::max()};
    long received = 0;
    std::thread counter([&] {
        std::vector<char> buf(65536);
        while (clock::now() < stop_counting.load()) {
            if (recv(sink, buf.data(), buf.size(), 0) > 0)
                received++;
        }
    });

    std::vector<unsigned char> payload(size);
    for (size_t i = 0; i < size; i++)
        payload[i] = static_cast<unsigned char>(i * 131 + 7);
    long sent = 0;
    unsigned long attempts = 0;
    auto start = clock::now();
    auto deadline =
        start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    auto now = start;
    while (now < deadline) {
        if (rate > 0 &&
            static_cast<double>(sent) >= rate * std::chrono::duration<double>(now - start).count()) {
            // Ahead of the pace: wait a little, then look at the clock again.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            now = clock::now();
            continue;
        }
        // Bit 0x40 set, the rest varies: a short-header QUIC packet's shape.
        payload[0] = static_cast<unsigned char>((quic_shape ? 0x40 : 0) | (sent & 0x3f));
        memcpy(&payload[1 < size ? 1 : 0], &sent, std::min(sizeof sent, size - 1));
        if (send(out, payload.data(), size, 0) == static_cast<ssize_t>(size))
            sent++;
        if ((++attempts & 63) == 0 || rate > 0)
            now = clock::now();
    }
    double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    // Datagrams still inside the tunnel get half a second to arrive.
    stop_counting = clock::now() + std::chrono::milliseconds(500);
    counter.join();
    printf("%ld %ld %.3f\n", sent, received, elapsed);
    close(out);
    close(sink);
    return 0;
}
