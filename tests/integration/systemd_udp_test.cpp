// Socket activation handing over a TCP and a UDP socket on one port: both the
// tunnel and the QUIC proxy serve on them.
#include "support/peers.h"
#include "support/process.h"
#include "support/udp_clients.h"
#include "wire/udp_frames.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

const std::string PSK = "test-psk-0123456789";

TEST(SystemdActivation, TcpAndUdpSocketsBothServe)
{
    const char *activate = "/usr/bin/systemd-socket-activate";
    ASSERT_EQ(access(activate, X_OK), 0) << "systemd-socket-activate is missing";
    vt::UdpEcho echo("127.0.0.1");
    vt::TempDir dir;
    uint16_t port = vt::free_port();
    std::string conf = dir.write_file(
        "velnor-server.conf",
        "[velnor-server]\nlisten = 127.0.0.1:" + std::to_string(port) + "\npsk = " + PSK + "\n", 0600);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    // The outer activator holds the TCP socket and passes it on; the inner one
    // adds a datagram socket (-d) on the same port: the server gets fds 3 and 4.
    auto server = vt::Process::start(activate,
                                     {"-l", listen, "--", activate, "-d", "-l", listen, "--",
                                      VELNOR_SERVER_BIN, "--systemd", "-c", conf, "-l", "verbose"},
                                     dir.path());
    ASSERT_TRUE(server->wait_for_stderr("Listening on " + listen));

    // The activators start the server on the first connection: this one.
    vt::RelayClient relay("127.0.0.1", port, PSK);
    ASSERT_TRUE(relay.ok()) << server->stderr_text();
    EXPECT_TRUE(server->wait_for_stderr("Socket 3 is TCP"));
    EXPECT_TRUE(server->wait_for_stderr("Socket 4 is UDP"));

    vt::Bytes frame;
    sockaddr_storage dest = vt::make_address("127.0.0.1", echo.port());
    ASSERT_TRUE(vn_udp_frame_to_addr(reinterpret_cast<sockaddr *>(&dest), vt::bytes("tunnel"), frame));
    ASSERT_TRUE(relay.send_frame(frame));
    auto reply = relay.read_reply(6);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, vt::bytes("tunnel"));

    vt::QuicClient quic("127.0.0.1", port);
    ASSERT_TRUE(quic.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::bytes("quic"))));
    uint16_t from = 0;
    auto got = quic.receive(10000, &from);
    ASSERT_TRUE(got) << server->stderr_text();
    EXPECT_EQ(*got, vt::bytes("quic"));
    EXPECT_EQ(from, port);
}

} // namespace
