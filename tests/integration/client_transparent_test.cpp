// velnor-client's transparent TCP port behind an nftables redirect, IPv4 and
// IPv6, in a network namespace of the test's own with only its loopback:
// connections from one source address are diverted to the client, which
// finds their original destination and routes them.
#include "support/client.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Moves this process into a new network namespace with its loopback up and
// the IPv6 addresses the test uses; false when that is not allowed here.
bool own_namespace(std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root for a network namespace";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          {"-6", "addr", "add", "2001:db8::2/128", "dev", "lo", "nodad"},
          {"-6", "addr", "add", "2001:db8::3/128", "dev", "lo", "nodad"}}) {
        vt::RunResult r = vt::run("/usr/sbin/ip", args);
        if (r.status != 0) {
            *why = "ip " + args[0] + ": " + r.err;
            return false;
        }
    }
    return true;
}

// A connection from `source` to dest:port (numeric, either family); -1 on failure.
int connect_from(const std::string &source, const std::string &dest, uint16_t port)
{
    bool v6 = dest.find(':') != std::string::npos;
    sockaddr_storage from{}, to{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
        auto &f = reinterpret_cast<sockaddr_in6 &>(from);
        auto &t = reinterpret_cast<sockaddr_in6 &>(to);
        f.sin6_family = t.sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
        inet_pton(AF_INET6, dest.c_str(), &t.sin6_addr);
        t.sin6_port = htons(port);
    } else {
        auto &f = reinterpret_cast<sockaddr_in &>(from);
        auto &t = reinterpret_cast<sockaddr_in &>(to);
        f.sin_family = t.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &f.sin_addr);
        inet_pton(AF_INET, dest.c_str(), &t.sin_addr);
        t.sin_port = htons(port);
    }
    int fd = socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What comes back for "ping" ("" when the connection is closed or reset).
std::string exchange(int fd)
{
    if (fd < 0 || write(fd, "ping", 4) != 4)
        return "";
    std::string got = vt::read_exactly(fd, 4);
    close(fd);
    return got;
}

TEST(ClientTransparent, RedirectedConnectionsReachTheirOriginalDestination)
{
    std::string why;
    if (!own_namespace(&why))
        GTEST_SKIP() << why;
    vt::TcpPeer tunneled4(vt::TcpPeer::Kind::Echo, "127.0.0.2");
    vt::TcpPeer direct4(vt::TcpPeer::Kind::Echo, "127.0.0.5");
    vt::TcpPeer tunneled6(vt::TcpPeer::Kind::Echo, "2001:db8::2");
    // The server cannot reach 127.0.0.5: what arrives there came direct.
    vt::Server server({"127.0.0.1", vt::TEST_PSK, {"ipv6 = true", "deny-destinations = 127.0.0.5"}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t port = vt::free_port();
    vt::Client client({"127.0.0.1:" + std::to_string(server.port()),
                       vt::TEST_PSK,
                       {"transparent-tcp = [::]:" + std::to_string(port), "route = direct 127.0.0.5",
                        "route = block 127.0.0.6"},
                       {"-l", "verbose"}});
    ASSERT_TRUE(client.process().wait_for_stderr("Listening on :::" + std::to_string(port)))
        << client.process().stderr_text();

    // Only what the sources 127.0.0.3 and 2001:db8::3 send is diverted, so
    // neither the server's nor the client's own connections loop back.
    vt::TempDir dir;
    std::string p = std::to_string(port);
    std::ofstream(dir.path() + "/rules.nft")
        << "table inet velnor_test {\n"
        << "  chain out {\n"
        << "    type nat hook output priority -100;\n"
        << "    ip saddr 127.0.0.3 tcp dport != " << p << " redirect to :" << p << "\n"
        << "    ip6 saddr 2001:db8::3 tcp dport != " << p << " redirect to :" << p << "\n"
        << "  }\n"
        << "}\n";
    vt::RunResult nft = vt::run("/usr/sbin/nft", {"-f", dir.path() + "/rules.nft"});
    ASSERT_EQ(nft.status, 0) << nft.err;

    struct Case {
        const char *what;
        std::string source, dest;
        uint16_t port;
        const char *answer;
    };
    const Case cases[] = {
        {"IPv4 through the tunnel", "127.0.0.3", "127.0.0.2", tunneled4.port(), "ping"},
        {"IPv6 through the tunnel", "2001:db8::3", "2001:db8::2", tunneled6.port(), "ping"},
        {"IPv4 sent direct by a rule", "127.0.0.3", "127.0.0.5", direct4.port(), "ping"},
        {"IPv4 blocked by a rule", "127.0.0.3", "127.0.0.6", 9, ""},
        {"straight to the transparent port: not diverted, closed", "127.0.0.1", "127.0.0.1", port, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exchange(connect_from(c.source, c.dest, c.port)), c.answer) << c.what;
    EXPECT_EQ(tunneled4.connections(), 1u);
    EXPECT_EQ(tunneled6.connections(), 1u);
    EXPECT_EQ(direct4.connections(), 1u);
    std::string log = client.process().stderr_text();
    EXPECT_NE(log.find(" 2001:db8::2:" + std::to_string(tunneled6.port()) + " on tunnel"), std::string::npos)
        << log;
    EXPECT_NE(log.find("127.0.0.6:9 blocked by the routing rules"), std::string::npos) << log;
    EXPECT_NE(log.find("A connection to the transparent port itself (not diverted) is closed"),
              std::string::npos)
        << log;
}

} // namespace
