// velnor-client's routing rules through its SOCKS5 and HTTP fronts: the
// velnor server refuses every loopback destination, so whatever reaches a
// local peer went direct, and a refusal with the server's code went through
// the tunnel.
#include "support/client.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

std::string loopback(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// One write call with no retry: a short write counts as failure, which is enough for the few bytes
// sent here.
bool write_all(int fd, const std::string &data)
{
    return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// A SOCKS5 CONNECT to host:port by name; returns the reply code (-1: no
// reply) and leaves the connection open in *fd_out.
int socks5_connect(uint16_t socks, const std::string &host, uint16_t port, int *fd_out)
{
    // *fd_out is set before any check, so the caller gets the descriptor to close on the -1 paths
    // too.
    int fd = vt::connect_loopback(socks);
    *fd_out = fd;
    // The greeting offers one method, 0 (no authentication), and the proxy has to pick it. The
    // explicit lengths matter: without them each string would end at its zero byte.
    if (fd < 0 || !write_all(fd, std::string("\x05\x01\x00", 3)) ||
        vt::read_exactly(fd, 2) != std::string("\x05\x00", 2))
        return -1;
    std::string req("\x05\x01\x00\x03", 4);
    req += static_cast<char>(host.size());
    req += host;
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (!write_all(fd, req))
        return -1;
    // Ten bytes are a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. The cast
    // keeps a code such as 0xFF from turning into -1, which means no reply.
    std::string reply = vt::read_exactly(fd, 10);
    return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
}

// The echo through SOCKS5, or "" when the connect is not answered with success.
std::string echo_through(uint16_t socks, const std::string &host, uint16_t port)
{
    int fd = -1;
    int rep = socks5_connect(socks, host, port, &fd);
    std::string got;
    if (rep == 0 && write_all(fd, "ping"))
        got = vt::read_exactly(fd, 4);
    if (fd >= 0)
        close(fd);
    return got;
}

// Each test gets a fresh fixture with its own peer, resolver, server and files. Members are built
// in declaration order, so files has to stay ahead of list_path, which uses its path.
class ClientRoute : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body.
        ASSERT_TRUE(server.ready());
        // The temporary stream closes at the end of the statement, so the list is complete on disk
        // before a client is started. It does not name list.test yet.
        std::ofstream(list_path) << "# nothing yet\nelsewhere.test\n";
    }

    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    vt::Dnsmasq dns{std::vector<std::pair<std::string, std::string>>{{"web.home.test", "127.0.0.1"},
                                                                     {"web.list.test", "127.0.0.1"}}};
    // Through the tunnel no loopback destination can be reached.
    vt::Server server{{"127.0.0.1", vt::TEST_PSK, {"deny-destinations = loopback"}, {}}};
    vt::TempDir files;
    std::string list_path = files.path() + "/direct.list";
    uint16_t blocked = vt::refused_port();
    uint16_t refused = vt::refused_port();
};

TEST_F(ClientRoute, Socks5ConnectsGoWhereTheRulesSay)
{
    uint16_t socks = vt::free_port();
    // The long connect wait lets the server's refusal arrive before the SOCKS5 reply is sent; the
    // last case below depends on that to see code 1.
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"socks5 = " + loopback(socks), "dns = " + dns.address(), "socks5-connect-wait = 5000",
                        "route = block 127.0.0.1:" + std::to_string(blocked),
                        "route = direct 127.0.0.1:" + std::to_string(echo.port()) +
                            ", 127.0.0.1:" + std::to_string(refused) + ", .home.test",
                        "route = direct file:" + list_path},
                       {"-l", "verbose"}});
    ASSERT_TRUE(client.ready());

    struct Case {
        const char *what;
        std::string host;
        uint16_t port;
        int rep; // SOCKS5 reply code
    };
    const Case cases[] = {
        {"address rule, direct", "127.0.0.1", echo.port(), 0},
        {"domain rule, direct: the client looks the name up", "web.home.test", echo.port(), 0},
        {"blocked: not allowed by the ruleset", "127.0.0.1", blocked, 2},
        {"direct to a closed port: connection refused", "127.0.0.1", refused, 5},
        {"no rule: the tunnel, whose server refuses it", "127.0.0.2", echo.port(), 1},
    };
    for (const Case &c : cases) {
        int fd = -1;
        EXPECT_EQ(socks5_connect(socks, c.host, c.port, &fd), c.rep) << c.what;
        if (c.rep == 0) {
            // A success reply alone would not show that the stream is joined to the peer, so bytes
            // are sent round as well.
            EXPECT_TRUE(write_all(fd, "ping"));
            EXPECT_EQ(vt::read_exactly(fd, 4), "ping") << c.what;
        }
        if (fd >= 0)
            close(fd);
    }
    // Just the two cases with code 0 may have reached the peer. This has to be counted before the
    // calls below, which open more connections to it.
    EXPECT_EQ(echo.connections(), 2u);
    EXPECT_TRUE(client.process().wait_for_stderr("CONNECT 127.0.0.1:" + std::to_string(blocked) +
                                                 " blocked by the routing rules"));

    // The list file is read again on SIGHUP: the name goes direct from then on.
    EXPECT_EQ(echo_through(socks, "web.list.test", echo.port()), "");
    std::ofstream(list_path) << "list.test\n";
    client.process().signal(SIGHUP);
    // The signal is handled asynchronously; without this wait the next connect could still be
    // judged by the old rules.
    ASSERT_TRUE(client.process().wait_for_stderr("Routing rules reloaded"));
    EXPECT_EQ(echo_through(socks, "web.list.test", echo.port()), "ping");

    // A list that no longer reads keeps the rules in effect.
    std::ofstream(list_path) << "not a name!\n";
    client.process().signal(SIGHUP);
    ASSERT_TRUE(client.process().wait_for_stderr("Routing rules not reloaded: 1 problem"));
    // Had the failed reload dropped the list, this name would go to the tunnel again and give "".
    EXPECT_EQ(echo_through(socks, "web.list.test", echo.port()), "ping");
}

TEST_F(ClientRoute, HttpProxyRequestsGoWhereTheRulesSay)
{
    vt::TempDir root;
    std::ofstream(root.path() + "/index.txt") << "home page\n";
    vt::HttpServer web(root.path());
    ASSERT_TRUE(web.ready());
    uint16_t proxy = vt::free_port();
    vt::Client client({loopback(server.port()),
                       vt::TEST_PSK,
                       {"http-proxy = " + loopback(proxy), "dns = " + dns.address(),
                        "route = block 127.0.0.1:" + std::to_string(blocked),
                        "route = direct .home.test, 127.0.0.1:" + std::to_string(refused)},
                       {}});
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.process().wait_for_stderr("Listening on " + loopback(proxy)));

    // The common options go in front of the caller's. Without -f curl exits 0 on an HTTP error
    // too, so the refusals below are judged by their text and not by the exit status.
    auto curl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-sS", "--max-time", "20", "-x", "http://" + loopback(proxy)});
        return vt::run("/usr/bin/curl", args);
    };
    std::string web_port = std::to_string(web.port());
    // A plain request sent direct: the origin's answer, through a connection of its own.
    vt::RunResult get = curl({"http://web.home.test:" + web_port + "/index.txt"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "home page\n");
    // CONNECT sent direct: bytes pass both ways.
    vt::RunResult tunnel = curl({"-p", "http://web.home.test:" + web_port + "/index.txt"});
    EXPECT_EQ(tunnel.status, 0) << tunnel.err;
    EXPECT_EQ(tunnel.out, "home page\n");

    // The same rules as a script for automatic proxy configuration, fetched
    // from the proxy itself.
    vt::RunResult pac = vt::run(
        "/usr/bin/curl", {"-sS", "-i", "--max-time", "20", "http://" + loopback(proxy) + "/proxy.pac"});
    // This fetch bypasses the lambda: with no -x, the proxy is addressed as an ordinary web
    // server.
    EXPECT_EQ(pac.status, 0) << pac.err;
    EXPECT_NE(pac.out.find("Content-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos)
        << pac.out;
    EXPECT_NE(pac.out.find("dnsDomainIs(host, \".home.test\")) return \"DIRECT\";"), std::string::npos)
        << pac.out;
    // The closing brace in the expected text pins the PROXY line as the last statement, the
    // fallback once no rule has matched.
    EXPECT_NE(pac.out.find("return \"PROXY " + loopback(proxy) + "\";\n}"), std::string::npos) << pac.out;

    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *status_line;
        const char *body_part;
    };
    // The last case asks for the running web server by an address and port that no rule names.
    // Sent direct it would return the page, so a 502 shows that it took the tunnel.
    const Case cases[] = {
        {"blocked request",
         {"-i", "http://127.0.0.1:" + std::to_string(blocked) + "/"},
         "HTTP/1.1 403 Forbidden",
         "the routing rules block 127.0.0.1:"},
        {"direct to a closed port",
         {"-i", "http://127.0.0.1:" + std::to_string(refused) + "/"},
         "HTTP/1.1 502 Bad Gateway",
         "cannot be reached directly: connection refused"},
        {"through the tunnel, whose server refuses it",
         {"-i", "http://127.0.0.1:" + web_port + "/index.txt"},
         "HTTP/1.1 502 Bad Gateway",
         "the velnor server could not reach"},
    };
    for (const Case &c : cases) {
        vt::RunResult r = curl(c.args);
        // rfind with position 0 matches only at the start of the output, which -i makes the status
        // line.
        EXPECT_EQ(r.out.rfind(c.status_line, 0), 0u) << c.what << ": " << r.out;
        // Two cases share the 502 status line; the body tells a direct failure from the server's
        // refusal.
        EXPECT_NE(r.out.find(c.body_part), std::string::npos) << c.what << ": " << r.out;
    }
}

} // namespace
