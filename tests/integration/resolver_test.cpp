// The resolver as the server binary sets it up: the `dns` setting decides
// start-up, the servers in effect are logged, and DNS sockets follow the
// egress interface.
#include "support/dns.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"
#include "support/test_client.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Runs the server with different `dns` and `egress-interface` settings and judges the resolver by
// its log, its exit status and the replies a client gets. The start-up tests cover a rejected
// list, an accepted list and the fallback to the system's servers when `dns` is absent. The egress
// test goes further and resolves a name through a local DNS server, then relays to an echo peer.
// Log checks match fixed texts, many with their level and line end, so a change of wording in the
// server breaks them.
TEST(ResolverStartup, BadDnsEntryEndsStartup)
{
    const struct {
        const char *value;
        const char *message;
    } cases[] = {
        {"127.0.0.1, resolver.example", "Invalid IPv4 address: resolver.example"},
        {"[::1]", "Invalid IPv6 address: [::1]"},
        {"127.0.0.1:53", "Invalid IPv6 address: 127.0.0.1:53"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        vt::TempDir dir;
        std::string conf =
            dir.write_file("velnor-server.conf",
                           "[velnor-server]\nlisten = 127.0.0.1:" + std::to_string(vt::free_port()) +
                               "\npsk = test-psk-0123456789\ndns = " + c.value + "\n",
                           0600);
        auto server = vt::Process::start(VELNOR_SERVER_BIN, {"-c", conf}, dir.path());
        ASSERT_TRUE(server);
        EXPECT_EQ(server->wait_exit(30000), 1);
        std::string err = server->stderr_text();
        EXPECT_NE(err.find(std::string("[server_main] <ERR> ") + c.message + "\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("Effective"), std::string::npos) << err;
        EXPECT_EQ(err.find("Start velnor server"), std::string::npos) << err;
    }
}

// Positions of `lines` in `text`, in order; fails the test for a missing one.
void expect_in_order(const std::string &text, const std::vector<std::string> &lines)
{
    // Each search starts where the last match ended, so a line that occurs only earlier in the
    // text counts as missing, and a line listed twice must occur twice.
    size_t from = 0;
    for (const auto &line : lines) {
        size_t at = text.find(line, from);
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // carries on.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        from = at + line.size();
    }
}

TEST(ResolverStartup, GoodListLogsServersInOrder)
{
    vt::ServerOptions o;
    // The text after "::1 " is ignored and the empty entry between the two commas is skipped,
    // which leaves three servers and thus exactly three "Effective" lines.
    o.extra_lines = {"dns = 127.0.0.5, ::1 comment,,127.0.0.6"};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    std::string err = server.process().stderr_text();
    expect_in_order(err, {"[server_main] <NOTIFY> Effective IPv4 DNS: 127.0.0.5\n",
                          "[server_main] <NOTIFY> Effective IPv6 DNS: ::1\n",
                          "[server_main] <NOTIFY> Effective IPv4 DNS: 127.0.0.6\n", "Start velnor server"});
    EXPECT_EQ(server.process().count_stderr("Effective"), 3u) << err;
}

TEST(ResolverStartup, WithoutDnsTheSystemServersAreLogged)
{
    std::vector<std::string> expected;
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::istringstream words(line);
        std::string key, address;
        // Blank lines and keywords without a value fail the extraction. Addresses with a zone,
        // such as fe80::1%eth0, are left out of the expected lines.
        if (words >> key >> address && key == "nameserver" && address.find('%') == std::string::npos)
            expected.push_back(std::string(address.find(':') == std::string::npos ? "Effective IPv4 DNS: "
                                                                                  : "Effective IPv6 DNS: ") +
                               address + "\n");
    }
    vt::Server server;
    ASSERT_TRUE(server.ready());
    std::string err = server.process().stderr_text();
    // Holds even if the loop above collected nothing, in which case the checks below would pass
    // without testing anything.
    EXPECT_GE(server.process().count_stderr("Effective IPv"), 1u) << err;
    for (const auto &e : expected)
        EXPECT_NE(err.find(e), std::string::npos) << e << err;
}

// Lookups go through DNS sockets bound to the egress interface: on "lo" the
// name resolves and the tunnel connects; on an interface that does not exist
// every DNS socket is refused with a WARN line and the lookup fails.
TEST(ResolverEgress, DnsSocketsFollowTheEgressInterface)
{
    // The name resolves to the loopback address, where the echo peer is reached by its port; both
    // cases share this DNS server and peer.
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}});
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    const struct {
        const char *interface;
        const char *log_line;
        bool resolves;
    } cases[] = {
        {"lo", "<VERBOSE> DNS socket bound to interface lo\n", true},
        {"vnnoif0", "<WARN> Failed to bind DNS socket to interface vnnoif0\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interface);
        vt::ServerOptions o;
        // The line for a bound socket is logged at VERBOSE, so the first case needs this level to
        // see it.
        o.args = {"-l", "verbose"};
        o.extra_lines = {"dns = " + dns.address(), std::string("egress-interface = ") + c.interface};
        vt::Server server(o);
        ASSERT_TRUE(server.ready());
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.connected());
        // The payload goes out with the request, before the name is resolved; if the tunnel
        // connects, the peer echoes "hi" after the reply.
        ASSERT_TRUE(client.send(vt::TestClient::request(1, "a.test", echo.port()) + "hi"));
        auto reply = client.read_reply(30000);
        // Both cases need a reply: a failed lookup is reported to the client as type 2 with a
        // message, not by a bare close.
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(server.process().wait_for_stderr(c.log_line)) << server.process().stderr_text();
        if (c.resolves) {
            EXPECT_EQ(reply->type, 0);
            std::string echoed;
            EXPECT_TRUE(client.read_exact(2, echoed));
            EXPECT_EQ(echoed, "hi");
            EXPECT_EQ(server.process().count_stderr("Failed to bind DNS socket"), 0u);
        } else {
            EXPECT_EQ(reply->type, 2);
            EXPECT_EQ(reply->message, "DNS Failed");
            EXPECT_EQ(server.process().count_stderr("DNS socket bound"), 0u);
        }
    }
}

} // namespace
