// Reading a metrics endpoint from tests: one HTTP GET, and the samples of a
// text exposition by series ("name{label=\"value\",...}" exactly as served).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vt
{

// Status line and body of GET `path` on host:port (numeric IPv4), or nothing
// on a connection failure or timeout.
struct HttpResponse {
    int status = 0;
    std::string body;
};
std::optional<HttpResponse> http_get(const std::string &host, uint16_t port, const std::string &path,
                                     int timeout_ms = 10000);

// Raw bytes sent on a new connection, which is then half-closed; what came
// back before the peer closed (or the timeout passed).
std::string http_exchange(const std::string &host, uint16_t port, const std::string &request,
                          int timeout_ms = 10000);

using Samples = std::map<std::string, double>;

// Every sample line of `text`, comment lines skipped.
Samples parse_samples(const std::string &text);

// GET /metrics parsed; empty when the scrape failed.
Samples scrape(uint16_t port, const std::string &host = "127.0.0.1");

// The value of `series`, or -1 when it is absent.
double sample(const Samples &samples, const std::string &series);

} // namespace vt
