// The scaffold the UDP forwards (`udp-tunnel`, `quic-tunnel`) share: a
// listening socket whose datagrams belong to one flow per local sender
// address, and an idle timer per flow that ends it after a quiet spell.
//
// A forward embeds vn_sender_flow as the first field of its flow record and
// says what opening, relaying and ending a flow mean through
// vn_sender_flow_ops. The scaffold allocates the record (zeroed,
// `flow_size` bytes); the forward frees it with free() after
// vn_sender_flow_remove. The flows of a socket live on its worker's loop.
#pragma once

#include "client/client_config.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

struct vn_sender_flows;

struct vn_sender_flow {
    vn_sender_flows *listener;
    uint8_t key[sizeof(sockaddr_in6)]; // the sender's address bytes, zero-padded
    sockaddr_storage sender;
    uv_timer_t *timer;      // owned; the idle timer
    uint64_t last_activity; // loop time in ms of the last datagram either way
    UT_hash_handle hh;
};

struct vn_sender_flow_ops {
    const char *tag;       // the forward's log tag
    const char *idle_line; // logged (verbose) when a flow ends for idleness
    size_t flow_size;      // bytes of the forward's flow record
    // A new sender's flow, in the table already. Returns false after ending
    // the flow itself (its datagram is then dropped).
    bool (*open)(vn_sender_flow *flow);
    // A datagram from the flow's sender; `fresh` for the one that opened it.
    void (*datagram)(vn_sender_flow *flow, const uint8_t *data, size_t len, bool fresh);
    // The flow was quiet for the idle time: end it.
    void (*end)(vn_sender_flow *flow);
};

struct vn_sender_flows {
    uv_udp_t *sock; // the listening socket (lives as long as the process)
    const vn_forward_spec *spec;
    const vn_sender_flow_ops *ops;
    uint64_t idle_ms;
    vn_sender_flow *flows; // by sender address
};

// Binds the forward's listening socket (`kind` names it in the log lines, as
// in "UDP forward to host:port") and serves it. Returns 0, or -1 after an
// ERR line.
[[nodiscard]] int vn_sender_flows_listen(const vn_forward_spec *spec, const char *kind, uint64_t idle_ms,
                                         const vn_sender_flow_ops *ops);

// Takes the flow out of its table and closes its timer; the record is the
// caller's to free.
void vn_sender_flow_remove(vn_sender_flow *flow);

// Marks traffic on the flow (its idle time starts again).
void vn_sender_flow_touch(vn_sender_flow *flow);

// Receive buffers for the forwards' datagram sockets. One buffer serves all:
// a receive callback is done with its bytes before it returns, and the
// datagrams the forwards batch (vn_udp_batch_add) with bytes in it leave when
// the receive batch ends.
void vn_sender_flows_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);

// Bytes of an AF_INET or AF_INET6 socket address.
[[nodiscard]] socklen_t vn_sockaddr_len(const sockaddr *addr);
