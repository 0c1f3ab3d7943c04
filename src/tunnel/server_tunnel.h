// The TCP tunnel: one accepted client connection and everything it carries.
//
// Ownership, which every tunnel module follows:
// - Each libuv handle (client socket, outgoing socket, timer, UDP socket) is its
//   own heap record whose user data points at the tunnel; its close callback only
//   frees it. Whoever asks for the close clears the user data and forgets the handle.
// - Each request (lookup, connect, write, shutdown) owns itself and is freed by its
//   completion. The tunnel keeps back references only to the lookup and to the
//   latest write in each direction; to detach one it empties the request's back
//   reference and its own field. A completion that finds its back reference empty
//   frees its own memory and does nothing else.
#pragma once

#include "metrics/server_metrics.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <uv.h>

#include "obfs/obfs.h"

struct vn_source_guard_entry;
struct vn_replay_query;
struct vn_held_batch;

struct vn_stream_cipher;
struct vn_buffer;
struct vn_obfs;
struct vn_dns_req;
struct vn_udp_relay;
struct vn_write_req;
struct vn_user;

enum vn_server_tunnel_stage : int32_t {
    VN_SERVER_TUNNEL_STAGE_INIT = 0,       // waiting for a request
    VN_SERVER_TUNNEL_STAGE_CONNECTING = 1, // request examined, destination being resolved/connected
    VN_SERVER_TUNNEL_STAGE_CONNECTED = 2,  // relaying
    VN_SERVER_TUNNEL_STAGE_UDP = 3,        // the tunnel carries the UDP relay
};

enum vn_outgoing_state : int32_t {
    VN_OUTGOING_NONE = 0,
    VN_OUTGOING_RESOLVING = 1,
    VN_OUTGOING_CONNECTING = 2,
    VN_OUTGOING_CONNECTED = 3,
    VN_OUTGOING_WRITE_CLOSED = 4, // our write side towards the destination is shut down
    VN_OUTGOING_READ_CLOSED = 5,  // the destination ended its stream
    VN_OUTGOING_CLOSED = 6,
};

struct vn_server_tunnel {
    uint64_t id; // tunnel number, from 1
    vn_server_tunnel_stage stage;
    uv_tcp_t *incoming;          // owned: the client socket
    uv_timer_t *timer;           // owned: the one timer
    uint64_t idle_due;           // loop time the idle timeout is due (the timer may fire earlier)
    vn_stream_cipher *encryptor; // owned: server-to-client stream state
    vn_stream_cipher *decryptor; // owned: client-to-server stream state
    char host[256];              // destination of the current request, NUL-terminated
    uint16_t port;               // destination port, host byte order
    char user[256];              // user id of the current request, NUL-terminated, may be empty
    vn_outgoing_state outgoing_state;
    uv_tcp_t *outgoing;           // owned: socket to the destination
    vn_dns_req *dns_req;          // back reference: the destination lookup in flight
    vn_buffer *pending;           // owned: client data held until the destination is connected
    vn_obfs *obfs;                // owned: obfuscator, or null
    vn_write_req *outgoing_write; // back reference: latest write to the destination in flight
    vn_write_req *incoming_write; // back reference: latest write to the client in flight
    int64_t up_bytes;             // bytes sent towards the destination, current request
    int64_t down_bytes;           // bytes received from the destination, current request
    bool aborted;                 // a final reply is being written; torn down when it completes
    bool reused_enabled;          // a reusable connect was accepted; never cleared
    bool salt_verified;           // the replay test ran (once per tunnel)
    bool incoming_reading;        // reading from the client is started
    bool reply_sent;              // the reply type byte of the current request was written
    bool client_eof_received_before_outgoing_connected;
    vn_udp_relay *udp; // owned: the UDP relay, in stage UDP
    // Between a read and the relay write it causes: the source that the last
    // relay write left reading because it completed at once (only compared,
    // never followed), and whether the read being handled filled its buffer.
    const uv_stream_t *read_on_source;
    bool read_was_full;
    vn_tunnel_end end_cause;           // why it is being torn down, for the metrics
    uint64_t accepted_ns;              // metrics clock at accept (0: metrics off)
    uint64_t connect_started_ns;       // metrics clock when the current connect started
    vn_source_guard_entry *guard_slot; // the source's pending slot until the client authenticates, or null
    vn_replay_query *store_query;      // back reference: the replay store's answer awaited, or null
    vn_held_batch *held_batch;         // owned: the first batch, held until that answer
    // With a drain or fallback set (tunnel/probe.h): until the client
    // authenticates, a refusal hands the connection over instead of closing
    // it, and with a fallback every byte read so far is kept for it.
    uint64_t accepted_ms;  // loop time of accept (of the held connection, for a promoted one)
    bool probing;          // not authenticated yet, and refusals hand over
    bool first_read_done;  // the first read was judged
    vn_buffer *probe_copy; // owned: the bytes read so far, with a fallback; null otherwise
    // With users (users/users.h): the stream's key is found from its first
    // bytes (key_pending until then), and the tunnel holds its user.
    bool key_pending;
    vn_user *key_user; // held; null: the server's one key, or not found yet
    bool user_counted; // counted in key_user's tunnels (max-tunnels)
    // The user's rate: a source paused until its rate timer fires (indexed
    // by vn_user_direction: the client, the destination).
    bool rate_held[2];
    uv_timer_t *rate_timer[2]; // owned; made on the first pause
    // Links in the list of tunnels its loop's thread accepted (for the stop).
    vn_server_tunnel *live_next;
    vn_server_tunnel *live_prev;
    bool live_listed;
};

// Every stage change goes through here so the open-tunnel gauges stay right.
inline void vn_server_tunnel_set_stage(vn_server_tunnel *tunnel, vn_server_tunnel_stage stage)
{
    vn_metric_stage(tunnel->stage, stage);
    tunnel->stage = stage;
}

// What the tunnels need of the server's settings.
struct vn_tunnel_settings {
    const char *psk;              // the pre-shared key text; unused while users are active
    vn_obfs_type obfs;            // obfuscation of every accepted connection
    const char *egress_interface; // every outgoing socket leaves through it; null or empty: any
};

// Start-up step, before the listener accepts: tunnels accepted afterwards use
// `settings`. The strings are not copied: they must live as long as the process.
void vn_tunnel_configure(const vn_tunnel_settings *settings);

// The settings in effect.
[[nodiscard]] const vn_tunnel_settings *vn_tunnel_settings_in_effect();

// Process-wide tunnel counter; the first accepted connection is tunnel 1.
// Atomic: every worker draws its numbers from it, so numbers stay unique.
extern std::atomic<uint64_t> vn_tunnel_counter;

// The listener's connection callback (passed to uv_listen at start-up). The
// listener's user data is null, or with several workers the number of the
// worker it belongs to (from 1), which the verbose log names.
void vn_server_on_connection(uv_stream_t *server, int status);

// A connection held after the source guard refused it delivered its first
// bytes (`nread` of them in `buf`, from vn_server_tunnel_alloc): asks the guard
// again as a connection that has spoken. Admitted, it becomes a tunnel that
// takes those bytes as its first read, and true is returned; otherwise the
// caller keeps it. `worker` as for the listener's user data.
[[nodiscard]] bool vn_server_tunnel_promote(uv_tcp_t *client, uint32_t worker, uint64_t accepted_ms,
                                            ssize_t nread, const uv_buf_t *buf);

// How long a connection may take to authenticate, from accept.
inline constexpr uint64_t VN_TUNNEL_HANDSHAKE_TIMEOUT_MS = 10000;

// The one place where a connection that did not authenticate is let go
// (decryption failure, replayed salt, foreign obfuscation, a first read no
// client sends, the handshake timeout, an end of stream before it
// authenticated): torn down, or with a drain or fallback set handed over to
// tunnel/probe.h with the bytes it sent. `client_eof`: it ended its stream.
// The tunnel no longer exists when this returns.
void vn_server_tunnel_refuse(vn_server_tunnel *tunnel, vn_tunnel_end cause, bool client_eof = false);

// The level of the per-connection line that says why a connection was
// refused: WARN, or INFO when refusals are handed over (they are summed into
// one WARN line now and then instead, tunnel/probe.h).
[[nodiscard]] uint32_t vn_server_tunnel_refusal_level(const vn_server_tunnel *tunnel);

// The client authenticated: refusals are the tunnel's own again.
void vn_server_tunnel_authenticated(vn_server_tunnel *tunnel);

// Arms the handshake timer, logs the client and starts reading it.
void vn_server_tunnel_start(vn_server_tunnel *tunnel);

// Log lines tagged "server_tunnel-<id>".
void vn_tunnel_log(uint64_t id, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void vn_tunnel_log_verbose(uint64_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Restarts the timer with the idle callback (lazily: see tunnel/lazy_timer.h).
void vn_server_tunnel_rearm_timer(vn_server_tunnel *tunnel, uint64_t timeout_ms);

// Ends the current request's outgoing side (lookup, connect, socket, held data)
// and returns the tunnel to stage INIT.
void vn_server_tunnel_close_outgoing(vn_server_tunnel *tunnel);

// Tears the tunnel down. The record is freed when this returns: the caller must
// not touch the tunnel afterwards.
void vn_server_tunnel_close_all(vn_server_tunnel *tunnel);

// For the stop of the server, on the thread of a loop whose listener is
// closed: ends every tunnel of this thread that sits idle between requests
// (authenticated, no request in progress, waiting for the client's next one),
// as its idle timer would, and returns how many tunnels of this thread are
// still busy: relaying, connecting, or accepted and not yet through their
// handshake. Called again until it returns 0, it also ends the tunnels that
// became idle since.
[[nodiscard]] size_t vn_server_tunnels_wind_down();

// After a reload took keys away: ends every tunnel of this thread whose user
// was revoked (users/users.h), and with `keyless` also every tunnel that
// took, or was to take, the server's one key of before (the top-level key
// changed while no users were configured). Returns how many it ended.
size_t vn_server_tunnels_revoke(bool keyless);

// Encrypts (and obfuscates) `len` bytes and queues them to the client; `len` 0
// writes the end-of-stream chunk. The caller keeps ownership of `data`.
// Returns the queued request, which the tunnel now tracks as incoming_write.
vn_write_req *vn_server_tunnel_write_to_client(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len);

// The end-of-stream chunk after the destination's end: offered to the client's
// socket at once when no write to it is in flight and the tunnel is not
// aborted, otherwise queued as vn_server_tunnel_write_to_client does.
void vn_server_tunnel_end_to_client(vn_server_tunnel *tunnel);

// Queues `len` bytes to the destination; the write takes ownership of `data`
// (a malloc'd block). The caller accounts for up_bytes.
void vn_server_tunnel_write_to_outgoing(vn_server_tunnel *tunnel, uint8_t *data, uint64_t len);

// Final replies: the reply is written and the tunnel is torn down once the
// write completes, whatever its status (`aborted` is set). The caller keeps
// `data`. An error reply carries `code` and `message`; a network error is the
// error reply for a libuv error code (its code from the reply table, its text
// from libuv).
void abort_connection_with_data(vn_server_tunnel *tunnel, const uint8_t *data, uint64_t len);
void abort_connection_with_error(vn_server_tunnel *tunnel, uint8_t code, const char *message);
void abort_connection_with_network_error(vn_server_tunnel *tunnel, int err);

// Turns the tunnel into a UDP relay. Returns true; or, when the relay socket
// cannot be set up, tears the tunnel down and returns false: the caller must
// not touch the tunnel afterwards (and so writes no reply).
[[nodiscard]] bool vn_server_tunnel_start_udp(vn_server_tunnel *tunnel);

// Starts reading the client (marks incoming_reading), unless the user's rate holds it.
void vn_server_tunnel_read_client(vn_server_tunnel *tunnel);

// Shuts down the write side towards the destination (after the writes already
// queued on it), or closes the outgoing side when the destination has ended too.
void vn_server_tunnel_shutdown_outgoing(vn_server_tunnel *tunnel);

// A shutdown in flight: it refers to the tunnel only by number, so its
// completion is safe after teardown.
struct vn_shutdown_req {
    uv_shutdown_t req;
    uint64_t id;
};

void vn_server_tunnel_on_shutdown(uv_shutdown_t *req, int status);

// The same two writes for bytes relayed between the sockets. The block is
// offered to the socket at once; when it takes all of it, the write's
// completion steps (tracked write cleared, timer re-armed) have run when this
// returns true, and the caller keeps reading its source. Otherwise the rest is
// queued as above and false is returned: the caller pauses the source, which
// the completion resumes. Final replies (`aborted`) and the bytes of a read
// that filled its whole buffer always take the queued path. Only for use in
// the source's read callback. Neither call ends the tunnel before it returns.
[[nodiscard]] bool vn_server_tunnel_relay_to_client(vn_server_tunnel *tunnel, const uint8_t *data,
                                                    uint64_t len);
[[nodiscard]] bool vn_server_tunnel_relay_to_outgoing(vn_server_tunnel *tunnel, uint8_t *data, uint64_t len);

// First call of both read callbacks: the read's result, corrected for a source
// that a relay write left reading (libuv may report the reset of such a
// connection as an end of stream).
[[nodiscard]] ssize_t vn_server_tunnel_read_result(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);

// libuv allocator for every read of the tunnel: four times the suggested size.
void vn_server_tunnel_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);

// Starts reading the destination, unless the user's rate holds it.
void vn_server_tunnel_read_outgoing(vn_server_tunnel *tunnel);

// Counts bytes relayed in `direction` (a vn_user_direction) for the
// tunnel's user and charges them to its rate, which may pause their source
// until the debt is paid. Only in the source's read callback, after the relay write.
void vn_server_tunnel_charge_rate(vn_server_tunnel *tunnel, int direction, uint64_t bytes);

// The client's address as text for log lines, "unknown" when it cannot be read.
const char *vn_server_tunnel_peer_text(const vn_server_tunnel *tunnel);
