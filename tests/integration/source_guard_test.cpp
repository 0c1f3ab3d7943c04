// Floods of unauthenticated work from other loopback addresses: junk TCP
// streams, junk init datagrams and silent connections. The flooding sources
// are turned away, and a client with the right key on 127.0.0.1 is served
// throughout.
#include "support/net.h"
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// A TCP connection to the server from `source` (numeric IPv4), or -1.
int connect_from(const char *source, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Small budgets, so that the floods below exhaust them quickly.
vt::ServerOptions guarded()
{
    vt::ServerOptions o;
    o.extra_lines = {"auth-failure-rate = 1", "auth-failure-burst = 8", "max-pending-per-source = 16"};
    return o;
}

TEST(SourceGuard, RightKeyIsServedWhileOtherAddressesFlood)
{
    vt::Server server(guarded());
    ASSERT_TRUE(server.ready());
    vt::UdpEcho echo;

    std::atomic<bool> stop{false};
    std::atomic<int> junk_streams{0}, junk_datagrams{0};
    // Silent connections from a third address, more than its cap allows,
    // stay open (held, see HeldNotClosed...) while the other floods run.
    std::vector<int> silent;
    for (int i = 0; i < 40; i++) {
        int fd = connect_from("127.0.3.1", server.port());
        if (fd >= 0)
            silent.push_back(fd);
    }
    ASSERT_EQ(silent.size(), 40u);

    std::thread tcp_flood([&] {
        std::mt19937 rng(7);
        std::vector<uint8_t> junk(60);
        for (int i = 0; i < 2000 && !stop; i++) {
            int fd = connect_from("127.0.2.1", server.port());
            if (fd < 0)
                continue;
            for (auto &b : junk)
                b = static_cast<uint8_t>(rng());
            (void)send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
            junk_streams++;
        }
    });
    std::thread udp_flood([&] {
        vt::QuicClient junk(server.host(), server.port(), "127.0.1.1");
        std::mt19937 rng(9);
        for (int i = 0; i < 20000 && !stop; i++) {
            vt::Bytes d(17 + rng() % 44);
            for (auto &b : d)
                b = static_cast<uint8_t>(rng());
            d[0] &= 0xbf; // shaped like an init datagram
            if (junk.send(d))
                junk_datagrams++;
        }
    });

    // Pings and a QUIC flow from 127.0.0.1 while the floods run.
    int pongs = 0;
    for (int i = 0; i < 30; i++) {
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(vt::TestClient::request(0)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value()) << "ping " << i;
        EXPECT_EQ(reply->type, 1);
        pongs++;
    }
    // UDP under a flood loses datagrams in the socket's queue: the init is
    // sent again until its echo comes back, as a QUIC client retransmits.
    vt::QuicClient quic(server.host(), server.port());
    vt::Bytes init =
        vt::QuicClient::init_datagram(vt::TEST_PSK, "127.0.0.1", echo.port(), vt::quic_packet("first"));
    std::optional<vt::Bytes> back;
    for (int attempt = 0; attempt < 20 && !back; attempt++) {
        ASSERT_TRUE(quic.send(init));
        back = quic.receive(1000);
    }
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, vt::quic_packet("first"));

    stop = true;
    tcp_flood.join();
    udp_flood.join();
    for (int fd : silent)
        close(fd);
    EXPECT_EQ(pongs, 30);
    EXPECT_GT(junk_streams.load(), 0);
    EXPECT_GT(junk_datagrams.load(), 0);
    // The floods were refused, in one summary line rather than one per refusal.
    EXPECT_TRUE(server.process().wait_for_stderr("Refused "));
    EXPECT_LT(server.process().count_stderr("Refused "), 5u);

    vt::TestClient after(server.host(), server.port());
    ASSERT_TRUE(after.send(vt::TestClient::request(0)));
    auto reply = after.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 1);
}

// How many of `fds` the server has closed (end or reset) by now.
size_t closed_by_server(std::vector<pollfd> &fds)
{
    poll(fds.data(), fds.size(), 0);
    size_t closed = 0;
    for (auto &p : fds)
        closed += p.revents != 0 ? 1 : 0;
    return closed;
}

// Silent connections beyond the pending cap are held open and unread until
// the handshake timeout rather than closed at once: a flooder that reopens
// every connection the server closes would otherwise make a storm of them.
// With one worker every one is accepted and judged before the ping behind
// them is answered (its loop takes the backlog in order), so none may be
// closed by then; all are closed by the server later.
TEST(SourceGuard, SilentConnectionsBeyondTheCapAreHeldNotClosed)
{
    vt::ServerOptions o;
    o.extra_lines = {"max-pending-per-source = 4"};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    std::vector<pollfd> silent;
    for (int i = 0; i < 40; i++) {
        int fd = connect_from("127.0.3.1", server.port());
        ASSERT_GE(fd, 0) << i;
        silent.push_back({fd, POLLIN, 0});
    }
    vt::TestClient ping(server.host(), server.port());
    ASSERT_TRUE(ping.send(vt::TestClient::request(0)));
    auto reply = ping.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 1);
    EXPECT_TRUE(server.process().wait_for_stderr("Refused "));
    EXPECT_EQ(closed_by_server(silent), 0u);

    size_t closed = 0;
    for (int round = 0; round < 300 && closed < silent.size(); round++) {
        // Closed ones stay readable, so poll cannot be the wait itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = closed_by_server(silent);
    }
    EXPECT_EQ(closed, silent.size());
    for (auto &p : silent)
        close(p.fd);
}

// A held connection that speaks after all is a client, not a flooder: it is
// served like a connection whose request arrived before it was accepted.
TEST(SourceGuard, HeldConnectionThatSpeaksIsServed)
{
    vt::ServerOptions o;
    o.extra_lines = {"max-pending-per-source = 4"};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    std::vector<int> silent;
    for (int i = 0; i < 4; i++) {
        silent.push_back(connect_from("127.0.0.1", server.port()));
        ASSERT_GE(silent.back(), 0);
    }
    vt::TestClient late(server.host(), server.port());
    ASSERT_TRUE(late.connected());
    // Refused (and held) before it sent anything.
    ASSERT_TRUE(server.process().wait_for_stderr("Refused 1 connections"));
    ASSERT_TRUE(late.send(vt::TestClient::request(0)));
    auto reply = late.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 1);
    for (int fd : silent)
        close(fd);
}

// Anyone can put a client's address on junk init datagrams: they use up
// that address's datagram budget only, and its tunnels are still served.
TEST(SourceGuard, JunkDatagramsInAClientsNameLeaveItsTunnelsAlone)
{
    vt::Server server(guarded());
    ASSERT_TRUE(server.ready());
    vt::QuicClient junk(server.host(), server.port(), "127.0.0.1");
    std::mt19937 rng(11);
    auto send_junk = [&](int count) {
        for (int i = 0; i < count; i++) {
            vt::Bytes d(80); // long enough to cost a key derivation
            for (auto &b : d)
                b = static_cast<uint8_t>(rng());
            d[0] &= 0xbf; // shaped like an init datagram
            ASSERT_TRUE(junk.send(d));
        }
    };
    send_junk(40);
    ASSERT_TRUE(server.process().wait_for_stderr("init datagrams from sources with too many failed"));
    for (int i = 0; i < 5; i++) {
        send_junk(10);
        vt::TestClient client(server.host(), server.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(0)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value()) << "ping " << i;
        EXPECT_EQ(reply->type, 1);
    }
}

// A burst of clients from one address, each sending its request right after
// connecting, reaches the server while it reads nothing (stopped here, busy
// in real life): it accepts them all in one go, far more than the pending
// cap, and serves every one, since each has already spoken.
TEST(SourceGuard, BurstFromOneAddressIsServedBeyondThePendingCap)
{
    vt::ServerOptions o;
    o.extra_lines = {"max-pending-per-source = 4"};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    constexpr int BURST = 40;
    ASSERT_EQ(kill(server.process().pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<vt::TestClient>> clients;
    for (int i = 0; i < BURST; i++) {
        clients.push_back(std::make_unique<vt::TestClient>(server.host(), server.port()));
        EXPECT_TRUE(clients.back()->connected()) << i;
        EXPECT_TRUE(clients.back()->send(vt::TestClient::request(0))) << i;
    }
    ASSERT_EQ(kill(server.process().pid(), SIGCONT), 0);
    int pongs = 0;
    for (auto &client : clients) {
        auto reply = client->read_reply();
        pongs += reply.has_value() && reply->type == 1 ? 1 : 0;
    }
    EXPECT_EQ(pongs, BURST);
}

} // namespace
