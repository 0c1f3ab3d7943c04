// Handing a user their configuration: --client-config prints it (as a file,
// a velnor:// URI or a QR code) and --add-user gives a new user a key in
// place, and what the server prints reaches the server through the client.
#include "support/client.h"
#include "support/process.h"
#include "support/server.h"
#include "wire/share_uri.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs the built server and client as child processes on files in temporary directories, and
// judges them by exit status, printed text and the file left behind. The sharing tests print from
// the two user sections of users_lines, while the --add-user test starts without users and reads
// new keys back with added_key. URIs are decoded in-process and also imported by the client, which
// then pings a live server. The QR test turns the terminal drawing into an image for an external
// scanner.
const char *const ALICE_PSK = "alice-key-0123456789";
const char *const BOB_PSK = "bob-key-9876543210";

// Starts with a newline because callers append it after the top-level keys: a key line that
// followed a [user] header would belong to that user's section.
std::string users_lines()
{
    return std::string("\n[user alice]\npsk = ") + ALICE_PSK + "\n\n[user bob]\npsk = " + BOB_PSK + "\n";
}

vt::RunResult server_run(const std::vector<std::string> &args)
{
    return vt::run(VELNOR_SERVER_BIN, args, 15000);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Share, ClientConfigPrintsWhatAClientNeeds)
{
    vt::TempDir dir;
    std::string conf = dir.write_file(
        "s.conf",
        "[velnor-server]\nlisten = 127.0.0.1:4321\npsk = top-level-key-0000\nobfs = tls\n" + users_lines(),
        0600);
    std::string wildcard = dir.write_file(
        "w.conf", "[velnor-server]\nlisten = 0.0.0.0:4321\npsk = top-level-key-0000\n" + users_lines(), 0600);

    // The whole output is compared, so the order of lines counts. The port comes from the listen
    // line even when --address replaces the host. An IPv6 host gains brackets, as ::1:4321 would
    // not show where the address ends.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } printed[] = {
        {{"-c", conf, "--client-config", "alice"},
         std::string("# velnor-client configuration for user alice\n[velnor-client]\nserver = "
                     "127.0.0.1:4321\npsk = ") +
             ALICE_PSK + "\nobfs = tls\nsocks5 = 127.0.0.1:1080\n"},
        {{"-c", wildcard, "--client-config", "bob", "--address", "vpn.example.net"},
         std::string("# velnor-client configuration for user bob\n[velnor-client]\nserver = "
                     "vpn.example.net:4321\npsk = ") +
             BOB_PSK + "\nsocks5 = 127.0.0.1:1080\n"},
        {{"-c", wildcard, "--client-config", "bob", "--address", "::1"},
         std::string(
             "# velnor-client configuration for user bob\n[velnor-client]\nserver = [::1]:4321\npsk = ") +
             BOB_PSK + "\nsocks5 = 127.0.0.1:1080\n"},
    };
    for (const auto &c : printed) {
        auto r = server_run(c.args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        // Each key configured in this test contains "-key-", so this one search catches a user's
        // key as well as the top-level one.
        EXPECT_EQ(r.err.find("-key-"), std::string::npos) << "no key in the log: " << r.err;
    }

    auto uri = server_run({"-c", conf, "--client-config", "alice", "--uri"});
    ASSERT_EQ(uri.status, 0) << uri.err;
    // Must stop the test here: back() on an empty string is undefined, and size() - 1 below would
    // wrap around.
    ASSERT_FALSE(uri.out.empty());
    EXPECT_EQ(uri.out.back(), '\n');
    vn_share_uri decoded;
    // The decoder returns nullptr when it accepts the URI; the newline belongs to the printed
    // line, not to the URI.
    ASSERT_EQ(vn_share_uri_decode(uri.out.substr(0, uri.out.size() - 1).c_str(), &decoded), nullptr)
        << uri.out;
    EXPECT_EQ(decoded.psk, ALICE_PSK);
    EXPECT_EQ(decoded.host, "127.0.0.1");
    EXPECT_EQ(decoded.port, 4321);
    EXPECT_EQ(decoded.obfs, "tls");
    EXPECT_EQ(decoded.label, "alice");

    // A key the server's file holds (written without blanks around '=') but
    // a client's "psk = KEY" line could not.
    std::string long_key = "dave-key-" + std::string(186, 'd');
    // The key has 9 + 186 = 195 characters. Written as psk=KEY the line is 199 characters long, as
    // psk = KEY it is 201, so the two blanks make the difference.
    std::string long_conf = dir.write_file(
        "l.conf",
        "[velnor-server]\nlisten = 127.0.0.1:4321\npsk = top-level-key-0000\n[user dave]\npsk=" + long_key +
            "\n",
        0600);
    const std::vector<std::string> refused[] = {
        {"-c", long_conf, "--client-config", "dave"}, // a key too long for a client's file
        {"-c", long_conf, "--client-config", "dave", "--uri"},
        {"-c", conf, "--client-config", "carol"},                         // no such user
        {"-c", wildcard, "--client-config", "bob"},                       // no address a client could dial
        {"-c", conf, "--client-config", "bob", "--address", "host:443"},  // a port in the address
        {"-c", conf, "--uri"},                                            // nothing to share
        {"-c", conf, "--client-config", "bob", "--add-user", "carol"},    // two actions at once
        {"-c", dir.path() + "/missing.conf", "--client-config", "alice"}, // no file
    };
    for (const auto &args : refused) {
        auto r = server_run(args);
        std::string what = testing::PrintToString(args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out.find("-key-"), std::string::npos) << what << r.out;
        EXPECT_EQ(r.err.find("-key-"), std::string::npos) << what << r.err;
    }
}

// The key that --add-user wrote for `name`, or "" when there is none.
std::string added_key(const std::string &text, const std::string &name)
{
    // Matches only a header directly followed by a line in this exact spelling; another layout
    // counts as absent.
    std::string head = "[user " + name + "]\npsk = ";
    auto at = text.find(head);
    if (at == std::string::npos)
        return "";
    auto start = at + head.size();
    // Without a closing newline find returns npos, and the huge count that results makes substr
    // take the rest of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// Works on one file throughout, so the order of steps matters: after carol.k-1 and dave are added,
// text holds the content that the refusals and the lock must leave unchanged, and erin comes last.
TEST(Share, AddUserAppendsANewKeyInPlace)
{
    vt::TempDir dir;
    // No newline at the end: the new section still starts on a line of its own.
    std::string original = "[velnor-server]\nlisten = 127.0.0.1:4321\npsk = top-level-key-0000";
    std::string conf = dir.write_file("s.conf", original, 0640);
    struct stat before {
    };
    // Taken before the first addition: writing a new file and renaming it over the old one would
    // change the inode number.
    ASSERT_EQ(stat(conf.c_str(), &before), 0);

    auto added = server_run({"-c", conf, "--add-user", "carol.k-1"});
    ASSERT_EQ(added.status, 0) << added.err;
    std::string text = read_file(conf);
    std::string key = added_key(text, "carol.k-1");
    // Has to be an ASSERT: added_key returns an empty string when the section is missing, and
    // searching the output for an empty key would match at position 0.
    ASSERT_EQ(key.size(), 31u) << text;
    EXPECT_EQ(text, original + "\n\n[user carol.k-1]\npsk = " + key + "\n");
    EXPECT_EQ(added.out.find(key), std::string::npos) << "the key is never printed";
    EXPECT_EQ(added.err.find(key), std::string::npos);
    struct stat after {
    };
    ASSERT_EQ(stat(conf.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "appended in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "the permission is not loosened";

    auto second = server_run({"-c", conf, "--add-user", "dave"});
    ASSERT_EQ(second.status, 0) << second.err;
    text = read_file(conf);
    std::string dave = added_key(text, "dave");
    ASSERT_EQ(dave.size(), 31u);
    EXPECT_NE(dave, key) << "every user gets a key of their own";

    // The new user's configuration carries the key that was written.
    auto shared = server_run({"-c", conf, "--client-config", "carol.k-1", "--uri"});
    ASSERT_EQ(shared.status, 0) << shared.err;
    vn_share_uri decoded;
    ASSERT_EQ(vn_share_uri_decode(shared.out.substr(0, shared.out.find('\n')).c_str(), &decoded), nullptr);
    EXPECT_EQ(decoded.psk, key);

    // The link points to a valid file and erin is not taken, so only the link itself can be the
    // reason for that refusal.
    std::string link = dir.path() + "/link.conf";
    ASSERT_EQ(symlink(conf.c_str(), link.c_str()), 0);
    const std::vector<std::string> refused[] = {
        {"-c", conf, "--add-user", "dave"},                      // taken
        {"-c", conf, "--add-user", "two words"},                 // not a name
        {"-c", conf, "--add-user", std::string(65, 'x')},        // too long
        {"-c", link, "--add-user", "erin"},                      // a link is not followed
        {"-c", dir.path() + "/none.conf", "--add-user", "erin"}, // no file to add to
    };
    for (const auto &args : refused) {
        auto r = server_run(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args) << r.out << r.err;
    }
    EXPECT_EQ(read_file(conf), text) << "a refused addition leaves the file as it was";

    // While another holds the file's lock (a second --add-user between its
    // read and its append), an addition waits for it, then sees its result.
    int held = open(conf.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock ties the lock to the open file description, so the read-only descriptor is enough, and
    // the server's own open of the file conflicts with it.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Started in the background, because waiting for its exit here would block while this test
    // still holds the lock.
    auto waiting = vt::Process::start(VELNOR_SERVER_BIN, {"-c", conf, "--add-user", "erin"}, dir.path());
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->wait_exit(1000), -1) << "the addition went on under another's lock";
    EXPECT_EQ(read_file(conf), text);
    ASSERT_EQ(flock(held, LOCK_UN), 0);
    close(held);
    EXPECT_EQ(waiting->wait_exit(15000), 0);
    EXPECT_EQ(added_key(read_file(conf), "erin").size(), 31u);
}

// The URI is made from the running server's own configuration file, and the file the client
// imports it into then drives the ping.
TEST(Share, UriPrintedByTheServerServesThatUser)
{
    vt::ServerOptions o;
    o.extra_lines = {"obfs = http", users_lines()};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());

    auto uri = server_run({"-c", server.config_path(), "--client-config", "bob", "--uri"});
    ASSERT_EQ(uri.status, 0) << uri.err;
    std::string line = uri.out.substr(0, uri.out.find('\n'));

    vt::TempDir dir;
    std::string path = dir.path() + "/bob.conf";
    auto imported = vt::run(VELNOR_CLIENT_BIN, {"--import", line, "-c", path}, 15000);
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto ping = vt::run(VELNOR_CLIENT_BIN, {"--ping", "-c", path}, 15000);
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_NE(ping.out.find("Pong from"), std::string::npos) << ping.out;
}

// Turns the half-block drawing back into a picture, one module per 8x8
// pixels: a block character is two module rows of one column.
std::string qr_to_pgm(const std::string &drawing)
{
    std::vector<std::vector<bool>> light; // rows of modules
    std::istringstream lines(drawing);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<bool> top, bottom;
        // No increment here: a space is one byte, while each of the block characters takes three
        // in UTF-8, so the body advances i itself.
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), i++;
                continue;
            }
            std::string glyph = line.substr(i, 3);
            i += 3;
            // A full block lights both rows, a half block only its own. For a line of full block,
            // upper half and space, top becomes light, light, dark and bottom light, dark, dark.
            top.push_back(glyph == "\u2588" || glyph == "\u2580");
            bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
        }
        light.push_back(top);
        light.push_back(bottom);
    }
    constexpr int scale = 8;
    std::size_t height = light.size(), width = light.empty() ? 0 : light[0].size();
    // Binary PGM: a text header, then one byte per pixel. A drawing of 29 columns and 15 lines has
    // 30 module rows and becomes 232 x 240 pixels.
    std::string pgm =
        "P5\n" + std::to_string(width * scale) + " " + std::to_string(height * scale) + "\n255\n";
    for (std::size_t y = 0; y < height * scale; y++)
        for (std::size_t x = 0; x < width * scale; x++) {
            // Integer division repeats each module over 8 pixels: y 17 falls in row 2. Columns
            // missing from a short row come out dark.
            const auto &row = light[y / scale];
            pgm += static_cast<char>(x / scale < row.size() && row[x / scale] ? 255 : 0);
        }
    return pgm;
}

TEST(Share, QrCodeScansBackToTheUri)
{
    if (access("/usr/bin/zbarimg", X_OK) != 0)
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    vt::TempDir dir;
    std::string conf = dir.write_file(
        "s.conf",
        "[velnor-server]\nlisten = 192.0.2.7:4321\npsk = top-level-key-0000\nobfs = http\n" + users_lines(),
        0600);
    auto uri = server_run({"-c", conf, "--client-config", "alice", "--uri"});
    ASSERT_EQ(uri.status, 0) << uri.err;
    auto qr = server_run({"-c", conf, "--client-config", "alice", "--qr"});
    ASSERT_EQ(qr.status, 0) << qr.err;
    ASSERT_EQ(qr.out.find("velnor://"), std::string::npos) << "--qr alone draws, it does not print the URI";

    std::string picture = dir.write_file("qr.pgm", qr_to_pgm(qr.out));
    // --raw leaves out the symbol type that zbarimg puts before the data, so its output is the
    // bare text and a newline, just like the URI line it is compared with.
    auto scanned = vt::run("/usr/bin/zbarimg", {"--raw", "-q", picture}, 30000);
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(scanned.out, uri.out);
}

} // namespace
