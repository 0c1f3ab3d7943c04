// vn_rand against the C library's rand(): never seeded, and after a range of
// seeds (0 acts as 1; seeds above 2^31 read as negative when seeding).
#include "common/rand.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace
{

constexpr int DRAWS = 100000;

// Runs first in this program (and alone under CTest), so neither generator
// has been seeded or drawn from yet.
TEST(Rand, NeverSeededMatchesAFreshProcess)
{
    for (int i = 0; i < DRAWS; i++) {
        int expected = rand();
        ASSERT_EQ(vn_rand(), expected) << "draw " << i;
    }
}

TEST(Rand, SeededMatchesSrand)
{
    const unsigned int seeds[] = {0,          1,          2,           99,          12345,      20261215,
                                  2147483646, 2147483647, 2147483648u, 3000000000u, 4294967295u};
    for (unsigned int seed : seeds) {
        srand(seed);
        vn_srand(seed);
        for (int i = 0; i < DRAWS; i++) {
            int expected = rand();
            ASSERT_EQ(vn_rand(), expected) << "seed " << seed << " draw " << i;
        }
    }
}

} // namespace
