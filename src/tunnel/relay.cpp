// Relaying between client and destination, flow control and half-close.
#include "tunnel/relay.h"

#include "common/log.h"
#include "common/stream_write.h"
#include "obfs/obfs.h"
#include "tunnel/request.h"

#include <cstdlib>

static const uint8_t REMOTE_EOF_REPLY[] = {
    VN_REPLY_ERROR, VN_ERROR_REMOTE_EOF, 10, 'R', 'e', 'm', 'o', 't', 'e', ' ', 'E', 'O', 'F'};

static void start_reading_client(vn_server_tunnel *tunnel)
{
    tunnel->incoming_reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t *>(tunnel->incoming), vn_server_tunnel_alloc,
                  vn_server_tunnel_on_client_read);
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
        if (tunnel->obfs != nullptr) {
            uint8_t *decoded = nullptr;
            uint64_t decoded_len = 0;
            int result = tunnel->obfs->ops.decode(tunnel->obfs, bytes, static_cast<uint64_t>(nread), &decoded,
                                                  &decoded_len);
            if (result == -2) {
                free(decoded);
                vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Obfs decode failed, from: %s",
                              vn_server_tunnel_peer_text(tunnel));
                tunnel->end_cause = VN_TUNNEL_END_OBFS;
                vn_server_tunnel_close_all(tunnel);
                return;
            }
            if (result == -1) {
                free(decoded);
                return;
            }
            if (result == 0) {
                vn_server_tunnel_on_input(tunnel, decoded, decoded_len);
                free(decoded);
                return;
            }
        }
        vn_server_tunnel_on_input(tunnel, bytes, static_cast<uint64_t>(nread));
        return;
    }
    if (nread == 0) // nothing was available; not an end of stream
        return;
    uint32_t level =
        (nread == UV_EOF || nread == UV_ECONNRESET || nread == UV_ETIMEDOUT) ? VN_LOG_VERBOSE : VN_LOG_WARN;
    vn_tunnel_log(tunnel->id, level, "Incoming socket read error: %s", uv_err_name(static_cast<int>(nread)));
    tunnel->end_cause = nread == UV_EOF ? VN_TUNNEL_END_CLIENT : VN_TUNNEL_END_SOCKET_ERROR;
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
        uv_read_start(reinterpret_cast<uv_stream_t *>(tunnel->outgoing), vn_server_tunnel_alloc,
                      vn_server_tunnel_on_outgoing_read);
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
        start_reading_client(tunnel);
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
                    start_reading_client(tunnel);
            }
            vn_tunnel_log_verbose(tunnel->id, "Write EOF packet to client");
            if (tunnel->reply_sent) {
                vn_server_tunnel_write_to_client(tunnel, nullptr, 0);
            } else {
                vn_tunnel_log_verbose(tunnel->id, "abort_connection_with_network_error: %s", "Remote EOF");
                abort_connection_with_data(tunnel, REMOTE_EOF_REPLY, sizeof REMOTE_EOF_REPLY);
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

bool vn_server_tunnel_on_client_eof(vn_server_tunnel *tunnel)
{
    switch (tunnel->stage) {
    case VN_SERVER_TUNNEL_STAGE_INIT:
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Recevie client EOF before command, abort");
        tunnel->end_cause = VN_TUNNEL_END_CLIENT;
        vn_server_tunnel_close_all(tunnel);
        return false;
    case VN_SERVER_TUNNEL_STAGE_CONNECTED: vn_server_tunnel_shutdown_outgoing(tunnel); break;
    case VN_SERVER_TUNNEL_STAGE_CONNECTING:
        vn_tunnel_log_verbose(tunnel->id, "Receive eof while connecting");
        if (tunnel->pending != nullptr) {
            vn_tunnel_log_verbose(tunnel->id, "Has queue data, close after sent");
            tunnel->client_eof_received_before_outgoing_connected = true;
        } else {
            vn_tunnel_log_verbose(tunnel->id, "No queue data, abort now");
            vn_server_tunnel_close_outgoing(tunnel);
            vn_server_tunnel_write_to_client(tunnel, nullptr, 0);
        }
        break;
    case VN_SERVER_TUNNEL_STAGE_UDP: break;
    }
    if (tunnel->outgoing == nullptr && !tunnel->incoming_reading) {
        vn_tunnel_log_verbose(tunnel->id,
                              "outgoing socket fully closed but incoming socket isn't reading, start now");
        start_reading_client(tunnel);
    }
    return true;
}

void vn_server_tunnel_shutdown_outgoing(vn_server_tunnel *tunnel)
{
    vn_tunnel_log_verbose(tunnel->id, "Shutdown outgoing connection");
    if (tunnel->outgoing_state == VN_OUTGOING_WRITE_CLOSED) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Outgoing socket write side already closed!");
        return;
    }
    if (tunnel->outgoing_state == VN_OUTGOING_READ_CLOSED) {
        vn_tunnel_log_verbose(tunnel->id, "Outgoing socket already read closed, full close now");
        vn_server_tunnel_close_outgoing(tunnel);
        return;
    }
    if (tunnel->outgoing == nullptr)
        return;
    vn_tunnel_log_verbose(tunnel->id, "Send shutdown req");
    auto *req = static_cast<vn_shutdown_req *>(calloc(1, sizeof(vn_shutdown_req)));
    req->id = tunnel->id;
    int err = uv_shutdown(&req->req, reinterpret_cast<uv_stream_t *>(tunnel->outgoing),
                          vn_server_tunnel_on_shutdown);
    if (err != 0) {
        vn_tunnel_log(tunnel->id, VN_LOG_ERR, "shutdown failed: %s", uv_err_name(err));
        free(req);
    }
    tunnel->outgoing_state = VN_OUTGOING_WRITE_CLOSED;
}

void vn_server_tunnel_on_shutdown(uv_shutdown_t *req, int status)
{
    auto *shutdown = reinterpret_cast<vn_shutdown_req *>(req);
    if (status >= 0)
        vn_tunnel_log_verbose(shutdown->id, "shutdown completed");
    else if (status == UV_ECANCELED)
        vn_tunnel_log_verbose(shutdown->id, "shutdown failed: %s", uv_err_name(status));
    else
        vn_tunnel_log(shutdown->id, VN_LOG_ERR, "shutdown failed: %s", uv_err_name(status));
    free(shutdown);
}
