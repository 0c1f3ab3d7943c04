// The metrics endpoint of velnor-server and velnor-client: start-up, the
// counts a scrape shows after real tunnels, and a hostile metrics port.
#include "support/client.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scrape.h"
#include "support/server.h"
#include "support/test_client.h"
#include "support/udp_clients.h"
#include "wire/udp_frames.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Command codes handed to TestClient::request as the kind of request. A tunnel opened with
// CONNECT_REUSE can carry a further request after the first one ends, which both the server's and
// the client's reuse counts below depend on.
constexpr uint8_t PING = 0;
constexpr uint8_t CONNECT = 1;
constexpr uint8_t CONNECT_REUSE = 5;
const std::string PSK = vt::TEST_PSK;

// Scrapes until `done` holds for the samples (bounded); returns the last scrape.
vt::Samples scrape_until(uint16_t port, const std::function<bool(const vt::Samples &)> &done,
                         int timeout_ms = 20000)
{
    // The clock is read only between scrapes, so at least one scrape is made and the last may
    // finish after the deadline. A time-out is not reported: the caller gets the last samples and
    // has to check them itself, which is why the tests repeat their conditions as expectations.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    vt::Samples s;
    for (;;) {
        s = vt::scrape(port);
        // The samples are judged before the clock, so a scrape that meets the condition ends the
        // wait in the same way whether it came early or late.
        if (done(s) || std::chrono::steady_clock::now() > deadline)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Adds up a metric over all its label sets. With velnor_tunnels_ended_total that is reply 3 +
// client_end 3 + decryption_failure 1 + replayed_salt 1 = 8 in the counting test. A name that
// matches nothing gives 0.
double sum_of(const vt::Samples &s, const std::string &name)
{
    // A series counts if it is the bare name or the name followed by an opening brace. A plain
    // prefix test would let velnor_client_tunnels_open take in velnor_client_tunnels_opened_total
    // as well.
    double total = 0;
    for (const auto &[series, value] : s)
        if (series == name || series.rfind(name + "{", 0) == 0)
            total += value;
    return total;
}

// Runs `command` through the shell; its exit status and output.
std::pair<int, std::string> run(const std::string &command)
{
    std::string out;
    // The redirection is appended to the end of the command, so in a chain such as "cd dir &&
    // promtool ..." it covers the last program, the one whose messages the tests print.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {-1, ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The exit status is known only after pclose has waited for the shell, so all output is
    // drained first. A command ended by a signal has no exit status and gives -1, as does a shell
    // that could not be started.
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Options for a server whose metrics endpoint listens on loopback. Callers may add further lines
// and arguments to the result before they start the server.
vt::ServerOptions with_metrics(uint16_t port)
{
    vt::ServerOptions o;
    o.extra_lines.push_back("metrics = 127.0.0.1:" + std::to_string(port));
    return o;
}

// Starts velnor-server on `config` and expects it to end with status 1 and
// the `err` line.
void expect_refused_start(const std::string &config, const std::string &err)
{
    // The directory holds the configuration and is the child's working directory, so it has to
    // outlive the wait for the exit.
    vt::TempDir dir;
    std::string path = dir.write_file("velnor-server.conf", config, 0600);
    auto server = vt::Process::start(VELNOR_SERVER_BIN, {"-c", path}, dir.path());
    // A fatal assertion leaves only this helper, not the test that called it, so the caller's
    // remaining cases still run.
    ASSERT_TRUE(server);
    // The exit is awaited before stderr is searched, so the text is looked for once the process
    // has had its full say.
    EXPECT_EQ(server->wait_exit(30000), 1);
    EXPECT_NE(server->stderr_text().find(err), std::string::npos) << server->stderr_text();
}

TEST(MetricsStartup, ServesTheExpositionOnlyOnItsPath)
{
    uint16_t port = vt::free_port();
    vt::Server server(with_metrics(port));
    ASSERT_TRUE(server.ready());
    // The announcement is awaited rather than looked up once, as it need not have been read from
    // the process by the time the tunnel port is ready.
    EXPECT_TRUE(server.process().wait_for_stderr(
        "<NOTIFY> Metrics on http://127.0.0.1:" + std::to_string(port) + "/metrics"));
    auto r = vt::http_get("127.0.0.1", port, "/metrics");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    vt::Samples s = vt::parse_samples(r->body);
    // Equality with 0 also asks for the series to be present before the first tunnel, so that a
    // rate over it has a starting point.
    EXPECT_EQ(vt::sample(s, "velnor_tunnels_accepted_total"), 0);
    // Descriptors 0 to 2 are the standard streams by convention, and the server listens on a
    // tunnel port and a metrics port besides, so a working count has to be above 3.
    EXPECT_GT(vt::sample(s, "velnor_process_open_fds"), 3);
    EXPECT_GT(vt::sample(s, "velnor_process_resident_memory_bytes"), 1e6);
    // The standard names of the process collector; the velnor_ ones above stay
    // one more release, deprecated.
    EXPECT_GT(vt::sample(s, "process_open_fds"), 3);
    // The limit on descriptors has to exceed those in use. Comparing the two readings catches
    // swapped values without assuming a particular limit; the virtual and resident sizes below are
    // compared for the same reason.
    EXPECT_GT(vt::sample(s, "process_max_fds"), vt::sample(s, "process_open_fds"));
    EXPECT_GT(vt::sample(s, "process_resident_memory_bytes"), 1e6);
    EXPECT_GT(vt::sample(s, "process_virtual_memory_bytes"), vt::sample(s, "process_resident_memory_bytes"));
    // The start time is in seconds since the epoch. A value counted from boot, as the kernel keeps
    // it per process, would be far below 1.6e9 and fail here.
    EXPECT_GT(vt::sample(s, "process_start_time_seconds"), 1.6e9);
    EXPECT_GE(vt::sample(s, "process_cpu_seconds_total"), 0);
    EXPECT_NE(r->body.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
    // Only the server's own series: none of the HTTP library's.
    EXPECT_EQ(r->body.find("exposer_"), std::string::npos) << r->body;
    // Build information is a constant 1 whose content sits in the labels. The label text and the
    // value are searched separately, so the labels between them may change.
    EXPECT_NE(r->body.find("velnor_build_info{cares=\""), std::string::npos);
    EXPECT_NE(r->body.find("version=\"5.0.1\"} 1"), std::string::npos);

    // Only the exact path: not another case, a trailing slash, a query or
    // a longer name.
    for (const char *path : {"/", "/METRICS", "/metrics/", "/metrics?x=1", "/metrics?", "/metricsfoo",
                             "/metrics%2F", "/metrics/../metrics"}) {
        // The path must be compared as it was sent. Decoding %2F would give /metrics/, and
        // resolving the dots in /metrics/../metrics would give the served path itself, so a 404
        // for the latter shows that no such clean-up comes first.
        auto other = vt::http_get("127.0.0.1", port, path);
        ASSERT_TRUE(other.has_value()) << path;
        EXPECT_EQ(other->status, 404) << path;
    }
    EXPECT_EQ(server.process().count_stderr("is not a loopback address"), 0u);
}

// Reachable from other hosts: served, with a WARN at start-up and in --check.
TEST(MetricsStartup, ANonLoopbackAddressIsWarnedAbout)
{
    // A port free on loopback can still be held on another address of the
    // machine (a busy machine's outgoing connections take them too): try
    // another one then, as the server's own listen port does.
    uint16_t port = 0;
    // Held by pointer because each attempt needs a new server on a new port. The assignment builds
    // the new server before the previous one is destroyed.
    std::unique_ptr<vt::Server> started;
    for (int attempt = 0; attempt < 5 && !(started && started->ready()); attempt++) {
        port = vt::free_port();
        vt::ServerOptions o;
        o.extra_lines.push_back("metrics = 0.0.0.0:" + std::to_string(port));
        started = std::make_unique<vt::Server>(o);
        // Only a metrics port that could not be bound is worth another attempt. If the server
        // failed for another reason the loop stops at once, and the assertion below reports it.
        if (!started->ready() && started->process().count_stderr("Cannot serve metrics") == 0)
            break;
    }
    // The loop body runs at least once, so the pointer is set here even if no attempt succeeded.
    vt::Server &server = *started;
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(server.process().count_stderr("<WARN> Metrics address 0.0.0.0 is not a loopback address"), 1u);
    // The wildcard address includes loopback, so the endpoint can be fetched locally although it
    // was configured as 0.0.0.0.
    auto r = vt::http_get("127.0.0.1", port, "/metrics");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);

    vt::TempDir dir;
    for (const char *host : {"0.0.0.0", "192.0.2.1", "127.0.0.2"}) {
        std::string path = dir.write_file(
            "c.conf", "[velnor-server]\npsk = abcdefghijklmnop\nmetrics = " + std::string(host) + ":9100\n",
            0600);
        auto check = vt::Process::start(VELNOR_SERVER_BIN, {"--check", "-c", path}, dir.path());
        ASSERT_TRUE(check);
        EXPECT_EQ(check->wait_exit(30000), 0) << host;
        bool loopback = std::string(host).rfind("127.", 0) == 0;
        EXPECT_EQ(
            check->count_stderr("<WARN> Metrics address " + std::string(host) + " is not a loopback address"),
            loopback ? 0u : 1u)
            << check->stderr_text();
    }
}

TEST(MetricsStartup, NoEndpointWithoutTheKey)
{
    // Default options carry no metrics line, so this shows that the endpoint has to be asked for.
    vt::Server server;
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(server.process().count_stderr("Metrics on"), 0u);
}

TEST(MetricsStartup, AnEndpointThatCannotBeServedEndsStartUp)
{
    // A port that is taken.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zeroed structure, so the kernel picks a free one at bind and
    // getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The socket listens rather than being merely bound, so the port is held even against a server
    // that sets SO_REUSEADDR. Nothing ever accepts on it.
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    // The tunnel port and key are the same usable ones in all three cases, so the metrics line is
    // the only thing left to refuse.
    std::string base =
        "[velnor-server]\nlisten = 127.0.0.1:" + std::to_string(vt::free_port()) + "\npsk = k\n";

    expect_refused_start(base + "metrics = 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\n",
                         "<ERR> Cannot serve metrics on 127.0.0.1:");
    // Closed only now because the helper waits for the server to exit; closing earlier could free
    // the port in time for it to bind. The next two cases fail on the address itself and need no
    // taken port.
    close(fd);
    // The brackets are removed when the value is split into host and port, so the message shows
    // ::1:9100. A loopback address is still refused if it is IPv6.
    expect_refused_start(base + "metrics = [::1]:9100\n",
                         "<ERR> Invalid metrics address ::1:9100: an IPv4 address is required");
    // Host names are not looked up for this setting, not even localhost.
    expect_refused_start(base + "metrics = localhost:9100\n",
                         "<ERR> Invalid metrics address localhost:9100: an IPv4 address is required");
}

TEST(MetricsStartup, ABadValueLeavesMetricsOffAndTheServerStarts)
{
    vt::ServerOptions o;
    // An address without a port does not parse at all. Such a value is reported and dropped, and
    // the server runs on without metrics, whereas a well-formed value that cannot be served ends
    // start-up.
    o.extra_lines.push_back("metrics = 127.0.0.1");
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(server.process().wait_for_stderr("<ERR> Parameter 'metrics' should be like 127.0.0.1:9100"));
    EXPECT_EQ(server.process().count_stderr("Metrics on"), 0u);
}

// Every kind of tunnel once against one server, then the exact counts.
TEST(MetricsCounts, EveryKindOfTunnelIsCountedExactly)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::UdpEcho udp_echo;
    // The resolver is given known.test alone. The QUIC step resolves that name through it, and
    // missing.test is left to fail as not found.
    vt::Dnsmasq dns({{"known.test", "127.0.0.1"}});
    uint16_t port = vt::free_port();
    vt::ServerOptions o = with_metrics(port);
    o.extra_lines.push_back("dns = " + dns.address());
    // The reuse step below waits for a byte-count line in the log, so the log level is part of the
    // test's set-up.
    o.args = {"-l", "info"};
    vt::Server server(o);
    ASSERT_TRUE(server.ready());
    // Taken after start-up and before the first tunnel, so that anything counted while the server
    // came up stays out of the differences.
    const vt::Samples before = vt::scrape(port);
    ASSERT_FALSE(before.empty());
    // Growth of a series since the first scrape. A negative earlier reading counts as 0, so a
    // series that appears only later is measured from zero. The present reading is not adjusted,
    // so a missing series cannot pass as a growth of 0.
    auto delta = [&before](const vt::Samples &now, const std::string &series) {
        double b = vt::sample(before, series);
        return vt::sample(now, series) - (b < 0 ? 0 : b);
    };

    // Declared outside the block because the replay step further down needs the bytes after this
    // client is gone.
    std::string ping_wire;
    { // ping: a pong ends the tunnel
        vt::TestClient c(server.host(), server.port());
        ASSERT_TRUE(c.send(vt::TestClient::request(PING)));
        auto r = c.read_reply();
        ASSERT_TRUE(r && r->type == 1);
        // These are the bytes as they went over the wire, salt included. Sending them again
        // through a plain connection repeats the salt exactly, which a second TestClient request
        // is not meant to do.
        ping_wire = c.wire_sent();
        // The server closes first here, so the tunnel counts as ended by its reply. If the client
        // left first, the cause could be counted as client_end and both expected counts would be
        // off.
        EXPECT_TRUE(c.wait_closed());
    }
    { // connect: 5 bytes each way held while connecting, 6 more once connected, then the client leaves
        vt::TestClient c(server.host(), server.port());
        // The payload is joined to the request and so is sent before the reply is awaited. It
        // covers the bytes the server has to hold until its outgoing connection is up.
        ASSERT_TRUE(c.send(vt::TestClient::request(CONNECT, "127.0.0.1", echo.port()) + "hello"));
        auto r = c.read_reply();
        ASSERT_TRUE(r && r->type == 0);
        std::string back;
        ASSERT_TRUE(c.read_exact(5, back));
        ASSERT_TRUE(c.send("again!"));
        // Both echoes are read in full before the block ends. Only then does the client's
        // destructor close the tunnel, so no byte is lost from the exact totals and the cause is
        // client_end.
        ASSERT_TRUE(c.read_exact(6, back));
        EXPECT_EQ(back, "again!");
    }
    { // reuse: two requests on one tunnel, 3 and 6 bytes each way
        vt::TestClient c(server.host(), server.port());
        ASSERT_TRUE(c.send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", echo.port()) + "abc"));
        ASSERT_TRUE(c.read_reply().has_value());
        std::string back;
        ASSERT_TRUE(c.read_exact(3, back));
        // This ends the first request, not the tunnel: the same client sends its second request
        // further down.
        ASSERT_TRUE(c.send_eof());
        ASSERT_TRUE(c.read_eof());
        // The log line shows that the server has finished with the first request, 3 bytes each
        // way. Sending the second one before that would make the test depend on timing.
        ASSERT_TRUE(server.process().wait_for_stderr("UP: 3. DOWN: 3"));
        ASSERT_TRUE(c.send(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", echo.port()) + "second"));
        auto r = c.read_reply();
        ASSERT_TRUE(r && r->type == 0);
        ASSERT_TRUE(c.read_exact(6, back));
    }
    { // a refused port: error reply 6
        vt::TestClient c(server.host(), server.port());
        // Nothing listens on this port, so the request is valid and counted as a connect, and the
        // failure belongs to the outgoing connection.
        ASSERT_TRUE(c.send(vt::TestClient::request(CONNECT, "127.0.0.1", vt::refused_port())));
        auto r = c.read_reply();
        ASSERT_TRUE(r && r->type == 2);
        EXPECT_EQ(r->code, 6);
        EXPECT_TRUE(c.wait_closed());
    }
    { // a name that does not resolve: error reply 100
        vt::TestClient c(server.host(), server.port());
        // The lookup fails before there is an address to connect to. This step therefore adds a
        // DNS failure and an error reply but no outgoing connect.
        ASSERT_TRUE(c.send(vt::TestClient::request(CONNECT, "missing.test", 80)));
        auto r = c.read_reply();
        ASSERT_TRUE(r && r->type == 2);
        EXPECT_EQ(r->code, 100);
        EXPECT_TRUE(c.wait_closed());
    }
    { // a wrong key
        vt::TestClient c(server.host(), server.port(), "not-the-key");
        // The server cannot decrypt this, so there is no command to count and no reply to send;
        // the client only sees the connection close. It appears in the table as an accepted tunnel
        // that ended in a decryption failure.
        ASSERT_TRUE(c.send(vt::TestClient::request(PING)));
        EXPECT_TRUE(c.wait_closed());
    }
    // The ping's bytes again: a replayed salt.
    vt::http_exchange(server.host(), server.port(), ping_wire);
    { // UDP relay: one datagram each way, one malformed frame
        vt::RelayClient c(server.host(), server.port(), PSK);
        ASSERT_TRUE(c.ok());
        vt::Bytes frame;
        sockaddr_storage dest = vt::make_address("127.0.0.1", udp_echo.port());
        // A frame carries its own destination along with the payload. Only the 8 bytes of
        // "datagram" enter the UDP byte counts, not the frame around them.
        ASSERT_TRUE(vn_udp_frame_to_addr(reinterpret_cast<sockaddr *>(&dest), vt::bytes("datagram"), frame));
        ASSERT_TRUE(c.send_frame(frame));
        ASSERT_TRUE(c.read_reply(8).has_value());
        // A single byte is too short for a frame with an address. It is counted as dropped and
        // left out of the frame and byte counts, while the relay tunnel stays usable.
        ASSERT_TRUE(c.send_frame({1}));
        // Waits while the client is still connected. Leaving at once could end the tunnel before
        // the server has read the bad frame. The exact count is checked again in the table.
        ASSERT_TRUE(scrape_until(port, [](const vt::Samples &s) {
                        return vt::sample(s, "velnor_udp_dropped_total{reason=\"malformed\"}") == 1;
                    }).size() > 0);
    }
    // Kept outside the block because its size is the expected QUIC byte count in each direction.
    const vt::Bytes quic_payload = vt::quic_packet("quic");
    { // QUIC proxy: an init datagram and its answer; a datagram that is no init
        vt::QuicClient q(server.host(), server.port());
        ASSERT_TRUE(q.send(vt::QuicClient::init_datagram(PSK, "known.test", udp_echo.port(), quic_payload)));
        ASSERT_TRUE(q.receive().has_value());
        // A second client, so the junk comes from a socket that has no context yet and is judged
        // as a first datagram. No answer comes back; the scrape below waits for the refusal to be
        // counted instead.
        vt::QuicClient junk(server.host(), server.port());
        ASSERT_TRUE(junk.send(vt::bytes("junk")));
    }

    // Tunnels end in the server some time after the clients have gone, so the counts are awaited.
    // The eight are ping, connect, reuse, refused port, unknown name, wrong key, replay and UDP
    // relay. QUIC works without a tunnel and shows up only in its own series.
    vt::Samples s = scrape_until(port, [](const vt::Samples &now) {
        return sum_of(now, "velnor_tunnels_ended_total") == 8 && sum_of(now, "velnor_tunnels_open") == 0 &&
               vt::sample(now, "velnor_quic_init_refused_total") == 1;
    });
    // Relayed bytes each way are 5 + 6 from the connect step and 3 + 6 from the reuse step, 20 in
    // all. The three "reply" endings are the ping and the two error replies; the three
    // "client_end" ones are connect, reuse and UDP.
    const struct {
        // The full series text as it stands in the exposition, labels included, since samples are
        // looked up by that text.
        const char *series;
        // Growth since the first scrape rather than the absolute value. The rows with 0 matter as
        // well: they show that nothing was filed under the wrong label.
        double delta;
    } expected[] = {
        {"velnor_tunnels_accepted_total", 8},
        {"velnor_tunnels_open{stage=\"init\"}", 0},
        {"velnor_tunnels_open{stage=\"connected\"}", 0},
        {"velnor_requests_total{command=\"ping\"}", 1},
        {"velnor_requests_total{command=\"connect\"}", 3},
        {"velnor_requests_total{command=\"connect_reuse\"}", 2},
        {"velnor_requests_total{command=\"udp\"}", 1},
        {"velnor_requests_total{command=\"unknown\"}", 0},
        {"velnor_error_replies_total{code=\"6\"}", 1},
        {"velnor_error_replies_total{code=\"100\"}", 1},
        {"velnor_error_replies_total{code=\"255\"}", 0},
        {"velnor_relayed_bytes_total{direction=\"up\"}", 20},
        {"velnor_relayed_bytes_total{direction=\"down\"}", 20},
        {"velnor_tunnels_ended_total{cause=\"reply\"}", 3},
        {"velnor_tunnels_ended_total{cause=\"client_end\"}", 3},
        {"velnor_tunnels_ended_total{cause=\"decryption_failure\"}", 1},
        {"velnor_tunnels_ended_total{cause=\"replayed_salt\"}", 1},
        {"velnor_tunnels_ended_total{cause=\"other\"}", 0},
        {"velnor_salt_checks_total", 7},
        {"velnor_salt_replays_total", 1},
        {"velnor_salt_filter_rotations_total", 0},
        {"velnor_dns_lookups_total", 6},
        {"velnor_dns_failures_total{status=\"ENOTFOUND\"}", 1},
        {"velnor_dns_lookup_duration_seconds_count", 6},
        {"velnor_outgoing_connects_total", 4},
        {"velnor_outgoing_connect_failures_total{error=\"ECONNREFUSED\"}", 1},
        {"velnor_outgoing_connect_duration_seconds_count", 3},
        {"velnor_first_chunk_seconds_count", 7},
        {"velnor_udp_frames_total{direction=\"up\"}", 1},
        {"velnor_udp_frames_total{direction=\"down\"}", 1},
        {"velnor_udp_bytes_total{direction=\"up\"}", 8},
        {"velnor_udp_bytes_total{direction=\"down\"}", 8},
        {"velnor_udp_dropped_total{reason=\"malformed\"}", 1},
        {"velnor_quic_contexts_created_total", 1},
        {"velnor_quic_contexts_open", 1},
        {"velnor_quic_datagrams_total{direction=\"up\"}", 1},
        {"velnor_quic_datagrams_total{direction=\"down\"}", 1},
        {"velnor_quic_bytes_total{direction=\"up\"}", static_cast<double>(quic_payload.size())},
        {"velnor_quic_bytes_total{direction=\"down\"}", static_cast<double>(quic_payload.size())},
        {"velnor_quic_init_refused_total", 1},
    };
    // Seven salt checks are the eight tunnels less the one that could not be decrypted. Six
    // lookups match five connect requests plus the QUIC host, so literal addresses count too. Four
    // outgoing connects are those five requests less the unknown name; one is refused, which
    // leaves three durations.
    for (const auto &e : expected)
        EXPECT_EQ(delta(s, e.series), e.delta) << e.series;
    // Totals with no stray label: every failure above is the one named.
    EXPECT_EQ(delta(s, "velnor_dns_failures_total{status=\"ENOTFOUND\"}"),
              sum_of(s, "velnor_dns_failures_total"));
    // Summing over all labels catches a failure filed under a second, unexpected label, which the
    // rows above would miss.
    EXPECT_EQ(sum_of(s, "velnor_outgoing_connect_failures_total"), 1);
    EXPECT_EQ(sum_of(s, "velnor_error_replies_total"), 2);
    // Buckets are cumulative and end in +Inf at the count.
    EXPECT_EQ(vt::sample(s, "velnor_first_chunk_seconds_bucket{le=\"+Inf\"}"), 7);
    EXPECT_LE(vt::sample(s, "velnor_first_chunk_seconds_bucket{le=\"0.001\"}"),
              vt::sample(s, "velnor_first_chunk_seconds_bucket{le=\"10\"}"));

    // The exposition passes Prometheus's own checker.
    auto r = vt::http_get("127.0.0.1", port, "/metrics");
    ASSERT_TRUE(r.has_value());
    std::string file = server.dir().path() + "/scrape.txt";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(r->body.data(), 1, r->body.size(), f);
    // Closing flushes the buffered text, so promtool reads the complete scrape. An exposition cut
    // short could be rejected for its last line alone.
    fclose(f);
    auto [status, out] = run("promtool check metrics < " + file);
    EXPECT_EQ(status, 0) << out;
    // If the variable is set, a copy of the scrape is left at the path it names for a look after
    // the run. The result of the copy does not affect the test.
    if (const char *keep = getenv("VELNOR_KEEP_SCRAPE"))
        run(std::string("cp ") + file + " " + keep);
}

// A real Prometheus server scrapes the endpoint and answers a query with our count.
TEST(MetricsPrometheus, APrometheusServerScrapesTheCount)
{
    uint16_t port = vt::free_port();
    vt::Server server(with_metrics(port));
    ASSERT_TRUE(server.ready());
    // Both pings are answered before Prometheus starts, so even its first scrape already finds a
    // count of 2 and no later value has to be awaited.
    for (int i = 0; i < 2; i++) {
        vt::TestClient c(server.host(), server.port());
        ASSERT_TRUE(c.send(vt::TestClient::request(PING)));
        ASSERT_TRUE(c.read_reply().has_value());
    }

    vt::TempDir dir;
    // Prometheus gets a web port of its own and keeps its data in the temporary directory, so the
    // test does not touch an instance that may be running on the machine.
    uint16_t web_port = vt::free_port();
    std::string config = dir.write_file("prometheus.yml", "global:\n"
                                                          "  scrape_interval: 1s\n"
                                                          "  evaluation_interval: 1s\n"
                                                          "scrape_configs:\n"
                                                          "  - job_name: velnor\n"
                                                          "    static_configs:\n"
                                                          "      - targets: ['127.0.0.1:" +
                                                              std::to_string(port) + "']\n");
    auto prometheus =
        vt::Process::start("/usr/bin/prometheus",
                           {"--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
                            "--web.listen-address=127.0.0.1:" + std::to_string(web_port)},
                           dir.path());
    ASSERT_TRUE(prometheus);
    ASSERT_TRUE(prometheus->wait_for_stderr("Server is ready to receive web requests", 60000))
        << prometheus->stderr_text();

    // The first scrape lands within a scrape interval or two of start-up.
    std::string body;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = vt::http_get("127.0.0.1", web_port, "/api/v1/query?query=velnor_tunnels_accepted_total");
        // Prometheus answers 200 with an empty result until it has stored a first sample, so the
        // status alone does not end the wait. The value field appears only once there is data.
        if (r && r->status == 200 && r->body.find("\"value\":[") != std::string::npos) {
            body = r->body;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // If the time runs out the body is still empty, so both searches fail and the test needs no
    // separate time-out check.
    EXPECT_NE(body.find("\"job\":\"velnor\""), std::string::npos) << body;
    // The query API gives a sample as a pair of time and quoted value. The closing bracket ties
    // the match to the end of that pair, so 12 or 20 would not pass.
    EXPECT_NE(body.find("\"2\"]"), std::string::npos) << body;
    EXPECT_EQ(prometheus->stop(), 0);
}

// Oversized, slow, garbage and many requests on the metrics port: tunnels go
// on, and the endpoint serves again once they are gone.
TEST(MetricsHostile, AbuseOfTheMetricsPortLeavesTunnelsServed)
{
    uint16_t port = vt::free_port();
    vt::Server server(with_metrics(port));
    ASSERT_TRUE(server.ready());
    // Opens a new tunnel on each call and reports whether a pong came back. It returns a plain
    // bool because gtest's fatal assertions can only be used in functions that return void.
    auto ping = [&server] {
        vt::TestClient c(server.host(), server.port());
        if (!c.send(vt::TestClient::request(PING)))
            return false;
        auto r = c.read_reply();
        return r.has_value() && r->type == 1;
    };

    // Oversized (twice the request size limit) and garbage: refused with 400.
    std::string big =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(size_t{16} * 1024, 'a') + "\r\n\r\n";
    static const char garbage_bytes[] = "\x16\x03\x01\x00\xff garbage\r\n\r\n";
    // The length is given explicitly because the bytes contain a zero, at which a string built
    // from the bare pointer would end. One is taken off for the literal's own terminator.
    const std::string garbage(garbage_bytes, sizeof garbage_bytes - 1);
    for (const std::string &request : {big, garbage}) {
        std::string answer = vt::http_exchange("127.0.0.1", port, request);
        // The answer has to begin with the status line, so a 400 somewhere in a body does not
        // count. At most 100 characters are printed on failure.
        EXPECT_EQ(answer.rfind("HTTP/1.0 400 ", 0), 0u) << answer.substr(0, 100);
    }

    // Slow and many: connections that send half a request or nothing at all.
    std::vector<int> idle;
    // Of the 48 connections, the 24 with an even index send the first 9 bytes of a request and the
    // other 24 send nothing, so both forms of idling are held at once.
    for (int i = 0; i < 48; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && i % 2 == 0)
            (void)!write(fd, "GET /metr", 9);
        // Stored even if the connection failed, so that every socket opened here is closed below.
        idle.push_back(fd);
    }
    // The pings run while the idle sockets are still open. After the close they would only show
    // that the server recovers, not that tunnels go on meanwhile.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(ping()) << i;
    for (int fd : idle)
        close(fd);

    // The endpoint recovers (its request time-out frees what is still held).
    vt::Samples s = scrape_until(port, [](const vt::Samples &now) {
        // Exactly the three pings made during the abuse. The ping after this scrape is not part of
        // the count, and its order matters for that reason.
        return vt::sample(now, "velnor_requests_total{command=\"ping\"}") == 3;
    });
    EXPECT_EQ(vt::sample(s, "velnor_requests_total{command=\"ping\"}"), 3);
    EXPECT_TRUE(ping());
    EXPECT_TRUE(vt::can_connect(server.host(), server.port()));
}

// Two peers that send half a request and wait hold a thread each until the
// request time-out: the scraper is still served while they hold them.
TEST(MetricsHostile, TwoSlowPeersDoNotHoldOffTheScraper)
{
    uint16_t port = vt::free_port();
    vt::Server server(with_metrics(port));
    ASSERT_TRUE(server.ready());
    std::vector<int> slow;
    for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // A complete request line without the blank line that ends the headers, so the server has
        // to go on waiting for the rest.
        const std::string half = "GET /metrics HTTP/1.1\r\n";
        ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        slow.push_back(fd);
    }
    // A single attempt without a retry loop: the scraper has to be served at once, not after the
    // slow peers have timed out.
    auto r = vt::http_get("127.0.0.1", port, "/metrics");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // Served while the slow ones were still held, not after they were cut.
    for (int fd : slow) {
        char byte;
        // A non-blocking read that fails with EAGAIN means the connection is open and silent. If
        // the server had closed it the read would return 0, and if it had answered with an error a
        // byte would arrive.
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
    }
}

// velnor-client: SOCKS5 handshakes, a tunnel opened once and reused from the pool, bytes.
TEST(MetricsClient, SocksTunnelsAndThePoolAreCounted)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::Server server;
    ASSERT_TRUE(server.ready());
    uint16_t socks = vt::free_port(), port = vt::free_port();
    // The parts are the server's address, the shared key, further configuration lines and further
    // arguments. No backup server is given, so both requests use the same one.
    vt::Client client(
        {"127.0.0.1:" + std::to_string(server.port()),
         PSK,
         {"socks5 = 127.0.0.1:" + std::to_string(socks), "metrics = 127.0.0.1:" + std::to_string(port)},
         {}});
    ASSERT_TRUE(client.ready());
    EXPECT_TRUE(client.process().wait_for_stderr("Metrics on http://127.0.0.1:" + std::to_string(port)));

    // Lengths are passed for both strings because they contain zero bytes. The greeting offers one
    // method, 0 for no authentication; the request asks for a connect to the IPv4 address
    // 127.0.0.1.
    const std::string greeting("\x05\x01\x00", 3);
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // SOCKS5 wants the port with its high byte first. Port 8080, for example, is 0x1f90 and goes
    // out as 1f and then 90.
    request += static_cast<char>(echo.port() >> 8);
    request += static_cast<char>(echo.port() & 0xff);
    for (int i = 0; i < 2; i++) {
        // The SOCKS5 reply (2 + 10 bytes) and the echo, then the client ends.
        std::string got = vt::http_exchange("127.0.0.1", socks, greeting + request + "hello", 3000);
        // Two bytes answer the greeting and ten the request, so the echoed "hello" starts at
        // offset 12 and the whole answer is 17 bytes long.
        EXPECT_EQ(got.size(), 2u + 10u + 5u) << i;
        EXPECT_EQ(got.substr(12), "hello") << i;
        if (i == 0)
            scrape_until(port, [](const vt::Samples &now) {
                // The second round must not start until the first tunnel is back in the pool.
                // Otherwise the client would open another one, giving two opened tunnels and no
                // reuse hit.
                return vt::sample(now, "velnor_client_tunnels_pooled") == 1;
            });
    }
    // An HTTP request starts with the letter G, not with SOCKS version 5. The client closes the
    // connection without a byte in answer and counts the request as malformed.
    EXPECT_EQ(vt::http_exchange("127.0.0.1", socks, "GET / HTTP/1.0\r\n\r\n", 3000), "");

    vt::Samples s = scrape_until(port, [](const vt::Samples &now) {
        return vt::sample(now, "velnor_client_tunnels_pooled") == 1 &&
               vt::sample(now, "velnor_client_socks5_requests_total{result=\"malformed\"}") == 1;
    });
    EXPECT_EQ(vt::sample(s, "velnor_client_socks5_requests_total{result=\"connect\"}"), 2);
    EXPECT_EQ(vt::sample(s, "velnor_client_socks5_requests_total{result=\"malformed\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_socks5_requests_total{result=\"refused\"}"), 0);
    // Two requests, one tunnel: it was opened for the first and taken from the pool for the
    // second. It is back there now, so it counts as open and as pooled at the same time.
    EXPECT_EQ(vt::sample(s, "velnor_client_tunnels_opened_total"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_reuse_hits_total"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_tunnels_open"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_tunnels_pooled"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_link_failures_total{reason=\"connect\"}"), 0);
    // Each request: its header and 5 bytes up; the tunnel reply byte and 5 bytes down.
    double header =
        static_cast<double>(vt::TestClient::request(CONNECT_REUSE, "127.0.0.1", echo.port()).size());
    // The header size comes from the request builder, so it follows the wire format if that
    // changes. Down, each request brings one reply byte and the 5 echoed ones, 12 in total.
    // Encryption overhead is in neither figure.
    EXPECT_EQ(vt::sample(s, "velnor_client_bytes_total{direction=\"up\"}"), 2 * (header + 5));
    EXPECT_EQ(vt::sample(s, "velnor_client_bytes_total{direction=\"down\"}"), 2 * (1 + 5));
}

// velnor-client with a dead first server and a live backup: the health ping
// marks the first one down and moves new tunnels over; then the HTTP proxy's
// and SOCKS5's results each way, proxy-auth refusals included.
TEST(MetricsClient, FailoverAndHttpProxyAreCounted)
{
    vt::TcpPeer echo(vt::TcpPeer::Kind::Echo);
    vt::TempDir www;
    www.write_file("hello.txt", "hello over http\n", 0644);
    vt::HttpServer web(www.path());
    ASSERT_TRUE(web.ready());
    vt::Server server;
    ASSERT_TRUE(server.ready());
    // Nothing is started on the dead port, so connections to it are refused. In the configuration
    // the backup's section header has to follow all general lines, because lines after it belong
    // to that section.
    uint16_t dead = vt::free_port(), http = vt::free_port(), socks = vt::free_port(), port = vt::free_port();
    // One health round only within the test, so that every count is exact.
    vt::Client client(
        {"127.0.0.1:" + std::to_string(dead),
         PSK,
         {"http-proxy = 127.0.0.1:" + std::to_string(http), "socks5 = 127.0.0.1:" + std::to_string(socks),
          "proxy-auth = alice:s3cret", "metrics = 127.0.0.1:" + std::to_string(port), "health-interval = 600",
          "[server backup]\nserver = 127.0.0.1:" + std::to_string(server.port())},
         {}});
    ASSERT_TRUE(client.ready());

    // One ping result for each server means that the first health round is over. The up states and
    // the switch are checked after that, not while the round may still be running.
    vt::Samples s = scrape_until(port, [](const vt::Samples &now) {
        return vt::sample(now, "velnor_client_server_pings_total{result=\"failed\",server=\"main\"}") == 1 &&
               vt::sample(now, "velnor_client_server_pings_total{result=\"ok\",server=\"backup\"}") == 1;
    });
    EXPECT_EQ(vt::sample(s, "velnor_client_server_pings_total{result=\"failed\",server=\"main\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_pings_total{result=\"ok\",server=\"main\"}"), 0);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_pings_total{result=\"ok\",server=\"backup\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_pings_total{result=\"failed\",server=\"backup\"}"), 0);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_up{server=\"main\"}"), 0);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_up{server=\"backup\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_switches_total"), 1);
    // This one failure is the health ping to the dead server. No proxy request has been made yet,
    // so it is also the baseline for the check at the end.
    EXPECT_EQ(vt::sample(s, "velnor_client_link_failures_total{reason=\"connect\"}"), 1);

    const std::string auth = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"; // alice:s3cret
    // The header block is left open without its blank line, so that each request below can add its
    // own headers before ending it.
    std::string get =
        "GET http://127.0.0.1:" + std::to_string(web.port()) + "/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Without credentials the request stops at 407. It is counted as auth_failed and never
    // forwarded.
    EXPECT_NE(vt::http_exchange("127.0.0.1", http, get + "\r\n").find(" 407 "), std::string::npos);
    EXPECT_NE(vt::http_exchange("127.0.0.1", http, "\x01\x02 not http\r\n\r\n").find(" 400 "),
              std::string::npos);
    std::string got = vt::http_exchange("127.0.0.1", http, get + auth + "Connection: close\r\n\r\n");
    EXPECT_NE(got.find(" 200 "), std::string::npos) << got;
    EXPECT_NE(got.find("hello over http"), std::string::npos) << got;
    // The payload follows the blank line directly, before the proxy has answered, so it must be
    // kept and passed on once the tunnel is up.
    got = vt::http_exchange("127.0.0.1", http,
                            "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n" + auth +
                                "\r\nhello");
    // The whole answer is compared, so a stray header or an altered echo would fail as well.
    EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\nhello");
    // SOCKS5 with a wrong password: the greeting offers user/password only, then
    // version 1, "alice", "wrong".
    static const char wrong_password[] = "\x05\x01\x02\x01\x05"
                                         "alice\x05"
                                         "wrong";
    got = vt::http_exchange("127.0.0.1", socks, std::string(wrong_password, sizeof wrong_password - 1));
    // The first pair accepts user/password as the method; the second is the sub-negotiation's
    // version 1 with a status other than 0, which means failure. Nothing follows, as no connect
    // request is accepted.
    EXPECT_EQ(got, std::string("\x05\x02\x01\x01", 4));

    s = scrape_until(port, [](const vt::Samples &now) {
        // The four HTTP requests are the one without credentials, the garbage, the forwarded GET
        // and the CONNECT, and each one falls under a different result below.
        return sum_of(now, "velnor_client_http_requests_total") == 4 &&
               vt::sample(now, "velnor_client_socks5_requests_total{result=\"auth_failed\"}") == 1;
    });
    EXPECT_EQ(vt::sample(s, "velnor_client_http_requests_total{result=\"auth_failed\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_http_requests_total{result=\"refused\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_http_requests_total{result=\"forward\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_http_requests_total{result=\"connect\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_socks5_requests_total{result=\"auth_failed\"}"), 1);
    // Both tunnels went to the backup at once: no further failure, no further switch.
    EXPECT_EQ(vt::sample(s, "velnor_client_link_failures_total{reason=\"connect\"}"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_switches_total"), 1);
    EXPECT_EQ(vt::sample(s, "velnor_client_server_up{server=\"main\"}"), 0);
}

// The example Prometheus configuration and alerting rules shipped in contrib/ are valid.
TEST(MetricsContrib, ExampleConfigurationAndRulesPassPromtool)
{
    // The path is relative to the test data directory, so the shipped files themselves are
    // checked, not copies that could drift from them.
    std::string dir = std::string(VELNOR_TEST_DATA) + "/../../contrib/prometheus";
    auto [rules_status, rules_out] = run("promtool check rules " + dir + "/velnor-alerts.yml");
    EXPECT_EQ(rules_status, 0) << rules_out;
    // The word is looked for in addition to the status, so that a run which checked nothing does
    // not pass unnoticed.
    EXPECT_NE(rules_out.find("SUCCESS"), std::string::npos) << rules_out;
    auto [config_status, config_out] = run("cd " + dir + " && promtool check config prometheus.yml");
    EXPECT_EQ(config_status, 0) << config_out;
    // Beyond the syntax check, this runs the rules' own unit tests, which compare the alerts with
    // prepared series.
    auto [test_status, test_out] = run("cd " + dir + " && promtool test rules velnor-alerts-test.yml");
    EXPECT_EQ(test_status, 0) << test_out;
}

// Every query of the Grafana dashboard in contrib/ names only series a running
// server exports (histograms by their _bucket, _sum and _count series).
TEST(MetricsContrib, DashboardQueriesNameExportedMetrics)
{
    std::ifstream file(std::string(VELNOR_TEST_DATA) + "/../../contrib/grafana/velnor-dashboard.json");
    ASSERT_TRUE(file.good());
    // The last argument turns exceptions off. Invalid JSON then gives a discarded value, which the
    // next assertion reports as a plain test failure.
    nlohmann::json dashboard = nlohmann::json::parse(file, nullptr, false);
    ASSERT_FALSE(dashboard.is_discarded()) << "the dashboard is not valid JSON";
    ASSERT_TRUE(dashboard["panels"].is_array());
    ASSERT_FALSE(dashboard["panels"].empty());

    uint16_t port = vt::free_port();
    vt::Server server(with_metrics(port));
    ASSERT_TRUE(server.ready());
    auto r = vt::http_get("127.0.0.1", port, "/metrics");
    ASSERT_TRUE(r.has_value());
    std::set<std::string> exported;
    // Names are taken from the TYPE lines rather than from samples, so a metric counts as exported
    // even if it has no series yet. The multiline flag makes the anchors match at each line of the
    // body.
    std::regex type_line("^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) ([a-z]+)$", std::regex::multiline);
    for (std::sregex_iterator m(r->body.begin(), r->body.end(), type_line), end; m != end; ++m) {
        std::string name = (*m)[1];
        exported.insert(name);
        // A histogram's TYPE line has only the base name, while queries use its derived series.
        // For velnor_first_chunk_seconds this adds the _bucket, _sum and _count names.
        if ((*m)[2] == "histogram")
            for (const char *suffix : {"_bucket", "_sum", "_count"})
                exported.insert(name + suffix);
    }
    // Guards against an expression that no longer matches the exposition: the cause then shows
    // here instead of as a long list of unknown metrics.
    ASSERT_GT(exported.size(), 20u);

    // Picks metric names out of a query by their prefix, so functions, labels and durations are
    // skipped. From rate(velnor_tunnels_accepted_total[5m]) only velnor_tunnels_accepted_total is
    // taken.
    std::regex metric_name("\\b((velnor|process)_[a-zA-Z0-9_]+)");
    size_t queries = 0;
    for (const auto &panel : dashboard["panels"]) {
        // Adds the panel's title to any failure below, since an expression alone does not tell
        // where in the dashboard it stands.
        SCOPED_TRACE(panel.value("title", "?"));
        ASSERT_TRUE(panel["targets"].is_array());
        ASSERT_FALSE(panel["targets"].empty());
        for (const auto &target : panel["targets"]) {
            std::string expr = target.value("expr", "");
            size_t names = 0;
            for (std::sregex_iterator m(expr.begin(), expr.end(), metric_name), end; m != end; ++m, ++names)
                EXPECT_TRUE(exported.count((*m)[1])) << (*m)[1] << " in " << expr;
            // A query in which no name was found would otherwise pass without a check. This also
            // catches a target with no expression, which is read as an empty string.
            EXPECT_GT(names, 0u) << expr;
            queries++;
        }
    }
    // A lower bound on the whole, so that a dashboard stripped of most of its queries does not
    // pass just because the few left are valid.
    EXPECT_GT(queries, 10u);
}

} // namespace
