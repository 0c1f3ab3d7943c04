// The resolver: the `dns` list parser, the watcher tree, and lookups on a real
// loop against local DNS servers.
#include "dns/resolver.h"

#include "app/config.h"
#include "support/dns.h"
#include "support/loop_check.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// The server's way: the resolver gets its part of the configuration record.
int setup_from_config(uv_loop_t *loop)
{
    // The settings are taken from the configuration at this moment, so a test has to call set()
    // before it.
    vn_resolver_settings settings = vn_config_resolver_settings();
    return vn_resolver_setup(loop, &settings);
}

// The nodes as text, e.g. {"4:1.1.1.1", "6:::1"}.
std::vector<std::string> as_text(const ares_addr_node *list)
{
    std::vector<std::string> out;
    for (; list; list = list->next) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(list->family, &list->addr, text, sizeof text);
        // A family other than the two shows up as "?:", so a bad node fails the comparison instead
        // of passing as IPv4.
        out.push_back((list->family == AF_INET    ? "4:"
                       : list->family == AF_INET6 ? "6:"
                                                  : "?:") +
                      std::string(text));
    }
    return out;
}

TEST(ResolverDnsValue, Parses)
{
    const struct {
        const char *value;
        std::vector<std::string> servers; // when accepted
        const char *error;                // the ERR line's message when refused
    } cases[] = {
        {"1.1.1.1, 8.8.8.8", {"4:1.1.1.1", "4:8.8.8.8"}, nullptr},
        {"1.1.1.1 8.8.8.8", {"4:1.1.1.1"}, nullptr},
        {"1.1.1.1,\t9.9.9.9 trailing words", {"4:1.1.1.1", "4:9.9.9.9"}, nullptr},
        {",,1.1.1.1,,,", {"4:1.1.1.1"}, nullptr},
        {"", {}, nullptr},
        {",,,", {}, nullptr},
        {"1.1.1.1, ,\t,8.8.8.8", {"4:1.1.1.1", "4:8.8.8.8"}, nullptr},
        {" , ", {}, nullptr},
        {"::1, 2001:db8::53,10.0.0.1", {"6:::1", "6:2001:db8::53", "4:10.0.0.1"}, nullptr},
        {"[::1]", {}, "Invalid IPv6 address: [::1]"},
        {"1.1.1.1:53", {}, "Invalid IPv6 address: 1.1.1.1:53"},
        {"[2001:db8::1]:53", {}, "Invalid IPv6 address: [2001:db8::1]:53"},
        {"dns.example.com", {}, "Invalid IPv4 address: dns.example.com"},
        {"1.1.1.1, 1.2.3", {}, "Invalid IPv4 address: 1.2.3"},
        {"8.8.8.8,256.1.1.1", {}, "Invalid IPv4 address: 256.1.1.1"},
        {"2001:db8::g", {}, "Invalid IPv6 address: 2001:db8::g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Starts as a pointer that is not null, so the null expected after a refusal, or for a
        // value without items, must have been written by the parser.
        ares_addr_node *list = reinterpret_cast<ares_addr_node *>(1);
        testing::internal::CaptureStderr();
        int result = vn_resolver_parse_dns(c.value, &list);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.error) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(list, nullptr);
            // The closing newline pins the end of the message: nothing may follow the address.
            EXPECT_NE(err.find(std::string("[server_main] <ERR> ") + c.error + "\n"), std::string::npos)
                << err;
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(as_text(list), c.servers);
            EXPECT_EQ(err, "");
        }
        // Runs after refusals too, where the list is null.
        vn_resolver_free_servers(list);
    }
}

// A private loop per test, ending with every handle closed.
struct ResolverLoop : testing::Test {
    uv_loop_t loop;
    void SetUp() override
    {
        // The configuration outlives a single test, so it is reset before and after each one.
        vn_config_reset();
        ASSERT_EQ(uv_loop_init(&loop), 0);
    }
    void TearDown() override
    {
        // The resolver goes first: its handles live on this loop, which can't close cleanly while
        // they are open. Calling it again after a test has closed the resolver itself is part of
        // what the fixture relies on.
        vn_resolver_close();
        EXPECT_TRUE(vt::closes_cleanly(&loop));
        EXPECT_EQ(vn_resolver_watch_count(), 0u);
        vn_config_reset();
    }
    void set(const char *key, const char *value) { vn_config_handler(nullptr, "velnor-server", key, value); }

    // Runs the loop until it has nothing active left, bounded by an unreferenced
    // watchdog that stops it after `limit_ms`. True if the loop ran dry by itself.
    bool run_until_idle(uint64_t limit_ms = 30000)
    {
        // Lives on this function's stack, so the timer has to be fully closed before the function
        // returns.
        struct Watchdog {
            uv_timer_t timer;
            bool fired = false;
        } dog;
        uv_timer_init(&loop, &dog.timer);
        dog.timer.data = &dog;
        uv_timer_start(
            &dog.timer,
            [](uv_timer_t *t) {
                static_cast<Watchdog *>(t->data)->fired = true;
                uv_stop(t->loop);
            },
            limit_ms, 0);
        // A referenced timer would itself keep the loop alive, and every run would last until the
        // limit.
        uv_unref(reinterpret_cast<uv_handle_t *>(&dog.timer));
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_close(reinterpret_cast<uv_handle_t *>(&dog.timer), nullptr);
        // uv_close only starts the closing. This pass finishes it while `dog` still exists.
        uv_run(&loop, UV_RUN_NOWAIT);
        return !dog.fired;
    }
};

using ResolverSetup = ResolverLoop;

TEST_F(ResolverSetup, LogsEffectiveServersInOrder)
{
    set("dns", "127.0.0.9, ::1 ignored,10.1.2.3");
    testing::internal::CaptureStderr();
    ASSERT_EQ(setup_from_config(&loop), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Each find includes the newline, so " ignored" must have been dropped from the second item
    // and not logged with the address.
    auto a = err.find("[server_main] <NOTIFY> Effective IPv4 DNS: 127.0.0.9\n");
    auto b = err.find("[server_main] <NOTIFY> Effective IPv6 DNS: ::1\n");
    auto c = err.find("[server_main] <NOTIFY> Effective IPv4 DNS: 10.1.2.3\n");
    ASSERT_NE(a, std::string::npos) << err;
    ASSERT_NE(b, std::string::npos) << err;
    ASSERT_NE(c, std::string::npos) << err;
    // The log follows the order of the configured list and does not group the servers by family.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // Setting up servers sends nothing, so there is no socket to watch and no need for the timer.
    EXPECT_FALSE(vn_resolver_timer_active());
}

TEST_F(ResolverSetup, BadEntryFailsAndItemlessValueInstallsNoServer)
{
    set("dns", "127.0.0.1, resolver.local");
    // The first item is valid, yet no "Effective" line may appear: a list with one bad entry is
    // refused before any server is announced.
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup_from_config(&loop), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<ERR> Invalid IPv4 address: resolver.local"), std::string::npos) << err;
    EXPECT_EQ(err.find("Effective"), std::string::npos) << err;

    // Ends what the failed setup left behind and lets the loop finish the closing, so the second
    // setup starts afresh on the same loop.
    vn_resolver_close();
    uv_run(&loop, UV_RUN_DEFAULT);
    set("dns", " , ,");
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup_from_config(&loop), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Effective"), std::string::npos) << err;
    // Asks c-ares itself, since the missing log lines alone would not show that the channel has no
    // server.
    ares_addr_node *servers = nullptr;
    ASSERT_EQ(ares_get_servers(vn_resolver_channel(), &servers), ARES_SUCCESS);
    EXPECT_EQ(servers, nullptr);
    ares_free_data(servers);
}

// The defaults mark a lookup that never completed: ARES_SUCCESS is 0, so a status of -1 can't be
// mistaken for it.
struct Lookup {
    int status = -1;
    std::string first;         // first address, as text
    bool timer_active = false; // as seen inside the completion
    size_t watchers = 0;       // as seen inside the completion
    int calls = 0;
};

// Starts one lookup on the resolver's channel. `out` must stay at its address until the completion
// has run, which happens during a later loop run or when the channel is destroyed.
void start_lookup(const char *name, int family, Lookup *out)
{
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    ares_getaddrinfo(
        vn_resolver_channel(), name, "80", &hints,
        [](void *arg, int status, int, ares_addrinfo *result) {
            auto *l = static_cast<Lookup *>(arg);
            // Counted, not just flagged, so that a completion run twice is noticed.
            l->calls++;
            l->status = status;
            // Recorded here because the sockets and the timer may be gone by the time the test
            // looks again.
            l->timer_active = vn_resolver_timer_active();
            l->watchers = vn_resolver_watch_count();
            // A failed lookup may bring no result, and then `first` stays empty.
            if (result && result->nodes) {
                char text[INET6_ADDRSTRLEN] = "";
                const sockaddr *sa = result->nodes->ai_addr;
                if (sa->sa_family == AF_INET)
                    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text,
                              sizeof text);
                else
                    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                              sizeof text);
                l->first = text;
            }
            // The completion owns the result and has to free it, whatever the status.
            ares_freeaddrinfo(result);
        },
        out);
}

TEST_F(ResolverLoop, LookupsAgainstDnsmasq)
{
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}, {"v6only.test", "::1"}});
    set("dns", dns.address().c_str());
    // Captured only to keep the setup's log lines out of the test's output.
    testing::internal::CaptureStderr();
    ASSERT_EQ(setup_from_config(&loop), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vn_resolver_timer_active());
    EXPECT_EQ(vn_resolver_watch_count(), 0u);

    // Four outcomes on one channel: an IPv4 answer, an unknown name, a name with only an IPv6
    // address asked for without a family, and the same name asked for as IPv4.
    Lookup found, missing, v6, v6_as_v4;
    start_lookup("a.test", AF_INET, &found);
    // The query went out on a DNS socket, so it is watched and the timer runs.
    EXPECT_GE(vn_resolver_watch_count(), 1u);
    EXPECT_TRUE(vn_resolver_timer_active());
    // With a watcher in place the check must give at least 1; the random test accepts 0 as well,
    // because its tree may be empty.
    EXPECT_GE(vn_resolver_tree_check(), 1);
    start_lookup("missing.test", AF_INET, &missing);
    start_lookup("v6only.test", AF_UNSPEC, &v6);
    start_lookup("v6only.test", AF_INET, &v6_as_v4);

    // Once every lookup is answered c-ares closes its sockets; the loop then has
    // nothing active left (the timer stopped with the last watcher) and returns.
    ASSERT_TRUE(run_until_idle());
    EXPECT_EQ(found.calls, 1);
    EXPECT_EQ(found.status, ARES_SUCCESS);
    EXPECT_EQ(found.first, "127.0.0.1");
    // The completion ran while the DNS socket was still watched, so the timer and at least one
    // watcher were there. Both are gone after the run, as checked below.
    EXPECT_TRUE(found.timer_active);
    EXPECT_GE(found.watchers, 1u);
    EXPECT_EQ(missing.calls, 1);
    EXPECT_EQ(missing.status, ARES_ENOTFOUND);
    EXPECT_EQ(v6.status, ARES_SUCCESS);
    EXPECT_EQ(v6.first, "::1");
    // Only success is ruled out, since the test does not depend on which error a name without an
    // IPv4 address gives.
    EXPECT_NE(v6_as_v4.status, ARES_SUCCESS);
    EXPECT_EQ(vn_resolver_watch_count(), 0u);
    EXPECT_FALSE(vn_resolver_timer_active());
}

TEST_F(ResolverLoop, ConcurrentDelayedAnswersShareTheChannel)
{
    vt::DelayedDns dns({{"one.test", "127.0.0.1"}, {"two.test", "127.0.0.2"}}, 300);
    set("dns", dns.address().c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(setup_from_config(&loop), 0);
    testing::internal::GetCapturedStderr();

    // Sized once and never grown: each lookup holds a pointer to its element, and a reallocation
    // would leave it dangling.
    std::vector<Lookup> lookups(8);
    for (size_t i = 0; i < lookups.size(); ++i)
        start_lookup(i % 2 ? "two.test" : "one.test", AF_INET, &lookups[i]);
    ASSERT_TRUE(run_until_idle());
    for (size_t i = 0; i < lookups.size(); ++i) {
        EXPECT_EQ(lookups[i].calls, 1);
        EXPECT_EQ(lookups[i].status, ARES_SUCCESS);
        // Odd indexes asked for two.test and even ones for one.test, so an answer handed to the
        // wrong lookup shows up as the wrong address.
        EXPECT_EQ(lookups[i].first, i % 2 ? "127.0.0.2" : "127.0.0.1");
    }
    EXPECT_FALSE(vn_resolver_timer_active());
}

TEST_F(ResolverLoop, TimerEndsLookupsOnASilentServer)
{
    // Takes queries but never answers, so nothing arrives on the socket that could end the lookup.
    vt::SilentDns dns;
    // Short time-outs so the timer, not socket activity, has to end the lookup.
    ares_options options{};
    options.timeout = 100; // ms with ARES_OPT_TIMEOUTMS
    options.tries = 1;
    // Calls the init directly instead of going through the configuration, in order to pass these
    // options. c-ares reads only the fields named in the mask, so both flags are needed.
    ASSERT_EQ(vn_resolver_init(&loop, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES), ARES_SUCCESS);
    in_addr addr{};
    inet_pton(AF_INET, dns.address().c_str(), &addr);
    // A list of one node on the stack; the empty braces leave its `next` null, which ends the
    // list.
    ares_addr_node server{};
    server.family = AF_INET;
    server.addr.addr4 = addr;
    ASSERT_EQ(ares_set_servers(vn_resolver_channel(), &server), ARES_SUCCESS);

    Lookup silent;
    start_lookup("a.test", AF_INET, &silent);
    EXPECT_TRUE(vn_resolver_timer_active());
    // Shows that the query really went out, so the time-out below means a missing answer and not a
    // failed send.
    EXPECT_TRUE(dns.wait_for_queries(1));
    ASSERT_TRUE(run_until_idle());
    EXPECT_EQ(silent.calls, 1);
    EXPECT_EQ(silent.status, ARES_ETIMEOUT);
    EXPECT_FALSE(vn_resolver_timer_active());
}

TEST_F(ResolverLoop, CloseEndsLookupsInFlight)
{
    vt::SilentDns dns;
    set("dns", dns.address().c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(setup_from_config(&loop), 0);
    testing::internal::GetCapturedStderr();
    // Declared in the test's own scope so that it outlives the close, which writes to it.
    Lookup pending;
    start_lookup("a.test", AF_INET, &pending);
    // Makes sure the lookup is truly under way before the resolver is closed.
    EXPECT_TRUE(dns.wait_for_queries(1));
    EXPECT_EQ(pending.calls, 0);
    vn_resolver_close(); // the fixture's TearDown checks the loop then closes cleanly
    // The loop has not run since, so the completion must have been called from within the close.
    // ARES_EDESTRUCTION is the status c-ares gives to queries ended by destroying their channel.
    EXPECT_EQ(pending.calls, 1);
    EXPECT_EQ(pending.status, ARES_EDESTRUCTION);
    EXPECT_EQ(vn_resolver_watch_count(), 0u);
}

// Drives the socket-state callback directly with real sockets in random order:
// the tree keeps its rules, one watcher per descriptor, and the timer runs
// exactly while at least one watcher exists.
TEST_F(ResolverLoop, WatcherTreeUnderRandomInterest)
{
    ares_options options{};
    ASSERT_EQ(vn_resolver_init(&loop, &options, 0), ARES_SUCCESS);
    // Real sockets, because libuv can't poll made-up descriptor numbers.
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // A fixed seed, so that a failing step comes up again in the next run.
    std::mt19937 rng(12345);
    // The test's own model of the tree: `expected` changes only when a socket goes from unwatched
    // to watched or back, never on a repeated call.
    std::vector<bool> watched(fds.size(), false);
    size_t expected = 0;
    for (int step = 0; step < 6000; ++step) {
        size_t i = rng() % fds.size();
        // Two calls in three ask for interest, so the tree settles at about 200 of the 300
        // sockets.
        bool want = rng() % 3 != 0; // more interest than release, so the tree grows large
        if (want) {
            // Reading is always wanted and writing at random, so a repeated call may change the
            // events of an existing watcher but must not add a second one.
            vn_resolver_sock_state(&loop, fds[i], 1, static_cast<int>(rng() % 2));
            if (!watched[i])
                expected++;
            watched[i] = true;
        } else {
            // Neither reading nor writing means release. It also hits sockets that are not
            // watched, which must leave the count alone.
            vn_resolver_sock_state(&loop, fds[i], 0, 0);
            if (watched[i])
                expected--;
            watched[i] = false;
        }
        ASSERT_EQ(vn_resolver_watch_count(), expected) << "step " << step;
        ASSERT_EQ(vn_resolver_timer_active(), expected > 0) << "step " << step;
        ASSERT_GE(vn_resolver_tree_check(), 0) << "step " << step;
    }
    ASSERT_GE(vn_resolver_tree_check(), 0);
    // Release in random order, checking the rules after every removal.
    std::vector<size_t> order(fds.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Goes through every socket, also those without a watcher, so the tree shrinks to empty with
    // some releases that must do nothing.
    for (size_t i : order) {
        vn_resolver_sock_state(&loop, fds[i], 0, 0);
        if (watched[i])
            expected--;
        watched[i] = false;
        ASSERT_EQ(vn_resolver_watch_count(), expected);
        ASSERT_GE(vn_resolver_tree_check(), 0);
    }
    EXPECT_FALSE(vn_resolver_timer_active());
    uv_run(&loop, UV_RUN_NOWAIT); // close callbacks free the records
    // The sockets are closed last, once no watcher polls them any more.
    for (int fd : fds)
        close(fd);
}

} // namespace
