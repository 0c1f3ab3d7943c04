// The metrics endpoint of velnor-server and velnor-client: start-up, the
// counts a scrape shows after real tunnels, and a hostile metrics port.
#include "support/process.h"
#include "support/scrape.h"
#include "support/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

vt::ServerOptions with_metrics(uint16_t port)
{
    vt::ServerOptions o;
    o.extra_lines.push_back("metrics = 127.0.0.1:" + std::to_string(port));
    return o;
}

// Starts velnor-server on `config` and expects it to end with status 1 and
// the `err` line.
void expect_refused_start(const std::string &config, const std::string &err)
{
    vt::TempDir dir;
    std::string path = dir.write_file("velnor-server.conf", config, 0600);
    auto server = vt::Process::start(VELNOR_SERVER_BIN, {"-c", path}, dir.path());
    ASSERT_TRUE(server);
    EXPECT_EQ(server->wait_exit(30000), 1);
    EXPECT_NE(server->stderr_text().find(err), std::string::npos) << server->stderr_text();
}

TEST(MetricsStartup, ServesTheExpositionOnlyOnItsPath)
{
    uint16_t port = vt::free_port();
    vt::Server server(with_metrics(port));
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(server.process().wait_for_stderr(
        "<NOTIFY> Metrics on http://127.0.0.1:" + std::to_string(port) + "/metrics"));
    auto r = vt::http_get("127.0.0.1", port, "/metrics");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    vt::Samples s = vt::parse_samples(r->body);
    EXPECT_EQ(vt::sample(s, "velnor_tunnels_accepted_total"), 0);
    EXPECT_GT(vt::sample(s, "velnor_process_open_fds"), 3);
    EXPECT_GT(vt::sample(s, "velnor_process_resident_memory_bytes"), 1e6);
    EXPECT_NE(r->body.find("velnor_build_info{cares=\""), std::string::npos);
    EXPECT_NE(r->body.find("version=\"5.0.1\"} 1"), std::string::npos);

    auto other = vt::http_get("127.0.0.1", port, "/");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 404);
}

TEST(MetricsStartup, NoEndpointWithoutTheKey)
{
    vt::Server server;
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(server.process().count_stderr("Metrics on"), 0u);
}

TEST(MetricsStartup, AnEndpointThatCannotBeServedEndsStartUp)
{
    // A port that is taken.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string base =
        "[velnor-server]\nlisten = 127.0.0.1:" + std::to_string(vt::free_port()) + "\npsk = k\n";

    expect_refused_start(base + "metrics = 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\n",
                         "<ERR> Cannot serve metrics on 127.0.0.1:");
    close(fd);
    expect_refused_start(base + "metrics = [::1]:9100\n",
                         "<ERR> Invalid metrics address ::1:9100: an IPv4 address is required");
    expect_refused_start(base + "metrics = localhost:9100\n",
                         "<ERR> Invalid metrics address localhost:9100: an IPv4 address is required");
}

TEST(MetricsStartup, ABadValueLeavesMetricsOffAndTheServerStarts)
{
    vt::ServerOptions o;
    o.extra_lines.push_back("metrics = 127.0.0.1");
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(server.process().wait_for_stderr("<ERR> Parameter 'metrics' should be like 127.0.0.1:9100"));
    EXPECT_EQ(server.process().count_stderr("Metrics on"), 0u);
}

} // namespace
