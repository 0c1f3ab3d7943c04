// Decrypting client batches, the replay test, requests and final replies.
#include "tunnel/request.h"

#include "common/log.h"
#include "crypto/salt_filter.h"
#include "crypto/stream_cipher.h"
#include "dns/resolver.h"
#include "tunnel/outgoing.h"
#include "tunnel/relay.h"
#include "udp/udp_relay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
template <typename T> using heap_ptr = std::unique_ptr<T, free_deleter>;

// What became of a batch: finished, or bytes follow an end-of-stream marker and
// must be decrypted by another turn (the tunnel still exists in that case).
enum class batch_end { done, again };

enum class request_result {
    torn_down,  // invalid request: the tunnel no longer exists
    ended,      // the batch is finished (ping, UDP, or connect without payload)
    has_payload // connect with payload behind the header
};

} // namespace

static constexpr uint8_t PROTOCOL_VERSION = 1;
static const uint8_t PONG_REPLY[] = {VN_REPLY_PONG};
static const uint8_t UDP_REPLY[] = {VN_REPLY_TUNNEL};

uint8_t vn_error_code_from_uv(int err)
{
    switch (err) {
    case -97: return 1;  // EAFNOSUPPORT
    case -100: return 2; // ENETDOWN
    case -101: return 3; // ENETUNREACH
    case -104: return 4; // ECONNRESET
    case -110: return 5; // ETIMEDOUT
    case -111: return 6; // ECONNREFUSED
    case -113: return 8; // EHOSTUNREACH
    default: return VN_ERROR_OTHER;
    }
}

void abort_connection_with_data(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len)
{
    vn_tunnel_log_verbose(tunnel->id, "abort_connection_with_data");
    tunnel->aborted = true;
    tunnel->end_cause = VN_TUNNEL_END_REPLY;
    if (data[0] == VN_REPLY_ERROR)
        vn_metric_error_reply(data[1]);
    vn_server_tunnel_write_to_client(tunnel, data, len);
}

void abort_connection_with_network_error(vn_server_tunnel *tunnel, int err)
{
    const char *message = uv_strerror(err);
    vn_tunnel_log_verbose(tunnel->id, "abort_connection_with_network_error: %s",
                          message != nullptr ? message : "N/A");
    if (message == nullptr)
        message = "Unknown error";
    // The length travels in one byte, so the text is cut to what it can describe.
    size_t length = std::min<size_t>(strlen(message), 255);
    uint8_t reply[3 + 255];
    reply[0] = VN_REPLY_ERROR;
    reply[1] = vn_error_code_from_uv(err);
    reply[2] = static_cast<uint8_t>(length);
    memcpy(reply + 3, message, length);
    abort_connection_with_data(tunnel, reply, 3 + length);
}

static void start_lookup(vn_server_tunnel *tunnel)
{
    vn_dns_req *req = vn_dns_req_new(tunnel);
    tunnel->dns_req = req;
    // The completion may run inside this call (address literals, immediate
    // failures), so everything it needs is in place before it.
    vn_resolver_lookup(tunnel->host, tunnel->port, vn_server_tunnel_on_ares_resolved, req);
    vn_tunnel_log_verbose(tunnel->id, "ares_getaddrinfo: %s", tunnel->host);
    vn_tunnel_log_verbose(tunnel->id, "Start DNS lookup: %s", tunnel->host);
}

static request_result invalid_request(vn_server_tunnel *tunnel)
{
    vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Invalid request");
    tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
    vn_server_tunnel_close_all(tunnel);
    return request_result::torn_down;
}

// Reads the request at the front of `out`. For a connect with payload,
// *payload_at is where the payload starts.
static request_result read_request(vn_server_tunnel *tunnel, const uint8_t *out, uint64_t out_len,
                                   bool zero_seen, uint64_t *payload_at)
{
    vn_tunnel_log_verbose(tunnel->id, "VN_SERVER_TUNNEL_STAGE_INIT");
    if (out_len <= 2)
        return invalid_request(tunnel);
    vn_server_tunnel_set_stage(tunnel, VN_SERVER_TUNNEL_STAGE_CONNECTING);
    if (out[0] != PROTOCOL_VERSION) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Invalid protocol version: %u", out[0]);
        tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
        vn_server_tunnel_close_all(tunnel);
        return request_result::torn_down;
    }
    uint8_t command = out[1];
    vn_metric_request(command);
    if (command == VN_COMMAND_PING) {
        vn_tunnel_log_verbose(tunnel->id, "VN_COMMAND_PING");
        abort_connection_with_data(tunnel, PONG_REPLY, sizeof PONG_REPLY);
        return request_result::ended;
    }
    uint64_t user_len = out[2];
    if (out_len < 3 + user_len)
        return invalid_request(tunnel);
    memcpy(tunnel->user, out + 3, user_len);
    tunnel->user[user_len] = '\0';

    if (command == VN_COMMAND_UDP) {
        vn_server_tunnel_set_stage(tunnel, VN_SERVER_TUNNEL_STAGE_UDP);
        tunnel->reply_sent = true;
        if (vn_udp_relay_start(tunnel) != 0)
            return request_result::torn_down;
        vn_server_tunnel_write_to_client(tunnel, UDP_REPLY, sizeof UDP_REPLY);
        return request_result::ended;
    }
    if (command != VN_COMMAND_CONNECT && command != VN_COMMAND_CONNECT_REUSE) {
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Unknown command: %u", command);
        tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
        vn_server_tunnel_close_all(tunnel);
        return request_result::torn_down;
    }
    if (command == VN_COMMAND_CONNECT_REUSE)
        tunnel->reused_enabled = true;

    if (out_len < 4 + user_len)
        return invalid_request(tunnel);
    uint64_t host_len = out[3 + user_len];
    uint64_t port_at = 4 + user_len + host_len;
    if (out_len < port_at + 2)
        return invalid_request(tunnel);
    memcpy(tunnel->host, out + 4 + user_len, host_len);
    tunnel->host[host_len] = '\0';
    tunnel->port = static_cast<uint16_t>(out[port_at] << 8 | out[port_at + 1]);
    vn_tunnel_log(tunnel->id, VN_LOG_INFO, "CONNECT command from user %s -> %s:%d",
                  user_len == 0 ? "<none>" : tunnel->user, tunnel->host, tunnel->port);

    tunnel->reply_sent = false;
    tunnel->client_eof_received_before_outgoing_connected = zero_seen;
    tunnel->outgoing_state = VN_OUTGOING_RESOLVING;
    tunnel->up_bytes = 0;
    tunnel->down_bytes = 0;
    start_lookup(tunnel);
    vn_server_tunnel_rearm_timer(tunnel, 3600000);

    if (out_len == port_at + 2)
        return request_result::ended;
    *payload_at = port_at + 2;
    return request_result::has_payload;
}

// Until the write of what was read completes.
static void pause_client(vn_server_tunnel *tunnel)
{
    uv_read_stop(reinterpret_cast<uv_stream_t *>(tunnel->incoming));
    tunnel->incoming_reading = false;
}

// The end-of-stream tail of a batch whose plaintext was handled.
static batch_end after_marker(vn_server_tunnel *tunnel, bool data_after_zero)
{
    vn_tunnel_log_verbose(tunnel->id, "delay shutdown");
    if (!vn_server_tunnel_on_client_eof(tunnel))
        return batch_end::done;
    if (!data_after_zero)
        return batch_end::done;
    vn_tunnel_log_verbose(tunnel->id, "data_after_zero_chunk");
    return batch_end::again;
}

static batch_end handle_batch(vn_server_tunnel *tunnel, const uint8_t *bytes, uint64_t len)
{
    uint8_t *out_raw = nullptr;
    uint64_t out_len = 0;
    int32_t count = 0;
    int32_t *lengths_raw = nullptr;
    // Chunk boundaries matter only to the UDP relay's frames.
    bool want_lengths = tunnel->stage == VN_SERVER_TUNNEL_STAGE_UDP;
    vn_encrypt_result result = vn_stream_cipher_decrypt(tunnel->decryptor, bytes, len, &out_raw, &out_len,
                                                        &count, want_lengths ? &lengths_raw : nullptr);
    heap_ptr<uint8_t> out(out_raw);
    heap_ptr<int32_t> lengths(lengths_raw);

    bool zero_seen = false;
    bool data_after_zero = false;
    switch (result) {
    case VN_ENCRYPT_RESULT_NEED_MORE:
        if (out_len == 0)
            return batch_end::done;
        break;
    case VN_ENCRYPT_RESULT_FAILED:
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Decryption failed, from: %s",
                      vn_server_tunnel_peer_text(tunnel));
        tunnel->end_cause = VN_TUNNEL_END_DECRYPTION;
        vn_server_tunnel_close_all(tunnel);
        return batch_end::done;
    case VN_ENCRYPT_RESULT_ZERO_CHUNK:
        vn_tunnel_log_verbose(tunnel->id, "VN_ENCRYPT_RESULT_ZERO_CHUNK");
        zero_seen = true;
        if (vn_stream_cipher_rx_empty(tunnel->decryptor)) {
            if (out_len == 0) {
                (void)vn_server_tunnel_on_client_eof(tunnel);
                return batch_end::done;
            }
            vn_tunnel_log_verbose(tunnel->id, "Zero chunk with data");
        } else {
            vn_tunnel_log_verbose(tunnel->id, "Data after zero trunk");
            if (out_len == 0)
                return vn_server_tunnel_on_client_eof(tunnel) ? batch_end::again : batch_end::done;
            data_after_zero = true;
            vn_tunnel_log_verbose(tunnel->id, "Zero chunk with data");
        }
        break;
    case VN_ENCRYPT_RESULT_OK: break;
    }

    // Replay test, once per tunnel, after the first chunk authenticated.
    if (!tunnel->salt_verified) {
        tunnel->salt_verified = true;
        const uint8_t *salt = tunnel->decryptor->salt.data();
        vn_observe_since(vn_smetrics.first_chunk, tunnel->accepted_ns);
        vn_inc(vn_smetrics.salt_checks);
        if (vn_salt_filter_check(salt, VN_STREAM_SALT_SIZE) == 1) {
            vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Duplicated salt detected, from: %s",
                          vn_server_tunnel_peer_text(tunnel));
            vn_inc(vn_smetrics.salt_replays);
            tunnel->end_cause = VN_TUNNEL_END_REPLAY;
            vn_server_tunnel_close_all(tunnel);
            return batch_end::done;
        }
        vn_salt_filter_add(salt, VN_STREAM_SALT_SIZE);
    }
    vn_server_tunnel_rearm_timer(tunnel, 3600000);

    const uint8_t *data = out.get();
    uint64_t data_len = out_len;
    switch (tunnel->stage) {
    case VN_SERVER_TUNNEL_STAGE_UDP:
        vn_udp_relay_on_frames(tunnel, out.get(), count, lengths.get());
        return batch_end::done;
    case VN_SERVER_TUNNEL_STAGE_INIT: {
        uint64_t payload_at = 0;
        switch (read_request(tunnel, data, data_len, zero_seen, &payload_at)) {
        case request_result::torn_down: return batch_end::done;
        case request_result::ended:
            // A connect header followed by the end-of-stream marker and no
            // payload: the marker stays recorded in
            // client_eof_received_before_outgoing_connected and the connect
            // completion shuts the destination's write side, so the end of
            // stream is passed on rather than lost.
            if (zero_seen && tunnel->stage == VN_SERVER_TUNNEL_STAGE_CONNECTING && !tunnel->aborted) {
                vn_tunnel_log_verbose(tunnel->id, "delay shutdown");
                if (data_after_zero) {
                    vn_tunnel_log_verbose(tunnel->id, "data_after_zero_chunk");
                    return batch_end::again;
                }
            }
            return batch_end::done;
        case request_result::has_payload: break;
        }
        data += payload_at;
        data_len -= payload_at;
        // The request leaves the tunnel CONNECTING: hold the payload below.
        [[fallthrough]];
    }
    case VN_SERVER_TUNNEL_STAGE_CONNECTING:
        // The first batch is held and reading goes on; a second one is held
        // too, but reading pauses until the held bytes have been written.
        if (tunnel->pending != nullptr) {
            pause_client(tunnel);
        } else {
            tunnel->pending = vn_buffer_new(data_len);
        }
        vn_buffer_append(tunnel->pending, data, data_len);
        break;
    case VN_SERVER_TUNNEL_STAGE_CONNECTED:
        if (tunnel->outgoing_state == VN_OUTGOING_CONNECTED ||
            tunnel->outgoing_state == VN_OUTGOING_READ_CLOSED) {
            tunnel->up_bytes += static_cast<int64_t>(out_len);
            vn_add(vn_smetrics.relayed_bytes[VN_METRIC_UP], out_len);
            // A batch that also ends the client's stream is always queued: its
            // end-of-stream handling below depends on the client being paused
            // until that write completes.
            if (zero_seen) {
                pause_client(tunnel);
                vn_server_tunnel_write_to_outgoing(tunnel, out.release(), out_len);
            } else if (!vn_server_tunnel_relay_to_outgoing(tunnel, out.release(), out_len)) {
                pause_client(tunnel);
            }
        }
        // Otherwise the client sent past its own end of stream: the bytes are
        // dropped, and reading goes on so the tunnel does not stall.
        break;
    }

    if (zero_seen)
        return after_marker(tunnel, data_after_zero);
    return batch_end::done;
}

void vn_server_tunnel_on_input(vn_server_tunnel *tunnel, const uint8_t *bytes, uint64_t len)
{
    // Each turn opens at most one end-of-stream marker; what follows a marker is
    // decrypted by the next turn, with no new input.
    while (handle_batch(tunnel, bytes, len) == batch_end::again) {
        bytes = nullptr;
        len = 0;
    }
}
