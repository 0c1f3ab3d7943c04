// Socket activation handing over a TCP and a UDP socket on one port: both the
// tunnel and the QUIC proxy serve on them, also with several workers.
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"
#include "support/udp_clients.h"
#include "wire/udp_frames.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const std::string PSK = vt::TEST_PSK;
const char *const ACTIVATE = "/usr/bin/systemd-socket-activate";

// The server behind two activators on one port: the outer one passes a TCP
// listener, the inner one adds a datagram socket (-d), so the server gets
// fds 3 and 4. It starts on the first TCP connection.
std::unique_ptr<vt::Process> start_activated(vt::TempDir &dir, uint16_t port, const std::string &extra)
{
    std::string conf = dir.write_file("velnor-server.conf",
                                      "[velnor-server]\nlisten = 127.0.0.1:" + std::to_string(port) +
                                          "\npsk = " + PSK + "\n" + extra,
                                      0600);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    return vt::Process::start(ACTIVATE,
                              {"-l", listen, "--", ACTIVATE, "-d", "-l", listen, "--", VELNOR_SERVER_BIN,
                               "--systemd", "-c", conf, "-l", "verbose"},
                              dir.path());
}

TEST(SystemdActivation, TcpAndUdpSocketsBothServe)
{
    ASSERT_EQ(access(ACTIVATE, X_OK), 0) << "systemd-socket-activate is missing";
    vt::UdpEcho echo("127.0.0.1");
    vt::TempDir dir;
    uint16_t port = vt::free_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    auto server = start_activated(dir, port, "");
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
    vt::stop_without_races(*server);
}

// With two workers the one passed UDP socket serves flows on both: every
// flow's init and later packets meet one context, whichever worker owns it,
// and the answers come back from the server's port to the client's own port.
TEST(SystemdActivation, WorkersShareTheUdpSocketByFlow)
{
    ASSERT_EQ(access(ACTIVATE, X_OK), 0) << "systemd-socket-activate is missing";
    vt::UdpEcho echo("127.0.0.1");
    vt::TempDir dir;
    uint16_t port = vt::free_port();
    auto server = start_activated(dir, port, "workers = 2\n");
    ASSERT_TRUE(server->wait_for_stderr("Listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(vt::can_connect("127.0.0.1", port));
    ASSERT_TRUE(server->wait_for_stderr("Start velnor quic proxy server", 30000)) << server->stderr_text();
    ASSERT_EQ(server->count_stderr("<NOTIFY> Running 2 workers"), 1u) << server->stderr_text();

    // The owner is a hash of the client's port: among this many ports both
    // workers own some (all on one worker has odds of 2^-23).
    constexpr size_t FLOWS = 24;
    std::vector<std::unique_ptr<vt::QuicClient>> clients;
    for (size_t i = 0; i < FLOWS; i++) {
        clients.push_back(std::make_unique<vt::QuicClient>("127.0.0.1", port));
        ASSERT_TRUE(clients[i]->send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(),
                                                                   vt::bytes("init " + std::to_string(i)))));
    }
    auto expect_echo = [&](size_t i, const std::string &text) {
        uint16_t from = 0;
        auto got = clients[i]->receive(10000, &from);
        ASSERT_TRUE(got) << "flow " << i << "\n" << server->stderr_text();
        EXPECT_EQ(*got, vt::bytes(text)) << "flow " << i;
        EXPECT_EQ(from, port) << "flow " << i;
    };
    for (size_t i = 0; i < FLOWS; i++)
        expect_echo(i, "init " + std::to_string(i));
    // Later packets go out without cryptography: only the flow's context,
    // on the worker that holds it, knows where.
    for (size_t i = 0; i < FLOWS; i++)
        ASSERT_TRUE(clients[i]->send(vt::quic_packet("later " + std::to_string(i))));
    for (size_t i = 0; i < FLOWS; i++) {
        auto packet = vt::quic_packet("later " + std::to_string(i));
        expect_echo(i, std::string(packet.begin(), packet.end()));
    }

    std::string log = server->stderr_text();
    std::map<int, size_t> contexts_by_worker;
    static const std::regex line(R"(\[quic_proxy\] <VERBOSE> Context for 127\.0\.0\.1 on worker (\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        contexts_by_worker[std::stoi((*it)[1])]++;
    EXPECT_EQ(contexts_by_worker[1] + contexts_by_worker[2], FLOWS) << log;
    EXPECT_GT(contexts_by_worker[1], 0u) << log;
    EXPECT_GT(contexts_by_worker[2], 0u) << log;
    EXPECT_EQ(contexts_by_worker.size(), 2u) << log;
    EXPECT_EQ(server->count_stderr("QUIC packet without context"), 0u) << log;
    vt::stop_without_races(*server);
}

} // namespace
