// velnor-client's metrics, counted through handles resolved at start-up
// (null, and so free, when metrics are off).
#pragma once

#include "metrics/metrics.h"

#include <cstdint>

enum vn_socks5_outcome : uint8_t {
    VN_SOCKS5_OUTCOME_OK = 0,          // tunnel opened, success answered
    VN_SOCKS5_OUTCOME_REFUSED = 1,     // the server's error reply was answered as a failure
    VN_SOCKS5_OUTCOME_UNSUPPORTED = 2, // a command or address type the client does not serve
    VN_SOCKS5_OUTCOME_MALFORMED = 3,   // bytes that are no SOCKS5 greeting or request
    VN_SOCKS5_OUTCOME_SERVER_DOWN = 4, // no tunnel to the server could be opened
    VN_SOCKS5_OUTCOME_COUNT = 5,
};

struct vn_client_metrics {
    prometheus::Gauge *tunnels_open;   // tunnels to the server, pooled ones included
    prometheus::Gauge *tunnels_pooled; // idle tunnels kept for reuse
    prometheus::Counter *tunnels_opened;
    prometheus::Counter *reuse_hits;
    prometheus::Counter *socks5_requests[VN_SOCKS5_OUTCOME_COUNT];
    prometheus::Counter *bytes[2]; // 0: towards the server, 1: from it
    prometheus::Counter *ping_failures;
};

// All null until vn_client_metrics_init.
extern vn_client_metrics vn_cmetrics;

// Start-up: registers every family of the client and resolves the handles.
void vn_client_metrics_init();
