// Destinations for tunnel tests.
#include "support/tunnel_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{

// A TCP listener on 127.0.0.1:0 with the given backlog; the port is read back.
static int loopback_listener(int backlog, sockaddr_in *addr, uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        // The test then fails on a port of 0, not on a socket that was never set up.
        if (fd >= 0)
            close(fd);
        *port = 0;
        return -1;
    }
    *port = ntohs(addr->sin_port);
    return fd;
}

StuckListener::StuckListener()
{
    sockaddr_in addr{};
    fd_ = loopback_listener(0, &addr, &port_);
    for (int &fill : fillers_) {
        fill = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Non-blocking: EINPROGRESS is the expected answer, and the backlog fills all the same.
        (void)connect(fill, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
}

StuckListener::~StuckListener()
{
    for (int fill : fillers_)
        close(fill);
    close(fd_);
}

ResetPeer::ResetPeer()
{
    sockaddr_in addr{};
    fd_ = loopback_listener(4, &addr, &port_);
    thread_ = std::thread([this] {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return;
        int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0)
            return;
        char buf[64];
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 30000) == 1 && recv(conn, buf, sizeof buf, 0) > 0) {
            (void)!send(conn, "hello", 5, MSG_NOSIGNAL);
            linger lg{1, 0};
            setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(conn);
    });
}

ResetPeer::~ResetPeer()
{
    shutdown(fd_, SHUT_RDWR); // wakes the thread if nobody connected
    thread_.join();
    close(fd_);
}

} // namespace vt
