// Start-up helpers: the open-file limit rule and TCP Fast Open.
#include "app/startup.h"
#include "common/log.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

TEST(OpenFileLimit, TargetRule)
{
    // The target is one below the hard limit, but at most 102400: 102400 gives 102399, while
    // 102401 and anything larger give 102400. A hard limit of 0 must stay 0, since subtracting 1
    // from the unsigned value would wrap round.
    const struct {
        uint64_t hard, target;
    } cases[] = {
        {4096, 4095},
        {1024, 1023},
        {102400, 102399},
        {102401, 102400},
        {1048576, 102400},
        {RLIM_INFINITY, 102400},
        {1, 0},
        {0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vn_open_file_target(c.hard), c.target) << c.hard;
}

// Each case runs in a child process, which may lower its own limits freely.
void raise_with(rlim_t soft, rlim_t hard)
{
    struct rlimit limit = {soft, hard};
    // Exit code 2 keeps a failed set-up apart from the 0 that the tests expect.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(2);
    vn_log_set_mask(VN_LOG_ERR | VN_LOG_INFO);
    vn_raise_open_file_limit();
    // The limit is read back from the kernel, so the last line shows what is in force and not just
    // what was logged.
    getrlimit(RLIMIT_NOFILE, &limit);
    fprintf(stderr, "soft now %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    _exit(0);
}

TEST(OpenFileLimit, RaisesSoftLimitOnlyUpwards)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The trailing $ ties the match to the end of the child's stderr, so nothing may follow the
    // "soft now" line.
    EXPECT_EXIT(raise_with(64, 256), testing::ExitedWithCode(0),
                "<INFO> Current file descriptor limit: 64\n.*<INFO> Increase file descriptor limit to 255\n"
                ".*<INFO> New file descriptor limit: 255\nsoft now 255\n$");
    // Equal limits: the target (hard - 1) is below the soft limit, which is never lowered.
    EXPECT_EXIT(raise_with(256, 256), testing::ExitedWithCode(0),
                "^[^\n]*<INFO> Current file descriptor limit: 256\nsoft now 256\n$");
    // Here the target, 255, equals the soft limit, so no increase is logged either.
    EXPECT_EXIT(raise_with(255, 256), testing::ExitedWithCode(0),
                "^[^\n]*<INFO> Current file descriptor limit: 255\nsoft now 255\n$");
}

TEST(TcpFastOpen, OnListenerAndOnNonSocket)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the kernel picks a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(vn_set_tcp_fastopen(fd), 0);
    int queue = 0;
    socklen_t len = sizeof(queue);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &queue, &len), 0);
    EXPECT_EQ(queue, 5);
    close(fd);

    // A pipe end is a valid descriptor but no socket, so setting the option must fail and return
    // -1.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(vn_set_tcp_fastopen(pipe_fds[0]), -1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace
