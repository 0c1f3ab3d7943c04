// Decrypting client batches, the replay test, requests and final replies.
#include "tunnel/request.h"

#include "common/log.h"
#include "crypto/salt_filter.h"
#include "crypto/stream_cipher.h"
#include "dns/resolver.h"
#include "guard/replay_store.h"
#include "guard/source_guard.h"
#include "tunnel/outgoing.h"
#include "udp/udp_relay.h"
#include "users/users.h"
#include "wire/request.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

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

static const uint8_t PONG_REPLY[] = {VN_REPLY_PONG};
static const uint8_t UDP_REPLY[] = {VN_REPLY_TUNNEL};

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
    vn_request request;
    switch (vn_request_decode(out, out_len, &request)) {
    case VN_REQUEST_TRUNCATED:
    case VN_REQUEST_BAD_HOST: return invalid_request(tunnel);
    case VN_REQUEST_BAD_VERSION:
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Invalid protocol version: %u", request.version);
        tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
        vn_server_tunnel_close_all(tunnel);
        return request_result::torn_down;
    case VN_REQUEST_UNKNOWN_COMMAND:
        vn_tunnel_log(tunnel->id, VN_LOG_WARN, "Unknown command: %u", request.command);
        vn_metric_request(request.command);
        tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
        vn_server_tunnel_close_all(tunnel);
        return request_result::torn_down;
    case VN_REQUEST_OK: break;
    }
    vn_metric_request(request.command);
    if (tunnel->key_user != nullptr)
        vn_inc(tunnel->key_user->metrics.requests[vn_metric_command_index(request.command)]);
    vn_server_tunnel_set_stage(tunnel, VN_SERVER_TUNNEL_STAGE_CONNECTING);
    if (request.command == VN_COMMAND_PING) {
        vn_tunnel_log_verbose(tunnel->id, "VN_COMMAND_PING");
        abort_connection_with_data(tunnel, PONG_REPLY, sizeof PONG_REPLY);
        return request_result::ended;
    }
    memcpy(tunnel->user, request.user, request.user_len);
    tunnel->user[request.user_len] = '\0';

    if (request.command == VN_COMMAND_UDP) {
        vn_server_tunnel_set_stage(tunnel, VN_SERVER_TUNNEL_STAGE_UDP);
        tunnel->reply_sent = true;
        if (!vn_server_tunnel_start_udp(tunnel))
            return request_result::torn_down;
        vn_server_tunnel_write_to_client(tunnel, UDP_REPLY, sizeof UDP_REPLY);
        return request_result::ended;
    }
    if (request.command == VN_COMMAND_CONNECT_REUSE)
        tunnel->reused_enabled = true;
    memcpy(tunnel->host, request.host, request.host_len);
    tunnel->host[request.host_len] = '\0';
    tunnel->port = request.port;
    // The user field is the client's claim; the key says who it is.
    vn_tunnel_log(tunnel->id, VN_LOG_INFO, "CONNECT command from user %s -> %s:%d%s%s",
                  request.user_len == 0 ? "<none>" : tunnel->user, tunnel->host, tunnel->port,
                  tunnel->key_user != nullptr ? ", key of user " : "",
                  tunnel->key_user != nullptr ? tunnel->key_user->name : "");

    tunnel->reply_sent = false;
    tunnel->client_eof_received_before_outgoing_connected = zero_seen;
    tunnel->outgoing_state = VN_OUTGOING_RESOLVING;
    tunnel->up_bytes = 0;
    tunnel->down_bytes = 0;
    start_lookup(tunnel);
    vn_server_tunnel_rearm_timer(tunnel, 3600000);

    if (out_len == request.size)
        return request_result::ended;
    *payload_at = request.size;
    return request_result::has_payload;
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
        vn_server_tunnel_read_client(tunnel);
    }
    return true;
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

// One decrypted batch: its plaintext and what it said about the end of the
// client's stream.
struct opened_batch {
    heap_ptr<uint8_t> out;
    uint64_t out_len;
    int32_t count;
    heap_ptr<int32_t> lengths; // chunk lengths, only in the UDP stage
    bool zero_seen;            // an end-of-stream marker closed the batch
    bool data_after_zero;      // and more bytes wait behind it
};

// The client's address, or null when it cannot be read.
static const sockaddr *peer_of(const vn_server_tunnel *tunnel, sockaddr_storage *peer)
{
    int peer_len = sizeof *peer;
    if (tunnel->incoming == nullptr ||
        uv_tcp_getpeername(tunnel->incoming, reinterpret_cast<sockaddr *>(peer), &peer_len) != 0)
        return nullptr;
    return reinterpret_cast<const sockaddr *>(peer);
}

// With users: the stream's key from its first bytes, held in the decryptor
// until there are enough of them to test a key. True once the decryptor is
// keyed and holds every byte read; false while more are needed, or after a
// stream that no key opens was torn down (as any that fails to decrypt).
static bool find_user(vn_server_tunnel *tunnel, const uint8_t *bytes, uint64_t len)
{
    if (vn_stream_cipher_hold(tunnel->decryptor, bytes, len) < VN_STREAM_KEY_PROOF_SIZE)
        return false;
    sockaddr_storage peer{};
    uint32_t tried = 0;
    vn_user *user = vn_users_open_stream(peer_of(tunnel, &peer), tunnel->decryptor, &tried);
    if (user == nullptr) {
        vn_tunnel_log(tunnel->id, vn_server_tunnel_refusal_level(tunnel), "Decryption failed, from: %s",
                      vn_server_tunnel_peer_text(tunnel));
        vn_server_tunnel_refuse(tunnel, VN_TUNNEL_END_DECRYPTION);
        return false;
    }
    tunnel->key_pending = false;
    tunnel->key_user = user;
    // The replies go out under the same key.
    vn_stream_cipher_set_psk(tunnel->encryptor, tunnel->decryptor->psk);
    vn_tunnel_log_verbose(tunnel->id, "Key of user %s (%u tried)", user->name, tried);
    return true;
}

static void refuse_replay(vn_server_tunnel *tunnel)
{
    vn_tunnel_log(tunnel->id, vn_server_tunnel_refusal_level(tunnel), "Duplicated salt detected, from: %s",
                  vn_server_tunnel_peer_text(tunnel));
    vn_inc(vn_smetrics.salt_replays);
    vn_server_tunnel_refuse(tunnel, VN_TUNNEL_END_REPLAY);
}

// The address that authenticated is trusted for a while, even when others
// behind it fail.
static void trust_source(vn_server_tunnel *tunnel)
{
    vn_server_tunnel_authenticated(tunnel);
    if (tunnel->guard_slot == nullptr)
        return;
    sockaddr_storage peer{};
    vn_source_guard_authenticated(tunnel->guard_slot, peer_of(tunnel, &peer));
    tunnel->guard_slot = nullptr;
}

// A user's tunnel that authenticated counts against its max-tunnels. Returns
// true when it goes on; otherwise the error reply is on its way and the
// tunnel ends once it is written.
static bool admit_user(vn_server_tunnel *tunnel)
{
    if (tunnel->key_user == nullptr)
        return true;
    if (!vn_user_tunnel_admit(tunnel->key_user)) {
        vn_tunnel_log(tunnel->id, VN_LOG_INFO, "User %s has %u tunnels, its max-tunnels",
                      tunnel->key_user->name, tunnel->key_user->max_tunnels.load());
        pause_client(tunnel);
        abort_connection_with_error(tunnel, VN_ERROR_OTHER, VN_USER_TUNNELS_MESSAGE);
        return false;
    }
    tunnel->user_counted = true;
    return true;
}

// The replay store's verdict on a salt the local filter did not know.
// Returns true when the tunnel goes on; otherwise it was torn down.
static bool salt_accepted(vn_server_tunnel *tunnel, vn_replay_verdict verdict)
{
    switch (verdict) {
    case VN_REPLAY_VERDICT_NEW: return true;
    case VN_REPLAY_VERDICT_SEEN: refuse_replay(tunnel); return false;
    case VN_REPLAY_VERDICT_REFUSE:
        // The client holds the key: its source is not to blame for the store.
        trust_source(tunnel);
        vn_tunnel_log(tunnel->id, VN_LOG_INFO, "Replay store unavailable, new tunnel refused, from: %s",
                      vn_server_tunnel_peer_text(tunnel));
        vn_server_tunnel_close_all(tunnel);
        return false;
    }
    return false;
}

static batch_end deliver_batch(vn_server_tunnel *tunnel, opened_batch &batch);

// A batch waiting for the replay store's answer.
struct vn_held_batch {
    opened_batch batch;
};

static vn_held_batch *new_held_batch(opened_batch &batch)
{
    auto *held = static_cast<vn_held_batch *>(calloc(1, sizeof(vn_held_batch)));
    if (held == nullptr)
        abort(); // a few bytes; the tunnel's own buffers are far larger
    new (&held->batch) opened_batch(std::move(batch));
    return held;
}

void vn_server_tunnel_free_held(vn_server_tunnel *tunnel)
{
    vn_held_batch *held = tunnel->held_batch;
    tunnel->held_batch = nullptr;
    if (held == nullptr)
        return;
    held->batch.~opened_batch();
    free(held);
}

static void on_store_answer(void *owner, vn_replay_verdict verdict)
{
    auto *tunnel = static_cast<vn_server_tunnel *>(owner);
    tunnel->store_query = nullptr;
    if (!salt_accepted(tunnel, verdict))
        return;
    trust_source(tunnel);
    if (!admit_user(tunnel)) {
        vn_server_tunnel_free_held(tunnel);
        return;
    }
    vn_server_tunnel_rearm_timer(tunnel, 3600000);
    // Reading resumes before the batch is handed on, which may pause it again
    // (bytes held while connecting); reads only arrive on a later loop turn.
    vn_server_tunnel_read_client(tunnel);
    opened_batch batch = std::move(tunnel->held_batch->batch);
    vn_server_tunnel_free_held(tunnel);
    if (deliver_batch(tunnel, batch) == batch_end::again)
        vn_server_tunnel_on_input(tunnel, nullptr, 0);
}

// The first job of a batch: decrypting it, answering a batch that is nothing
// but an end of stream, and the replay test. Returns true when `batch` holds
// plaintext to hand on; otherwise the batch is finished and `*end` says how.
static bool open_batch(vn_server_tunnel *tunnel, const uint8_t *bytes, uint64_t len, opened_batch &batch,
                       batch_end *end)
{
    *end = batch_end::done;
    if (tunnel->key_pending) {
        if (!find_user(tunnel, bytes, len))
            return false;
        // The decryptor holds them now.
        bytes = nullptr;
        len = 0;
    }
    uint8_t *out_raw = nullptr;
    int32_t *lengths_raw = nullptr;
    batch.out_len = 0;
    batch.count = 0;
    // Chunk boundaries matter only to the UDP relay's frames.
    bool want_lengths = tunnel->stage == VN_SERVER_TUNNEL_STAGE_UDP;
    vn_encrypt_result result =
        vn_stream_cipher_decrypt(tunnel->decryptor, bytes, len, &out_raw, &batch.out_len, &batch.count,
                                 want_lengths ? &lengths_raw : nullptr);
    batch.out.reset(out_raw);
    batch.lengths.reset(lengths_raw);

    batch.zero_seen = false;
    batch.data_after_zero = false;
    switch (result) {
    case VN_ENCRYPT_RESULT_NEED_MORE:
        if (batch.out_len == 0) {
            // A first chunk still incomplete behind a header that opened is a
            // client's, or a replay cut short: with refusals handed over the
            // replay is told now, not after the rest that never comes.
            if (tunnel->probing && !tunnel->salt_verified && tunnel->decryptor->phase != 0 &&
                vn_salt_filter_check(tunnel->decryptor->salt.data(), VN_STREAM_SALT_SIZE) == 1)
                refuse_replay(tunnel);
            return false;
        }
        break;
    case VN_ENCRYPT_RESULT_FAILED:
        vn_tunnel_log(tunnel->id, vn_server_tunnel_refusal_level(tunnel), "Decryption failed, from: %s",
                      vn_server_tunnel_peer_text(tunnel));
        vn_server_tunnel_refuse(tunnel, VN_TUNNEL_END_DECRYPTION);
        return false;
    case VN_ENCRYPT_RESULT_ZERO_CHUNK:
        vn_tunnel_log_verbose(tunnel->id, "VN_ENCRYPT_RESULT_ZERO_CHUNK");
        batch.zero_seen = true;
        if (vn_stream_cipher_rx_empty(tunnel->decryptor)) {
            if (batch.out_len == 0) {
                (void)vn_server_tunnel_on_client_eof(tunnel);
                return false;
            }
            vn_tunnel_log_verbose(tunnel->id, "Zero chunk with data");
        } else {
            vn_tunnel_log_verbose(tunnel->id, "Data after zero trunk");
            if (batch.out_len == 0) {
                *end = vn_server_tunnel_on_client_eof(tunnel) ? batch_end::again : batch_end::done;
                return false;
            }
            batch.data_after_zero = true;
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
        if (vn_salt_filter_check_add(salt, VN_STREAM_SALT_SIZE) == 1) {
            refuse_replay(tunnel);
            return false;
        }
        if (vn_replay_store_active()) {
            vn_replay_verdict verdict = VN_REPLAY_VERDICT_NEW;
            vn_replay_query *query =
                vn_replay_store_ask(salt, VN_STREAM_SALT_SIZE, on_store_answer, tunnel, &verdict);
            if (query != nullptr) {
                // Acting on the request before the fleet's answer would let a
                // replay reach its destination: the batch waits, and so does
                // the client.
                tunnel->store_query = query;
                tunnel->held_batch = new_held_batch(batch);
                pause_client(tunnel);
                return false;
            }
            if (!salt_accepted(tunnel, verdict))
                return false;
        }
        trust_source(tunnel);
        if (!admit_user(tunnel))
            return false;
    }
    vn_server_tunnel_rearm_timer(tunnel, 3600000);
    return true;
}

// The second job of a batch: handing its plaintext on by stage (the request,
// the bytes held while connecting, the relay to the destination, or the UDP
// relay's frames), then the end of stream that closed it.
static batch_end deliver_batch(vn_server_tunnel *tunnel, opened_batch &batch)
{
    const uint8_t *data = batch.out.get();
    uint64_t data_len = batch.out_len;
    bool zero_seen = batch.zero_seen;
    bool data_after_zero = batch.data_after_zero;
    switch (tunnel->stage) {
    case VN_SERVER_TUNNEL_STAGE_UDP:
        if (!vn_udp_relay_on_frames(tunnel->udp, batch.out.get(), batch.count, batch.lengths.get())) {
            tunnel->end_cause = VN_TUNNEL_END_INVALID_REQUEST;
            vn_server_tunnel_close_all(tunnel);
        }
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
            tunnel->up_bytes += static_cast<int64_t>(batch.out_len);
            vn_add(vn_smetrics.relayed_bytes[VN_METRIC_UP], batch.out_len);
            uint64_t relayed = batch.out_len;
            // A batch that also ends the client's stream is always queued: its
            // end-of-stream handling below depends on the client being paused
            // until that write completes.
            if (zero_seen) {
                pause_client(tunnel);
                vn_server_tunnel_write_to_outgoing(tunnel, batch.out.release(), batch.out_len);
            } else if (!vn_server_tunnel_relay_to_outgoing(tunnel, batch.out.release(), batch.out_len)) {
                pause_client(tunnel);
            }
            vn_server_tunnel_charge_rate(tunnel, VN_USER_UP, relayed);
        }
        // Otherwise the client sent past its own end of stream: the bytes are
        // dropped, and reading goes on so the tunnel does not stall.
        break;
    }

    if (zero_seen)
        return after_marker(tunnel, data_after_zero);
    return batch_end::done;
}

static batch_end handle_batch(vn_server_tunnel *tunnel, const uint8_t *bytes, uint64_t len)
{
    opened_batch batch;
    batch_end end;
    if (!open_batch(tunnel, bytes, len, batch, &end))
        return end;
    return deliver_batch(tunnel, batch);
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
