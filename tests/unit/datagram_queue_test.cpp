// The handover queue between workers: order, the sender kept with each
// datagram, the byte cap, and room again once the owner took what waited.
#include "quic/datagram_queue.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A colon in the text selects IPv6, anything else is parsed as IPv4. The storage starts zeroed, so
// padding such as sin_zero is zero too, which the memcmp checks on senders rely on.
sockaddr_storage address(const char *host, uint16_t port)
{
    sockaddr_storage a{};
    if (strchr(host, ':') != nullptr) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, host, &in6->sin6_addr), 1);
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, host, &in->sin_addr), 1);
    }
    return a;
}

// No address length is passed, so the queue has to work from the family in the sockaddr. The data
// length comes from the string's size and not from a terminator, so an empty string is pushed as a
// datagram of length 0.
bool push(vn_datagram_queue &q, const sockaddr_storage &from, const std::string &data)
{
    return vn_datagram_queue_push(&q, reinterpret_cast<const sockaddr *>(&from),
                                  reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

struct Taken {
    std::string data;
    sockaddr_storage from;
};

// One take detaches the whole waiting chain, and from then on the caller owns the items. Each is
// copied out and released with free(); an empty queue gives a null head and so an empty vector.
std::vector<Taken> take_all(vn_datagram_queue &q)
{
    std::vector<Taken> out;
    vn_datagram_queue_item *item = vn_datagram_queue_take(&q);
    while (item != nullptr) {
        // The link has to be read before free(item), because the item's memory may not be touched
        // afterwards.
        vn_datagram_queue_item *next = item->next;
        Taken t{std::string(reinterpret_cast<char *>(vn_datagram_queue_data(item)), item->len), {}};
        // Copies as many bytes as the record's own address field has; whatever is left of t.from
        // stays zero.
        memcpy(&t.from, &item->from, sizeof(item->from));
        out.push_back(t);
        free(item);
        item = next;
    }
    return out;
}

TEST(DatagramQueue, KeepsOrderAndSenders)
{
    vn_datagram_queue q;
    ASSERT_EQ(vn_datagram_queue_init(&q, 1000), 0);
    EXPECT_TRUE(take_all(q).empty());
    sockaddr_storage v4 = address("127.0.0.1", 4001), v6 = address("::1", 4002);
    ASSERT_TRUE(push(q, v4, "first"));
    ASSERT_TRUE(push(q, v6, "second"));
    ASSERT_TRUE(push(q, v4, "")); // an empty datagram is still one
    auto got = take_all(q);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, "first");
    EXPECT_EQ(got[1].data, "second");
    EXPECT_EQ(got[2].data, "");
    // Compares just the bytes of the sender's own family struct, since nothing beyond them belongs
    // to the address.
    EXPECT_EQ(memcmp(&got[0].from, &v4, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(&got[1].from, &v6, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(memcmp(&got[2].from, &v4, sizeof(sockaddr_in)), 0);
    EXPECT_TRUE(take_all(q).empty());
    // The queue is emptied before this, because destroying the lock does not free items that still
    // wait.
    uv_mutex_destroy(&q.lock);
}

TEST(DatagramQueue, RefusesBeyondTheCapUntilTaken)
{
    // Every datagram costs its record besides its bytes.
    constexpr size_t R = sizeof(vn_datagram_queue_item);
    vn_datagram_queue q;
    // Room for two records and ten data bytes: 6 + 4 fits exactly, while 6 + 5 is one too many.
    ASSERT_EQ(vn_datagram_queue_init(&q, 2 * R + 10), 0);
    sockaddr_storage from = address("127.0.0.1", 4001);
    // R for the record plus R + 11 bytes makes 2R + 11, one above the cap, so this fails even on
    // an empty queue.
    EXPECT_FALSE(push(q, from, std::string(R + 11, 'x'))) << "larger than the whole cap";
    ASSERT_TRUE(push(q, from, "123456"));
    EXPECT_FALSE(push(q, from, "12345")) << "one byte beyond the cap";
    ASSERT_TRUE(push(q, from, "1234")) << "exactly up to the cap";
    EXPECT_FALSE(push(q, from, "")) << "an empty datagram still takes its record's room";
    auto got = take_all(q);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "123456");
    EXPECT_EQ(got[1].data, "1234");
    // The record and its R + 10 bytes come to 2R + 10, the full cap, so this passes only if the
    // take gave back the room of both earlier datagrams.
    EXPECT_TRUE(push(q, from, std::string(R + 10, 'x'))) << "the whole cap is free again";
    EXPECT_EQ(take_all(q).size(), 1u);
    uv_mutex_destroy(&q.lock);
}

// The cap bounds the memory a stalled owner holds: a flood of tiny datagrams
// must not queue far more records than the cap's worth of memory.
TEST(DatagramQueue, CapCountsEachRecordNotOnlyItsBytes)
{
    constexpr size_t CAP = 4096;
    vn_datagram_queue q;
    ASSERT_EQ(vn_datagram_queue_init(&q, CAP), 0);
    sockaddr_storage from = address("127.0.0.1", 4001);
    size_t queued = 0;
    // The bound on queued ends the loop even if push never refused.
    while (queued <= CAP && push(q, from, "x"))
        queued++;
    EXPECT_GT(queued, 0u);
    // Counting data bytes alone would let 4096 one-byte datagrams in, and this product would then
    // be far above the cap.
    EXPECT_LE(queued * (sizeof(vn_datagram_queue_item) + 1), CAP);
    EXPECT_EQ(take_all(q).size(), queued);
    uv_mutex_destroy(&q.lock);
}

TEST(DatagramQueue, RefusesSendersOfOtherFamilies)
{
    vn_datagram_queue q;
    ASSERT_EQ(vn_datagram_queue_init(&q, 100), 0);
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    // The refusal must also leave nothing behind, which the empty take after it confirms.
    EXPECT_FALSE(push(q, other, "x"));
    EXPECT_TRUE(take_all(q).empty());
    uv_mutex_destroy(&q.lock);
}

} // namespace
