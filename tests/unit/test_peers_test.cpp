// The shared test peers and DNS servers behave as the tests that use them expect.
#include "support/dns.h"
#include "support/peers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Drives each test peer and DNS server from the client's side over plain blocking sockets, then
// compares what the client saw with what the peer counted. addr_of turns a literal address into a
// sockaddr and its length, shared by the TCP connect helper, the UDP echo test and the DNS query
// helper. TCP tests connect with connect_tcp, and those that check received bytes drain the socket
// with read_all; DNS tests go through ask, which builds one query by hand and reduces the answer
// to two numbers. Receive timeouts bound the waiting, so silence becomes a result that a test can
// check.
sockaddr_storage addr_of(const std::string &host, uint16_t port, socklen_t &len)
{
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // inet_pton gives 1 only for a valid IPv4 literal, so "::1" falls through to the IPv6 branch.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else {
        inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    }
    return ss;
}

// Blocking TCP connect with a receive timeout, so a broken peer fails the test instead of hanging it.
int connect_tcp(const std::string &host, uint16_t port)
{
    socklen_t len;
    sockaddr_storage ss = addr_of(host, port, len);
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // close may overwrite errno, and RefusedPortRefuses reads the connect error after this
        // function has returned.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Reads until end of stream or an error; `err` gets errno of a failed read (0 on a clean end).
std::string read_all(int fd, int &err)
{
    std::string out;
    char buf[4096];
    err = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return out;
        // A receive timeout also ends here, as EAGAIN, so a peer that never closes shows up as a
        // non-zero err. Bytes read before the failure are still returned.
        if (n < 0) {
            err = errno;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(TcpPeerTest, EchoReturnsBytesAndEndsAfterClient)
{
    vt::TcpPeer peer(vt::TcpPeer::Kind::Echo);
    int fd = connect_tcp("127.0.0.1", peer.port());
    ASSERT_GE(fd, 0);
    std::string data(200000, 'x');
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats (0, 7, 14, ...,
    // and 37 * 7 = 259 wraps to 3). Lost or swapped bytes then show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // Small enough to fit the socket buffers both ways, so writing all first cannot deadlock.
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // Closes only the sending direction: the peer sees the end of the input while its echo can
    // still come back. Without it read_all would wait for an end that the peer has no reason to
    // send.
    shutdown(fd, SHUT_WR);
    int err;
    EXPECT_EQ(read_all(fd, err), data);
    EXPECT_EQ(err, 0);
    close(fd);
    EXPECT_TRUE(peer.wait_for_client_eofs(1));
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(peer.bytes_received(), data.size());
}

TEST(TcpPeerTest, ScriptedEndings)
{
    struct Case {
        vt::TcpPeer::Kind kind;
        std::string expect;
        int expect_err;
    } cases[] = {
        {vt::TcpPeer::Kind::SendThenClose, "payload-1", 0},
        {vt::TcpPeer::Kind::CloseWithoutSending, "", 0},
        {vt::TcpPeer::Kind::ResetAfterSending, "payload-1", ECONNRESET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        vt::TcpPeer peer(c.kind, "127.0.0.1", "payload-1");
        int fd = connect_tcp("127.0.0.1", peer.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(peer.wait_for_connections(1));
        if (c.kind == vt::TcpPeer::Kind::ResetAfterSending) {
            // Let the reset arrive before reading, so the read meets it after the data.
            pollfd p{fd, POLLRDHUP, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
        }
        int err;
        std::string got = read_all(fd, err);
        EXPECT_EQ(err, c.expect_err);
        // TCP does not promise delivery of data that is followed by a reset, so the payload is
        // compared only for the orderly endings.
        if (c.expect_err == 0) {
            EXPECT_EQ(got, c.expect);
        }
        close(fd);
    }
}

TEST(TcpPeerTest, SlowReaderHoldsBytesUntilResumed)
{
    vt::TcpPeer peer(vt::TcpPeer::Kind::SlowReader, "::1");
    int fd = connect_tcp("::1", peer.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(peer.wait_for_connections(1));
    // While paused the sender fills the buffers and would block.
    std::string block(65536, 'a');
    size_t sent = 0;
    for (int i = 0; i < 1000; ++i) {
        // The socket itself is blocking; MSG_DONTWAIT makes just this call return EAGAIN on full
        // buffers. A send may also take part of the block, so the sum uses n, not the block size.
        ssize_t n = send(fd, block.data(), block.size(), MSG_DONTWAIT);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // The bound is 1000 * 65536 = 65536000 bytes, reached only if each send took its whole block.
    // Falling short shows that the paused peer pushed back.
    EXPECT_LT(sent, 1000u * block.size());
    EXPECT_EQ(peer.bytes_received(), 0u);
    peer.resume_reading();
    EXPECT_TRUE(peer.wait_for_bytes(sent));
    close(fd);
    EXPECT_TRUE(peer.wait_for_client_eofs(1));
}

TEST(TcpPeerTest, RefusedPortRefuses)
{
    int fd = connect_tcp("127.0.0.1", vt::refused_port());
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(UdpEchoTest, EchoesOnBothFamilies)
{
    for (std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        vt::UdpEcho echo(host);
        socklen_t len;
        sockaddr_storage ss = addr_of(host, echo.port(), len);
        int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(sendto(fd, "ping-1", 6, 0, reinterpret_cast<sockaddr *>(&ss), len), 6);
        // Larger than the six bytes sent, so an echo with extra bytes fails the length check
        // instead of being cut to fit.
        char buf[16];
        ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 6);
        EXPECT_EQ(std::string(buf, 6), "ping-1");
        EXPECT_EQ(echo.datagrams(), 1u);
        close(fd);
    }
}

// Sends an A or AAAA query and returns {rcode, answer count}, or {-1, -1} without an answer.
std::pair<int, int> ask(const std::string &server, const std::string &name, uint16_t qtype,
                        int timeout_s = 10)
{
    // The 12-byte DNS header: an id, flags asking for recursion, one question and no other
    // records.
    std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Writes each label behind its length: "a.test" becomes 1 'a' 4 't' 'e' 's' 't', and start
    // then stands at 7, past the size of 6, which ends the loop. A trailing dot would add an empty
    // label, so names come without one.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    // The zero-length root label ends the name, then come the type and class 1 (IN), high byte
    // first. The type's high byte is fixed at 0, so qtype must stay below 256; the tests use 1 (A)
    // and 28 (AAAA).
    q.insert(q.end(), {0, 0, static_cast<uint8_t>(qtype), 0, 1});
    socklen_t len;
    sockaddr_storage ss = addr_of(server, 53, len);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&ss), len);
    uint8_t buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    // Covers both a timeout, where n is -1, and a reply too short to hold a DNS header.
    if (n < 12)
        return {-1, -1};
    // The rcode is the low four bits of the fourth byte, and the answer count is a 16-bit number
    // with its high byte first: 0, 1 gives 1.
    return {buf[3] & 0x0f, (buf[6] << 8) | buf[7]};
}

TEST(DnsServersTest, DnsmasqAnswersRecordsAndNxdomain)
{
    vt::Dnsmasq a({{"a.test", "127.0.0.1"}, {"v6only.test", "::1"}});
    vt::Dnsmasq b({{"a.test", "127.0.0.1"}});
    // Both servers run at once and are asked on port 53, so only their addresses tell them apart.
    EXPECT_NE(a.address(), b.address());
    EXPECT_EQ(ask(a.address(), "a.test", 1), std::make_pair(0, 1));
    EXPECT_EQ(ask(a.address(), "v6only.test", 28), std::make_pair(0, 1));
    EXPECT_EQ(ask(a.address(), "missing.test", 1).first, 3);
    EXPECT_EQ(ask(b.address(), "a.test", 1), std::make_pair(0, 1));
}

TEST(DnsServersTest, SilentDnsSwallowsQueries)
{
    vt::SilentDns silent;
    // The one-second timeout keeps this test short, since here running into it is the expected
    // result.
    EXPECT_EQ(ask(silent.address(), "a.test", 1, 1), std::make_pair(-1, -1));
    // A missing server would time out just the same; this shows that the query did arrive.
    EXPECT_TRUE(silent.wait_for_queries(1));
}

TEST(DnsServersTest, DelayedDnsAnswersAfterDelay)
{
    vt::DelayedDns delayed({{"slow.test", "127.0.0.1"}, {"slow6.test", "::1"}}, 200);
    EXPECT_EQ(ask(delayed.address(), "slow.test", 1), std::make_pair(0, 1));
    EXPECT_EQ(ask(delayed.address(), "slow6.test", 28), std::make_pair(0, 1));
    // The name exists but has only an IPv6 record, so an A query gets rcode 0 with no answers,
    // unlike the unknown name below, which gets 3 (NXDOMAIN).
    EXPECT_EQ(ask(delayed.address(), "slow6.test", 1), std::make_pair(0, 0));
    EXPECT_EQ(ask(delayed.address(), "other.test", 1).first, 3);
    EXPECT_EQ(delayed.queries(), 4u);
}

} // namespace
