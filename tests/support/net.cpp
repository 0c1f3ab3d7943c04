// Small socket helpers shared by tests.
#include "support/net.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{

int connect_loopback(uint16_t port, int recv_timeout_s)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{recv_timeout_s, 0};
    // A read that waits longer than this returns -1, which read_exactly() takes as the end.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_exactly(int fd, size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        // Asking for no more than is missing leaves later bytes in the socket for the next call:
        // with n = 5000 the first read asks for 4096 and, if that is filled, the second for 904.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

} // namespace vt
