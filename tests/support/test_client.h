// A small blocking tunnel client for integration tests, built on the I/O-free
// protocol code of src/client/. Every wait is bounded by a timeout.
#pragma once

#include "support/net.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct vn_client_tunnel;

namespace vt
{

// Client side of an obfuscator, plugged into a TestClient.
class ClientObfuscator
{
  public:
    virtual ~ClientObfuscator() = default;
    // Wire bytes for one encrypted block the client sends.
    virtual std::string encode(const std::string &block) = 0;
    // Wire bytes received → encrypted stream bytes (possibly none yet).
    // False: the bytes are not the expected protocol.
    virtual bool decode(const std::string &wire, std::string &stream) = 0;
};

struct Reply {
    int type = -1; // 0 tunnel, 1 pong, 2 error
    int code = -1; // error replies
    std::string message;
};

class TestClient
{
  public:
    // `source`: a numeric address of this host to connect from; empty: the kernel's choice.
    explicit TestClient(const std::string &host, uint16_t port, const std::string &psk = vt::TEST_PSK,
                        std::unique_ptr<ClientObfuscator> obfs = nullptr, const std::string &source = "");
    ~TestClient();
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    bool connected() const { return fd_ >= 0; }

    // Plaintext of a request header (ping, connect, connect with reuse, UDP).
    static std::string request(uint8_t command, const std::string &host = "", uint16_t port = 0,
                               const std::string &user = "");

    // Encrypts `plain` as one write and sends it; with `eof` the end-of-stream
    // chunk follows in the same send. Reads arriving meanwhile are kept.
    bool send(const std::string &plain, bool eof = false, int timeout_ms = 10000);
    bool send_eof(int timeout_ms = 10000) { return send("", true, timeout_ms); }
    // Sends `plain` in writes of `piece` bytes, reading back while it waits, so a
    // destination that echoes never stalls the exchange.
    bool send_bulk(const std::string &plain, size_t piece = 65536, int timeout_ms = 120000);
    // The wire bytes of `plain` (the stream state advances) without sending.
    std::string seal(const std::string &plain, bool eof = false);
    bool send_raw(const std::string &wire, int timeout_ms = 10000);
    // Every byte sent on the wire so far.
    const std::string &wire_sent() const { return wire_sent_; }

    // The reply at the current position of the server's stream.
    std::optional<Reply> read_reply(int timeout_ms = 10000);
    // Exactly n stream bytes, none of them behind an end-of-stream marker.
    bool read_exact(size_t n, std::string &out, int timeout_ms = 10000);
    // True when the next item of the server's stream is an end-of-stream marker
    // (consumed); false when data comes first, the connection ends or time runs out.
    bool read_eof(int timeout_ms = 10000);
    // True once the server has closed the connection (end or reset).
    bool wait_closed(int timeout_ms = 10000);
    // Stream bytes received and not yet read.
    size_t unread() const { return plain_.size() - consumed_; }
    // End-of-stream markers received and not yet read.
    size_t unread_eofs() const;
    bool closed() const { return peer_closed_; }
    void close();

  private:
    friend struct ClientSink;
    bool flush(int timeout_ms);
    // One poll round: reads what arrived (and writes queued bytes). False on timeout.
    bool pump(int timeout_ms, bool want_write);
    void on_wire(const char *data, size_t len);
    bool next_is_eof() const;

    int fd_ = -1;
    vn_client_tunnel *tunnel_ = nullptr;
    std::unique_ptr<ClientObfuscator> obfs_;
    std::string out_; // queued wire bytes
    size_t out_sent_ = 0;
    std::string wire_sent_;
    std::string plain_;        // the server's stream, from its start
    size_t consumed_ = 0;      // bytes of plain_ read by the test
    std::vector<size_t> eofs_; // marker positions in plain_ not yet read
    bool peer_closed_ = false;
    bool failed_ = false; // the server's stream did not authenticate
};

// A request of `command` to 127.0.0.1:`port` on `client` with `data` after it;
// the server must accept (reply type 0) and the echo peer there must send `data`
// back. A failed expectation fails the calling test.
void expect_relay(TestClient &client, uint8_t command, uint16_t port, const std::string &data);

} // namespace vt
