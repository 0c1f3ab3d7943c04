// `replay-store`: servers sharing one real redis-server refuse a stream or an
// init datagram replayed to any of them; a store that goes away or answers
// late is handled by the failure mode, and used again once it is back.
#include "support/peers.h"
#include "support/redis.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

vt::ServerOptions store_options(const vt::RedisServer &redis, const std::string &mode, uint16_t metrics_port,
                                const std::vector<std::string> &more = {})
{
    vt::ServerOptions o;
    o.extra_lines = {"replay-store = " + redis.target(), "replay-store-failure = " + mode,
                     "metrics = 127.0.0.1:" + std::to_string(metrics_port)};
    o.extra_lines.insert(o.extra_lines.end(), more.begin(), more.end());
    o.args = {"-l", "info"};
    return o;
}

// A ping on a new tunnel: true for the pong, false when the server closed
// the connection without a reply.
bool ping(vt::Server &server)
{
    vt::TestClient client(server.host(), server.port());
    if (!client.send(vt::TestClient::request(0)))
        return false;
    auto reply = client.read_reply();
    if (reply.has_value())
        return reply->type == 1;
    EXPECT_TRUE(client.wait_closed());
    return false;
}

double metric(uint16_t port, const std::string &series)
{
    return vt::sample(vt::scrape(port), series);
}

// Workers flush what an outage let through on their own connections, so the
// count may settle a moment after the last one says the store is back.
bool wait_for_dbsize(vt::RedisServer &redis, const std::string &expected)
{
    for (int i = 0; i < 100; i++) {
        if (redis.command({"DBSIZE"}) == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

#define SKIP_WITHOUT_REDIS()                                                                                 \
    if (vt::redis_server_path().empty())                                                                     \
    GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh installs it)"

TEST(ReplayStore, ReplayToAnotherServerOfTheFleetIsRefused)
{
    SKIP_WITHOUT_REDIS();
    const std::string password = "store-secret-7f3a";
    vt::RedisServer redis({.tcp = false, .password = password});
    ASSERT_TRUE(redis.ready());
    vt::TempDir secrets;
    std::string password_file = secrets.write_file("store.pass", password + "\n", 0600);
    uint16_t metrics_a = vt::free_port();
    uint16_t metrics_b = vt::free_port();
    std::vector<std::string> auth = {"replay-store-password-file = " + password_file};
    vt::Server a(store_options(redis, "open", metrics_a, auth));
    vt::Server b(store_options(redis, "open", metrics_b, auth));
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());

    // A connect with its payload, captured on its way to server A.
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    std::string captured;
    {
        vt::TestClient client(a.host(), a.port());
        vt::expect_relay(client, 1, echo.port(), "first");
        captured = client.wire_sent();
    }
    ASSERT_TRUE(echo.wait_for_connections(1));
    EXPECT_EQ(redis.command({"DBSIZE"}), ":1\r\n");

    // The same bytes to server B, which has never seen them itself.
    vt::TestClient replay(b.host(), b.port());
    ASSERT_TRUE(replay.send_raw(captured));
    EXPECT_TRUE(replay.wait_closed());
    EXPECT_EQ(replay.unread(), 0u);
    EXPECT_TRUE(b.process().wait_for_stderr("<WARN> Duplicated salt detected, from: 127.0.0.1"));
    EXPECT_EQ(echo.connections(), 1u) << "the replay reached the destination";
    EXPECT_EQ(metric(metrics_b, "velnor_replay_store_replays_total"), 1);
    EXPECT_EQ(metric(metrics_a, "velnor_replay_store_replays_total"), 0);

    // An init datagram replayed from another address to the other server.
    vt::UdpEcho udp_echo;
    vt::Bytes init =
        vt::QuicClient::init_datagram(vt::TEST_PSK, "127.0.0.1", udp_echo.port(), vt::bytes("q"));
    vt::QuicClient quic_a(a.host(), a.port());
    ASSERT_TRUE(quic_a.send(init));
    ASSERT_TRUE(quic_a.receive());
    vt::QuicClient quic_b(b.host(), b.port(), "127.0.0.2");
    ASSERT_TRUE(quic_b.send(init));
    EXPECT_TRUE(vt::wait_for_count(b.process(), "Duplicated salt detected, from: 127.0.0.2", 1));
    EXPECT_EQ(udp_echo.datagrams(), 1u);
    EXPECT_EQ(metric(metrics_b, "velnor_replay_store_replays_total"), 2);

    // Fresh streams pass on both, and the password was never written out.
    EXPECT_TRUE(ping(a));
    EXPECT_TRUE(ping(b));
    EXPECT_GT(metric(metrics_b, "velnor_replay_store_round_trip_seconds_count"), 0);
    for (vt::Server *s : {&a, &b}) {
        EXPECT_EQ(s->process().stderr_text().find(password), std::string::npos);
        EXPECT_EQ(s->process().count_stderr("Replay store unavailable"), 0u);
    }
}

// Each failure mode, with a store that crashes and comes back, and with one
// that answers too late.
class ReplayStoreFailure : public ::testing::TestWithParam<const char *>
{
  protected:
    bool open() const { return std::string(GetParam()) == "open"; }
};

TEST_P(ReplayStoreFailure, StoreKilledThenRestarted)
{
    SKIP_WITHOUT_REDIS();
    vt::RedisServer redis({.tcp = true});
    ASSERT_TRUE(redis.ready());
    uint16_t metrics = vt::free_port();
    vt::Server server(store_options(redis, GetParam(), metrics));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(metric(metrics, std::string("velnor_replay_store_failure_mode{mode=\"") + GetParam() + "\"}"),
              1);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_unavailable"), 0);

    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::TestClient old_tunnel(server.host(), server.port());
    vt::expect_relay(old_tunnel, 5, echo.port(), "before");

    redis.kill();
    auto &log = server.process();
    ASSERT_TRUE(log.wait_for_stderr("<WARN> Replay store unavailable ("));
    EXPECT_TRUE(log.wait_for_stderr(open() ? "serving on the local replay filter alone until it is back"
                                           : "refusing new tunnels until it is back"));
    EXPECT_EQ(metric(metrics, "velnor_replay_store_outages_total"), 1);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_unavailable"), 1);

    // A tunnel that was let through keeps relaying; a new one is served on
    // the local filter alone, or refused.
    ASSERT_TRUE(old_tunnel.send("still relaying"));
    std::string echoed;
    EXPECT_TRUE(old_tunnel.read_exact(14, echoed));
    EXPECT_EQ(echoed, "still relaying");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ping(server), open()) << "tunnel " << i;
    EXPECT_EQ(log.count_stderr("Replay store unavailable ("), 1u) << "one WARN per outage";

    ASSERT_TRUE(redis.restart());
    EXPECT_TRUE(log.wait_for_stderr("<NOTIFY> Replay store available again", 20000));
    EXPECT_TRUE(ping(server));
    // In mode open the three salts let through during the outage are
    // recorded once the store is back, so the rest of a fleet refuses their
    // replays too; in mode closed nothing was let through.
    std::string expected = open() ? ":4\r\n" : ":1\r\n";
    EXPECT_TRUE(wait_for_dbsize(redis, expected)) << "the new tunnel's salt, and those of the outage in mode "
                                                     "open, are in the restarted store";
    EXPECT_EQ(metric(metrics, "velnor_replay_store_backlog_dropped_total"), 0);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_unavailable"), 0);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_outages_total"), 1);
}

TEST_P(ReplayStoreFailure, SlowStoreHitsTheTimeout)
{
    SKIP_WITHOUT_REDIS();
    vt::RedisServer redis({.tcp = false});
    ASSERT_TRUE(redis.ready());
    uint16_t metrics = vt::free_port();
    vt::Server server(store_options(redis, GetParam(), metrics, {"replay-store-timeout = 200"}));
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(ping(server));

    // Redis holds every command for 3 s from the moment it answers this one,
    // though every connection stays up.
    ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "3000", "ALL"}), "+OK\r\n");
    EXPECT_EQ(ping(server), open());
    auto &log = server.process();
    EXPECT_EQ(log.count_stderr("<WARN> Replay store unavailable (no answer within 200 ms)"), 1u);
    EXPECT_EQ(metric(metrics, "velnor_replay_store_outages_total"), 1);

    // Once it wakes, the store's answers end the outage.
    EXPECT_TRUE(log.wait_for_stderr("<NOTIFY> Replay store available again", 20000));
    EXPECT_TRUE(ping(server));
    EXPECT_EQ(redis.command({"DBSIZE"}), ":3\r\n") << "a late answer still recorded its salt";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplayStoreFailure, ::testing::Values("open", "closed"));

// A store that is not Redis: one connection on a loopback port, answered by a
// script. Either it echoes every command back inside an error reply (so the
// password would reach a log that printed the error), or it accepts the
// connection and answers the first salt with a bulk reply of 300 MB.
class HostileStore
{
  public:
    enum class Kind { EchoErrors, HugeReply };

    explicit HostileStore(Kind kind) : kind_(kind)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileStore()
    {
        stop_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        close(listen_fd_);
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return port_; }
    // Bytes of the huge reply written before the server dropped the connection.
    size_t sent() const { return sent_; }
    bool dropped() const { return dropped_; }

  private:
    // One thread per connection: each worker of the server has its own.
    void serve()
    {
        std::vector<std::thread> connections;
        for (int i = 0; i < 8 && !stop_; i++) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                break;
            connections.emplace_back([this, fd] { answer(fd); });
        }
        for (std::thread &t : connections)
            t.join();
    }
    void answer(int fd)
    {
        timeval tv{.tv_sec = 10, .tv_usec = 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (int round = 0; round < 8 && !stop_; round++) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::string got(buf, static_cast<size_t>(n));
            if (kind_ == Kind::EchoErrors) {
                std::string flat;
                for (char c : got)
                    flat += c == '\r' || c == '\n' ? ' ' : c;
                send_all(fd, "-ERR unknown command " + flat + "\r\n");
                continue;
            }
            if (got.find("PING") != std::string::npos) {
                send_all(fd, "+PONG\r\n");
                continue;
            }
            if (got.find("SET") == std::string::npos)
                continue;
            send_all(fd, "$300000000\r\n");
            std::string chunk(size_t{64} * 1024, 'x');
            size_t sent = 0;
            while (sent < size_t{64} * 1024 * 1024 && !stop_) {
                ssize_t w = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (w <= 0) {
                    dropped_ = true;
                    break;
                }
                sent += static_cast<size_t>(w);
            }
            sent_ += sent;
            break;
        }
        close(fd);
    }
    void send_all(int fd, const std::string &text)
    {
        (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    Kind kind_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::atomic<bool> dropped_{false};
};

TEST(ReplayStore, HostileStoreNeitherFillsMemoryNorLeaksThePassword)
{
    const std::string password = "store-secret-9c2e";
    vt::TempDir secrets;
    std::string password_file = secrets.write_file("store.pass", password + "\n", 0600);
    {
        HostileStore store(HostileStore::Kind::EchoErrors);
        ASSERT_NE(store.port(), 0);
        vt::ServerOptions o;
        o.extra_lines = {"replay-store = redis://127.0.0.1:" + std::to_string(store.port()),
                         "replay-store-password-file = " + password_file, "replay-store-failure = open"};
        o.args = {"-l", "info"};
        vt::Server server(o);
        ASSERT_TRUE(server.ready());
        EXPECT_TRUE(server.process().wait_for_stderr("<WARN> Replay store unavailable (ERR)"));
        EXPECT_EQ(server.process().stderr_text().find(password), std::string::npos);
    }
    {
        HostileStore store(HostileStore::Kind::HugeReply);
        ASSERT_NE(store.port(), 0);
        vt::ServerOptions o;
        o.extra_lines = {"replay-store = redis://127.0.0.1:" + std::to_string(store.port()),
                         "replay-store-failure = open", "replay-store-timeout = 5000"};
        o.args = {"-l", "info"};
        vt::Server server(o);
        ASSERT_TRUE(server.ready());
        EXPECT_TRUE(ping(server)) << "mode open serves on the local filter while the store misbehaves";
        EXPECT_TRUE(server.process().wait_for_stderr("<WARN> Replay store unavailable (reply too large)"));
        for (int i = 0; i < 100 && !store.dropped(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(store.dropped()) << "the server kept reading the huge reply: " << store.sent()
                                     << " bytes";
    }
}

} // namespace

namespace
{

std::string stunnel_path()
{
    for (const char *p : {"/usr/bin/stunnel4", "/usr/bin/stunnel"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

bool wait_for_file(const std::string &path)
{
    for (int i = 0; i < 200; i++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The documented set-up for a store across an untrusted network: Redis with
// only its TLS port open, and stunnel in client mode checking the store's
// certificate and offering the link on a local Unix socket.
TEST(ReplayStore, ReplayRefusedThroughTheTlsHop)
{
    SKIP_WITHOUT_REDIS();
    if (stunnel_path().empty())
        GTEST_SKIP() << "stunnel is not installed (scripts/deps.sh installs it)";
    vt::TempDir dir;
    const std::string cert = dir.path() + "/store.pem";
    const std::string key = dir.path() + "/store.key";
    auto openssl = vt::Process::start("/usr/bin/openssl",
                                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                       "-out", cert, "-days", "1", "-subj", "/CN=store.test", "-addext",
                                       "subjectAltName=DNS:store.test"},
                                      dir.path());
    ASSERT_NE(openssl, nullptr);
    ASSERT_EQ(openssl->wait_exit(30000), 0);

    uint16_t tls_port = vt::free_port();
    auto redis = vt::Process::start(vt::redis_server_path(),
                                    {"--port",
                                     "0",
                                     "--tls-port",
                                     std::to_string(tls_port),
                                     "--bind",
                                     "127.0.0.1",
                                     "--tls-cert-file",
                                     cert,
                                     "--tls-key-file",
                                     key,
                                     "--tls-ca-cert-file",
                                     cert,
                                     "--tls-auth-clients",
                                     "no",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir.path(),
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     ""},
                                    dir.path());
    ASSERT_NE(redis, nullptr);
    ASSERT_TRUE(redis->wait_for_stdout("eady to accept connections", 20000));

    const std::string sock = dir.path() + "/store.sock";
    std::string conf = "foreground = yes\npid =\n[velnor-store]\nclient = yes\naccept = " + sock +
                       "\nconnect = 127.0.0.1:" + std::to_string(tls_port) + "\nCAfile = " + cert +
                       "\nverifyChain = yes\ncheckHost = store.test\n";
    std::string conf_path = dir.write_file("stunnel.conf", conf, 0600);
    auto hop = vt::Process::start(stunnel_path(), {conf_path}, dir.path());
    ASSERT_NE(hop, nullptr);
    ASSERT_TRUE(wait_for_file(sock)) << hop->stderr_text();

    vt::ServerOptions o;
    o.extra_lines = {"replay-store = unix:" + sock, "replay-store-failure = closed"};
    o.args = {"-l", "info"};
    vt::Server a(o);
    vt::Server b(o);
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    std::string captured;
    {
        vt::TestClient client(a.host(), a.port());
        vt::expect_relay(client, 1, echo.port(), "over tls");
        captured = client.wire_sent();
    }
    vt::TestClient replay(b.host(), b.port());
    ASSERT_TRUE(replay.send_raw(captured));
    EXPECT_TRUE(replay.wait_closed());
    EXPECT_TRUE(b.process().wait_for_stderr("<WARN> Duplicated salt detected, from: 127.0.0.1"));
    EXPECT_EQ(echo.connections(), 1u) << "the replay reached the destination";
    EXPECT_EQ(b.process().count_stderr("Replay store unavailable"), 0u);
}

} // namespace
