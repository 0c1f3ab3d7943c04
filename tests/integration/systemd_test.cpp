// Socket activation with the real systemd-socket-activate, which passes its
// listening sockets to the server as descriptors 3, 4, ... once a client
// knocks on one of them.
#include "support/process.h"
#include "support/server.h"
#include "support/test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const std::string ACTIVATE = "/usr/bin/systemd-socket-activate";

struct Fixture {
    vt::TempDir dir;
    std::string conf;
    // The configured port is only shown, never bound, in systemd mode.
    Fixture()
    {
        conf = dir.write_file("velnor-server.conf", "[velnor-server]\nlisten = 127.0.0.1:7177\npsk = k\n");
    }
    // `before` (the activator's own arguments), then the server's command.
    std::vector<std::string> command(std::vector<std::string> before = {}) const
    {
        before.insert(before.end(), {VELNOR_SERVER_BIN, "--systemd", "-l", "verbose", "-c", conf});
        return before;
    }
};

void send_datagram(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 1);
    close(fd);
}

std::string listening_line(uint16_t port, int fd)
{
    return "Listening on 127.0.0.1:" + std::to_string(port) + " as " + std::to_string(fd) + ".";
}

TEST(Systemd, ServesOnHandedOverTcpListener)
{
    Fixture f;
    uint16_t port = vt::free_port();
    auto args = f.command({"-l", "127.0.0.1:" + std::to_string(port)});
    auto p = vt::Process::start(ACTIVATE, args, f.dir.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_stderr(listening_line(port, 3))) << p->stderr_text();
    // This connection starts the server, which then accepts it from the queue.
    EXPECT_TRUE(vt::can_connect("127.0.0.1", port));
    ASSERT_TRUE(p->wait_for_stderr("Start velnor quic proxy server", 30000)) << p->stderr_text();
    EXPECT_TRUE(vt::can_connect("127.0.0.1", port));
    std::string err = p->stderr_text();
    for (const char *line :
         {"<NOTIFY> Received 1 file descriptors from systemd\n",
          "<VERBOSE> Processing socket 3 (name: unknown)\n", "<NOTIFY> Socket 3 is TCP (name: unknown)\n",
          "<NOTIFY> TCP socket activated from systemd\n",
          "Please confirm that both TCP and UDP inbound to port 7177 has been enabled.\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(err.find("Start velnor server on"), std::string::npos);
    EXPECT_EQ(vt::stop_without_races(*p), 128 + SIGTERM);
}

// Several workers all accept on the one handed-over listener.
TEST(Systemd, WorkersShareTheHandedOverListener)
{
    Fixture f;
    f.conf = f.dir.write_file("velnor-server.conf",
                              "[velnor-server]\nlisten = 127.0.0.1:7177\npsk = k\nworkers = 2\n");
    uint16_t port = vt::free_port();
    auto args = f.command({"-l", "127.0.0.1:" + std::to_string(port)});
    auto p = vt::Process::start(ACTIVATE, args, f.dir.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_stderr(listening_line(port, 3))) << p->stderr_text();
    EXPECT_TRUE(vt::can_connect("127.0.0.1", port));
    ASSERT_TRUE(p->wait_for_stderr("Start velnor quic proxy server", 30000)) << p->stderr_text();
    EXPECT_EQ(p->count_stderr("<NOTIFY> Running 2 workers"), 1u) << p->stderr_text();
    constexpr int PINGS = 10;
    for (int i = 0; i < PINGS; i++) {
        vt::TestClient client("127.0.0.1", port, "k");
        ASSERT_TRUE(client.send(vt::TestClient::request(0)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value()) << "ping " << i;
        EXPECT_EQ(reply->type, 1);
    }
    // The knock that started the server is a tunnel too.
    EXPECT_TRUE(
        p->wait_for_stderr("[server_tunnel-" + std::to_string(PINGS + 1) + "] <VERBOSE> Accepted by worker"));
    EXPECT_EQ(p->count_stderr("VN_COMMAND_PING"), size_t(PINGS));
    EXPECT_EQ(vt::stop_without_races(*p), 128 + SIGTERM);
}

// A worker that cannot set up (here: out of descriptors) ends the start-up
// before any worker has served: the connection that started the server stays
// on the passed listener for the next start instead of being taken and
// dropped, and the log names the worker that failed.
TEST(Systemd, FailedWorkerSetUpTakesNoConnection)
{
    const std::string PRLIMIT = "/usr/bin/prlimit";
    ASSERT_EQ(access(PRLIMIT.c_str(), X_OK), 0) << "prlimit is missing";
    Fixture f;
    // Descriptors for the first few workers only.
    f.conf = f.dir.write_file("velnor-server.conf",
                              "[velnor-server]\nlisten = 127.0.0.1:7177\npsk = k\nworkers = 64\n");
    uint16_t port = vt::free_port();
    auto args = f.command({"--nofile=48:48", "--", ACTIVATE, "-l", "127.0.0.1:" + std::to_string(port)});
    auto p = vt::Process::start(PRLIMIT, args, f.dir.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_stderr(listening_line(port, 3))) << p->stderr_text();
    EXPECT_TRUE(vt::can_connect("127.0.0.1", port));
    EXPECT_EQ(p->wait_exit(30000), 1) << p->stderr_text();
    std::string err = p->stderr_text();
    std::smatch failed;
    ASSERT_TRUE(std::regex_search(err, failed, std::regex(R"(<ERR> Failed to start worker (\d+)\n)"))) << err;
    EXPECT_GE(std::stoi(failed[1]), 3) << "worker 2 was ready before another failed\n" << err;
    EXPECT_EQ(err.find("Accepted by worker"), std::string::npos) << err;
    EXPECT_EQ(err.find("Running 64 workers"), std::string::npos) << err;
}

TEST(Systemd, PicksFirstTcpAndReportsOthers)
{
    // A UDP socket from an outer activator (passed through), then a local stream
    // socket and two TCP listeners from the inner one: fds 3 (UDP), 4 (unix), 5, 6 (TCP).
    Fixture f;
    uint16_t udp = vt::free_port(), tcp1 = vt::free_port(), tcp2 = vt::free_port();
    std::string unix_path = f.dir.path() + "/sock";
    auto args =
        f.command({"--datagram", "-l", "127.0.0.1:" + std::to_string(udp), ACTIVATE, "-l", unix_path, "-l",
                   "127.0.0.1:" + std::to_string(tcp1), "-l", "127.0.0.1:" + std::to_string(tcp2)});
    auto p = vt::Process::start(ACTIVATE, args, f.dir.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_stderr(listening_line(udp, 3))) << p->stderr_text();
    send_datagram(udp);
    ASSERT_TRUE(p->wait_for_stderr(listening_line(tcp2, 6))) << p->stderr_text();
    EXPECT_TRUE(vt::can_connect("127.0.0.1", tcp1));
    ASSERT_TRUE(p->wait_for_stderr("Start velnor quic proxy server", 30000)) << p->stderr_text();
    EXPECT_TRUE(vt::can_connect("127.0.0.1", tcp1));
    std::string err = p->stderr_text();
    for (const char *line :
         {"<NOTIFY> Received 4 file descriptors from systemd\n", "<NOTIFY> Socket 3 is UDP (name: unknown)\n",
          "<WARN> Socket 4 is of unknown type (name: unknown)\n",
          "<NOTIFY> Socket 5 is TCP (name: unknown)\n", "<NOTIFY> Socket 6 is TCP (name: unknown)\n",
          "<NOTIFY> TCP socket activated from systemd\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(p->count_stderr("<WARN> Multiple TCP sockets provided, using first one\n"), 1u);
    EXPECT_EQ(vt::stop_without_races(*p), 128 + SIGTERM);
}

TEST(Systemd, NoSocketsFails)
{
    Fixture f;
    auto command = f.command();
    auto p = vt::Process::start(command[0], {command.begin() + 1, command.end()}, f.dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(30000), 1);
    std::string err = p->stderr_text();
    EXPECT_NE(err.find("<ERR> No sockets received from systemd\n"), std::string::npos) << err;
    EXPECT_NE(err.find("<ERR> Failed to setup systemd sockets\n"), std::string::npos) << err;
}

TEST(Systemd, OnlyUdpSocketFails)
{
    Fixture f;
    uint16_t udp = vt::free_port();
    auto args = f.command({"--datagram", "-l", "127.0.0.1:" + std::to_string(udp)});
    auto p = vt::Process::start(ACTIVATE, args, f.dir.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_stderr(listening_line(udp, 3))) << p->stderr_text();
    send_datagram(udp);
    EXPECT_EQ(p->wait_exit(30000), 1);
    std::string err = p->stderr_text();
    EXPECT_NE(err.find("<NOTIFY> Socket 3 is UDP (name: unknown)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("<ERR> Failed to setup systemd sockets\n"), std::string::npos) << err;
}

} // namespace
