// velnor-client with several servers and the diagnoses a user reads: new
// connections move to the next server when one is killed under load and back
// when it returns; --ping covers every server; a wrong psk is named as the
// likely cause in --ping and in the failing tunnel's log line.
#include "support/client.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const std::string PSK = vt::TEST_PSK;

std::string loopback(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

bool send_all(int fd, const std::string &s)
{
    return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

bool read_n(int fd, size_t n, std::string *out)
{
    out->clear();
    char buf[512];
    while (out->size() < n) {
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out->size()));
        if (r <= 0)
            return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

// One SOCKS5 CONNECT to 127.0.0.1:echo_port and one echoed message.
bool echo_through_socks(uint16_t socks, uint16_t echo_port, int n)
{
    int fd = vt::connect_loopback(socks);
    std::string got;
    std::string message = "message " + std::to_string(n);
    const uint8_t request[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_port >> 8), static_cast<uint8_t>(echo_port)};
    bool ok = fd >= 0 && send_all(fd, std::string("\5\1\0", 3)) && read_n(fd, 2, &got) &&
              got == std::string("\5\0", 2) &&
              send_all(fd, std::string(reinterpret_cast<const char *>(request), sizeof request)) &&
              read_n(fd, 10, &got) && got[1] == 0 && send_all(fd, message) &&
              read_n(fd, message.size(), &got) && got == message;
    close(fd);
    return ok;
}

// Requests one after the other from a thread, each noted with the phase in
// which it started.
class Load
{
  public:
    Load(uint16_t socks, uint16_t echo) : thread_([this, socks, echo] { run(socks, echo); }) {}
    ~Load()
    {
        stop_ = true;
        thread_.join();
    }
    void phase(int p) { phase_ = p; }
    // Waits (at most 60 s) until `count` requests that started in phase `p` succeeded.
    bool successes(int p, int count)
    {
        for (int i = 0; i < 600; i++) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (ok_[p] >= count)
                    return true;
            }
            usleep(100000);
        }
        return false;
    }
    int failures(int p)
    {
        std::lock_guard<std::mutex> lock(m_);
        return failed_[p];
    }

  private:
    void run(uint16_t socks, uint16_t echo)
    {
        for (int n = 0; !stop_ && n < 100000; n++) {
            int p = phase_;
            bool ok = echo_through_socks(socks, echo, n);
            std::lock_guard<std::mutex> lock(m_);
            (ok ? ok_ : failed_)[p]++;
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> phase_{0};
    std::mutex m_;
    int ok_[8] = {};
    int failed_[8] = {};
    std::thread thread_;
};

} // namespace

TEST(ClientFailover, NewConnectionsLeaveAKilledServerAndComeBackWhenItReturns)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server main_server;
    vt::Server backup({"127.0.0.1", "backup-psk-987654321", {}, {}});
    ASSERT_TRUE(main_server.ready() && backup.ready());
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(main_server.port()),
                       PSK,
                       {"socks5 = " + loopback(socks), "health-interval = 1", "[server backup]",
                        "server = " + loopback(backup.port()), "psk = backup-psk-987654321"},
                       {}});
    ASSERT_TRUE(client.ready());
    vt::Process &log = client.process();

    Load load(socks, echo.port());
    ASSERT_TRUE(load.successes(0, 20));

    EXPECT_EQ(load.failures(0), 0);
    // Phase 1: the server in use is killed; its tunnels die with it.
    load.phase(1);
    main_server.process().signal(SIGKILL);
    main_server.process().wait_exit(10000);
    ASSERT_TRUE(
        log.wait_for_stderr("Switching from server main (" + loopback(main_server.port()) + "), down", 30000))
        << log.stderr_text();
    // Phase 2: from the switch on, every new connection works.
    load.phase(2);
    ASSERT_TRUE(load.successes(2, 20));

    // Phase 3: the first server returns on its port; the next ping finds it.
    load.phase(3);
    std::unique_ptr<vt::Process> again = vt::Process::start(
        VELNOR_SERVER_BIN, {"-c", main_server.config_path(), "-l", "info"}, main_server.dir().path());
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->wait_for_stderr("Start velnor quic proxy server", 15000)) << again->stderr_text();
    ASSERT_TRUE(log.wait_for_stderr("Server main answers again", 30000)) << log.stderr_text();
    ASSERT_TRUE(log.wait_for_stderr("to main (" + loopback(main_server.port()) + ")", 30000))
        << log.stderr_text();
    // Phase 4: new connections are carried by the first server again.
    load.phase(4);
    ASSERT_TRUE(load.successes(4, 20));
    EXPECT_TRUE(again->wait_for_stderr("CONNECT command from user", 15000));

    // Only requests started before the switch can fail, each on a tunnel of
    // the dying server: the one running, one that took the pooled tunnel
    // (one request at a time keeps at most one idle), and one whose new
    // tunnel the dying listener still accepted before its sockets were reset.
    EXPECT_LE(load.failures(0) + load.failures(1), 3);
    for (int p : {2, 3, 4})
        EXPECT_EQ(load.failures(p), 0) << "phase " << p;
    again->stop(5000);
    if (HasFailure())
        ADD_FAILURE() << log.stderr_text();
}

TEST(ClientFailover, PingCoversEveryServerAndNamesWrongKeys)
{
    vt::Server good;
    vt::Server other({"127.0.0.1", "another-psk-00000000", {}, {}});
    ASSERT_TRUE(good.ready() && other.ready());

    // One server with the wrong key: the cause is named.
    vt::Client wrong({loopback(other.port()), PSK, {}, {"--ping"}});
    EXPECT_EQ(wrong.process().wait_exit(15000), 1);
    EXPECT_NE(
        wrong.process().stderr_text().find("Ping failed: the server closed the connection without answering: "
                                           "wrong psk or obfs, or not a velnor server at that address"),
        std::string::npos)
        << wrong.process().stderr_text();

    // Three servers: each is reported; one failure makes the status 1.
    vt::Client three({loopback(good.port()),
                      PSK,
                      {"[server b]", "server = " + loopback(other.port()), "[server c]",
                       "server = " + loopback(other.port()), "psk = another-psk-00000000"},
                      {"--ping"}});
    EXPECT_EQ(three.process().wait_exit(15000), 1);
    std::string out = three.process().stdout_text();
    EXPECT_NE(out.find("Pong from main (" + loopback(good.port()) + ")"), std::string::npos) << out;
    EXPECT_NE(out.find("Pong from c (" + loopback(other.port()) + ")"), std::string::npos) << out;
    EXPECT_NE(
        three.process().stderr_text().find("Ping of server b (" + loopback(other.port()) +
                                           ") failed: the server closed the connection without answering"),
        std::string::npos)
        << three.process().stderr_text();

    // A tunnel to a server with another key: the SOCKS5 client sees a
    // failure and the log line names the likely cause.
    uint16_t socks = vt::free_port();
    vt::Client client({loopback(other.port()), PSK, {"socks5 = " + loopback(socks)}, {}});
    ASSERT_TRUE(client.ready());
    vt::RunResult r =
        vt::run("/usr/bin/curl", {"-sS", "--max-time", "20", "--socks5-hostname", loopback(socks),
                                  "http://" + loopback(vt::refused_port()) + "/"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(
        client.process().wait_for_stderr("failed: the server closed the connection without answering: "
                                         "wrong psk or obfs",
                                         15000))
        << client.process().stderr_text();
    // The line names the velnor server, not only the destination.
    EXPECT_NE(client.process().stderr_text().find(" through the velnor server main (" +
                                                  loopback(other.port()) + ") failed"),
              std::string::npos)
        << client.process().stderr_text();
}
