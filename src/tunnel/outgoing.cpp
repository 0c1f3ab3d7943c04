// From the destination lookup to an established outgoing connection.
#include "tunnel/outgoing.h"

#include "common/buffer.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"
#include "dns/resolver.h"
#include "guard/destination_rules.h"
#include "tunnel/relay.h"
#include "users/users.h"
#include "wire/request.h"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

// Only one address of the answer is tried: if connecting to it fails, the tunnel is aborted rather
// than moved on to another address.
void vn_server_tunnel_on_ares_resolved(void *arg, int status, int /*timeouts*/, struct ares_addrinfo *result)
{
    // Has to live until the connect call at the end, because the address passed there points into
    // the lookup's result.
    vn_addrinfo_ptr owned;
    auto *tunnel = static_cast<vn_server_tunnel *>(vn_dns_req_finish(arg, result, &owned));
    if (tunnel == nullptr)
        return;
    vn_tunnel_log_verbose(tunnel->id, "ares_resolver completed");
    // Cleared before any abort below, so the tunnel no longer points at a request that has already
    // finished.
    tunnel->dns_req = nullptr;

    const ares_addrinfo_node *node = vn_dns_first_node(status, result);
    if (node == nullptr || node->ai_addr == nullptr) {
        // The client gets the same DNS error either way; the status only decides whether a warning
        // is logged.
        if (vn_dns_failure_worth_warning(status))
            vn_tunnel_log(tunnel->id, VN_LOG_WARN, "DNS error: %s %s", tunnel->host, ares_strerror(status));
        abort_connection_with_error(tunnel, VN_ERROR_DNS, "DNS Failed");
        return;
    }

    tunnel->outgoing_state = VN_OUTGOING_CONNECTING;
    const sockaddr *address = node->ai_addr;
    if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
        if (vn_log_enabled(VN_LOG_VERBOSE)) {
            char text[INET6_ADDRSTRLEN] = "";
            if (address->sa_family == AF_INET)
                uv_ip4_name(reinterpret_cast<const sockaddr_in *>(address), text, sizeof text);
            else
                uv_ip6_name(reinterpret_cast<const sockaddr_in6 *>(address), text, sizeof text);
            vn_tunnel_log_verbose(tunnel->id, "DNS completed: %s -> %s", tunnel->host, text);
        }
    } else {
        vn_tunnel_log(tunnel->id, VN_LOG_ERR, "Unknown DNS type: %d", address->sa_family);
    }
    vn_server_tunnel_connect(tunnel, address);
}

// Starts the connection and returns without waiting. The outcome arrives in
// vn_server_tunnel_on_connect, unless the attempt is refused or fails to start here, which aborts
// the tunnel at once.
void vn_server_tunnel_connect(vn_server_tunnel *tunnel, const struct sockaddr *address)
{
    // Checked on the address itself, so a name that resolves into a denied
    // block is refused like the literal address.
    if (vn_dest_refused(VN_DENIED_CONNECT, address)) {
        abort_connection_with_error(tunnel, VN_ERROR_OTHER, VN_DESTINATION_DENIED_MESSAGE);
        return;
    }
    auto *handle = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(tunnel->incoming->loop, handle);
    // The connect callback finds its tunnel through this pointer.
    handle->data = tunnel;

    const char *interface = vn_tunnel_settings_in_effect()->egress_interface;
    int bound =
        vn_bind_handle_to_device(reinterpret_cast<uv_handle_t *>(handle), address->sa_family, interface);
    if (bound != 0)
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Failed to bind socket to interface %s: %s", interface,
                      strerror(bound));

    vn_tunnel_log_verbose(tunnel->id, "Start outgoing socket");
    vn_inc(vn_smetrics.connects);
    // Taken after the lookup, so the recorded duration covers the connect alone; only a successful
    // connect records it.
    tunnel->connect_started_ns = vn_metrics_clock();
    auto *req = static_cast<uv_connect_t *>(malloc(sizeof(uv_connect_t)));
    int err = uv_tcp_connect(req, handle, address, vn_server_tunnel_on_connect);
    // On an error here libuv never runs the callback, so the request and the handle have to be
    // disposed of on this path.
    if (err != 0) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Outgoing connection setup error: %s", uv_strerror(err));
        vn_metric_connect_failure(vn_error_code_from_uv(err));
        free(req);
        vn_handle_close(handle);
        abort_connection_with_network_error(tunnel, err);
        return;
    }
    // Set only once the attempt is under way, so the abort above does not find a handle that is
    // already closing. The callback runs from a later turn of the loop and sees it set.
    tunnel->outgoing = handle;
}

// On success the order matters: early client bytes are written first, then the client's end of
// stream is passed on, then reading from the destination starts. Shutting down before the write
// would cut those bytes off.
void vn_server_tunnel_on_connect(uv_connect_t *req, int status)
{
    // Teardown clears the handle's user data, and libuv cancels a pending
    // connect before the handle's close callback frees it.
    auto *tunnel = static_cast<vn_server_tunnel *>(req->handle->data);
    free(req);
    if (tunnel == nullptr)
        return;
    // Unlike a setup error, the handle is not closed here: the tunnel already holds it as its
    // outgoing side.
    if (status < 0) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Outgoing connection connect error: %s (%s)", tunnel->host,
                      uv_strerror(status));
        vn_metric_connect_failure(vn_error_code_from_uv(status));
        abort_connection_with_network_error(tunnel, status);
        return;
    }
    tunnel->outgoing_state = VN_OUTGOING_CONNECTED;
    vn_tunnel_log_verbose(tunnel->id, "Connected to %s:%d", tunnel->host, tunnel->port);
    vn_server_tunnel_set_stage(tunnel, VN_SERVER_TUNNEL_STAGE_CONNECTED);
    vn_observe_since(vn_smetrics.connect_duration, tunnel->connect_started_ns);
    // Turns off Nagle's algorithm, so small relayed writes do not wait for earlier ones to be
    // acknowledged.
    uv_tcp_nodelay(tunnel->outgoing, 1);

    if (tunnel->pending != nullptr) {
        vn_buffer *pending = tunnel->pending;
        // Detached first, so the tunnel no longer refers to the buffer while its bytes are being
        // written.
        tunnel->pending = nullptr;
        // Early bytes are counted once the connection stands: 500 pending bytes add 500 to the
        // tunnel's total, to the relayed metric and to the user's upload charge.
        tunnel->up_bytes += static_cast<int64_t>(pending->size);
        vn_add(vn_smetrics.relayed_bytes[VN_METRIC_UP], pending->size);
        vn_server_tunnel_charge_rate(tunnel, VN_USER_UP, pending->size);
        vn_server_tunnel_write_to_outgoing(tunnel, pending->data, pending->size);
        vn_buffer_free_shell(pending);
    }
    // Also set when the request's own batch carried the end-of-stream marker and
    // no payload: the destination must see that end of stream too.
    if (tunnel->client_eof_received_before_outgoing_connected) {
        vn_tunnel_log_verbose(tunnel->id, "ctx->client_eof_received_before_outgoing_connected: true");
        tunnel->client_eof_received_before_outgoing_connected = false;
        vn_server_tunnel_shutdown_outgoing(tunnel);
    }
    vn_server_tunnel_read_outgoing(tunnel);
}
