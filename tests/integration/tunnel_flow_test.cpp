// Flow control: a destination that stops reading holds the client back instead
// of filling the server's memory, a client that stops reading holds the
// destination back, and nothing is lost once they read again.
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

constexpr uint8_t CONNECT = 1;
constexpr uint8_t CONNECT_REUSE = 5;
constexpr size_t TOTAL = static_cast<size_t>(256) << 20;
constexpr size_t PIECE = 256 << 10;

// The server's memory after one small relayed exchange has warmed its allocator.
long warm_rss_kib(vt::Server &server)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::TestClient warm(server.host(), server.port());
    std::string back;
    if (!warm.send(vt::TestClient::request(CONNECT, "127.0.0.1", echo.port()) + "warm") ||
        !warm.read_reply().has_value() || !warm.read_exact(4, back))
        return -1;
    return server.rss_kib();
}

TEST(TunnelFlow, StalledDestinationBoundsServerMemoryAndEverythingArrives)
{
    vt::limit_sanitizer_quarantine();
    vt::TcpPeer sink(vt::TcpPeer::Kind::SlowReader);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    long idle_kib = warm_rss_kib(server);
    ASSERT_GT(idle_kib, 0);

    std::atomic<size_t> sent{0};
    std::atomic<bool> ok{true};
    std::thread sender([&] {
        vt::TestClient client(server.host(), server.port());
        std::string piece(PIECE, '\0');
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        if (!client.send(vt::TestClient::request(CONNECT, "127.0.0.1", sink.port()))) {
            ok = false;
            return;
        }
        for (size_t at = 0; at < TOTAL; at += PIECE) {
            for (size_t i = 0; i < PIECE; i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                memcpy(&piece[i], &x, 8);
            }
            if (!client.send(piece, false, 600000)) {
                ok = false;
                return;
            }
            sent += PIECE;
        }
        // Keep the tunnel open until the destination has read everything.
        sink.wait_for_bytes(TOTAL, 600000);
    });

    // Wait until the stalled destination holds the sender back: progress stops.
    size_t last = 0;
    int still = 0;
    for (int i = 0; i < 600 && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t now = sent.load();
        still = (now == last && now > 0) ? still + 1 : 0;
        last = now;
    }
    EXPECT_LT(sent.load(), TOTAL) << "the sender was never held back";
    long held_kib = server.rss_kib();
    std::printf("server RSS: idle %ld KiB, destination stalled %ld KiB, %zu MiB sent\n", idle_kib, held_kib,
                sent.load() >> 20);
    EXPECT_LT(held_kib, idle_kib + 8L * 1024)
        << "idle " << idle_kib << " KiB, while held " << held_kib << " KiB";
    EXPECT_EQ(sink.bytes_received(), 0u);

    sink.resume_reading();
    EXPECT_TRUE(sink.wait_for_bytes(TOTAL, 600000));
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(sink.bytes_received(), TOTAL);
}

// The server → client direction: the destination sends far more than the
// socket buffers hold while the client reads nothing. The server's writes to
// the client then stop completing at once, so it must stop reading the
// destination; when the client reads again the stream is complete and in order.
TEST(TunnelFlow, StalledClientBoundsServerMemoryAndEverythingArrives)
{
    vt::limit_sanitizer_quarantine();
    std::string payload(static_cast<size_t>(64) << 20, '\0');
    uint64_t x = 0x2545f4914f6cdd1dULL;
    for (size_t i = 0; i < payload.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(&payload[i], &x, 8);
    }
    vt::TcpPeer source(vt::TcpPeer::Kind::SendThenClose, "127.0.0.1", payload);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    long idle_kib = warm_rss_kib(server);
    ASSERT_GT(idle_kib, 0);

    vt::TestClient client(server.host(), server.port());
    ASSERT_TRUE(client.send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", source.port())));
    ASSERT_TRUE(source.wait_for_connections(1));
    // Wait until the server's memory stops changing: the socket buffers are
    // full and the destination is held back (or, without flow control, the
    // server has read everything).
    long held_kib = server.rss_kib();
    for (int i = 0, still = 0; i < 600 && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long now = server.rss_kib();
        still = now == held_kib ? still + 1 : 0;
        held_kib = now;
    }
    std::printf("server RSS: idle %ld KiB, client stalled %ld KiB\n", idle_kib, held_kib);
    EXPECT_LT(held_kib, idle_kib + 8L * 1024)
        << "idle " << idle_kib << " KiB, while held " << held_kib << " KiB";

    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 0);
    std::string got;
    ASSERT_TRUE(client.read_exact(payload.size(), got, 120000));
    EXPECT_TRUE(got == payload) << "the stream arrived changed";
    EXPECT_TRUE(client.read_eof());
}

} // namespace
