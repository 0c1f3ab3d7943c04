// Servers with [user NAME] sections: each user's own key serves them, a key
// no enabled user holds is refused, and the memory of which key a source used
// only orders the tries.
#include "support/peers.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string ANN_KEY = "ann-key-Zq8Lr2Xv9Tn4";
const std::string BOB_KEY = "bob-key-Wk7Ys3Pm6Qd1";
const std::string CAT_KEY = "cat-key-Hf5Jc8Vb2Ng7";
const std::string STRANGER_KEY = "nobodys-key-Rt4Ue6Io9";

// ann and bob, and cat, who is disabled; the top-level key only when `top` is set.
vt::ServerOptions users_server(bool top)
{
    vt::ServerOptions o;
    if (!top)
        o.psk = "";
    o.args = {"-l", "verbose"};
    o.sections = {"[user ann]", "psk = " + ANN_KEY, "[user bob]",     "psk = " + BOB_KEY,
                  "[user cat]", "psk = " + CAT_KEY, "enabled = false"};
    return o;
}

// A connect through the server with `key` from `source`: relayed, or refused
// as a stream that does not decrypt (closed without a reply).
void expect_served(vt::Server &server, const vt::TcpPeer &echo, const std::string &key,
                   const std::string &source = "")
{
    vt::TestClient client(server.host(), server.port(), key, nullptr, source);
    ASSERT_TRUE(client.connected());
    vt::expect_relay(client, 1, echo.port(), "hello from " + key);
}

void expect_refused(vt::Server &server, const std::string &key, size_t failures_before,
                    const std::string &source = "")
{
    vt::TestClient client(server.host(), server.port(), key, nullptr, source);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(vt::TestClient::request(1, "127.0.0.1", 9, "")));
    EXPECT_FALSE(client.read_reply(10000).has_value());
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(vt::wait_for_count(server.process(), "Decryption failed, from: ", failures_before + 1));
}

TEST(Users, EachUserIsServedWithTheirOwnKeyAndOnlyThat)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    for (bool top : {true, false}) {
        SCOPED_TRACE(top ? "with the top-level key" : "users only");
        vt::Server server(users_server(top));
        ASSERT_TRUE(server.ready());
        auto &log = server.process();
        EXPECT_TRUE(log.wait_for_stderr(top ? "Users: 3 (1 disabled), and the top-level psk"
                                            : "Users: 3 (1 disabled)"));

        expect_served(server, echo, ANN_KEY);
        expect_served(server, echo, BOB_KEY);
        EXPECT_EQ(log.count_stderr("Key of user ann ("), 1u);
        EXPECT_EQ(log.count_stderr("Key of user bob ("), 1u);
        if (top) {
            expect_served(server, echo, vt::TEST_PSK);
            EXPECT_EQ(log.count_stderr("Key of user (psk) ("), 1u);
        }

        // Nobody's key, a disabled user's key, and without users the top-level one.
        size_t failures = 0;
        std::vector<std::string> refused = {STRANGER_KEY, CAT_KEY};
        if (!top)
            refused.push_back(vt::TEST_PSK);
        for (const std::string &key : refused) {
            SCOPED_TRACE(key);
            expect_refused(server, key, failures++);
        }
        EXPECT_EQ(log.count_stderr("Key of user cat"), 0u);
    }
}

// From a source that last authenticated as bob, bob's key is tried first; a
// stream under another key from that source is tried against every key and
// refused when none opens it, and served when another user's key does.
TEST(Users, TheSourceMemoryOnlyOrdersTheTries)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(users_server(true));
    ASSERT_TRUE(server.ready());
    auto &log = server.process();

    // Keys in order: (psk), ann, bob.
    expect_served(server, echo, BOB_KEY, "127.0.0.2");
    EXPECT_TRUE(log.wait_for_stderr("Key of user bob (3 tried)"));
    expect_served(server, echo, BOB_KEY, "127.0.0.2");
    EXPECT_TRUE(log.wait_for_stderr("Key of user bob (1 tried)"));

    // Another address knows nothing of it.
    expect_served(server, echo, BOB_KEY, "127.0.0.3");
    EXPECT_EQ(log.count_stderr("Key of user bob (3 tried)"), 2u);

    expect_refused(server, STRANGER_KEY, 0, "127.0.0.2");
    expect_refused(server, CAT_KEY, 1, "127.0.0.2");
    // bob's key first, then the others in order: (psk), ann.
    expect_served(server, echo, ANN_KEY, "127.0.0.2");
    EXPECT_TRUE(log.wait_for_stderr("Key of user ann (3 tried)"));
    // ann is remembered now.
    expect_served(server, echo, ANN_KEY, "127.0.0.2");
    EXPECT_TRUE(log.wait_for_stderr("Key of user ann (1 tried)"));
}

// An init datagram finds its user the same way; one that no enabled key opens
// opens no flow.
TEST(Users, QuicInitDatagramsAreOpenedWithTheUsersKeys)
{
    vt::UdpEcho echo("127.0.0.1");
    vt::Server server(users_server(false));
    ASSERT_TRUE(server.ready());
    auto &log = server.process();

    for (const std::string &key : {ANN_KEY, BOB_KEY}) {
        vt::QuicClient client(server.host(), server.port());
        ASSERT_TRUE(
            client.send(vt::QuicClient::init_datagram(key, "127.0.0.1", echo.port(), vt::quic_packet("hi"))));
        auto got = client.receive(10000);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(*got, vt::quic_packet("hi"));
    }
    size_t refused = 0;
    for (const std::string &key : {STRANGER_KEY, CAT_KEY}) {
        vt::QuicClient client(server.host(), server.port());
        ASSERT_TRUE(
            client.send(vt::QuicClient::init_datagram(key, "127.0.0.1", echo.port(), vt::quic_packet("no"))));
        ASSERT_TRUE(vt::wait_for_count(log, "Invalid UDP packet from: 127.0.0.1", ++refused)) << key;
        EXPECT_FALSE(client.receive(0)) << key;
    }
    EXPECT_EQ(log.count_stderr("Decrypted QUIC init packet, size:"), 2u);
    EXPECT_EQ(echo.datagrams(), 2u);
    // The claimed user (none here) stands beside the user whose key opened it.
    EXPECT_EQ(log.count_stderr("QUIC proxy from user <none> -> 127.0.0.1:" + std::to_string(echo.port()) +
                               ", key of user ann"),
              1u);

    // A claimed user with a line break would forge a log line: dropped.
    vt::QuicClient forger(server.host(), server.port());
    ASSERT_TRUE(forger.send(vt::QuicClient::init_datagram(ANN_KEY, "127.0.0.1", echo.port(),
                                                          vt::quic_packet("x"), "ann\n[server] forged")));
    EXPECT_TRUE(vt::wait_for_count(log, "<WARN> Invalid request", 1));
    EXPECT_EQ(log.stderr_text().find("forged"), std::string::npos);
    EXPECT_EQ(echo.datagrams(), 2u);
}

// The request's user field is the client's claim: logged beside the user
// whose key opened the tunnel, and refused when it holds a control character.
TEST(Users, ClaimedUserIsLoggedBesideTheKeysAndCannotForgeALine)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(users_server(false));
    ASSERT_TRUE(server.ready());
    auto &log = server.process();
    {
        vt::TestClient client(server.host(), server.port(), BOB_KEY);
        ASSERT_TRUE(client.send(vt::TestClient::request(1, "127.0.0.1", echo.port(), "ann")));
        ASSERT_TRUE(log.wait_for_stderr("CONNECT command from user ann -> 127.0.0.1:" +
                                        std::to_string(echo.port()) + ", key of user bob"));
    }
    vt::TestClient forger(server.host(), server.port(), ANN_KEY);
    ASSERT_TRUE(forger.send(vt::TestClient::request(1, "127.0.0.1", echo.port(), "x\n[server] forged")));
    EXPECT_FALSE(forger.read_reply(10000).has_value());
    EXPECT_TRUE(forger.wait_closed());
    EXPECT_TRUE(log.wait_for_stderr("<WARN> Invalid request"));
    EXPECT_EQ(log.stderr_text().find("forged"), std::string::npos);
}

// bob may have two tunnels; a third is answered with the error reply and
// closed, and once one of his ends the next is served again. Others are not
// counted against him.
TEST(Users, MaxTunnelsRefusesOneMore)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::ServerOptions o = users_server(true);
    o.sections.insert(o.sections.begin() + 4, "max-tunnels = 2");
    vt::Server server(o);
    ASSERT_TRUE(server.ready());

    auto first = std::make_unique<vt::TestClient>(server.host(), server.port(), BOB_KEY);
    vt::TestClient second(server.host(), server.port(), BOB_KEY);
    vt::expect_relay(*first, 5, echo.port(), "one");
    vt::expect_relay(second, 5, echo.port(), "two");
    expect_served(server, echo, ANN_KEY);

    vt::TestClient third(server.host(), server.port(), BOB_KEY);
    ASSERT_TRUE(third.send(vt::TestClient::request(1, "127.0.0.1", echo.port())));
    auto reply = third.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 2);
    EXPECT_EQ(reply->code, 255);
    EXPECT_EQ(reply->message, "too many tunnels for this user");
    EXPECT_TRUE(third.wait_closed());
    EXPECT_TRUE(server.process().wait_for_stderr("User bob has 2 tunnels, its max-tunnels"));

    first.reset();
    // Its end reaches the server a moment later: a bounded wait for it.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        vt::TestClient next(server.host(), server.port(), BOB_KEY);
        ASSERT_TRUE(next.send(vt::TestClient::request(1, "127.0.0.1", echo.port()) + "again"));
        auto r = next.read_reply();
        ASSERT_TRUE(r.has_value());
        served = r->type == 0;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
}

// ann's rate holds her three tunnels together to it, both ways, and every
// byte arrives. Only the lower bound is asserted: a busy machine makes a
// transfer slower, never faster. bench/users.sh measures how close it comes.
TEST(Users, RateHoldsEveryTunnelOfTheUserTogether)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    constexpr size_t RATE = 1000000, PER_TUNNEL = 700000, TUNNELS = 3;
    vt::ServerOptions o = users_server(false);
    o.sections.insert(o.sections.begin() + 2, "rate = 1M");
    vt::Server server(o);
    ASSERT_TRUE(server.ready());

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<int> intact(TUNNELS, 0);
    for (size_t t = 0; t < TUNNELS; t++)
        threads.emplace_back([&, t] {
            vt::TestClient client(server.host(), server.port(), ANN_KEY);
            std::string data(PER_TUNNEL, static_cast<char>('a' + t));
            for (size_t i = 0; i < data.size(); i += 4093)
                data[i] = static_cast<char>(i / 4093);
            if (!client.send(vt::TestClient::request(1, "127.0.0.1", echo.port())) || !client.send_bulk(data))
                return;
            auto reply = client.read_reply(60000);
            std::string back;
            intact[t] = reply.has_value() && reply->type == 0 &&
                        client.read_exact(data.size(), back, 60000) && back == data;
        });
    for (auto &t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t t = 0; t < TUNNELS; t++)
        EXPECT_TRUE(intact[t]) << "tunnel " << t;
    // A bucket's tenth of a second passes at once, each way.
    double least = (static_cast<double>(TUNNELS * PER_TUNNEL) - static_cast<double>(RATE) / 10) / RATE;
    EXPECT_GE(seconds, 0.9 * least);
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("rate_ratio", std::to_string(TUNNELS * PER_TUNNEL / seconds / RATE));
}

// Each user's series count exactly what that user did; another user's
// tunnels and a refused key count nowhere among them.
TEST(Users, MetricsCountEachUsersOwn)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    uint16_t metrics = vt::free_port();
    vt::ServerOptions o = users_server(true);
    o.extra_lines.push_back("metrics = 127.0.0.1:" + std::to_string(metrics));
    o.sections.insert(o.sections.begin() + 4, "max-tunnels = 1");
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    auto series = [](const std::string &name, const std::string &user, const std::string &more = "") {
        return name + "{" + more + (more.empty() ? "" : ",") + "user=\"" + user + "\"}";
    };
    vt::Samples before = vt::scrape(metrics);
    ASSERT_EQ(vt::sample(before, series("velnor_user_tunnels_total", "ann")), 0);

    for (int i = 0; i < 2; i++) {
        vt::TestClient ping(server.host(), server.port(), ANN_KEY);
        ASSERT_TRUE(ping.send(vt::TestClient::request(0)));
        ASSERT_TRUE(ping.read_reply().has_value());
    }
    expect_served(server, echo, ANN_KEY); // "hello from " + the key, each way
    expect_refused(server, STRANGER_KEY, 0);
    vt::TestClient held(server.host(), server.port(), BOB_KEY);
    vt::expect_relay(held, 5, echo.port(), "bob");
    vt::TestClient refused(server.host(), server.port(), BOB_KEY);
    ASSERT_TRUE(refused.send(vt::TestClient::request(1, "127.0.0.1", echo.port())));
    ASSERT_TRUE(refused.read_reply().has_value());

    const double hello = static_cast<double>(("hello from " + ANN_KEY).size());
    const struct {
        std::string series;
        double value;
    } expected[] = {
        {series("velnor_user_tunnels_total", "ann"), 3},
        {series("velnor_user_requests_total", "ann", "command=\"ping\""), 2},
        {series("velnor_user_requests_total", "ann", "command=\"connect\""), 1},
        {series("velnor_user_relayed_bytes_total", "ann", "direction=\"up\""), hello},
        {series("velnor_user_relayed_bytes_total", "ann", "direction=\"down\""), hello},
        {series("velnor_user_limit_refusals_total", "ann"), 0},
        {series("velnor_user_tunnels_total", "bob"), 1},
        {series("velnor_user_tunnels_open", "bob"), 1},
        {series("velnor_user_requests_total", "bob", "command=\"connect_reuse\""), 1},
        {series("velnor_user_limit_refusals_total", "bob"), 1},
        {series("velnor_user_tunnels_total", "(psk)"), 0},
    };
    // The last tunnels end on the server a moment after their clients see the end.
    vt::Samples after;
    for (int attempt = 0; attempt < 50; attempt++) {
        after = vt::scrape(metrics);
        if (vt::sample(after, series("velnor_user_tunnels_open", "ann")) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(vt::sample(after, series("velnor_user_tunnels_open", "ann")), 0);
    for (const auto &e : expected)
        EXPECT_EQ(vt::sample(after, e.series), e.value) << e.series;
    // Disabled users have no series: nobody can use their key.
    EXPECT_EQ(vt::sample(after, series("velnor_user_tunnels_total", "cat")), -1);
}

} // namespace
