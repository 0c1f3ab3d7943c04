// Requests the server answers or refuses on its own: ping, malformed requests,
// replayed and tampered client streams, and the handshake timeout.
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace std::string_literals;

vt::ServerOptions verbose_server()
{
    vt::ServerOptions o;
    o.args = {"-l", "verbose"};
    return o;
}

class TunnelRequest : public testing::Test
{
  protected:
    vt::Server server{verbose_server()};
};

TEST_F(TunnelRequest, PingIsAnsweredWithPongAndTheTunnelCloses)
{
    ASSERT_TRUE(server.ready());
    for (int round = 1; round <= 2; ++round) {
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(vt::TestClient::request(0)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 1);
        EXPECT_TRUE(client.wait_closed());
        EXPECT_EQ(client.unread(), 0u);
        EXPECT_EQ(client.unread_eofs(), 0u);
        // Tunnels are numbered from 1 in order of acceptance.
        EXPECT_TRUE(server.process().wait_for_stderr("[server_tunnel-" + std::to_string(round) +
                                                     "] <VERBOSE> VN_COMMAND_PING"));
    }
}

struct Refusal {
    const char *name;
    std::string plaintext;
    const char *line;
};

TEST_F(TunnelRequest, InvalidRequestsAreClosedWithoutReply)
{
    ASSERT_TRUE(server.ready());
    const Refusal refusals[] = {
        {"two-byte ping", "\x01\x00"s, "<WARN> Invalid request"},
        {"bad version", "\x02\x00\x00"s, "<WARN> Invalid protocol version: 2"},
        {"unknown command", "\x01\x07\x00"s, "<WARN> Unknown command: 7"},
        {"user longer than batch", "\x01\x01\x05us"s, "<WARN> Invalid request"},
        {"host cut short",
         "\x01\x01\x00\x06"
         "a.t"s,
         "<WARN> Invalid request"},
        {"port cut short", "\x01\x05\x00\x01h\x00"s, "<WARN> Invalid request"},
        {"NUL byte in the host",
         "\x01\x01\x00\x03"
         "a\x00b\x00\x50"s,
         "<WARN> Invalid request"},
    };
    for (const auto &r : refusals) {
        size_t before = server.process().count_stderr(r.line);
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(r.plaintext)) << r.name;
        EXPECT_TRUE(client.wait_closed()) << r.name;
        EXPECT_EQ(client.unread(), 0u) << r.name;
        EXPECT_EQ(client.unread_eofs(), 0u) << r.name;
        EXPECT_EQ(server.process().count_stderr(r.line), before + 1) << r.name;
    }
}

TEST_F(TunnelRequest, EndOfStreamBeforeAnyRequestClosesTheTunnel)
{
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(client.send_eof());
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.unread(), 0u);
    EXPECT_TRUE(server.process().wait_for_stderr("<WARN> Recevie client EOF before command, abort"));
}

TEST_F(TunnelRequest, ReplayedClientStreamIsRefused)
{
    ASSERT_TRUE(server.ready());
    std::string captured;
    {
        vt::TestClient first(server.host(), server.port());
        ASSERT_TRUE(first.send(vt::TestClient::request(0)));
        ASSERT_TRUE(first.read_reply().has_value());
        captured = first.wire_sent();
    }
    vt::TestClient replay(server.host(), server.port());
    ASSERT_TRUE(replay.send_raw(captured));
    EXPECT_TRUE(replay.wait_closed());
    EXPECT_EQ(replay.unread(), 0u);
    EXPECT_TRUE(server.process().wait_for_stderr("<WARN> Duplicated salt detected, from: 127.0.0.1"));
    EXPECT_EQ(server.process().count_stderr("VN_COMMAND_PING"), 1u);
}

TEST_F(TunnelRequest, TamperedChunkIsRefused)
{
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    std::string wire = client.seal(vt::TestClient::request(0));
    // The sealed payload (3 + 16 bytes) ends the chunk; its byte at the odd
    // offset 17 is one the first chunk's padding exchange leaves in place.
    wire[wire.size() - 2] ^= 0x20;
    ASSERT_TRUE(client.send_raw(wire));
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.unread(), 0u);
    EXPECT_TRUE(server.process().wait_for_stderr("<WARN> Decryption failed, from: 127.0.0.1"));
    EXPECT_EQ(server.process().count_stderr("Duplicated salt"), 0u);
}

TEST_F(TunnelRequest, SilentClientIsDroppedAfterTheHandshakeTimeout)
{
    ASSERT_TRUE(server.ready());
    vt::TestClient client(server.host(), server.port());
    // Half a chunk: the stream never decrypts, so the 10-second timer stays.
    std::string wire = client.seal(vt::TestClient::request(0));
    ASSERT_TRUE(client.send_raw(wire.substr(0, wire.size() / 2)));
    EXPECT_TRUE(client.wait_closed(30000));
    EXPECT_EQ(client.unread(), 0u);
    EXPECT_TRUE(server.process().wait_for_stderr("<INFO> Connection timeout before handshake"));
}

} // namespace
