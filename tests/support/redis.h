// A real redis-server started by a test: on a Unix socket in a directory of
// its own, or on a free loopback port, with no persistence. Stopped (SIGKILL)
// on destruction.
#pragma once

#include "support/process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt
{

// The redis-server program, or empty when it is not installed.
std::string redis_server_path();

class RedisServer
{
  public:
    struct Options {
        bool tcp = false;     // listen on a free loopback port instead of a Unix socket
        std::string password; // requirepass; empty: none
    };

    explicit RedisServer(Options o);
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    // True once it logged that it accepts connections ("Ready to accept
    // connections tcp", or "ready to accept connections at PATH").
    bool ready() const { return ready_; }
    // The `replay-store` value that reaches it.
    std::string target() const;
    // Ends it at once, as a crash would (its keys are gone with it).
    void kill();
    // Starts it again on the same socket or port; true once it is ready.
    bool restart();

    // Sends one command and returns its one-line reply as received (RESP
    // text), or empty after a timeout.
    std::string command(const std::vector<std::string> &args);

  private:
    bool start();
    int connect_fd() const;

    Options options_;
    TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

} // namespace vt
