// Local network peers for tests: TCP destinations with scripted behaviour, a
// refused port and a UDP echo. Each peer serves on its own threads and stops
// (closing every socket and joining every thread) on destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt
{

// Listens on host:0 (the port is read back).
class TcpPeer
{
  public:
    enum class Kind {
        Echo,                // writes back everything it reads, until the client ends
        SendThenClose,       // sends the payload, then ends its side (FIN) and drains the client
        CloseWithoutSending, // ends its side (FIN) at once, then drains the client
        ResetAfterSending,   // sends the payload, then resets the connection (SO_LINGER 0)
        SlowReader,          // reads nothing while paused; starts paused, see resume_reading()
    };

    TcpPeer(Kind kind, const std::string &host = "127.0.0.1", std::string payload = "hello");
    ~TcpPeer();
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;

    uint16_t port() const { return port_; }
    // Connections accepted so far.
    size_t connections() const;
    // Bytes read from all clients so far.
    size_t bytes_received() const;
    // Connections whose client has ended its side (read returned 0).
    size_t client_eofs() const;

    // SlowReader only (harmless otherwise): stop or restart reading. While
    // paused the kernel buffers fill and the sender is held back.
    void pause_reading();
    void resume_reading();

    // Wait (bounded) until the counter reaches `n`; true if it did.
    bool wait_for_connections(size_t n, int timeout_ms = 10000) const;
    bool wait_for_bytes(size_t n, int timeout_ms = 10000) const;
    bool wait_for_client_eofs(size_t n, int timeout_ms = 10000) const;

  private:
    void accept_loop();
    void serve(int fd);
    bool wait_until(const std::function<bool()> &done, int timeout_ms) const;
    void bump(size_t &counter, size_t by);

    Kind kind_;
    std::string payload_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    size_t connections_ = 0;
    size_t bytes_ = 0;
    size_t eofs_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A TCP port on 127.0.0.1 where nothing listens (bound for a moment, then released).
uint16_t refused_port();

// Sends every datagram back to its sender.
class UdpEcho
{
  public:
    explicit UdpEcho(const std::string &host = "127.0.0.1");
    ~UdpEcho();
    UdpEcho(const UdpEcho &) = delete;
    UdpEcho &operator=(const UdpEcho &) = delete;

    uint16_t port() const { return port_; }
    size_t datagrams() const { return datagrams_.load(); }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> datagrams_{0};
    std::thread thread_;
};

} // namespace vt
