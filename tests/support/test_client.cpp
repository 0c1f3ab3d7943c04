// Blocking test client over the client protocol code.
#include "support/test_client.h"

#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{

using clock_type = std::chrono::steady_clock;

// Drives one tunnel connection from a test, with blocking calls built on a non-blocking socket.
// Outgoing text passes through seal() into the queue out_, which flush() drains. Incoming bytes go
// from pump() to on_wire(), which decodes them and has the tunnel append plain text to plain_ and
// end markers to eofs_. The read functions take from plain_ at consumed_ and do not read past the
// first unread marker. Sending also pumps, so replies can pile up before a test asks for them.
static int remaining_ms(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    // Kept at 0 or above, because poll() takes a negative timeout as no limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Callbacks for the tunnel decoder; context is the TestClient that on_wire() puts in the sink. An
// end marker is stored as the length of plain_ when it arrives: after "hello" it is 5, so the data
// before it and after it stay apart.
struct ClientSink {
    static void on_data(void *context, const uint8_t *data, uint64_t len)
    {
        static_cast<TestClient *>(context)->plain_.append(reinterpret_cast<const char *>(data), len);
    }
    static void on_eof(void *context)
    {
        auto *client = static_cast<TestClient *>(context);
        client->eofs_.push_back(client->plain_.size());
    }
};

// Any failure returns before fd_ and tunnel_ are assigned. Addresses must be numeric, so no name
// lookup takes place.
TestClient::TestClient(const std::string &host, uint16_t port, const std::string &psk,
                       std::unique_ptr<ClientObfuscator> obfs, const std::string &source)
    : obfs_(std::move(obfs))
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0)
        return;
    int fd = socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !source.empty()) {
        addrinfo *local = nullptr;
        // The source address must be of the same family as the target, or bind() would fail. Port
        // "0" lets the kernel choose the local port.
        hints.ai_family = result->ai_family;
        if (getaddrinfo(source.c_str(), "0", &hints, &local) != 0 ||
            bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (local != nullptr)
            freeaddrinfo(local);
    }
    if (fd >= 0 && connect(fd, result->ai_addr, result->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(result);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int mss = 0;
    socklen_t mss_len = sizeof mss;
    uint16_t segment = 1460;
    // Read after connecting, because the segment size is settled with the peer in the handshake.
    // 1460 stands in when it cannot be read.
    if (getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &mss_len) == 0 && mss > 0)
        segment = static_cast<uint16_t>(mss);
    // Set only now, so that connect() above could simply block. From here on send() and recv()
    // must return at once, since pump() reads until nothing is left.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    tunnel_ = vn_client_tunnel_new(psk.c_str(), segment);
}

TestClient::~TestClient()
{
    close();
    vn_client_tunnel_free(tunnel_);
}

void TestClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the socket as gone, so a second close() does nothing. Text already decoded can still
    // be read.
    fd_ = -1;
}

std::string TestClient::request(uint8_t command, const std::string &host, uint16_t port,
                                const std::string &user)
{
    uint8_t header[VN_REQUEST_MAX];
    int64_t size = vn_client_encode_request(static_cast<vn_command>(command), user.c_str(), host.c_str(),
                                            port, header, sizeof header);
    // An encoding failure gives an empty string, which carries no request at all.
    if (size < 0)
        return {};
    return std::string(reinterpret_cast<const char *>(header), static_cast<size_t>(size));
}

std::string TestClient::seal(const std::string &plain, bool eof)
{
    std::string wire;
    auto seal_one = [&](const std::string &piece) {
        uint8_t *block = nullptr;
        uint64_t block_len = 0;
        if (vn_client_tunnel_encrypt(tunnel_, reinterpret_cast<const uint8_t *>(piece.data()), piece.size(),
                                     &block, &block_len) != 0)
            return;
        std::string bytes(reinterpret_cast<const char *>(block), block_len);
        free(block);
        wire += obfs_ ? obfs_->encode(bytes) : bytes;
    };
    // An empty block is what marks the end of the stream, so empty text must not be sealed unless
    // eof asks for it.
    if (!plain.empty())
        seal_one(plain);
    if (eof)
        seal_one("");
    return wire;
}

bool TestClient::send(const std::string &plain, bool eof, int timeout_ms)
{
    return send_raw(seal(plain, eof), timeout_ms);
}

bool TestClient::send_raw(const std::string &wire, int timeout_ms)
{
    if (fd_ < 0)
        return false;
    // Records what was queued, whether or not the flush succeeds. send_bulk() does not add to this
    // record.
    wire_sent_ += wire;
    out_ += wire;
    return flush(timeout_ms);
}

bool TestClient::send_bulk(const std::string &plain, size_t piece, int timeout_ms)
{
    // One deadline covers all pieces. piece must be above 0, or the loop would not advance.
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t at = 0; at < plain.size(); at += piece) {
        out_ += seal(plain.substr(at, piece));
        // Keep the queue short so the stream state's timing follows the sends.
        if (out_.size() - out_sent_ > 4 * piece && !flush(remaining_ms(deadline)))
            return false;
    }
    return flush(remaining_ms(deadline));
}

bool TestClient::flush(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (out_sent_ < out_.size()) {
        // On failure the unsent rest stays in out_ and out_sent_ keeps its place, so a later flush
        // continues at the same byte.
        if (fd_ < 0 || peer_closed_)
            return false;
        ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
        if (n > 0) {
            out_sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Reads while waiting for room to write. If both sides only wrote, an echoing peer would
        // fill its buffers, stop reading, and neither side could go on. A wait that ends early is
        // tried again until the deadline.
        if (!pump(remaining_ms(deadline), true) && remaining_ms(deadline) == 0)
            return false;
    }
    out_.clear();
    out_sent_ = 0;
    return true;
}

bool TestClient::pump(int timeout_ms, bool want_write)
{
    // After the peer has closed there is nothing left to read, and poll() would report the socket
    // ready again at once.
    if (fd_ < 0 || (peer_closed_ && !want_write))
        return false;
    pollfd p{fd_, static_cast<short>(peer_closed_ ? 0 : POLLIN), 0};
    if (want_write)
        p.events |= POLLOUT;
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0)
        return false;
    if (peer_closed_)
        return true;
    char buf[65536];
    // At most 64 reads of 64 KiB, 4 MiB in all, so that a fast sender cannot keep the caller from
    // checking its deadline. The rest waits in the socket for the next call.
    for (int rounds = 0; rounds < 64; ++rounds) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            on_wire(buf, static_cast<size_t>(n));
            continue;
        }
        // End of stream and hard errors such as a reset both count as closed. Running out of data
        // or an interrupted call does not.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            peer_closed_ = true;
        break;
    }
    return true;
}

void TestClient::on_wire(const char *data, size_t len)
{
    // A decoding failure is final: later bytes would be out of step with the stream, so they are
    // dropped.
    if (failed_)
        return;
    // Declared outside the branch because data points into it until the tunnel has been fed.
    std::string stream;
    if (obfs_) {
        if (!obfs_->decode(std::string(data, len), stream)) {
            failed_ = true;
            return;
        }
        data = stream.data();
        len = stream.size();
    }
    // Drop what the test has read already; marker positions move with it.
    if (consumed_ == plain_.size() && consumed_ != 0) {
        // No marker can lie before consumed_, since reads stop at the first one. With all text
        // read, the markers left are at the end: five bytes read and a marker at 5 become an empty
        // buffer and a marker at 0.
        for (size_t &at : eofs_)
            at -= consumed_;
        plain_.clear();
        consumed_ = 0;
    }
    vn_client_stream_sink sink{this, ClientSink::on_data, ClientSink::on_eof};
    if (vn_client_tunnel_feed(tunnel_, reinterpret_cast<const uint8_t *>(data), len, &sink) != 0)
        failed_ = true;
}

size_t TestClient::unread_eofs() const
{
    return eofs_.size();
}

bool TestClient::next_is_eof() const
{
    // True only when all text before the marker has been read.
    return !eofs_.empty() && eofs_.front() == consumed_;
}

std::optional<Reply> TestClient::read_reply(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Text after an end marker belongs to what follows it, so the decoder is shown only the
        // part before.
        size_t limit = eofs_.empty() ? plain_.size() : eofs_.front();
        vn_client_reply reply{};
        auto result = vn_client_decode_reply(reinterpret_cast<const uint8_t *>(plain_.data()) + consumed_,
                                             limit - consumed_, &reply);
        // Decoding comes before the failure checks, so a reply that arrived complete is returned
        // even if the stream broke afterwards. consumed_ moves only for a whole reply.
        if (result == VN_CLIENT_REPLY_OK) {
            consumed_ += reply.size;
            Reply r;
            r.type = reply.type;
            if (reply.type == VN_REPLY_ERROR) {
                r.code = reply.code;
                r.message.assign(reply.message, reply.message_len);
            }
            return r;
        }
        if (result == VN_CLIENT_REPLY_INVALID || failed_ || next_is_eof())
            return std::nullopt;
        if (!pump(remaining_ms(deadline), false))
            return std::nullopt;
    }
}

bool TestClient::read_exact(size_t n, std::string &out, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t limit = eofs_.empty() ? plain_.size() : eofs_.front();
        if (limit - consumed_ >= n) {
            out.assign(plain_, consumed_, n);
            consumed_ += n;
            return true;
        }
        // A marker ahead of the nth byte means the text can no longer become long enough. Nothing
        // is consumed: with "hello" and a marker at 5, asking for 6 fails and the five bytes stay
        // readable.
        if (failed_ || !eofs_.empty())
            return false;
        if (!pump(remaining_ms(deadline), false))
            return false;
    }
}

bool TestClient::read_eof(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!eofs_.empty()) {
            // Unread text before the marker is a failure, not something to skip. Each call takes
            // one marker, so two in a row need two calls.
            if (eofs_.front() != consumed_)
                return false;
            eofs_.erase(eofs_.begin());
            return true;
        }
        if (failed_ || unread() != 0)
            return false;
        if (!pump(remaining_ms(deadline), false))
            return false;
    }
}

bool TestClient::wait_closed(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!peer_closed_) {
        // pump() may return early without a close, so only an expired deadline ends the wait. Text
        // that arrives meanwhile is kept for reading.
        if (!pump(remaining_ms(deadline), false) && remaining_ms(deadline) == 0)
            return false;
        // Without this check a client that is closed itself would spin until the deadline, as
        // pump() then returns at once.
        if (fd_ < 0)
            return false;
    }
    return true;
}

void expect_relay(TestClient &client, uint8_t command, uint16_t port, const std::string &data)
{
    ASSERT_TRUE(client.send(TestClient::request(command, "127.0.0.1", port) + data));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 0);
    std::string echoed;
    ASSERT_TRUE(client.read_exact(data.size(), echoed));
    EXPECT_EQ(echoed, data);
}

} // namespace vt
