// Connections that did not authenticate, when the server is set to look like
// something else to whoever probes it: instead of being closed at once (which
// tells a prober at which byte the server gave up), such a connection is
// either drained or handed to a fallback web server.
//
// - drained (`on-auth-failure = drain`): read and discarded until one
//   deadline that its bytes do not move (the handshake deadline, counted from
//   accept), then ended the same way whatever it sent: a FIN, then reading on
//   for a short while so that nothing unread is left to turn the close into a
//   reset;
// - handed over (`fallback = HOST:PORT`): every byte it sent so far goes to
//   the fallback, and from then on bytes are relayed both ways, each side's
//   end of stream passed on as a FIN and a reset as a reset, so that the
//   prober talks to a real web server. When the fallback cannot be reached the
//   connection is drained (or closed, with `on-auth-failure = close`).
//
// Both kinds count against one cap for the process (`max-probes`); past it a
// connection is closed at once. Their outcomes are counted in the metrics and
// summed into one WARN line at most every 10 seconds.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <uv.h>

#include "obfs/obfs.h"

enum vn_auth_failure : uint8_t {
    VN_AUTH_FAILURE_CLOSE = 0, // the specified behaviour: closed at once
    VN_AUTH_FAILURE_DRAIN = 1, // read and discarded until the handshake deadline
};

struct vn_probe_settings {
    vn_auth_failure on_auth_failure;
    sockaddr_storage fallback; // ss_family AF_UNSPEC: no fallback
    uint32_t max_probes;       // drained and handed-over connections at once; 0: from the open-file limit
};

// Start-up step, before the listener accepts.
void vn_probe_configure(const vn_probe_settings *settings);

// Whether connections that fail to authenticate are drained or handed over
// rather than closed (either key is set).
[[nodiscard]] bool vn_probe_active();
// Whether a fallback is set (the bytes before the decision must then be kept).
[[nodiscard]] bool vn_probe_fallback_set();

// The smallest first message velnor-client ever sends, after the
// obfuscation's framing is taken off: the salt, the first chunk's sealed
// header, its padding (at least 256 bytes) and the smallest request (3 bytes)
// with its tag. The client writes all of it in one write, within one segment
// of its connection.
inline constexpr uint64_t VN_PROBE_MIN_FIRST_MESSAGE = 16 + 23 + 256 + 3 + 16;

// The decision on a connection's first read: `result` is what the
// obfuscation's decoder made of it (VN_OBFS_PASS without one) and
// `stream_len` the stream bytes it yielded. False: no client ever starts like
// this, and the connection is not tried any further.
[[nodiscard]] bool vn_probe_first_read_may_be_client(vn_obfs_result result, uint64_t stream_len);

// Takes over `client` (its reading stopped, its user data free for this
// module), accepted on this thread's loop at loop time `accepted_ms`, with
// the `len` bytes it sent so far (copied; only used with a fallback) and
// whether it already ended its stream. `id` names it in log lines. Returns
// false when the cap is reached or nothing is configured: the caller closes
// `client` then.
[[nodiscard]] bool vn_probe_take(uv_tcp_t *client, uint64_t accepted_ms, const uint8_t *bytes, uint64_t len,
                                 bool client_eof, uint64_t id);

// Closes every probe of this thread's loop (the stop; tests).
void vn_probe_close_all();

// Probes open in the whole process.
[[nodiscard]] uint32_t vn_probe_count();
