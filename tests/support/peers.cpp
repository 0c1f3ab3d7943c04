// Local network peers for tests. Sockets are non-blocking and every wait is a
// short poll that re-checks the stop flag, so destruction never hangs on a
// client that went silent.
#include "support/peers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{
namespace
{

// The longest a waiting thread sleeps before it looks at the stop flag again, and so roughly what
// each blocked thread can add to a destructor.
constexpr int kPollSliceMs = 50;

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Fills `ss` with host:port; returns its length or throws for a host that is no numeric address.
socklen_t make_addr(const std::string &host, uint16_t port, sockaddr_storage &ss)
{
    // Zeroing also clears the IPv6 flow and scope fields, which are not set below.
    std::memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof *v6;
    }
    throw std::runtime_error("not a numeric address: " + host);
}

// Reads back the port the kernel chose for a bind to port 0, in host byte order.
uint16_t bound_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

// A socket of `type` bound to host:0.
int bind_any_port(const std::string &host, int type)
{
    sockaddr_storage ss;
    socklen_t len = make_addr(host, 0, ss);
    int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // Saved first, because close() may overwrite errno before the message is built.
        int err = errno;
        close(fd);
        throw std::runtime_error("bind " + host + ": " + std::strerror(err));
    }
    return fd;
}

// Waits for `events` on fd in short slices; false once `stop` is set.
bool wait_fd(int fd, short events, const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, kPollSliceMs);
        // Also true when poll reports only an error or hang-up; the caller's next accept, recv or
        // send then meets that condition itself.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Sends all of `data` across partial writes: if the kernel takes 60000 of 100000 bytes, the loop
// goes on with the remaining 40000. Returns false when the peer stops or the connection fails,
// with an unknown part already sent.
bool send_all(int fd, const char *data, size_t len, const std::atomic<bool> &stop)
{
    while (len > 0) {
        // MSG_NOSIGNAL makes a closed connection an EPIPE error instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_fd(fd, POLLOUT, stop))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace

TcpPeer::TcpPeer(Kind kind, const std::string &host, std::string payload)
    : kind_(kind), payload_(std::move(payload)), paused_(kind == Kind::SlowReader)
{
    listen_fd_ = bind_any_port(host, SOCK_STREAM);
    // The destructor does not run when the constructor throws, so the socket is closed by hand on
    // this path.
    if (listen(listen_fd_, 128) != 0) {
        int err = errno;
        close(listen_fd_);
        throw std::runtime_error(std::string("listen: ") + std::strerror(err));
    }
    set_nonblocking(listen_fd_);
    port_ = bound_port(listen_fd_);
    // Started last, because accept_loop() uses the listening socket at once and it must be bound,
    // listening and non-blocking by then.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpPeer::~TcpPeer()
{
    // The order matters. The flag ends all loops; the acceptor is joined before `workers_` is
    // walked, since it is the thread that appends to that vector; the listening socket is closed
    // only when nobody polls it any more.
    stop_ = true;
    cv_.notify_all();
    acceptor_.join();
    for (auto &t : workers_)
        t.join();
    close(listen_fd_);
}

void TcpPeer::accept_loop()
{
    while (wait_fd(listen_fd_, POLLIN, stop_)) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The client may have gone between poll and accept; the non-blocking listener then returns
        // an error instead of hanging the thread.
        if (fd < 0)
            continue;
        // Counted before the worker starts, so a connection shows up in the counters before its
        // bytes do.
        bump(connections_, 1);
        // Finished workers stay in the vector until the destructor joins them. Each one owns its
        // `fd` and closes it after serve() returns, whichever way the script ended.
        workers_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

void TcpPeer::bump(size_t &counter, size_t by)
{
    {
        // Changing the counter under the mutex keeps a waiter from missing it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(mu_);
        counter += by;
    }
    cv_.notify_all();
}

// Reads everything the client sends until it ends, resets or the peer stops;
// `echo` writes each block back.
static bool drain_counting(int fd, bool echo, const std::atomic<bool> &stop,
                           const std::function<void(size_t)> &on_bytes, const std::function<void()> &on_eof)
{
    char buf[65536];
    while (wait_fd(fd, POLLIN, stop)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            on_eof();
            return true;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        // Counted before the echo goes out, so a client that has its bytes back finds them already
        // in bytes_received().
        on_bytes(static_cast<size_t>(n));
        if (echo && !send_all(fd, buf, static_cast<size_t>(n), stop))
            return false;
    }
    return false;
}

void TcpPeer::serve(int fd)
{
    auto on_bytes = [this](size_t n) { bump(bytes_, n); };
    auto on_eof = [this] { bump(eofs_, 1); };
    switch (kind_) {
    case Kind::Echo:
        if (drain_counting(fd, true, stop_, on_bytes, on_eof))
            shutdown(fd, SHUT_WR);
        return;
    case Kind::SendThenClose:
        if (!send_all(fd, payload_.data(), payload_.size(), stop_))
            return;
        shutdown(fd, SHUT_WR);
        // Reading on until the client goes keeps the close a clean FIN: closing
        // with unread bytes would turn it into a reset.
        drain_counting(fd, false, stop_, on_bytes, on_eof);
        return;
    case Kind::CloseWithoutSending:
        shutdown(fd, SHUT_WR);
        drain_counting(fd, false, stop_, on_bytes, on_eof);
        return;
    case Kind::ResetAfterSending: {
        if (!send_all(fd, payload_.data(), payload_.size(), stop_))
            return;
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return; // the caller's close() sends the reset
    }
    case Kind::SlowReader: {
        char buf[65536];
        while (!stop_) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                if (paused_) {
                    // Waiting releases the mutex, so resume_reading() can get in. The time limit
                    // is needed because the destructor sets `stop_` without holding the mutex and
                    // its notification could slip by.
                    cv_.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
                    continue;
                }
            }
            pollfd p{fd, POLLIN, 0};
            // Polled for one slice instead of through wait_fd(), so that a new pause_reading() is
            // noticed even while the client sends nothing.
            if (poll(&p, 1, kPollSliceMs) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0) {
                on_eof();
                return;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                return;
            }
            on_bytes(static_cast<size_t>(n));
        }
        return;
    }
    }
}

void TcpPeer::pause_reading()
{
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
}

void TcpPeer::resume_reading()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        paused_ = false;
    }
    cv_.notify_all();
}

size_t TcpPeer::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

size_t TcpPeer::bytes_received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
}

size_t TcpPeer::client_eofs() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return eofs_;
}

bool TcpPeer::wait_until(const std::function<bool()> &done, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // The condition runs with the mutex held, so it must read the counters directly; calling
    // connections() or the like from it would lock the mutex twice. At the timeout the condition
    // is tested once more and its value returned, so a timeout of 0 is a plain check.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

bool TcpPeer::wait_for_connections(size_t n, int timeout_ms) const
{
    return wait_until([&] { return connections_ >= n; }, timeout_ms);
}

bool TcpPeer::wait_for_bytes(size_t n, int timeout_ms) const
{
    return wait_until([&] { return bytes_ >= n; }, timeout_ms);
}

bool TcpPeer::wait_for_client_eofs(size_t n, int timeout_ms) const
{
    return wait_until([&] { return eofs_ >= n; }, timeout_ms);
}

uint16_t refused_port()
{
    int fd = bind_any_port("127.0.0.1", SOCK_STREAM);
    uint16_t port = bound_port(fd);
    close(fd);
    return port;
}

UdpEcho::UdpEcho(const std::string &host)
{
    fd_ = bind_any_port(host, SOCK_DGRAM);
    set_nonblocking(fd_);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] {
        // Larger than any UDP payload over IPv4 (65507 bytes), so those datagrams are not cut
        // short.
        char buf[65536];
        while (wait_fd(fd_, POLLIN, stop_)) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            // Only errors are skipped: an empty datagram gives 0 and is counted and echoed like
            // the others.
            if (n < 0)
                continue;
            // Counted before the reply, so a client that holds its echo sees it in datagrams().
            ++datagrams_;
            sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
}

UdpEcho::~UdpEcho()
{
    // The thread must be gone before the socket is closed, or it could poll a descriptor number
    // that has since been reused.
    stop_ = true;
    thread_.join();
    close(fd_);
}

} // namespace vt
