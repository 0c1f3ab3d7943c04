// Limits the unauthenticated work one source address can make the server do.
// Every byte before a client's first chunk authenticates comes from anyone,
// and each such stream or init datagram costs a key derivation. Per source
// (an IPv4 address, or the /64 prefix of an IPv6 one; IPv4-mapped addresses
// count as IPv4) there are two token buckets of failed authentications and a
// cap:
//  - the TCP bucket: a connection that ends before it authenticated (failed
//    decryption, failed obfuscation handshake, replayed salt, handshake
//    timeout, or simply closed) takes a token; while it is empty, new
//    connections from the source are refused, except those from an
//    address that authenticated within the last `trust_seconds` (the exact
//    address: an IPv4 address, or an IPv6 /128 inside the /64);
//  - the datagram bucket: an init datagram that does not decrypt, or that is
//    a replay, takes a token; while it is empty, the source's init datagrams
//    are dropped before any key is derived. UDP source addresses can be
//    forged, so this bucket never limits TCP: junk datagrams sent in a
//    client's name cost that client at most its own init datagrams;
//  - a cap on its TCP connections that have not authenticated yet, which
//    also bounds what a trusted address can be made to derive.
// A client with the right key never takes a token, so it is refused only
// while its own address (e.g. a NAT it shares) is flooding and it has not
// authenticated lately, and for about 1 / rate seconds after the flood ends.
//
// Refusals are summed into one WARN line at most every 10 seconds.
//
// One table serves every worker thread: a source's budget is the same
// whichever worker accepts its connections. It is split into shards picked by
// a hash of the source keyed with a random per-process key, each behind a lock
// of its own held for a few operations per connection.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct vn_source_guard_entry;

struct vn_source_guard_limits {
    double failure_rate;    // tokens added per second to each bucket; 0 turns the buckets off
    uint32_t failure_burst; // size of each bucket
    uint32_t max_pending;   // unauthenticated connections per source; 0: no cap
    double trust_seconds;   // how long an address that authenticated passes an empty TCP bucket; 0: never
};

// Defaults: 16 failures per second with a burst of 64, 256 pending
// connections, trust for 5 minutes after an authentication.
inline constexpr vn_source_guard_limits VN_SOURCE_GUARD_DEFAULTS = {16.0, 64, 256, 300.0};

// Sets the limits of the process's guard: at start-up, and on a reload while
// the workers serve (a source's bucket keeps its tokens).
void vn_source_guard_configure(const vn_source_guard_limits &limits);

// Forgets every source (tests).
void vn_source_guard_reset();

// A new TCP connection from `peer`. Returns its pending slot (pass it to
// vn_source_guard_authenticated or vn_source_guard_release exactly once),
// or null when the connection must be refused (the refusal is counted). A
// connection whose peer address is unknown is admitted with a null slot
// through *admitted (true) — nothing needs releasing then. `has_data`: its
// first bytes have already arrived. Such a connection passes the pending cap
// (not the failure bucket): a burst of clients that each sent their request
// right after connecting is accepted in one go, all of it pending for a
// moment, and only silent ones are turned away beyond the cap.
[[nodiscard]] vn_source_guard_entry *vn_source_guard_admit(const sockaddr *peer, bool has_data,
                                                           bool *admitted);

// The connection holding `slot`, from `peer` (null when no longer known),
// authenticated: it leaves the pending count and its address is trusted for
// a while.
void vn_source_guard_authenticated(vn_source_guard_entry *slot, const sockaddr *peer);

// The connection holding `slot` ends without having authenticated: it leaves
// the pending count and takes a token of the TCP bucket.
void vn_source_guard_release(vn_source_guard_entry *slot);

// An init datagram from `peer`: false when it must be dropped before a key is
// derived (counted as a refusal).
[[nodiscard]] bool vn_source_guard_datagram_allowed(const sockaddr *peer);

// An init datagram from `peer` did not decrypt, or was a replay: takes a
// token of the datagram bucket.
void vn_source_guard_datagram_failed(const sockaddr *peer);

// Sources tracked (tests).
[[nodiscard]] uint32_t vn_source_guard_size();
