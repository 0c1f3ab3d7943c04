// velnor-client against velnor-server with real programs on loopback: --ping,
// curl through SOCKS5 (also with both obfuscators), iperf3 through a TCP
// forward, tunnel reuse, half-close, and bad SOCKS5 input.
#include "support/client.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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

// Reads until end of stream (or the receive timeout); returns the bytes.
std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(ClientPing, RunningAndStoppedServer)
{
    vt::Server server;
    ASSERT_TRUE(server.ready());
    {
        vt::Client ping({loopback(server.port()), vt::TEST_PSK, {}, {"--ping"}});
        EXPECT_EQ(ping.process().wait_exit(15000), 0) << ping.process().stderr_text();
        EXPECT_NE(ping.process().stdout_text().find("Pong from 127.0.0.1:"), std::string::npos);
    }
    {
        vt::Client wrong_key({loopback(server.port()), "another-psk", {}, {"--ping"}});
        EXPECT_EQ(wrong_key.process().wait_exit(15000), 1);
    }
    vt::Client stopped({loopback(vt::refused_port()), vt::TEST_PSK, {}, {"--ping"}});
    EXPECT_EQ(stopped.process().wait_exit(15000), 1);
    EXPECT_NE(stopped.process().stderr_text().find("Ping failed: connection refused"), std::string::npos);
}

// A server given by name is looked up through the client's own resolver, and
// the resolver's start-up lines carry the client's tag, not the server's.
TEST(ClientPing, NamedServerLogsUnderTheClientsTag)
{
    vt::Dnsmasq dns({{"velnor.test", "127.0.0.1"}});
    vt::Server server;
    ASSERT_TRUE(server.ready());
    vt::Client ping({"velnor.test:" + std::to_string(server.port()),
                     vt::TEST_PSK,
                     {"dns = " + dns.address()},
                     {"--ping"}});
    EXPECT_EQ(ping.process().wait_exit(15000), 0) << ping.process().stderr_text();
    std::string err = ping.process().stderr_text();
    EXPECT_NE(err.find("[client_main] <NOTIFY> Effective IPv4 DNS: " + dns.address() + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("[server_main]"), std::string::npos) << err;
}

// curl through SOCKS5: a 50 MiB download and an upload, byte-identical, with
// each obfuscation kind.
class ClientCurl : public testing::TestWithParam<const char *>
{
};

TEST_P(ClientCurl, DownloadAndUploadThroughSocks5)
{
    vt::TempDir files;
    std::string big = files.path() + "/big.bin";
    vt::write_random_file(big, 50u << 20, 7);
    std::string small = files.path() + "/up.bin";
    vt::write_random_file(small, 8u << 20, 8);
    vt::HttpServer http(files.path());
    ASSERT_TRUE(http.ready());

    std::string obfs = std::string("obfs = ") + GetParam();
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {obfs}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(server.port()), vt::TEST_PSK, {obfs, "socks5 = " + loopback(socks)}, {}});
    ASSERT_TRUE(client.ready());

    std::string out = files.path() + "/down.bin";
    vt::RunResult get = vt::run("/usr/bin/curl",
                                {"-sS", "--max-time", "120", "--socks5-hostname", loopback(socks), "-o", out,
                                 "http://" + loopback(http.port()) + "/big.bin"},
                                120000);
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(vt::sha256_file(out), vt::sha256_file(big));

    vt::RunResult put = vt::run("/usr/bin/curl",
                                {"-sS", "--max-time", "120", "--socks5-hostname", loopback(socks), "-H",
                                 "Expect:", "-T", small, "http://" + loopback(http.port()) + "/upload"},
                                120000);
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, vt::sha256_file(small));
    if (std::string(GetParam()) != "off") { // both ends really framed the streams
        std::string kind = std::string(GetParam()) == "http" ? "(HTTP)" : "(TLS)";
        EXPECT_NE(server.process().stderr_text().find("Obfs enabled " + kind), std::string::npos);
        EXPECT_NE(client.process().stderr_text().find("Obfs enabled " + kind), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Obfs, ClientCurl, testing::Values("off", "http", "tls"));

TEST(ClientSocks5, ServerErrorsBecomeSocksReplies)
{
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}});
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {"dns = " + dns.address()}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    // A wait far longer than any refusal takes here: the SOCKS5 reply then
    // always carries the server's verdict.
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"socks5 = " + loopback(socks), "socks5-connect-wait = 10000"},
                       {}});
    ASSERT_TRUE(client.ready());

    // curl reports the SOCKS5 reply code in its message: 5 refused, 4 host unreachable.
    struct Case {
        std::string url;
        std::string code;
    };
    const Case cases[] = {
        {"http://" + loopback(vt::refused_port()) + "/", "(5)"},
        {"http://missing.test/", "(4)"},
    };
    for (const Case &c : cases) {
        vt::RunResult r = vt::run("/usr/bin/curl",
                                  {"-sS", "--max-time", "20", "--socks5-hostname", loopback(socks), c.url});
        EXPECT_EQ(r.status, 97) << c.url << ": " << r.err;
        EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
    }
}

TEST(ClientSocks5, BadInputGetsAnAnswerOrIsDroppedAndOthersGoOn)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(server.port()), vt::TEST_PSK, {"socks5 = " + loopback(socks)}, {}});
    ASSERT_TRUE(client.ready());

    // Not SOCKS5 at all: closed without an answer.
    int fd = vt::connect_loopback(socks);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    EXPECT_EQ(read_all(fd), "");
    close(fd);

    // No acceptable method: 05 FF.
    fd = vt::connect_loopback(socks);
    ASSERT_EQ(write(fd, "\x05\x01\x02", 3), 3);
    EXPECT_EQ(read_all(fd), std::string("\x05\xFF", 2));
    close(fd);

    // BIND and an unknown address type: the matching reply codes.
    const std::pair<std::string, char> refusals[] = {
        {std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), 7},
        {std::string("\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50", 10), 8},
    };
    for (const auto &[request, rep] : refusals) {
        fd = vt::connect_loopback(socks);
        ASSERT_EQ(write(fd, "\x05\x01\x00", 3), 3);
        ASSERT_EQ(write(fd, request.data(), request.size()), (ssize_t)request.size());
        std::string got = read_all(fd);
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got.substr(0, 2), std::string("\x05\x00", 2));
        EXPECT_EQ(got[3], rep);
        close(fd);
    }

    // A connection stuck half-way through its greeting does not hold up others;
    // a pipelined greeting, request and payload all in one write works.
    int stuck = vt::connect_loopback(socks);
    ASSERT_EQ(write(stuck, "\x05\x02", 2), 2);
    fd = vt::connect_loopback(socks);
    std::string all("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    all += static_cast<char>(echo.port() >> 8);
    all += static_cast<char>(echo.port() & 0xff);
    all += "ping";
    ASSERT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
    std::string got = vt::read_exactly(fd, 2 + 10 + 4);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    EXPECT_EQ(got.substr(12), "ping");
    close(fd);
    close(stuck);
}

TEST(ClientReuse, SequentialRequestsShareFewTunnels)
{
    vt::TempDir files;
    files.write_file("page.html", std::string(20000, 'x'));
    vt::HttpServer http(files.path());
    ASSERT_TRUE(http.ready());
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {}, {"-l", "info"}});
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(server.port()), vt::TEST_PSK, {"socks5 = " + loopback(socks)}, {}});
    ASSERT_TRUE(client.ready());

    const int requests = 20;
    for (int i = 0; i < requests; i++) {
        vt::RunResult r =
            vt::run("/usr/bin/curl", {"-sS", "--max-time", "20", "--socks5-hostname", loopback(socks),
                                      "http://" + loopback(http.port()) + "/page.html"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 20000u);
    }
    size_t tunnels = server.process().count_stderr("New connection from");
    EXPECT_GE(tunnels, 1u);
    EXPECT_LE(tunnels, 3u) << "requests: " << requests;
}

// Half-close both ways through a TCP forward: the local side's end of stream
// reaches the destination, whose echo and own end of stream come back.
TEST(ClientForward, HalfCloseBothWays)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {}, {"-l", "info"}});
    ASSERT_TRUE(server.ready());
    uint16_t fwd = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"tunnel = " + loopback(fwd) + "=" + loopback(echo.port())},
                       {}});
    ASSERT_TRUE(client.ready());

    for (int round = 0; round < 3; round++) { // later rounds run on a pooled tunnel
        int fd = vt::connect_loopback(fwd);
        ASSERT_GE(fd, 0);
        std::string data(300000, static_cast<char>('a' + round));
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_all(fd), data) << "round " << round;
        close(fd);
    }
    EXPECT_TRUE(echo.wait_for_client_eofs(3));
    EXPECT_EQ(server.process().count_stderr("New connection from"), 1u);
}

// On a pooled tunnel the request waits for the local program's first bytes
// only when they are already there: a program that speaks first has its bytes
// and end of stream delivered once and in order, one that waits for the
// destination to speak still gets its answer.
TEST(ClientForward, PooledTunnelWithAndWithoutFirstBytes)
{
    vt::TcpPeer peer(vt::TcpPeer::Kind::SendThenClose, "127.0.0.1", "greeting");
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {}, {"-l", "info"}});
    ASSERT_TRUE(server.ready());
    uint16_t fwd = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"tunnel = " + loopback(fwd) + "=" + loopback(peer.port())},
                       {}});
    ASSERT_TRUE(client.ready());

    size_t sent = 0;
    for (int round = 0; round < 4; round++) { // rounds after the first run on the pooled tunnel
        int fd = vt::connect_loopback(fwd);
        ASSERT_GE(fd, 0);
        std::string request = "request " + std::to_string(round);
        bool speaks_first = round % 2 == 1;
        if (speaks_first) {
            ASSERT_EQ(write(fd, request.data(), request.size()), (ssize_t)request.size());
            shutdown(fd, SHUT_WR);
        }
        EXPECT_EQ(read_all(fd), "greeting") << "round " << round;
        if (!speaks_first) {
            ASSERT_EQ(write(fd, request.data(), request.size()), (ssize_t)request.size());
            shutdown(fd, SHUT_WR);
        }
        sent += request.size();
        EXPECT_TRUE(peer.wait_for_bytes(sent)) << "round " << round;
        EXPECT_TRUE(peer.wait_for_client_eofs(static_cast<size_t>(round) + 1)) << "round " << round;
        close(fd);
    }
    EXPECT_EQ(peer.bytes_received(), sent);
    EXPECT_EQ(server.process().count_stderr("New connection from"), 1u);
}

// The destination ends first: its end of stream reaches the local program,
// which can still send before it ends too.
TEST(ClientForward, DestinationEndsFirst)
{
    vt::TcpPeer peer(vt::TcpPeer::Kind::SendThenClose, "127.0.0.1", "greeting");
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t fwd = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"tunnel = " + loopback(fwd) + "=" + loopback(peer.port())},
                       {}});
    ASSERT_TRUE(client.ready());

    int fd = vt::connect_loopback(fwd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "greeting");
    ASSERT_EQ(write(fd, "late", 4), 4);
    EXPECT_TRUE(peer.wait_for_bytes(4));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(peer.wait_for_client_eofs(1));
    close(fd);
}

// Samples `value` every 100 ms until it holds still for a second (at most a
// minute) and returns the last sample.
template <typename F> long settled(F value)
{
    long last = value();
    for (int i = 0, still = 0; i < 600 && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long now = value();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

std::string pattern(size_t size, uint64_t x)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(&out[i], &x, 8);
    }
    return out;
}

// A stalled end holds the other one back in each direction: the relays keep
// at most a read's worth each instead of buffering the stream, and once the
// stalled end reads again everything arrives, in order.
TEST(ClientForward, StalledEndHoldsTheOtherBackBothWays)
{
    vt::limit_sanitizer_quarantine();
    constexpr size_t TOTAL = static_cast<size_t>(64) << 20;
    std::string download = pattern(TOTAL, 0x2545f4914f6cdd1dULL);
    vt::TcpPeer sink(vt::TcpPeer::Kind::SlowReader);
    vt::TcpPeer source(vt::TcpPeer::Kind::SendThenClose, "127.0.0.1", download);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t up = vt::free_port();
    uint16_t down = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"tunnel = " + loopback(up) + "=" + loopback(sink.port()),
                        "tunnel = " + loopback(down) + "=" + loopback(source.port())},
                       {}});
    ASSERT_TRUE(client.ready());
    auto client_kib = [&] { return vt::rss_kib(client.process().pid()); };
    long client_idle = client_kib(), server_idle = server.rss_kib();

    // Upload into a destination that reads nothing.
    int fd = vt::connect_loopback(up);
    ASSERT_GE(fd, 0);
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
        std::string piece = pattern(256 << 10, 7);
        while (sent < TOTAL) {
            ssize_t n = write(fd, piece.data(), piece.size());
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    });
    settled([&] { return static_cast<long>(sent.load()); });
    EXPECT_LT(sent.load(), TOTAL) << "the local program was never held back";
    EXPECT_LT(client_kib(), client_idle + 8L * 1024);
    EXPECT_LT(server.rss_kib(), server_idle + 8L * 1024);
    EXPECT_EQ(sink.bytes_received(), 0u);
    sink.resume_reading();
    EXPECT_TRUE(sink.wait_for_bytes(TOTAL, 120000)) << sink.bytes_received() << " of " << TOTAL;
    writer.join();
    close(fd);

    // Download to a local program that reads nothing for now.
    client_idle = client_kib(), server_idle = server.rss_kib();
    fd = vt::connect_loopback(down);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(source.wait_for_connections(1));
    long client_held = settled(client_kib);
    EXPECT_LT(client_held, client_idle + 8L * 1024);
    EXPECT_LT(server.rss_kib(), server_idle + 8L * 1024);
    EXPECT_TRUE(read_all(fd) == download) << "the download arrived changed";
    close(fd);
}

TEST(ClientForward, Iperf3BothDirections)
{
    uint16_t iperf_port = vt::free_port();
    auto iperf = vt::Process::start(
        "/usr/bin/iperf3", {"-s", "--forceflush", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
    ASSERT_NE(iperf, nullptr);
    ASSERT_TRUE(iperf->wait_for_stdout("Server listening", 10000));
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t fwd = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"tunnel = " + loopback(fwd) + "=" + loopback(iperf_port)},
                       {}});
    ASSERT_TRUE(client.ready());

    for (const char *reverse : {"", "-R"}) {
        std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(fwd), "-t", "2", "-J"};
        if (*reverse)
            args.push_back(reverse);
        vt::RunResult r = vt::run("/usr/bin/iperf3", args, 30000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos);
        EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    }
    iperf->stop();
}

} // namespace
