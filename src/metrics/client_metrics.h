// velnor-client's metrics, counted through handles resolved at start-up
// (null, and so free, when metrics are off).
#pragma once

#include "metrics/metrics.h"

#include <cstdint>

// How a SOCKS5 handshake ended.
enum vn_socks5_outcome : uint8_t {
    VN_SOCKS5_OUTCOME_CONNECT = 0,       // a CONNECT handed to a tunnel
    VN_SOCKS5_OUTCOME_UDP_ASSOCIATE = 1, // a UDP ASSOCIATE served
    VN_SOCKS5_OUTCOME_REFUSED = 2,     // answered with a failure reply (unsupported command, address, method)
    VN_SOCKS5_OUTCOME_MALFORMED = 3,   // closed without a reply: not SOCKS5
    VN_SOCKS5_OUTCOME_AUTH_FAILED = 4, // wrong user name or password (proxy-auth)
    VN_SOCKS5_OUTCOME_COUNT = 5,
};

// How a request to the HTTP proxy was taken.
enum vn_http_outcome : uint8_t {
    VN_HTTP_OUTCOME_CONNECT = 0,     // a CONNECT handed to a tunnel
    VN_HTTP_OUTCOME_FORWARD = 1,     // an absolute-form request forwarded through a tunnel
    VN_HTTP_OUTCOME_REFUSED = 2,     // answered by the proxy itself: malformed, too large, unsupported
    VN_HTTP_OUTCOME_AUTH_FAILED = 3, // answered 407 (proxy-auth)
    VN_HTTP_OUTCOME_COUNT = 4,
};

// Most servers a client may list (the client's own limit, repeated here so
// that this folder includes nothing from the client's).
constexpr int VN_CMETRICS_MAX_SERVERS = 16;

// Why a tunnel to the server failed.
enum vn_link_failure : uint8_t {
    VN_LINK_FAILURE_CONNECT = 0,  // the connect failed or timed out
    VN_LINK_FAILURE_PROTOCOL = 1, // the server's bytes did not decode or decrypt
    VN_LINK_FAILURE_CLOSED = 2,   // the server closed or reset it, or a socket error
    VN_LINK_FAILURE_COUNT = 3,
};

struct vn_client_metrics {
    prometheus::Gauge *tunnels_open;   // tunnels to the server, pooled ones included
    prometheus::Gauge *tunnels_pooled; // idle tunnels kept for reuse
    prometheus::Counter *tunnels_opened;
    prometheus::Counter *reuse_hits;
    prometheus::Counter *socks5_requests[VN_SOCKS5_OUTCOME_COUNT];
    prometheus::Counter *bytes[2]; // 0: towards the server, 1: from it
    prometheus::Counter *link_failures[VN_LINK_FAILURE_COUNT];
    prometheus::Counter *http_requests[VN_HTTP_OUTCOME_COUNT];
    // Per server, indexed like the client's server list.
    prometheus::Gauge *server_up[VN_CMETRICS_MAX_SERVERS];         // 1 while new tunnels may use it
    prometheus::Counter *server_pings_ok[VN_CMETRICS_MAX_SERVERS]; // health pings answered
    prometheus::Counter *server_pings_failed[VN_CMETRICS_MAX_SERVERS];
    prometheus::Counter *server_switches; // changes of the server new tunnels use
};

// All null until vn_client_metrics_init.
extern vn_client_metrics vn_cmetrics;

// Start-up: registers every family of the client and resolves the handles.
// `server_names` are the servers' names in list order (at most
// VN_CMETRICS_MAX_SERVERS are counted).
void vn_client_metrics_init(const char *const *server_names, int server_count);

// The state of server `index` for its gauge (no-op when metrics are off).
void vn_client_metrics_server_up(int index, bool up);
