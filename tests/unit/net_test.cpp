// Egress-interface binding, listener options and address text.
#include "common/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Checks the socket helpers against real kernel sockets on the loopback interface and the address
// formatter against fixed texts. vn_bind_to_device is expected to return 0 or a positive errno
// value. The listener test sets options on the listening socket alone and reads them back from an
// accepted one. The formatter returns a pointer into one shared buffer, so its result has to be
// used before the next call.
TEST(BindToDevice, EmptyNameIsNoOpAndUnknownDeviceFails)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vn_bind_to_device(fd, nullptr), 0);
    EXPECT_EQ(vn_bind_to_device(fd, ""), 0);
    int err = vn_bind_to_device(fd, "velnor-nodev0");
    // No such device, or no privilege to bind at all.
    EXPECT_TRUE(err == ENODEV || err == EPERM) << err;
    // Binding to a device that exists may need privilege, so success is demanded of root only.
    if (geteuid() == 0) {
        EXPECT_EQ(vn_bind_to_device(fd, "lo"), 0);
    }
    close(fd);
    // The descriptor is closed by now, so the kernel's EBADF must come through.
    EXPECT_EQ(vn_bind_to_device(fd, "lo"), EBADF);
}

// Accepted sockets take the listener's options from the kernel; the tunnels
// rely on that and no longer set them one by one.
TEST(ListenerOptions, AcceptedSocketsInheritNoDelayAndKeepalive)
{
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_tcp_t listener;
    ASSERT_EQ(uv_tcp_init(&loop, &listener), 0);
    sockaddr_in addr{};
    uv_ip4_addr("127.0.0.1", 0, &addr);
    ASSERT_EQ(uv_tcp_bind(&listener, reinterpret_cast<const sockaddr *>(&addr), 0), 0);
    ASSERT_EQ(vn_tcp_listener_options(&listener), 0);
    int namelen = sizeof addr;
    // Port 0 let the kernel pick a free port; this writes the real one into addr, which connect()
    // needs below.
    ASSERT_EQ(uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr *>(&addr), &namelen), 0);
    uv_os_fd_t lfd;
    ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(&listener), &lfd), 0);
    // Listening on the raw descriptor keeps the libuv loop out of it, so the test can call
    // accept() itself. The options are already set, since a connection copies them from the
    // listener when it is made.
    ASSERT_EQ(listen(lfd, 8), 0);

    int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    // The backlog completes the handshake, so a blocking connect returns before accept is called
    // and one thread is enough.
    ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    int accepted = accept(lfd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    auto option = [&](int level, int name) {
        // Starts at a value that no check expects, so a failed getsockopt cannot pass as a match.
        int value = -1;
        socklen_t len = sizeof value;
        EXPECT_EQ(getsockopt(accepted, level, name, &value, &len), 0);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    close(accepted);
    close(peer);
    // uv_close only queues the close. The loop has to run once more to finish it, or uv_loop_close
    // would report UV_EBUSY.
    uv_close(reinterpret_cast<uv_handle_t *>(&listener), nullptr);
    ASSERT_EQ(uv_run(&loop, UV_RUN_DEFAULT), 0);
    ASSERT_EQ(uv_loop_close(&loop), 0);
}

sockaddr_storage v4(const char *text)
{
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    // The port is set although the expected texts hold none, which shows that it is left out.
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
    // A family without an IP address gives nullptr, so callers have to check the result before
    // printing it.
    EXPECT_EQ(vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&unix_addr)), nullptr);

    auto a = v4("10.0.0.1"), b = v4("10.0.0.2");
    const char *first = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&a));
    const char *second = vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&b));
    // Both calls return the same pointer, and the second text has replaced the first: a caller
    // that needs two addresses must copy one.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "10.0.0.2");
}

} // namespace
