// The client's routing rules: the `route` syntax, list files, first match
// wins, the built-in LAN rule and the default.
#include "client/route.h"
#include "support/client.h"
#include "support/process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Problems {
    std::vector<std::string> seen;
    static void add(void *ctx, const char *what, const char *reason)
    {
        static_cast<Problems *>(ctx)->seen.push_back(std::string(what) + " | " + reason);
    }
};

struct Table {
    vn_route_table *t = nullptr;
    Problems problems;
    size_t refused = 0;
    explicit Table(std::vector<std::string> lines)
    {
        std::vector<const char *> values;
        for (const std::string &l : lines)
            values.push_back(l.c_str());
        t = vn_route_build(values.data(), values.size(), Problems::add, &problems, &refused);
    }
    ~Table() { vn_route_free(t); }
    const char *decide(const char *host, uint16_t port) const
    {
        return vn_route_action_name(vn_route_decide(t, host, port));
    }
};

struct DecideCase {
    const char *host;
    uint16_t port;
    const char *expected;
};

TEST(ClientRoute, FirstMatchWinsThenTheLanThenTheTunnel)
{
    Table table({
        "block ads.example.com, 203.0.113.7",
        "direct .example.com, 198.51.100.0/24:443, [2001:db8::]/32:22",
        "tunnel 192.168.1.50, intranet",
        "block 10.0.0.0/8:25",
    });
    ASSERT_EQ(table.refused, 0u) << testing::PrintToString(table.problems.seen);
    const DecideCase cases[] = {
        {"ads.example.com", 443, "block"},      // the earlier line decides
        {"x.ads.example.com", 80, "block"},     // names under a suffix
        {"example.com", 80, "direct"},          // the suffix itself
        {"WWW.Example.COM.", 80, "direct"},     // case and a trailing dot do not matter
        {"badexample.com", 80, "tunnel"},       // a suffix matches whole labels only
        {"198.51.100.9", 443, "direct"},        // block with a port
        {"198.51.100.9", 80, "tunnel"},         // ... other ports are not covered
        {"2001:db8::1", 22, "direct"},          // IPv6 block with a port
        {"::ffff:198.51.100.9", 443, "direct"}, // IPv4-mapped is the IPv4 address
        {"203.0.113.7", 80, "block"},
        {"192.168.1.50", 80, "tunnel"}, // a configured line goes before the LAN rule
        {"192.168.1.51", 80, "direct"}, // built-in: private addresses go direct
        {"10.1.2.3", 25, "block"},
        {"10.1.2.3", 80, "direct"},
        {"fd00::5", 80, "direct"},
        {"169.254.1.1", 80, "direct"}, // link-local
        {"127.0.0.1", 80, "tunnel"},   // loopback is not the LAN
        {"intranet", 80, "tunnel"},
        {"example.org", 80, "tunnel"}, // no match: the tunnel
        {"8.8.8.8", 53, "tunnel"},
    };
    for (const DecideCase &c : cases)
        EXPECT_STREQ(table.decide(c.host, c.port), c.expected) << c.host << ":" << c.port;
}

TEST(ClientRoute, NamesAreNotMatchedByAddressRulesNorAddressesByDomainRules)
{
    Table table({"block 0.0.0.0/0, ::/0", "direct 1.2.3.4.example"});
    ASSERT_EQ(table.refused, 0u);
    EXPECT_STREQ(table.decide("host.test", 80), "tunnel");
    EXPECT_STREQ(table.decide("1.2.3.4", 80), "block");
    EXPECT_STREQ(table.decide("a.1.2.3.4.example", 80), "direct");
}

TEST(ClientRoute, RefusedValuesNameTheItem)
{
    struct Case {
        const char *value;
        const char *problem; // what the first report starts with
    };
    const Case cases[] = {
        {"allow 10.0.0.0/8", "allow | the action is not direct, tunnel or block"},
        {"direct", "direct | the action is followed by no item"},
        {"direct 10.0.0.1/8", "10.0.0.1/8 | the address has bits set past its prefix length"},
        {"direct 300.1.1.1", "300.1.1.1 | not an IPv4 address"},
        {"block bad_name!", "bad_name! | not an address"},
        {"block a..b", "a..b | not an address"},
        {"tunnel file:", "file: | file: names no file"},
        {"tunnel file:/nonexistent/velnor.list", "file:/nonexistent/velnor.list | No such file or directory"},
    };
    for (const Case &c : cases) {
        Problems problems;
        vn_route_table table{};
        EXPECT_NE(vn_route_parse(c.value, &table, Problems::add, &problems), 0u) << c.value;
        ASSERT_FALSE(problems.seen.empty()) << c.value;
        EXPECT_EQ(problems.seen[0].rfind(c.problem, 0), 0u) << c.value << ": " << problems.seen[0];
        vn_route_clear(&table);
    }
}

TEST(ClientRoute, ListFilesHoldOneItemPerLineAndAreReadEachBuild)
{
    vt::TempDir dir;
    std::string path = dir.path() + "/direct.list";
    std::ofstream(path) << "# sites that stay at home\n"
                        << "\n"
                        << "bank.example   # the bank checks where we come from\n"
                        << "  192.0.2.0/24\n";
    std::string line = "direct file:" + path + ", shop.example";
    {
        Table table({line});
        ASSERT_EQ(table.refused, 0u) << testing::PrintToString(table.problems.seen);
        EXPECT_STREQ(table.decide("www.bank.example", 443), "direct");
        EXPECT_STREQ(table.decide("192.0.2.10", 443), "direct");
        EXPECT_STREQ(table.decide("shop.example", 443), "direct");
        EXPECT_STREQ(table.decide("other.example", 443), "tunnel");
    }
    // A new build sees the file as it is now; a bad line names its place.
    std::ofstream(path) << "other.example\nfile:/etc/another.list\n";
    Table table({line});
    EXPECT_EQ(table.refused, 1u);
    ASSERT_EQ(table.problems.seen.size(), 1u);
    EXPECT_EQ(table.problems.seen[0], path + ":2: file:/etc/another.list | a list file cannot name another");
    EXPECT_STREQ(table.decide("other.example", 443), "direct");
    EXPECT_STREQ(table.decide("www.bank.example", 443), "tunnel");
}

TEST(ClientRoute, NoTableRoutesEverythingThroughTheTunnel)
{
    EXPECT_EQ(vn_route_decide(nullptr, "192.168.0.1", 80), VN_ROUTE_TUNNEL);
    Table builtin({});
    EXPECT_STREQ(builtin.decide("192.168.0.1", 80), "direct");
    EXPECT_STREQ(builtin.decide("example.com", 80), "tunnel");
}

// The script a browser gets: evaluated by a JavaScript engine with the two
// helpers browsers provide, for the cases where the rules send a name or an
// IPv4 address direct, and where they leave it to the proxy.
TEST(ClientRoute, PacScriptSendsDirectWhatTheRulesSendDirect)
{
    Table table(
        {"tunnel 192.168.7.0/24", "direct .example.com, 198.51.100.0/24:443", "block ads.example.org"});
    ASSERT_EQ(table.refused, 0u);
    std::string pac;
    vn_route_write_pac(table.t, "192.168.1.1:8080", &pac);
    EXPECT_NE(pac.find("function FindProxyForURL(url, host)"), std::string::npos);
    EXPECT_NE(pac.find("return \"PROXY 192.168.1.1:8080\";\n}"), std::string::npos) << pac;

    const std::string node = "/usr/bin/node";
    if (access(node.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << node << " to run the script";
    vt::TempDir dir;
    std::ofstream(dir.path() + "/run.js")
        << "function dnsDomainIs(h, d) { return h.length >= d.length && h.substring(h.length - d.length) == "
           "d; }\n"
        << "function isInNet(h, a, m) {\n"
        << "  var n = function (t) { return t.split('.').reduce(function (x, y) { return x * 256 + (+y); }, "
           "0); };\n"
        << "  var mm = n(m); return ((n(h) & mm) >>> 0) == ((n(a) & mm) >>> 0);\n"
        << "}\n"
        << pac << "\n"
        << "for (const [url, host] of [['http://www.example.com/', 'www.example.com'],\n"
        << "    ['https://Shop.Example.COM/', 'Shop.Example.COM'], ['https://198.51.100.7/', "
           "'198.51.100.7'],\n"
        << "    ['http://198.51.100.7/', '198.51.100.7'], ['http://192.168.3.4:8000/x', '192.168.3.4'],\n"
        << "    ['http://192.168.7.9/', '192.168.7.9'], ['http://ads.example.org/', 'ads.example.org'],\n"
        << "    ['http://example.net/', 'example.net'], ['http://[fd00::1]/', 'fd00::1']])\n"
        << "  console.log(host + ' ' + FindProxyForURL(url, host));\n";
    vt::RunResult r = vt::run(node, {dir.path() + "/run.js"});
    ASSERT_EQ(r.status, 0) << r.err << pac;
    EXPECT_EQ(r.out, "www.example.com DIRECT\n"
                     "Shop.Example.COM DIRECT\n"
                     "198.51.100.7 DIRECT\n"
                     "198.51.100.7 PROXY 192.168.1.1:8080\n"    // port 80 is not covered
                     "192.168.3.4 DIRECT\n"                     // the built-in LAN rule
                     "192.168.7.9 PROXY 192.168.1.1:8080\n"     // an earlier tunnel line wins
                     "ads.example.org PROXY 192.168.1.1:8080\n" // the proxy refuses it
                     "example.net PROXY 192.168.1.1:8080\n"
                     "fd00::1 PROXY 192.168.1.1:8080\n"); // IPv6 items are the proxy's to apply
}

} // namespace
