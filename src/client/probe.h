// The ping exchange: a ping request on a tunnel of its own to one server and
// the wait for its pong. `--ping` (ping.cpp) runs one per server once; the
// health timer runs one per server every `health-interval` and tells the
// server list (servers.h) what it found.
#pragma once

#include <cstdint>

struct vn_server;
struct vn_probe;

enum vn_probe_result : uint8_t {
    VN_PROBE_PONG = 0,       // the server answered with a pong
    VN_PROBE_UNEXPECTED = 1, // it answered with something else
    VN_PROBE_ENDED = 2,      // it ended the stream without a pong
    VN_PROBE_FAILED = 3,     // the tunnel failed (status as for vn_link_events::on_error)
};

// Called once per probe that started, after the probe is freed. `rtt_ns` is the
// time from the start to the answer (VN_PROBE_PONG only).
using vn_probe_done = void (*)(void *owner, vn_probe_result result, int status, uint64_t rtt_ns);

// Sends a ping on a new connection to `server` (no moving on to another one).
// Returns the probe, or null when the request could not be sent (no callback
// follows then).
[[nodiscard]] vn_probe *vn_probe_start(vn_server *server, void *owner, vn_probe_done done);
// Ends a probe in flight; its callback never runs.
void vn_probe_cancel(vn_probe *probe);

// Starts the health timer when there is more than one server and the
// interval is not 0. The timer does not keep the loop alive.
void vn_probe_start_health();
