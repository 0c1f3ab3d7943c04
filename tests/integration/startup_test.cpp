// Start-up through the real binary: refusals with their line and status, and a serving start.
#include "support/process.h"
#include "support/server.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Starts the real binaries on prepared configurations and checks exit status and log lines.
// Configurations that must be refused go through start_with, which waits for the server to exit
// and returns an Outcome; a status of -1 there means that it did not start or did not end in time.
// Configurations that must serve go through vt::Server, whose ready() has to hold before the log
// is read. Where -c names a socket or a directory, the process is launched directly, as there is
// no text to write.
struct Outcome {
    int status;
    std::string err;
};

Outcome start_with(const std::string &conf, std::vector<std::string> args = {})
{
    vt::TempDir dir;
    std::string path = dir.write_file("velnor-server.conf", conf, 0600);
    args.insert(args.begin(), {"-c", path});
    auto p = vt::Process::start(VELNOR_SERVER_BIN, args, dir.path());
    if (!p)
        return {-1, ""};
    int status = p->wait_exit(30000);
    // Still running after the wait: the server is stopped so that it does not outlive the test,
    // and -1 is kept as the status so that a comparison with 1 fails.
    if (status == -1)
        p->stop();
    return {status, p->stderr_text()};
}

TEST(Startup, RefusesWithLineAndStatus1)
{
    uint16_t port = vt::free_port();
    std::string p = std::to_string(port);
    // Holds the port, listening, so the server's own listen on it fails.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    // The first three cases reach the same line with an empty file, no psk line and an empty
    // value. The second also names the occupied port, yet expects the psk message: the key is
    // checked before the address is used.
    const struct {
        std::string conf, line;
    } cases[] = {
        {"", "<ERR> Parameter 'psk' must be provided.\n"},
        {"[velnor-server]\nlisten = 127.0.0.1:" + p + "\n", "<ERR> Parameter 'psk' must be provided.\n"},
        {"[velnor-server]\npsk =\n", "<ERR> Parameter 'psk' must be provided.\n"},
        {"[velnor-server]\npsk = k\nlisten = localhost:" + p + "\n",
         "<ERR> Invalid listen address invalid argument\n"},
        // A link-local address needs a zone the machine has.
        {"[velnor-server]\npsk = k\nlisten = [fe80::1%velnor-nodev0]:" + p + "\n",
         "<ERR> Bind error invalid argument\n"},
        {"[velnor-server]\npsk = k\nlisten = 127.0.0.1:" + p + "\n",
         "<ERR> Listen error address already in use\n"},
        // Not an address of this machine (TEST-NET-1): refused at bind, nothing is sent.
        {"[velnor-server]\npsk = k\nlisten = 192.0.2.1:" + p + "\n",
         "<ERR> Bind error address not available\n"},
    };
    for (const auto &c : cases) {
        Outcome o = start_with(c.conf);
        EXPECT_EQ(o.status, 1) << c.conf;
        // The tag in front and the newline at the end pin the whole message, so extra words after
        // it would fail the test.
        EXPECT_NE(o.err.find("[server_main] " + c.line), std::string::npos) << c.conf << "\n" << o.err;
        EXPECT_EQ(o.err.find("Start velnor quic proxy server"), std::string::npos) << c.conf;
    }
    close(holder);
}

TEST(Startup, UnopenableFileFails)
{
    // A socket exists, so no wizard is offered, but nobody can open it as a file.
    vt::TempDir dir;
    std::string path = dir.path() + "/velnor-server.conf";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array. A strictly smaller size leaves room for the terminating zero,
    // which the copy of size() + 1 bytes includes.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file. open() fails on a socket even for root, whereas a file
    // without read permission would not stop root.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    auto p = vt::Process::start(VELNOR_SERVER_BIN, {"-c", path}, dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(30000), 1);
    EXPECT_NE(p->stderr_text().find("[server_main] <ERR> Can't load '" + path + "'.\n"), std::string::npos)
        << p->stderr_text();
    EXPECT_EQ(p->stdout_text(), "");
    close(fd);
}

// Keys are given more than once on purpose: a rejected listen must not undo the earlier one, and
// the rejected HTTP must not keep the later tls from taking effect.
TEST(Startup, RejectedValuesAreOnlyLogged)
{
    // A bad listen and obfs value leave the defaults; start-up then stops at the
    // listener, which shows the values in effect.
    vt::Server server({.listen = "127.0.0.1",
                       .extra_lines = {"listen = 127.0.0.1:0", "obfs = HTTP", "obfs = tls", "ipv6 = yes"}});
    ASSERT_TRUE(server.ready());
    std::string err = server.process().stderr_text();
    EXPECT_NE(err.find("<ERR> Parameter 'listen' should be like 0.0.0.0:3000\n"), std::string::npos);
    EXPECT_NE(err.find("<ERR> Unknown obfs type: HTTP\n"), std::string::npos);
    EXPECT_NE(err.find("<NOTIFY> Obfs enabled (TLS)\n"), std::string::npos);
    // The bad port kept the earlier, good one.
    EXPECT_NE(err.find("<NOTIFY> Start velnor server on 127.0.0.1:" + std::to_string(server.port()) + "\n"),
              std::string::npos);
}

TEST(Startup, WarnsWhatCheckRefusesBeforeServing)
{
    // Start-up stays lenient (the misspelt key means the default, the bad
    // words fall back) but logs every line --check refuses, as --check says it.
    vt::Server server({.psk = "short-key",
                       .extra_lines = {"lisen = 1.2.3.4:80", "ipv6 = maybe", "obfs = HTTP", "workers = 1x"}});
    ASSERT_TRUE(server.ready());
    std::string err = server.process().stderr_text();
    // Runs --check on the very file the server is using, so both report the same line numbers.
    auto check =
        vt::Process::start(VELNOR_SERVER_BIN, {"--check", "-c", server.config_path()}, server.dir().path());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->wait_exit(30000), 1);
    std::string out = check->stdout_text();
    const std::string path = server.config_path();
    const std::vector<std::string> problems = {
        path + ":4: unknown key 'lisen'",
        path + ":5: ipv6: 'maybe' is not true or false",
        path + ":6: obfs: 'HTTP' is not off, http or tls (lower case)",
        path + ":7: workers: '1x' is not a number from 1 to 1024 or auto",
    };
    std::string expected;
    for (const auto &p : problems)
        expected += p + "\n";
    // The short psk is not among the 4 problems; it is reported on standard error only.
    EXPECT_EQ(out, expected + path + ": 4 problems\n");
    size_t serving = err.find("<NOTIFY> Start velnor server on");
    ASSERT_NE(serving, std::string::npos) << err;
    for (const auto &p : problems) {
        size_t at = err.find("[server_main] <WARN> " + p + "\n");
        EXPECT_NE(at, std::string::npos) << p << "\n" << err;
        EXPECT_LT(at, serving) << p;
        // The inner search finds the text just after its tag and the outer one resumes one
        // character later, so only a repeat can match. With the line at 100, the 21-character tag
        // puts the text at 121 and the search goes on from 122.
        EXPECT_EQ(err.find(p, err.find(p, at) + 1), std::string::npos) << "said twice: " << p;
    }
    // A weak key is only warned about, at --check as well.
    const std::string weak = path + ":3: psk is shorter than 16 characters";
    // npos is the largest size_t, so this also fails when the warning is missing altogether.
    EXPECT_LT(err.find("[server_main] <WARN> " + weak), serving) << err;
    EXPECT_NE(check->stderr_text().find("[server_main] <WARN> " + weak), std::string::npos);
    // What start-up did before goes on as it was.
    EXPECT_NE(err.find("<ERR> Unknown obfs type: HTTP\n"), std::string::npos);
}

// A directory can be opened for reading on Linux and only the reads fail, so without a check of
// its own it would pass for an empty file and end in the message about a missing psk.
TEST(Startup, ADirectoryIsNamedAsOne)
{
    vt::TempDir dir;
    auto p = vt::Process::start(VELNOR_SERVER_BIN, {"-c", dir.path()}, dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(30000), 1);
    EXPECT_NE(p->stderr_text().find("[server_main] <ERR> Can't load '" + dir.path() +
                                    "': it is a directory, not a configuration file\n"),
              std::string::npos)
        << p->stderr_text();
    EXPECT_EQ(p->stderr_text().find("Parameter 'psk'"), std::string::npos) << p->stderr_text();

    auto c = vt::Process::start(VELNOR_CLIENT_BIN, {"-c", dir.path()}, dir.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->wait_exit(30000), 1);
    EXPECT_NE(c->stderr_text().find("<ERR> " + dir.path() + ": is a directory, not a configuration file\n"),
              std::string::npos)
        << c->stderr_text();
    EXPECT_EQ(c->stderr_text().find("must be provided"), std::string::npos) << c->stderr_text();
}

TEST(Startup, ServesOnGoodConfig)
{
    const struct {
        std::string host;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"127.0.0.1", {}, {}},
        {"::1", {"obfs = http"}, {"<NOTIFY> Obfs enabled (HTTP)\n"}},
        {"127.0.0.1", {"egress-interface = lo"}, {"<NOTIFY> Egress interface: lo (including DNS queries)\n"}},
    };
    for (const auto &c : cases) {
        vt::Server server({.listen = c.host, .extra_lines = c.lines});
        ASSERT_TRUE(server.ready()) << c.host;
        std::string port = std::to_string(server.port());
        std::string err = server.process().stderr_text();
        // The address is logged without brackets, so ::1 with port 4321 reads ::1:4321.
        EXPECT_NE(err.find("<NOTIFY> Start velnor server on " + c.host + ":" + port + "\n"),
                  std::string::npos);
        EXPECT_NE(
            err.find("<NOTIFY> Start velnor quic proxy server. Please confirm that both TCP and UDP inbound "
                     "to port " +
                     port + " has been enabled.\n"),
            std::string::npos);
        for (const auto &line : c.expected)
            EXPECT_NE(err.find(line), std::string::npos) << line;
        EXPECT_EQ(err.find("<ERR>"), std::string::npos) << err;
        EXPECT_TRUE(vt::can_connect(c.host, server.port())) << c.host;
        EXPECT_TRUE(vt::can_connect(c.host, server.port())) << c.host;
        // SIGTERM has no handler: the default action ends the server.
        EXPECT_EQ(server.process().stop(), 128 + SIGTERM);
    }
}

// Only the beginnings of the lines are compared, since the limit and the libuv release differ
// between machines.
TEST(Startup, OpenFileLimitIsLoggedAtInfo)
{
    vt::Server server({.args = {"-l", "info"}});
    ASSERT_TRUE(server.ready());
    std::string err = server.process().stderr_text();
    EXPECT_NE(err.find("<INFO> Current file descriptor limit: "), std::string::npos);
    EXPECT_NE(err.find("<INFO> libuv 1."), std::string::npos);
}

} // namespace
