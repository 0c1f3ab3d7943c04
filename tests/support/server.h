// A velnor-server child process on a free loopback port with its own configuration.
#pragma once

#include "support/net.h"
#include "support/process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt
{

struct ServerOptions {
    std::string listen = "127.0.0.1";     // host part; the port is chosen by free_port()
    std::string psk = vt::TEST_PSK;       // empty: no psk line
    std::vector<std::string> extra_lines; // e.g. "ipv6 = true", "dns = 127.1.2.3", "obfs = http"
    std::vector<std::string> args;        // extra command-line args, e.g. {"-l", "trace"}
    std::vector<std::string> sections;    // lines after [velnor-server], e.g. "[user ann]", "psk = ..."
};

// Writes velnor-server.conf in a TempDir, starts VELNOR_SERVER_BIN -c <conf>
// [args] there and waits for the "Start velnor quic proxy server" line. When
// another process took the port in the meantime ("Bind error"), it retries on
// a new port. The process is stopped on destruction. With VELNOR_TEST_WORKERS
// set in the environment the file also gets `workers = <its value>`, unless
// extra_lines set workers themselves. A server whose standard error carries a
// ThreadSanitizer report fails the current test on destruction.
// Stops a velnor-server process and returns its exit status; a ThreadSanitizer
// report on its standard error fails the current test.
int stop_without_races(Process &server);

class Server
{
  public:
    explicit Server(ServerOptions o = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // True once the server logged that it serves; false if it never got there.
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    const std::string &host() const { return options_.listen; }
    Process &process() { return *process_; }
    const TempDir &dir() const { return dir_; }
    std::string config_path() const { return dir_.path() + "/velnor-server.conf"; }
    // VmRSS of the server from /proc/PID/status, in KiB (-1 if unreadable).
    long rss_kib() const;

  private:
    ServerOptions options_;
    TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// True when a TCP connection to host:port (numeric address) is established
// within timeout_ms; the connection is closed at once.
bool can_connect(const std::string &host, uint16_t port, int timeout_ms = 5000);

} // namespace vt
