// The UDP relay inside a tunnel, against the real server, UDP echo peers and
// DNS servers on loopback.
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/server.h"
#include "support/udp_clients.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>

namespace
{

using vt::Bytes;
using vt::frame_to;
using vt::frame_to_name;

uint16_t port_of(const sockaddr_storage &ss)
{
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(ss).sin_port
                                         : reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
}

std::string text_of(const sockaddr_storage &ss)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, text, sizeof text);
    return text;
}

vt::ServerOptions options(const std::string &dns = "", const std::string &level = "trace", bool ipv6 = true)
{
    vt::ServerOptions o;
    o.extra_lines = {ipv6 ? "ipv6 = true" : "ipv6 = false"};
    if (!dns.empty())
        o.extra_lines.push_back("dns = " + dns);
    o.args = {"-l", level};
    return o;
}

// Sends `frame` and expects its datagram echoed back from host:port.
void expect_echo(vt::RelayClient &client, const Bytes &frame, const Bytes &payload, const std::string &from,
                 uint16_t port)
{
    ASSERT_TRUE(client.send_frame(frame));
    auto reply = client.read_reply(payload.size());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, payload);
    EXPECT_EQ(text_of(reply->from), from);
    EXPECT_EQ(port_of(reply->from), port);
}

TEST(UdpRelay, LiteralAddressesComeBackAsReplyFrames)
{
    vt::UdpEcho echo4("127.0.0.1"), echo6("::1");
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    vt::RelayClient client(server.host(), server.port(), vt::TEST_PSK, "alice");
    ASSERT_TRUE(client.ok());

    // An IPv4 sender reaches the client IPv4-mapped, as type 6.
    expect_echo(client, frame_to("127.0.0.1", echo4.port(), vt::bytes("over v4")), vt::bytes("over v4"),
                "::ffff:127.0.0.1", echo4.port());
    expect_echo(client, frame_to("::1", echo6.port(), vt::bytes("over v6")), vt::bytes("over v6"), "::1",
                echo6.port());

    // A 9-byte frame sends an empty datagram; its empty echo is not relayed.
    Bytes empty = frame_to("127.0.0.1", echo4.port(), {});
    ASSERT_EQ(empty.size(), 9u);
    ASSERT_TRUE(client.send_frame(empty));
    expect_echo(client, frame_to("127.0.0.1", echo4.port(), vt::bytes("after")), vt::bytes("after"),
                "::ffff:127.0.0.1", echo4.port());
    EXPECT_EQ(echo4.datagrams(), 3u);
    EXPECT_EQ(server.process().count_stderr("Send UDP packet, length: 0"), 1u);
}

TEST(UdpRelay, ReplyLongerThanAChunkArrivesWhole)
{
    vt::RelayPath path(options("", "notify"));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;

    // The largest IPv4 datagram: its reply frame exceeds any chunk the server writes.
    Bytes big(65507);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(client.send_frame(frame_to("127.0.0.1", echo.port(), big)));
    auto reply = client.read_reply(big.size());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, big);
    EXPECT_GE(reply->chunks, 2u);
}

TEST(UdpRelay, HostNamesResolveAndDnsQueriesRelay)
{
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}});
    vt::RelayPath path(options(dns.address()));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;

    expect_echo(client, frame_to_name("a.test", echo.port(), vt::bytes("by name")), vt::bytes("by name"),
                "::ffff:127.0.0.1", echo.port());
    // Cached: the second datagram to the name needs no lookup.
    expect_echo(client, frame_to_name("a.test", echo.port(), vt::bytes("cached")), vt::bytes("cached"),
                "::ffff:127.0.0.1", echo.port());
    EXPECT_EQ(server.process().count_stderr("create new hostname node: a.test"), 1u);
    EXPECT_EQ(server.process().count_stderr("result exists, send directly"), 1u);

    // A real DNS query for a.test, relayed to dnsmasq itself.
    Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    ASSERT_TRUE(client.send_frame(frame_to(dns.address(), 53, query)));
    // Header, question, then one answer with a compressed name: 12 + 12 + 16 bytes.
    auto answer = client.read_reply(40);
    ASSERT_TRUE(answer);
    EXPECT_EQ(port_of(answer->from), 53);
    const Bytes &a = answer->data;
    EXPECT_EQ(a[0], 0x12);
    EXPECT_EQ(a[1], 0x34);
    EXPECT_EQ(a[3] & 0x0f, 0); // no error
    EXPECT_EQ((a[6] << 8) | a[7], 1);
    EXPECT_EQ(Bytes(a.end() - 4, a.end()), (Bytes{127, 0, 0, 1}));
}

TEST(UdpRelay, QueuedDatagramsLeaveInOrderWithTheirOwnPorts)
{
    vt::UdpEcho first("127.0.0.1"), second("127.0.0.1");
    vt::DelayedDns dns({{"slow.test", "127.0.0.1"}}, 400);
    // IPv4 only: one query per lookup.
    vt::Server server(options(dns.address(), "trace", false));
    ASSERT_TRUE(server.ready());
    vt::RelayClient client(server.host(), server.port(), vt::TEST_PSK);
    ASSERT_TRUE(client.ok());

    // All four are queued behind one lookup; "one1", "thr3", "fou4" share a port.
    ASSERT_TRUE(client.send_frames({frame_to_name("slow.test", first.port(), vt::bytes("one1")),
                                    frame_to_name("slow.test", second.port(), vt::bytes("two2")),
                                    frame_to_name("slow.test", first.port(), vt::bytes("thr3"))}));
    ASSERT_TRUE(client.send_frame(frame_to_name("slow.test", first.port(), vt::bytes("fou4"))));

    // Equal lengths: the two peers' replies may interleave.
    std::vector<std::string> from_first;
    std::string from_second;
    for (int i = 0; i < 4; i++) {
        auto reply = client.read_reply(4);
        ASSERT_TRUE(reply);
        std::string text(reply->data.begin(), reply->data.end());
        if (port_of(reply->from) == first.port())
            from_first.push_back(text);
        else if (port_of(reply->from) == second.port())
            from_second = text;
    }
    EXPECT_EQ(from_first, (std::vector<std::string>{"one1", "thr3", "fou4"}));
    EXPECT_EQ(from_second, "two2");
    EXPECT_EQ(dns.queries(), 1u);
    EXPECT_EQ(server.process().count_stderr("resolver exists, add to queue"), 3u);
}

TEST(UdpRelay, FailedLookupsDropSilentlyAndNamesAreCaseSensitive)
{
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}});
    vt::RelayPath path(options(dns.address()));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;

    // NXDOMAIN: the queued datagram and every later one are dropped, without a WARN.
    ASSERT_TRUE(client.send_frame(frame_to_name("missing.test", echo.port(), vt::bytes("lost"))));
    ASSERT_TRUE(server.process().wait_for_stderr("udp ares_resolver completed"));
    ASSERT_TRUE(client.send_frame(frame_to_name("missing.test", echo.port(), vt::bytes("lost too"))));
    // Two spellings of one name are two hosts with two lookups.
    expect_echo(client, frame_to_name("a.test", echo.port(), vt::bytes("lower")), vt::bytes("lower"),
                "::ffff:127.0.0.1", echo.port());
    expect_echo(client, frame_to_name("A.test", echo.port(), vt::bytes("upper")), vt::bytes("upper"),
                "::ffff:127.0.0.1", echo.port());

    const auto &log = server.process();
    EXPECT_EQ(log.count_stderr("create new hostname node: missing.test"), 1u);
    EXPECT_EQ(log.count_stderr("create new hostname node: a.test"), 1u);
    EXPECT_EQ(log.count_stderr("create new hostname node: A.test"), 1u);
    EXPECT_EQ(log.count_stderr("Send UDP packet, length:"), 2u);
    EXPECT_EQ(echo.datagrams(), 2u);
    EXPECT_EQ(log.count_stderr("DNS error"), 0u);
}

TEST(UdpRelay, ShortFramesAreRejectedAndTheTunnelGoesOn)
{
    vt::RelayPath path(options("", "notify"));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;

    // Each ends its batch, right at the end of the server's plaintext block.
    const std::vector<Bytes> short_frames = {
        {0x01},
        {0x01, 0x00},
        {0x01, 0x00, 0x04, 127, 0, 0, 1, 0x00},
        Bytes{0x01, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00},
        {0x01, 0x03, 'a', 'b', 'c', 0x00, 0x35}, // a name but no payload
        {0x01, 0x03, 'a', 'b'},                  // a name cut short
        // A name with a NUL byte, twice: never cached, so each would start a lookup.
        {0x01, 0x01, 0x00, 0x00, 0x35, 0x58},
        {0x01, 0x01, 0x00, 0x00, 0x35, 0x58},
        {0x01, 0x03, 'a', 0x00, 'b', 0x00, 0x35, 0x58},
    };
    size_t warned = 0;
    for (const auto &frame : short_frames) {
        SCOPED_TRACE(frame.size());
        ASSERT_TRUE(client.send_frame(frame));
        // Sent sooner, the next frame could join this batch and be discarded with it.
        ASSERT_TRUE(vt::wait_for_count(server.process(), "Invalid request", ++warned));
        // The next batch is handled: the tunnel is still there.
        expect_echo(client, frame_to("127.0.0.1", echo.port(), vt::bytes("alive")), vt::bytes("alive"),
                    "::ffff:127.0.0.1", echo.port());
    }
    EXPECT_EQ(echo.datagrams(), short_frames.size());
}

TEST(UdpRelay, UnknownFrameCommandClosesTheTunnel)
{
    vt::RelayPath path(options("", "notify"));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;

    Bytes bad = frame_to("127.0.0.1", echo.port(), vt::bytes("x"));
    bad[0] = 2;
    // The valid frame before it in the batch was already sent.
    ASSERT_TRUE(client.send_frames({frame_to("127.0.0.1", echo.port(), vt::bytes("first")), bad}));
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(server.process().wait_for_stderr("Unsupport UDP command"));
    // That datagram may still be on its way to the peer.
    for (int i = 0; i < 2000 && echo.datagrams() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(echo.datagrams(), 1u);

    // The server itself carries on.
    vt::RelayClient next(server.host(), server.port(), vt::TEST_PSK);
    ASSERT_TRUE(next.ok());
    expect_echo(next, frame_to("127.0.0.1", echo.port(), vt::bytes("again")), vt::bytes("again"),
                "::ffff:127.0.0.1", echo.port());
}

TEST(UdpRelay, RelaySocketFailureClosesOnlyThatTunnel)
{
    vt::UdpEcho echo("127.0.0.1");
    vt::Server server(options("", "notify"));
    ASSERT_TRUE(server.ready());
    // Room for the accepted connection, none for the relay socket.
    long limit = vt::cap_descriptors(server.process().pid(), 1);
    ASSERT_GT(limit, 0);
    {
        vt::RelayClient client(server.host(), server.port(), vt::TEST_PSK);
        EXPECT_FALSE(client.ok());
        EXPECT_TRUE(
            server.process().wait_for_stderr("Failed to create UDP relay socket: too many open files"));
    }
    ASSERT_TRUE(vt::set_descriptor_limit(server.process().pid(), limit));
    vt::RelayClient client(server.host(), server.port(), vt::TEST_PSK);
    ASSERT_TRUE(client.ok());
    expect_echo(client, frame_to("127.0.0.1", echo.port(), vt::bytes("later")), vt::bytes("later"),
                "::ffff:127.0.0.1", echo.port());
}

} // namespace
