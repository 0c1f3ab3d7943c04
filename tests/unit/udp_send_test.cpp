// Batched datagram sends: every datagram leaves once and in order, whatever
// mix of sockets, full batches, refused datagrams, queued libuv sends and
// direct sends it meets.
#include "common/udp_send.h"

#include "support/loop_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A plain socket on a free loopback port that the test reads without a loop.
struct Sink {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback(0);

    Sink()
    {
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    }
    ~Sink() { close(fd); }
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }

    // Everything waiting, oldest first.
    std::vector<std::string> drain() const
    {
        std::vector<std::string> got;
        char buf[2048];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

struct Result {
    uv_udp_t *handle;
    size_t len;
    int status;
};
std::vector<Result> results;

void record(uv_udp_t *handle, size_t len, int status)
{
    results.push_back({handle, len, status});
}

class UdpBatch : public testing::Test
{
  protected:
    uv_loop_t loop{};

    void SetUp() override
    {
        results.clear();
        ASSERT_EQ(uv_loop_init(&loop), 0);
    }

    // A bound sender on the loop, as every socket the relays batch on is.
    uv_udp_t *sender()
    {
        auto *h = new uv_udp_t;
        EXPECT_EQ(uv_udp_init(&loop, h), 0);
        sockaddr_in any = loopback(0);
        EXPECT_EQ(uv_udp_bind(h, reinterpret_cast<sockaddr *>(&any), 0), 0);
        handles.push_back(h);
        return h;
    }

    // Runs the loop until the queued sends completed (bounded).
    void settle()
    {
        for (int i = 0; i < 100; i++) {
            bool queued = false;
            for (uv_udp_t *h : handles)
                queued = queued || uv_udp_get_send_queue_count(h) > 0;
            if (!queued)
                return;
            uv_run(&loop, UV_RUN_NOWAIT);
            usleep(1000);
        }
    }

    void TearDown() override
    {
        for (uv_udp_t *h : handles)
            if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(h)))
                uv_close(reinterpret_cast<uv_handle_t *>(h), nullptr);
        EXPECT_TRUE(vt::closes_cleanly(&loop));
        for (uv_udp_t *h : handles)
            delete h;
    }

    std::vector<uv_udp_t *> handles;
};

TEST_F(UdpBatch, EveryDatagramLeavesOnceInOrderAcrossSocketsAndFullBatches)
{
    Sink sink;
    uv_udp_t *a = sender();
    uv_udp_t *b = sender();
    // Runs on two sockets, longer than one batch, so the batch flushes itself
    // in the middle of a run.
    std::vector<std::string> sent;
    for (int i = 0; i < 150; i++)
        sent.push_back("datagram " + std::to_string(i));
    for (size_t i = 0; i < sent.size(); i++) {
        uv_udp_t *h = i < 100 ? a : (i < 130 ? b : a);
        vn_udp_batch_add(h, sent[i].data(), sent[i].size(), sink.sa(), record, nullptr);
    }
    vn_udp_batch_flush();
    EXPECT_EQ(sink.drain(), sent);
    ASSERT_EQ(results.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(results[i].status, 0) << i;
        EXPECT_EQ(results[i].len, sent[i].size()) << i;
    }
    // A flushed batch is empty: flushing again sends nothing twice.
    vn_udp_batch_flush();
    EXPECT_TRUE(sink.drain().empty());
}

TEST_F(UdpBatch, RefusedDatagramIsReportedAndTheOthersGoOn)
{
    Sink sink;
    uv_udp_t *a = sender();
    std::string big(70000, 'x'); // beyond any UDP datagram: EMSGSIZE from the kernel
    const std::string first = "one", second = "two", third = "three";
    sockaddr unspec{};
    vn_udp_batch_add(a, first.data(), first.size(), sink.sa(), record, nullptr);
    vn_udp_batch_add(a, big.data(), big.size(), sink.sa(), record, nullptr);
    vn_udp_batch_add(a, second.data(), second.size(), &unspec, record, nullptr);
    // An address of no family is refused at once, as uv_udp_try_send refuses it.
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].status, UV_EINVAL);
    vn_udp_batch_add(a, third.data(), third.size(), sink.sa(), record, nullptr);
    vn_udp_batch_flush();
    EXPECT_EQ(sink.drain(), (std::vector<std::string>{first, third}));
    ASSERT_EQ(results.size(), 4U);
    EXPECT_EQ(results[1].status, 0);
    EXPECT_EQ(results[2].status, UV_EMSGSIZE);
    EXPECT_EQ(results[2].len, big.size());
    EXPECT_EQ(results[3].status, 0);
}

TEST_F(UdpBatch, QueuesBehindSendsLibuvHoldsAndCopiesTheBytes)
{
    Sink sink;
    uv_udp_t *a = sender();
    char early[] = "early";
    uv_udp_send_t req[2];
    uv_buf_t buf = uv_buf_init(early, 5);
    // libuv sends the first at once but counts it until the loop runs its
    // completion; the second waits in its queue for the loop.
    ASSERT_EQ(uv_udp_send(&req[0], a, &buf, 1, sink.sa(), nullptr), 0);
    ASSERT_EQ(uv_udp_send(&req[1], a, &buf, 1, sink.sa(), nullptr), 0);
    ASSERT_EQ(uv_udp_get_send_queue_count(a), 2U);
    char later[] = "later";
    vn_udp_batch_add(a, later, 5, sink.sa(), record, nullptr);
    vn_udp_batch_flush();
    // The caller's bytes are its own again once the flush returned.
    memcpy(later, "XXXXX", 5);
    settle();
    EXPECT_EQ(sink.drain(), (std::vector<std::string>{"early", "early", "later"}));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].status, 0);
}

TEST_F(UdpBatch, ConnectedSocketsDirectSendsAndClosingSockets)
{
    Sink sink;
    uv_udp_t *connected = sender();
    ASSERT_EQ(uv_udp_connect(connected, sink.sa()), 0);
    uv_udp_t *other = sender();
    uv_udp_t *closing = sender();
    const std::string batched = "batched", direct = "direct", lost = "lost";
    vn_udp_batch_add(connected, batched.data(), batched.size(), nullptr, record, nullptr);
    vn_udp_batch_add(closing, lost.data(), lost.size(), sink.sa(), record, nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(closing), nullptr);
    // A direct send flushes the batch first: it never overtakes a batched datagram.
    ASSERT_EQ(vn_udp_send(other, const_cast<char *>(direct.data()), direct.size(), false, sink.sa(),
                          vn_udp_send_done),
              0);
    settle();
    EXPECT_EQ(sink.drain(), (std::vector<std::string>{batched, direct}));
    // The closed socket's datagram went without a report.
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].handle, connected);
}

} // namespace
