// Pooled random bytes: fresh values across refills, uniform draws in range.
#include "crypto/random_pool.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace
{

// Salt-sized draws across several refills of the pool, with odd-sized draws
// in between so that they straddle the refill points: never a repeat, never
// a wiped (all-zero) value.
TEST(RandomPool, DrawsAcrossRefillsAreFresh)
{
    std::set<std::array<uint8_t, 16>> seen;
    std::array<uint8_t, 16> zero{};
    uint8_t odd[37];
    for (int i = 0; i < 5000; i++) {
        std::array<uint8_t, 16> salt;
        vn_random_bytes(salt.data(), salt.size());
        ASSERT_NE(salt, zero) << i;
        ASSERT_TRUE(seen.insert(salt).second) << i;
        vn_random_bytes(odd, 1 + i % sizeof odd);
    }
    // Larger than the pool: every part of it is filled.
    std::vector<uint8_t> big(10000, 0);
    vn_random_bytes(big.data(), big.size());
    size_t zeros = 0;
    for (size_t i = 0; i + 16 <= big.size(); i += 16)
        zeros += std::all_of(big.begin() + i, big.begin() + i + 16, [](uint8_t b) { return b == 0; });
    EXPECT_EQ(zeros, 0u);
}

TEST(RandomPool, UniformStaysInRangeAndCoversIt)
{
    EXPECT_EQ(vn_random_uniform(0), 0u);
    EXPECT_EQ(vn_random_uniform(1), 0u);
    for (uint32_t bound : {2u, 3u, 256u, 1000u, 2147483649u, 4294967295u})
        for (int i = 0; i < 2000; i++)
            ASSERT_LT(vn_random_uniform(bound), bound) << bound;
    std::set<uint32_t> values;
    for (int i = 0; i < 20000; i++)
        values.insert(vn_random_uniform(256));
    EXPECT_EQ(values.size(), 256u);
}

} // namespace
