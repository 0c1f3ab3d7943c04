// Blocking clients for the UDP side of the server, built on the I/O-free
// client code: a tunnel turned into a UDP relay, and a QUIC proxy flow.
#pragma once

#include "support/peers.h"
#include "support/server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

struct vn_stream_cipher;

namespace vt
{

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// A loopback socket address (IPv4 or IPv6 text) with a port.
sockaddr_storage make_address(const std::string &host, uint16_t port);

// A UDP relay frame carrying `payload` to an address literal, or to a host
// name; a frame that cannot be built fails the current test.
Bytes frame_to(const std::string &host, uint16_t port, const Bytes &payload);
Bytes frame_to_name(const std::string &name, uint16_t port, const Bytes &payload);

// One TCP connection that sent the UDP command and got the 0x00 reply.
class RelayClient
{
  public:
    struct Reply {
        sockaddr_storage from;
        Bytes data;
        size_t chunks; // stream chunks the frame was carried in
    };

    RelayClient(const std::string &host, uint16_t port, const std::string &psk, const std::string &user = "");
    ~RelayClient();
    RelayClient(const RelayClient &) = delete;
    RelayClient &operator=(const RelayClient &) = delete;

    // Connected, and the server answered the UDP command.
    bool ok() const { return ok_; }

    // Each frame goes out as exactly one chunk; all of them in one TCP write,
    // so a few small frames normally reach the server as one batch.
    bool send_frames(const std::vector<Bytes> &frames);
    bool send_frame(const Bytes &frame) { return send_frames({frame}); }

    // The next reply frame, whose datagram is expected to be `data_len` bytes
    // long (reply frames carry no length), or nothing on timeout or close.
    std::optional<Reply> read_reply(size_t data_len, int timeout_ms = 10000);

    // True once the server closed the connection (bounded wait).
    bool wait_closed(int timeout_ms = 10000);

  private:
    bool fill(int timeout_ms); // reads and decrypts more; false on timeout, close or failure

    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    vn_stream_cipher *encryptor_ = nullptr;
    vn_stream_cipher *decryptor_ = nullptr;
    Bytes plain_;                // decrypted, not yet consumed
    std::vector<size_t> chunks_; // end offsets in plain_ of the chunks it holds
};

// One client UDP socket talking to the server's QUIC proxy.
class QuicClient
{
  public:
    explicit QuicClient(const std::string &server_host, uint16_t server_port,
                        const std::string &local = "127.0.0.1");
    ~QuicClient();
    QuicClient(const QuicClient &) = delete;
    QuicClient &operator=(const QuicClient &) = delete;

    uint16_t local_port() const { return local_port_; }

    // The init datagram for host:port carrying `payload`, sealed with `psk`.
    static Bytes init_datagram(const std::string &psk, const std::string &host, uint16_t port,
                               const Bytes &payload, const std::string &user = "");

    bool send(const Bytes &datagram);
    // The next datagram and its source port, or nothing on timeout.
    std::optional<Bytes> receive(int timeout_ms = 10000, uint16_t *from_port = nullptr);

  private:
    int fd_ = -1;
    uint16_t local_port_ = 0;
    sockaddr_storage server_{};
};

class Process;

// Waits (bounded) until `needle` appears at least `n` times on the process's
// standard error: for rejections whose log line is their only visible sign.
bool wait_for_count(Process &process, const std::string &needle, size_t n, int timeout_ms = 10000);

// Caps the open-file limit of `pid` so that its next new descriptor fails
// (EMFILE), leaving room for `spare` more first. Returns the old limit, or -1.
long cap_descriptors(pid_t pid, int spare);
// Sets the open-file limit of `pid` back.
bool set_descriptor_limit(pid_t pid, long limit);

// A QUIC-looking packet (first byte 0xc0 | n, bit 0x40 set) carrying `text`.
Bytes quic_packet(const std::string &text);

// The usual set-up of a UDP relay or QUIC proxy test: an echo peer on
// 127.0.0.1, a server started with `options`, and one client of it. Tests take
// the parts apart with `auto &[echo, server, client] = path;`.
struct RelayPath {
    UdpEcho echo;
    Server server;
    RelayClient client;
    explicit RelayPath(ServerOptions options, const std::string &user = "");
    // The server serves and the client's tunnel became a relay.
    bool ready() const { return server.ready() && client.ok(); }
};

struct QuicPath {
    UdpEcho echo;
    Server server;
    QuicClient client;
    explicit QuicPath(ServerOptions options);
    bool ready() const { return server.ready(); }
};

} // namespace vt
