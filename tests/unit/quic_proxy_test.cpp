// The QUIC hand-off's owner hash: flows spread over the workers, and where a
// flow lands depends on the process's secret key, not only on its address.
#include "quic/quic_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <vector>

namespace
{

// The owner of each of 256 ports of one address.
std::vector<uint32_t> owners(const uint8_t *key, uint32_t workers)
{
    std::vector<uint32_t> out;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
    for (int port = 40000; port < 40256; port++) {
        in.sin_port = htons(static_cast<uint16_t>(port));
        out.push_back(vn_quic_proxy_owner_index(reinterpret_cast<sockaddr *>(&in), workers, key));
    }
    return out;
}

TEST(QuicOwner, KeyedSpreadOverEveryWorker)
{
    ASSERT_GE(sodium_init(), 0);
    uint8_t a[VN_QUIC_OWNER_KEY_SIZE], b[VN_QUIC_OWNER_KEY_SIZE];
    randombytes_buf(a, sizeof a);
    randombytes_buf(b, sizeof b);
    std::vector<uint32_t> with_a = owners(a, 4);
    EXPECT_EQ(owners(a, 4), with_a) << "one key, one owner per flow";
    // 256 flows on the same owners under two keys: chance 4^-256.
    EXPECT_NE(owners(b, 4), with_a);
    std::vector<int> per_worker(4);
    for (uint32_t w : with_a) {
        ASSERT_LT(w, 4u);
        per_worker[w]++;
    }
    for (int n : per_worker)
        EXPECT_GT(n, 0);
}

} // namespace
