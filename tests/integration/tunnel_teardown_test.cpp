// Tunnels torn down at every stage, run inside the test process on the default
// event loop: afterwards no handle may be left open, and in the sanitizer
// build the leak check at exit sees every record a teardown lost.
#include "app/config.h"
#include "crypto/salt_filter.h"
#include "dns/resolver.h"
#include "support/dns.h"
#include "support/loop_check.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/test_client.h"
#include "support/tunnel_peers.h"
#include "tunnel/server_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <uv.h>
#include <vector>

namespace
{

constexpr uint8_t PING = 0;
constexpr uint8_t CONNECT = 1;
constexpr uint8_t CONNECT_REUSE = 5;

// The server side of the process: a listener with the tunnel's accept handler
// on the default loop, which runs on its own thread until stop().
class LoopServer
{
  public:
    explicit LoopServer(const std::string &dns)
    {
        // As in the server's start-up: a write to a vanished client is an error, not a signal.
        signal(SIGPIPE, SIG_IGN);
        vn_config_reset();
        strcpy(vn_config.psk, vt::TEST_PSK);
        vn_config.dns = strdup(dns.c_str());
        loop_ = uv_default_loop();
        vn_tunnel_settings tunnel_settings{vn_config.psk, vn_config.obfs, vn_config.egress_interface};
        vn_tunnel_configure(&tunnel_settings);
        vn_salt_filter_init(2000, 1e-10);
        uv_tcp_init(loop_, &listener_);
        sockaddr_in addr{};
        uv_ip4_addr("127.0.0.1", 0, &addr);
        ok_ = uv_tcp_bind(&listener_, reinterpret_cast<sockaddr *>(&addr), 0) == 0 &&
              uv_listen(reinterpret_cast<uv_stream_t *>(&listener_), 128, vn_server_on_connection) == 0;
        int len = sizeof addr;
        uv_tcp_getsockname(&listener_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        uv_async_init(loop_, &stop_, on_stop);
        stop_.data = this;
        // The resolver channel belongs to the thread that sets it up, which
        // must be the one that runs the loop.
        std::promise<bool> resolver;
        std::future<bool> resolver_ok = resolver.get_future();
        thread_ = std::thread([this, &resolver] {
            vn_resolver_settings settings = vn_config_resolver_settings();
            resolver.set_value(vn_resolver_setup(loop_, &settings) == 0);
            uv_run(loop_, UV_RUN_DEFAULT);
            // The server never closes its resolver; with it gone, every handle
            // a tunnel made must be gone too (closes_cleanly).
            vn_resolver_close();
        });
        ok_ = resolver_ok.get() && ok_;
    }
    ~LoopServer()
    {
        if (thread_.joinable())
            stop();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    // Waits (bounded) until every tunnel's sockets are closed, then stops the
    // loop. Returns the number of client or destination sockets still open.
    int stop()
    {
        uv_async_send(&stop_);
        thread_.join();
        return open_sockets_;
    }

  private:
    static void on_stop(uv_async_t *async)
    {
        auto *self = static_cast<LoopServer *>(async->data);
        uv_timer_init(self->loop_, &self->poll_);
        self->poll_.data = self;
        uv_timer_start(&self->poll_, on_poll, 0, 20);
    }
    static void on_poll(uv_timer_t *timer)
    {
        auto *self = static_cast<LoopServer *>(timer->data);
        std::vector<std::string> open = vt::open_handles(self->loop_, {&self->listener_});
        self->open_sockets_ = static_cast<int>(std::count(open.begin(), open.end(), "tcp") +
                                               std::count(open.begin(), open.end(), "tcp (active)"));
        if (self->open_sockets_ != 0 && ++self->polls_ < 500)
            return;
        uv_close(reinterpret_cast<uv_handle_t *>(&self->poll_), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&self->stop_), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&self->listener_), nullptr);
        uv_stop(self->loop_);
    }

    uv_loop_t *loop_ = nullptr;
    uv_tcp_t listener_{};
    uv_async_t stop_{};
    uv_timer_t poll_{};
    int polls_ = 0;
    int open_sockets_ = 0;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::thread thread_;
};

TEST(TunnelTeardown, EveryStageLeavesNoSocketOrRecordBehind)
{
    vt::SilentDns silent;
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::TcpPeer stalled(vt::TcpPeer::Kind::SlowReader);
    vt::TcpPeer resetter(vt::TcpPeer::Kind::ResetAfterSending);
    vt::StuckListener stuck;
    LoopServer server(silent.address());
    ASSERT_TRUE(server.ok());
    const std::string host = "127.0.0.1";
    auto connect_request = [](uint8_t command, const std::string &to, uint16_t port) {
        return vt::TestClient::request(command, to, port);
    };

    { // a final reply in flight
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(PING, "", 0)));
    }
    { // a partial first chunk: before the handshake
        vt::TestClient c(host, server.port());
        std::string wire = c.seal(connect_request(PING, "", 0));
        ASSERT_TRUE(c.send_raw(wire.substr(0, 30)));
    }
    { // lookup in flight with client data held
        vt::TestClient c(host, server.port());
        // One batch only: a second one would pause reading the client until the
        // held bytes are written, and the client's leaving would go unseen.
        ASSERT_TRUE(c.send(connect_request(CONNECT, "never.test", 80) + "held"));
        ASSERT_TRUE(silent.wait_for_queries(1));
    }
    { // client end of stream during the lookup, then gone in stage INIT
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(CONNECT_REUSE, "never2.test", 80)));
        ASSERT_TRUE(silent.wait_for_queries(2));
        ASSERT_TRUE(c.send_eof());
        EXPECT_TRUE(c.read_eof());
    }
    { // connect in flight
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(CONNECT, host, stuck.port()) + "held"));
    }
    { // refused destination: error reply
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(CONNECT, host, vt::refused_port())));
        EXPECT_TRUE(c.wait_closed());
    }
    { // relaying, writes in flight both ways when the client goes
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(CONNECT, host, echo.port())));
        ASSERT_TRUE(c.send_bulk(std::string(1 << 20, 'x')));
    }
    { // destination stalled with a write pending, client's end sent
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(
            c.send(connect_request(CONNECT_REUSE, host, stalled.port()) + std::string(1 << 20, 'y'), true));
    }
    { // a reusable request completed both ways, then gone in stage INIT
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(CONNECT_REUSE, host, echo.port()) + "abc"));
        ASSERT_TRUE(c.read_reply().has_value());
        std::string back;
        ASSERT_TRUE(c.read_exact(3, back));
        ASSERT_TRUE(c.send_eof());
        EXPECT_TRUE(c.read_eof());
    }
    { // destination reset
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(connect_request(CONNECT, host, resetter.port())));
        EXPECT_TRUE(c.wait_closed());
    }
    { // refused stream: invalid request
        vt::TestClient c(host, server.port());
        ASSERT_TRUE(c.send(std::string("\x01\x09\x00", 3)));
        EXPECT_TRUE(c.wait_closed());
    }
    // The stalled tunnel reads its client again (and so sees it gone) only once
    // the destination has taken the held bytes.
    stalled.resume_reading();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(vn_tunnel_counter, 11u);
    // stop() closed the resolver on the loop's thread.
    EXPECT_TRUE(vt::closes_cleanly(uv_default_loop()));
}

} // namespace
