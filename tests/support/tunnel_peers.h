// Destinations for tunnel tests that the general peers do not cover: one whose
// connect never completes, and one that resets only after the client spoke.
#pragma once

#include <cstdint>
#include <thread>

namespace vt
{

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops further
// SYNs, so a connect to it stays in flight (only loopback traffic).
class StuckListener
{
  public:
    StuckListener();
    ~StuckListener();
    StuckListener(const StuckListener &) = delete;
    StuckListener &operator=(const StuckListener &) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    int fillers_[3] = {-1, -1, -1};
    uint16_t port_ = 0;
};

// Accepts one connection, waits for the client's first bytes, answers "hello"
// and resets the connection. Waiting for the client keeps the reset behind a
// completed connect.
class ResetPeer
{
  public:
    ResetPeer();
    ~ResetPeer();
    ResetPeer(const ResetPeer &) = delete;
    ResetPeer &operator=(const ResetPeer &) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace vt
