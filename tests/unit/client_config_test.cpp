// velnor-client settings: value parsers and the INI handler.
#include "client/client_config.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <ini.h>
#include <sched.h>
#include <string>

namespace
{

// One row of the endpoint table. The test compares host and port only when result is 0, so the
// empty host and zero port in the refused rows are fillers.
struct Endpoint {
    const char *text;
    int result;
    const char *host;
    uint16_t port;
};

TEST(ClientConfig, Endpoints)
{
    const Endpoint cases[] = {
        {"example.org:7177", 0, "example.org", 7177},
        {"127.0.0.1:1", 0, "127.0.0.1", 1},
        {"[::1]:65535", 0, "::1", 65535},
        {"[fe80::1%lo]:80", 0, "fe80::1%lo", 80},
        {"::1:443", -1, "", 0}, // bare IPv6 needs brackets
        {"host", -1, "", 0},
        {"host:", -1, "", 0},
        {":80", -1, "", 0},
        {"host:0", -1, "", 0},
        {"host:65536", -1, "", 0},
        {"host:80x", -1, "", 0},
        {"host:+80", -1, "", 0},
        {"[]:80", -1, "", 0},
        {"[::1]80", -1, "", 0},
    };
    for (const Endpoint &c : cases) {
        // Both are set anew for each row, so a host or port left by the row before cannot make a
        // later comparison pass.
        char host[256] = "";
        uint16_t port = 0;
        EXPECT_EQ(vn_client_parse_endpoint(c.text, host, sizeof host, &port), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    // The edge of the host buffer: 256 letters need 257 bytes with the terminating NUL and are
    // refused, while 255 letters plus the NUL fill the 256 bytes exactly and are accepted.
    std::string long_host(256, 'a');
    char host[256];
    uint16_t port;
    EXPECT_EQ(vn_client_parse_endpoint((long_host + ":1").c_str(), host, sizeof host, &port), -1);
    EXPECT_EQ(vn_client_parse_endpoint((long_host.substr(1) + ":1").c_str(), host, sizeof host, &port), 0);
}

TEST(ClientConfig, Forwards)
{
    // Left uninitialised, so the checks below see only what the parser wrote. Each successful
    // parse is an ASSERT, which leaves the test before a failed parse could let unset fields be
    // read.
    vn_forward_spec f;
    ASSERT_EQ(vn_client_parse_forward("127.0.0.1:5300=a.test:53", VN_FORWARD_UDP, &f), 0);
    EXPECT_EQ(f.kind, VN_FORWARD_UDP);
    EXPECT_EQ(f.local.ss_family, AF_INET);
    // The port inside a sockaddr is in network byte order and has to go through ntohs before it
    // can equal 5300; the target port in f.port is a plain number.
    EXPECT_EQ(ntohs(((sockaddr_in &)f.local).sin_port), 5300);
    EXPECT_STREQ(f.host, "a.test");
    EXPECT_EQ(f.port, 53);

    // Blanks around the equals sign are accepted, and the target host is stored without its
    // brackets.
    ASSERT_EQ(vn_client_parse_forward("[::1]:8443 = [::1]:443", VN_FORWARD_QUIC, &f), 0);
    EXPECT_EQ(f.local.ss_family, AF_INET6);
    EXPECT_STREQ(f.host, "::1");

    // The local side must be a numeric address with a port, so localhost is refused although a
    // name is fine as the target. The other rows leave out the equals sign, a whole side, or one
    // side's port.
    const char *bad[] = {"localhost:80=a:80", "127.0.0.1:80",   "=a:80",
                         "127.0.0.1:80=",     "127.0.0.1:80=a", "127.0.0.1=a:80"};
    for (const char *b : bad)
        EXPECT_EQ(vn_client_parse_forward(b, VN_FORWARD_TCP, &f), -1) << b;
}

// The handler writes into the global vn_client_config, so SetUp resets it to keep one test's
// settings out of the next. load() does not reset: a second load in the same test works on top of
// the first, which some tests rely on.
class ClientConfigFile : public testing::Test
{
  protected:
    void SetUp() override { vn_client_config_reset(); }
    // Returns inih's result, where 0 means that the text parsed. A value the handler refuses still
    // gives 0 and shows up in vn_client_config.errors instead, so tests need to check both.
    int load(const std::string &text)
    {
        return ini_parse_string(text.c_str(), vn_client_config_handler, nullptr);
    }
};

TEST_F(ClientConfigFile, DefaultsAndEveryKey)
{
    // A reference to the global, not a copy: the same name shows the defaults here and the loaded
    // values after load().
    const vn_client_config_t &c = vn_client_config;
    EXPECT_STREQ(c.config_path, "velnor-client.conf");
    EXPECT_TRUE(c.reuse);
    EXPECT_EQ(c.pool_size, 8u);
    EXPECT_EQ(c.pool_idle_ms, 30000u);
    EXPECT_EQ(c.udp_idle_ms, 60000u);
    EXPECT_EQ(c.workers, 1u);

    // Every value differs from its default where one is checked above, so a key that was ignored
    // would be noticed. inih drops the text after a semicolon that follows a blank, which is why
    // psk ends up as just "secret".
    ASSERT_EQ(load("[velnor-client]\n"
                   "server = [::1]:7177\n"
                   "psk = secret ; comment\n"
                   "obfs = tls\n"
                   "obfs-host = cdn.test\n"
                   "user = alice\n"
                   "socks5 = 127.0.0.1:1080\n"
                   "http-proxy = [::1]:3128\n"
                   "proxy-auth = bob:pa:ss\n"
                   "tunnel = 127.0.0.1:8080=web.test:80\n"
                   "udp-tunnel = 127.0.0.1:5353=127.0.0.1:53\n"
                   "quic-tunnel = 127.0.0.1:4433=q.test:443\n"
                   "reuse = no\n"
                   "pool-size = 0\n"
                   "pool-idle = 10\n"
                   "connect-timeout = 3\n"
                   "socks5-connect-wait = 0\n"
                   "udp-idle = 5\n"
                   "workers = 3\n"
                   "metrics = 127.0.0.1:9101\n"),
              0);
    EXPECT_EQ(c.errors, 0);
    EXPECT_STREQ(c.server_host, "::1");
    EXPECT_EQ(c.server_port, 7177);
    EXPECT_STREQ(c.psk, "secret");
    EXPECT_EQ(c.obfs, VN_OBFS_TLS);
    EXPECT_STREQ(c.obfs_host, "cdn.test");
    EXPECT_STREQ(c.user, "alice");
    EXPECT_TRUE(c.socks5_enabled);
    EXPECT_TRUE(c.http_proxy_enabled);
    EXPECT_EQ(c.http_proxy.ss_family, AF_INET6);
    EXPECT_STREQ(c.proxy_auth_user, "bob");
    // Only the first colon separates user from password: "bob:pa:ss" gives "bob" and "pa:ss".
    EXPECT_STREQ(c.proxy_auth_password, "pa:ss");
    // The three tunnel keys fill one array in file order, and kind tells which key an entry came
    // from. The count is an ASSERT because the lines below index the array.
    ASSERT_EQ(c.forward_count, 3);
    EXPECT_EQ(c.forwards[0].kind, VN_FORWARD_TCP);
    EXPECT_EQ(c.forwards[1].kind, VN_FORWARD_UDP);
    EXPECT_EQ(c.forwards[2].kind, VN_FORWARD_QUIC);
    EXPECT_FALSE(c.reuse);
    EXPECT_EQ(c.pool_size, 0u);
    // Times are written in seconds and kept in milliseconds, so pool-idle = 10 becomes 10000.
    EXPECT_EQ(c.pool_idle_ms, 10000u);
    EXPECT_EQ(c.connect_timeout_ms, 3000u);
    EXPECT_EQ(c.socks5_connect_wait_ms, 0u);
    EXPECT_EQ(c.udp_idle_ms, 5000u);
    EXPECT_EQ(c.workers, 3u);
    EXPECT_STREQ(c.metrics_host, "127.0.0.1");
    EXPECT_EQ(c.metrics_port, 9101);
    EXPECT_EQ(vn_client_config_validate(false), 0);
}

// `auto` is the CPUs the client may run on, as the scheduler sees them.
TEST_F(ClientConfigFile, WorkersAutoIsTheUsableCpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    ASSERT_EQ(load("[velnor-client]\nworkers = auto\n"), 0);
    EXPECT_EQ(vn_client_config.errors, 0);
    EXPECT_EQ(vn_client_config.workers, static_cast<uint32_t>(CPU_COUNT(&set)));
    // 1024 is the highest count accepted; the table of bad values below has 1025, just past it.
    ASSERT_EQ(load("[velnor-client]\nworkers = 1024\n"), 0);
    EXPECT_EQ(vn_client_config.workers, 1024u);
}

TEST_F(ClientConfigFile, BadValuesAreCountedAndKeepTheOldValue)
{
    // Each entry must add exactly one error, so it may hold only one mistake. HTTP and Auto show
    // that keywords are case-sensitive, and the metrics address must be IPv4 although the proxy
    // listeners also take IPv6.
    const char *bad_lines[] = {"server = nohost",
                               "obfs = HTTP",
                               "socks5 = localhost:1080",
                               "tunnel = 1.2.3.4:1",
                               "reuse = maybe",
                               "pool-size = 2000",
                               "pool-idle = 0",
                               "udp-idle = -1",
                               "workers = 0",
                               "workers = 1025",
                               "workers = 2x",
                               "workers = Auto",
                               "connect-timeout = 1s",
                               "sock5 = 127.0.0.1:1",
                               "[other]\nserver = x.test:2",
                               "metrics = localhost:9100",
                               "metrics = [::1]:9100",
                               "metrics = 127.0.0.1:0",
                               "http-proxy = a.test:3128",
                               "proxy-auth = bob",
                               "proxy-auth = :pw",
                               "proxy-auth = bob:"};
    for (const char *line : bad_lines) {
        // SetUp runs once per test, not once per line; without this reset the error count would
        // grow from one line to the next.
        vn_client_config_reset();
        // The valid server line comes first to supply the old value, which a bad server line or
        // one in an unknown section must leave at s.test.
        ASSERT_EQ(load(std::string("[velnor-client]\nserver = s.test:1\n") + line + "\n"), 0) << line;
        EXPECT_EQ(vn_client_config.errors, 1) << line;
        EXPECT_STREQ(vn_client_config.server_host, "s.test") << line;
        EXPECT_EQ(vn_client_config.metrics_port, 0) << line;
    }
}

TEST_F(ClientConfigFile, Validation)
{
    ASSERT_EQ(load("[velnor-client]\npsk = k\n"), 0);
    EXPECT_EQ(vn_client_config_validate(true), -1); // no server
    // Loaded without a reset, so psk = k from the first load still stands and the missing listener
    // is what fails the full check below.
    ASSERT_EQ(load("[velnor-client]\nserver = s.test:1\n"), 0);
    EXPECT_EQ(vn_client_config_validate(true), 0);   // a ping needs nothing else
    EXPECT_EQ(vn_client_config_validate(false), -1); // nothing to serve
    // Drops the earlier psk; otherwise it would still be set and the last check would have nothing
    // to refuse.
    vn_client_config_reset();
    ASSERT_EQ(load("[velnor-client]\nserver = s.test:1\nsocks5 = 127.0.0.1:1\n"), 0);
    EXPECT_EQ(vn_client_config_validate(false), -1); // no psk
}

TEST_F(ClientConfigFile, ServerSectionsInheritWhatTheyLeaveOut)
{
    // Section b stands before [velnor-client] on purpose: main-key is not yet known when b is
    // read, so inheriting must not depend on the order of sections.
    ASSERT_EQ(load("[server b]\nserver = b.test:2\n"
                   "[velnor-client]\nserver = a.test:1\npsk = main-key\nobfs = tls\nobfs-host = cdn.test\n"
                   "socks5 = 127.0.0.1:1080\nhealth-interval = 3\nserver-choice = fastest\n"
                   "[server c]\nserver = [::1]:3\npsk = c-key\nobfs = off\n"),
              0);
    EXPECT_EQ(vn_client_config.errors, 0);
    ASSERT_EQ(vn_client_config_validate(false), 0);
    EXPECT_EQ(vn_client_config.health_interval_ms, 3000u);
    EXPECT_EQ(vn_client_config.server_choice, VN_SERVER_CHOICE_FASTEST);
    ASSERT_EQ(vn_client_config.server_count, 3);
    const vn_server_record *a = &vn_client_config.servers[0], *b = &vn_client_config.servers[1],
                           *c = &vn_client_config.servers[2];
    EXPECT_STREQ(a->name, "main");
    EXPECT_STREQ(a->host, "a.test");
    EXPECT_STREQ(b->name, "b"); // file order after the main server
    EXPECT_EQ(b->port, 2);
    // b sets nothing but its server, so these three values come from [velnor-client]; c below
    // keeps its own psk and obfs.
    EXPECT_STREQ(b->psk, "main-key");
    EXPECT_EQ(b->obfs, VN_OBFS_TLS);
    EXPECT_STREQ(b->obfs_host, "cdn.test");
    EXPECT_STREQ(c->host, "::1");
    EXPECT_STREQ(c->psk, "c-key");
    EXPECT_EQ(c->obfs, VN_OBFS_OFF);

    // Sections alone, the key from [velnor-client].
    vn_client_config_reset();
    ASSERT_EQ(load("[velnor-client]\npsk = k\nsocks5 = 127.0.0.1:1\n[server x]\nserver = x.test:9\n"), 0);
    ASSERT_EQ(vn_client_config_validate(false), 0);
    // Without a server line in [velnor-client] there is no "main" record, and x takes index 0.
    ASSERT_EQ(vn_client_config.server_count, 1);
    EXPECT_STREQ(vn_client_config.servers[0].name, "x");
}

TEST_F(ClientConfigFile, BrokenServerSections)
{
    // Each text must count as one error, even "[server ]", whose nameless section also holds a
    // valid server line. The name main is refused because the server from [velnor-client] uses it,
    // and socks5 is no key for a server section.
    const char *counted[] = {"[server b]\nserver = nohost\n",
                             "[server b]\nobfs = TLS\n",
                             "[server b]\nsocks5 = 127.0.0.1:2\n",
                             "[server ]\nserver = b.test:2\n",
                             "[server main]\nserver = b.test:2\n",
                             "[velnor-client]\nserver-choice = best\n",
                             "[velnor-client]\nhealth-interval = 4000\n"};
    for (const char *text : counted) {
        vn_client_config_reset();
        ASSERT_EQ(load(std::string("[velnor-client]\nserver = s.test:1\npsk = k\n") + text), 0) << text;
        EXPECT_EQ(vn_client_config.errors, 1) << text;
    }
    // These mistakes lie in what is absent rather than in a single value, so the test looks for
    // them in validation and not in the error count. An empty psk counts as none.
    const char *invalid[] = {"[server b]\npsk = other\n",                                // no server
                             "[server b]\nserver = b.test:2\n[velnor-client]\npsk =\n"}; // nobody has a psk
    for (const char *text : invalid) {
        vn_client_config_reset();
        // The socks5 line gives the client something to serve, so that lack cannot be the reason
        // for the -1.
        ASSERT_EQ(load(std::string("[velnor-client]\nsocks5 = 127.0.0.1:1\n") + text), 0) << text;
        EXPECT_EQ(vn_client_config_validate(false), -1) << text;
    }
}

} // namespace
