// The command line through the real binary: usage, version, licences, log levels, errors.
#include "support/process.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace
{

const std::string BIN = VELNOR_SERVER_BIN;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(const std::vector<std::string> &args, const std::string &cwd = ".")
{
    auto p = vt::Process::start(BIN, args, cwd);
    if (!p)
        return {-1, "", ""};
    int status = p->wait_exit(30000);
    return {status, p->stdout_text(), p->stderr_text()};
}

std::string source_file(const std::string &relative)
{
    std::string root = VELNOR_TEST_DATA;
    root.erase(root.rfind("/tests/data"));
    std::ifstream in(root + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string USAGE =
    "Usage: " + BIN +
    " [-v] [--help] [--license] [--wizard] [--systemd] [-l log level] [-c config]\n"
    "An encrypted proxy service.\n"
    "\n"
    "  --help                    display this help and exit\n"
    "  -v, --version             display version info and exit\n"
    "  --license                 display license info and exit\n"
    "  --wizard                  use wizard to create a new server config\n"
    "  --systemd                 use systemd socket activation\n"
    "  --check                   check the config file and exit\n"
    "  --client-config=NAME      print the client configuration of user NAME\n"
    "  --address=HOST            with --client-config: the host clients reach the server at\n"
    "  --uri                     with --client-config: print it as one velnor:// URI\n"
    "  --qr                      with --client-config: draw the URI as a QR code\n"
    "  --add-user=NAME           add user NAME with a new random key to the config file\n"
    "  -l, --loglevel=log level  set log level\n"
    "  -c config                 config file\n";

const char *const BANNER = "[server_main] <NOTIFY> velnor-server v5.0.1 (";

TEST(CommandLine, SpecialModesWinInTheirOrder)
{
    const std::string licenses = "Third-party library license information:\nlibuv\n====\n" +
                                 source_file("licenses/libuv.txt") + "====\n\nlibsodium\n====\n" +
                                 source_file("licenses/libsodium.txt") + "====\n\n";
    ASSERT_GT(licenses.size(), 2000u);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, USAGE},
        {{"-v", "--help"}, USAGE},
        {{"--help", "--bogus", "-l", "nonsense"}, USAGE},
        {{"-v"}, ""},
        {{"--version", "-l", "error"}, ""},
        {{"-v", "--config", "x"}, ""},
        {{"--license"}, licenses},
        {{"--license", "--help"}, licenses},
        {{"--help", "--license", "-v", "--wizard", "--bogus"}, licenses},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, c.out) << what;
        // The banner is logged before the options are read, whatever the level, and is all of stderr.
        EXPECT_NE(r.err.find(BANNER), std::string::npos) << what;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << r.err;
    }
}

TEST(CommandLine, LevelWordsAndParseErrors)
{
    const std::string try_help = "Try '" + BIN + " --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_has, err_has;
    } cases[] = {
        // The level word is examined before parse errors are reported.
        {{"-l", "Info", "--zzz"}, 255, "", "<ERR> Unknown log level: Info\n"},
        {{"--loglevel=loud"}, 255, "", "<ERR> Unknown log level: loud\n"},
        {{"--config", "x.conf"}, 1, "invalid option \"--config\"", try_help},
        {{"-l"}, 1, "", try_help},
        {{"-c", "a", "-c", "b"}, 1, "", try_help},
        {{"-c", std::string(4096, 'p')}, 1, "", "<ERR> Config file path is longer than 4095 characters\n"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        std::string what = testing::PrintToString(c.args).substr(0, 80);
        EXPECT_EQ(r.status, c.status) << what;
        // Parse errors and the hint go to standard output.
        const std::string &where = c.err_has == try_help ? r.out : r.err;
        EXPECT_NE(where.find(c.err_has), std::string::npos)
            << what << "\nout: " << r.out << "\nerr: " << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << r.out;
        if (c.status == 255) {
            EXPECT_EQ(r.out, "") << what;
            // The line after the refusal says what would have been taken.
            size_t refusal = r.err.find(c.err_has);
            size_t next = refusal == std::string::npos ? refusal : refusal + c.err_has.size();
            std::string line =
                next == std::string::npos ? "" : r.err.substr(next, r.err.find('\n', next) - next);
            EXPECT_NE(
                line.find(
                    "[server_main] <ERR> Valid log levels: error, warning, notify, info, verbose, trace"),
                std::string::npos)
                << what << r.err;
        }
    }
}

TEST(CommandLine, LogMaskFromLevelWord)
{
    vt::TempDir dir;
    // No psk: start-up logs INFO lines, then stops at the ERR line.
    dir.write_file("velnor-server.conf", "[velnor-server]\n");
    const struct {
        std::vector<std::string> args;
        bool info;
    } cases[] = {{{}, false},
                 {{"-l", "error"}, false},
                 {{"-l", "notify"}, false},
                 {{"-l", "info"}, true},
                 {{"--loglevel", "trace"}, true}};
    for (const auto &c : cases) {
        Outcome r = run(c.args, dir.path());
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_NE(r.err.find("<ERR> Parameter 'psk' must be provided.\n"), std::string::npos) << what;
        EXPECT_EQ(r.err.find("<INFO> libuv ") != std::string::npos, c.info) << what << r.err;
        EXPECT_EQ(r.err.find("<INFO> lib-c-ares 1.") != std::string::npos, c.info) << what << r.err;
    }
}

} // namespace
