// Blocking clients for the UDP relay and the QUIC proxy.
#include "support/udp_clients.h"

#include "crypto/stream_cipher.h"
#include "support/process.h"
#include "wire/quic_init.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sodium.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace vt
{

namespace
{

using Clock = std::chrono::steady_clock;

// Time left until `deadline` in whole milliseconds, never below 0: poll takes a negative timeout
// as "wait forever", so a deadline that has passed must give 0.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A blocking send may take only part of the data, so this loops until all of it is accepted. False
// can mean that a leading part already went out. MSG_NOSIGNAL turns a write to a closed peer into
// an error instead of a SIGPIPE that would end the test program.
bool write_all(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// bind, connect and sendto want the size that fits the family, not that of sockaddr_storage.
// Families other than AF_INET are taken as IPv6, which holds for addresses from make_address.
socklen_t address_length(const sockaddr_storage &ss)
{
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

} // namespace

sockaddr_storage make_address(const std::string &host, uint16_t port)
{
    sockaddr_storage ss{};
    // A colon occurs in IPv6 text but not in dotted IPv4, so it picks the family. inet_pton
    // resolves no names: "localhost" throws.
    if (host.find(':') == std::string::npos) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1)
            throw std::runtime_error("bad address " + host);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1)
            throw std::runtime_error("bad address " + host);
    }
    return ss;
}

Bytes frame_to(const std::string &host, uint16_t port, const Bytes &payload)
{
    Bytes frame;
    sockaddr_storage dest = make_address(host, port);
    // EXPECT_TRUE records the failure and goes on, so the caller still gets a frame back, whatever
    // it holds by then.
    EXPECT_TRUE(vn_udp_frame_to_addr(reinterpret_cast<sockaddr *>(&dest), payload, frame));
    return frame;
}

Bytes frame_to_name(const std::string &name, uint16_t port, const Bytes &payload)
{
    Bytes frame;
    EXPECT_TRUE(vn_udp_frame_to_host(name, port, payload, frame));
    return frame;
}

// Connects, sends the UDP request and waits for the reply byte. The early returns leave ok_ false,
// so a test checks ok() before it relies on the client.
RelayClient::RelayClient(const std::string &host, uint16_t port, const std::string &psk,
                         const std::string &user)
{
    if (sodium_init() < 0)
        return;
    sockaddr_storage server = make_address(host, port);
    fd_ = socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&server), address_length(server)) != 0)
        return;
    int one = 1;
    // Small writes leave at once instead of waiting for the acknowledgement of earlier ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A large segment size keeps every frame of the tests in one chunk.
    encryptor_ = vn_stream_cipher_new(psk.c_str(), 65535);
    // One cipher per direction: each has its own stream state, so sending never disturbs
    // decryption.
    decryptor_ = vn_stream_cipher_new(psk.c_str(), 65535);

    // The user's length goes into one byte, so a name must not be longer than 255 bytes. For "ab"
    // the request is 1, 6, 2, 'a', 'b'.
    Bytes request{1, 6, static_cast<uint8_t>(user.size())};
    request.insert(request.end(), user.begin(), user.end());
    if (!send_frames({request}))
        return;
    // The reply byte is the whole first write of the server.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // One deadline covers all rounds. A round may add no plaintext when only part of a chunk has
    // arrived.
    while (plain_.empty())
        if (!fill(remaining_ms(deadline)))
            return;
    // The reply byte is taken off whether it means success or not, and the chunk ends move with
    // it. If a 9-byte chunk arrived together with the reply, the ends {1, 10} become {0, 9}; the 0
    // is an emptied chunk and is dropped, so read_reply does not count it for the first frame.
    ok_ = plain_[0] == 0x00;
    plain_.erase(plain_.begin());
    for (auto &end : chunks_)
        end -= 1;
    if (!chunks_.empty() && chunks_.front() == 0)
        chunks_.erase(chunks_.begin());
}

RelayClient::~RelayClient()
{
    if (fd_ >= 0)
        close(fd_);
    vn_stream_cipher_free(encryptor_);
    vn_stream_cipher_free(decryptor_);
}

bool RelayClient::send_frames(const std::vector<Bytes> &frames)
{
    // A constructor that returned early may have left no socket or no cipher.
    if (fd_ < 0 || !encryptor_)
        return false;
    Bytes wire;
    // All frames are sealed before the first byte is sent, so a seal that fails sends none of the
    // batch. Each seal hands over a malloc'd block, which is copied and freed here.
    for (const auto &frame : frames) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_seal_chunk(encryptor_, frame.data(), frame.size(), &out, &out_len) != 0)
            return false;
        wire.insert(wire.end(), out, out + out_len);
        free(out);
    }
    return write_all(fd_, wire.data(), wire.size());
}

// Does one poll and one recv, then decrypts all that the bytes allow. True means that bytes were
// taken in, not that plain_ grew, so callers test plain_ again in a loop.
bool RelayClient::fill(int timeout_ms)
{
    if (closed_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    // Being static, the 256 KiB stay off the stack, but all clients share them: fill must not run
    // in two threads at once.
    static uint8_t buf[262144];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly end and a negative value an error such as a reset; both count as closed.
    // Bytes already in plain_ stay readable.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    const uint8_t *input = buf;
    uint64_t input_len = static_cast<uint64_t>(n);
    // The first pass feeds the received bytes, later ones feed none and only work on what the
    // cipher still holds. Another pass is needed when decryption stopped at a zero chunk with
    // input left behind it; without it those bytes would wait for the next recv.
    for (;;) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        int32_t count = 0;
        int32_t *lengths = nullptr;
        vn_encrypt_result r =
            vn_stream_cipher_decrypt(decryptor_, input, input_len, &out, &out_len, &count, &lengths);
        // A stream that fails to decrypt cannot be continued, so it is marked closed. wait_closed
        // then returns true as well.
        if (r == VN_ENCRYPT_RESULT_FAILED) {
            closed_ = true;
            return false;
        }
        // Turns chunk lengths into end offsets in plain_: with 10 bytes held, lengths 5 and 7 are
        // stored as 15 and 22.
        size_t end = plain_.size();
        for (int32_t i = 0; i < count; i++) {
            end += static_cast<size_t>(lengths[i]);
            chunks_.push_back(end);
        }
        if (out)
            plain_.insert(plain_.end(), out, out + out_len);
        free(out);
        free(lengths);
        input_len = 0;
        if (r != VN_ENCRYPT_RESULT_ZERO_CHUNK || vn_stream_cipher_rx_empty(decryptor_))
            break;
    }
    return true;
}

// Nothing is consumed until a whole frame has been parsed, so after a timeout the bytes stay and a
// later call can go on with them.
std::optional<RelayClient::Reply> RelayClient::read_reply(size_t data_len, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (plain_.empty())
        if (!fill(remaining_ms(deadline)))
            return std::nullopt;
    // The first byte decides the header size: for `data_len` 5 a frame is 12 bytes if it is 4,
    // else 24. A wrong `data_len` would cut the stream in the wrong place.
    size_t frame_len = (plain_[0] == 4 ? 7 : 19) + data_len;
    while (plain_.size() < frame_len)
        if (!fill(remaining_ms(deadline)))
            return std::nullopt;

    vn_udp_reply parsed;
    if (!vn_udp_reply_parse(std::span<const uint8_t>(plain_.data(), frame_len), parsed))
        return std::nullopt;
    // The data is copied out before the erase below, which shifts the bytes of plain_.
    Reply reply{parsed.from, Bytes(parsed.data.begin(), parsed.data.end()), 0};
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<long>(frame_len));
    std::vector<size_t> rest;
    // Chunks that end within the frame are counted, later ends are rebased. With a 12-byte frame,
    // the ends {5, 12, 20} give 2 chunks and leave {8}. A chunk that runs past the frame is not
    // counted for it.
    for (size_t end : chunks_) {
        if (end <= frame_len)
            reply.chunks++;
        else
            rest.push_back(end - frame_len);
    }
    chunks_ = std::move(rest);
    return reply;
}

// Keeps reading, since the close shows only after the data before it; that data is added to
// plain_.
bool RelayClient::wait_closed(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_) {
        int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        fill(left);
    }
    return true;
}

QuicClient::QuicClient(const std::string &server_host, uint16_t server_port, const std::string &local)
{
    server_ = make_address(server_host, server_port);
    // Port 0 lets the kernel choose a free port; getsockname below reads it back for local_port().
    sockaddr_storage me = make_address(local, 0);
    fd_ = socket(me.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&me), address_length(me)) != 0)
        throw std::runtime_error("cannot bind a client UDP socket");
    socklen_t len = sizeof me;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&me), &len);
    local_port_ = ntohs(me.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&me)->sin_port
                                                : reinterpret_cast<sockaddr_in6 *>(&me)->sin6_port);
}

QuicClient::~QuicClient()
{
    if (fd_ >= 0)
        close(fd_);
}

Bytes QuicClient::init_datagram(const std::string &psk, const std::string &host, uint16_t port,
                                const Bytes &payload, const std::string &user)
{
    // This is static and may run before any other libsodium user, so it initialises the library
    // itself. Repeated calls are harmless.
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init");
    Bytes out;
    if (!vn_quic_init_datagram(psk.c_str(), user, host, port, payload, out))
        throw std::runtime_error("cannot build an init datagram");
    return out;
}

bool QuicClient::send(const Bytes &datagram)
{
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&server_),
                  address_length(server_)) == static_cast<ssize_t>(datagram.size());
}

std::optional<Bytes> QuicClient::receive(int timeout_ms, uint16_t *from_port)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short.
    Bytes buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    // Only negative is a failure: an empty datagram gives 0 and comes back as an empty vector.
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from_port)
        *from_port = ntohs(from.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&from)->sin_port
                                                     : reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port);
    return buf;
}

bool wait_for_count(Process &process, const std::string &needle, size_t n, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The count is checked before the clock, so even a timeout of 0 gets one look.
    while (process.count_stderr(needle) < n) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

long cap_descriptors(pid_t pid, int spare)
{
    std::set<int> open;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        open.insert(std::stoi(entry.path().filename().string()));
    // New descriptors take the lowest free numbers: allow exactly `spare` of them.
    int fd = 0;
    // Walks up from 0 and stops at the free number after `spare` others. With 0, 1, 2 and 5 open
    // and `spare` 1, 3 is allowed and the limit becomes 4. Descriptor 5 stays open, as a limit
    // only affects new ones.
    for (int left = spare;; fd++) {
        if (open.count(fd))
            continue;
        if (left-- == 0)
            break;
    }
    rlimit old{};
    rlimit capped{static_cast<rlim_t>(fd), static_cast<rlim_t>(fd)};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
        return -1;
    // The hard limit stays as it was: an unprivileged process could not raise it again, and
    // set_descriptor_limit has to restore the soft one.
    capped.rlim_max = old.rlim_max;
    if (prlimit(pid, RLIMIT_NOFILE, &capped, nullptr) != 0)
        return -1;
    return static_cast<long>(old.rlim_cur);
}

bool set_descriptor_limit(pid_t pid, long limit)
{
    rlimit old{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
        return false;
    rlimit next{static_cast<rlim_t>(limit), old.rlim_max};
    return prlimit(pid, RLIMIT_NOFILE, &next, nullptr) == 0;
}

Bytes quic_packet(const std::string &text)
{
    Bytes out{0xc1};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Members are built in declaration order, so the server exists before the client asks for its host
// and port. They are destroyed in reverse, the client first.
RelayPath::RelayPath(ServerOptions options, const std::string &user)
    : echo("127.0.0.1"), server(std::move(options)), client(server.host(), server.port(), TEST_PSK, user)
{
}

QuicPath::QuicPath(ServerOptions options)
    : echo("127.0.0.1"), server(std::move(options)), client(server.host(), server.port())
{
}

} // namespace vt
