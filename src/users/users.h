// The server's users at run time: whose key opens a client's stream or init
// datagram, and what each user holds while connected. Without [user NAME]
// sections there is nothing here (vn_users_active() is false) and the server
// uses its one key as it always did.
//
// The users of one configuration form a set: its key table (users/key_table.h)
// and one record per key, in the key table's order. The top-level key, when
// the file has one beside its users, is the first of them, named
// VN_USER_TOP_LEVEL_NAME. A user record is shared by every worker and
// reference-counted: a tunnel or flow holds its user until it ends, so a set
// can be replaced under open tunnels, and a new set takes over the record of
// a user of the same name (its current tunnels and rate buckets) instead of
// starting it over.
#pragma once

#include "metrics/server_metrics.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

struct vn_stream_cipher;

// What the top-level `psk` is called where users are named (metrics, log
// lines): no user name can take it.
inline constexpr const char *VN_USER_TOP_LEVEL_NAME = "(psk)";

// One user as the configuration gives it.
struct vn_user_spec {
    const char *name;     // a valid user name, or VN_USER_TOP_LEVEL_NAME
    const char *psk;      // its key text
    uint32_t max_tunnels; // 0: no cap
    uint64_t rate;        // bytes per second each way across its tunnels; 0: no limit
};

// The two directions of a user's rate.
enum vn_user_direction : uint8_t {
    VN_USER_UP = 0,   // client to destination
    VN_USER_DOWN = 1, // destination to client
};

struct vn_user {
    char name[40];                     // NUL-terminated
    std::atomic<uint32_t> max_tunnels; // 0: no cap
    std::atomic<uint64_t> rate;        // bytes per second each way; 0: no limit
    std::atomic<uint32_t> refs;        // the sets and tunnels that hold it
    std::atomic<uint32_t> tunnels;     // its TCP tunnels that count against max_tunnels now
    // One token bucket per direction, shared by the user's tunnels on every
    // worker. Tokens go below zero: the bytes of a read are relayed whole, and
    // the debt is what the source then waits for.
    std::mutex rate_lock;
    double tokens[2];        // bytes
    uint64_t refilled_ns[2]; // uv_hrtime() of the last refill; 0: full bucket, never charged
    // Set once a reload dropped the user, disabled it or changed its key:
    // whatever it holds open is closed, on each worker's own loop.
    std::atomic<bool> revoked;
    uint8_t key_hash[32];    // identifies the key text without keeping it
    vn_user_metrics metrics; // its series (null handles while metrics are off)
};

// Makes the set of `count` users (count > 0) the one new streams and init
// datagrams are matched against; keys are tried in this order after a
// source's remembered one. The texts are copied. The set in effect before is
// released (its users live on while tunnels hold them).
// A user keeps its record only when its key is the same text; every record
// of the set before that the new set does not keep is marked revoked.
// Returns how many were.
size_t vn_users_configure(const vn_user_spec *specs, size_t count);

// Releases the set in effect (tests, and the end of the process).
void vn_users_clear();

// True once a set is in effect: new streams and init datagrams find their key.
[[nodiscard]] bool vn_users_active();

// Finds the user of a stream whose unkeyed decryptor holds at least
// VN_STREAM_KEY_PROOF_SIZE bytes, trying keys as users/key_table.h says
// (*tried: key derivations spent). Returns the user, held for the caller
// (release it with vn_user_release), with the decryptor keyed; or null when no
// key opens the stream. Safe from every worker.
[[nodiscard]] vn_user *vn_users_open_stream(const sockaddr *source, vn_stream_cipher *decryptor,
                                            uint32_t *tried);

// The same for an init datagram: the user, held, with *out its malloc'd
// plaintext; or null with *out null.
[[nodiscard]] vn_user *vn_users_open_datagram(const sockaddr *source, const uint8_t *data, uint64_t length,
                                              uint8_t **out, uint64_t *out_len, uint32_t *tried);

// A tunnel of `user` that authenticated: true when it is counted against
// max_tunnels (release it with vn_user_tunnel_ended), false when the user
// already has that many (nothing counted).
[[nodiscard]] bool vn_user_tunnel_admit(vn_user *user);
void vn_user_tunnel_ended(vn_user *user);

// Charges `bytes` relayed in `direction` to the user's rate. Returns how many
// milliseconds the source they came from must now pause, 0 for none (and
// always 0 for a user without a rate).
[[nodiscard]] uint64_t vn_user_rate_charge(vn_user *user, vn_user_direction direction, uint64_t bytes);

// The most bytes a tunnel of `user` should read at once, so that one read
// does not run far ahead of the rate; 0: no cap.
[[nodiscard]] uint64_t vn_user_read_cap(const vn_user *user);

// Takes a further hold on `user` and returns it.
vn_user *vn_user_hold(vn_user *user);

// Gives a hold back; the record is freed with the last one. Null is allowed.
void vn_user_release(vn_user *user);

// Forgets which key each source used (tests).
void vn_users_forget_sources();
