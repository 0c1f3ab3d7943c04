// `replay-store`: servers sharing one real redis-server refuse a stream or an
// init datagram replayed to any of them; a store that goes away or answers
// late is handled by the failure mode, and used again once it is back.
#include "support/peers.h"
#include "support/redis.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

vt::ServerOptions store_options(const vt::RedisServer &redis, const std::string &mode, uint16_t metrics_port,
                                const std::vector<std::string> &more = {})
{
    vt::ServerOptions o;
    o.extra_lines = {"replay-store = " + redis.target(), "replay-store-failure = " + mode,
                     "metrics = 127.0.0.1:" + std::to_string(metrics_port)};
    o.extra_lines.insert(o.extra_lines.end(), more.begin(), more.end());
    o.args = {"-l", "info"};
    return o;
}

// A ping on a new tunnel: true for the pong, false when the server closed
// the connection without a reply.
bool ping(vt::Server &server)
{
    vt::TestClient client(server.host(), server.port());
    if (!client.send(vt::TestClient::request(0)))
        return false;
    auto reply = client.read_reply();
    if (reply.has_value())
        return reply->type == 1;
    EXPECT_TRUE(client.wait_closed());
    return false;
}

double metric(uint16_t port, const std::string &series)
{
    return vt::sample(vt::scrape(port), series);
}

#define SKIP_WITHOUT_REDIS()                                                                                 \
    if (vt::redis_server_path().empty())                                                                     \
    GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh installs it)"

TEST(ReplayStore, ReplayToAnotherServerOfTheFleetIsRefused)
{
    SKIP_WITHOUT_REDIS();
    const std::string password = "store-secret-7f3a";
    vt::RedisServer redis({.tcp = false, .password = password});
    ASSERT_TRUE(redis.ready());
    vt::TempDir secrets;
    std::string password_file = secrets.write_file("store.pass", password + "\n", 0600);
    uint16_t metrics_a = vt::free_port();
    uint16_t metrics_b = vt::free_port();
    std::vector<std::string> auth = {"replay-store-password-file = " + password_file};
    vt::Server a(store_options(redis, "open", metrics_a, auth));
    vt::Server b(store_options(redis, "open", metrics_b, auth));
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());

    // A connect with its payload, captured on its way to server A.
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    std::string captured;
    {
        vt::TestClient client(a.host(), a.port());
        vt::expect_relay(client, 1, echo.port(), "first");
        captured = client.wire_sent();
    }
    ASSERT_TRUE(echo.wait_for_connections(1));
    EXPECT_EQ(redis.command({"DBSIZE"}), ":1\r\n");

    // The same bytes to server B, which has never seen them itself.
    vt::TestClient replay(b.host(), b.port());
    ASSERT_TRUE(replay.send_raw(captured));
    EXPECT_TRUE(replay.wait_closed());
    EXPECT_EQ(replay.unread(), 0u);
    EXPECT_TRUE(b.process().wait_for_stderr("<WARN> Duplicated salt detected, from: 127.0.0.1"));
    EXPECT_EQ(echo.connections(), 1u) << "the replay reached the destination";
    EXPECT_EQ(metric(metrics_b, "velnor_replay_store_replays_total"), 1);
    EXPECT_EQ(metric(metrics_a, "velnor_replay_store_replays_total"), 0);

    // An init datagram replayed from another address to the other server.
    vt::UdpEcho udp_echo;
    vt::Bytes init =
        vt::QuicClient::init_datagram(vt::TEST_PSK, "127.0.0.1", udp_echo.port(), vt::bytes("q"));
    vt::QuicClient quic_a(a.host(), a.port());
    ASSERT_TRUE(quic_a.send(init));
    ASSERT_TRUE(quic_a.receive());
    vt::QuicClient quic_b(b.host(), b.port(), "127.0.0.2");
    ASSERT_TRUE(quic_b.send(init));
    EXPECT_TRUE(vt::wait_for_count(b.process(), "Duplicated salt detected, from: 127.0.0.2", 1));
    EXPECT_EQ(udp_echo.datagrams(), 1u);
    EXPECT_EQ(metric(metrics_b, "velnor_replay_store_replays_total"), 2);

    // Fresh streams pass on both, and the password was never written out.
    EXPECT_TRUE(ping(a));
    EXPECT_TRUE(ping(b));
    EXPECT_GT(metric(metrics_b, "velnor_replay_store_round_trip_seconds_count"), 0);
    for (vt::Server *s : {&a, &b}) {
        EXPECT_EQ(s->process().stderr_text().find(password), std::string::npos);
        EXPECT_EQ(s->process().count_stderr("Replay store unavailable"), 0u);
    }
}

// Each failure mode, with a store that crashes and comes back, and with one
// that answers too late.
class ReplayStoreFailure : public ::testing::TestWithParam<const char *>
{
  protected:
    bool open() const { return std::string(GetParam()) == "open"; }
};

TEST_P(ReplayStoreFailure, StoreKilledThenRestarted)
{
    SKIP_WITHOUT_REDIS();
    vt::RedisServer redis({.tcp = true});
    ASSERT_TRUE(redis.ready());
    uint16_t metrics = vt::free_port();
    vt::Server server(store_options(redis, GetParam(), metrics));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(metric(metrics, std::string("velnor_replay_store_failure_mode{mode=\"") + GetParam() + "\"}"),
              1);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_unavailable"), 0);

    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::TestClient old_tunnel(server.host(), server.port());
    vt::expect_relay(old_tunnel, 5, echo.port(), "before");

    redis.kill();
    auto &log = server.process();
    ASSERT_TRUE(log.wait_for_stderr("<WARN> Replay store unavailable ("));
    EXPECT_TRUE(log.wait_for_stderr(open() ? "serving on the local replay filter alone until it is back"
                                           : "refusing new tunnels until it is back"));
    EXPECT_EQ(metric(metrics, "velnor_replay_store_outages_total"), 1);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_unavailable"), 1);

    // A tunnel that was let through keeps relaying; a new one is served on
    // the local filter alone, or refused.
    ASSERT_TRUE(old_tunnel.send("still relaying"));
    std::string echoed;
    EXPECT_TRUE(old_tunnel.read_exact(14, echoed));
    EXPECT_EQ(echoed, "still relaying");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ping(server), open()) << "tunnel " << i;
    EXPECT_EQ(log.count_stderr("Replay store unavailable ("), 1u) << "one WARN per outage";

    ASSERT_TRUE(redis.restart());
    EXPECT_TRUE(log.wait_for_stderr("<NOTIFY> Replay store available again", 20000));
    EXPECT_TRUE(ping(server));
    EXPECT_EQ(redis.command({"DBSIZE"}), ":1\r\n") << "the new tunnel's salt is in the restarted store";
    EXPECT_EQ(metric(metrics, "velnor_replay_store_unavailable"), 0);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_outages_total"), 1);
}

TEST_P(ReplayStoreFailure, SlowStoreHitsTheTimeout)
{
    SKIP_WITHOUT_REDIS();
    vt::RedisServer redis({.tcp = false});
    ASSERT_TRUE(redis.ready());
    uint16_t metrics = vt::free_port();
    vt::Server server(store_options(redis, GetParam(), metrics, {"replay-store-timeout = 200"}));
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(ping(server));

    // Redis holds every command for 3 s from the moment it answers this one,
    // though every connection stays up.
    ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "3000", "ALL"}), "+OK\r\n");
    EXPECT_EQ(ping(server), open());
    auto &log = server.process();
    EXPECT_EQ(log.count_stderr("<WARN> Replay store unavailable (no answer within 200 ms)"), 1u);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_outages_total"), 1);

    // Once it wakes, the store's answers end the outage.
    EXPECT_TRUE(log.wait_for_stderr("<NOTIFY> Replay store available again", 20000));
    EXPECT_TRUE(ping(server));
    EXPECT_EQ(redis.command({"DBSIZE"}), ":3\r\n") << "a late answer still recorded its salt";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplayStoreFailure, ::testing::Values("open", "closed"));

} // namespace
