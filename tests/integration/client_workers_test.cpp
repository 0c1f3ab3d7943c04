// velnor-client with `workers = 2`: each worker holds its own socket on every
// local port, connections through both carry every byte and are all counted
// in the metrics, a UDP or QUIC sender's datagrams stay in one flow on one
// worker, and a server found down by one worker is down for all of them.
#include "support/client.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/udp_clients.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string loopback(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// Sockets in /proc/net/{tcp,udp} bound to local `port` in state `state`
// (0A: listening TCP, 07: unconnected UDP).
int sockets_on(const char *table, uint16_t port, const std::string &state)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    int n = 0;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0 && st == state)
            n++;
    }
    return n;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

bool send_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool read_n(int fd, size_t n, std::string *out)
{
    out->clear();
    char buf[16384];
    while (out->size() < n) {
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out->size()));
        if (r <= 0)
            return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

// A SOCKS5 CONNECT to 127.0.0.1:port on a fresh connection; the descriptor
// once the client answered success, or -1.
int socks_connect(uint16_t socks, uint16_t port)
{
    int fd = vt::connect_loopback(socks);
    std::string got;
    const uint8_t request[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    if (fd >= 0 && send_all(fd, std::string("\5\1\0", 3)) && read_n(fd, 2, &got) &&
        got == std::string("\5\0", 2) &&
        send_all(fd, std::string(reinterpret_cast<const char *>(request), sizeof request)) &&
        read_n(fd, 10, &got) && got[1] == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// `size` bytes that differ for every connection and every position.
std::string payload(int n, size_t size)
{
    std::string s(size, '\0');
    uint32_t x = 2654435761u * static_cast<uint32_t>(n + 1);
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Writes the payload and reads the echo back; true when it is identical.
bool echoed(int fd, const std::string &data)
{
    if (fd < 0)
        return false;
    std::string got;
    bool ok = true;
    std::thread writer([&] { ok = send_all(fd, data); });
    bool read_ok = read_n(fd, data.size(), &got);
    writer.join();
    close(fd);
    return ok && read_ok && got == data;
}

struct DatagramForward {
    const char *key;  // the forward's key
    const char *flow; // the VERBOSE line of a new flow
    bool quic;        // QUIC-shaped datagrams
};

void PrintTo(const DatagramForward &f, std::ostream *os)
{
    *os << f.key;
}

} // namespace

// Four threads at once, each through SOCKS5 and a TCP forward in turn: every
// connection's bytes come back unchanged, whichever worker the kernel gave
// it, and the metrics count every worker's requests and bytes.
TEST(ClientWorkers, EveryWorkerServesEveryPortAndEveryByteArrives)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    uint16_t forward = vt::free_port();
    uint16_t metrics = vt::free_port();
    vt::Client client(
        {loopback(server.port()),
         vt::TEST_PSK,
         {"workers = 2", "socks5 = " + loopback(socks),
          "tunnel = " + loopback(forward) + "=" + loopback(echo.port()), "metrics = " + loopback(metrics)},
         {}});
    ASSERT_TRUE(client.ready());
    vt::Process &log = client.process();
    ASSERT_TRUE(log.wait_for_stderr("Running 2 workers", 10000)) << log.stderr_text();
    EXPECT_EQ(sockets_on("/proc/net/tcp", socks, "0A"), 2);
    EXPECT_EQ(sockets_on("/proc/net/tcp", forward, "0A"), 2);
    // The further worker serves the same ports without saying so again.
    EXPECT_EQ(count_of(log.stderr_text(), "Listening on " + loopback(socks)), 1u);

    constexpr int THREADS = 4, EACH = 10;
    auto size_of = [](int n) { return size_t{64} * 1024 + static_cast<size_t>(n) * 977; };
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; i++) {
                int n = t * EACH + i;
                int fd = n % 2 == 0 ? socks_connect(socks, echo.port()) : vt::connect_loopback(forward);
                if (echoed(fd, payload(n, size_of(n))))
                    good++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), THREADS * EACH) << log.stderr_text();

    // Once every request has ended, only pooled tunnels are open (at most
    // `pool-size`, 8, in each worker's pool).
    vt::Samples s;
    for (int i = 0; i < 100; i++) {
        s = vt::scrape(metrics);
        if (!s.empty() &&
            vt::sample(s, "velnor_client_tunnels_open") == vt::sample(s, "velnor_client_tunnels_pooled"))
            break;
        usleep(100 * 1000);
    }
    double payload_bytes = 0;
    for (int n = 0; n < THREADS * EACH; n++)
        payload_bytes += static_cast<double>(size_of(n));
    EXPECT_EQ(vt::sample(s, "velnor_client_socks5_requests_total{result=\"connect\"}"), THREADS * EACH / 2);
    EXPECT_EQ(vt::sample(s, "velnor_client_tunnels_open"), vt::sample(s, "velnor_client_tunnels_pooled"));
    EXPECT_GE(vt::sample(s, "velnor_client_tunnels_pooled"), 1);
    EXPECT_LE(vt::sample(s, "velnor_client_tunnels_pooled"), 16);
    // Down: each request's reply byte, then the echo.
    EXPECT_EQ(vt::sample(s, "velnor_client_bytes_total{direction=\"down\"}"), payload_bytes + THREADS * EACH);
}

class ClientWorkersDatagrams : public testing::TestWithParam<DatagramForward>
{
};

// Several local senders, each with its own port, through one `udp-tunnel` or
// `quic-tunnel`: every datagram comes back to its sender, and there is exactly
// one flow per sender. Were a sender's datagrams spread over both workers'
// sockets, each worker would open a flow of its own for it.
TEST_P(ClientWorkersDatagrams, ASendersDatagramsStayInOneFlow)
{
    const DatagramForward &f = GetParam();
    vt::UdpEcho echo;
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t local = vt::free_port();
    vt::Client client(
        {loopback(server.port()),
         vt::TEST_PSK,
         {"workers = 2", std::string(f.key) + " = " + loopback(local) + "=" + loopback(echo.port())},
         {"-l", "verbose"}});
    ASSERT_TRUE(client.ready());
    vt::Process &log = client.process();
    ASSERT_TRUE(log.wait_for_stderr("Running 2 workers", 10000)) << log.stderr_text();
    EXPECT_EQ(sockets_on("/proc/net/udp", local, "07"), 2);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(local);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int SENDERS = 8, ROUNDS = 20;
    for (int s = 0; s < SENDERS; s++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
        int answered = 0;
        for (int r = 0; r < ROUNDS; r++) {
            std::string d = "sender " + std::to_string(s) + " datagram " + std::to_string(r);
            if (f.quic) {
                vt::Bytes packet = vt::quic_packet(d);
                d.assign(packet.begin(), packet.end());
            }
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == d)
                answered++;
        }
        close(fd);
        EXPECT_EQ(answered, ROUNDS) << "sender " << s;
    }
    // A flow is logged without its port: one line per sender, all of them.
    std::string text = log.stderr_text();
    EXPECT_EQ(count_of(text, f.flow), static_cast<size_t>(SENDERS)) << text;
}

INSTANTIATE_TEST_SUITE_P(Forwards, ClientWorkersDatagrams,
                         testing::Values(DatagramForward{"udp-tunnel", "New UDP flow from ", false},
                                         DatagramForward{"quic-tunnel", "New QUIC flow from ", true}),
                         [](const testing::TestParamInfo<DatagramForward> &i) {
                             return i.param.quic ? "Quic" : "Udp";
                         });

// The first server refuses connections. Whichever worker's tunnel finds that
// out first marks it down for both: it is marked down and left once, and
// every connection, on either worker, ends up on the second server.
TEST(ClientWorkers, AServerFoundDownIsDownForEveryWorker)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server backup;
    ASSERT_TRUE(backup.ready());
    uint16_t dead = vt::refused_port();
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(dead),
                       vt::TEST_PSK,
                       {"workers = 2", "socks5 = " + loopback(socks), "health-interval = 0",
                        "[server backup]", "server = " + loopback(backup.port())},
                       {"-l", "verbose"}});
    ASSERT_TRUE(client.ready());
    vt::Process &log = client.process();
    ASSERT_TRUE(log.wait_for_stderr("Running 2 workers", 10000)) << log.stderr_text();

    constexpr int THREADS = 4, EACH = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; i++)
                if (echoed(socks_connect(socks, echo.port()), payload(t * EACH + i, 1000)))
                    good++;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), THREADS * EACH) << log.stderr_text();
    std::string text = log.stderr_text();
    EXPECT_EQ(count_of(text, "Server main marked down"), 1u) << text;
    EXPECT_EQ(count_of(text, "Switching from server main"), 1u) << text;
}

// A port another socket holds without SO_REUSEPORT cannot be shared: start-up
// names it and ends with status 1, as with one worker.
TEST(ClientWorkers, APortTakenElsewhereEndsStartUp)
{
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&at), &len), 0);
    uint16_t port = ntohs(at.sin_port);

    vt::TempDir dir;
    std::string conf =
        dir.write_file("velnor-client.conf",
                       "[velnor-client]\nserver = 127.0.0.1:" + std::to_string(vt::refused_port()) +
                           "\npsk = " + vt::TEST_PSK + "\nworkers = 2\nsocks5 = " + loopback(port) + "\n",
                       0600);
    std::unique_ptr<vt::Process> client = vt::Process::start(VELNOR_CLIENT_BIN, {"-c", conf}, dir.path());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->wait_exit(10000), 1);
    EXPECT_NE(client->stderr_text().find("Cannot listen on " + loopback(port) +
                                         " for SOCKS5: address already in use"),
              std::string::npos)
        << client->stderr_text();
    close(taken);
}
