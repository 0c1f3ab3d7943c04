// redis-server as a test peer, and the few blocking commands the tests send it.
#include "support/redis.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt
{

// Runs a local redis-server for a test and speaks RESP to it over blocking sockets. The
// constructor picks a port when TCP is asked for, then start() launches the program and waits for
// its readiness line. Options, directory and port stay the same for the object's life, so
// restart() brings the server back at the address target() already gave out. command() opens a
// connection of its own through connect_fd() and closes it before returning.
std::string redis_server_path()
{
    for (const char *p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

RedisServer::RedisServer(Options o) : options_(std::move(o))
{
    // Chosen once here rather than in start(), so a restarted server keeps its port. With a Unix
    // socket port_ stays 0.
    if (options_.tcp)
        port_ = free_port();
    ready_ = start();
}

RedisServer::~RedisServer() = default;

std::string RedisServer::target() const
{
    if (options_.tcp)
        return "redis://127.0.0.1:" + std::to_string(port_);
    return "unix:" + dir_.path() + "/redis.sock";
}

bool RedisServer::start()
{
    // Port 0 turns the TCP listener off when the Unix socket is used. The server must not
    // daemonize: process_ signals and reaps its direct child, and a detached server would escape
    // both.
    std::vector<std::string> args = {"--port",       std::to_string(options_.tcp ? port_ : 0),
                                     "--bind",       "127.0.0.1",
                                     "--save",       "",
                                     "--appendonly", "no",
                                     "--dir",        dir_.path(),
                                     "--daemonize",  "no",
                                     "--logfile",    ""};
    if (!options_.tcp) {
        args.insert(args.end(), {"--unixsocket", dir_.path() + "/redis.sock", "--unixsocketperm", "700"});
    }
    if (!options_.password.empty())
        args.insert(args.end(), {"--requirepass", options_.password});
    process_ = Process::start(redis_server_path(), args, dir_.path());
    // The search text leaves out the first letter so that it matches both "Ready" and "ready".
    return process_ != nullptr && process_->wait_for_stdout("eady to accept connections", 20000);
}

void RedisServer::kill()
{
    process_->signal(SIGKILL);
    (void)process_->wait_exit(10000);
}

bool RedisServer::restart()
{
    // The old process has to be gone before start() runs. Assigning to process_ would end it only
    // after the new server had been launched on the same port or socket.
    process_.reset();
    ready_ = start();
    return ready_;
}

int RedisServer::connect_fd() const
{
    int fd = -1;
    if (options_.tcp) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir_.path() + "/redis.sock";
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

std::string RedisServer::command(const std::vector<std::string> &args)
{
    int fd = connect_fd();
    if (fd < 0) {
        ADD_FAILURE() << "cannot reach redis-server: " << strerror(errno);
        return "";
    }
    std::string out;
    std::vector<std::string> all = args;
    // Authentication belongs to the connection, and each command uses a new one, so AUTH is sent
    // ahead of the command in the same write.
    if (!options_.password.empty())
        out += "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(options_.password.size()) + "\r\n" +
               options_.password + "\r\n";
    // A RESP array of length-prefixed strings: {"GET", "k"} becomes
    // *2\r\n$3\r\nGET\r\n$1\r\nk\r\n. The lengths count bytes, so arguments may hold spaces or
    // line breaks.
    out += "*" + std::to_string(all.size()) + "\r\n";
    for (const std::string &a : all)
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        close(fd);
        ADD_FAILURE() << "cannot write to redis-server";
        return "";
    }
    // Replies are short: read until the last one is complete (a line ending
    // after the AUTH reply, when there is one) or 10 s pass.
    std::string in;
    // With a password, +OK\r\n:1\r\n holds the two lines wanted, and :1\r\n is what the caller
    // gets.
    size_t lines_wanted = options_.password.empty() ? 1 : 2;
    for (int round = 0; round < 100; round++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        size_t lines = 0;
        for (size_t i = 0; (i = in.find("\r\n", i)) != std::string::npos; i += 2)
            lines++;
        if (lines >= lines_wanted)
            break;
    }
    close(fd);
    if (!options_.password.empty()) {
        // If not even the AUTH reply is complete, the result is empty.
        size_t end = in.find("\r\n");
        in = end == std::string::npos ? "" : in.substr(end + 2);
    }
    return in;
}

} // namespace vt
