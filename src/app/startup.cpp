// Open-file limit and TCP Fast Open for the listener.
#include "app/startup.h"

#include "common/log.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

// Works out a target for the soft descriptor limit, raises the limit when the target is higher,
// and sets a socket option on a listener. A failed raise is only logged.
static constexpr const char *TAG = "server_main";
static constexpr uint64_t OPEN_FILE_CEILING = 102400;

uint64_t vn_open_file_target(uint64_t hard)
{
    // Without this test a hard limit of 0 would wrap to the largest uint64_t in hard - 1.
    if (hard == 0)
        return 0;
    // 4096 gives 4095 and 102400 gives 102399, while 102401 and above give 102400.
    return hard <= OPEN_FILE_CEILING ? hard - 1 : OPEN_FILE_CEILING;
}

void vn_raise_open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to increase file descriptor limit: %s", strerror(errno));
        return;
    }
    vn_log(TAG, VN_LOG_INFO, "Current file descriptor limit: %llu",
           static_cast<unsigned long long>(limit.rlim_cur));
    uint64_t target = vn_open_file_target(limit.rlim_max);
    // A soft limit already at or above the target is kept, so this never lowers it.
    if (target <= limit.rlim_cur)
        return;
    vn_log(TAG, VN_LOG_INFO, "Increase file descriptor limit to %llu",
           static_cast<unsigned long long>(target));
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to increase file descriptor limit: %s", strerror(errno));
        return;
    }
    // Read back so the log shows the limit the kernel now holds.
    getrlimit(RLIMIT_NOFILE, &limit);
    vn_log(TAG, VN_LOG_INFO, "New file descriptor limit: %llu",
           static_cast<unsigned long long>(limit.rlim_cur));
}

int vn_set_tcp_fastopen(int fd)
{
    int queue = 5;
    return setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof(queue));
}
