// The wizard through the real binary, with scripted answers on standard input.
#include "support/process.h"
#include "support/server.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs the server binary in a temporary directory with prepared input and judges it by its exit
// status, its two output streams and the files it leaves. run() gathers the first three into an
// Outcome, with status -1 when the process could not be started. check_written() ties the rest
// together: it matches the file against WRITTEN, takes port and key from the match and holds the
// report and the file mode against them. Each case has a directory of its own, so no config
// carries over to the next one.
struct Outcome {
    int status;
    std::string out, err;
};

// `dir` becomes the working directory, so a run without -c puts its default file there. With empty
// answers the program meets the end of input at its first question.
Outcome run(const vt::TempDir &dir, const std::string &answers, std::vector<std::string> args = {})
{
    auto p = vt::Process::start(VELNOR_SERVER_BIN, args, dir.path(), &answers);
    if (!p)
        return {-1, "", ""};
    int status = p->wait_exit(30000);
    return {status, p->stdout_text(), p->stderr_text()};
}

bool exists(const std::string &path)
{
    // stat follows links, so a link whose target is missing counts as absent.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string read(const std::string &path)
{
    // An unreadable file looks like an empty one; WRITTEN matches neither, so check_written()
    // still fails on it.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// The names in `dir`, sorted, one per line.
std::string list_dir(const std::string &dir)
{
    // Hidden files are listed too, so a leftover temporary file shows up whatever its name.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto &name : names)
        out += name + "\n";
    return out;
}

// Used with regex_match, so it must cover the whole file: one extra or leftover line is a
// mismatch. Group 1 is the port, group 2 the key.
const std::regex
    WRITTEN(R"(\[velnor-server\]\nlisten = 0\.0\.0\.0:(\d+)\npsk = ([A-Za-z0-9]{31})\nipv6 = false\n)");

// Checks a wizard-made file and the report on standard output; returns the port.
// `shown` is the path as the program was given it (default: `path`).
int check_written(const std::string &path, const std::string &out, std::string shown = "")
{
    std::string text = read(path);
    // The match points into `text`, which therefore has to live as long as `m`.
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, WRITTEN)) << text;
    // Without a match there is no port or key to compare, so 0 is returned, a value no valid file
    // can give.
    if (m.empty())
        return 0;
    int port = std::stoi(m[1]);
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 49999);
    const std::string &named = shown.empty() ? path : shown;
    std::string report = "New random PSK: saved in " + named +
                         " (readable by its owner only)\nNew random port: " + m[1].str() + "\n" + named +
                         " is now ready. Re-execute to start velnor-server\n";
    EXPECT_NE(out.find(report), std::string::npos) << out;
    // The key itself never reaches standard output.
    EXPECT_EQ(out.find(m[2].str()), std::string::npos) << out;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be exactly read and write for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return port;
}

TEST(Wizard, MissingFilePromptDefaultsToYes)
{
    // The first character decides: "Nope" and "nY" mean no, "x" means yes. In "N\ny\n" the second
    // line does not reopen the question. The empty string is end of input and takes the default.
    const struct {
        const char *answers;
        bool create;
    } cases[] = {{"", true},      {"\n", true},   {"y\n", true},     {"x\n", true},
                 {"Nope", false}, {"n\n", false}, {"N\ny\n", false}, {"nY\n", false}};
    for (const auto &c : cases) {
        vt::TempDir dir;
        // umask 0 shows that the file's mode does not come from the umask.
        mode_t old = umask(0);
        // The child inherits the umask, so it is set just before the run and restored right after,
        // before anything else creates files.
        Outcome o = run(dir, c.answers);
        umask(old);
        std::string path = "velnor-server.conf";
        EXPECT_EQ(o.status, 0) << c.answers;
        // rfind with position 0 gives 0 only when the output begins with this text, so nothing may
        // be printed ahead of the prompt.
        EXPECT_EQ(o.out.rfind("Config file doesn't exist. (velnor-server.conf)\nCreate new? [Y/n]\n", 0), 0u)
            << o.out;
        EXPECT_EQ(exists(dir.path() + "/" + path), c.create) << c.answers;
        if (c.create)
            check_written(dir.path() + "/" + path, o.out, path);
        else
            EXPECT_EQ(o.out.find("New random"), std::string::npos);
    }
}

TEST(Wizard, OverwritePromptDefaultsToNo)
{
    // Longer than any file the wizard makes, so writing over it without truncation would leave a
    // tail that WRITTEN rejects. The obfs and dns lines would show up the same way.
    const std::string before =
        "[velnor-server]\npsk = the old key that is longer than any new file would be\n"
        "listen = 127.0.0.1:7000\nobfs = http\ndns = 127.0.0.1\n";
    // The opposite default: only a first character of "y" or "Y" overwrites. " y" starts with a
    // space and therefore keeps the old file.
    const struct {
        const char *answers;
        bool overwrite;
    } cases[] = {{"", false},     {"\n", false}, {"n\n", false},       {"x\n", false},
                 {" y\n", false}, {"y\n", true}, {"Yes please", true}, {"Y\nn\n", true}};
    for (const auto &c : cases) {
        vt::TempDir dir;
        // Created as 0644, so the 0600 that check_written() demands cannot have been taken over
        // from the old file.
        std::string path = dir.write_file("my.conf", before, 0644);
        Outcome o = run(dir, c.answers, {"--wizard", "-c", path});
        EXPECT_EQ(o.status, 0) << c.answers;
        EXPECT_EQ(
            o.out.rfind("Create a new config in " + path + "\nConfig file already exists. Overwrite? [y/N]\n",
                        0),
            0u)
            << o.out;
        if (c.overwrite) {
            check_written(path, o.out); // replaced whole, and owner-only now
        } else {
            EXPECT_EQ(read(path), before) << c.answers;
        }
    }
}

// A link at the config path (to a file of another program, or to nothing
// yet) is replaced by the new file; whatever it pointed at stays as it was.
TEST(Wizard, LinkAtThePathIsReplacedNotFollowed)
{
    const std::string victim_text = "root:x:0:0::/root:/bin/sh\n";
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        vt::TempDir dir;
        std::string target = dir.path() + "/victim";
        if (!dangling)
            dir.write_file("victim", victim_text, 0644);
        std::string path = dir.path() + "/my.conf";
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        Outcome o = run(dir, "y\n", {"--wizard", "-c", path});
        EXPECT_EQ(o.status, 0) << o.err;
        struct stat st;
        // lstat looks at the path itself. stat would follow a surviving link and could report a
        // regular file as well.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        check_written(path, o.out);
        if (dangling)
            EXPECT_FALSE(exists(target));
        else
            EXPECT_EQ(read(target), victim_text);
        // Nothing is left under a temporary name.
        std::string listing = list_dir(dir.path());
        EXPECT_EQ(listing, dangling ? "my.conf\n" : "my.conf\nvictim\n");
    }
}

TEST(Wizard, UnwritablePathFails)
{
    // The parent directory is missing, which fails for root too, unlike a path that is merely
    // write-protected.
    vt::TempDir dir;
    std::string path = dir.path() + "/missing-dir/velnor-server.conf";
    Outcome o = run(dir, "y\n", {"-c", path});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("<ERR> Can't write '" + path + "': No such file or directory\n"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out.find("is now ready"), std::string::npos);
}

TEST(Wizard, MadeConfigServes)
{
    vt::TempDir dir;
    Outcome o = run(dir, "");
    ASSERT_EQ(o.status, 0);
    int port = check_written(dir.path() + "/velnor-server.conf", o.out, "velnor-server.conf");
    ASSERT_NE(port, 0);

    // No -c and the same directory: the server has to find the new file by its default name.
    auto server = vt::Process::start(VELNOR_SERVER_BIN, {}, dir.path());
    ASSERT_TRUE(server);
    // The wizard chose the port at random and another process may hold it by now. The test is
    // skipped only when the start line did not appear and the output names that cause; other
    // failures go on to the checks below.
    if (!server->wait_for_stderr("Start velnor quic proxy server", 30000) &&
        server->stderr_text().find("address already in use") != std::string::npos)
        GTEST_SKIP() << "another process took port " << port << " after the wizard chose it";
    EXPECT_NE(server->stderr_text().find("Start velnor server on 0.0.0.0:" + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_TRUE(vt::can_connect("127.0.0.1", static_cast<uint16_t>(port)));
    // The usual status for an end by signal: 128 + 15 = 143.
    EXPECT_EQ(server->stop(), 128 + SIGTERM);
}

} // namespace
