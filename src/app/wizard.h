// The configuration wizard: a new file with a random free port and a random key.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads one answer line from standard input; only its first character counts
// and the rest of the line is consumed. With default_yes, anything but an
// answer starting with n/N is yes; without, only an answer starting with y/Y
// is yes. An empty line or the end of input gives the default.
[[nodiscard]] bool vn_ask_yes_no(bool default_yes);

// Uniform integer from low to high inclusive.
[[nodiscard]] uint32_t vn_random_in_range(uint32_t low, uint32_t high);

// True when an IPv4 TCP socket can be bound to 0.0.0.0:port right now.
[[nodiscard]] bool vn_port_is_free(uint16_t port);

// size - 1 random characters of [a-zA-Z0-9] and a terminating NUL.
void vn_random_alnum(char *buffer, std::size_t size);

// How many random ports the wizard tries before it gives up.
constexpr int VN_WIZARD_PORT_ATTEMPTS = 1000;

// Writes "[velnor-server]" with listen (0.0.0.0 and a free port from 10000 to
// 49999), a 31-character psk and ipv6 = false to `path`, readable by its owner
// only, and tells the user on standard output. The file is written under a
// temporary name beside `path` and renamed over it: a symbolic link at `path`
// is replaced, never written through. Returns 0, or 1 after an ERR
// line when no free port was found or the file cannot be written.
[[nodiscard]] int vn_wizard_write_config(const char *path);
