// Egress-interface binding and address text.
#include "common/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

namespace
{

TEST(BindToDevice, EmptyNameIsNoOpAndUnknownDeviceFails)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vn_bind_to_device(fd, nullptr), 0);
    EXPECT_EQ(vn_bind_to_device(fd, ""), 0);
    int err = vn_bind_to_device(fd, "velnor-nodev0");
    // No such device, or no privilege to bind at all.
    EXPECT_TRUE(err == ENODEV || err == EPERM) << err;
    if (geteuid() == 0) {
        EXPECT_EQ(vn_bind_to_device(fd, "lo"), 0);
    }
    close(fd);
    EXPECT_EQ(vn_bind_to_device(fd, "lo"), EBADF);
}

sockaddr_storage v4(const char *text)
{
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(443);
    inet_pton(AF_INET, text, &a->sin_addr);
    return ss;
}

sockaddr_storage v6(const char *text)
{
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(443);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return ss;
}

TEST(SockaddrToText, FamiliesAndSharedBuffer)
{
    const struct {
        sockaddr_storage addr;
        const char *text;
    } cases[] = {
        {v4("127.0.0.1"), "127.0.0.1"},
        {v4("255.255.255.255"), "255.255.255.255"},
        {v6("::1"), "::1"},
        {v6("::ffff:10.1.2.3"), "::ffff:10.1.2.3"}, // mapped stays in IPv6 form
        {v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto &c : cases) {
        const char *text = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&c.addr));
        ASSERT_NE(text, nullptr) << c.text;
        EXPECT_STREQ(text, c.text);
    }

    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    EXPECT_EQ(vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&unix_addr)), nullptr);

    auto a = v4("10.0.0.1"), b = v4("10.0.0.2");
    const char *first = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&a));
    const char *second = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&b));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "10.0.0.2");
}

} // namespace
