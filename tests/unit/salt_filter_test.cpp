// Salt replay filter: membership, rotation of the two halves, unready halves.
#include "crypto/salt_filter.h"

#include <array>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

using salt = std::array<uint8_t, 16>;

// The number fills the first four bytes and `kind` the last one, so salts with the same number but
// different kinds stay distinct.
salt make_salt(uint32_t n, uint8_t kind = 0)
{
    salt s{};
    memcpy(s.data(), &n, sizeof n);
    s[15] = kind;
    return s;
}

// Gives 1 for a salt seen before, 0 for a new one and -1 when the filter is not ready.
int check(const salt &s)
{
    return vn_salt_filter_check(s.data(), static_cast<int32_t>(s.size()));
}
int add(const salt &s)
{
    return vn_salt_filter_add(s.data(), static_cast<int32_t>(s.size()));
}

// The filter is shared by the whole process. As a destructor this also runs when an ASSERT leaves
// a test early, and it removes the callback before freeing the filter.
struct FilterGuard {
    ~FilterGuard()
    {
        vn_salt_filter_on_rotate(nullptr);
        vn_salt_filter_free();
    }
};

// At namespace scope so that the rotation callback can reach it without a capture; the test sets
// it to 0 before use.
std::atomic<int> rotations{0};

TEST(SaltFilter, SeenAfterAddAndFreshOtherwise)
{
    FilterGuard guard;
    vn_salt_filter_init(1000000, 1e-10);
    // The capacity is split evenly: 1000000 entries make two halves of 500000.
    EXPECT_EQ(vn_salt_filter_state()->half_entries, 500000);
    salt a = make_salt(1), b = make_salt(2);
    EXPECT_EQ(check(a), 0);
    EXPECT_EQ(add(a), 0);
    EXPECT_EQ(check(a), 1);
    EXPECT_EQ(check(b), 0);
}

TEST(SaltFilter, RotatesAfterHalfEntriesAndForgetsAfterTwoHalves)
{
    FilterGuard guard;
    vn_salt_filter_init(2001, 1e-10); // odd: each half holds 1000
    rotations = 0;
    vn_salt_filter_on_rotate([] { rotations++; });
    const vn_salt_filter *filter = vn_salt_filter_state();
    ASSERT_EQ(filter->half_entries, 1000);
    salt remembered = make_salt(0, 1);
    ASSERT_EQ(add(remembered), 0);
    // Adds 998 salts, which with `remembered` makes 999, one short of a full half.
    for (uint32_t i = 1; i < 999; i++)
        ASSERT_EQ(add(make_salt(i)), 0);
    EXPECT_EQ(filter->current, 0);
    EXPECT_EQ(filter->counts[0], 999);
    salt last_of_first_half = make_salt(999, 2);
    ASSERT_EQ(add(last_of_first_half), 0);
    EXPECT_EQ(filter->current, 1) << "switched after exactly 1000 additions";
    EXPECT_EQ(rotations, 1);
    // The count restarts, but the contents stay: the two checks below still find salts from this
    // half.
    EXPECT_EQ(filter->counts[0], 0);
    EXPECT_EQ(check(remembered), 1);
    EXPECT_EQ(check(last_of_first_half), 1);

    // Again 999 additions, now to the second half, so the switch is one addition away.
    for (uint32_t i = 0; i < 999; i++)
        ASSERT_EQ(add(make_salt(i, 3)), 0);
    EXPECT_EQ(check(remembered), 1) << "still in the old half";
    // The 1000th addition switches back to the first half and clears it, so `remembered` is
    // forgotten with the 2000th addition overall.
    ASSERT_EQ(add(make_salt(999, 3)), 0);
    EXPECT_EQ(filter->current, 0);
    EXPECT_EQ(check(remembered), 0) << "old half cleared";
    EXPECT_EQ(rotations, 2);
    EXPECT_EQ(check(make_salt(5, 3)), 1) << "second half kept";
}

// Several workers offering the same salts at the same moment (every thread
// walks them in the same order, so they collide on each one): each salt is new
// to exactly one of them, and the filter counts each addition once.
TEST(SaltFilter, CheckAddFromManyThreadsAdmitsEachSaltOnce)
{
    FilterGuard guard;
    vn_salt_filter_init(1000000, 1e-10);
    // Far below the 500000 of one half, so no rotation happens and counts[0] holds every addition.
    constexpr uint32_t SALTS = 20000;
    constexpr int THREADS = 4;
    std::vector<std::atomic<int>> admitted(SALTS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            // Each thread waits until all four have started, so they reach the same salts at about
            // the same time.
            ready++;
            while (ready.load() < THREADS)
                std::this_thread::yield();
            for (uint32_t i = 0; i < SALTS; i++) {
                salt s = make_salt(i, 9);
                int seen = vn_salt_filter_check_add(s.data(), static_cast<int32_t>(s.size()));
                // Checking and adding are one call: with two separate calls, two threads could
                // both find the salt new before either added it.
                if (seen == 0)
                    admitted[i]++;
            }
        });
    for (auto &t : threads)
        t.join();
    int wrong = 0;
    for (uint32_t i = 0; i < SALTS; i++)
        wrong += admitted[i].load() != 1;
    // A false positive would also count as wrong, but at 1e-10 per check the chance over 20000
    // salts is about 2 in a million.
    EXPECT_EQ(wrong, 0) << "salts not admitted exactly once";
    EXPECT_EQ(vn_salt_filter_state()->counts[0], int32_t(SALTS));
}

TEST(SaltFilter, UnreadyHalvesAnswerMinusOne)
{
    FilterGuard guard;
    testing::internal::CaptureStdout(); // libbloom prints its own notice
    vn_salt_filter_init(100, 1e-10);    // too small for libbloom
    salt s = make_salt(7);
    // -1 is neither seen nor new, so a caller can tell a filter that can't answer from either
    // verdict.
    EXPECT_EQ(check(s), -1);
    EXPECT_EQ(add(s), -1);
    EXPECT_EQ(vn_salt_filter_check_add(s.data(), int32_t(s.size())), -1) << "the tunnel lets it through";
    testing::internal::GetCapturedStdout();
}

} // namespace
