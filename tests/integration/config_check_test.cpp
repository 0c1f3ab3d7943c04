// --check of both programs and the client's strict start-up, through the real
// binaries: every problem with its line, the exit status, and that checking
// never writes a file or starts anything.
#include "support/process.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

// The result of one finished program run, held as copies, so tests can compare it after the
// process object is gone. In this suite status 0 goes with an accepted configuration or printed
// help, 1 with configuration problems, and 255 with the client's unknown log level.
struct Outcome {
    int status;
    std::string out, err;
};

// Runs a program to its end in cwd and collects both of its streams. The working directory
// matters: tests pass bare names such as c.conf, so the messages start with "c.conf:" and can be
// compared as fixed text although each temporary directory has its own path.
Outcome run(const std::string &bin, const std::vector<std::string> &args, const std::string &cwd)
{
    auto p = vt::Process::start(bin, args, cwd);
    // A start that yields no process becomes status -1 with empty texts. None of the tests expects
    // -1, so the failure shows up in their status check instead of as a null dereference here.
    if (!p)
        return {-1, "", ""};
    // The streams are read after the wait returns, since a text fetched while the program still
    // runs could lack its last lines, the verdict among them.
    int status = p->wait_exit(30000);
    return {status, p->stdout_text(), p->stderr_text()};
}

// Each case compares the whole of standard output, so the order of messages is tested too:
// problems with a line number come in file order, then those of the file as a whole, such as a
// missing psk, and the verdict comes last.
TEST(ConfigCheck, ServerReportsEveryProblemWithItsLine)
{
    const std::string good = "[velnor-server]\nlisten = 127.0.0.1:7000\npsk = k\n";
    const struct {
        // Two cases pass the limit of 199 characters. In the first, 16 characters, 200 spaces and
        // an x make 217. In the second, 15 characters and 190 commas make 205 before the
        // egress-interface text begins. Each expects the length message alone: the remainder,
        // though read as a separate line, must not add problems such as the unknown interface
        // name.
        std::string text;
        std::string out; // every line --check prints, the verdict included
    } cases[] = {
        {good + "ipv6 = true\nobfs = tls\ndns = 127.0.0.1, ::1\negress-interface = lo\nmetrics = "
                "127.0.0.1:9150\n",
         "c.conf: OK\n"},
        {good + "metrics = 127.0.0.1\nmetrics = [::1]:9150\n",
         "c.conf:4: metrics: '127.0.0.1' is not ADDRESS:PORT (port 1 to 65535); metrics stay off\n"
         "c.conf:5: 'metrics' is given again (first on line 4); the later value wins\n"
         "c.conf:5: metrics: '::1' is not a numeric IPv4 address; start-up would end\nc.conf: 3 problems\n"},
        // What start-up reads the same way is fine: comments, a BOM, ":" as separator.
        {"\xEF\xBB\xBF; note\n# note\n[velnor-server]\nlisten: [::1]:7000\npsk = k ; comment\n\n",
         "c.conf: OK\n"},
        {"",
         "c.conf: no [velnor-server] section\nc.conf: psk is missing; the server does not start without it\n"
         "c.conf: 2 problems\n"},
        {good + "lisen = 1.2.3.4:80\n", "c.conf:4: unknown key 'lisen'\nc.conf: 1 problem\n"},
        {good + "auth-failure-rate = 0\nauth-failure-burst = 1000000\nmax-pending-per-source = 32\n",
         "c.conf: OK\n"},
        {good + "auth-failure-burst = 0\nmax-pending-per-source = -1\n",
         "c.conf:4: auth-failure-burst: '0' is not a whole number from 1 to 1000000\n"
         "c.conf:5: max-pending-per-source: '-1' is not a whole number from 0 to 1000000\nc.conf: 2 "
         "problems\n"},
        {"psk = k\n[velnor-server]\nlisten = 127.0.0.1:7000\n",
         "c.conf:1: 'psk' is outside the [velnor-server] section (before any section)\n"
         "c.conf: psk is missing; the server does not start without it\nc.conf: 2 problems\n"},
        {good + "[other]\nobfs = http\n",
         "c.conf:5: 'obfs' is outside the [velnor-server] section (other)\nc.conf: 1 problem\n"},
        {"[velnor-server]\npsk = k\nlisten = 127.0.0.1:0\nlisten = 127.0.0.1:70000\nlisten = 127.0.0.1\n"
         "listen = [::1]7000\nlisten = 10.0.0.1:8080abc\nlisten = localhost:80\n",
         "c.conf:3: listen: port out of range in '127.0.0.1:0' (1 to 65535)\n"
         "c.conf:4: 'listen' is given again (first on line 3); the later value wins\n"
         "c.conf:4: listen: port out of range in '127.0.0.1:70000' (1 to 65535)\n"
         "c.conf:5: 'listen' is given again (first on line 3); the later value wins\n"
         "c.conf:5: listen: '127.0.0.1' is not ADDRESS:PORT or [IPV6-ADDRESS]:PORT\n"
         "c.conf:6: 'listen' is given again (first on line 3); the later value wins\n"
         "c.conf:6: listen: '[::1]7000' is not ADDRESS:PORT or [IPV6-ADDRESS]:PORT\n"
         "c.conf:7: 'listen' is given again (first on line 3); the later value wins\n"
         "c.conf:7: listen: the port '8080abc' is not a plain number\n"
         "c.conf:8: 'listen' is given again (first on line 3); the later value wins\n"
         "c.conf:8: listen: 'localhost' is not a numeric IPv4 or IPv6 address\n"
         "c.conf: 11 problems\n"},
        {good + "obfs = HTTP\nipv6 = on\n",
         "c.conf:4: obfs: 'HTTP' is not off, http or tls (lower case)\n"
         "c.conf:5: ipv6: 'on' is not true or false\nc.conf: 2 problems\n"},
        {"[velnor-server]\nlisten = 127.0.0.1:7000\npsk =\n",
         "c.conf:3: psk is empty\nc.conf: psk is missing; the server does not start without it\n"
         "c.conf: 2 problems\n"},
        {good + "dns = 1.1.1.1, 8.8.8.x,, ::g\n",
         "c.conf:4: dns: '8.8.8.x' is not an IPv4 address\nc.conf:4: dns: '::g' is not an IPv6 address\n"
         "c.conf: 2 problems\n"},
        {good + "dns = 1.1.1.1 8.8.8.8\n",
         "c.conf:4: dns: text after the address '1.1.1.1' is ignored; separate addresses with ','\n"
         "c.conf: 1 problem\n"},
        {good + "egress-interface = velnor-none0\n",
         "c.conf:4: egress-interface: no network interface named 'velnor-none0'\nc.conf: 1 problem\n"},
        {good + "workers = auto\n", "c.conf: OK\n"},
        {good + "workers = 0\nworkers = 4x\n",
         "c.conf:4: workers: '0' is not a number from 1 to 1024 or auto\n"
         "c.conf:5: 'workers' is given again (first on line 4); the later value wins\n"
         "c.conf:5: workers: '4x' is not a number from 1 to 1024 or auto\nc.conf: 3 problems\n"},
        // Lines the loader rejects or reads otherwise than they look.
        {good + "obfs\n[broken\nsocks5 127.0.0.1:1080\n  ipv6 = true\n",
         "c.conf:4: not a 'key = value' line or a [section]\nc.conf:5: section header without ']'\n"
         "c.conf:6: 'socks5' has no '=' after the key name\n"
         "c.conf:7: indented line is read as a new value of the key above it\nc.conf: 4 problems\n"},
        {good + "dns = 127.0.0.1," + std::string(200, ' ') + "x\n",
         "c.conf:4: line longer than 199 characters (the rest is read as a separate line)\nc.conf: 1 "
         "problem\n"},
        {good + "dns = 127.0.0.1" + std::string(190, ',') + "egress-interface = velnor-none0\n",
         "c.conf:4: line longer than 199 characters (the rest is read as a separate line)\nc.conf: 1 "
         "problem\n"},
    };
    for (const auto &c : cases) {
        // A new directory for each case keeps a file or side effect of one case from reaching the
        // next.
        vt::TempDir dir;
        dir.write_file("c.conf", c.text, 0600);
        Outcome r = run(VELNOR_SERVER_BIN, {"--check", "-c", "c.conf"}, dir.path());
        // Standard error is left out of the comparison. The key k is shorter than 16 characters
        // and so draws a warning there, which must change neither this text nor the status.
        EXPECT_EQ(r.out, c.out) << c.text;
        // The status is derived from the expected text: exactly "c.conf: OK" with its newline
        // means 0, and anything else, such as a verdict of 1 problem, means 1. A new case needs no
        // status of its own, but a clean file must expect precisely that line.
        EXPECT_EQ(r.status, c.out == "c.conf: OK\n" ? 0 : 1) << c.text;
    }
}

// Repeated keys are judged within one section: two rate lines under the same user are a problem,
// while a psk in each of several user sections is normal. Comparisons between sections, such as
// two users sharing a key, can only be made once the whole file is read, and their messages carry
// the section name instead of a line.
TEST(ConfigCheck, ServerUserSections)
{
    const std::string head = "[velnor-server]\nlisten = 127.0.0.1:7000\n";
    const struct {
        std::string text;
        std::string out;
    } cases[] = {
        // Users bring their own keys: the top-level one may go.
        {head + "[user ann]\npsk = a\nmax-tunnels = 8\nrate = 2M\n[user b.o-b_2]\npsk = b\nenabled = false\n",
         "c.conf: OK\n"},
        {head + "[user ann]\npsk = a\nmax-tunnels = -1\nrate = 2m\nrate = 11G\n",
         "c.conf:5: max-tunnels: '-1' is not a whole number from 0 to 1000000\n"
         "c.conf:6: rate: '2m' is not bytes per second from 0 to 10G (a whole number, optionally followed by "
         "k, "
         "M or G)\n"
         "c.conf:7: 'rate' is given again in [user ann] (first on line 6); the later value wins\n"
         "c.conf:7: rate: '11G' is not bytes per second from 0 to 10G (a whole number, optionally followed "
         "by "
         "k, M or G)\n"
         "c.conf: 4 problems\n"},
        {head + "psk = k\n[user ann]\npsk = k\nenable = no\n[user bad/name]\npsk = x\n[user bob]\n"
                "enabled = maybe\nenabled = true\n[user cy]\npsk = a\n[user dee]\npsk = a\n",
         "c.conf:6: unknown key 'enable' in [user ann] (a user section takes psk, enabled, max-tunnels and "
         "rate)\n"
         "c.conf:8: [user bad/name]: a user name is 1 to 32 letters, digits, '-', '_' or '.'; the server "
         "does not start\n"
         "c.conf:10: enabled: 'maybe' is not true or false\n"
         "c.conf:11: 'enabled' is given again in [user bob] (first on line 10); the later value wins\n"
         "c.conf: [user ann] has the same psk as [velnor-server]; the server could not tell them apart\n"
         "c.conf: [user bob] has no psk; the server does not start\n"
         "c.conf: [user dee] has the same psk as [user cy]; the server could not tell them apart\n"
         "c.conf: 7 problems\n"},
        {head + "[user ann]\npsk =\n",
         "c.conf:4: psk is empty\nc.conf: [user ann] has no psk; the server does "
         "not start\nc.conf: 2 problems\n"},
    };
    for (const auto &c : cases) {
        vt::TempDir dir;
        dir.write_file("c.conf", c.text, 0600);
        Outcome r = run(VELNOR_SERVER_BIN, {"--check", "-c", "c.conf"}, dir.path());
        // An empty psk line counts twice, once at its line and once for the user who is left
        // without a key, which is why the last case has 2 problems.
        EXPECT_EQ(r.out, c.out) << c.text;
        EXPECT_EQ(r.status, c.out == "c.conf: OK\n" ? 0 : 1) << c.text;
    }
}

// Takes --check through paths it cannot read as a configuration: an absent file, a directory, a
// file without permissions and a FIFO. Each has to end with status 1 and a reason, and the absent
// ones must still be absent afterwards.
TEST(ConfigCheck, UnreadableFilesNeverStartTheWizard)
{
    vt::TempDir dir;
    Outcome r = run(VELNOR_SERVER_BIN, {"--check", "-c", "missing.conf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "missing.conf: cannot read the file: No such file or directory\nmissing.conf: 1 problem\n");
    // Only the return value of stat matters; st is scratch space. A non-zero result means the path
    // could not be found, so the run left no file behind.
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/missing.conf").c_str(), &st), 0) << "--check wrote a file";

    // The directory is named by its full path, and the messages repeat the name as it was given,
    // so the expected text is built from dir.path() instead of a fixed name.
    r = run(VELNOR_SERVER_BIN, {"--check", "-c", dir.path()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              dir.path() + ": is a directory, not a configuration file\n" + dir.path() + ": 1 problem\n");

    // Without -c the default file name is checked; it is missing here, so
    // no prompt may appear and nothing may be created.
    r = run(VELNOR_SERVER_BIN, {"--check"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The output is searched for the prompt's words instead of compared in full, so the wording of
    // the missing-file message is not fixed for this run.
    EXPECT_EQ(r.out.find("Create new"), std::string::npos) << r.out;
    EXPECT_NE(stat((dir.path() + "/velnor-server.conf").c_str(), &st), 0);

    // Root bypasses file permission bits, so for root the mode 0000 file would open normally and
    // the expected "Permission denied" would not appear. The case is therefore skipped when the
    // effective user is root.
    if (geteuid() != 0) {
        dir.write_file("secret.conf", "[velnor-server]\npsk = k\n", 0000);
        r = run(VELNOR_SERVER_BIN, {"--check", "-c", "secret.conf"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "secret.conf: cannot read the file: Permission denied\nsecret.conf: 1 problem\n");
    }
    // A FIFO at the path is refused at once, not waited on for a writer.
    ASSERT_EQ(mkfifo((dir.path() + "/fifo.conf").c_str(), 0600), 0);
    r = run(VELNOR_SERVER_BIN, {"--check", "-c", "fifo.conf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "fifo.conf: is not a regular file\nfifo.conf: 1 problem\n");

    // Command-line errors still win over the check.
    r = run(VELNOR_SERVER_BIN, {"--check", "--bogus"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // Only the start of the usage hint is matched, which leaves the rest of its wording free to
    // change.
    EXPECT_NE(r.out.find("Try '"), std::string::npos) << r.out;
}

// The replay store's password file: never through a link, never anything
// but a regular file, and a warning when others may read it.
TEST(ConfigCheck, StorePasswordFileIsTheFileItselfAndPrivate)
{
    // All four kinds of password file are set up once and the loop below then points the same
    // configuration at each in turn.
    vt::TempDir dir;
    dir.write_file("private.pass", "pw\n", 0600);
    dir.write_file("open.pass", "pw\n", 0644);
    // A umask of 027, for example, can reduce a requested 0644 to 0640 at creation. The others'
    // read bit would then be gone, and with it the warning this file is meant to draw. chmod is
    // not subject to the umask.
    ASSERT_EQ(chmod((dir.path() + "/open.pass").c_str(), 0644), 0); // whatever the umask
    // The relative target is resolved from the link's own directory, so it leads to private.pass,
    // which passes by itself. The refusal can then come only from the link, not from what it
    // points to.
    ASSERT_EQ(symlink("private.pass", (dir.path() + "/link.pass").c_str()), 0);
    ASSERT_EQ(mkfifo((dir.path() + "/fifo.pass").c_str(), 0600), 0);
    // Being readable by others is a warning and leaves the status at 0, whereas a link or a FIFO
    // is a problem and gives 1.
    const struct {
        const char *file;
        int status;
        // A fragment of the message. It starts at the file's base name, or later, because the full
        // path in front of it changes with the temporary directory.
        const char *says;
    } cases[] = {
        {"private.pass", 0, "s.conf: OK"},
        {"open.pass", 0, "is readable by others (mode 0644); chmod o-rwx it"},
        {"link.pass", 1, "link.pass' is a symbolic link; name the file itself"},
        {"fifo.pass", 1, "fifo.pass' is not a file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // Only the password file's path differs between rounds. The key has 28 characters, so it
        // is not reported as short, and nothing in this test creates the store's socket: the check
        // must pass without a store to talk to.
        dir.write_file(
            "s.conf",
            std::string("[velnor-server]\nlisten = 127.0.0.1:4000\npsk = a-long-enough-key-0123456789\n"
                        "replay-store = unix:/run/none.sock\nreplay-store-password-file = ") +
                dir.path() + "/" + c.file + "\n",
            0600);
        Outcome r = run(VELNOR_SERVER_BIN, {"--check", "-c", "s.conf"}, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The verdict and the warnings go to different streams, so the fragment is looked for in
        // both joined together.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

// Feeds one faulty file to the client twice. With --check the problems are plain lines on standard
// output; without it the same texts must appear as error log lines on standard error, and the
// client must end with status 1 instead of running with the lines it understood.
TEST(ConfigCheck, ClientStartUpAndCheckReportTheSameProblems)
{
    vt::TempDir dir;
    // A SOCKS5 line without "=" used to only warn while the client ran without SOCKS5.
    dir.write_file("c.conf",
                   "[velnor-client]\nserver = 127.0.0.1:1\npsk = k\nsocks5 127.0.0.1:1114\n"
                   "tunnel = 127.0.0.1:2000=a.test:80\nreuse = maybe\nsock5 = 127.0.0.1:1080\n"
                   "[velnor-server]\nlisten = 127.0.0.1:1\n",
                   0600);
    const std::vector<std::string> problems = {
        "c.conf:4: 'socks5' has no '=' after the key name",
        "c.conf:6: Invalid value for 'reuse': maybe (expected true or false)",
        "c.conf:7: Unknown key 'sock5'",
        "c.conf:9: Key 'listen' is outside the [velnor-client] section (velnor-server)",
    };
    Outcome check = run(VELNOR_CLIENT_BIN, {"--check", "-c", "c.conf"}, dir.path());
    EXPECT_EQ(check.status, 1);
    std::string expected;
    for (const auto &p : problems)
        expected += p + "\n";
    // Exact equality fixes the order of the four problems and rules out a fifth.
    EXPECT_EQ(check.out, expected + "c.conf: 4 problems\n");

    Outcome start = run(VELNOR_CLIENT_BIN, {"-c", "c.conf"}, dir.path());
    EXPECT_EQ(start.status, 1);
    // Each problem is sought separately, since other log lines may stand between them; unlike the
    // check above, this does not test their order.
    for (const auto &p : problems)
        EXPECT_NE(start.err.find("[client_main] <ERR> " + p + "\n"), std::string::npos) << p << start.err;
    EXPECT_NE(start.err.find("<ERR> 4 problems in 'c.conf'; not starting\n"), std::string::npos) << start.err;

    // The socks5 line with its "=" in place is enough for a clean verdict: a server, a key and one
    // thing to serve are all this file has.
    dir.write_file("ok.conf", "[velnor-client]\nserver = 127.0.0.1:1\npsk = k\nsocks5 = 127.0.0.1:1114\n",
                   0600);
    check = run(VELNOR_CLIENT_BIN, {"--check", "-c", "ok.conf"}, dir.path());
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "ok.conf: OK\n");

    // Required keys and a missing section are reported as well.
    dir.write_file("empty.conf", "", 0600);
    // A file of zero bytes has no line to point at, so the messages name just the file. The
    // missing section, server, key and service make the 4 problems.
    check = run(VELNOR_CLIENT_BIN, {"--check", "-c", "empty.conf"}, dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "empty.conf: no [velnor-client] section\n"
                         "empty.conf: Parameter 'server' must be provided.\n"
                         "empty.conf: Parameter 'psk' must be provided.\n"
                         "empty.conf: Nothing to serve: set 'socks5', 'http-proxy', 'transparent-tcp', "
                         "'dns-listen', 'tunnel', 'udp-tunnel' or 'quic-tunnel'.\n"
                         "empty.conf: 4 problems\n");
}

// A key line with ":" but no "=" splits at the ":"; what follows the key's
// first word may be a secret and is never shown, by --check or at start-up.
TEST(ConfigCheck, LinesWithoutEqualsNameOnlyTheKey)
{
    // Splitting "psk my-secret:tail" at the colon gives the key text "psk my-secret", so printing
    // the whole key in a message would already reveal part of the secret. The messages must stop
    // after the first word, psk.
    vt::TempDir dir;
    dir.write_file("s.conf", "[velnor-server]\npsk my-secret:tail\n", 0600);
    Outcome r = run(VELNOR_SERVER_BIN, {"--check", "-c", "s.conf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The refused line does not set the key, so the missing psk is reported as a second problem.
    EXPECT_EQ(r.out, "s.conf:2: 'psk' has no '=' after the key name\n"
                     "s.conf: psk is missing; the server does not start without it\ns.conf: 2 problems\n");

    dir.write_file("c.conf",
                   "[velnor-client]\nserver = 127.0.0.1:1\npsk = k\nsocks5 = 127.0.0.1:1\n"
                   "psk my-secret:tail\nproxy-auth bob:my-password\n",
                   0600);
    const std::string problems = "c.conf:5: 'psk' has no '=' after the key name\n"
                                 "c.conf:6: 'proxy-auth' has no '=' after the key name\n";
    r = run(VELNOR_CLIENT_BIN, {"--check", "-c", "c.conf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, problems + "c.conf: 2 problems\n");
    Outcome start = run(VELNOR_CLIENT_BIN, {"-c", "c.conf"}, dir.path());
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("<ERR> c.conf:6: 'proxy-auth' has no '=' after the key name\n"),
              std::string::npos)
        << start.err;
    // By now r holds the client's check, so this covers both client runs on both streams. The name
    // bob is included because it stands before the colon and would show up if the whole key text
    // were printed.
    for (const Outcome *o : {&r, &start})
        for (const char *secret : {"my-secret", "my-password", "bob"})
            EXPECT_EQ((o->out + o->err).find(secret), std::string::npos) << secret << o->out << o->err;
}

// A server line with a bad value is reported once, for that value, without a second message that
// the server is missing. The last two cases are the contrast: where no server line exists at all,
// its absence is the problem, and it has no line number.
TEST(ConfigCheck, ARefusedServerIsNotAlsoMissing)
{
    const struct {
        std::string text, out;
    } cases[] = {
        {"[velnor-client]\nserver = nohost\npsk = k\nsocks5 = 127.0.0.1:1\n",
         "c.conf:2: Invalid value for 'server': nohost (expected HOST:PORT)\nc.conf: 1 problem\n"},
        {"[velnor-client]\nserver = 127.0.0.1:1\npsk = k\nsocks5 = 127.0.0.1:1\n[server b]\nserver = "
         "b.test\n",
         "c.conf:6: Invalid value for 'server' in [server b]: b.test (expected HOST:PORT)\nc.conf: 1 "
         "problem\n"},
        // Without any server line the file still says what is missing.
        {"[velnor-client]\npsk = k\nsocks5 = 127.0.0.1:1\n",
         "c.conf: Parameter 'server' must be provided.\nc.conf: 1 problem\n"},
        {"[velnor-client]\nserver = 127.0.0.1:1\npsk = k\nsocks5 = 127.0.0.1:1\n[server b]\npsk = x\n",
         "c.conf: Section [server b] has no 'server = HOST:PORT'.\nc.conf: 1 problem\n"},
    };
    for (const auto &c : cases) {
        vt::TempDir dir;
        dir.write_file("c.conf", c.text, 0600);
        Outcome r = run(VELNOR_CLIENT_BIN, {"--check", "-c", "c.conf"}, dir.path());
        // Each case in this table holds exactly one problem, so the status is a constant here and
        // not derived from the expected text.
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, c.out) << c.text;
    }
}

// Weak keys are warned about at --check (on standard error: the verdict is
// the problems') and at start-up, by both programs.
TEST(ConfigCheck, WeakKeysAreWarnedAbout)
{
    // It has 17 characters, just above the limit of 16, and its first 15 are used below as a key
    // that falls one short.
    const std::string strong = "Zq8Lr2Xv9Tn4Wk7Ys";
    // One of the two placeholder keys in the table has only 11 characters. It is short as well,
    // but the placeholder warning is the one that must appear for it.
    const std::string placeholder = "psk is the placeholder of an example file, which anyone may know";
    const std::string short_key = "psk is shorter than 16 characters";
    const std::string others = "the file holds a key and is readable by others (mode 0644)";
    const std::string group = "is readable by its group";
    const struct {
        std::string psk;
        mode_t mode;
        std::string warning; // empty: none
    } cases[] = {
        {strong, 0600, ""},
        {strong, 0640, ""}, // the group is this program's own, as the package's velnor group
        {"replace-this-with-a-long-random-key", 0600, placeholder},
        {"another-psk", 0600, placeholder},
        {"k", 0600, short_key},
        {strong.substr(0, 15), 0600, short_key},
        {strong, 0644, others},
    };
    for (const auto &c : cases) {
        vt::TempDir dir;
        std::string line = ":2: ";
        // Neither a listen line nor any other key is given, and the server's check must still call
        // the file OK.
        dir.write_file("s.conf", "[velnor-server]\npsk = " + c.psk + "\n", c.mode);
        dir.write_file("c.conf",
                       "[velnor-client]\npsk = " + c.psk + "\nserver = 127.0.0.1:1\nsocks5 = 127.0.0.1:1\n",
                       c.mode);
        // Whatever the umask.
        ASSERT_EQ(chmod((dir.path() + "/s.conf").c_str(), c.mode), 0);
        ASSERT_EQ(chmod((dir.path() + "/c.conf").c_str(), c.mode), 0);
        std::string where = c.warning == others ? ": " : line; // the file's mode has no line
        // Both programs are held to the same rules; only the binary, the file name and the tag in
        // front of the log line differ.
        for (const auto &[bin, file, tag] :
             {std::tuple{std::string(VELNOR_SERVER_BIN), std::string("s.conf"), std::string("[server_main]")},
              std::tuple{std::string(VELNOR_CLIENT_BIN), std::string("c.conf"),
                         std::string("[client_main]")}}) {
            Outcome r = run(bin, {"--check", "-c", file}, dir.path());
            EXPECT_EQ(r.status, 0) << c.psk << " " << file << r.out;
            // A warning does not count as a problem: the verdict stays OK and the status 0 even
            // for a one-letter key.
            EXPECT_EQ(r.out, file + ": OK\n");
            // For the key k and the server this becomes "[server_main] <WARN> s.conf:2: psk is
            // shorter than 16 characters". For mode 0644 the line number drops out and the text
            // goes on directly after "s.conf: ".
            std::string warn = tag + " <WARN> " + file + where + c.warning;
            // With no warning expected, any <WARN> at all fails the case, not just the known
            // texts.
            if (c.warning.empty())
                EXPECT_EQ(r.err.find("<WARN>"), std::string::npos) << c.psk << " " << file << r.err;
            else
                EXPECT_NE(r.err.find(warn), std::string::npos) << warn << "\n" << r.err;
        }
        if (!c.warning.empty()) {
            // Start-up says the same before it goes on (here it stops at the missing listener pieces).
            Outcome start = run(VELNOR_CLIENT_BIN, {"-c", "c.conf", "--ping"}, dir.path());
            // Just the warning is tested here. The exit status is not compared, so the outcome of
            // the ping itself plays no part.
            EXPECT_NE(start.err.find("[client_main] <WARN> c.conf" + where + c.warning), std::string::npos)
                << start.err;
        }
    }
}

TEST(ConfigCheck, ClientUnknownLogLevelListsTheWords)
{
    Outcome r = run(VELNOR_CLIENT_BIN, {"-l", "loud"}, ".");
    // The status differs from the 1 that the client's configuration problems give in the tests
    // above.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("[client_main] <ERR> Unknown log level: loud\n"), std::string::npos) << r.err;
    // The list is matched as one string, so adding, renaming or reordering a level means changing
    // this text too.
    EXPECT_NE(
        r.err.find("[client_main] <ERR> Valid log levels: error, warning, notify, info, verbose, trace\n"),
        std::string::npos)
        << r.err;
}

// Compares the help text as a whole, so any new option, changed wording or different spacing has
// to be entered here as well.
TEST(ConfigCheck, ClientHelpGainsOnlyTheCheckLine)
{
    // The usage line repeats the program's path as it was invoked, so the expected text is built
    // from the same string that is passed to run().
    const std::string bin = VELNOR_CLIENT_BIN;
    Outcome r = run(bin, {"--help"}, ".");
    EXPECT_EQ(r.status, 0);
    // Adjacent literals are joined by the compiler: the --import entry spans two of them but is
    // one line of output, since the first has no newline at its end.
    EXPECT_EQ(r.out, "Usage: " + bin +
                         " [-v] [--help] [--license] [--ping] [-l log level] [-c config]\n"
                         "The client of the velnor encrypted proxy: SOCKS5, HTTP proxy and port forwarding.\n"
                         "\n"
                         "  --help                    display this help and exit\n"
                         "  -v, --version             display version info and exit\n"
                         "  --license                 display license info and exit\n"
                         "  --ping                    ping the server, print the round-trip time and exit\n"
                         "  --check                   check the config file and exit\n"
                         "  --import=URI              write a new configuration file (-c, owner-only) from a "
                         "velnor:// URI and exit\n"
                         "  -l, --loglevel=log level  set log level\n"
                         "  -c config                 config file\n");
}

} // namespace
