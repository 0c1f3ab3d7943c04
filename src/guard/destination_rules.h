// Destination rules: which resolved addresses the server refuses to reach.
// Parsing of the `deny-destinations` and `allow-destinations` lists and the
// match of one socket address against them; no I/O.
//
// A list is comma-separated items, each one block with an optional port or
// port range:
//   10.0.0.0/8            an IPv4 block (a bare address is a /32)
//   192.0.2.1:8000-8100   a block with a port range (":443" for one port)
//   2001:db8::/32         an IPv6 block without ports (a bare address is a /128)
//   [2001:db8::]/32:443   an IPv6 block with ports: the address in brackets
//   private:22            a named set, with or without ports
// Named sets: loopback, private, link-local, multicast, unspecified, cgnat.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is checked as the IPv4 address
// it carries, and a block written in that form is the IPv4 block it covers.
//
// A destination is refused when it matches the deny list and not the allow
// list: allow only opens holes in deny and has no effect on its own.
#pragma once

#include "metrics/server_metrics.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// One block of addresses and the ports it covers.
struct vn_dest_block {
    uint8_t family;   // AF_INET or AF_INET6 (IPv4-mapped blocks are stored as IPv4)
    uint8_t prefix;   // leading bits that must match: 0..32 or 0..128
    uint16_t port_lo; // first port covered, host byte order
    uint16_t port_hi; // last port covered; 0..65535 when the item names none
    uint8_t addr[16]; // network byte order; IPv4 in the first 4 bytes; bits past the prefix are 0
};

// A parsed list. `blocks` is owned (malloc'd) and released by vn_dest_list_clear.
struct vn_dest_list {
    vn_dest_block *blocks;
    size_t count;
};

// A deny list and the holes the allow list opens in it.
struct vn_dest_rules {
    vn_dest_list deny;
    vn_dest_list allow;
};

// Called once for each item a list refuses: `item` is the item as written
// (trimmed, NUL-terminated), `reason` says what is wrong with it.
using vn_dest_problem_fn = void (*)(void *ctx, const char *item, const char *reason);

// Parses `text` into `out` (cleared first). Items that are empty (as in
// "a,,b" or an empty value) are skipped. Every refused item is reported to
// `on_problem` (may be null); returns the number refused, and when it is not
// 0, `out` is left empty.
[[nodiscard]] size_t vn_dest_list_parse(const char *text, vn_dest_list *out, vn_dest_problem_fn on_problem,
                                        void *ctx);

// Frees the blocks and empties the list.
void vn_dest_list_clear(vn_dest_list *list);

// Whether `address` (AF_INET or AF_INET6 with its port; any other family
// never matches) lies in one of the list's blocks and port ranges.
[[nodiscard]] bool vn_dest_list_match(const vn_dest_list *list, const struct sockaddr *address);

// Whether the server must refuse to send to `address`: it matches deny and
// not allow. Null rules refuse nothing.
[[nodiscard]] bool vn_dest_rules_refuse(const vn_dest_rules *rules, const struct sockaddr *address);

// The rules in effect are one shared, reference-counted snapshot that a
// reload swaps whole while the workers check: each thread holds the snapshot
// it last checked against and trades it for the new one at its next check,
// and the last hold of a snapshot frees it.

// Puts the lists of `rules` in effect: they move into a new snapshot and
// `rules` is left empty; rules without a deny list put none in effect. When
// they refuse exactly what the rules in effect refuse, nothing changes and
// `rules` keeps its lists: returns false; true after the swap.
bool vn_dest_rules_swap(vn_dest_rules *rules);

// Whether the rules in effect refuse `address` (the resolved address with its
// port) for `command`. A refusal is counted, and logged at WARN at most once
// per 10 seconds on each thread, with the number refused since the last line.
[[nodiscard]] bool vn_dest_refused(vn_denied_command command, const struct sockaddr *address);

// Whether `a` and `b` refuse exactly the same: the same blocks in the same
// order (null and a set without a deny list are the same).
[[nodiscard]] bool vn_dest_rules_equal(const vn_dest_rules *a, const vn_dest_rules *b);

// The named sets, in the order of the man page, for the tests and --check.
inline constexpr const char *VN_DEST_SET_NAMES[] = {"loopback",  "private",     "link-local",
                                                    "multicast", "unspecified", "cgnat"};

// At most one log line per interval: a refusal passes the gate when none
// passed during the last `interval_ns`, and then reports how many were held
// back since the last one that passed. One gate per thread.
struct vn_log_gate {
    uint64_t last_ns; // clock of the last refusal that passed; 0: none yet
    uint64_t held;    // refusals since then that did not pass
};

// Returns true when a line is due at `now_ns` (a monotonic clock, > 0), with
// *held set to the refusals held back before this one.
[[nodiscard]] bool vn_log_gate_pass(vn_log_gate *gate, uint64_t now_ns, uint64_t interval_ns, uint64_t *held);
