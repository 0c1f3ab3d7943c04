// SIGHUP reloads the configuration of a serving server: a broken file is
// refused whole and the running configuration goes on; a good one puts the
// destination rules and budgets into effect for new requests while open
// tunnels relay on, and keys that need a restart keep their running value.
#include "support/peers.h"
#include "support/process.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

vt::ServerOptions with_metrics(uint16_t port)
{
    vt::ServerOptions o;
    o.extra_lines = {"metrics = 127.0.0.1:" + std::to_string(port)};
    return o;
}

// A server with metrics, and an echo peer to relay to.
struct Served {
    uint16_t metrics = vt::free_port();
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    vt::Server server{with_metrics(metrics)};
};

TEST(Reload, BrokenFileIsRefusedWholeAndTheServerServesOn)
{
    Served served;
    auto &[metrics, echo, server] = served;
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

// A FIFO put at the configuration's path (or anything but a regular file)
// is refused at once: a reload never waits for a writer.
TEST(Reload, AFifoAtThePathIsRefusedWithoutWaiting)
{
    Served served;
    auto &[metrics, echo, server] = served;
    ASSERT_TRUE(server.ready());
    const std::string path = server.config_path();
    ASSERT_EQ(rename(path.c_str(), (path + ".saved").c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    server.process().signal(SIGHUP);
    EXPECT_TRUE(server.process().wait_for_stderr("Reload refused: '" + path + "' has 1 problem"));
    EXPECT_TRUE(server.process().wait_for_stderr("<ERR> " + path + ": is not a regular file"));
    expect_served(server, echo.port());
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rename((path + ".saved").c_str(), path.c_str()), 0);
}

TEST(Reload, NewRulesTakeEffectForNewRequestsWhileOpenTunnelsRelayOn)
{
    Served served;
    auto &[metrics, echo, server] = served;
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

const std::string ANN_KEY = "ann-key-Zq8Lr2Xv9Tn4";
const std::string BOB_KEY = "bob-key-Wk7Ys3Pm6Qd1";
const std::string BOB_NEW_KEY = "bob-key-Mw3Ke8Hs5Ul2";
const std::string CAT_KEY = "cat-key-Hf5Jc8Vb2Ng7";

std::string users_file(const vt::Server &server, uint16_t metrics, const std::string &sections)
{
    return "[velnor-server]\nlisten = " + server.host() + ":" + std::to_string(server.port()) +
           "\nmetrics = 127.0.0.1:" + std::to_string(metrics) + "\n" + sections;
}

// Sends `size` bytes through `client`'s tunnel to the echo peer in pieces and
// reads every one back: the transfer must come through whole.
void expect_echoed_whole(vt::TestClient &client, size_t size, uint32_t seed)
{
    std::string sent, echoed;
    for (size_t i = 0; i < size; i++)
        sent += static_cast<char>((i * 131 + seed) & 0xff);
    for (size_t at = 0; at < size; at += 65536) {
        ASSERT_TRUE(client.send(sent.substr(at, 65536)));
        std::string part;
        ASSERT_TRUE(client.read_exact(std::min<size_t>(65536, size - at), part));
        echoed += part;
    }
    EXPECT_TRUE(echoed == sent) << "echoed bytes differ";
}

// A key that no longer opens a stream: the server closes it without a reply.
void expect_key_refused(vt::Server &server, const std::string &key)
{
    vt::TestClient client(server.host(), server.port(), key);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, "127.0.0.1", 9, "")));
    EXPECT_FALSE(client.read_reply(5000).has_value()) << key;
    EXPECT_TRUE(client.wait_closed()) << key;
}

TEST(Reload, RevokedUsersAreCutOffWhileAKeptUsersTransferGoesOn)
{
    uint16_t metrics = vt::free_port();
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    vt::ServerOptions o;
    o.psk = "";
    o.args = {"-l", "verbose"};
    o.extra_lines = {"metrics = 127.0.0.1:" + std::to_string(metrics)};
    o.sections = {"[user ann]",       "psk = " + ANN_KEY, "[user bob]",
                  "psk = " + BOB_KEY, "[user cat]",       "psk = " + CAT_KEY};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());

    vt::TestClient ann(server.host(), server.port(), ANN_KEY);
    vt::expect_relay(ann, CONNECT, echo.port(), "ann before");
    vt::TestClient bob(server.host(), server.port(), BOB_KEY);
    vt::expect_relay(bob, CONNECT, echo.port(), "bob before");
    vt::TestClient cat(server.host(), server.port(), CAT_KEY);
    vt::expect_relay(cat, CONNECT, echo.port(), "cat before");
    expect_echoed_whole(cat, 1 << 20, 1);
    // A QUIC flow each for ann and cat.
    vt::UdpEcho udp_echo("127.0.0.1");
    vt::QuicClient ann_flow(server.host(), server.port());
    vt::QuicClient cat_flow(server.host(), server.port());
    for (auto *flow : {&ann_flow, &cat_flow}) {
        const std::string &key = flow == &ann_flow ? ANN_KEY : CAT_KEY;
        ASSERT_TRUE(flow->send(
            vt::QuicClient::init_datagram(key, "127.0.0.1", udp_echo.port(), vt::quic_packet("hi"))));
        ASSERT_TRUE(flow->receive(10000)) << key;
    }

    // ann is removed and bob gets a new key; cat is kept as she was.
    write_config(server,
                 users_file(server, metrics,
                            "[user bob]\npsk = " + BOB_NEW_KEY + "\n[user cat]\npsk = " + CAT_KEY + "\n"));
    server.process().signal(SIGHUP);
    ASSERT_TRUE(server.process().wait_for_stderr("Keys revoked: 2 users"));
    EXPECT_TRUE(ann.wait_closed()) << "a removed user's tunnel is cut off";
    EXPECT_TRUE(bob.wait_closed()) << "a tunnel under a changed key is cut off";
    expect_echoed_whole(cat, 1 << 20, 2);
    // cat's flow goes on; ann's context is gone, so her next packet finds
    // nothing to relay it.
    ASSERT_TRUE(cat_flow.send(vt::quic_packet("cat after")));
    auto got = cat_flow.receive(10000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, vt::quic_packet("cat after"));
    ASSERT_TRUE(ann_flow.send(vt::quic_packet("ann after")));
    EXPECT_TRUE(vt::wait_for_count(server.process(), "QUIC packet without context: 127.0.0.1", 1));
    EXPECT_FALSE(ann_flow.receive(0));

    expect_key_refused(server, ANN_KEY);
    expect_key_refused(server, BOB_KEY);
    vt::TestClient bob_again(server.host(), server.port(), BOB_NEW_KEY);
    vt::expect_relay(bob_again, CONNECT, echo.port(), "bob with the new key");

    auto samples = vt::scrape(metrics);
    EXPECT_EQ(vt::sample(samples, "velnor_tunnels_ended_total{cause=\"revoked\"}"), 2);
    EXPECT_EQ(vt::sample(samples, "velnor_config_reloads_total{result=\"applied\"}"), 1);
}

TEST(Reload, ANewTopLevelKeyCutsOffTheTunnelsOfTheOldOne)
{
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    vt::Server server;
    ASSERT_TRUE(server.ready());
    vt::TestClient old_key(server.host(), server.port());
    vt::expect_relay(old_key, CONNECT, echo.port(), "before");

    const std::string NEW_KEY = "new-top-level-Lp4Ew7Qz";
    write_config(server, "[velnor-server]\nlisten = " + server.host() + ":" + std::to_string(server.port()) +
                             "\npsk = " + NEW_KEY + "\n");
    server.process().signal(SIGHUP);
    ASSERT_TRUE(server.process().wait_for_stderr("Keys revoked: 0 users, and the top-level psk of before"));
    EXPECT_TRUE(old_key.wait_closed());
    expect_key_refused(server, vt::TEST_PSK);
    vt::TestClient new_key(server.host(), server.port(), NEW_KEY);
    vt::expect_relay(new_key, CONNECT, echo.port(), "after");
}

} // namespace
