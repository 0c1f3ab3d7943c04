// SIGHUP reloads the configuration of a serving server: a broken file is
// refused whole and the running configuration goes on; a good one puts the
// destination rules and budgets into effect for new requests while open
// tunnels relay on, and keys that need a restart keep their running value.
#include "support/peers.h"
#include "support/process.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

constexpr uint8_t CONNECT = 1;

void write_config(const vt::Server &server, const std::string &text)
{
    // Written in place, as an editor saving the file would leave it.
    std::ofstream out(server.config_path(), std::ios::trunc);
    out << text;
}

std::string base_config(const vt::Server &server, uint16_t metrics)
{
    return "[velnor-server]\nlisten = " + server.host() + ":" + std::to_string(server.port()) +
           "\npsk = " + vt::TEST_PSK + "\nmetrics = 127.0.0.1:" + std::to_string(metrics) + "\n";
}

void expect_served(vt::Server &server, uint16_t echo_port)
{
    vt::TestClient client(server.host(), server.port());
    vt::expect_relay(client, CONNECT, echo_port, "ping through");
}

TEST(Reload, BrokenFileIsRefusedWholeAndTheServerServesOn)
{
    uint16_t metrics = vt::free_port();
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    vt::ServerOptions o;
    o.extra_lines = {"metrics = 127.0.0.1:" + std::to_string(metrics)};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());

    // An unknown key and a rule that does not parse, beside a change that
    // would otherwise deny every destination the test uses.
    write_config(server,
                 base_config(server, metrics) +
                     "deny-destinations = loopback\nno-such-key = 1\nallow-destinations = 10.0.0.0/99\n");
    server.process().signal(SIGHUP);
    ASSERT_TRUE(
        server.process().wait_for_stderr("Reload refused: '" + server.config_path() + "' has 2 problems"));
    std::string log = server.process().stderr_text();
    EXPECT_NE(log.find("<ERR> " + server.config_path() + ":6: unknown key 'no-such-key'"), std::string::npos)
        << log;
    EXPECT_NE(log.find("<ERR> " + server.config_path() + ":7: "), std::string::npos) << log;

    expect_served(server, echo.port());
    auto samples = vt::scrape(metrics);
    EXPECT_EQ(vt::sample(samples, "velnor_config_reloads_total{result=\"refused\"}"), 1);
    EXPECT_EQ(vt::sample(samples, "velnor_config_reloads_total{result=\"applied\"}"), 0);
    EXPECT_GT(vt::sample(samples, "velnor_config_loaded_timestamp_seconds"), 1.7e9);
}

TEST(Reload, NewRulesTakeEffectForNewRequestsWhileOpenTunnelsRelayOn)
{
    uint16_t metrics = vt::free_port();
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    vt::ServerOptions o;
    o.extra_lines = {"metrics = 127.0.0.1:" + std::to_string(metrics)};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());

    vt::TestClient open(server.host(), server.port());
    vt::expect_relay(open, CONNECT, echo.port(), "before");
    double loaded = vt::sample(vt::scrape(metrics), "velnor_config_loaded_timestamp_seconds");

    // The rules change live; the listen port and workers need a restart.
    uint16_t other_port = vt::free_port();
    write_config(server, "[velnor-server]\nlisten = " + server.host() + ":" + std::to_string(other_port) +
                             "\npsk = " + vt::TEST_PSK + "\nmetrics = 127.0.0.1:" + std::to_string(metrics) +
                             "\nworkers = 3\ndeny-destinations = loopback\nlog-level = info\n");
    server.process().signal(SIGHUP);
    ASSERT_TRUE(
        server.process().wait_for_stderr("Configuration reloaded from '" + server.config_path() + "'"));
    std::string log = server.process().stderr_text();
    EXPECT_NE(log.find("Destination rules: 2 blocks denied, 0 allowed"), std::string::npos) << log;
    EXPECT_NE(log.find("<WARN> 'listen' changed in '" + server.config_path() +
                       "': it needs a restart and keeps its running value"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<WARN> 'workers' changed"), std::string::npos) << log;
    EXPECT_EQ(log.find("'deny-destinations' changed"), std::string::npos)
        << "a live key is not a restart key";
    EXPECT_NE(log.find("<NOTIFY> Log level: info"), std::string::npos) << log;
    EXPECT_EQ(log.find("<INFO> New connection from"), std::string::npos) << "INFO was off before the reload";

    // The open tunnel's connection goes on; a new request meets the rules.
    std::string echoed;
    ASSERT_TRUE(open.send("after"));
    ASSERT_TRUE(open.read_exact(5, echoed));
    EXPECT_EQ(echoed, "after");
    vt::TestClient refused(server.host(), server.port());
    ASSERT_TRUE(refused.send(vt::TestClient::request(CONNECT, "127.0.0.1", echo.port()) + "x"));
    auto reply = refused.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 2);
    EXPECT_EQ(reply->message, "destination denied by server rules");
    EXPECT_FALSE(vt::can_connect("127.0.0.1", other_port, 500)) << "the listen address stays as it was";
    EXPECT_TRUE(server.process().wait_for_stderr("<INFO> New connection from"))
        << "the new level is in effect";

    // And back: the rules are lifted by the next reload.
    write_config(server, base_config(server, metrics));
    server.process().signal(SIGHUP);
    ASSERT_TRUE(server.process().wait_for_stderr("Destination rules: none"));
    ASSERT_TRUE(server.process().wait_for_stderr("<NOTIFY> Log level: notify"));
    expect_served(server, echo.port());

    auto samples = vt::scrape(metrics);
    EXPECT_EQ(vt::sample(samples, "velnor_config_reloads_total{result=\"applied\"}"), 2);
    EXPECT_GE(vt::sample(samples, "velnor_config_loaded_timestamp_seconds"), loaded);
    EXPECT_EQ(server.process().wait_exit(0), -1) << "SIGHUP no longer ends the server";
}

} // namespace
