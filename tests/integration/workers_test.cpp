// Several event-loop threads (`workers`): one replay filter for all of them,
// connections spread over every worker with unique tunnel numbers, the
// start-up line, and a single worker that is exactly the server without the key.
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sched.h>
#include <set>
#include <string>
#include <vector>

namespace
{

vt::ServerOptions two_workers()
{
    vt::ServerOptions o;
    o.extra_lines = {"workers = 2"};
    o.args = {"-l", "verbose"};
    return o;
}

// The tunnel number of every "Accepted by worker W" line, per worker.
std::map<int, std::vector<unsigned long>> accepted_by_worker(const std::string &log)
{
    std::map<int, std::vector<unsigned long>> out;
    static const std::regex line(R"(\[server_tunnel-(\d+)\] <VERBOSE> Accepted by worker (\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out[std::stoi((*it)[2])].push_back(std::stoul((*it)[1]));
    return out;
}

bool ping(vt::Server &server)
{
    vt::TestClient client(server.host(), server.port());
    if (!client.send(vt::TestClient::request(0)))
        return false;
    auto reply = client.read_reply();
    return reply.has_value() && reply->type == 1;
}

TEST(Workers, StartUpSaysHowManyRun)
{
    vt::Server server(two_workers());
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(server.process().count_stderr("<NOTIFY> Running 2 workers"), 1u);
}

TEST(Workers, EveryWorkerServesAndTunnelNumbersStayUnique)
{
    vt::Server server(two_workers());
    ASSERT_TRUE(server.ready());
    constexpr unsigned long PINGS = 40;
    for (unsigned long i = 0; i < PINGS; i++)
        ASSERT_TRUE(ping(server)) << "ping " << i;
    ASSERT_TRUE(server.process().wait_for_stderr("[server_tunnel-40] <VERBOSE> Accepted by worker"));

    auto by_worker = accepted_by_worker(server.process().stderr_text());
    // The kernel picks the listener by a hash of the client's port: with 40
    // connections from changing ports both workers get some.
    ASSERT_EQ(by_worker.size(), 2u);
    std::set<unsigned long> numbers;
    for (const auto &[worker, tunnels] : by_worker) {
        EXPECT_TRUE(worker == 1 || worker == 2) << worker;
        EXPECT_FALSE(tunnels.empty()) << "worker " << worker;
        numbers.insert(tunnels.begin(), tunnels.end());
    }
    EXPECT_EQ(numbers.size(), PINGS) << "no tunnel number twice";
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), PINGS);
}

// A captured stream replayed on many connections: whichever worker accepts a
// copy, the one shared filter knows its salt.
TEST(Workers, ReplayedStreamIsRefusedByEveryWorker)
{
    vt::Server server(two_workers());
    ASSERT_TRUE(server.ready());
    std::string captured;
    {
        vt::TestClient first(server.host(), server.port());
        ASSERT_TRUE(first.send(vt::TestClient::request(0)));
        auto reply = first.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 1);
        captured = first.wire_sent();
    }
    constexpr size_t REPLAYS = 30;
    for (size_t i = 0; i < REPLAYS; i++) {
        vt::TestClient replay(server.host(), server.port());
        ASSERT_TRUE(replay.send_raw(captured));
        EXPECT_TRUE(replay.wait_closed());
        EXPECT_EQ(replay.unread(), 0u) << "replay " << i << " got an answer";
    }
    // Every refusal is logged before its connection closes.
    EXPECT_EQ(server.process().count_stderr("<WARN> Duplicated salt detected"), REPLAYS);
    EXPECT_EQ(server.process().count_stderr("VN_COMMAND_PING"), 1u);
    auto by_worker = accepted_by_worker(server.process().stderr_text());
    EXPECT_EQ(by_worker.size(), 2u) << "the replays reached both workers";
}

// The start-up lines (up to the one that says the server serves) without
// their time stamps, and with the port, which differs by nature, replaced.
std::string start_up_lines(vt::Server &server)
{
    std::string text = server.process().stderr_text();
    size_t end = text.find('\n', text.find("Start velnor quic proxy server"));
    text = text.substr(0, end);
    text = std::regex_replace(text, std::regex(R"((^|\n)\S+ \S+ )"), "$1");
    return std::regex_replace(text, std::regex(std::to_string(server.port())), "PORT");
}

TEST(Workers, OneWorkerIsTheServerWithoutTheKey)
{
    unsetenv("VELNOR_TEST_WORKERS"); // this test is about the key's absence
    vt::ServerOptions without;
    without.args = {"-l", "verbose"};
    vt::ServerOptions with = without;
    with.extra_lines = {"workers = 1"};
    vt::Server a(without), b(with);
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    EXPECT_EQ(start_up_lines(a), start_up_lines(b));
    ASSERT_TRUE(ping(b));
    ASSERT_TRUE(b.process().wait_for_stderr("[server_tunnel-1] <VERBOSE> VN_COMMAND_PING"));
    EXPECT_EQ(b.process().count_stderr("worker"), 0u);
}

TEST(Workers, AutoRunsOneWorkerPerUsableCpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int cpus = CPU_COUNT(&set);
    vt::ServerOptions o;
    o.extra_lines = {"workers = auto"};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    if (cpus > 1)
        EXPECT_EQ(server.process().count_stderr("<NOTIFY> Running " + std::to_string(cpus) + " workers"), 1u);
    else
        EXPECT_EQ(server.process().count_stderr("workers"), 0u);
    EXPECT_TRUE(ping(server));
}

} // namespace
