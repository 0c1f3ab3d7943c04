// One-shot HTTP client and exposition parser for metrics tests.
#include "support/scrape.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vt
{

// Fetches text over a one-shot HTTP connection and turns a metrics page into a map from series to
// value. scrape() chains the steps: http_get() builds the request, http_exchange() carries the
// bytes, and parse_samples() reads the body. Nothing is kept between calls. Failures come back as
// empty results rather than test failures, so the caller has to check for them.
std::string http_exchange(const std::string &host, uint16_t port, const std::string &request, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            // A peer that has already closed yields an error here instead of a SIGPIPE that would
            // end the test program. Whatever it sent before closing is still read below.
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        // Nothing more comes from us: a peer that waits for the end of the request sees it.
        shutdown(fd, SHUT_WR);
        // The time limit covers only the reading; connecting and sending happen before the clock
        // starts.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            // Each wait gets only the time left, so a peer that trickles bytes cannot stretch the
            // total. On timeout the bytes received so far are returned.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return received;
}

std::optional<HttpResponse> http_get(const std::string &host, uint16_t port, const std::string &path,
                                     int timeout_ms)
{
    std::string raw = http_exchange(
        host, port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
        timeout_ms);
    // "HTTP/1.1 200 OK"
    if (raw.compare(0, 5, "HTTP/") != 0 || raw.size() < 12)
        return std::nullopt;
    // Without the blank line the headers are incomplete and there is no result. A body cut short
    // after it is still returned.
    size_t header_end = raw.find("\r\n\r\n");
    if (header_end == std::string::npos)
        return std::nullopt;
    HttpResponse r;
    r.status = atoi(raw.c_str() + 9);
    r.body = raw.substr(header_end + 4);
    // Only the identity encoding is asked for, but a chunked body is unwrapped.
    if (raw.substr(0, header_end).find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string body;
        size_t at = 0;
        while (at < r.body.size()) {
            size_t line_end = r.body.find("\r\n", at);
            if (line_end == std::string::npos)
                break;
            // For 5\r\nhello\r\n0\r\n\r\n the size line ends at 1, the data starts at 3, and the
            // next size line is at 1 + 2 + 5 + 2 = 10, where size 0 ends the body.
            size_t len = strtoul(r.body.c_str() + at, nullptr, 16);
            if (len == 0)
                break;
            body += r.body.substr(line_end + 2, len);
            at = line_end + 2 + len + 2;
        }
        r.body = body;
    }
    return r;
}

Samples parse_samples(const std::string &text)
{
    Samples samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The last space is the separator, since label values may contain spaces: x{l="a b"} 3
        // gives the key x{l="a b"} and the value 3. A series that appears twice keeps its later
        // value.
        size_t space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        samples[line.substr(0, space)] = strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

Samples scrape(uint16_t port, const std::string &host)
{
    auto r = http_get(host, port, "/metrics");
    if (!r || r->status != 200)
        return {};
    return parse_samples(r->body);
}

double sample(const Samples &samples, const std::string &series)
{
    auto it = samples.find(series);
    // A series whose real value is -1 looks the same as an absent one.
    return it == samples.end() ? -1 : it->second;
}

} // namespace vt
