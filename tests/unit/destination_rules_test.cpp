// Destination rules: the list syntax, every named set at the edges of its
// blocks, ports and ranges, IPv4-mapped addresses, the deny/allow rule and
// the log gate.
#include "guard/destination_rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

sockaddr_storage address(const char *ip, uint16_t port)
{
    sockaddr_storage ss = {};
    if (strchr(ip, ':') == nullptr) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, ip, &in->sin_addr), 1) << ip;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, ip, &in6->sin6_addr), 1) << ip;
    }
    return ss;
}

// Owns one parsed list and the problems reported for it. Copying is deleted because two objects
// holding the same list would both clear it in their destructors.
struct Parsed {
    vn_dest_list list = {};
    std::vector<std::string> problems; // "item: reason"
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    explicit Parsed(const char *text)
    {
        // The callback is a lambda without captures so that it can be passed as a plain function
        // pointer; the vector travels through ctx instead. Item and reason are copied into a
        // string within the call, so nothing relies on those pointers later.
        size_t n = vn_dest_list_parse(
            text, &list,
            [](void *ctx, const char *item, const char *reason) {
                static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(item) + ": " + reason);
            },
            &problems);
        // The return value has to agree with the number of callback calls, because callers that
        // pass no callback have just this number to go by.
        EXPECT_EQ(n, problems.size());
    }
    ~Parsed() { vn_dest_list_clear(&list); }
    // Items without a port match any port, so the default of 80 matters only for lists that name
    // one.
    bool match(const char *ip, uint16_t port = 80) const
    {
        sockaddr_storage ss = address(ip, port);
        return vn_dest_list_match(&list, reinterpret_cast<const sockaddr *>(&ss));
    }
};

// One row is a list, an address and port to look up, and the expected answer. The port decides the
// result where the list names ports; in the other rows it is arbitrary.
struct MatchCase {
    const char *list;
    const char *ip;
    uint16_t port;
    bool match;
};

// Each named set at the first and last address of each block and the
// addresses just outside it, and blocks and ports written out.
const MatchCase MATCH_CASES[] = {
    {"loopback", "127.0.0.0", 80, true},
    {"loopback", "127.255.255.255", 80, true},
    {"loopback", "126.255.255.255", 80, false},
    {"loopback", "128.0.0.0", 80, false},
    {"loopback", "::1", 80, true},
    {"loopback", "::2", 80, false},
    {"loopback", "::", 80, false},
    {"private", "10.0.0.0", 80, true},
    {"private", "10.255.255.255", 80, true},
    {"private", "9.255.255.255", 80, false},
    {"private", "11.0.0.0", 80, false},
    {"private", "172.16.0.0", 80, true},
    {"private", "172.31.255.255", 80, true},
    {"private", "172.15.255.255", 80, false},
    {"private", "172.32.0.0", 80, false},
    {"private", "192.168.0.0", 80, true},
    {"private", "192.168.255.255", 80, true},
    {"private", "192.167.255.255", 80, false},
    {"private", "192.169.0.0", 80, false},
    {"private", "fc00::", 80, true},
    {"private", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, true},
    {"private", "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, false},
    {"private", "fe00::", 80, false},
    {"link-local", "169.254.0.0", 80, true},
    {"link-local", "169.254.169.254", 80, true},
    {"link-local", "169.254.255.255", 80, true},
    {"link-local", "169.253.255.255", 80, false},
    {"link-local", "169.255.0.0", 80, false},
    {"link-local", "fe80::", 80, true},
    {"link-local", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, true},
    {"link-local", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, false},
    {"link-local", "fec0::", 80, false},
    {"multicast", "224.0.0.0", 80, true},
    {"multicast", "239.255.255.255", 80, true},
    {"multicast", "223.255.255.255", 80, false},
    {"multicast", "240.0.0.0", 80, false},
    {"multicast", "ff00::", 80, true},
    {"multicast", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, true},
    {"multicast", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, false},
    {"unspecified", "0.0.0.0", 80, true},
    {"unspecified", "0.255.255.255", 80, true},
    {"unspecified", "1.0.0.0", 80, false},
    {"unspecified", "::", 80, true},
    {"unspecified", "::1", 80, false},
    {"cgnat", "100.64.0.0", 80, true},
    {"cgnat", "100.127.255.255", 80, true},
    {"cgnat", "100.63.255.255", 80, false},
    {"cgnat", "100.128.0.0", 80, false},
    {"cgnat", "64:ff9b::6440:1", 80, false},
    // Blocks, a bare address, prefixes that do not end on a byte.
    {"192.0.2.0/25", "192.0.2.127", 80, true},
    {"192.0.2.0/25", "192.0.2.128", 80, false},
    {"192.0.2.7", "192.0.2.7", 80, true},
    {"192.0.2.7", "192.0.2.8", 80, false},
    {"0.0.0.0/0", "255.255.255.255", 1, true},
    {"0.0.0.0/0", "::1", 1, false},
    {"2001:db8::/33", "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", 80, true},
    {"2001:db8::/33", "2001:db8:8000::", 80, false},
    {"::/0", "2001:db8::1", 80, true},
    // Ports and ranges, on blocks and sets, at both ends.
    {"192.0.2.1:443", "192.0.2.1", 443, true},
    {"192.0.2.1:443", "192.0.2.1", 444, false},
    {"192.0.2.1:443", "192.0.2.1", 442, false},
    {"192.0.2.1:8000-8100", "192.0.2.1", 8000, true},
    {"192.0.2.1:8000-8100", "192.0.2.1", 8100, true},
    {"192.0.2.1:8000-8100", "192.0.2.1", 7999, false},
    {"192.0.2.1:8000-8100", "192.0.2.1", 8101, false},
    {"192.0.2.1:0-65535", "192.0.2.1", 65535, true},
    {"[2001:db8::]/32:443", "2001:db8:ffff::1", 443, true},
    {"[2001:db8::]/32:443", "2001:db8:ffff::1", 80, false},
    {"[2001:db8::]/32:443", "2001:db9::", 443, false},
    {"[::1]:22", "::1", 22, true},
    {"[::1]", "::1", 9, true},
    {"loopback:9100", "127.0.0.1", 9100, true},
    {"loopback:9100", "::1", 9100, true},
    {"loopback:9100", "127.0.0.1", 9101, false},
    {"private:1-1023", "10.1.2.3", 1023, true},
    {"private:1-1023", "10.1.2.3", 1024, false},
    // IPv4-mapped addresses are their IPv4 address, and mapped blocks are IPv4 blocks.
    {"loopback", "::ffff:127.0.0.1", 80, true},
    {"link-local", "::ffff:169.254.169.254", 80, true},
    {"10.0.0.0/8", "::ffff:10.9.8.7", 80, true},
    {"10.0.0.0/8", "::ffff:11.0.0.0", 80, false},
    {"::ffff:10.0.0.0/104", "10.255.255.255", 80, true},
    {"::ffff:10.0.0.0/104", "11.0.0.0", 80, false},
    {"[::ffff:192.0.2.1]:53", "192.0.2.1", 53, true},
    {"::/0", "::ffff:192.0.2.1", 80, false},
    // Items combine; spaces and empty items do not count.
    {" loopback , link-local ,, 192.0.2.0/24:25 ", "192.0.2.9", 25, true},
    {" loopback , link-local ,, 192.0.2.0/24:25 ", "169.254.1.1", 80, true},
    {" loopback , link-local ,, 192.0.2.0/24:25 ", "192.0.2.9", 26, false},
};

class DestinationMatch : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(DestinationMatch, Case)
{
    const MatchCase &c = GetParam();
    Parsed p(c.list);
    // The message may index problems[0] because it is evaluated only when the assertion fails, and
    // then there is at least one entry. Stopping here keeps a parse error from showing up as a
    // wrong match.
    ASSERT_TRUE(p.problems.empty()) << c.list << ": " << p.problems[0];
    EXPECT_EQ(p.match(c.ip, c.port), c.match) << c.list << " vs " << c.ip << " port " << c.port;
}

// Each row becomes a test of its own, so one failing row does not hide those after it.
INSTANTIATE_TEST_SUITE_P(Table, DestinationMatch, ::testing::ValuesIn(MATCH_CASES));

TEST(DestinationRules, EveryNamedSetParsesAndHasBlocks)
{
    // The names come from the header's own list, so a name added there without blocks behind it,
    // or one that the parser does not know, fails here.
    for (const char *name : VN_DEST_SET_NAMES) {
        Parsed p(name);
        EXPECT_TRUE(p.problems.empty()) << name;
        EXPECT_GT(p.list.count, 0u) << name;
    }
}

// The reason is matched as a substring, so a row can give just the part that identifies the error.
struct BadCase {
    const char *item;
    const char *reason_part;
};

const BadCase BAD_CASES[] = {
    {"localhost", "not an address, a block or a named set"},
    {"Loopback", "not an address, a block or a named set"},
    {"10.0.0.0/33", "prefix length is not a number from 0 to 32"},
    {"10.0.0.0/", "prefix length"},
    {"10.0.0.1/8", "bits set past its prefix length"},
    {"10.0.0", "not an IPv4 address"},
    {"256.0.0.0", "not an IPv4 address"},
    {"10.0.0.0/8:", "the port is not a number"},
    {"10.0.0.0/8:65536", "the port is not a number"},
    {"10.0.0.0/8:http", "the port is not a number"},
    {"10.0.0.0/8:100-", "port range"},
    {"10.0.0.0/8:200-100", "ends before it begins"},
    {"loopback:x", "the port is not a number"},
    {"2001:db8::/129", "prefix length is not a number from 0 to 128"},
    {"2001:db8::1/32", "bits set past"},
    {"2001:db8:::1", "not an IPv6 address"},
    {"[2001:db8::", "'[' without ']'"},
    {"[2001:db8::]443", "text after ']'"},
    {"[10.0.0.1]:443", "not an IPv6 address"},
};

TEST(DestinationRules, BadItemsAreEachReportedAndLeaveTheListEmpty)
{
    for (const BadCase &c : BAD_CASES) {
        // The bad item sits between two good ones, which shows both that the good neighbours raise
        // no problem and that they are dropped along with it.
        std::string text = std::string("loopback, ") + c.item + ", 192.0.2.0/24";
        Parsed p(text.c_str());
        ASSERT_EQ(p.problems.size(), 1u) << c.item;
        // rfind with position 0 tests for a prefix. The item is reported without the space that
        // follows the comma in the text.
        EXPECT_EQ(p.problems[0].rfind(std::string(c.item) + ": ", 0), 0u) << p.problems[0];
        EXPECT_NE(p.problems[0].find(c.reason_part), std::string::npos) << p.problems[0];
        EXPECT_EQ(p.list.count, 0u) << c.item;
        // Although loopback itself parsed, it must not match: a list with one error applies none
        // of its items, so half a rule set never takes effect.
        EXPECT_FALSE(p.match("127.0.0.1")) << c.item;
    }
    // Parsing goes on after the first error, so both the unknown name and the /40 prefix are
    // reported in one pass.
    Parsed two("nowhere, 10.0.0.0/40, loopback");
    EXPECT_EQ(two.problems.size(), 2u);
}

TEST(DestinationRules, EmptyValueIsNoRules)
{
    // Separators and spaces alone are a valid empty list and not an error, so a blank setting
    // simply means no rules.
    Parsed p(" , ");
    EXPECT_TRUE(p.problems.empty());
    EXPECT_EQ(p.list.count, 0u);
}

// A reload swaps the rules while the workers check: a thread keeps the set it
// holds until its next check, which then finds the set in effect.
TEST(DestinationRules, SwappedSnapshotReachesEveryThread)
{
    sockaddr_storage web = address("127.0.0.1", 8080);
    const auto *to_web = reinterpret_cast<const sockaddr *>(&web);
    // Each call starts a new thread, which holds no earlier set and must find the one in effect.
    // The join comes before the return, so the thread is done with the local flag it writes
    // through a reference. The calling thread covers the other case, as it still holds the set
    // from its last check.
    auto refused_on_a_thread = [to_web] {
        bool refused = false;
        std::thread([&refused, to_web] { refused = vn_dest_refused(VN_DENIED_CONNECT, to_web); }).join();
        return refused;
    };

    vn_dest_rules rules = {};
    ASSERT_EQ(vn_dest_list_parse("loopback", &rules.deny, nullptr, nullptr), 0u);
    // A swap that returns true takes over the lists and leaves the caller's empty, which is why
    // rules can be filled again below without being cleared.
    ASSERT_TRUE(vn_dest_rules_swap(&rules));
    EXPECT_EQ(rules.deny.count, 0u) << "the lists moved into the snapshot";
    EXPECT_TRUE(vn_dest_refused(VN_DENIED_CONNECT, to_web));
    EXPECT_TRUE(refused_on_a_thread());

    // The same rules again change nothing and stay with the caller.
    ASSERT_EQ(vn_dest_list_parse("loopback", &rules.deny, nullptr, nullptr), 0u);
    // False means that the given rules equal those in effect. Ownership then stays with the
    // caller, who has to clear the lists or they leak.
    EXPECT_FALSE(vn_dest_rules_swap(&rules));
    EXPECT_NE(rules.deny.count, 0u);
    vn_dest_list_clear(&rules.deny);

    // A hole for the port, then no rules at all: each thread sees the swap.
    ASSERT_EQ(vn_dest_list_parse("loopback", &rules.deny, nullptr, nullptr), 0u);
    ASSERT_EQ(vn_dest_list_parse("127.0.0.1:8080", &rules.allow, nullptr, nullptr), 0u);
    ASSERT_TRUE(vn_dest_rules_swap(&rules));
    EXPECT_FALSE(vn_dest_refused(VN_DENIED_CONNECT, to_web));
    EXPECT_FALSE(refused_on_a_thread());
    ASSERT_EQ(vn_dest_list_parse("127.0.0.1", &rules.allow, nullptr, nullptr), 0u);
    // This counts as a change because the deny list of the previous swap goes out of effect, and
    // the allow list is taken from the caller even so.
    ASSERT_TRUE(vn_dest_rules_swap(&rules)) << "an allow list alone puts no rules in effect";
    EXPECT_EQ(rules.allow.count, 0u);
    EXPECT_FALSE(vn_dest_refused(VN_DENIED_CONNECT, to_web));
    // Both lists are empty by now, which equals the state in effect, so nothing is swapped. The
    // test thereby ends with no rules in force for the process.
    EXPECT_FALSE(vn_dest_rules_swap(&rules));
}

TEST(DestinationRules, RefusedWhenDeniedAndNotAllowed)
{
    vn_dest_rules rules = {};
    sockaddr_storage metrics = address("127.0.0.1", 9100);
    sockaddr_storage web = address("127.0.0.1", 8080);
    sockaddr_storage outside = address("192.0.2.1", 9100);
    sockaddr_storage mapped = address("::ffff:127.0.0.1", 9100);
    // The lambda refers to rules and does not copy it, so each call judges by the lists as last
    // parsed. Unlike the swap test, nothing here touches the rules in effect for the process.
    auto refuse = [&rules](const sockaddr_storage &a) {
        return vn_dest_rules_refuse(&rules, reinterpret_cast<const sockaddr *>(&a));
    };

    // No rules, or allow on its own, refuse nothing.
    EXPECT_FALSE(vn_dest_rules_refuse(nullptr, reinterpret_cast<const sockaddr *>(&metrics)));
    EXPECT_FALSE(refuse(metrics));
    ASSERT_EQ(vn_dest_list_parse("192.0.2.0/24", &rules.allow, nullptr, nullptr), 0u);
    EXPECT_FALSE(refuse(metrics));
    EXPECT_FALSE(refuse(outside));

    ASSERT_EQ(vn_dest_list_parse("loopback", &rules.deny, nullptr, nullptr), 0u);
    ASSERT_EQ(vn_dest_list_parse("127.0.0.1:8080", &rules.allow, nullptr, nullptr), 0u);
    // Loopback is denied and the exception covers port 8080 alone, so port 9100 on the same
    // address stays refused, also when it is written as a mapped address.
    EXPECT_TRUE(refuse(metrics));
    EXPECT_TRUE(refuse(mapped));
    EXPECT_FALSE(refuse(web));
    // This address is on neither list, and what no deny entry matches is let through.
    EXPECT_FALSE(refuse(outside));

    // A whitelist: deny everything, allow one block.
    ASSERT_EQ(vn_dest_list_parse("0.0.0.0/0, ::/0", &rules.deny, nullptr, nullptr), 0u);
    ASSERT_EQ(vn_dest_list_parse("192.0.2.0/24:9100", &rules.allow, nullptr, nullptr), 0u);
    EXPECT_FALSE(refuse(outside));
    EXPECT_TRUE(refuse(web));
    sockaddr_storage v6 = address("2001:db8::1", 443);
    EXPECT_TRUE(refuse(v6));

    // IPv4 reached through a translator or 6to4 is judged by the IPv4 rules.
    ASSERT_EQ(vn_dest_list_parse("private, cgnat, loopback", &rules.deny, nullptr, nullptr), 0u);
    // Makes a hole in the private set for a single host. The entry has no port, so it also holds
    // for port 443, which the loop below uses.
    ASSERT_EQ(vn_dest_list_parse("10.9.9.9", &rules.allow, nullptr, nullptr), 0u);
    const struct {
        const char *ip;
        bool refused;
    } embedded[] = {
        {"64:ff9b::10.0.0.1", true}, // NAT64 well-known prefix
        {"64:ff9b::100.100.100.200", true}, {"64:ff9b::192.0.2.1", false},
        {"64:ff9b::10.9.9.9", false}, // allowed as IPv4, allowed embedded
        {"64:ff9b:1:a00:1::", true},  // local-use /48: 10.0.0.1 at bytes 6, 7, 9, 10
        {"64:ff9b:1::7f00:1", true},  // local-use, /96 position: 127.0.0.1
        {"64:ff9b:1::c000:201", false},     {"2002:a00:1::1", true},    // 6to4 of 10.0.0.1
        {"2002:c000:201::1", false},        {"2001:db8::a00:1", false}, // no embedding in documentation space
        {"64:ff9b:0:1::a00:1", false}, // not the well-known /96: bytes 4-11 are not zero
    };
    for (const auto &c : embedded) {
        // Puts the address into the failure message, which would otherwise show just the
        // expression and not the row.
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(refuse(address(c.ip, 443)), c.refused);
    }

    // Another family than IP is never matched.
    sockaddr_storage unix_family = {};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(refuse(unix_family));
    // These lists were never handed to a swap, so they still belong to the test and have to be
    // cleared here.
    vn_dest_list_clear(&rules.deny);
    vn_dest_list_clear(&rules.allow);
}

TEST(LogGate, OneLinePerIntervalWithTheCountHeldBack)
{
    vn_log_gate gate = {};
    // Starts at a value the gate would not return here, so the 0 expected below proves that the
    // first pass writes the count.
    uint64_t held = 99;
    const uint64_t s = 1000000000;
    // A zeroed gate lets the first line through even though 5 is less than the interval of 10. The
    // interval then runs from this pass, so the gate opens again at 15.
    EXPECT_TRUE(vn_log_gate_pass(&gate, 5 * s, 10 * s, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(vn_log_gate_pass(&gate, 6 * s, 10 * s, &held));
    // One tick before 15 * s the gate is still closed. This is the second line held back after the
    // one at 6.
    EXPECT_FALSE(vn_log_gate_pass(&gate, 15 * s - 1, 10 * s, &held));
    // The limit itself already passes, since 5 + 10 = 15. The two lines held back are handed over
    // with this pass and the count starts again.
    EXPECT_TRUE(vn_log_gate_pass(&gate, 15 * s, 10 * s, &held));
    EXPECT_EQ(held, 2u);
    EXPECT_TRUE(vn_log_gate_pass(&gate, 40 * s, 10 * s, &held));
    // Nothing was held back between 15 and 40, so the count is 0; a 2 here would mean the earlier
    // lines were reported twice.
    EXPECT_EQ(held, 0u);
}

} // namespace
