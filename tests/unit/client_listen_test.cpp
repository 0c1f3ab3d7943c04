// The client's local listeners: a connection accepted on one has Nagle off,
// which it takes from the listening socket rather than from a call of its own.
#include "client/listen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct Accepted {
    uv_tcp_t *tcp = nullptr;
    int nodelay = -1;
};

TEST(ClientListen, AcceptedConnectionsHaveNagleOff)
{
    sockaddr_in addr{};
    uv_ip4_addr("127.0.0.1", 0, &addr);
    // Port 0 binds some free port; the listener's own socket tells which.
    Accepted accepted;
    uv_loop_t *loop = uv_default_loop();
    ASSERT_EQ(vn_listen_tcp(
                  reinterpret_cast<const sockaddr *>(&addr), &accepted,
                  [](uv_stream_t *server, int status) {
                      auto *a = static_cast<Accepted *>(server->data);
                      a->tcp = vn_accept_tcp(server, status, "test");
                      uv_os_fd_t fd = -1;
                      if (a->tcp == nullptr || uv_fileno(reinterpret_cast<uv_handle_t *>(a->tcp), &fd) != 0)
                          return;
                      socklen_t len = sizeof a->nodelay;
                      if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &a->nodelay, &len) != 0)
                          a->nodelay = -2;
                      uv_close(reinterpret_cast<uv_handle_t *>(a->tcp), [](uv_handle_t *h) { free(h); });
                      uv_close(reinterpret_cast<uv_handle_t *>(server), [](uv_handle_t *h) { free(h); });
                  },
                  "a test"),
              0);
    // Find the listener among the loop's handles to learn its port.
    uv_tcp_t *listener = nullptr;
    uv_walk(
        loop,
        [](uv_handle_t *h, void *arg) {
            if (h->type == UV_TCP)
                *static_cast<uv_tcp_t **>(arg) = reinterpret_cast<uv_tcp_t *>(h);
        },
        &listener);
    ASSERT_NE(listener, nullptr);
    sockaddr_in bound{};
    int namelen = sizeof bound;
    ASSERT_EQ(uv_tcp_getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &namelen), 0);

    int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr *>(&bound), sizeof bound), 0);
    // The accept callback closes both handles, which ends the loop.
    ASSERT_EQ(uv_run(loop, UV_RUN_DEFAULT), 0);
    close(peer);
    ASSERT_NE(accepted.tcp, nullptr);
    EXPECT_EQ(accepted.nodelay, 1);
}

} // namespace
