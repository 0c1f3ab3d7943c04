// A velnor-server child process for integration tests.
#include "support/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{

// Starts a velnor-server child with a generated configuration and stops it again, with a TCP
// connect probe alongside. The Server constructor picks a port, writes the file, launches the
// program and waits for its start line, with a new port if the old one was taken. A failed start
// is not thrown, so tests have to check ready() first. The destructor goes through
// stop_without_races(), which turns a race report into a test failure.
static bool mentions_workers(const std::vector<std::string> &lines)
{
    for (const auto &line : lines)
        if (line.rfind("workers", 0) == 0)
            return true;
    return false;
}

Server::Server(ServerOptions o) : options_(std::move(o))
{
    // At most three ports are tried. Only an address already in use leads to another round; a new
    // port would not cure other failures, so they leave the loop at once.
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = free_port();
        // An IPv6 address needs brackets to keep its colons apart from the port: "::1" is written
        // as [::1]:port.
        std::string host =
            options_.listen.find(':') != std::string::npos ? "[" + options_.listen + "]" : options_.listen;
        std::ostringstream conf;
        conf << "[velnor-server]\nlisten = " << host << ":" << port_ << "\n";
        if (!options_.psk.empty())
            conf << "psk = " << options_.psk << "\n";
        for (const auto &line : options_.extra_lines)
            conf << line << "\n";
        // The whole suite can run against several event-loop threads.
        const char *workers = getenv("VELNOR_TEST_WORKERS");
        // A workers line in extra_lines wins over the environment. This has to be written before
        // the sections, or the setting would land in the last of them.
        if (workers != nullptr && workers[0] != '\0' && !mentions_workers(options_.extra_lines))
            conf << "workers = " << workers << "\n";
        for (const auto &line : options_.sections)
            conf << line << "\n";
        std::string path = dir_.write_file("velnor-server.conf", conf.str(), 0600);

        std::vector<std::string> args = {"-c", path};
        args.insert(args.end(), options_.args.begin(), options_.args.end());
        process_ = Process::start(VELNOR_SERVER_BIN, args, dir_.path());
        // Process::start() has already failed the test with the reason, so nothing is printed
        // here.
        if (!process_)
            return;
        if (process_->wait_for_stderr("Start velnor quic proxy server", 30000)) {
            ready_ = true;
            return;
        }
        // Someone else took the port between free_port() and the bind.
        if (process_->stderr_text().find("address already in use") == std::string::npos)
            break;
    }
    // Tests assert on ready(); this shows them why it is false.
    std::cerr << "velnor-server did not get ready; its standard error:\n"
              << (process_ ? process_->stderr_text() : std::string("(not started)\n"));
}

int stop_without_races(Process &server)
{
    // Stopping comes first, so that the text read afterwards includes what the server wrote while
    // shutting down.
    int status = server.stop();
    // A ThreadSanitizer build of the server reports races on its standard
    // error and runs on; the test that drove it is the one that fails.
    std::string err = server.stderr_text();
    size_t at = err.find("WARNING: ThreadSanitizer");
    // The failure is not fatal, so the exit status still reaches the caller. The report is cut at
    // 6000 characters.
    if (at != std::string::npos)
        ADD_FAILURE() << "velnor-server reported a data race:\n" << err.substr(at, 6000);
    return status;
}

Server::~Server()
{
    if (process_)
        stop_without_races(*process_);
}

long Server::rss_kib() const
{
    // The vt:: prefix is needed because this member hides the free function of the same name.
    return process_ ? vt::rss_kib(process_->pid()) : -1;
}

} // namespace vt

namespace vt
{

bool can_connect(const std::string &host, uint16_t port, int timeout_ms)
{
    // One zeroed buffer large enough for either family. The address text decides which view of it
    // is filled in; a host name matches neither and gives false.
    sockaddr_storage ss{};
    socklen_t len;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(*a4);
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof(*a6);
    } else {
        return false;
    }
    // Non-blocking, so that the wait is bounded by timeout_ms in poll() and not by the kernel's
    // own connect timeout.
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t err_len = sizeof(err);
        // A refused connection makes the socket writable too, so poll() alone proves nothing.
        // SO_ERROR must also be 0.
        ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 &&
             err == 0;
    }
    close(fd);
    return ok;
}

} // namespace vt
