// Limits the unauthenticated work one source address can make the server do.
// Every byte before a client's first chunk authenticates comes from anyone,
// and each such stream or init datagram costs a key derivation. Per source
// (an IPv4 address, or the /64 prefix of an IPv6 one; IPv4-mapped addresses
// count as IPv4):
//  - a token bucket of failed authentications: a TCP connection that ends
//    before it authenticated (failed decryption, failed obfuscation
//    handshake, replayed salt, handshake timeout, or simply closed) and an
//    init datagram that does not decrypt each take a token; while the bucket
//    is empty, new connections from the source are closed at once and its
//    init datagrams are dropped before any key is derived;
//  - a cap on its connections that have not authenticated yet.
// A client with the right key never takes a token, so it is refused only
// while its own address (e.g. a NAT it shares) is flooding, and for about
// 1 / rate seconds after the flood ends.
//
// Refusals are summed into one WARN line at most every 10 seconds.
//
// State is per thread (thread_local): with one event loop per thread each
// loop keeps its own table and a source's budget applies per loop. No locks.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct vn_source_guard_entry;

struct vn_source_guard_limits {
    double failure_rate;    // tokens added per second; 0 turns the bucket off
    uint32_t failure_burst; // bucket size
    uint32_t max_pending;   // unauthenticated connections per source; 0: no cap
};

// Defaults: 16 failures per second with a burst of 64, 256 pending connections.
inline constexpr vn_source_guard_limits VN_SOURCE_GUARD_DEFAULTS = {16.0, 64, 256};

// Sets the limits of the calling thread's guard (start-up; tests).
void vn_source_guard_configure(const vn_source_guard_limits &limits);

// Forgets every source of the calling thread (tests).
void vn_source_guard_reset();

// A new TCP connection from `peer`. Returns its pending slot (pass it to
// vn_source_guard_authenticated or vn_source_guard_release exactly once),
// or null when the connection must be refused (the refusal is counted). A
// connection whose peer address is unknown is admitted with a null slot
// through *admitted (true) — nothing needs releasing then.
[[nodiscard]] vn_source_guard_entry *vn_source_guard_admit(const sockaddr *peer, bool *admitted);

// The connection holding `slot` authenticated: it leaves the pending count.
void vn_source_guard_authenticated(vn_source_guard_entry *slot);

// The connection holding `slot` ends without having authenticated: it leaves
// the pending count and takes a token.
void vn_source_guard_release(vn_source_guard_entry *slot);

// An init datagram from `peer`: false when it must be dropped before a key is
// derived (counted as a refusal).
[[nodiscard]] bool vn_source_guard_datagram_allowed(const sockaddr *peer);

// An init datagram from `peer` did not decrypt: takes a token.
void vn_source_guard_datagram_failed(const sockaddr *peer);

// Sources tracked by the calling thread's guard (tests).
[[nodiscard]] uint32_t vn_source_guard_size();
