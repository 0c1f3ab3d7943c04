// Small socket helpers and constants that many tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt
{

// The key of every test server and client that does not test keys.
inline constexpr const char *TEST_PSK = "test-psk-0123456789";

// A TCP connection to 127.0.0.1:port whose reads time out after
// `recv_timeout_s` seconds (so a test never waits forever), or -1.
int connect_loopback(uint16_t port, int recv_timeout_s = 10);

// Reads until `n` bytes have come, the stream ended or a read failed (such
// as the receive timeout); returns what came.
std::string read_exactly(int fd, size_t n);

} // namespace vt
