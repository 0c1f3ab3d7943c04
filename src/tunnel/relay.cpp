// Relaying between client and destination, flow control and half-close.
#include "tunnel/relay.h"

#include "common/buffer.h"
#include "common/log.h"
#include "common/stream_write.h"
#include "obfs/obfs.h"
#include "tunnel/probe.h"
#include "tunnel/request.h"
#include "users/users.h"
#include "wire/request.h"

#include <cstdlib>

// With refusals handed over, a first read that no client sends ends the
// tunnel's part at once (the tunnel no longer exists when this returns true):
// velnor-client writes its whole first message in one write.
static bool refused_first_read(vn_server_tunnel *tunnel, vn_obfs_result result, uint64_t stream_len)
{
    if (!tunnel->probing || tunnel->first_read_done)
        return false;
    tunnel->first_read_done = true;
    if (vn_probe_first_read_may_be_client(result, stream_len))
        return false;
    vn_tunnel_log(tunnel->id, VN_LOG_INFO, "First read is no client's, from: %s",
                  vn_server_tunnel_peer_text(tunnel));
    vn_server_tunnel_refuse(tunnel,
                            result == VN_OBFS_FOREIGN ? VN_TUNNEL_END_OBFS : VN_TUNNEL_END_DECRYPTION);
    return true;
}

void vn_server_tunnel_on_client_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    nread = vn_server_tunnel_read_result(stream, nread, buf);
    auto *tunnel = static_cast<vn_server_tunnel *>(stream->data);
    // The read area is shared and never freed (see vn_server_tunnel_alloc).
    if (tunnel == nullptr)
        return;
    if (nread > 0) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(buf->base);
        auto len = static_cast<uint64_t>(nread);
        if (tunnel->probing && vn_probe_fallback_set()) {
            if (tunnel->probe_copy == nullptr)
                tunnel->probe_copy = vn_buffer_new(len);
            vn_buffer_append(tunnel->probe_copy, bytes, len);
        }
        if (tunnel->obfs == nullptr) {
            if (!refused_first_read(tunnel, VN_OBFS_PASS, len))
                vn_server_tunnel_on_input(tunnel, bytes, len);
            return;
        }
        uint8_t *decoded = nullptr;
        uint64_t decoded_len = 0;
        vn_obfs_result result = tunnel->obfs->ops.decode(tunnel->obfs, bytes, len, &decoded, &decoded_len);
        if (refused_first_read(tunnel, result, result == VN_OBFS_PASS ? len : decoded_len)) {
            free(decoded);
            return;
        }
        switch (result) {
        case VN_OBFS_FOREIGN:
            free(decoded);
            vn_tunnel_log(tunnel->id, vn_server_tunnel_refusal_level(tunnel), "Obfs decode failed, from: %s",
                          vn_server_tunnel_peer_text(tunnel));
            vn_server_tunnel_refuse(tunnel, VN_TUNNEL_END_OBFS);
            return;
        case VN_OBFS_NEED_MORE: free(decoded); return;
        case VN_OBFS_OK:
            vn_server_tunnel_on_input(tunnel, decoded, decoded_len);
            free(decoded);
            return;
        case VN_OBFS_PASS: vn_server_tunnel_on_input(tunnel, bytes, len); return;
        }
        return;
    }
    if (nread == 0) // nothing was available; not an end of stream
        return;
    uint32_t level =
        (nread == UV_EOF || nread == UV_ECONNRESET || nread == UV_ETIMEDOUT) ? VN_LOG_VERBOSE : VN_LOG_WARN;
    vn_tunnel_log(tunnel->id, level, "Incoming socket read error: %s", uv_err_name(static_cast<int>(nread)));
    // An end of stream before authenticating is a prober's like any other
    // byte it sent; a reset leaves nobody to show anything to.
    if (nread == UV_EOF) {
        vn_server_tunnel_refuse(tunnel, VN_TUNNEL_END_CLIENT, true);
        return;
    }
    tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
    vn_server_tunnel_close_all(tunnel);
}

void vn_server_tunnel_on_client_write(uv_write_t *req, int status)
{
    auto *write = reinterpret_cast<vn_write_req *>(req);
    auto *tunnel = static_cast<vn_server_tunnel *>(req->data);
    if (tunnel == nullptr) {
        vn_write_req_free(write);
        return;
    }
    tunnel->incoming_write = nullptr;
    vn_server_tunnel_rearm_timer(tunnel, 3600000);
    vn_write_req_free(write);
    if (tunnel->aborted) {
        // Every final reply ends here, whether or not it reached the client.
        vn_tunnel_log_verbose(tunnel->id, "ctx->aborted: true");
        vn_server_tunnel_close_all(tunnel);
        return;
    }
    if (status < 0) {
        vn_tunnel_log(tunnel->id, status == UV_EPIPE ? VN_LOG_VERBOSE : VN_LOG_WARN,
                      "Incoming socket write error: %s", uv_strerror(status));
        tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
        vn_server_tunnel_close_all(tunnel);
        return;
    }
    if (tunnel->outgoing != nullptr && (tunnel->outgoing_state == VN_OUTGOING_CONNECTED ||
                                        tunnel->outgoing_state == VN_OUTGOING_WRITE_CLOSED))
        vn_server_tunnel_read_outgoing(tunnel);
}

void vn_server_tunnel_on_outgoing_write(uv_write_t *req, int status)
{
    auto *write = reinterpret_cast<vn_write_req *>(req);
    auto *tunnel = static_cast<vn_server_tunnel *>(req->data);
    vn_write_req_free(write);
    if (tunnel == nullptr)
        return;
    tunnel->outgoing_write = nullptr;
    vn_server_tunnel_rearm_timer(tunnel, 3600000);
    if (status < 0) {
        vn_tunnel_log(tunnel->id, status == UV_EPIPE ? VN_LOG_VERBOSE : VN_LOG_WARN,
                      "Outgoing socket write error: %s", uv_strerror(status));
        tunnel->end_cause = VN_TUNNEL_END_SOCKET_ERROR;
        vn_server_tunnel_close_all(tunnel);
        return;
    }
    if (tunnel->incoming != nullptr && !tunnel->incoming_reading)
        vn_server_tunnel_read_client(tunnel);
}

void vn_server_tunnel_on_outgoing_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    nread = vn_server_tunnel_read_result(stream, nread, buf);
    auto *tunnel = static_cast<vn_server_tunnel *>(stream->data);
    if (tunnel == nullptr || nread == 0) // nread 0: nothing was available; keep reading
        return;
    if (nread > 0) {
        tunnel->down_bytes += nread;
        vn_add(vn_smetrics.relayed_bytes[VN_METRIC_DOWN], static_cast<uint64_t>(nread));
        bool written;
        if (tunnel->reply_sent) {
            written = vn_server_tunnel_relay_to_client(tunnel, reinterpret_cast<const uint8_t *>(buf->base),
                                                       static_cast<uint64_t>(nread));
        } else {
            // The read area keeps one spare byte in front of every read for this.
            tunnel->reply_sent = true;
            auto *with_reply = reinterpret_cast<uint8_t *>(buf->base) - 1;
            with_reply[0] = VN_REPLY_TUNNEL;
            written = vn_server_tunnel_relay_to_client(tunnel, with_reply, static_cast<uint64_t>(nread) + 1);
        }
        // A write that completed at once has nothing left to wait for.
        if (!written)
            uv_read_stop(stream);
        // The write above may have ended the tunnel only by deferring it: the record is still here.
        vn_server_tunnel_charge_rate(tunnel, VN_USER_DOWN, static_cast<uint64_t>(nread));
        return;
    }
    uv_read_stop(stream);

    int err = static_cast<int>(nread);
    if (err == UV_EOF) {
        vn_tunnel_log_verbose(tunnel->id, "Outgoing socket read EOF");
        if (!tunnel->reused_enabled) {
            vn_tunnel_log_verbose(tunnel->id, "reused_enabled: 0, abort now");
            vn_tunnel_log_verbose(tunnel->id, "Outgoing socket read error %s", "EOF");
        } else {
            if (tunnel->outgoing_state == VN_OUTGOING_CONNECTED) {
                tunnel->outgoing_state = VN_OUTGOING_READ_CLOSED;
                vn_tunnel_log_verbose(tunnel->id, "Change stage to read closed");
            } else if (tunnel->outgoing_state == VN_OUTGOING_WRITE_CLOSED) {
                vn_server_tunnel_close_outgoing(tunnel);
                // A forwarded batch whose write was just cut loose would have
                // resumed the client; back in INIT the client is read freely.
                if (!tunnel->incoming_reading)
                    vn_server_tunnel_read_client(tunnel);
            }
            vn_tunnel_log_verbose(tunnel->id, "Write EOF packet to client");
            if (tunnel->reply_sent) {
                vn_server_tunnel_end_to_client(tunnel);
            } else {
                abort_connection_with_error(tunnel, VN_ERROR_REMOTE_EOF, "Remote EOF");
            }
            return;
        }
    } else if (err == UV_ECONNRESET) {
        vn_tunnel_log_verbose(tunnel->id, "Outgoing socket read error %s", uv_err_name(err));
    } else {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Outgoing socket read error %s", uv_err_name(err));
    }

    if (tunnel->reply_sent) {
        bool ended = err == UV_EOF || err == UV_ECONNRESET;
        tunnel->end_cause = ended ? VN_TUNNEL_END_DESTINATION : VN_TUNNEL_END_SOCKET_ERROR;
        vn_server_tunnel_close_all(tunnel);
    } else {
        vn_tunnel_log_verbose(tunnel->id, "Outgoing connection failed without return status code");
        abort_connection_with_network_error(tunnel, err);
    }
}
