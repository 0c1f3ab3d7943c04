// velnor-client's DNS server with dig: through the tunnel to the upstream,
// direct to the client's own resolver for names the rules send direct,
// NXDOMAIN for blocked ones, UDP and TCP, and answers served from the cache
// once the way out is gone.
#include "support/client.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/process.h"
#include "support/server.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Records = std::vector<std::pair<std::string, std::string>>;

TEST(ClientDns, AnswersThroughTheTunnelDirectOrNotAsTheRulesSay)
{
    // The upstream knows *.test but not the LAN's names; the LAN's resolver
    // knows only those. Whoever answered tells which way a query went.
    vt::Dnsmasq upstream(Records{{"--local-ttl=300", ""},
                                 {"web.test", "192.0.2.10"},
                                 {"web2.test", "192.0.2.11"},
                                 {"ads.test", "192.0.2.66"}});
    vt::Dnsmasq lan(Records{{"nas.lan.test", "192.168.1.20"}, {"nas2.lan.test", "192.168.1.21"}});
    vt::Server server;
    ASSERT_TRUE(server.ready());
    std::string port = std::to_string(vt::free_port());
    vt::Client client({"127.0.0.1:" + std::to_string(server.port()),
                       vt::TEST_PSK,
                       {"dns-listen = 127.0.0.1:" + port, "dns-upstream = " + upstream.address(),
                        "dns = " + lan.address(), "route = direct .lan.test", "route = block ads.test"},
                       {"-l", "verbose"}});
    ASSERT_TRUE(client.process().wait_for_stderr("Listening on 127.0.0.1:" + port + " for DNS"))
        << client.process().stderr_text();

    auto dig = [&](const std::string &name, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"@127.0.0.1", "-p", port, "+tries=1", "+time=3", name};
        args.insert(args.end(), more.begin(), more.end());
        return vt::run("/usr/bin/dig", args).out;
    };
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> more;
        std::string expected; // +short output
    };
    const Case up[] = {
        {"through the tunnel, UDP", "web.test", {"+short"}, "192.0.2.10\n"},
        {"through the tunnel, TCP", "web.test", {"+short", "+tcp"}, "192.0.2.10\n"},
        {"direct: the LAN's resolver", "nas.lan.test", {"+short"}, "192.168.1.20\n"},
        {"blocked", "ads.test", {"+short"}, ""},
    };
    for (const Case &c : up)
        EXPECT_EQ(dig(c.name, c.more), c.expected) << c.what;
    EXPECT_NE(dig("ads.test").find("status: NXDOMAIN"), std::string::npos);
    EXPECT_TRUE(client.process().wait_for_stderr("nas.lan.test asked directly"));

    // Without the velnor server nothing reaches the upstream any more, but
    // cached answers and direct names still come.
    server.process().stop();
    const Case down[] = {
        {"from the cache", "web.test", {"+short"}, "192.0.2.10\n"},
        {"from the cache over TCP", "web.test", {"+short", "+tcp"}, "192.0.2.10\n"},
        {"not cached: only the tunnel leads to the upstream", "web2.test", {"+short"}, ""},
        {"direct", "nas2.lan.test", {"+short"}, "192.168.1.21\n"},
    };
    for (const Case &c : down)
        EXPECT_EQ(dig(c.name, c.more).find(c.expected.empty() ? "192.0.2" : c.expected) != std::string::npos,
                  !c.expected.empty())
            << c.what;
}

} // namespace
