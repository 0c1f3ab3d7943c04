// The replay store a fleet of servers shares (`replay-store`): a Redis server
// that records every new salt for a window, so that a stream captured on its
// way to one server of the fleet and replayed to another is refused there too.
// The local filter stays the first check; only a salt it has not seen is sent,
// as one `SET <prefix><salt> 1 NX PX <window>`: of several servers that race
// with the same salt, exactly one is told it is new.
//
// Each event-loop thread has its own connection (hiredis async on the libuv
// adapter, so commands pipeline on their own), reconnecting with a backoff
// after a loss. A question is answered within the timeout or treated as the
// store being unavailable, and the failure mode decides: `open` lets the
// connection through on the local filter alone, `closed` refuses it. The loop
// never waits on the store, and a tunnel that was already let through never
// hears of it again.
//
// One outage is logged once for the whole process (WARN with the reason when
// the first loop loses the store, NOTIFY when the last one has it back), and
// counted once in the metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <uv.h>

enum vn_replay_store_failure : uint8_t {
    VN_REPLAY_STORE_FAIL_OPEN = 0,   // serve on the local filter alone while the store is away
    VN_REPLAY_STORE_FAIL_CLOSED = 1, // refuse new tunnels and init datagrams until it is back
};

enum vn_replay_verdict : uint8_t {
    VN_REPLAY_VERDICT_NEW = 0,    // recorded now (or the store is away and the mode is open): go on
    VN_REPLAY_VERDICT_SEEN = 1,   // the store already had the salt: a replay
    VN_REPLAY_VERDICT_REFUSE = 2, // the store is away and the mode is closed
};

// Where the store is, as written after `replay-store =`.
struct vn_replay_store_target {
    char host[256];      // "redis://" form: the host as written (a name or a numeric address); else empty
    uint16_t port;       // "redis://" form, host byte order
    uint32_t db;         // the database number, 0 unless given
    char unix_path[108]; // "unix:" form: the socket's path; else empty
};

// Reads "redis://HOST:PORT[/DB]" ([v6] in brackets) or "unix:PATH[?db=N]".
// Returns 0, or -1 with *why set to a short reason.
[[nodiscard]] int vn_replay_store_parse(const char *text, vn_replay_store_target *out, const char **why);

struct vn_replay_store_settings {
    vn_replay_store_target target; // host already a numeric address (start-up resolves it once)
    const char *password;          // AUTH before anything else; null: none. Not copied, never logged
    uint64_t window_ms;            // how long the store keeps a salt
    uint64_t timeout_ms;           // how long a question may wait for its answer
    vn_replay_store_failure failure;
};

// Start-up, before any loop connects: the settings every loop uses. The
// password must live as long as the process.
void vn_replay_store_configure(const vn_replay_store_settings *settings);

// On the thread of `loop`, before it serves: starts this thread's connection.
// Does nothing when no store is configured. Returns 0, or a libuv error when
// the loop's timers cannot be set up (an unreachable store is no error: it is
// an outage, and the loop keeps trying).
[[nodiscard]] int vn_replay_store_start(uv_loop_t *loop);

// True when this thread consults a store.
[[nodiscard]] bool vn_replay_store_active();

// A question in flight. It owns itself: the store frees it once Redis has
// answered or the connection is gone, whichever the owner did meanwhile.
struct vn_replay_query;

// Called once per question still attached, on the loop's thread; `owner` as
// given to vn_replay_store_ask. The question is no longer the owner's to
// detach when this runs.
using vn_replay_done = void (*)(void *owner, vn_replay_verdict verdict);

// Asks whether `salt` is new to the fleet, recording it when it is. Returns
// the question, whose answer comes through `done` later, never inside this
// call; or null when the answer is known at once (the store is away, or this
// thread has none), with *verdict set and `done` never called.
[[nodiscard]] vn_replay_query *vn_replay_store_ask(const uint8_t *salt, size_t len, vn_replay_done done,
                                                   void *owner, vn_replay_verdict *verdict);

// For an owner that goes away while its question is in flight: `done` will
// not be called. Accepts null.
void vn_replay_query_detach(vn_replay_query *query);
