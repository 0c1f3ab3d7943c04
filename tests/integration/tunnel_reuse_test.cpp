// Ends of stream in both directions: half-close in either order with reuse,
// destinations that end or reset, and a client that ends or leaves while the
// destination is still being looked up or connected.
#include "support/dns.h"
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/tunnel_peers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

constexpr uint8_t PING = 0;
constexpr uint8_t CONNECT = 1;
constexpr uint8_t CONNECT_REUSE = 5;

vt::ServerOptions options(const std::string &dns = "")
{
    vt::ServerOptions o;
    o.args = {"-l", "verbose"};
    if (!dns.empty())
        o.extra_lines.push_back("dns = " + dns);
    return o;
}

using vt::expect_relay;

TEST(TunnelReuse, ClientFirstHalfCloseEndsInEndOfStreamAndTheTunnelTakesANewRequest)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    expect_relay(client, CONNECT_REUSE, echo.port(), "abc");
    ASSERT_TRUE(client.send_eof());
    EXPECT_TRUE(echo.wait_for_client_eofs(1));
    EXPECT_TRUE(client.read_eof());
    EXPECT_TRUE(server.process().wait_for_stderr("<INFO>  -> 127.0.0.1. UP: 3. DOWN: 3"));

    expect_relay(client, CONNECT_REUSE, echo.port(), "second request");
    EXPECT_EQ(echo.connections(), 2u);
}

TEST(TunnelReuse, DestinationFirstHalfCloseEndsInEndOfStreamAndTheTunnelTakesANewRequest)
{
    vt::TcpPeer sender(vt::TcpPeer::Kind::SendThenClose, "127.0.0.1", "hello");
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    expect_relay(client, CONNECT_REUSE, sender.port(), "");
    std::string data;
    ASSERT_TRUE(client.read_exact(5, data));
    EXPECT_EQ(data, "hello");
    EXPECT_TRUE(client.read_eof());
    // The client's last bytes and its end close the request.
    ASSERT_TRUE(client.send("up", true));
    EXPECT_TRUE(server.process().wait_for_stderr("<INFO>  -> 127.0.0.1. UP: 2. DOWN: 5"));
    EXPECT_TRUE(sender.wait_for_bytes(2));

    expect_relay(client, CONNECT, echo.port(), "next");
}

TEST(TunnelReuse, EndOfStreamInTheRequestBatchReachesTheDestination)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    // Header and end-of-stream marker in one batch, no payload.
    ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", echo.port()), true));
    EXPECT_TRUE(echo.wait_for_client_eofs(1));
    // The echo ends without having sent anything.
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 2);
    EXPECT_EQ(reply->code, 101);
    EXPECT_EQ(reply->message, "Remote EOF");
}

TEST(TunnelReuse, BytesAfterTheClientsOwnEndAreDroppedAndTheClientIsStillRead)
{
    vt::TcpPeer stalled(vt::TcpPeer::Kind::SlowReader);
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(
        client.send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", stalled.port()) + "abc", true));
    EXPECT_TRUE(server.process().wait_for_stderr("<VERBOSE> Send shutdown req"));
    ASSERT_TRUE(client.send("too late"));
    ASSERT_TRUE(client.send_eof());
    EXPECT_TRUE(server.process().wait_for_stderr("<WARN> Outgoing socket write side already closed!"));
    stalled.resume_reading();
    EXPECT_TRUE(stalled.wait_for_client_eofs(1));
    EXPECT_EQ(stalled.bytes_received(), 3u);
}

struct Ending {
    const char *name;
    vt::TcpPeer::Kind kind;
    uint8_t command;
    int reply_type;
    int code;
    std::string message;
    bool data_then_eof_chunk; // otherwise the connection closes after the reply (and data)
};

TEST(TunnelReuse, DestinationEndsBeforeTheClient)
{
    const Ending endings[] = {
        {"send then close, connect", vt::TcpPeer::Kind::SendThenClose, CONNECT, 0, -1, "", false},
        {"send then close, reuse", vt::TcpPeer::Kind::SendThenClose, CONNECT_REUSE, 0, -1, "", true},
        {"silent close, connect", vt::TcpPeer::Kind::CloseWithoutSending, CONNECT, 2, 255, "end of file",
         false},
        {"silent close, reuse", vt::TcpPeer::Kind::CloseWithoutSending, CONNECT_REUSE, 2, 101, "Remote EOF",
         false},
        {"reset after data, connect", vt::TcpPeer::Kind::ResetAfterSending, CONNECT, 0, -1, "", false},
        {"reset after data, reuse", vt::TcpPeer::Kind::ResetAfterSending, CONNECT_REUSE, 0, -1, "", false},
    };
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    for (const auto &e : endings) {
        SCOPED_TRACE(e.name);
        bool reset = e.kind == vt::TcpPeer::Kind::ResetAfterSending;
        std::unique_ptr<vt::TcpPeer> peer;
        std::unique_ptr<vt::ResetPeer> reset_peer;
        if (reset)
            reset_peer = std::make_unique<vt::ResetPeer>();
        else
            peer = std::make_unique<vt::TcpPeer>(e.kind, "127.0.0.1", "hello");
        uint16_t port = reset ? reset_peer->port() : peer->port();
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(e.command, "127.0.0.1", port) + (reset ? "go" : "")));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, e.reply_type);
        if (e.reply_type == 2) {
            EXPECT_EQ(reply->code, e.code);
            EXPECT_EQ(reply->message, e.message);
        } else {
            std::string data;
            ASSERT_TRUE(client.read_exact(5, data));
            EXPECT_EQ(data, "hello");
        }
        if (e.data_then_eof_chunk) {
            EXPECT_TRUE(client.read_eof());
            EXPECT_FALSE(client.wait_closed(200)); // the tunnel waits for the client
        } else {
            EXPECT_TRUE(client.wait_closed());
            EXPECT_EQ(client.unread(), 0u);
            EXPECT_EQ(client.unread_eofs(), 0u);
        }
    }
    EXPECT_TRUE(server.process().wait_for_stderr("<VERBOSE> Outgoing socket read error ECONNRESET"));
}

TEST(TunnelReuse, ClientEndsWhileTheLookupIsInFlight)
{
    vt::SilentDns silent;
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(options(silent.address()));
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT_REUSE, "never.test", 80)));
    ASSERT_TRUE(silent.wait_for_queries(1));
    ASSERT_TRUE(client.send_eof());
    EXPECT_TRUE(client.read_eof());
    EXPECT_TRUE(server.process().wait_for_stderr("<VERBOSE> No queue data, abort now"));
    // The abandoned lookup does not disturb the next request.
    expect_relay(client, CONNECT_REUSE, echo.port(), "after the lookup");
}

TEST(TunnelReuse, ClientThatLeavesDuringLookupOrConnectLeavesTheServerHealthy)
{
    vt::SilentDns silent;
    vt::StuckListener stuck;
    vt::Server server(options(silent.address()));
    ASSERT_TRUE(server.ready());
    {
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, "never.test", 80) + "held"));
        ASSERT_TRUE(silent.wait_for_queries(1));
    }
    {
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT, "127.0.0.1", stuck.port()) + "held"));
        EXPECT_TRUE(server.process().wait_for_stderr("[server_tunnel-2] <VERBOSE> Start outgoing socket"));
    }
    EXPECT_TRUE(server.process().wait_for_stderr("[server_tunnel-2] <VERBOSE> cleanup"));
    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(client.send(vt::TestClient::request(PING)));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 1);
    EXPECT_TRUE(server.process().wait_for_stderr("[server_tunnel-1] <VERBOSE> cleanup"));
}

} // namespace
