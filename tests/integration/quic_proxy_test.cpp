// The QUIC proxy on the server's UDP port, against the real server, UDP echo
// peers and DNS servers on loopback.
#include "crypto/stream_cipher.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/server.h"
#include "support/udp_clients.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string>

namespace
{

using vt::Bytes;

const std::string PSK = vt::TEST_PSK;

vt::ServerOptions options(const std::string &dns = "", const std::string &level = "verbose")
{
    vt::ServerOptions o;
    o.psk = PSK;
    if (!dns.empty())
        o.extra_lines.push_back("dns = " + dns);
    o.args = {"-l", level};
    return o;
}

// Receives one datagram, checks its content and that it came from the server's port.
void expect_datagram(vt::QuicClient &client, const Bytes &expected, uint16_t server_port)
{
    uint16_t from = 0;
    auto got = client.receive(10000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(from, server_port);
}

TEST(QuicProxy, FlowsBothWaysPerClientAddress)
{
    vt::UdpEcho echo("127.0.0.1");
    vt::Server server(options());
    ASSERT_TRUE(server.ready());

    vt::QuicClient a(server.host(), server.port());
    ASSERT_TRUE(
        a.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::quic_packet("first"))));
    expect_datagram(a, vt::quic_packet("first"), server.port());
    for (const char *text : {"second", "third"}) {
        ASSERT_TRUE(a.send(vt::quic_packet(text)));
        expect_datagram(a, vt::quic_packet(text), server.port());
    }

    // Another port of the same address is another flow.
    vt::QuicClient b(server.host(), server.port());
    ASSERT_TRUE(
        b.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::quic_packet("b"), "bob")));
    expect_datagram(b, vt::quic_packet("b"), server.port());
    ASSERT_TRUE(a.send(vt::quic_packet("a again")));
    expect_datagram(a, vt::quic_packet("a again"), server.port());

    auto &log = server.process();
    EXPECT_EQ(log.count_stderr("New QUIC proxy context"), 2u);
    EXPECT_EQ(log.count_stderr("QUIC proxy from user <none> -> 127.0.0.1:"), 1u);
    EXPECT_EQ(log.count_stderr("QUIC proxy from user bob -> 127.0.0.1:"), 1u);
    EXPECT_EQ(echo.datagrams(), 5u);
}

// Back to back, so the proxy reads several per wake-up and sends each
// receive batch on together: every datagram arrives once, in order, both ways.
TEST(QuicProxy, BurstsArriveOnceEachInOrderBothWays)
{
    vt::QuicPath path(options("", "info"));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;
    ASSERT_TRUE(
        client.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::quic_packet("open"))));
    expect_datagram(client, vt::quic_packet("open"), server.port());
    // Few and small enough for every socket buffer on the way.
    constexpr int COUNT = 100;
    for (int i = 0; i < COUNT; i++)
        ASSERT_TRUE(client.send(vt::quic_packet("burst " + std::to_string(i))));
    for (int i = 0; i < COUNT; i++) {
        auto got = client.receive(10000);
        ASSERT_TRUE(got) << "datagram " << i << " of the burst is missing";
        EXPECT_EQ(*got, vt::quic_packet("burst " + std::to_string(i)));
    }
    EXPECT_FALSE(client.receive(200)) << "a datagram arrived twice";
    EXPECT_EQ(echo.datagrams(), static_cast<size_t>(COUNT + 1));
}

TEST(QuicProxy, RepeatedInitKeepsTheFirstDestination)
{
    vt::UdpEcho first("127.0.0.1"), other("127.0.0.1");
    vt::Server server(options());
    ASSERT_TRUE(server.ready());

    vt::QuicClient client(server.host(), server.port());
    ASSERT_TRUE(client.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", first.port(), vt::bytes("one"))));
    expect_datagram(client, vt::bytes("one"), server.port());
    ASSERT_TRUE(client.send(vt::QuicClient::init_datagram(PSK, "::1", other.port(), vt::bytes("two"))));
    expect_datagram(client, vt::bytes("two"), server.port());
    EXPECT_EQ(first.datagrams(), 2u);
    EXPECT_EQ(other.datagrams(), 0u);
    EXPECT_EQ(server.process().count_stderr("Decrypted QUIC init packet (dup), size: 3"), 1u);

    // A QUIC packet from a port without a context goes nowhere.
    vt::QuicClient stray(server.host(), server.port());
    ASSERT_TRUE(stray.send(vt::quic_packet("stray")));
    ASSERT_TRUE(server.process().wait_for_stderr("QUIC packet without context: 127.0.0.1"));
    EXPECT_FALSE(stray.receive(0));
    EXPECT_EQ(first.datagrams() + other.datagrams(), 2u);
}

// A captured init datagram sent again opens nothing, neither from another
// address nor from another port of the client's, and does not reach the
// destination again through the client's own flow. With two workers the
// copies land on either worker: the filter is the process's.
TEST(QuicProxy, ReplayedInitDatagramIsDropped)
{
    vt::QuicPath path(options());
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;
    Bytes captured = vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::quic_packet("first"));
    ASSERT_TRUE(client.send(captured));
    expect_datagram(client, vt::quic_packet("first"), server.port());

    auto &log = server.process();
    size_t replays = 0;
    for (const char *from : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(from);
        vt::QuicClient replayer(server.host(), server.port(), from);
        for (int copy = 0; copy < 2; copy++) {
            ASSERT_TRUE(replayer.send(captured));
            ASSERT_TRUE(
                vt::wait_for_count(log, std::string("Duplicated salt detected, from: ") + from, copy + 1));
        }
        // A packet of the replayer's choosing has no flow to go through.
        ASSERT_TRUE(replayer.send(vt::quic_packet("chosen")));
        ASSERT_TRUE(vt::wait_for_count(log, std::string("QUIC packet without context: ") + from, 1));
        EXPECT_FALSE(replayer.receive(0));
        replays += 2;
    }
    // The client's own copy, sent again, is not forwarded a second time.
    ASSERT_TRUE(client.send(captured));
    ASSERT_TRUE(vt::wait_for_count(log, "Duplicated salt detected", replays + 1));
    ASSERT_TRUE(client.send(vt::quic_packet("still mine")));
    expect_datagram(client, vt::quic_packet("still mine"), server.port());
    EXPECT_EQ(echo.datagrams(), 2u);
    EXPECT_EQ(log.count_stderr("Decrypted QUIC init packet"), 1u);
}

TEST(QuicProxy, WhileResolvingOnlyTheNewestDatagramIsHeld)
{
    vt::DelayedDns dns({{"slow.test", "127.0.0.1"}}, 500);
    vt::QuicPath path(options(dns.address()));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;
    ASSERT_TRUE(client.send(vt::QuicClient::init_datagram(PSK, "slow.test", echo.port(), vt::bytes("init"))));
    ASSERT_TRUE(client.send(vt::quic_packet("q1")));
    ASSERT_TRUE(client.send(vt::quic_packet("q2")));
    // Anything sent before q2 would have come back before it.
    expect_datagram(client, vt::quic_packet("q2"), server.port());
    EXPECT_EQ(echo.datagrams(), 1u);
    ASSERT_TRUE(client.send(vt::quic_packet("q3")));
    expect_datagram(client, vt::quic_packet("q3"), server.port());
    EXPECT_EQ(echo.datagrams(), 2u);
}

Bytes zero_chunk_datagram()
{
    vn_stream_cipher *state = vn_stream_cipher_new_datagram(PSK.c_str());
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(vn_stream_cipher_encrypt(state, nullptr, 0, &out, &out_len), 0);
    Bytes datagram(out, out + out_len);
    free(out);
    vn_stream_cipher_free(state);
    return datagram;
}

TEST(QuicProxy, BadInitDatagramsAreDroppedSilently)
{
    ASSERT_GE(sodium_init(), 0);
    vt::UdpEcho echo("127.0.0.1");
    vt::Server server(options());
    ASSERT_TRUE(server.ready());

    Bytes good = vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::bytes("payload"));
    Bytes flipped = good;
    flipped.back() ^= 1;
    const std::vector<std::pair<const char *, Bytes>> invalid = {
        {"salt only", Bytes(good.begin(), good.begin() + 16)},
        {"truncated chunk", Bytes(good.begin(), good.end() - 1)},
        {"failed authentication", flipped},
        {"another key", vt::QuicClient::init_datagram("other-psk", "127.0.0.1", echo.port(), vt::bytes("p"))},
        {"zero chunk", zero_chunk_datagram()},
        {"greased QUIC packet", Bytes{0x01, 0x02, 0x03}},
    };
    vt::QuicClient client(server.host(), server.port());
    size_t n = 0;
    for (const auto &[what, datagram] : invalid) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(client.send(datagram));
        ASSERT_TRUE(vt::wait_for_count(server.process(), "Invalid UDP packet from: 127.0.0.1", ++n));
        EXPECT_FALSE(client.receive(0));
    }
    // No context was left behind: a QUIC packet still has nowhere to go...
    ASSERT_TRUE(client.send(vt::quic_packet("no flow")));
    ASSERT_TRUE(server.process().wait_for_stderr("QUIC packet without context"));
    // ...and a valid init datagram opens the flow.
    ASSERT_TRUE(client.send(good));
    expect_datagram(client, vt::bytes("payload"), server.port());
    EXPECT_EQ(echo.datagrams(), 1u);
}

TEST(QuicProxy, HostWithANulByteIsAnInvalidRequest)
{
    vt::QuicPath path(options());
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;
    // Cut at the NUL, the name would be a valid address of another host.
    using namespace std::string_literals;
    for (const std::string &host : {"127.0.0.1\0.example"s, "\0"s}) {
        ASSERT_TRUE(client.send(vt::QuicClient::init_datagram(PSK, host, echo.port(), vt::bytes("payload"))));
    }
    ASSERT_TRUE(vt::wait_for_count(server.process(), "<WARN> Invalid request", 2));
    ASSERT_TRUE(client.send(vt::quic_packet("no flow")));
    ASSERT_TRUE(server.process().wait_for_stderr("QUIC packet without context"));
    EXPECT_EQ(echo.datagrams(), 0u);
}

TEST(QuicProxy, UnknownNameClosesTheContextQuietly)
{
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}});
    vt::QuicPath path(options(dns.address()));
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;
    ASSERT_TRUE(
        client.send(vt::QuicClient::init_datagram(PSK, "missing.test", echo.port(), vt::bytes("lost"))));
    ASSERT_TRUE(server.process().wait_for_stderr("udp ares_resolver completed"));
    // The context is gone: the next init datagram opens a new one.
    ASSERT_TRUE(client.send(vt::QuicClient::init_datagram(PSK, "a.test", echo.port(), vt::bytes("found"))));
    expect_datagram(client, vt::bytes("found"), server.port());
    EXPECT_EQ(server.process().count_stderr("New QUIC proxy context: 127.0.0.1"), 2u);
    EXPECT_EQ(server.process().count_stderr("[quic_proxy] <WARN>"), 0u);
    EXPECT_EQ(echo.datagrams(), 1u);
}

TEST(QuicProxy, OutgoingSocketFailureClosesOnlyThatContext)
{
    vt::UdpEcho echo("127.0.0.1");
    vt::Server server(options());
    ASSERT_TRUE(server.ready());
    long limit = vt::cap_descriptors(server.process().pid(), 0);
    ASSERT_GT(limit, 0);

    vt::QuicClient client(server.host(), server.port());
    ASSERT_TRUE(
        client.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::bytes("no socket"))));
    ASSERT_TRUE(
        server.process().wait_for_stderr("Failed to create outgoing UDP socket: too many open files"));
    ASSERT_TRUE(client.send(vt::quic_packet("orphan")));
    ASSERT_TRUE(server.process().wait_for_stderr("QUIC packet without context: 127.0.0.1"));

    ASSERT_TRUE(vt::set_descriptor_limit(server.process().pid(), limit));
    ASSERT_TRUE(
        client.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::bytes("socket"))));
    expect_datagram(client, vt::bytes("socket"), server.port());
    EXPECT_EQ(echo.datagrams(), 1u);
}

TEST(QuicProxy, IdleContextClosesAfterSixtySeconds)
{
    vt::QuicPath path(options());
    ASSERT_TRUE(path.ready());
    auto &[echo, server, client] = path;
    ASSERT_TRUE(
        client.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::bytes("hello"))));
    expect_datagram(client, vt::bytes("hello"), server.port());
    // Traffic ten seconds in: the sixty seconds count from there, not from the start.
    EXPECT_FALSE(server.process().wait_for_stderr("Close idle", 10000));
    ASSERT_TRUE(client.send(vt::quic_packet("still here")));
    expect_datagram(client, vt::quic_packet("still here"), server.port());
    auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.process().wait_for_stderr("Close idle", 90000));
    // A lower bound only: a slow machine closes later, never earlier.
    EXPECT_GE(std::chrono::steady_clock::now() - last, std::chrono::seconds(59));
    ASSERT_TRUE(client.send(vt::quic_packet("too late")));
    EXPECT_TRUE(server.process().wait_for_stderr("QUIC packet without context: 127.0.0.1"));
}

} // namespace
