// The stop of the server: with `shutdown-grace` a signal closes the listener,
// ends tunnels idle between requests, lets busy ones finish within the grace
// and then ends by that signal; a second signal ends it at once. Without the
// key a signal ends it at once, as it always has.
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

namespace
{

constexpr uint8_t CONNECT = 1;
constexpr uint8_t CONNECT_REUSE = 5;
constexpr int ENDED_BY_SIGTERM = 128 + SIGTERM;

vt::ServerOptions with_grace(const std::string &seconds)
{
    vt::ServerOptions o;
    o.args = {"-l", "info"};
    if (!seconds.empty())
        o.extra_lines.push_back("shutdown-grace = " + seconds);
    return o;
}

using vt::expect_relay;

void expect_echo(vt::TestClient &client, const std::string &data)
{
    ASSERT_TRUE(client.send(data));
    std::string echoed;
    ASSERT_TRUE(client.read_exact(data.size(), echoed));
    EXPECT_EQ(echoed, data);
}

TEST(ShutdownGrace, BusyTunnelFinishesIdleTunnelEndsNewConnectionsAreRefused)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(with_grace("60"));
    ASSERT_TRUE(server.ready());

    vt::TestClient busy(server.host(), server.port());
    expect_relay(busy, CONNECT, echo.port(), "relaying");
    // A kept tunnel that finished its request and waits for the next one.
    vt::TestClient idle(server.host(), server.port());
    expect_relay(idle, CONNECT_REUSE, echo.port(), "done");
    ASSERT_TRUE(idle.send_eof());
    ASSERT_TRUE(idle.read_eof());
    ASSERT_TRUE(server.process().wait_for_stderr(" -> 127.0.0.1. UP: 4. DOWN: 4"));

    server.process().signal(SIGTERM);
    ASSERT_TRUE(
        server.process().wait_for_stderr("Stopping: no new connections, open tunnels have 60 s to finish"));
    EXPECT_TRUE(idle.wait_closed()) << "an idle tunnel outlived the stop";
    EXPECT_TRUE(server.process().wait_for_stderr("Connection idle at stop"));
    // Every loop closes its own listener, each on its own thread: wait for
    // the last of them rather than for a moment.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; i++) {
        refused = !vt::can_connect(server.host(), server.port(), 2000);
        if (!refused)
            usleep(100000);
    }
    EXPECT_TRUE(refused) << "the listener still accepts";

    // The busy tunnel goes on relaying in both directions, then ends normally.
    expect_echo(busy, "still relaying after the signal");
    EXPECT_EQ(server.process().wait_exit(500), -1) << "the server ended with a tunnel busy";
    ASSERT_TRUE(busy.send_eof());
    EXPECT_TRUE(busy.wait_closed());
    EXPECT_EQ(server.process().wait_exit(20000), ENDED_BY_SIGTERM);
    EXPECT_NE(server.process().stderr_text().find("Every tunnel finished"), std::string::npos);
}

TEST(ShutdownGrace, GraceRunsOutOrASecondSignalEndsAtOnce)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    for (bool second_signal : {false, true}) {
        SCOPED_TRACE(second_signal ? "second signal" : "grace runs out");
        vt::Server server(with_grace(second_signal ? "600" : "1"));
        ASSERT_TRUE(server.ready());
        vt::TestClient busy(server.host(), server.port());
        expect_relay(busy, CONNECT, echo.port(), "busy");

        server.process().signal(SIGTERM);
        ASSERT_TRUE(server.process().wait_for_stderr("Stopping: no new connections"));
        if (second_signal)
            server.process().signal(SIGTERM);
        EXPECT_EQ(server.process().wait_exit(20000), ENDED_BY_SIGTERM);
        EXPECT_TRUE(busy.wait_closed());
        EXPECT_EQ(server.process().stderr_text().find("Grace period of 1 s over") != std::string::npos,
                  !second_signal);
    }
}

TEST(ShutdownGrace, WithoutTheKeyASignalEndsTheServerAtOnce)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server(with_grace(""));
    ASSERT_TRUE(server.ready());
    vt::TestClient busy(server.host(), server.port());
    expect_relay(busy, CONNECT, echo.port(), "busy");
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait_exit(20000), ENDED_BY_SIGTERM);
    EXPECT_EQ(server.process().stderr_text().find("Stopping"), std::string::npos);
    EXPECT_TRUE(busy.wait_closed());
}

} // namespace
