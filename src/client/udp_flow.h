// One UDP flow over a tunnel: the tunnel that carries the UDP command, the
// relay frames towards the server and the reply frames back to the local
// program. Used by `udp-tunnel` forwards (client/udp_forward.h) and SOCKS5 UDP
// associations (client/socks5_udp.h), which own the flow record and its
// sockets.
//
// Frames wait in a bounded queue until the server's 0x00 reply, because
// frames that reach the server in the same read as the command are discarded
// there; after it each frame is sealed as exactly one chunk. A pooled tunnel
// that fails before the reply is replaced by a fresh one once. Reply frames
// are put together across reads by a vn_udp_reply_reader (wire/udp_frames.h).
#pragma once

#include "client/link.h"
#include "client/sender_flows.h"
#include "wire/udp_frames.h"

#include <cstdint>
#include <sys/socket.h>
#include <uv.h>

struct udp_queued_frame;

struct vn_udp_flow {
    vn_sender_flow base;     // `udp-tunnel` flows: the listener's per-sender part
    uv_udp_t *sock;          // replies leave here, to `client`
    sockaddr_storage client; // the local program's address, once known
    bool client_known;
    bool socks5; // replies carry a SOCKS5 UDP header
    // The owner's teardown: stops the flow (vn_udp_flow_stop), releases its
    // own handles and frees the record. The flow calls it when its tunnel
    // ends or fails.
    void (*end)(vn_udp_flow *flow);
    // Takes each reply instead of `sock` and `client` (the DNS server's
    // upstream); may be null. Must not end the flow.
    void (*on_reply)(vn_udp_flow *flow, const vn_udp_reply &reply);
    vn_link *link;
    bool ready;   // the server's 0x00 reply has arrived
    bool retried; // the UDP command went out again on a fresh tunnel
    udp_queued_frame *queue_head;
    udp_queued_frame *queue_tail;
    uint32_t queued;
    vn_udp_reply_reader replies; // reply frames across reads, once ready
};

// Opens the flow's tunnel (from the idle pool when reuse is on) and sends the
// UDP command. Returns false when that failed; the caller then ends the flow.
[[nodiscard]] bool vn_udp_flow_start(vn_udp_flow *flow);

// Hands one relay frame to the tunnel, or to the queue while the server's
// reply is awaited. Frames too large for one chunk, or beyond the queue's
// limit, are dropped with a log line. Returns false when the flow has ended
// (the tunnel failed; `end` ran).
bool vn_udp_flow_relay(vn_udp_flow *flow, const uint8_t *frame, uint64_t len);

// Closes the tunnel and drops queued frames (the first step of `end`).
void vn_udp_flow_stop(vn_udp_flow *flow);
