// Fatal signals: a stack trace on standard error and status 1.
#include "support/server.h"

#include <csignal>
#include <gtest/gtest.h>

namespace
{

TEST(CrashHandler, FatalSignalsEndWithTraceAndStatus1)
{
    const struct {
        int sig;
        int status;
        bool trace;
    } cases[] = {{SIGSEGV, 1, true}, {SIGABRT, 1, true}, {SIGTERM, 128 + SIGTERM, false}};
    for (const auto &c : cases) {
        vt::Server server;
        ASSERT_TRUE(server.ready());
        server.process().signal(c.sig);
        EXPECT_EQ(server.process().wait_exit(30000), c.status) << c.sig;
        std::string err = server.process().stderr_text();
        std::string header = "Error: signal " + std::to_string(c.sig) + ":\n";
        size_t at = err.find(header);
        EXPECT_EQ(at != std::string::npos, c.trace) << c.sig << "\n" << err;
        if (c.trace && at != std::string::npos) {
            // Frames follow, one per line, naming the binary.
            EXPECT_NE(err.find("velnor-server(", at), std::string::npos) << err;
        }
    }
}

} // namespace
