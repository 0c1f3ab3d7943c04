// `udp-tunnel` forwards: one flow (and tunnel) per local sender address,
// ended after `udp-idle` without traffic.
#include "client/udp_forward.h"

#include "client/sender_flows.h"
#include "client/udp_flow.h"
#include "common/log.h"
#include "common/net.h"
#include "wire/udp_frames.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Gives each local sender its own UDP flow, through callbacks that the sender-flow scaffold runs.
// Opening a flow settles the destination's form and starts the tunnel; each datagram is then
// framed for that destination and relayed. Idle flows and failed tunnels meet in flow_end, which
// frees the record.
static const char *TAG = "udp";

// The scaffold's record, the flow and this struct all start at the same address, and the casts
// below depend on that. Moving `flow` from first place would break them.
struct udp_forward_flow {
    vn_udp_flow flow; // first: it starts with the scaffold's record
    bool literal;     // the destination is an address, sent as such
    sockaddr_storage dest;
};

// One buffer per thread, overwritten by each datagram; vn_udp_flow_relay copies a frame that has
// to wait.
static thread_local std::vector<uint8_t> frame_buffer;

// The record is freed last because both calls before it still use it. The socket is the
// listener's, shared by its flows, so it stays open.
static void flow_end(vn_udp_flow *f)
{
    vn_udp_flow_stop(f);
    vn_sender_flow_remove(&f->base);
    free(f);
}

static void flow_end_idle(vn_sender_flow *flow)
{
    flow_end(reinterpret_cast<vn_udp_flow *>(flow));
}

static bool flow_open(vn_sender_flow *flow)
{
    auto *f = reinterpret_cast<vn_udp_flow *>(flow);
    auto *forward = reinterpret_cast<udp_forward_flow *>(flow);
    // IPv4 is tried first, then IPv6; a host that parses as neither is kept as a name.
    const vn_forward_spec *spec = flow->listener->spec;
    // A destination given as an address goes as such; a name is resolved by the server.
    forward->literal =
        uv_ip4_addr(spec->host, spec->port, reinterpret_cast<sockaddr_in *>(&forward->dest)) == 0 ||
        uv_ip6_addr(spec->host, spec->port, reinterpret_cast<sockaddr_in6 *>(&forward->dest)) == 0;
    f->sock = flow->listener->sock;
    memcpy(&f->client, &flow->sender, sizeof f->client);
    f->client_known = true;
    // Set before the start, since a tunnel failure later calls it.
    f->end = flow_end;
    vn_log(TAG, VN_LOG_VERBOSE, "New UDP flow from %s to %s:%u",
           vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&flow->sender)), spec->host, spec->port);
    if (!vn_udp_flow_start(f)) {
        // The record is freed here, so after false the caller must not use `flow`.
        flow_end(f);
        return false;
    }
    return true;
}

static void flow_datagram(vn_sender_flow *flow, const uint8_t *data, size_t len, bool)
{
    const auto *forward = reinterpret_cast<const udp_forward_flow *>(flow);
    const vn_forward_spec *spec = flow->listener->spec;
    std::span<const uint8_t> payload(data, len);
    bool ok = forward->literal ? vn_udp_frame_to_addr(reinterpret_cast<const sockaddr *>(&forward->dest),
                                                      payload, frame_buffer)
                               : vn_udp_frame_to_host(spec->host, spec->port, payload, frame_buffer);
    if (!ok) {
        vn_log(TAG, VN_LOG_VERBOSE, "Empty datagram to a host name dropped");
        return;
    }
    // The result is not needed, as nothing touches the flow afterwards; it may already have ended.
    vn_udp_flow_relay(reinterpret_cast<vn_udp_flow *>(flow), frame_buffer.data(), frame_buffer.size());
}

// The size covers the whole derived record, not just the scaffold's part, so that `literal` and
// `dest` have room.
static const vn_sender_flow_ops FLOW_OPS = {
    TAG, "UDP flow idle; closed", sizeof(udp_forward_flow), flow_open, flow_datagram, flow_end_idle,
};

int vn_udp_forward_listen(const vn_forward_spec *spec)
{
    return vn_sender_flows_listen(spec, "UDP", vn_client_config.udp_idle_ms, &FLOW_OPS);
}
