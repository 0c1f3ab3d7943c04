// Direct writes, queued writes that carry an error the socket already
// reported, the cause behind libuv's hang-up end of stream, and block writes
// that go direct or queue the rest, on real loopback connections.
#include "common/stream_io.h"
#include "common/stream_write.h"

#include "support/loop_check.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// One loopback connection: a libuv TCP handle on its own loop, and the
// accepted peer as a plain blocking socket.
class StreamIo : public testing::Test
{
  protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN); // as both programs do
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len), 0);

        uv_tcp_init(&loop_, &tcp_);
        uv_connect_t connect;
        connect.data = this;
        ASSERT_EQ(uv_tcp_connect(&connect, &tcp_, reinterpret_cast<sockaddr *>(&addr),
                                 [](uv_connect_t *req, int status) {
                                     static_cast<StreamIo *>(req->data)->connected_ = status == 0;
                                 }),
                  0);
        run_until([&] { return connected_; });
        ASSERT_TRUE(connected_);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
    }

    void TearDown() override
    {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
        uv_close(reinterpret_cast<uv_handle_t *>(&tcp_), nullptr);
        EXPECT_TRUE(vt::closes_cleanly(&loop_)); // no handle or request left behind
    }

    template <typename Done> void run_until(Done done)
    {
        for (int i = 0; i < 1000 && !done(); ++i)
            uv_run(&loop_, UV_RUN_ONCE);
    }

    uv_stream_t *stream() { return reinterpret_cast<uv_stream_t *>(&tcp_); }

    // The peer goes away with a reset (or an orderly end); waits until our
    // side has seen it.
    void peer_leaves(bool reset)
    {
        if (reset) {
            linger lg{1, 0};
            setsockopt(peer_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(peer_);
        peer_ = -1;
        uv_os_fd_t fd;
        ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(&tcp_), &fd), 0);
        pollfd p{fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }

    uv_loop_t loop_;
    uv_tcp_t tcp_;
    uv_shutdown_t shutdown_;
    int listener_ = -1;
    int peer_ = -1;
    bool connected_ = false;
};

TEST_F(StreamIo, DirectWriteTakesWhatTheSocketTakesAndNeverAShutWriteSide)
{
    const std::string text = "abc";
    EXPECT_EQ(vn_stream_write_now(stream(), reinterpret_cast<const uint8_t *>(text.data()), text.size()), 3);
    char got[8];
    ASSERT_EQ(recv(peer_, got, sizeof got, 0), 3);
    EXPECT_EQ(std::string(got, 3), text);

    // More than the socket buffers hold: part of it, then nothing (not an error).
    std::string big(64 << 20, 'x');
    ssize_t first = vn_stream_write_now(stream(), reinterpret_cast<const uint8_t *>(big.data()), big.size());
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<ssize_t>(big.size()));
    // The kernel may still move queued bytes to the peer's side between two
    // calls on a busy machine, so a few more calls can take a little; a full
    // socket then takes nothing.
    ssize_t more = 1;
    for (int i = 0; i < 1000 && more > 0; ++i)
        more = vn_stream_write_now(stream(), reinterpret_cast<const uint8_t *>(big.data()), big.size());
    EXPECT_EQ(more, 0);

    // The shutdown waits behind the full socket; closing the handle cancels it.
    ASSERT_EQ(uv_shutdown(&shutdown_, stream(), nullptr), 0);
    EXPECT_EQ(vn_stream_write_now(stream(), reinterpret_cast<const uint8_t *>(text.data()), text.size()), 0);
}

struct Completion {
    uv_write_t req;
    int status = 1;
    int calls = 0;
    uv_stream_t *handle = nullptr;
};

TEST_F(StreamIo, ReportedErrorReachesTheCompletionOnALaterTurn)
{
    peer_leaves(true);
    const std::string text = "lost";
    ssize_t err = vn_stream_write_now(stream(), reinterpret_cast<const uint8_t *>(text.data()), text.size());
    ASSERT_EQ(err, UV_ECONNRESET);

    Completion done;
    done.req.data = &done;
    uv_buf_t buf = uv_buf_init(const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    ASSERT_EQ(vn_stream_write_queue(
                  &done.req, stream(), &buf,
                  [](uv_write_t *req, int status) {
                      auto *c = static_cast<Completion *>(req->data);
                      c->status = status;
                      c->handle = req->handle;
                      c->calls++;
                  },
                  static_cast<int>(err)),
              0);
    EXPECT_EQ(done.calls, 0); // never from inside the call
    run_until([&] { return done.calls > 0; });
    EXPECT_EQ(done.calls, 1);
    // The socket's own error, not the broken pipe that a second write gets.
    EXPECT_EQ(done.status, UV_ECONNRESET);
    EXPECT_EQ(done.handle, stream());
}

TEST_F(StreamIo, HangupAfterAResetIsTheReset)
{
    peer_leaves(true);
    EXPECT_EQ(vn_stream_hangup_status(stream()), UV_ECONNRESET);
    EXPECT_EQ(vn_stream_hangup_status(stream()), UV_EOF); // consumed, as a read would
}

TEST_F(StreamIo, HangupAfterAnOrderlyEndIsTheEnd)
{
    peer_leaves(false);
    EXPECT_EQ(vn_stream_hangup_status(stream()), UV_EOF);
}

uint8_t *heap_copy(const std::string &text)
{
    auto *block = static_cast<uint8_t *>(malloc(text.size()));
    memcpy(block, text.data(), text.size());
    return block;
}

void count_completion(uv_write_t *req, int status)
{
    auto *write = reinterpret_cast<vn_write_req *>(req);
    auto *c = static_cast<Completion *>(req->data);
    c->status = status;
    c->calls++;
    vn_write_req_free(write);
}

TEST_F(StreamIo, BlockWriteGoesDirectWhenAllowedAndQueuesOtherwise)
{
    Completion done;
    vn_write_req *queued = nullptr;
    // Taken whole at once: freed by the call (a leak would show under ASan), no completion.
    uint8_t *block = heap_copy("direct");
    EXPECT_EQ(vn_stream_write_block(stream(), block, block, 6, true, count_completion, &queued),
              VN_STREAM_WRITE_DONE);
    block = heap_copy("xxqueued");
    ASSERT_EQ(vn_stream_write_block(stream(), block, block + 2, 6, true, count_completion, &queued),
              VN_STREAM_WRITE_DONE);
    EXPECT_EQ(queued, nullptr);

    // Not allowed to go direct: queued, untracked until the owner says so.
    block = heap_copy("later");
    ASSERT_EQ(vn_stream_write_block(stream(), block, block, 5, false, count_completion, &queued),
              VN_STREAM_WRITE_QUEUED);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->req.data, nullptr);
    queued->req.data = &done;
    run_until([&] { return done.calls > 0; });
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, 0);

    char got[32];
    std::string all;
    while (all.size() < 17) {
        ssize_t n = recv(peer_, got, sizeof got, 0);
        ASSERT_GT(n, 0);
        all.append(got, static_cast<size_t>(n));
    }
    EXPECT_EQ(all, "directqueuedlater");
}

TEST_F(StreamIo, BlockWriteQueuesTheRestAndCarriesAReportedError)
{
    // A socket that takes only part of a direct write: the rest waits in the
    // queue, and closing the handle cancels it (the completion still frees).
    std::string big(64 << 20, 'x');
    Completion cancelled;
    vn_write_req *queued = nullptr;
    uint8_t *block = heap_copy(big);
    ASSERT_EQ(vn_stream_write_block(stream(), block, block, big.size(), true, count_completion, &queued),
              VN_STREAM_WRITE_QUEUED);
    queued->req.data = &cancelled;
    vn_write_req *tracked = queued;
    vn_write_req_detach(tracked);
    EXPECT_EQ(tracked, nullptr);
    EXPECT_EQ(queued->req.data, nullptr);
    queued->req.data = &cancelled;
    uv_close(reinterpret_cast<uv_handle_t *>(&tcp_), nullptr);
    run_until([&] { return cancelled.calls > 0; });
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.status, UV_ECANCELED);
    // TearDown closes the handle again; give it a fresh one instead.
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_tcp_init(&loop_, &tcp_);
}

TEST_F(StreamIo, CopyWriteQueuesACopyOfWhatTheSocketDidNotTake)
{
    Completion done;
    vn_write_req *queued = nullptr;
    std::string small = "direct";
    ASSERT_EQ(vn_stream_write_copy(stream(), reinterpret_cast<const uint8_t *>(small.data()), small.size(),
                                   count_completion, &queued),
              VN_STREAM_WRITE_DONE);
    EXPECT_EQ(queued, nullptr);

    // More than the socket buffers hold while the peer does not read: the
    // rest is queued, and the caller's bytes may change at once after the call.
    std::string big(32 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    std::string expected = small + big;
    ASSERT_EQ(vn_stream_write_copy(stream(), reinterpret_cast<const uint8_t *>(big.data()), big.size(),
                                   count_completion, &queued),
              VN_STREAM_WRITE_QUEUED);
    ASSERT_NE(queued, nullptr);
    queued->req.data = &done;
    big.assign(big.size(), 'z');

    std::string got;
    std::string chunk(65536, '\0');
    for (int i = 0; i < 100000 && got.size() < expected.size(); ++i) {
        uv_run(&loop_, UV_RUN_NOWAIT);
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            continue;
        ssize_t n = recv(peer_, chunk.data(), chunk.size(), 0);
        ASSERT_GT(n, 0);
        got.append(chunk.data(), static_cast<size_t>(n));
    }
    run_until([&] { return done.calls > 0; });
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, 0);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected); // the queued rest came from the copy, not from the caller's bytes
}

TEST_F(StreamIo, BlockWriteAfterAResetCompletesWithTheReset)
{
    peer_leaves(true);
    Completion done;
    vn_write_req *queued = nullptr;
    uint8_t *block = heap_copy("lost");
    ASSERT_EQ(vn_stream_write_block(stream(), block, block, 4, true, count_completion, &queued),
              VN_STREAM_WRITE_QUEUED);
    queued->req.data = &done;
    run_until([&] { return done.calls > 0; });
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, UV_ECONNRESET);
}

} // namespace
