// The installed systemd units: `cmake --install` into a temporary prefix, then
// every unit passes `systemd-analyze verify` and the sandbox rating, and the
// units' own ExecStartPre=/ExecStart= command lines, run as written (socket
// activation through systemd-socket-activate), serve a tunnel and a QUIC flow.
#include "support/peers.h"
#include "support/process.h"
#include "support/udp_clients.h"
#include "wire/udp_frames.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Installs the build once for the whole suite, then works from the unit files found there and not
// from the source tree. command() turns one line of an installed unit into words, run() executes a
// command that is meant to end, and the servers and the client are started from such words and
// left running. A test first writes the config into the shared prefix, then runs the ExecStartPre
// words, and starts the ExecStart words only when that check returned 0. expect_serves() then
// proves with real traffic that the started process relays.
const std::string PSK = "units-psk-0123456789";
const std::string ACTIVATE = "/usr/bin/systemd-socket-activate";

// A file that cannot be opened gives an empty string, so for a missing unit command() reports the
// key as missing.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One installation for every test of this program.
class Units : public testing::Test
{
  protected:
    // Runs once before the first test; all tests then share the installed tree and the config
    // directory, so their config names must not clash in a harmful way.
    static void SetUpTestSuite()
    {
        prefix_ = new vt::TempDir();
        auto install = vt::Process::start(VELNOR_CMAKE_COMMAND,
                                          {"--install", VELNOR_BUILD_DIR, "--prefix", prefix_->path()});
        ASSERT_TRUE(install);
        ASSERT_EQ(install->wait_exit(120000), 0) << install->stdout_text() << install->stderr_text();
        // mkdir makes one level at a time, so etc has to come before etc/velnor. It also fails on
        // an existing directory, so the install itself must not have created etc.
        ASSERT_EQ(mkdir((prefix_->path() + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(conf_dir().c_str(), 0750), 0);
    }
    static void TearDownTestSuite()
    {
        delete prefix_;
        prefix_ = nullptr;
    }

    static std::string unit_dir() { return prefix_->path() + "/lib/systemd/system"; }
    static std::string conf_dir() { return prefix_->path() + "/etc/velnor"; }

    // The words of `key`= in the installed unit, with %i replaced by `instance`.
    static std::vector<std::string> command(const std::string &unit, const std::string &key,
                                            const std::string &instance = "")
    {
        // Takes the first line that starts with the key and ignores sections and later lines with
        // the same key. Splitting is on whitespace alone: quotes, line continuations and
        // specifiers other than %i are not interpreted, so the units' command lines have to stay
        // plain words.
        std::istringstream lines(read_file(unit_dir() + "/" + unit));
        std::string line;
        while (std::getline(lines, line)) {
            // The "=" belongs to the match: without it, a search for ExecStart would stop at an
            // ExecStartPre= line. rfind with position 0 looks at the start of the line only.
            if (line.rfind(key + "=", 0) != 0)
                continue;
            std::vector<std::string> words;
            std::istringstream split(line.substr(key.size() + 1));
            for (std::string w; split >> w;) {
                // Repeats until no %i is left, so "%i-%i" with "main" becomes "main-main". An
                // instance that itself contained %i would never let the loop end.
                for (size_t at; (at = w.find("%i")) != std::string::npos;)
                    w.replace(at, 2, instance);
                words.push_back(w);
            }
            return words;
        }
        // The failure is recorded but does not stop the caller. The empty result does: words.at(0)
        // and start.at(0) throw on it.
        ADD_FAILURE() << key << " missing in " << unit;
        return {};
    }

    static void write_server_conf(const std::string &name, uint16_t port)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any command reads it.
        std::ofstream(conf_dir() + "/" + name)
            << "[velnor-server]\nlisten = 127.0.0.1:" << port << "\npsk = " << PSK << "\n";
    }

    // Runs a command line to its end; its exit status.
    static int run(const std::vector<std::string> &words, std::string *output = nullptr)
    {
        // Returns -1 when the process cannot be started, which no check here accepts as a status;
        // `output` is then left as it was.
        auto p = vt::Process::start(words.at(0), {words.begin() + 1, words.end()});
        if (!p)
            return -1;
        int status = p->wait_exit(60000);
        if (output)
            *output = p->stdout_text() + p->stderr_text();
        return status;
    }

    // A tunnel carrying one UDP datagram and one QUIC init datagram, both to a
    // local echo, through the server on `port`.
    static void expect_serves(uint16_t port, vt::Process &server)
    {
        // The echo picks the destination port for both halves. Failed assertions return from this
        // helper only, so the caller goes on with a recorded failure.
        vt::UdpEcho echo("127.0.0.1");
        vt::RelayClient relay("127.0.0.1", port, PSK);
        ASSERT_TRUE(relay.ok()) << server.stderr_text();
        vt::Bytes frame;
        sockaddr_storage dest = vt::make_address("127.0.0.1", echo.port());
        ASSERT_TRUE(vn_udp_frame_to_addr(reinterpret_cast<sockaddr *>(&dest), vt::bytes("tunnel"), frame));
        ASSERT_TRUE(relay.send_frame(frame));
        auto reply = relay.read_reply(6);
        ASSERT_TRUE(reply) << server.stderr_text();
        EXPECT_EQ(reply->data, vt::bytes("tunnel"));

        vt::QuicClient quic("127.0.0.1", port);
        ASSERT_TRUE(
            quic.send(vt::QuicClient::init_datagram(PSK, "127.0.0.1", echo.port(), vt::bytes("quic"))));
        uint16_t from = 0;
        auto got = quic.receive(10000, &from);
        ASSERT_TRUE(got) << server.stderr_text();
        EXPECT_EQ(*got, vt::bytes("quic"));
        // The answer must come from the server's own port, which shows that it went back through
        // the server and not straight from the echo.
        EXPECT_EQ(from, port);
    }

    static vt::TempDir *prefix_;
};

vt::TempDir *Units::prefix_ = nullptr;

TEST_F(Units, EveryUnitVerifiesAndIsSandboxed)
{
    // Templates are verified as instances; the socket template's instance is its port.
    vt::TempDir dir;
    std::vector<std::string> units;
    DIR *d = opendir(unit_dir().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Skips "." and ".." along with hidden files.
        if (name[0] == '.')
            continue;
        std::string as = name;
        size_t at = as.find("@.");
        if (at != std::string::npos)
            as.insert(at + 1,
                      as.find(".socket") != std::string::npos || as.find("activated") != std::string::npos
                          ? "7177"
                          : "main");
        // All units are copied before the first one is verified, so that a unit naming another one
        // finds it in the same directory.
        std::ofstream(dir.path() + "/" + as) << read_file(unit_dir() + "/" + name);
        units.push_back(as);
    }
    closedir(d);
    // readdir gives no fixed order. The list below is in byte order, where "-" sorts before "."
    // and "." before "@".
    std::sort(units.begin(), units.end());
    const std::vector<std::string> expected = {"velnor-client@main.service",
                                               "velnor-server-activated.service",
                                               "velnor-server-activated@7177.service",
                                               "velnor-server.service",
                                               "velnor-server.socket",
                                               "velnor-server@7177.socket",
                                               "velnor-server@main.service"};
    // An exact match: a unit that is added, renamed or no longer installed fails here until the
    // list is changed too.
    ASSERT_EQ(units, expected);

    for (const std::string &unit : units) {
        std::string out;
        // Warnings (an unknown key, say) leave the status at 0: any output fails too.
        EXPECT_EQ(run({"/usr/bin/systemd-analyze", "verify", "--man=no", dir.path() + "/" + unit}, &out), 0)
            << unit << ": " << out;
        EXPECT_EQ(out, "") << unit;
        // The sandbox rating applies to services only, so the two sockets stop here.
        if (unit.find(".service") == std::string::npos)
            continue;
        // Exposure 2.0 or less ("OK"); the threshold is in tenths.
        EXPECT_EQ(run({"/usr/bin/systemd-analyze", "security", "--offline=true", "--threshold=20",
                       "--no-pager", dir.path() + "/" + unit},
                      &out),
                  0)
            << unit << ": " << out;
        // Narrower than the threshold: a rating of 2.0 would pass the command above but fails
        // here, as does anything below 1.0.
        EXPECT_NE(out.find("Overall exposure level for " + unit + ": 1."), std::string::npos) << out;
    }
}

TEST_F(Units, ServiceCommandLinesServe)
{
    // The empty instance stands for the plain unit, which reads velnor-server.conf; "second" goes
    // through the template, which reads second.conf.
    for (std::string instance : {"", "second"}) {
        std::string unit = instance.empty() ? "velnor-server.service" : "velnor-server@.service";
        uint16_t port = vt::free_port();
        write_server_conf(instance.empty() ? "velnor-server.conf" : instance + ".conf", port);
        std::string out;
        ASSERT_EQ(run(command(unit, "ExecStartPre", instance), &out), 0) << unit << out;

        auto start = command(unit, "ExecStart", instance);
        auto server = vt::Process::start(start.at(0), {start.begin() + 1, start.end()});
        ASSERT_TRUE(server);
        // Traffic is sent only after this line has appeared, so the client does not race the
        // server's start.
        ASSERT_TRUE(server->wait_for_stderr("Start velnor quic proxy server")) << server->stderr_text();
        expect_serves(port, *server);
    }
}

TEST_F(Units, SocketActivatedCommandLinesServe)
{
    // A missing tool is a failure, not a skip.
    ASSERT_EQ(access(ACTIVATE.c_str(), X_OK), 0) << "systemd-socket-activate is missing";
    for (std::string instance : {"", "port"}) {
        std::string unit =
            instance.empty() ? "velnor-server-activated.service" : "velnor-server-activated@.service";
        std::string socket = instance.empty() ? "velnor-server.socket" : "velnor-server@.socket";
        // The socket units name a fixed port (or the instance's); the test takes a free one.
        auto listen_stream = command(socket, "ListenStream", "1");
        // The value itself is not used, only that the installed socket unit has the key with
        // exactly one word.
        ASSERT_EQ(listen_stream.size(), 1u);
        uint16_t port = vt::free_port();
        // "port" is only a marker for the template case. The real instance is the port number, so
        // with port 40000 both the config name and %i use 40000.
        if (!instance.empty())
            instance = std::to_string(port);
        write_server_conf(instance.empty() ? "velnor-server.conf" : instance + ".conf", port);
        ASSERT_EQ(run(command(unit, "ExecStartPre", instance)), 0) << unit;

        // The outer activator holds the TCP socket and passes it on; the inner
        // one adds the datagram socket on the same port.
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args = {"-l", listen, "--", ACTIVATE, "-d", "-l", listen, "--"};
        for (const std::string &w : command(unit, "ExecStart", instance))
            args.push_back(w);
        auto server = vt::Process::start(ACTIVATE, args);
        ASSERT_TRUE(server);
        ASSERT_TRUE(server->wait_for_stderr("Listening on " + listen));
        expect_serves(port, *server);
        // Checked after the traffic because the activator starts its program only when something
        // arrives on the socket; waiting for this line earlier would time out.
        EXPECT_TRUE(server->wait_for_stderr("TCP socket activated from systemd"));
    }
}

TEST_F(Units, ClientCommandLinesStartTheClient)
{
    uint16_t socks = vt::free_port();
    std::ofstream(conf_dir() + "/home.conf")
        << "[velnor-client]\nserver = 127.0.0.1:1\npsk = " << PSK << "\nsocks5 = 127.0.0.1:" << socks << "\n";
    ASSERT_EQ(run(command("velnor-client@.service", "ExecStartPre", "home")), 0);
    auto start = command("velnor-client@.service", "ExecStart", "home");
    auto client = vt::Process::start(start.at(0), {start.begin() + 1, start.end()});
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->wait_for_stderr("Listening on 127.0.0.1:" + std::to_string(socks)))
        << client->stderr_text();

    // A broken file stops the unit at ExecStartPre, with the line in the output.
    std::ofstream(conf_dir() + "/broken.conf")
        << "[velnor-client]\nserver = 127.0.0.1:1\npsk = k\nsocks5 x\n";
    std::string out;
    // Exactly 1, so a command that could not be started (-1) does not count as a rejected config.
    EXPECT_EQ(run(command("velnor-client@.service", "ExecStartPre", "broken"), &out), 1);
    EXPECT_NE(out.find("broken.conf:4: "), std::string::npos) << out;
}

} // namespace
