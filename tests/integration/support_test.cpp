// The child-process fixture every integration test relies on, and the loop
// check every in-process loop test ends with.
#include "support/loop_check.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs short shell scripts as child processes and checks what the fixture reports about them: exit
// status, captured output, timed waits, and termination by request or at scope exit. The remaining
// tests cover temporary files, free ports and the check for handles left open on a libuv loop.
// Scripts go through this helper, where a null input means the child finds its standard input
// already at its end.
std::unique_ptr<vt::Process> sh(const std::string &script, const std::string *input = nullptr)
{
    return vt::Process::start("/bin/sh", {"-c", script}, ".", input);
}

TEST(Process, ExitStatusesAndOutput)
{
    const struct {
        const char *script;
        // A plain exit gives its own code, a fatal signal 128 plus its number: SIGSEGV is 11 on
        // Linux, so 139. 127 is the shell's own answer to a command it can't find.
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -SEGV $$", 128 + SIGSEGV}, {"exec /nonexistent", 127}};
    for (const auto &c : cases) {
        auto p = sh(c.script);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->wait_exit(), c.status) << c.script;
    }

    auto p = sh("echo out; echo err1 >&2; echo err1 >&2; exit 0");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->wait_for_stdout("out"));
    EXPECT_TRUE(p->wait_for_stderr("err1"));
    EXPECT_EQ(p->wait_exit(), 0);
    // Counted only after the exit, because the wait above may return on the first of the two
    // lines.
    EXPECT_EQ(p->count_stderr("err1"), 2u);
    EXPECT_EQ(p->stdout_text(), "out\n");
    // Ended without writing it: false at once, not after the timeout.
    EXPECT_FALSE(p->wait_for_stderr("never", 60000));
}

TEST(Process, StdinTextThenEndOfInputAndNoInputByDefault)
{
    // cat returns only at end of input, so "done" shows that stdin was closed after the text.
    std::string input = "line one\nline two\n";
    auto p = sh("cat; echo done", &input);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_EQ(p->stdout_text(), input + "done\n");

    auto q = sh("cat; echo done");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->wait_exit(), 0);
    EXPECT_EQ(q->stdout_text(), "done\n");
}

TEST(Process, StopTerminatesAndWaitTimesOut)
{
    // exec puts sleep in the shell's place, so the signal reaches the process that is being waited
    // for.
    auto p = sh("echo ready >&2; exec sleep 600");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_stderr("ready"));
    EXPECT_EQ(p->wait_exit(50), -1);
    EXPECT_EQ(p->stop(), 128 + SIGTERM);

    // A child that ignores SIGTERM is killed after the grace period.
    auto q = sh("trap '' TERM; echo ready >&2; while :; do sleep 1; done");
    ASSERT_TRUE(q);
    // The trap is set before "ready" is printed. Without this wait SIGTERM could arrive first and
    // give 143 instead of 137.
    ASSERT_TRUE(q->wait_for_stderr("ready"));
    EXPECT_EQ(q->stop(200), 128 + SIGKILL);
}

TEST(Process, DestructorKillsAndReaps)
{
    pid_t pid;
    {
        auto p = sh("exec sleep 600");
        ASSERT_TRUE(p);
        pid = p->pid();
        // Signal 0 only tests for existence. A zombie still passes, so the failing call after the
        // block shows a reaped child, not merely a dead one.
        EXPECT_EQ(kill(pid, 0), 0);
    }
    EXPECT_EQ(kill(pid, 0), -1); // reaped: the PID no longer exists
}

TEST(TempDir, WriteFileModeAndRemoval)
{
    std::string dir;
    {
        vt::TempDir t;
        dir = t.path();
        // This mask would cut 0644 down to 0600 at creation, so the mode check holds only if
        // write_file overrides it. The mask is process-wide and is put back at once.
        mode_t old = umask(0077);
        std::string path = t.write_file("f", "abc", 0644);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_size, 3);
    }
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(FreePort, BindableForTcpAndUdpOnBothLoopbacks)
{
    uint16_t port = vt::free_port();
    ASSERT_NE(port, 0);
    // Each socket is closed before the next is bound, so the four binds test the port and not each
    // other.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << type;
        close(fd);
        int fd6 = socket(AF_INET6, type, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(port);
        b.sin6_addr = in6addr_loopback;
        EXPECT_EQ(bind(fd6, reinterpret_cast<sockaddr *>(&b), sizeof(b)), 0) << type;
        close(fd6);
    }
}

// The check names what was left open, and passes once it is closed; a closing
// handle or a request still to finish is waited for, not reported.
TEST(LoopCheck, NamesOpenHandlesAndPassesOnceClosed)
{
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_timer_t timer;
    uv_idle_t idle;
    uv_timer_init(&loop, &timer);
    uv_timer_start(
        &timer, [](uv_timer_t *) {}, 60000, 0);
    // Initialised but never started, hence "idle" without "(active)" in the list below.
    uv_idle_init(&loop, &idle);
    EXPECT_EQ(vt::open_handles(&loop), (std::vector<std::string>{"timer (active)", "idle"}));
    EXPECT_EQ(vt::open_handles(&loop, {&timer}), std::vector<std::string>{"idle"});
    testing::AssertionResult leaked = vt::closes_cleanly(&loop);
    EXPECT_FALSE(leaked);
    EXPECT_NE(std::string(leaked.message()).find("2 handle(s) left open: "), std::string::npos)
        << leaked.message();

    // uv_close only begins the close, and a later loop run finishes it. Both handles must stay in
    // scope until then.
    uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&idle), nullptr);
    EXPECT_TRUE(vt::closes_cleanly(&loop));
}

} // namespace
