// `replay-state`: the replay filter survives a restart through its file, and a
// missing or damaged file leaves a server that starts with an empty filter.
#include "support/process.h"
#include "support/server.h"
#include "support/test_client.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace
{

// Starts server processes whose `replay-state` points into a temporary directory, stops them with
// SIGTERM so that the state is saved, and starts new ones on the same path. One test resends bytes
// captured during the first run, the other overwrites the saved file with damaged content. A small
// ping on a new tunnel shows that a server still answers fresh streams. A server is gone before
// the next one uses the path, hence the inner scopes.
vt::ServerOptions keeping_state(const std::string &path)
{
    vt::ServerOptions o;
    o.extra_lines = {"replay-state = " + path};
    return o;
}

// A file that can't be opened yields an empty string, not an error, so the caller has to check the
// size.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ping(vt::Server &server)
{
    vt::TestClient client(server.host(), server.port());
    if (!client.send(vt::TestClient::request(0)))
        return false;
    auto reply = client.read_reply();
    return reply.has_value() && reply->type == 1;
}

TEST(ReplayState, RecordedStreamIsRefusedAfterARestart)
{
    // Declared outside the inner scope so that the directory and its file outlive the first
    // server.
    vt::TempDir state;
    std::string path = state.path() + "/replay.state";
    std::string captured;
    {
        vt::Server first(keeping_state(path));
        ASSERT_TRUE(first.ready());
        EXPECT_EQ(first.process().count_stderr("<WARN> Replay state " + path + " does not exist yet"), 1u);
        vt::TestClient client(first.host(), first.port());
        ASSERT_TRUE(client.send(vt::TestClient::request(0)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 1);
        // The salt travels in these bytes, so sending them again unchanged presents the same salt
        // to the second server.
        captured = client.wire_sent();
        // Stopped as the service manager stops it: the state is saved, and the
        // status is still that of the signal.
        EXPECT_EQ(vt::stop_without_races(first.process()), 128 + SIGTERM);
        EXPECT_EQ(first.process().count_stderr("Replay state saved to " + path), 1u);
    }
    vt::Server second(keeping_state(path));
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.process().count_stderr("Replay state loaded from " + path), 1u);
    vt::TestClient replay(second.host(), second.port());
    ASSERT_TRUE(replay.send_raw(captured));
    EXPECT_TRUE(replay.wait_closed());
    EXPECT_EQ(replay.unread(), 0u);
    EXPECT_TRUE(second.process().wait_for_stderr("<WARN> Duplicated salt detected"));
    EXPECT_TRUE(ping(second)) << "fresh streams are still served";
}

TEST(ReplayState, DamagedFileStartsEmptyWithAWarning)
{
    vt::TempDir state;
    std::string path = state.path() + "/replay.state";
    // A good file first, then damaged ways.
    {
        vt::Server server(keeping_state(path));
        ASSERT_TRUE(server.ready());
        ASSERT_TRUE(ping(server));
        ASSERT_EQ(vt::stop_without_races(server.process()), 128 + SIGTERM);
    }
    std::string good = read_file(path);
    // Makes sure the save produced real content; an empty file would leave no byte to flip or cut
    // off below.
    ASSERT_GT(good.size(), 1000u);
    std::string flipped = good;
    // Flips the lowest bit of the middle byte and keeps the length, so a size check alone would
    // not notice this damage.
    flipped[good.size() / 2] ^= 1;
    for (const std::string &content :
         {std::string("not a state file"), good.substr(0, good.size() - 1), flipped}) {
        state.write_file("replay.state", content, 0600);
        vt::Server server(keeping_state(path));
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(server.process().count_stderr("<WARN> Replay state " + path + " is damaged"), 1u);
        EXPECT_TRUE(ping(server));
    }
}

} // namespace
