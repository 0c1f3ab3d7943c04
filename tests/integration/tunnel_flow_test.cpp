// Flow control: a destination that stops reading holds the client back instead
// of filling the server's memory, and nothing is lost once it reads again.
#include "support/peers.h"
#include "support/server.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

constexpr uint8_t CONNECT = 1;
constexpr size_t TOTAL = size_t(256) << 20;
constexpr size_t PIECE = 256 << 10;

TEST(TunnelFlow, StalledDestinationBoundsServerMemoryAndEverythingArrives)
{
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in the sanitizer's quarantine (256 MiB by default),
    // which would hide what the server really holds on to.
    std::string asan = "quarantine_size_mb=1";
    if (const char *existing = getenv("ASAN_OPTIONS"))
        asan = std::string(existing) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
    vt::TcpPeer sink(vt::TcpPeer::Kind::SlowReader);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    {
        // Warm the allocator with one small relayed exchange before the baseline.
        vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
        vt::TestClient warm(server.host(), server.port());
        ASSERT_TRUE(warm.send(vt::TestClient::request(CONNECT, "127.0.0.1", echo.port()) + "warm"));
        std::string back;
        ASSERT_TRUE(warm.read_reply().has_value());
        ASSERT_TRUE(warm.read_exact(4, back));
    }
    long idle_kib = server.rss_kib();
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
    EXPECT_LT(held_kib, idle_kib + 8 * 1024)
        << "idle " << idle_kib << " KiB, while held " << held_kib << " KiB";
    EXPECT_EQ(sink.bytes_received(), 0u);

    sink.resume_reading();
    EXPECT_TRUE(sink.wait_for_bytes(TOTAL, 600000));
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(sink.bytes_received(), TOTAL);
}

} // namespace
