// Logging: line format, mask filtering and the -l words.
#include "common/log.h"

#include <cstdarg>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace
{

// Runs the real logger and checks the text it writes to stderr, which is captured around a single
// call. The level mask is shared by the whole process, so tests that change it or log under it
// hold a guard that puts it back on scope exit. The words accepted by vn_log_parse_level are
// checked as numbers first and then fed to vn_log_set_mask, to show that parser and filter agree.
std::string capture(const char *tag, uint32_t level, const char *msg)
{
    testing::internal::CaptureStderr();
    vn_log(tag, level, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

// Must be declared before the first vn_log_set_mask of a test, since the old value is read on
// construction. The destructor also runs when an ASSERT leaves the test early.
struct MaskGuard {
    uint32_t saved = vn_log_mask.load();
    ~MaskGuard() { vn_log_set_mask(saved); }
};

TEST(Log, LineFormatWithAndWithoutTag)
{
    MaskGuard guard;
    EXPECT_TRUE(std::regex_match(
        capture("server_main", VN_LOG_NOTIFY, "Terminated."),
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[server_main\] <NOTIFY> Terminated\.\n)")));
    EXPECT_TRUE(std::regex_match(capture(nullptr, VN_LOG_ERR, "x"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} <ERR> x\n)")));
    // 0xff contains bit 128, so the line passes the filter and reaches the lookup of a level name,
    // which has none for 128.
    vn_log_set_mask(0xff);
    EXPECT_NE(capture("t", 128, "odd").find("<UNKNOWN> odd"), std::string::npos);
}

// vn_log_numbered takes a va_list, which a test cannot build in place. The attribute has the
// compiler check the arguments from the fifth on against the fourth.
[[gnu::format(printf, 4, 5)]] void numbered(const char *prefix, uint64_t id, uint32_t level,
                                            const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vn_log_numbered(prefix, id, level, format, args);
    va_end(args);
}

TEST(Log, NumberedTagsAndTheirMask)
{
    MaskGuard guard;
    testing::internal::CaptureStderr();
    // The ID is the largest uint64_t, so a signed or 32-bit conversion would print something else.
    numbered("client_tunnel", 18446744073709551615u, VN_LOG_WARN, "%s %d", "closed", 7);
    EXPECT_TRUE(
        std::regex_match(testing::internal::GetCapturedStderr(),
                         std::regex(R"(\S+ \S+ \[client_tunnel-18446744073709551615\] <WARN> closed 7\n)")));
    testing::internal::CaptureStderr();
    numbered("session", 3, VN_LOG_VERBOSE, "hidden");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Lines are put together in a fixed buffer before they are written; those that
// do not fit take another path and must come out the same.
TEST(Log, LinesAroundTheBufferSizeComeOutWhole)
{
    MaskGuard guard;
    for (size_t n : {0, 990, 991, 992, 993, 1000, 1023, 1024, 5000}) {
        std::string msg(n, 'm');
        // A distinct last byte shows a lost end of line; back() is undefined on an empty string,
        // hence the check.
        if (n > 0)
            msg.back() = 'z';
        std::string out = capture("server_tunnel-12", VN_LOG_WARN, msg.c_str());
        std::string tail = "[server_tunnel-12] <WARN> " + msg + "\n";
        ASSERT_GE(out.size(), tail.size()) << n;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << n;
        // 10 for the date, 1 blank, 15 for the time with microseconds, 1 blank: 27.
        EXPECT_EQ(out.size(), 27 + tail.size()) << n; // date, time and microseconds, then a blank
    }
}

TEST(Log, DefaultMaskFiltersInfoAndBelow)
{
    MaskGuard guard;
    // 14 is 2 + 4 + 8, the same value the word "notify" gives below.
    vn_log_set_mask(14);
    for (uint32_t level : {VN_LOG_ERR, VN_LOG_WARN, VN_LOG_NOTIFY})
        EXPECT_FALSE(capture("t", level, "m").empty()) << level;
    for (uint32_t level : {VN_LOG_INFO, VN_LOG_VERBOSE, VN_LOG_TRACE})
        EXPECT_TRUE(capture("t", level, "m").empty()) << level;
}

TEST(Log, LevelWords)
{
    // A word's mask includes the more severe levels: 2, then 2 + 4 = 6, then 6 + 8 = 14. Matching
    // is exact in case and length, and an unknown word gives 0.
    const struct {
        const char *word;
        uint32_t mask;
    } cases[] = {{"error", 2},   {"warning", 6}, {"notify", 14}, {"info", 30}, {"verbose", 62},
                 {"trace", 126}, {"Info", 0},    {"", 0},        {"errors", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vn_log_parse_level(c.word), c.mask) << c.word;

    MaskGuard guard;
    vn_log_set_mask(vn_log_parse_level("error"));
    EXPECT_TRUE(capture("t", VN_LOG_WARN, "m").empty());
    EXPECT_FALSE(capture("t", VN_LOG_ERR, "m").empty());
    vn_log_set_mask(vn_log_parse_level("trace"));
    EXPECT_FALSE(capture("t", VN_LOG_TRACE, "m").empty());
}

} // namespace
