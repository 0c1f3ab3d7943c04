// velnor-server's metrics: one handle per counted thing, each labelled child
// resolved at start-up, so a count on the loop is one atomic add (or nothing
// at all when metrics are off and the handle is null).
#pragma once

#include "metrics/metrics.h"

#include <cstdint>
#include <sys/socket.h>

// Why a tunnel ended, set where the decision is made and counted at teardown.
enum vn_tunnel_end : uint8_t {
    VN_TUNNEL_END_OTHER = 0, // no cause recorded
    VN_TUNNEL_END_CLIENT = 1,
    VN_TUNNEL_END_DESTINATION = 2,
    VN_TUNNEL_END_REPLY = 3, // a final reply (pong or error) was written
    VN_TUNNEL_END_HANDSHAKE_TIMEOUT = 4,
    VN_TUNNEL_END_IDLE_TIMEOUT = 5,
    VN_TUNNEL_END_DECRYPTION = 6,
    VN_TUNNEL_END_OBFS = 7,
    VN_TUNNEL_END_REPLAY = 8,
    VN_TUNNEL_END_SOCKET_ERROR = 9,
    VN_TUNNEL_END_INVALID_REQUEST = 10,
    VN_TUNNEL_END_REVOKED = 11, // a reload took its key away
    VN_TUNNEL_END_COUNT = 12,
};

enum vn_metric_command : uint8_t {
    VN_METRIC_COMMAND_PING = 0,
    VN_METRIC_COMMAND_CONNECT = 1,
    VN_METRIC_COMMAND_CONNECT_REUSE = 2,
    VN_METRIC_COMMAND_UDP = 3,
    VN_METRIC_COMMAND_UNKNOWN = 4,
    VN_METRIC_COMMAND_COUNT = 5,
};

enum vn_metric_direction : uint8_t {
    VN_METRIC_UP = 0,   // client towards destination
    VN_METRIC_DOWN = 1, // destination towards client
};

enum vn_udp_drop : uint8_t {
    VN_UDP_DROP_DNS = 0,       // the host name did not resolve
    VN_UDP_DROP_SEND = 1,      // the socket refused the datagram
    VN_UDP_DROP_MALFORMED = 2, // a frame that is no valid UDP relay frame
    VN_UDP_DROP_COUNT = 3,
};

// What was about to use an address the destination rules refuse.
enum vn_denied_command : uint8_t {
    VN_DENIED_CONNECT = 0, // a connect request (with or without reuse): error reply
    VN_DENIED_UDP = 1,     // a UDP relay datagram: dropped
    VN_DENIED_QUIC = 2,    // a QUIC proxy flow: closed, its datagrams dropped
    VN_DENIED_COUNT = 3,
};

// What became of a connection that did not authenticate, with
// `on-auth-failure = drain` or a `fallback` (tunnel/probe.h).
enum vn_probe_outcome : uint8_t {
    VN_PROBE_DRAINED = 0,              // read and discarded until its deadline
    VN_PROBE_FALLBACK = 1,             // handed to the fallback
    VN_PROBE_FALLBACK_UNREACHABLE = 2, // the fallback could not be reached
    VN_PROBE_OVER_CAP = 3,             // closed at once: max-probes were open
    VN_PROBE_OUTCOME_COUNT = 4,
};

// Error codes of final replies, in the order of the labels.
inline constexpr uint8_t VN_METRIC_ERROR_CODES[] = {1, 2, 3, 4, 5, 6, 8, 100, 101, 255};
inline constexpr int VN_METRIC_ERROR_CODE_COUNT = sizeof VN_METRIC_ERROR_CODES;

// Outgoing connect failures are labelled by the errors that have a reply code
// of their own, and "other".
inline constexpr int VN_METRIC_CONNECT_ERROR_COUNT = 8;

inline constexpr int VN_METRIC_DNS_STATUS_COUNT = 6;

struct vn_server_metrics {
    prometheus::Counter *tunnels_accepted;
    prometheus::Gauge *tunnels_open[4]; // by vn_server_tunnel_stage
    prometheus::Counter *requests[VN_METRIC_COMMAND_COUNT];
    prometheus::Counter *error_replies[VN_METRIC_ERROR_CODE_COUNT];
    prometheus::Counter *relayed_bytes[2]; // by vn_metric_direction
    prometheus::Counter *tunnels_ended[VN_TUNNEL_END_COUNT];
    prometheus::Counter *salt_checks;
    prometheus::Counter *salt_replays;
    prometheus::Counter *salt_rotations;
    prometheus::Counter *probes[VN_PROBE_OUTCOME_COUNT];
    prometheus::Counter *dns_lookups;
    prometheus::Counter *dns_failures[VN_METRIC_DNS_STATUS_COUNT];
    vn_histogram *dns_duration;
    prometheus::Counter *connects;
    prometheus::Counter *connect_failures[VN_METRIC_CONNECT_ERROR_COUNT];
    vn_histogram *connect_duration;
    vn_histogram *first_chunk;
    prometheus::Counter *udp_frames[2];
    prometheus::Counter *udp_bytes[2];
    prometheus::Counter *udp_dropped[VN_UDP_DROP_COUNT];
    prometheus::Counter *quic_contexts_created;
    prometheus::Gauge *quic_contexts_open;
    prometheus::Counter *quic_datagrams[2];
    prometheus::Counter *quic_bytes[2];
    prometheus::Counter *quic_init_refused;
    prometheus::Counter *quic_handoff_dropped; // a worker's queue of handed-over datagrams was full
    prometheus::Counter *destinations_denied[VN_DENIED_COUNT];
    prometheus::Counter *config_reloads[2]; // refused, applied
    prometheus::Gauge *config_loaded;       // when the configuration in force was read (Unix time)
    prometheus::Gauge *config_load_seconds; // how long reading and applying it took
    // The shared replay store; null unless `replay-store` is set.
    vn_histogram *store_round_trip;
    prometheus::Counter *store_replays;
    prometheus::Counter *store_outages;
    prometheus::Counter *store_backlog_dropped;
    prometheus::Gauge *store_unavailable;
    prometheus::Gauge *store_failure_mode[2]; // by vn_replay_store_failure: open, closed
};

// All null until vn_server_metrics_init.
extern vn_server_metrics vn_smetrics;

// Start-up: registers every family of the server and resolves the handles.
void vn_server_metrics_init();
// Start-up, after vn_server_metrics_init and only with a replay store: its
// families, so that a server without one reports exactly what it did before.
void vn_server_metrics_init_store();

// Index of a reply error code (a code outside the table counts as 255).
[[nodiscard]] int vn_metric_error_index(uint8_t code);
// Index of a reply error code among the connect failure labels.
[[nodiscard]] int vn_metric_connect_index(uint8_t code);
// Index of a c-ares status among the DNS failure labels.
[[nodiscard]] int vn_metric_dns_index(int status);

// Request commands as they arrive on the wire (0 ping, 1 connect, 5 connect
// with reuse, 6 UDP relay) counted by label.
// The label index of a request's command byte.
inline int vn_metric_command_index(uint8_t command)
{
    return command == 0   ? VN_METRIC_COMMAND_PING
           : command == 1 ? VN_METRIC_COMMAND_CONNECT
           : command == 5 ? VN_METRIC_COMMAND_CONNECT_REUSE
           : command == 6 ? VN_METRIC_COMMAND_UDP
                          : VN_METRIC_COMMAND_UNKNOWN;
}

inline void vn_metric_request(uint8_t command)
{
    vn_inc(vn_smetrics.requests[vn_metric_command_index(command)]);
}

// One configured user's series, labelled user="NAME" with the name of its
// section (the top-level key: "(psk)"), never with anything a client sends.
struct vn_user_metrics {
    prometheus::Counter *tunnels;                           // tunnels that authenticated and were admitted
    prometheus::Gauge *tunnels_open;                        // of those, open now
    prometheus::Counter *requests[VN_METRIC_COMMAND_COUNT]; // by vn_metric_command
    prometheus::Counter *relayed_bytes[2];                  // by vn_metric_direction, connect requests
    prometheus::Counter *limit_refusals;                    // tunnels refused by max-tunnels
};

// The series of the user `name`, made on the first call for it; every handle
// null while metrics are off (vn_server_metrics_init not called).
[[nodiscard]] vn_user_metrics vn_user_metrics_for(const char *name);

// A tunnel torn down in `stage` for `cause`.
inline void vn_metric_tunnel_ended(int32_t stage, vn_tunnel_end cause)
{
    vn_gauge_dec(vn_smetrics.tunnels_open[stage]);
    vn_inc(vn_smetrics.tunnels_ended[cause]);
}

// The configuration in force was read, taking `seconds` (start-up).
void vn_metric_config_loaded(double seconds);
// A reload ended: `applied` (its file is in force now, read in `seconds`),
// or refused.
void vn_metric_reload(bool applied, double seconds);

// A destination lookup that completed with `status`, started at `start_ns`.
void vn_metric_dns_done(uint64_t start_ns, int status);

// One QUIC proxy datagram of `len` bytes handed to a socket.
inline void vn_metric_quic(vn_metric_direction direction, uint64_t len)
{
    vn_inc(vn_smetrics.quic_datagrams[direction]);
    vn_add(vn_smetrics.quic_bytes[direction], len);
}

inline void vn_metric_stage(int32_t from, int32_t to)
{
    vn_gauge_dec(vn_smetrics.tunnels_open[from]);
    vn_gauge_inc(vn_smetrics.tunnels_open[to]);
}

inline void vn_metric_error_reply(uint8_t code)
{
    vn_inc(vn_smetrics.error_replies[vn_metric_error_index(code)]);
}

// A failed outgoing connect, labelled by the reply code its error maps to.
inline void vn_metric_connect_failure(uint8_t code)
{
    vn_inc(vn_smetrics.connect_failures[vn_metric_connect_index(code)]);
}
