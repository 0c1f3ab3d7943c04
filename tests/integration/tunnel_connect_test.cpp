// Connect requests: payload placement, bulk data both ways, failure replies,
// IPv6 destinations and the egress interface.
#include "support/dns.h"
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>

namespace
{

// Each test starts a server that resolves names through a local DNS server, then sends one connect
// request per client connection. Reply type 0 means connected, and the client then compares what
// the echo peer returns with what it sent; type 2 carries an error code and message, and the
// connection closes. Several checks also read the server's log, either waiting for a line or
// counting lines that must not appear.
constexpr uint8_t CONNECT = 1;
// Used for the bulk transfer, where the client ends its stream and then expects the server's end
// of stream.
constexpr uint8_t CONNECT_REUSE = 5;

// Extra lines are configuration lines and come before the dns line. The log level is verbose
// because the tests match log text.
vt::ServerOptions options(const std::string &dns, std::vector<std::string> extra = {})
{
    vt::ServerOptions o;
    o.args = {"-l", "verbose"};
    o.extra_lines = std::move(extra);
    o.extra_lines.push_back("dns = " + dns);
    return o;
}

class TunnelConnect : public testing::Test
{
  protected:
    // Built anew for each test, so the echo peer's byte count starts at zero. "v6only.test" has
    // just an IPv6 address, and "nx.test", used below, has no entry.
    vt::Dnsmasq dns{
        std::vector<std::pair<std::string, std::string>>{{"a.test", "127.0.0.1"}, {"v6only.test", "::1"}}};
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
};

TEST_F(TunnelConnect, PayloadInTheRequestBatchOrAfterItReachesTheDestination)
{
    vt::Server server(options(dns.address()));
    ASSERT_TRUE(server.ready());
    struct Case {
        const char *host;
        bool payload_with_request;
    };
    // A literal address skips the lookup while a name needs one, so the two hosts give early
    // payload different waits before the destination is connected.
    const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.1", false}, {"a.test", true}, {"a.test", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.payload_with_request ? " with payload" : " payload after"));
        vt::TestClient client(server.host(), server.port());
        std::string request = vt::TestClient::request(CONNECT, c.host, echo.port(), "alice");
        if (c.payload_with_request) {
            ASSERT_TRUE(client.send(request + "first bytes"));
        } else {
            ASSERT_TRUE(client.send(request));
            // Sent without waiting for the reply, so this payload too may reach the server while
            // it is still resolving or connecting, and must be kept until then.
            ASSERT_TRUE(client.send("first bytes"));
        }
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 0);
        std::string echoed;
        ASSERT_TRUE(client.read_exact(11, echoed));
        EXPECT_EQ(echoed, "first bytes");
    }
    // The log shows the name as requested, not the address it resolved to.
    EXPECT_TRUE(server.process().wait_for_stderr("CONNECT command from user alice -> a.test:" +
                                                 std::to_string(echo.port())));
}

TEST_F(TunnelConnect, SixteenMebibytesEachWayArriveIntactAndInOrder)
{
    vt::Server server(options(dns.address()));
    ASSERT_TRUE(server.ready());
    std::string data(16 << 20, '\0');
    std::mt19937_64 rng(42);
    // Random data makes lost, repeated or swapped blocks visible, which zeros would hide. The
    // fixed seed repeats the same bytes on each run, and the size is a multiple of 8, so no tail
    // stays unfilled.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT_REUSE, "a.test", echo.port())));
    ASSERT_TRUE(client.send_bulk(data));
    auto reply = client.read_reply(60000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 0);
    std::string echoed;
    ASSERT_TRUE(client.read_exact(data.size(), echoed, 120000));
    // Compared as a bool so that a mismatch doesn't print both 16 MiB strings.
    EXPECT_TRUE(echoed == data) << "echoed bytes differ";
    ASSERT_TRUE(client.send_eof());
    EXPECT_TRUE(client.read_eof(30000));
    // The totals count payload alone: 16 * 1048576 = 16777216 each way, without the request or the
    // reply.
    EXPECT_TRUE(server.process().wait_for_stderr(" -> a.test. UP: 16777216. DOWN: 16777216"));
}

struct Failure {
    const char *name;
    std::vector<std::string> extra;
    std::string host;
    // True aims the request at a port that refuses connections, false at the echo peer, which must
    // then stay untouched.
    bool refused_port;
    int code;
    std::string message;
};

TEST_F(TunnelConnect, FailuresAreAnsweredWithAnErrorReplyAndTheTunnelCloses)
{
    // With IPv6 off, a name that has only an IPv6 address gets the same answer as one that doesn't
    // exist.
    const Failure failures[] = {
        {"refused", {}, "127.0.0.1", true, 6, "connection refused"},
        {"no such name", {}, "nx.test", false, 100, "DNS Failed"},
        {"IPv6-only name with ipv6 off", {"ipv6 = false"}, "v6only.test", false, 100, "DNS Failed"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        // A server per case, since the extra lines are part of its configuration.
        vt::Server server(options(dns.address(), f.extra));
        ASSERT_TRUE(server.ready());
        vt::TestClient client(server.host(), server.port());
        uint16_t port = f.refused_port ? vt::refused_port() : echo.port();
        ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, f.host, port) + "data"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 2);
        EXPECT_EQ(reply->code, f.code);
        EXPECT_EQ(reply->message, f.message);
        EXPECT_TRUE(client.wait_closed());
        // Checked after the close, when nothing more can arrive: the error reply is the last thing
        // sent, and "data" is not returned.
        EXPECT_EQ(client.unread(), 0u);
        // The peer is shared by all cases, so this count covers the earlier ones too.
        EXPECT_EQ(echo.bytes_received(), 0u);
        // A name that does not exist is an answer, not a resolver failure.
        EXPECT_EQ(server.process().count_stderr("DNS error"), 0u);
    }
}

TEST_F(TunnelConnect, IPv6DestinationIsReachedWhenEnabled)
{
    vt::TcpPeer echo6(vt::TcpPeer::Kind::Echo, "::1");
    vt::Server server(options(dns.address(), {"ipv6 = true"}));
    ASSERT_TRUE(server.ready());
    for (const char *host : {"v6only.test", "::1"}) {
        SCOPED_TRACE(host);
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, host, echo6.port()) + "over six"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 0);
        std::string echoed;
        ASSERT_TRUE(client.read_exact(8, echoed));
        EXPECT_EQ(echoed, "over six");
    }
}

TEST_F(TunnelConnect, EgressInterfaceBindsOrWarnsAndStillConnects)
{
    struct Case {
        const char *interface;
        // Worked out at run time for "lo": root expects no warning, other users do.
        bool expect_warning;
        const char *reason;
    };
    // Binding to a device needs privileges; without them "lo" warns too.
    const Case cases[] = {{"lo", geteuid() != 0, ": Operation not permitted"},
                          {"velnor-none0", true, ": No such device"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interface);
        vt::Server server(options(dns.address(), {std::string("egress-interface = ") + c.interface}));
        ASSERT_TRUE(server.ready());
        vt::TestClient client(server.host(), server.port());
        // A literal address needs no DNS socket (which a bad interface would refuse).
        ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, "127.0.0.1", echo.port()) + "via egress"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        // A failed bind to the interface is not fatal: the reply is still a success and the data
        // still flows.
        EXPECT_EQ(reply->type, 0);
        std::string echoed;
        ASSERT_TRUE(client.read_exact(10, echoed));
        EXPECT_EQ(echoed, "via egress");
        // Kept without the reason, so that the count of zero rules out a warning for whatever
        // cause. By then the echo has come back, so the bind attempt is already past.
        std::string warning = std::string("<WARN> Failed to bind socket to interface ") + c.interface;
        if (c.expect_warning)
            EXPECT_TRUE(server.process().wait_for_stderr(warning + c.reason));
        else
            EXPECT_EQ(server.process().count_stderr(warning), 0u);
    }
}

} // namespace
