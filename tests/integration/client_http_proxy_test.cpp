// velnor-client's HTTP proxy and the local proxy credentials, with curl and
// real peers: plain HTTP (absolute-form requests, kept-alive local
// connections, uploads with a length or chunked), HTTPS through CONNECT with
// the proxy taken from the environment, the status codes of failures, and
// user/password authentication on the HTTP and SOCKS5 listeners.
#include "support/client.h"
#include "support/dns.h"
#include "support/net.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const std::string PSK = vt::TEST_PSK;

std::string loopback(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// Sends `request` on a fresh connection to 127.0.0.1:port and returns all it
// gets back until the proxy closes (10 s receive timeout).
std::string exchange(uint16_t port, const std::string &request)
{
    int fd = vt::connect_loopback(port);
    std::string out;
    if (fd >= 0 && write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0)
        close(fd);
    return out;
}

// One SOCKS5 user/password attempt on a fresh connection: the status of the
// answer (0: accepted), or -1 when none came.
int socks5_login(uint16_t port, const std::string &user, const std::string &password)
{
    int fd = vt::connect_loopback(port);
    std::string m = std::string("\x05\x01\x02\x01", 4) + static_cast<char>(user.size()) + user +
                    static_cast<char>(password.size()) + password;
    unsigned char reply[4];
    size_t got = 0;
    if (fd >= 0 && write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size())) {
        ssize_t n;
        while (got < sizeof reply && (n = read(fd, reply + got, sizeof reply - got)) > 0)
            got += static_cast<size_t>(n);
    }
    if (fd >= 0)
        close(fd);
    return got == sizeof reply && reply[1] == 2 ? reply[3] : -1;
}

struct ProxyRig {
    vt::TempDir files;
    std::unique_ptr<vt::HttpServer> http;
    std::unique_ptr<vt::Server> server;
    std::unique_ptr<vt::Client> client;
    uint16_t proxy = vt::free_port();
    uint16_t socks = vt::free_port();

    explicit ProxyRig(std::vector<std::string> extra = {}, bool tls = false)
    {
        vt::write_random_file(files.path() + "/big.bin", 4u << 20, 3);
        files.write_file("small.txt", "small file\n");
        http = std::make_unique<vt::HttpServer>(files.path(), tls);
        server = std::make_unique<vt::Server>();
        extra.push_back("http-proxy = " + loopback(proxy));
        extra.push_back("socks5 = " + loopback(socks));
        client = std::make_unique<vt::Client>(vt::ClientOptions{loopback(server->port()), PSK, extra, {}});
    }
    bool ready() const { return http->ready() && server->ready() && client->ready(); }
    std::string url(const std::string &path) const
    {
        return std::string(http->cert_path().empty() ? "http://" : "https://") + loopback(http->port()) +
               path;
    }
};

} // namespace

TEST(HttpProxy, PlainHttpKeepsTheLocalConnectionAndCarriesBodies)
{
    ProxyRig s;
    ASSERT_TRUE(s.ready());
    std::string out = s.files.path() + "/down.bin";
    std::string big = s.files.path() + "/big.bin";

    // Two requests on one local connection: curl says it reused it.
    vt::RunResult get =
        vt::run("/usr/bin/curl", {"-sSv", "--max-time", "60", "-x", "http://" + loopback(s.proxy),
                                  s.url("/small.txt"), "-o", "/dev/null", s.url("/big.bin"), "-o", out});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.err.find("Re-using existing connection"), std::string::npos) << get.err;
    EXPECT_EQ(vt::sha256_file(out), vt::sha256_file(big));

    // Uploads, framed by Content-Length and chunked; the proxy from the environment.
    for (const char *framing : {"Expect:", "Transfer-Encoding: chunked"}) {
        vt::RunResult put = vt::run("/usr/bin/env", {"http_proxy=http://" + loopback(s.proxy),
                                                     "/usr/bin/curl", "-sS", "--max-time", "60", "-H",
                                                     "Expect:", "-H", framing, "-T", big, s.url("/upload")});
        ASSERT_EQ(put.status, 0) << framing << ": " << put.err;
        EXPECT_EQ(put.out, vt::sha256_file(big)) << framing;
    }

    // A HEAD response has no body even with a Content-Length: the next
    // request on the same connection still gets its own response.
    vt::RunResult head =
        vt::run("/usr/bin/curl",
                {"-sS", "--max-time", "30", "-x", "http://" + loopback(s.proxy), "-I", s.url("/small.txt"),
                 "--next", "-x", "http://" + loopback(s.proxy), s.url("/small.txt")});
    ASSERT_EQ(head.status, 0) << head.err;
    EXPECT_NE(head.out.find("Content-Length: 11"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("\r\n\r\nsmall file\n"), std::string::npos) << head.out;
}

// Reads what comes back on `fd` until the proxy closes (or 10 s pass), then closes it.
std::string read_to_close(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A request body is timed by its progress, not its whole length.
TEST(HttpProxy, StalledBodyTimesOut)
{
    ProxyRig s({"http-proxy-timeout = 2"});
    ASSERT_TRUE(s.ready());
    const std::string head =
        "PUT " + s.url("/upload") + " HTTP/1.1\r\nConnection: close\r\nContent-Length: 8\r\n\r\n";

    // Eight bytes 0.4 s apart: longer than the timeout in all, never idle that long.
    int slow = vt::connect_loopback(s.proxy);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(write(slow, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (char b : std::string("abcdefgh")) {
        usleep(400 * 1000);
        ASSERT_EQ(write(slow, &b, 1), 1);
    }
    std::string done = read_to_close(slow);
    EXPECT_EQ(done.substr(0, 12), "HTTP/1.1 200") << done;

    // Three bytes, then nothing.
    int stalled = vt::connect_loopback(s.proxy);
    ASSERT_GE(stalled, 0);
    std::string part = head + "abc";
    ASSERT_EQ(write(stalled, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    std::string timed_out = read_to_close(stalled);
    EXPECT_EQ(timed_out.substr(0, 12), "HTTP/1.1 408") << timed_out;
}

// Beyond `http-proxy-max-connections` a new connection gets 503 at once,
// CONNECT tunnels counted; a closed one makes room again.
TEST(HttpProxy, ConnectionCapRefusesBeyondIt)
{
    ProxyRig s({"http-proxy-max-connections = 2"});
    ASSERT_TRUE(s.ready());
    int idle = vt::connect_loopback(s.proxy);
    int tunnel = vt::connect_loopback(s.proxy);
    ASSERT_GE(idle, 0);
    ASSERT_GE(tunnel, 0);
    const std::string connect = "CONNECT " + loopback(s.http->port()) + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(tunnel, connect.data(), connect.size()), static_cast<ssize_t>(connect.size()));
    char established[64] = {};
    ASSERT_GT(read(tunnel, established, sizeof established - 1), 0);
    EXPECT_EQ(std::string(established).substr(0, 12), "HTTP/1.1 200");

    const std::string get = "GET " + s.url("/small.txt") + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::string refused = (exchange)(s.proxy, get);
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;

    close(tunnel);
    std::string served;
    for (int i = 0; i < 100 && served.substr(0, 12) != "HTTP/1.1 200"; i++) {
        usleep(50 * 1000);
        served = (exchange)(s.proxy, get);
    }
    EXPECT_EQ(served.substr(0, 12), "HTTP/1.1 200") << served;
    close(idle);
}

TEST(HttpProxy, HttpsThroughConnectFromTheEnvironment)
{
    ProxyRig s({}, true);
    ASSERT_TRUE(s.ready());
    std::string out = s.files.path() + "/down.bin";
    for (const char *var : {"https_proxy", "HTTPS_PROXY"}) {
        vt::RunResult r = vt::run("/usr/bin/env", {std::string(var) + "=http://" + loopback(s.proxy),
                                                   "/usr/bin/curl", "-sS", "--max-time", "60", "--cacert",
                                                   s.http->cert_path(), "-o", out, s.url("/big.bin")});
        ASSERT_EQ(r.status, 0) << var << ": " << r.err;
        EXPECT_EQ(vt::sha256_file(out), vt::sha256_file(s.files.path() + "/big.bin")) << var;
    }
}

TEST(HttpProxy, FailuresGetStatusCodes)
{
    vt::Dnsmasq dns({{"a.test", "127.0.0.1"}});
    vt::Server server({"127.0.0.1", PSK, {"dns = " + dns.address()}, {}});
    ASSERT_TRUE(server.ready());
    uint16_t proxy = vt::free_port();
    // CONNECT is answered as soon as its request leaves unless a wait is
    // set: with one, a refusal comes back as the status code.
    vt::Client client({loopback(server.port()),
                       PSK,
                       {"http-proxy = " + loopback(proxy), "socks5-connect-wait = 10000"},
                       {}});
    ASSERT_TRUE(client.ready());
    std::string refused = loopback(vt::refused_port());

    struct Case {
        std::string request;
        std::string status_line;
        std::string says;
    };
    const Case cases[] = {
        {"GET http://" + refused + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", "connection refused"},
        {"CONNECT " + refused + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", "connection refused"},
        {"GET http://missing.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", "DNS Failed"},
        {"CONNECT missing.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", "DNS Failed"},
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "HTTP/1.1 400 Bad Request", "absolute http:// URL"},
        {"GET https://a.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "use CONNECT"},
        {"CONNECT a.test HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "HOST:PORT"},
        {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "length"},
        {"GET http://a.test/ HTTP/1.1\r\nX: " + std::string(40000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "too large"},
        {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed"},
    };
    for (const Case &c : cases) {
        std::string reply = exchange(proxy, c.request);
        EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << c.request.substr(0, 60) << "\n"
                                                                        << reply;
        EXPECT_NE(reply.find(c.says), std::string::npos) << reply;
    }
    // The client still serves after all of them.
    vt::RunResult r =
        vt::run("/usr/bin/curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-x",
                                  "http://" + loopback(proxy), "http://" + refused + "/"});
    EXPECT_EQ(r.out, "502");
}

TEST(ProxyAuth, BothListenersAskForTheCredentials)
{
    ProxyRig s({"proxy-auth = alice:s3cret:x"});
    ASSERT_TRUE(s.ready());
    std::string proxy = "http://" + loopback(s.proxy);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string code; // HTTP status (curl -w) for the HTTP proxy
    };
    const Case cases[] = {
        {{"-x", proxy}, 0, "407"},
        {{"-x", proxy, "--proxy-user", "alice:wrong"}, 0, "407"},
        {{"-x", proxy, "--proxy-user", "alice:s3cret:x"}, 0, "200"},
        {{"-x", "socks5h://alice:s3cret:x@" + loopback(s.socks)}, 0, "200"},
        {{"-x", "socks5h://alice:wrong@" + loopback(s.socks)}, 97, "000"},
        {{"--socks5-hostname", loopback(s.socks)}, 97, "000"}, // offers no user/password method
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(s.url("/small.txt"));
        vt::RunResult r = vt::run("/usr/bin/curl", args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.code) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(s.client->process().stderr_text().find("reachable from other machines"), std::string::npos);
    EXPECT_EQ(s.client->process().stderr_text().find("s3cret"), std::string::npos);
}

// Guessing from one address runs at the budget's refill rate, whichever
// listener it goes to, and its WARN lines are summed.
TEST(ProxyAuth, GuessingIsLimitedPerSourceAndSummed)
{
    ProxyRig s({"proxy-auth = alice:s3cret"});
    ASSERT_TRUE(s.ready());
    // "alice:s3cret\0x": a NUL inside the password is part of it.
    std::string nul =
        (exchange)(s.proxy, "GET " + s.url("/small.txt") +
                                " HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0AHg=\r\n\r\n");
    EXPECT_EQ(nul.substr(0, 12), "HTTP/1.1 407") << nul;

    // Wrong guesses as fast as they go, the right password every 10th: it
    // passes while the budget lasts, then is refused with the guesses.
    int refused = 1, accepted = 0;
    bool locked = false;
    for (int i = 1; i <= 400 && !locked; i++) {
        if (i % 10 != 0) {
            ASSERT_EQ(socks5_login(s.socks, "alice", "guess" + std::to_string(i)), 1);
            refused++;
            continue;
        }
        int status = socks5_login(s.socks, "alice", "s3cret");
        ASSERT_GE(status, 0);
        locked = status != 0;
        accepted += status == 0 ? 1 : 0;
        refused += status != 0 ? 1 : 0;
    }
    EXPECT_TRUE(locked);
    EXPECT_GE(accepted, 1);
    // The budget refills: the right password passes again (bounded wait).
    int again = -1;
    for (int i = 0; i < 100 && again != 0; i++) {
        usleep(200 * 1000);
        again = socks5_login(s.socks, "alice", "s3cret");
    }
    EXPECT_EQ(again, 0);

    auto &log = s.client->process();
    ASSERT_TRUE(log.wait_for_stderr("<WARN> Proxy clients refused", 20000));
    size_t lines = log.count_stderr("client 127.0.0.1 refused:");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, static_cast<size_t>(refused) / 4) << "one line per refusal";
    EXPECT_EQ(log.stderr_text().find("s3cret"), std::string::npos);
}

TEST(ProxyAuth, ExposedListenerWithoutCredentialsIsWarnedAbout)
{
    // 192.0.2.1 is a documentation address that no interface here has: the
    // warning comes before the bind, which then fails, so nothing listens.
    vt::TempDir dir;
    for (const char *key : {"socks5", "http-proxy"}) {
        std::string conf = "[velnor-client]\nserver = 127.0.0.1:9\npsk = x\n" + std::string(key) +
                           " = 192.0.2.1:" + std::to_string(vt::free_port()) + "\n";
        std::string path = dir.write_file(std::string(key) + ".conf", conf, 0600);
        std::unique_ptr<vt::Process> p = vt::Process::start(VELNOR_CLIENT_BIN, {"-c", path});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->wait_exit(15000), 1);
        EXPECT_NE(p->stderr_text().find("<WARN> The " + std::string(key[0] == 's' ? "SOCKS5" : "HTTP proxy") +
                                        " listener on 192.0.2.1 is reachable from other machines"),
                  std::string::npos)
            << p->stderr_text();
    }
}

// With the velnor server down, the 502 names the server, not the destination.
TEST(ClientHttpProxy, BadGatewaySaysWhichSideFailed)
{
    uint16_t down = vt::refused_port();
    uint16_t proxy = vt::free_port();
    vt::Client client({loopback(down), vt::TEST_PSK, {"http-proxy = " + loopback(proxy)}, {}});
    ASSERT_TRUE(client.ready());
    const std::string server = "cannot reach the velnor server main (127.0.0.1:" + std::to_string(down) + ")";
    const std::string requests[] = {"GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n",
                                    "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n"};
    for (const std::string &request : requests) {
        std::string reply = exchange(proxy, request);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway")) << reply;
        EXPECT_NE(reply.find(server), std::string::npos) << reply;
    }
}
