// velnor-client as a child process, and the local peers its tests drive
// through it: a small HTTP server with uploads, and a runner for programs
// such as curl, dig and iperf3.
#pragma once

#include "support/net.h"
#include "support/process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt
{

struct ClientOptions {
    std::string server;             // "host:port" of the velnor-server
    std::string psk = vt::TEST_PSK; // empty: no psk line (a velnor:// server value carries it)
    // Further lines of the "[velnor-client]" section, e.g. "socks5 = 127.0.0.1:1080".
    std::vector<std::string> lines;
    std::vector<std::string> args; // e.g. {"-l", "verbose"}
};

// Writes velnor-client.conf in a TempDir and starts VELNOR_CLIENT_BIN -c
// <conf> [args]. Unless `args` asks for --ping, waits until every `socks5`,
// `tunnel`, `udp-tunnel` and `quic-tunnel` line is served ("Listening on
// ADDR:PORT"), and with several workers until all run ("Running N workers").
// VELNOR_TEST_CLIENT_WORKERS in the environment adds `workers = <its value>`
// unless `lines` set workers themselves. Stopped on destruction, which fails
// the test when the client reported a sanitizer error.
class Client
{
  public:
    explicit Client(ClientOptions o);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ready() const { return ready_; }
    Process &process() { return *process_; }
    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

struct RunResult {
    int status; // exit status; 128 + signal; -1 when it did not end in time (it is killed)
    std::string out;
    std::string err;
};

// Runs a program to its end (at most timeout_ms) and returns its status and output.
RunResult run(const std::string &path, const std::vector<std::string> &args, int timeout_ms = 60000);

// python3's HTTP server on 127.0.0.1 (a free port) serving files from `root`;
// PUT and POST answer with the SHA-256 (hex) of the body they received (sent
// with Content-Length or chunked). With `tls`, HTTPS with a fresh self-signed
// certificate for "localhost" and 127.0.0.1 (cert_path() for the client).
class HttpServer
{
  public:
    explicit HttpServer(const std::string &root, bool tls = false);
    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string &cert_path() const { return cert_; }

  private:
    TempDir dir_;
    std::string cert_;
    std::unique_ptr<Process> process_;
    uint16_t port_ = 0;
};

// Hex SHA-256 of a file's contents (computed with sha256sum).
std::string sha256_file(const std::string &path);

// Writes `size` pseudo-random bytes to `path` (deterministic for a seed).
void write_random_file(const std::string &path, size_t size, uint32_t seed = 1);

} // namespace vt
