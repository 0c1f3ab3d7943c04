// Destination rules against the real server: connects, UDP relay datagrams and
// QUIC flows to refused addresses (literal, IPv4-mapped, or a name that
// resolves to one) never reach their peer, allowed ones still do, and each
// refusal is counted by command. The peers listen on loopback, so the rules
// deny loopback and allow one port back.
#include "support/dns.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

namespace
{

using vt::Bytes;
using vt::frame_to;
using vt::frame_to_name;

constexpr uint8_t CONNECT = 1;
constexpr uint8_t CONNECT_REUSE = 5;
const std::string PSK = "test-psk-0123456789";
const std::string DENIED = "destination denied by server rules";

std::string denied_series(const char *command)
{
    return std::string("velnor_destinations_denied_total{command=\"") + command + "\"}";
}

// Scrapes until `series` reaches `value` (bounded); returns the last value seen.
double wait_for_sample(uint16_t port, const std::string &series, double value)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    double seen = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = vt::sample(vt::scrape(port), series);
        if (seen >= value)
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
}

// A server that denies loopback (and the addresses that reach it) but one
// port, with metrics and the test's DNS.
struct Rules {
    uint16_t metrics = vt::free_port();
    vt::ServerOptions options(const std::string &dns, uint16_t allowed_port) const
    {
        vt::ServerOptions o;
        o.psk = PSK;
        o.args = {"-l", "verbose"};
        o.extra_lines = {"ipv6 = true", "dns = " + dns, "metrics = 127.0.0.1:" + std::to_string(metrics),
                         "deny-destinations = loopback, unspecified",
                         "allow-destinations = 127.0.0.1:" + std::to_string(allowed_port)};
        return o;
    }
};

// Sends a connect request and expects the refusal reply, then the close.
void expect_refused(vt::Server &server, uint8_t command, const std::string &host, uint16_t port)
{
    SCOPED_TRACE(host + ":" + std::to_string(port));
    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(
        client.send(vt::TestClient::request(command, host, port, "alice") + "GET / HTTP/1.0\r\n\r\n"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 2);
    EXPECT_EQ(reply->code, 255);
    EXPECT_EQ(reply->message, DENIED);
    EXPECT_TRUE(client.wait_closed());
}

TEST(DestinationRules, ConnectToADeniedAddressGetsTheErrorReplyAndReachesNobody)
{
    vt::TcpPeer denied{vt::TcpPeer::Kind::Echo};
    vt::TcpPeer allowed{vt::TcpPeer::Kind::Echo};
    vt::Dnsmasq dns({{"peer.test", "127.0.0.1"}, {"zero.test", "0.0.0.0"}});
    Rules rules;
    vt::Server server(rules.options(dns.address(), allowed.port()));
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.process().wait_for_stderr("Destination rules: 4 blocks denied, 1 allowed"));

    // The literal, the IPv4-mapped form, the unspecified address (Linux
    // connects it to the host itself), and names resolving to them.
    expect_refused(server, CONNECT, "127.0.0.1", denied.port());
    expect_refused(server, CONNECT_REUSE, "::ffff:127.0.0.1", denied.port());
    expect_refused(server, CONNECT, "0.0.0.0", denied.port());
    expect_refused(server, CONNECT, "peer.test", denied.port());
    expect_refused(server, CONNECT_REUSE, "zero.test", denied.port());
    // The allowed port of the same address, by name and literal, is served.
    for (const char *host : {"peer.test", "127.0.0.1"}) {
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, host, allowed.port()) + "hello"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 0) << host;
        std::string echoed;
        ASSERT_TRUE(client.read_exact(5, echoed));
        EXPECT_EQ(echoed, "hello");
    }
    EXPECT_EQ(wait_for_sample(rules.metrics, denied_series("connect"), 5), 5);
    EXPECT_EQ(denied.connections(), 0u);
    EXPECT_EQ(allowed.connections(), 2u);
    auto samples = vt::scrape(rules.metrics);
    EXPECT_EQ(vt::sample(samples, "velnor_error_replies_total{code=\"255\"}"), 5);
    EXPECT_EQ(vt::sample(samples, "velnor_outgoing_connects_total"), 2);
    // Logged once for a burst: the first refusal names its destination.
    EXPECT_TRUE(server.process().wait_for_stderr(
        "[destination_rules] <WARN> Refused by the destination rules: connect to 127.0.0.1:" +
        std::to_string(denied.port())));
    EXPECT_LT(server.process().count_stderr("Refused by the destination rules"), 5u);
}

// UDP echo peers on one loopback address: one port denied, one allowed.
class DestinationRulesUdp : public testing::Test
{
  protected:
    vt::UdpEcho denied{"127.0.0.1"};
    vt::UdpEcho allowed{"127.0.0.1"};
    vt::Dnsmasq dns{{"peer.test", "127.0.0.1"}};
    Rules rules;
};

TEST_F(DestinationRulesUdp, RelayDropsDatagramsToDeniedAddressesAndEchoesAllowedOnes)
{
    vt::Server server(rules.options(dns.address(), allowed.port()));
    ASSERT_TRUE(server.ready());
    vt::RelayClient client(server.host(), server.port(), PSK, "alice");
    ASSERT_TRUE(client.ok());

    // An address, its mapped form, and a name twice: once queued behind the
    // lookup, once from the cached result.
    ASSERT_TRUE(client.send_frames({frame_to("127.0.0.1", denied.port(), vt::bytes("one")),
                                    frame_to("::ffff:127.0.0.1", denied.port(), vt::bytes("two")),
                                    frame_to_name("peer.test", denied.port(), vt::bytes("three"))}));
    EXPECT_EQ(wait_for_sample(rules.metrics, denied_series("udp"), 3), 3);
    ASSERT_TRUE(client.send_frame(frame_to_name("peer.test", denied.port(), vt::bytes("four"))));
    EXPECT_EQ(wait_for_sample(rules.metrics, denied_series("udp"), 4), 4);

    for (const Bytes &frame : {frame_to("127.0.0.1", allowed.port(), vt::bytes("ok")),
                               frame_to_name("peer.test", allowed.port(), vt::bytes("ok"))}) {
        ASSERT_TRUE(client.send_frame(frame));
        auto reply = client.read_reply(2);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->data, vt::bytes("ok"));
    }
    EXPECT_EQ(denied.datagrams(), 0u);
    EXPECT_EQ(allowed.datagrams(), 2u);
    EXPECT_TRUE(server.process().wait_for_stderr(
        "Refused by the destination rules: UDP datagram to 127.0.0.1:" + std::to_string(denied.port())));
}

TEST_F(DestinationRulesUdp, QuicFlowToADeniedAddressGetsNothing)
{
    vt::Server server(rules.options(dns.address(), allowed.port()));
    ASSERT_TRUE(server.ready());

    vt::QuicClient client(server.host(), server.port());
    ASSERT_TRUE(
        client.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", denied.port(), vt::quic_packet("one"))));
    EXPECT_EQ(wait_for_sample(rules.metrics, denied_series("quic"), 1), 1);
    // The flow was dropped: its packets find no context and go nowhere.
    ASSERT_TRUE(client.send(vt::quic_packet("two")));
    ASSERT_TRUE(client.send(
        vt::QuicClient::init_datagram(PSK, "peer.test", denied.port(), vt::quic_packet("three"))));
    EXPECT_EQ(wait_for_sample(rules.metrics, denied_series("quic"), 2), 2);

    // The same client then opens an allowed flow.
    ASSERT_TRUE(client.send(
        vt::QuicClient::init_datagram(PSK, "peer.test", allowed.port(), vt::quic_packet("four"))));
    auto got = client.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, vt::quic_packet("four"));
    EXPECT_EQ(denied.datagrams(), 0u);
    EXPECT_EQ(allowed.datagrams(), 1u);
}

// A list that names something it cannot read: --check names each bad item
// with its line, and start-up ends rather than serve without the rules.
TEST(DestinationRules, BadListIsReportedByCheckWithItsLineAndStopsStartUp)
{
    vt::TempDir dir;
    std::string path = dir.write_file("c.conf",
                                      "[velnor-server]\nlisten = 127.0.0.1:7000\npsk = k\n"
                                      "deny-destinations = loopback, localhost, 10.0.0.1/8\n"
                                      "allow-destinations = [::1]:80-\n",
                                      0600);
    auto check = vt::Process::start(VELNOR_SERVER_BIN, {"--check", "-c", "c.conf"}, dir.path());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->wait_exit(30000), 1);
    EXPECT_EQ(
        check->stdout_text(),
        "c.conf:4: deny-destinations: 'localhost': not an address, a block or a named set (loopback, "
        "private, link-local, multicast, unspecified, cgnat); the server does not start\n"
        "c.conf:4: deny-destinations: '10.0.0.1/8': the address has bits set past its prefix length; the "
        "server does not start\n"
        "c.conf:5: allow-destinations: '[::1]:80-': the port range is not FIRST-LAST with numbers from 0 "
        "to 65535; the server does not start\n"
        "c.conf: 3 problems\n");

    auto start = vt::Process::start(VELNOR_SERVER_BIN, {"-c", path}, dir.path());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->wait_exit(30000), 1);
    std::string err = start->stderr_text();
    EXPECT_NE(err.find("<ERR> Parameter 'deny-destinations': 'localhost': not an address"), std::string::npos)
        << err;
    EXPECT_NE(
        err.find("<ERR> The destination rules could not be read; the server does not start without them."),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("Start velnor"), std::string::npos) << err;
}

std::string read_source(const std::string &relative)
{
    std::ifstream in(std::string(VELNOR_TEST_DATA) + "/../../" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The `deny-destinations` line of a file shipped to users.
std::string shipped_deny_line(const std::string &relative)
{
    std::istringstream in(read_source(relative));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("deny-destinations", 0) == 0)
            return line;
    return "";
}

// The walkthrough that asked for the rules: with the rules the package and
// the example file ship, the server's own metrics endpoint and the cloud
// metadata address are out of a client's reach.
TEST(DestinationRules, ShippedDefaultsRefuseTheServersOwnMetricsAndInstanceMetadata)
{
    std::string line = shipped_deny_line("examples/velnor-server.conf");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(read_source("packaging/debian/postinst").find(line), std::string::npos)
        << "the package's first configuration sets: " << line;

    vt::Dnsmasq dns({{"metadata.test", "169.254.169.254"}, {"localhost.test", "127.0.0.1"}});
    uint16_t metrics = vt::free_port();
    vt::ServerOptions o;
    o.psk = PSK;
    o.extra_lines = {"ipv6 = true", "dns = " + dns.address(),
                     "metrics = 127.0.0.1:" + std::to_string(metrics), line};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(vt::http_get("127.0.0.1", metrics, "/metrics")->status, 200);

    for (const char *host : {"127.0.0.1", "localhost.test", "::1", "0.0.0.0", "::ffff:127.0.0.1"})
        expect_refused(server, CONNECT, host, metrics);
    expect_refused(server, CONNECT, "169.254.169.254", 80);
    expect_refused(server, CONNECT, "metadata.test", 80);
    EXPECT_EQ(wait_for_sample(metrics, denied_series("connect"), 7), 7);
}

} // namespace
