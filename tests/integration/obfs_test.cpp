// Obfuscated tunnels through the real server: bulk data both ways, several
// requests on one tunnel, and a first read that is not the expected framing.
#include "obfs/obfs.h"
#include "support/net.h"
#include "support/obfs_client_support.h"
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr uint8_t PING = 0;
constexpr uint8_t CONNECT_REUSE = 5;

// `type` configures the client and `setting` the server, so the two must select the same kind.
// `name` becomes the test's suffix.
struct Kind {
    const char *name;
    vn_obfs_type type;
    const char *setting;
    std::string wire_prefix_sent;     // what the client's first write starts with
    std::string wire_prefix_received; // what the server's first write starts with
};

// The TLS prefixes are given explicit lengths: the received one holds zero bytes, and built from a
// bare literal it would stop after three bytes.
const Kind k_kinds[] = {
    {"http", VN_OBFS_HTTP, "http", "POST / HTTP/1.1\r\nHost: cdn.example.test\r\n",
     "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1."},
    {"tls", VN_OBFS_TLS, "tls", std::string("\x16\x03\x01", 3),
     std::string("\x16\x03\x01\x00\x5B\x02\x00\x00\x57\x03\x03", 11)},
};

class ObfsTunnel : public testing::TestWithParam<Kind>
{
  protected:
    // A failed assertion here is fatal, so the test body is skipped when the server does not come
    // up.
    void SetUp() override
    {
        vt::ServerOptions o;
        o.args = {"-l", "verbose"};
        o.extra_lines = {std::string("obfs = ") + GetParam().setting};
        server = std::make_unique<vt::Server>(o);
        ASSERT_TRUE(server->ready());
    }

    // A client speaking this kind; `adapter` is left pointing at its obfuscator.
    std::unique_ptr<vt::TestClient> connect(vt::ObfsClientAdapter **adapter = nullptr)
    {
        auto obfs = std::make_unique<vt::ObfsClientAdapter>(GetParam().type, "cdn.example.test");
        // Taken before the move, which leaves `obfs` empty. The client then has ownership, so the
        // pointer must not be used after the client is gone.
        if (adapter)
            *adapter = obfs.get();
        return std::make_unique<vt::TestClient>(server->host(), server->port(), vt::TEST_PSK,
                                                std::move(obfs));
    }

    // Declared before `server`, so it is destroyed after it and outlives the server that relays to
    // it.
    vt::TcpPeer echo{vt::TcpPeer::Kind::Echo};
    std::unique_ptr<vt::Server> server;
};

// The same seed gives the same bytes on each run. Whole 8-byte words are filled and a remainder
// stays zero: n = 20 gets 16 random bytes and 4 zeros, while 16 MiB divides evenly.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        memcpy(&s[i], &v, 8);
    }
    return s;
}

TEST_P(ObfsTunnel, Echoes16MiBEachWayIntact)
{
    vt::ObfsClientAdapter *adapter = nullptr;
    auto client = connect(&adapter);
    ASSERT_TRUE(client->connected());
    const std::string data = random_bytes(16 << 20, 1);
    ASSERT_TRUE(client->send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", echo.port())));
    ASSERT_TRUE(client->send_bulk(data));
    auto reply = client->read_reply(60000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 0);
    std::string echoed;
    ASSERT_TRUE(client->read_exact(data.size(), echoed, 120000));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(echoed == data) << "echoed bytes differ";
    ASSERT_TRUE(client->send_eof());
    EXPECT_TRUE(client->read_eof(30000));
    // 16 << 20 is 16777216, so the log must count the payload alone, without framing or disguise.
    EXPECT_TRUE(server->process().wait_for_stderr(" -> 127.0.0.1. UP: 16777216. DOWN: 16777216"));

    // The bytes on the wire really wore the disguise.
    EXPECT_EQ(client->wire_sent().substr(0, GetParam().wire_prefix_sent.size()), GetParam().wire_prefix_sent);
    // If fewer bytes arrived than the prefix has, substr returns the short string and the
    // comparison fails instead of throwing.
    EXPECT_EQ(adapter->first_received().substr(0, GetParam().wire_prefix_received.size()),
              GetParam().wire_prefix_received);
    EXPECT_EQ(server->process().count_stderr("Obfs decode failed"), 0u);
}

TEST_P(ObfsTunnel, TunnelIsReusedAcrossRequests)
{
    auto client = connect();
    for (const std::string data : {"first request", "second", "third one"}) {
        SCOPED_TRACE(data);
        ASSERT_TRUE(client->send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", echo.port()) + data));
        auto reply = client->read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, 0);
        std::string echoed;
        ASSERT_TRUE(client->read_exact(data.size(), echoed));
        EXPECT_EQ(echoed, data);
        ASSERT_TRUE(client->send_eof());
        // The end of this reply has to be consumed before the next request, or the next read_reply
        // would meet leftovers of this one.
        EXPECT_TRUE(client->read_eof());
    }
    // One client tunnel, yet three connections at the peer: each request opens its own.
    EXPECT_TRUE(echo.wait_for_connections(3));
    ASSERT_TRUE(client->send(vt::TestClient::request(PING)));
    auto pong = client->read_reply();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, 1);
}

// Connects, sends `bytes` in one write and collects everything the server
// sends until it closes; `closed` tells whether it did within the time.
std::string send_raw_until_closed(const std::string &host, uint16_t port, const std::string &bytes,
                                  bool &closed)
{
    // Set first, so a failed connect, a short send or a timeout all report false.
    closed = false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        for (int round = 0; round < 1000; round++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                break;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // A reset counts as closed just like an orderly end, since either way the server has
            // dropped the connection.
            if (n <= 0) {
                closed = true;
                break;
            }
            received.append(buf, n);
        }
    }
    close(fd);
    return received;
}

TEST_P(ObfsTunnel, MalformedFirstReadClosesWithoutReply)
{
    std::string hello_shape(200, '\0');
    hello_shape[0] = 0x16;
    hello_shape[139] = 0x23;
    std::vector<std::string> bad_reads;
    if (GetParam().type == VN_OBFS_HTTP) {
        bad_reads = {"GET / HTTP/1.1\r\nHost: a\r\n", "abc"};
    } else {
        // Each variant departs from the 200-byte shape in one respect: byte 0, byte 139, or the
        // length, where the 142-byte cut still includes both marked bytes.
        std::string wrong_type = hello_shape, wrong_extension = hello_shape;
        wrong_type[0] = 0x15;
        wrong_extension[139] = 0x00;
        bad_reads = {wrong_type, wrong_extension, hello_shape.substr(0, 142)};
    }
    size_t expected_lines = 0;
    for (const std::string &bad : bad_reads) {
        SCOPED_TRACE(bad.size());
        bool closed = false;
        std::string reply = send_raw_until_closed(server->host(), server->port(), bad, closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(reply.size(), 0u);
        expected_lines++;
        EXPECT_TRUE(server->process().wait_for_stderr("Obfs decode failed, from: 127.0.0.1"));
        // An exact count: after the n-th bad read there must be n lines, one per connection.
        EXPECT_EQ(server->process().count_stderr("Obfs decode failed, from: 127.0.0.1"), expected_lines);
    }
    // The server goes on serving obfuscated tunnels.
    auto client = connect();
    ASSERT_TRUE(client->send(vt::TestClient::request(PING)));
    auto pong = client->read_reply();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, 1);
}

// The suffix may hold only letters, digits and underscores, so a new row's `name` must too, and be
// unique. The first row gives names ending in "/http".
INSTANTIATE_TEST_SUITE_P(Kinds, ObfsTunnel, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<Kind> &p) { return std::string(p.param.name); });

} // namespace
