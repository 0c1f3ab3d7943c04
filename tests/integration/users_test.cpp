// Servers with [user NAME] sections: each user's own key serves them, a key
// no enabled user holds is refused, and the memory of which key a source used
// only orders the tries.
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <gtest/gtest.h>

#include <string>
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
}

} // namespace
