// Destination rules: which resolved addresses the server refuses to reach.
// Parsing of the `deny-destinations` and `allow-destinations` lists and the
// match of one socket address against them; no I/O.
//
// The lists are written in the syntax of common/address_blocks.h.
//
// A destination is refused when it matches the deny list and not the allow
// list: allow only opens holes in deny and has no effect on its own.
#pragma once

#include "common/address_blocks.h"
#include "metrics/server_metrics.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// A deny list and the holes the allow list opens in it.
struct vn_dest_rules {
    vn_dest_list deny;
    vn_dest_list allow;
};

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
