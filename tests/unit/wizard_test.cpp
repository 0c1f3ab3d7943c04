// Wizard building blocks: the yes/no prompt, random texts and ports.
#include "app/wizard.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Answers vn_ask_yes_no() calls from `input`, one call per default.
std::vector<bool> ask(const std::string &input, const std::vector<bool> &defaults)
{
    vt::TempDir dir;
    std::string path = dir.write_file("stdin", input);
    // Backs stdin with a file, so a prompt that reads past the input meets end of file instead of
    // waiting for a terminal. All calls share the stream, which shows whether each one consumes
    // just its own line.
    EXPECT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    std::vector<bool> answers;
    for (bool d : defaults)
        answers.push_back(vn_ask_yes_no(d));
    EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr);
    return answers;
}

TEST(AskYesNo, OnlyFirstCharacterOfEachLineCounts)
{
    // In "No\nYes\n" the first call must discard the "o" as well: left behind, it would give the
    // second call its default, false, instead of true. A leading space counts as the first
    // character, so " n" keeps the default.
    const struct {
        const char *input;
        std::vector<bool> defaults, answers;
    } cases[] = {
        {"", {true, false}, {true, false}},
        {"\n\n", {true, false}, {true, false}},
        {"nY\ny\n", {true, false}, {false, true}},
        {"No\nYes\n", {true, false}, {false, true}},
        {"x\nx\n", {true, false}, {true, false}},
        {"yn\nny\n", {false, true}, {true, false}},
        {" n\n y\n", {true, false}, {true, false}},
        {"N", {true, true}, {false, true}}, // last line without a new line, then end of input
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.input, c.defaults), c.answers) << c.input;
}

TEST(RandomTexts, AlphabetLengthAndRange)
{
    // sodium_init() returns 1 when the library was already initialised, so only a negative value
    // is a failure.
    ASSERT_GE(sodium_init(), 0);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string seen;
    for (int i = 0; i < 200; i++) {
        char key[32];
        // Fills the buffer with non-zero bytes, so the length check below notices a terminator
        // that was not written.
        memset(key, 'X' + 1, sizeof(key));
        vn_random_alnum(key, sizeof(key));
        ASSERT_EQ(strlen(key), 31u);
        for (char ch : std::string(key)) {
            ASSERT_NE(alphabet.find(ch), std::string::npos) << key;
            if (seen.find(ch) == std::string::npos)
                seen += ch;
        }
    }
    // 6200 draws leave no character of the 62 out unless the draw is broken.
    EXPECT_EQ(seen.size(), alphabet.size());

    // A buffer of one byte has room for the terminator only.
    char one[1] = {'z'};
    vn_random_alnum(one, 1);
    EXPECT_EQ(one[0], '\0');

    // Both bounds belong to the range. With four possible values, 2000 draws practically cannot
    // miss either end.
    bool low = false, high = false;
    for (int i = 0; i < 2000; i++) {
        uint32_t v = vn_random_in_range(10, 13);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 13u);
        low |= v == 10;
        high |= v == 13;
    }
    EXPECT_TRUE(low && high);
    EXPECT_EQ(vn_random_in_range(7, 7), 7u);
}

TEST(PortIsFree, FollowsAnExistingBinding)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zeroed port makes the kernel choose a free one, which getsockname() then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    uint16_t port = ntohs(addr.sin_port);
    // The socket is bound but not listening, and that alone must make the port count as taken.
    EXPECT_FALSE(vn_port_is_free(port));
    close(fd);
    EXPECT_TRUE(vn_port_is_free(port));
}

} // namespace
