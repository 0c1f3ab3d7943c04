// The configuration file: the INI loader's real syntax and the key handler.
#include "app/config.h"
#include "app/config_check.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <ini.h>
#include <set>
#include <string>

namespace
{

// Pairs the two things a load reports, so a test can check both which line was refused and what
// was said about it.
struct Loaded {
    int result;      // ini_parse's result
    std::string err; // what the handler logged
};

// Loads `text` as a configuration file into a freshly reset vn_config.
Loaded load(const std::string &text)
{
    // The directory has to live until ini_parse has returned, since the configuration is read back
    // from a real file in it.
    vt::TempDir dir;
    std::string path = dir.write_file("velnor-server.conf", text);
    // The handler is given no target below and fills the global vn_config, so values from an
    // earlier load must be cleared first. Calls to load() within one test therefore do not build
    // on each other.
    vn_config_reset();
    testing::internal::CaptureStderr();
    // inih returns 0 when each line was accepted, the number of the first refused line otherwise,
    // and a negative value when the file cannot be opened. The tests rely on all three.
    int result = ini_parse(path.c_str(), vn_config_handler, nullptr);
    // Ends the capture started above. Googletest allows one stderr capture at a time, so a caller
    // can start its own once this has returned.
    return {result, testing::internal::GetCapturedStderr()};
}

const char *const LISTEN_ERR = "<ERR> Parameter 'listen' should be like 0.0.0.0:3000\n";

// Each test leaves vn_config at its defaults. WorkersValues depends on this, as it reads a default
// before its first load.
struct ConfigTest : testing::Test {
    void TearDown() override { vn_config_reset(); }
};

// The text is split at its last colon unless the host is in brackets: "::1:443" gives host "::1"
// and port 443. Host and port are stored in two steps, so a refused line can still change the
// host.
TEST_F(ConfigTest, ListenForms)
{
    // The two sides of the length limit: a host of 99 characters is stored whole and one of 100 is
    // refused, with or without brackets.
    const std::string host99(99, 'h'), host100(100, 'h');
    const struct {
        std::string value;
        bool ok;
        std::string host; // listen_host afterwards (default 0.0.0.0)
        uint16_t port;    // listen_port afterwards (default 7177)
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::]:7000", true, "::", 7000},
        {"[fe80::1%lo]:99", true, "fe80::1%lo", 99},
        {"::1:443", true, "::1", 443},
        {"10.0.0.1:8080abc", true, "10.0.0.1", 8080},
        {"10.0.0.1:+65535", true, "10.0.0.1", 65535},
        {"example.org:1", true, "example.org", 1}, // a name passes here; binding refuses it later
        {host99 + ":5", true, host99, 5},
        // Rejected without touching either field.
        {"[::1]7000", false, "0.0.0.0", 7177},
        {"[]:7000", false, "0.0.0.0", 7177},
        {"[::1", false, "0.0.0.0", 7177},
        {"localhost", false, "0.0.0.0", 7177},
        {"127.0.0.1:", false, "0.0.0.0", 7177},
        {":80", false, "0.0.0.0", 7177},
        {host100 + ":5", false, "0.0.0.0", 7177},
        {"[" + host100 + "]:5", false, "0.0.0.0", 7177},
        // Rejected port after a good host: the host is already stored.
        {"127.0.0.1:0", false, "127.0.0.1", 7177},
        {"127.0.0.1:70000", false, "127.0.0.1", 7177},
        {"127.0.0.1:-1", false, "127.0.0.1", 7177},
        {"127.0.0.1:x", false, "127.0.0.1", 7177},
        {"127.0.0.1:99999999999999999999", false, "127.0.0.1", 7177},
        {"[::1]:", false, "::1", 7177},
    };
    for (const auto &c : cases) {
        Loaded l = load("[velnor-server]\nlisten = " + c.value + "\n");
        EXPECT_EQ(vn_config.listen_host, c.host) << c.value;
        EXPECT_EQ(vn_config.listen_port, c.port) << c.value;
        if (c.ok) {
            EXPECT_EQ(l.result, 0) << c.value;
            EXPECT_EQ(l.err, "") << c.value;
        } else {
            EXPECT_EQ(l.result, 2) << c.value;
            EXPECT_NE(l.err.find(std::string("[server_main] ") + LISTEN_ERR), std::string::npos) << c.value;
        }
    }
}

TEST_F(ConfigTest, MetricsAddress)
{
    const struct {
        // Zero, one or two lines placed after the section header, so that a refused line can
        // follow a good one.
        std::string text; // the key lines
        bool ok;          // every line accepted
        std::string host;
        uint16_t port; // 0: metrics off
    } cases[] = {
        {"", true, "", 0},
        {"metrics = 127.0.0.1:9100\n", true, "127.0.0.1", 9100},
        {"metrics = [::1]:9100\n", true, "::1", 9100}, // start-up refuses it: the endpoint is IPv4 only
        {"metrics = nonsense\n", false, "", 0},
        {"metrics = 127.0.0.1:0\n", false, "", 0},
        // A bad line keeps what an earlier line set, host included.
        {"metrics = 127.0.0.2:9100\nmetrics = 127.0.0.3:99999\n", false, "127.0.0.2", 9100},
    };
    for (const auto &c : cases) {
        Loaded l = load("[velnor-server]\n" + c.text);
        EXPECT_EQ(vn_config.metrics_host, c.host) << c.text;
        EXPECT_EQ(vn_config.metrics_port, c.port) << c.text;
        EXPECT_EQ(l.result == 0, c.ok) << c.text;
        EXPECT_EQ(l.err.empty(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(l.err.find("<ERR> Parameter 'metrics' should be like 127.0.0.1:9100"),
                      std::string::npos);
        }
    }
}

// Any word not taken as true turns the setting off without a message, so "on" gives false just as
// "no" does. Changing that would alter what existing files mean.
TEST_F(ConfigTest, Ipv6Words)
{
    const struct {
        const char *value;
        bool ipv6;
    } cases[] = {{"yes", true}, {"True", true},   {"1", true},   {"Y", true},  {"t", true},
                 {"on", false}, {"false", false}, {"no", false}, {"0", false}, {"", false}};
    for (const auto &c : cases) {
        // Start from true so that a false result is the handler's doing.
        Loaded l = load(std::string("[velnor-server]\nipv6 = yes\nipv6 = ") + c.value + "\n");
        EXPECT_EQ(vn_config.ipv6, c.ipv6) << c.value;
        // Holds for unknown words and the empty value too: this key's reader refuses nothing at
        // load time.
        EXPECT_EQ(l.err, "") << c.value;
    }
}

// The words are matched in exact case. A refused word leaves the value of the earlier line in
// place, so "Off" ends as http and not as off.
TEST_F(ConfigTest, ObfsWords)
{
    const struct {
        const char *value;
        // For the value "http" the result equals the earlier line's, so that row is told apart
        // from a refused one by its empty log.
        vn_obfs_type obfs; // the earlier line sets http
        bool rejected;
    } cases[] = {{"http", VN_OBFS_HTTP, false}, {"off", VN_OBFS_OFF, false}, {"tls", VN_OBFS_TLS, false},
                 {"HTTP", VN_OBFS_HTTP, true},  {"Off", VN_OBFS_HTTP, true}, {"", VN_OBFS_HTTP, true}};
    for (const auto &c : cases) {
        Loaded l = load(std::string("[velnor-server]\nobfs = http\nobfs = ") + c.value + "\n");
        EXPECT_EQ(vn_config.obfs, c.obfs) << c.value;
        if (c.rejected)
            EXPECT_NE(l.err.find(std::string("<ERR> Unknown obfs type: ") + c.value + "\n"),
                      std::string::npos)
                << c.value;
        else
            EXPECT_EQ(l.err, "") << c.value;
    }
}

TEST_F(ConfigTest, WorkersValues)
{
    // Read before any load, so this checks the value the global holds at process start, or after
    // another test's TearDown.
    EXPECT_EQ(vn_config.workers, 1u) << "default";
    // The value "auto" must give the same number as this call, so the expected result depends on
    // the machine running the test.
    const uint32_t cpus = vn_cpu_count();
    ASSERT_GE(cpus, 1u);
    const struct {
        const char *value;
        // The earlier 3 differs from the default 1, so a refused value that fell back to the
        // default would be noticed. The long row of nines does not fit in 64 bits and must be
        // refused, not wrapped or clamped.
        uint32_t workers; // the earlier line sets 3
        bool rejected;
    } cases[] = {{"1", 1, false},       {"2", 2, false},   {"1024", 1024, false},
                 {"auto", cpus, false}, {"0", 3, true},    {"1025", 3, true},
                 {"-2", 3, true},       {"two", 3, true},  {"2x", 3, true},
                 {"", 3, true},         {"Auto", 3, true}, {"99999999999999999999", 3, true}};
    for (const auto &c : cases) {
        Loaded l = load(std::string("[velnor-server]\nworkers = 3\nworkers = ") + c.value + "\n");
        EXPECT_EQ(vn_config.workers, c.workers) << c.value;
        if (c.rejected)
            EXPECT_NE(l.err.find("<ERR> Parameter 'workers' should be a number from 1 to 1024 or auto\n"),
                      std::string::npos)
                << c.value;
        else
            EXPECT_EQ(l.err, "") << c.value;
    }
}

// Pins down the behaviour of the ini.h library as built here, which decides what a user's file
// means before the handler sees it. A library update or another build option that changes it shows
// up in this test.
TEST_F(ConfigTest, LoaderSyntax)
{
    // "psk = " is 6 characters, and 193 more make 199, the longest line that is read in one piece.
    const std::string at199 = "psk = " + std::string(193, 'k'); // 199 characters
    const std::string at200 = at199 + "z";                      // 200 characters
    const struct {
        const char *what;
        std::string text;
        int result;
        // A continuation line reaches the handler as another value for the same key, so "second"
        // replaces "first" and is not appended to it.
        std::string psk;
    } cases[] = {
        {"inline comment after a blank", "[velnor-server]\npsk = abc ;comment\n", 0, "abc"},
        {"semicolon inside the value", "[velnor-server]\npsk = abc;def\n", 0, "abc;def"},
        {"comment lines", "; c\n# c\n[velnor-server]\n  ; indented\npsk = a\n", 0, "a"},
        {"later value whole", "[velnor-server]\npsk = longer-first\npsk = short\n", 0, "short"},
        {"colon separator and trimming", "[velnor-server]\n  psk :   spaced value  \n", 0, "spaced value"},
        {"continuation line repeats the key", "[velnor-server]\npsk = first\n  second\n", 0, "second"},
        {"199-character line", "[velnor-server]\n" + at199 + "\n", 0, std::string(193, 'k')},
        // The 200th character is read as a line of its own, which is malformed.
        {"200-character line", "[velnor-server]\n" + at200 + "\n", 3, std::string(193, 'k')},
        {"byte-order mark", "\xEF\xBB\xBF[velnor-server]\npsk = bom\n", 0, "bom"},
        {"key before any section", "psk = outside\n[velnor-server]\n", 0, ""},
        {"other section", "[velnor-server]\npsk = in\n[other]\npsk = out\n", 0, "in"},
        {"section names are case-sensitive", "[Velnor-Server]\npsk = x\n", 0, ""},
        {"unknown key", "[velnor-server]\nPSK = x\nfoo = bar\n", 0, ""},
        {"line without separator", "[velnor-server]\njunk\npsk = after\n", 2, "after"},
        {"empty file", "", 0, ""},
    };
    for (const auto &c : cases) {
        Loaded l = load(c.text);
        EXPECT_EQ(l.result, c.result) << c.what;
        EXPECT_EQ(vn_config.psk, c.psk) << c.what;
        // The loader's own rejections and ignored keys log nothing.
        EXPECT_EQ(l.err, "") << c.what;
    }
}

// Covers the text settings: what they hold when the file sets nothing, and that a repeated key
// replaces the earlier text whole.
TEST_F(ConfigTest, OwnedTextsAndDefaults)
{
    Loaded l = load("[velnor-server]\n");
    EXPECT_EQ(l.result, 0);
    EXPECT_STREQ(vn_config.listen_host, "0.0.0.0");
    EXPECT_EQ(vn_config.listen_port, 7177);
    EXPECT_STREQ(vn_config.psk, "");
    EXPECT_FALSE(vn_config.ipv6);
    EXPECT_EQ(vn_config.obfs, VN_OBFS_OFF);
    // An unset dns or egress-interface is a null pointer, while an unset psk is an empty string,
    // so code that reads these two must test for null first.
    EXPECT_EQ(vn_config.dns, nullptr);
    EXPECT_EQ(vn_config.egress_interface, nullptr);

    // Each key appears twice with texts of different lengths. The second must stand alone, with
    // nothing left over from the first.
    load("[velnor-server]\ndns = 1.1.1.1\ndns = 127.0.0.53,::1\negress-interface = eth0\negress-interface = "
         "lo\n");
    ASSERT_NE(vn_config.dns, nullptr);
    EXPECT_STREQ(vn_config.dns, "127.0.0.53,::1");
    ASSERT_NE(vn_config.egress_interface, nullptr);
    EXPECT_STREQ(vn_config.egress_interface, "lo");

    load("[velnor-server]\ndns = 1.1.1.1\n  9.9.9.9\n");
    ASSERT_NE(vn_config.dns, nullptr);
    EXPECT_STREQ(vn_config.dns, "9.9.9.9");
}

// Three whole-number keys with a shared wording for their errors. Their lower limits differ: a
// rate of 0 is a valid setting, a burst of 0 is refused.
TEST_F(ConfigTest, SourceBudgetsHaveDefaultsAndRejectBadValues)
{
    load("[velnor-server]\n");
    // An exact comparison of floating-point values is sound here, because whole numbers this small
    // are represented exactly.
    EXPECT_EQ(vn_config.auth_failure_rate, 16.0);
    EXPECT_EQ(vn_config.auth_failure_burst, 64u);
    EXPECT_EQ(vn_config.max_pending_per_source, 256u);

    Loaded l =
        load("[velnor-server]\nauth-failure-rate = 0\nauth-failure-burst = 5\nmax-pending-per-source = 7\n");
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(vn_config.auth_failure_rate, 0.0);
    EXPECT_EQ(vn_config.auth_failure_burst, 5u);
    EXPECT_EQ(vn_config.max_pending_per_source, 7u);

    // A rejected value is logged, its line recorded, and the default stays.
    for (const char *bad :
         {"auth-failure-burst = 0", "auth-failure-rate = fast", "max-pending-per-source = 1000001",
          "auth-failure-rate = -1", "max-pending-per-source = 5x"}) {
        // load() resets first, so the 0, 5 and 7 stored above are gone and the checks below
        // compare with the defaults again.
        l = load(std::string("[velnor-server]\n") + bad + "\n");
        EXPECT_EQ(l.result, 2) << bad;
        EXPECT_NE(l.err.find("should be a whole number"), std::string::npos) << bad;
        // All three settings are checked for each bad line, which also shows that a refused key
        // does not disturb its neighbours.
        EXPECT_EQ(vn_config.auth_failure_burst, 64u) << bad;
        EXPECT_EQ(vn_config.auth_failure_rate, 16.0) << bad;
        EXPECT_EQ(vn_config.max_pending_per_source, 256u) << bad;
    }
}

// Covers the settings for connections that fail authentication, including their values when the
// file leaves them out.
TEST_F(ConfigTest, ProbeKeysHaveDefaultsAndRejectBadValues)
{
    load("[velnor-server]\n");
    EXPECT_EQ(vn_config.on_auth_failure, VN_AUTH_FAILURE_CLOSE);
    EXPECT_STREQ(vn_config.fallback_host, "");
    // 0 stands for a max-probes that was not set. Writing "max-probes = 0" is refused below, so a
    // file cannot ask for this value by number.
    EXPECT_EQ(vn_config.max_probes, 0u);

    // The brackets are stripped from the stored host, and the port is kept apart in fallback_port.
    Loaded l = load("[velnor-server]\non-auth-failure = drain\nfallback = [::1]:8443\nmax-probes = 12\n");
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(vn_config.on_auth_failure, VN_AUTH_FAILURE_DRAIN);
    EXPECT_STREQ(vn_config.fallback_host, "::1");
    EXPECT_EQ(vn_config.fallback_port, 8443);
    EXPECT_EQ(vn_config.max_probes, 12u);

    // A rejected value is logged, its line recorded, and the default stays:
    // a fallback needs a numeric address (no lookup when a probe is handed over).
    const struct {
        const char *line;
        // A part of the expected message that names the rule broken, so a line refused for another
        // reason does not pass.
        const char *err;
    } bad[] = {
        {"on-auth-failure = Drain", "should be close or drain"},
        {"on-auth-failure = reset", "should be close or drain"},
        {"fallback = localhost:80", "Parameter 'fallback' should be like"},
        {"fallback = 127.0.0.1", "Parameter 'fallback' should be like"},
        {"fallback = 127.0.0.1:0", "Parameter 'fallback' should be like"},
        {"max-probes = 0", "should be a whole number"},
        {"max-probes = many", "should be a whole number"},
    };
    for (const auto &c : bad) {
        l = load(std::string("[velnor-server]\n") + c.line + "\n");
        EXPECT_EQ(l.result, 2) << c.line;
        EXPECT_NE(l.err.find(c.err), std::string::npos) << c.line << ": " << l.err;
        EXPECT_EQ(vn_config.on_auth_failure, VN_AUTH_FAILURE_CLOSE) << c.line;
        EXPECT_STREQ(vn_config.fallback_host, "") << c.line;
        EXPECT_EQ(vn_config.max_probes, 0u) << c.line;
    }
}

// Users are kept in the order in which their sections first appear. A section name that comes
// again adds to the user it named before and does not create a second one.
TEST_F(ConfigTest, UserSectionsInFileOrderWithTheirDefaults)
{
    // The two blanks in "[user  B.o-b_2]" are not part of the name. The last section returns to
    // ann after another user was read, so three user sections give two users.
    Loaded l = load("[velnor-server]\npsk = top\n[user ann]\npsk = a-key\n[user  B.o-b_2]\nenabled = no\n"
                    "psk = b-key\n[user ann]\nenabled = yes\n");
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.err, "");
    ASSERT_EQ(vn_config.user_count, 2u);
    EXPECT_STREQ(vn_config.users[0].name, "ann");
    EXPECT_STREQ(vn_config.users[0].psk, "a-key");
    EXPECT_TRUE(vn_config.users[0].enabled);
    EXPECT_STREQ(vn_config.users[1].name, "B.o-b_2");
    EXPECT_STREQ(vn_config.users[1].psk, "b-key");
    EXPECT_FALSE(vn_config.users[1].enabled);
    // A psk line in a user section belongs to that user and must leave the server's own psk as it
    // was.
    EXPECT_STREQ(vn_config.psk, "top");
    EXPECT_FALSE(vn_config.users_bad);
    // The check to run once the whole file is read: 0 means the set of users can be used, -1 that
    // start-up has to refuse it.
    EXPECT_EQ(vn_config_users_loaded(&vn_config), 0);
}

// What start-up refuses to run with: it would serve someone the operator
// did not mean, or could not tell two key holders apart.
TEST_F(ConfigTest, UserSectionsTheServerDoesNotStartWith)
{
    // One character over the limit of 32.
    const std::string name33(33, 'n');
    const struct {
        std::string file;
        // An empty text marks a file that is accepted but yields no user.
        std::string err; // a line start-up logs
    } cases[] = {
        {"[user bad/name]\npsk = x\n",
         "Section [user bad/name]: a user name is 1 to 32 letters, digits, '-', '_' or '.'"},
        {"[user " + name33 + "]\npsk = x\n", "Section [user " + name33 + "]: a user name is"},
        {"[user]\npsk = x\n", ""}, // no name at all: outside any section the server reads
        {"[user ann]\nenabled = true\n", "Section [user ann] has no psk"},
        {"[velnor-server]\npsk = same\n[user ann]\npsk = same\n",
         "User 'ann' has the same psk as [velnor-server]"},
        {"[user ann]\npsk = same\n[user bob]\npsk = same\n", "Users 'ann' and 'bob' have the same psk"},
    };
    for (const auto &c : cases) {
        Loaded l = load(c.file);
        // A second capture, since load() has already ended its own. Some problems are reported
        // while a line is read; others, such as two equal psks, can be found only when all
        // sections are known.
        testing::internal::CaptureStderr();
        int loaded = vn_config_users_loaded(&vn_config);
        // Joined so that a row need not say which of the two steps logs its message.
        std::string err = l.err + testing::internal::GetCapturedStderr();
        if (c.err.empty()) {
            EXPECT_EQ(loaded, 0) << c.file;
            EXPECT_EQ(vn_config.user_count, 0u) << c.file;
        } else {
            EXPECT_EQ(loaded, -1) << c.file;
            EXPECT_NE(err.find(c.err), std::string::npos) << c.file << err;
        }
    }
}

// The suffixes are decimal and their case matters: 64k is 64000, not 65536, and 2M is accepted
// while 2m is refused. A fraction or a suffix without a number is refused as well.
TEST_F(ConfigTest, UserLimits)
{
    const struct {
        const char *line;
        bool ok;
        uint32_t max_tunnels;
        // Needs 64 bits: the largest accepted rate, 10G, is 10000000000 and does not fit in 32.
        uint64_t rate;
    } cases[] = {
        {"max-tunnels = 3", true, 3, 0},
        {"max-tunnels = 1000000", true, 1000000, 0},
        {"rate = 1500", true, 0, 1500},
        {"rate = 64k", true, 0, 64000},
        {"rate = 2M", true, 0, 2000000},
        {"rate = 10G", true, 0, 10000000000ULL},
        {"max-tunnels = 1000001", false, 0, 0},
        {"max-tunnels = -1", false, 0, 0},
        {"rate = 11G", false, 0, 0},
        {"rate = 2m", false, 0, 0},
        {"rate = 1.5M", false, 0, 0},
        {"rate = M", false, 0, 0},
    };
    for (const auto &c : cases) {
        Loaded l = load(std::string("[user ann]\npsk = a-key\n") + c.line + "\n");
        // Stops the test if there is no user, because users[0] is read next. A refused limit must
        // not remove the user it was written for.
        ASSERT_EQ(vn_config.user_count, 1u) << c.line;
        // After a refused value both limits are 0, the same as when none was set. The numbers
        // alone cannot show the error, which is why users_bad is checked too.
        EXPECT_EQ(vn_config.users[0].max_tunnels, c.max_tunnels) << c.line;
        EXPECT_EQ(vn_config.users[0].rate, c.rate) << c.line;
        // A limit the server cannot read stops it: no limit is not what was meant.
        EXPECT_EQ(vn_config.users_bad, !c.ok) << c.line;
        EXPECT_EQ(l.result, c.ok ? 0 : 3) << c.line;
    }
}

TEST_F(ConfigTest, UserNames)
{
    // The last name has exactly 32 characters, the longest allowed.
    for (const char *good : {"a", "Ann", "bob.smith", "c-3_p0", "12345678901234567890123456789012"})
        EXPECT_TRUE(vn_user_name_valid(good)) << good;
    // Covers the empty name, 33 characters, a letter outside ASCII, and a trailing newline, which
    // a check that stops at the line end would let through.
    for (const char *bad :
         {"", "(psk)", "ann smith", "a/b", "é", "123456789012345678901234567890123", "a:b", "a\n"})
        EXPECT_FALSE(vn_user_name_valid(bad)) << bad;
}

TEST_F(ConfigTest, MissingFileIsNegative)
{
    vn_config_reset();
    // A negative result keeps a file that cannot be opened apart from a refused line, whose number
    // is positive.
    EXPECT_LT(ini_parse("/nonexistent/velnor-server.conf", vn_config_handler, nullptr), 0);
}

// Start-up and --check read every value through the key's one reader: they
// take and refuse the same values, except that --check also refuses what a
// lenient key's start-up takes (each such row is named lenient here). Every
// key of the table has rows.
TEST_F(ConfigTest, StartupAndCheckAgreeOnEveryKey)
{
    // Declared ahead of the rows because some of them hold paths inside it. It must last for the
    // whole loop.
    vt::TempDir dir;
    // A file that exists, so that the row naming it passes --check as well. The row with "/none"
    // names one that does not.
    const std::string password_file = dir.write_file("store-password", "secret\n");
    // Long enough for --check to accept. It serves as the psk in the rows that test another key,
    // so that a refusal comes from the row's own value.
    const std::string strong = "an-example-key-of-32-characters!";
    const struct {
        const char *section; // VN_SERVER_SECTION or VN_USER_SECTION_KEYS
        const char *key;
        std::string value;
        bool lenient; // start-up takes it, --check refuses it
    } rows[] = {
        {VN_SERVER_SECTION, "listen", "127.0.0.1:7177", false},
        {VN_SERVER_SECTION, "listen", "[::1]:443", false},
        {VN_SERVER_SECTION, "listen", "127.0.0.1:0", false},
        {VN_SERVER_SECTION, "listen", "127.0.0.1", false},
        {VN_SERVER_SECTION, "listen", "127.0.0.1:80x", true},
        {VN_SERVER_SECTION, "listen", "localhost:80", true},
        {VN_SERVER_SECTION, "psk", strong, false},
        {VN_SERVER_SECTION, "psk", "", true},
        {VN_SERVER_SECTION, "ipv6", "true", false},
        {VN_SERVER_SECTION, "ipv6", "0", false},
        {VN_SERVER_SECTION, "ipv6", "on", true},
        {VN_SERVER_SECTION, "obfs", "tls", false},
        {VN_SERVER_SECTION, "obfs", "HTTP", false},
        {VN_SERVER_SECTION, "dns", "127.0.0.1, ::1", false},
        {VN_SERVER_SECTION, "dns", "resolver.example", true},
        {VN_SERVER_SECTION, "egress-interface", "lo", false},
        {VN_SERVER_SECTION, "egress-interface", "velnor-nodev0", true},
        {VN_SERVER_SECTION, "metrics", "127.0.0.1:9100", false},
        {VN_SERVER_SECTION, "metrics", "127.0.0.1:0", false},
        {VN_SERVER_SECTION, "metrics", "[::1]:9100", true},
        {VN_SERVER_SECTION, "workers", "auto", false},
        {VN_SERVER_SECTION, "workers", "1024", false},
        {VN_SERVER_SECTION, "workers", "1025", false},
        {VN_SERVER_SECTION, "auth-failure-rate", "0", false},
        {VN_SERVER_SECTION, "auth-failure-rate", "00000016", false},
        {VN_SERVER_SECTION, "auth-failure-rate", "1000001", false},
        {VN_SERVER_SECTION, "auth-failure-burst", "0", false},
        {VN_SERVER_SECTION, "auth-failure-burst", "1000000", false},
        {VN_SERVER_SECTION, "max-pending-per-source", "+5", false},
        {VN_SERVER_SECTION, "max-pending-per-source", "0000000000256", false},
        {VN_SERVER_SECTION, "on-auth-failure", "drain", false},
        {VN_SERVER_SECTION, "on-auth-failure", "Drain", false},
        {VN_SERVER_SECTION, "fallback", "[::1]:8443", false},
        {VN_SERVER_SECTION, "fallback", "localhost:80", false},
        {VN_SERVER_SECTION, "max-probes", "auto", false},
        {VN_SERVER_SECTION, "max-probes", "0", false},
        {VN_SERVER_SECTION, "max-probes", "0001000", false},
        {VN_SERVER_SECTION, "replay-state", "replay.state", false},
        {VN_SERVER_SECTION, "replay-state", dir.path(), true},
        {VN_SERVER_SECTION, "shutdown-grace", "86400", false},
        {VN_SERVER_SECTION, "shutdown-grace", "000030", false},
        {VN_SERVER_SECTION, "shutdown-grace", "86401", false},
        {VN_SERVER_SECTION, "shutdown-grace", "30s", false},
        {VN_SERVER_SECTION, "replay-store", "redis://127.0.0.1:6379/2", false},
        {VN_SERVER_SECTION, "replay-store", "redis://user:pw@127.0.0.1:6379", false},
        {VN_SERVER_SECTION, "replay-store-password-file", password_file, false},
        {VN_SERVER_SECTION, "replay-store-password-file", dir.path() + "/none", true},
        {VN_SERVER_SECTION, "replay-store-timeout", "1", false},
        {VN_SERVER_SECTION, "replay-store-timeout", "0", false},
        {VN_SERVER_SECTION, "replay-store-timeout", "0000000060000", false},
        {VN_SERVER_SECTION, "replay-store-window", "604800", false},
        {VN_SERVER_SECTION, "replay-store-window", "604801", false},
        {VN_SERVER_SECTION, "replay-store-failure", "closed", false},
        {VN_SERVER_SECTION, "replay-store-failure", "Open", false},
        {VN_SERVER_SECTION, "deny-destinations", "private, 192.0.2.0/24:25", false},
        {VN_SERVER_SECTION, "deny-destinations", "10.0.0.0/33", false},
        {VN_SERVER_SECTION, "allow-destinations", "127.0.0.1:8080", false},
        {VN_SERVER_SECTION, "allow-destinations", "nowhere", false},
        {VN_SERVER_SECTION, "log-level", "verbose", false},
        {VN_SERVER_SECTION, "log-level", "loud", false},
        {VN_USER_SECTION_KEYS, "psk", strong + "-ann", false},
        {VN_USER_SECTION_KEYS, "psk", "", true},
        {VN_USER_SECTION_KEYS, "enabled", "false", false},
        {VN_USER_SECTION_KEYS, "enabled", "disabled", true},
        {VN_USER_SECTION_KEYS, "max-tunnels", "1000000", false},
        {VN_USER_SECTION_KEYS, "max-tunnels", "00000008", false},
        {VN_USER_SECTION_KEYS, "max-tunnels", "-1", false},
        {VN_USER_SECTION_KEYS, "rate", "10G", false},
        {VN_USER_SECTION_KEYS, "rate", "11G", false},
        {VN_USER_SECTION_KEYS, "rate", "5 M", false},
    };
    // Collects each section and key tried, for the comparison with the key table after the loop.
    std::set<std::pair<std::string, std::string>> covered;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.section) + " " + row.key + " = '" + row.value + "'");
        // Looked up by section and name together, because psk exists both for the server and for a
        // user. A misspelt key in a row stops the test here.
        const vn_server_key *key = vn_server_key_find_in(row.section, row.key);
        ASSERT_NE(key, nullptr);
        covered.emplace(row.section, row.key);
        bool user = std::string(row.section) == VN_USER_SECTION_KEYS;
        std::string text = "[velnor-server]\n";
        // Left out when the row tests the server's own psk, so that the row's value is the only
        // one in the file and an empty one is not hidden by a good one.
        if (user || std::string(row.key) != "psk")
            text += "psk = " + strong + "\n";
        // The user's psk gets the ending "-ann" because a user with the same psk as the server is
        // refused.
        if (user)
            text += "[user ann]\n" +
                    std::string(std::string(row.key) != "psk" ? "psk = " + strong + "-ann\n" : "");
        // Added last, so the line falls into the section opened last: [user ann] for a user key,
        // [velnor-server] otherwise.
        text += std::string(row.key) + " = " + row.value + "\n";
        std::string path = dir.write_file("velnor-server.conf", text);

        // A configuration of its own, passed to the handler as its target, so these loads do not
        // go through the global vn_config as load() does.
        vn_config_t fresh = vn_config_defaults();
        testing::internal::CaptureStderr();
        // Start-up is represented by the reading of the file alone. What vn_config_users_loaded
        // would refuse afterwards is not part of this comparison.
        bool startup = ini_parse(path.c_str(), vn_config_handler, &fresh) == 0;
        // Reads the same file a second time from disk and counts the problems found. Both runs log
        // into one capture, so the secret check below covers both.
        bool check = vn_server_config_errors(path.c_str()) == 0;
        std::string said = testing::internal::GetCapturedStderr();
        // Freed before the checks, which use only the two results and the captured text.
        vn_config_free(&fresh);

        if (row.lenient) {
            EXPECT_TRUE(startup && !check) << "a lenient row: start-up takes it, --check refuses it\n"
                                           << said;
            // Works in one direction: a lenient row needs the flag on its key, but a key with the
            // flag and no lenient row is not noticed here.
            EXPECT_NE(key->flags & VN_KEY_LENIENT, 0) << "the key is not marked lenient";
        } else {
            EXPECT_EQ(startup, check) << said;
        }
        // A key or password written where it should not be is never echoed.
        if ((key->flags & VN_KEY_SECRET) != 0 && !row.value.empty()) {
            // The empty value is left out above because searching for an empty string succeeds in
            // any text.
            EXPECT_EQ(said.find(row.value), std::string::npos) << said;
        }
    }
    // Makes the table and the rows complete each other: a key added to vn_server_keys() fails here
    // until it has at least one row above.
    for (const vn_server_key &key : vn_server_keys())
        EXPECT_EQ(covered.count({key.section, key.name}), 1u)
            << key.section << " " << key.name << " has no row";
}

} // namespace
