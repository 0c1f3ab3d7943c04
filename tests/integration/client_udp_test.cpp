// velnor-client UDP paths with real programs on loopback: dig through a
// `udp-tunnel`, DNS through SOCKS5 UDP ASSOCIATE (a SOCKS5 UDP peer of our
// own), and an HTTP/3 download between ngtcp2's example client and server
// through a `quic-tunnel`.
#include "support/client.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string loopback(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// A DNS query for `name`, type A, recursion desired.
std::string dns_query(const std::string &name, uint16_t id)
{
    std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q += static_cast<char>(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string("\0\0\x01\0\x01", 5);
    return q;
}

// The A record of a response to dns_query (one answer, no EDNS): its last 4
// bytes, as text; empty when the response does not fit.
std::string dns_answer(const std::string &response, uint16_t id)
{
    if (response.size() < 12 + 4 || static_cast<uint8_t>(response[0]) != id >> 8 ||
        static_cast<uint8_t>(response[1]) != (id & 0xff) || response[7] == 0)
        return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, response.data() + response.size() - 4, text, sizeof text);
    return text;
}

TEST(ClientUdpTunnel, DigThroughLiteralAndNamedDestinations)
{
    vt::Dnsmasq dnsmasq({{"a.test", "10.1.2.3"}});
    // The forward's destination by name: the server resolves it with dnsmasq itself.
    vt::Dnsmasq names({{"dns.test", dnsmasq.address()}});
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {"dns = " + names.address()}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t by_address = vt::free_port();
    uint16_t by_name = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"udp-tunnel = " + loopback(by_address) + "=" + dnsmasq.address() + ":53",
                        "udp-tunnel = " + loopback(by_name) + "=dns.test:53"},
                       {}});
    ASSERT_TRUE(client.ready());

    for (uint16_t port : {by_address, by_name}) {
        for (int i = 0; i < 2; i++) { // the second query uses the flow the first one opened
            vt::RunResult r = vt::run(
                "/usr/bin/dig",
                {"@127.0.0.1", "-p", std::to_string(port), "a.test", "A", "+short", "+time=5", "+tries=2"},
                30000);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "10.1.2.3\n") << "port " << port;
        }
    }
}

// A minimal SOCKS5 UDP client: associate, then send datagrams with SOCKS5 headers.
class Socks5Udp
{
  public:
    // `name_source`: the request names the address and port of the UDP
    // socket (bound before asking); otherwise 0.0.0.0:0.
    explicit Socks5Udp(uint16_t socks_port, bool name_source = false)
    {
        control_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(socks_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t source_len = sizeof source;
        if (bind(udp_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
            getsockname(udp_, reinterpret_cast<sockaddr *>(&source), &source_len) != 0 ||
            connect(control_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        char hello[] = "\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00";
        if (name_source) {
            memcpy(hello + 7, &source.sin_addr, 4);
            memcpy(hello + 11, &source.sin_port, 2);
        }
        if (write(control_, hello, sizeof hello - 1) != sizeof hello - 1)
            return;
        unsigned char reply[2 + 10];
        size_t got = 0;
        while (got < sizeof reply) {
            ssize_t n = read(control_, reply + got, sizeof reply - got);
            if (n <= 0)
                return;
            got += static_cast<size_t>(n);
        }
        if (reply[0] != 5 || reply[1] != 0 || reply[3] != 0 || reply[5] != 1)
            return;
        relay_.sin_family = AF_INET;
        memcpy(&relay_.sin_addr, reply + 6, 4);
        memcpy(&relay_.sin_port, reply + 10, 2);
        ok_ = true;
    }
    ~Socks5Udp()
    {
        close(control_);
        if (udp_ >= 0)
            close(udp_);
    }
    bool ok() const { return ok_; }

    // Sends to the association from another port of this host.
    void send_from_other_port(const std::string &ip, uint16_t port, const std::string &payload)
    {
        int own = udp_;
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        send_to_address(ip, port, payload);
        close(udp_);
        udp_ = own;
    }
    void send_to_address(const std::string &ip, uint16_t port, const std::string &payload)
    {
        std::string d("\0\0\0\x01", 4);
        in_addr addr;
        inet_pton(AF_INET, ip.c_str(), &addr);
        d.append(reinterpret_cast<const char *>(&addr), 4);
        d += static_cast<char>(port >> 8);
        d += static_cast<char>(port & 0xff);
        send(d + payload);
    }
    void send_to_name(const std::string &name, uint16_t port, const std::string &payload)
    {
        std::string d("\0\0\0\x03", 4);
        d += static_cast<char>(name.size());
        d += name;
        d += static_cast<char>(port >> 8);
        d += static_cast<char>(port & 0xff);
        send(d + payload);
    }
    void send(const std::string &d)
    {
        sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&relay_), sizeof relay_);
    }
    // The next datagram's sender ("ip:port") and payload; empty on timeout.
    std::pair<std::string, std::string> receive()
    {
        char buf[65536];
        ssize_t n = recv(udp_, buf, sizeof buf, 0);
        if (n < 10 || buf[3] != 1)
            return {};
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, buf + 4, ip, sizeof ip);
        uint16_t port =
            static_cast<uint16_t>(static_cast<uint8_t>(buf[8]) << 8 | static_cast<uint8_t>(buf[9]));
        return {std::string(ip) + ":" + std::to_string(port),
                std::string(buf + 10, static_cast<size_t>(n) - 10)};
    }

  private:
    int control_ = -1;
    int udp_ = -1;
    sockaddr_in relay_{};
    bool ok_ = false;
};

TEST(ClientSocks5Udp, DnsQueriesByAddressAndByName)
{
    vt::Dnsmasq dnsmasq({{"a.test", "10.1.2.3"}, {"dns.test", "127.0.0.1"}});
    vt::UdpEcho echo;
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {"dns = " + dnsmasq.address()}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(server.port()), vt::TEST_PSK, {"socks5 = " + loopback(socks)}, {}});
    ASSERT_TRUE(client.ready());

    Socks5Udp assoc(socks);
    ASSERT_TRUE(assoc.ok());
    assoc.send_to_address(dnsmasq.address(), 53, dns_query("a.test", 0x1234));
    auto [from, answer] = assoc.receive();
    EXPECT_EQ(from, dnsmasq.address() + ":53");
    EXPECT_EQ(dns_answer(answer, 0x1234), "10.1.2.3");

    // By name: the server resolves dns.test to 127.0.0.1, where the echo peer listens.
    std::string big(3000, 'z');
    assoc.send_to_name("dns.test", echo.port(), big);
    auto [echo_from, echoed] = assoc.receive();
    EXPECT_EQ(echo_from, loopback(echo.port()));
    EXPECT_EQ(echoed, big);

    // A fragment is dropped; the association goes on.
    assoc.send(std::string("\0\0\x01\x01\x7f\0\0\x01\0\x35", 10) + "frag");
    assoc.send_to_address("127.0.0.1", echo.port(), "after");
    EXPECT_EQ(assoc.receive().second, "after");
}

// Another program of the same host cannot use an association: with a named
// source only that port is heard; without one, the first port that sends.
// Each stray datagram goes out first, so had it been relayed the echo peer
// would have seen it before the owner's.
TEST(ClientSocks5Udp, OnlyTheAssociationsSourceIsHeard)
{
    vt::UdpEcho echo;
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(server.port()), vt::TEST_PSK, {"socks5 = " + loopback(socks)}, {}});
    ASSERT_TRUE(client.ready());

    size_t relayed = 0;
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named source" : "first sender");
        Socks5Udp assoc(socks, named);
        ASSERT_TRUE(assoc.ok());
        if (named)
            assoc.send_from_other_port("127.0.0.1", echo.port(), "stray before");
        assoc.send_to_address("127.0.0.1", echo.port(), "mine");
        EXPECT_EQ(assoc.receive().second, "mine");
        assoc.send_from_other_port("127.0.0.1", echo.port(), "stray after");
        assoc.send_to_address("127.0.0.1", echo.port(), "mine again");
        EXPECT_EQ(assoc.receive().second, "mine again");
        relayed += 2;
        EXPECT_EQ(echo.datagrams(), relayed);
    }
    // One WARN per association that a stray sender tried (the named one's
    // two strays make one); a second stray datagram is not one more.
    EXPECT_EQ(client.process().count_stderr("<WARN> Datagram from 127.0.0.1 is not from the association's "
                                            "client; dropped"),
              1u);
    {
        Socks5Udp assoc(socks, false);
        ASSERT_TRUE(assoc.ok());
        assoc.send_to_address("127.0.0.1", echo.port(), "mine");
        EXPECT_EQ(assoc.receive().second, "mine");
        assoc.send_from_other_port("127.0.0.1", echo.port(), "stray 1");
        assoc.send_from_other_port("127.0.0.1", echo.port(), "stray 2");
        assoc.send_to_address("127.0.0.1", echo.port(), "mine again");
        EXPECT_EQ(assoc.receive().second, "mine again");
    }
    EXPECT_EQ(client.process().count_stderr("<WARN> Datagram from another port of the client; dropped"), 2u);
}

TEST(ClientQuicTunnel, Http3DownloadThroughTheQuicProxy)
{
    vt::TempDir dir;
    std::string www = dir.path() + "/www";
    std::string dl = dir.path() + "/dl";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dl.c_str(), 0755), 0);
    vt::write_random_file(www + "/one.bin", 1u << 20, 3);
    std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
    vt::RunResult gen = vt::run("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                     "ec_paramgen_curve:prime256v1", "-keyout", key, "-out",
                                                     cert, "-days", "1", "-nodes", "-subj", "/CN=localhost"});
    ASSERT_EQ(gen.status, 0) << gen.err;

    uint16_t quic_port = vt::free_port();
    auto h3 = vt::Process::start("/usr/sbin/gtlsserver",
                                 {"-q", "-d", www, "127.0.0.1", std::to_string(quic_port), key, cert});
    ASSERT_NE(h3, nullptr);
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {}, {"-l", "info"}});
    ASSERT_TRUE(server.ready());
    uint16_t local = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"quic-tunnel = " + loopback(local) + "=" + loopback(quic_port)},
                       {}});
    ASSERT_TRUE(client.ready());

    vt::RunResult r =
        vt::run("/usr/bin/gtlsclient",
                {"-q", "--exit-on-all-streams-close", "--timeout=20s", "--download=" + dl, "127.0.0.1",
                 std::to_string(local), "https://" + loopback(quic_port) + "/one.bin"},
                60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(vt::sha256_file(dl + "/one.bin"), vt::sha256_file(www + "/one.bin"));
    // The flow went through the QUIC proxy, not around it.
    EXPECT_NE(server.process().stderr_text().find("QUIC proxy from user <none> -> 127.0.0.1:" +
                                                  std::to_string(quic_port)),
              std::string::npos);
    h3->stop();
}

} // namespace
