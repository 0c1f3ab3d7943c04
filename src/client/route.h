// Routing rules of the client's fronts: which destinations a local program
// reaches through a tunnel, which the client connects to itself (direct) and
// which it refuses (block). Parsing of the `route` lines and of the list
// files they name, and the match of one destination; no sockets.
//
// A `route` value is an action and comma-separated items:
//   route = direct 192.168.0.0/16, .example.org, file:/etc/velnor/direct.list
// Items:
//   an address block with optional ports, or a named set (loopback, private,
//     link-local, multicast, unspecified, cgnat), as the server's destination
//     rules write them
//   a domain suffix: "example.org" or ".example.org" covers example.org and
//     every name under it ("*.example.org" is the same)
//   file:PATH: a list file of such items, one per line ('#' starts a comment)
// Rules are tried in file order, list items in their file's order, and the
// first that matches decides. After the `route` lines come the built-in ones,
// "direct private, link-local" (the LAN), and at the end every other
// destination goes through the tunnel.
//
// Address items match destinations given as address literals; domain items
// match names. A name is never looked up to be routed: the lookup itself
// would leave the machine before the rule decided where it may go.
#pragma once

#include "common/address_blocks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

enum vn_route_action : uint8_t {
    VN_ROUTE_TUNNEL = 0, // through a tunnel to the velnor server
    VN_ROUTE_DIRECT = 1, // the client connects itself
    VN_ROUTE_BLOCK = 2,  // refused
};

// One item of a rule: an address list or a domain suffix.
struct vn_route_rule {
    vn_route_action action;
    vn_dest_list blocks; // owned; empty for a domain item
    char *suffix;        // owned (malloc'd), lower-case, no dot at either end; null for an address item
};

// The rules in effect, in order. `rules` is owned (malloc'd).
struct vn_route_table {
    vn_route_rule *rules;
    size_t count;
};

// The built-in rules that follow the configured ones.
inline constexpr const char *VN_ROUTE_BUILTIN = "direct private, link-local";

// Called once for each refused item or line: `what` is the item as written,
// `reason` says what is wrong with it.
using vn_route_problem_fn = void (*)(void *ctx, const char *what, const char *reason);

// Parses one `route` value and appends its rules to `table`, reading the list
// files it names. Every refused part is reported to `on_problem` (may be
// null); returns the number refused (the table then holds what was accepted).
[[nodiscard]] size_t vn_route_parse(const char *value, vn_route_table *table, vn_route_problem_fn on_problem,
                                    void *ctx);

// A new table (malloc'd) of `count` `route` values followed by the built-in
// rules; *problems gets the number of refused parts (0 on success).
[[nodiscard]] vn_route_table *vn_route_build(const char *const *values, size_t count,
                                             vn_route_problem_fn on_problem, void *ctx, size_t *problems);

// Frees the rules and empties the table.
void vn_route_clear(vn_route_table *table);
// Frees a table of vn_route_build and everything it holds (null: nothing).
void vn_route_free(vn_route_table *table);

// The action for host:port: `host` is a name or an address literal (IPv6
// without brackets). No rule matching: tunnel. Null table: tunnel.
[[nodiscard]] vn_route_action vn_route_decide(const vn_route_table *table, const char *host, uint16_t port);

// "tunnel", "direct" or "block".
[[nodiscard]] const char *vn_route_action_name(vn_route_action action);

// The table the fronts consult (null: every destination through the
// tunnel). Set at start-up and swapped whole when the list files are read
// again: a table once in effect is never freed, as another worker may still
// be reading it.
[[nodiscard]] const vn_route_table *vn_route_active();
void vn_route_activate(const vn_route_table *table);

// A proxy auto-configuration script of the table for browsers and phones
// (`proxy` as "HOST:PORT", the HTTP proxy as they reach it): names and IPv4
// addresses that go direct get "DIRECT", in the table's order; everything
// else goes to the proxy, which applies the rules itself (blocked
// destinations are refused there, IPv6 address items are left to it).
// Appended to `out`.
void vn_route_write_pac(const vn_route_table *table, const char *proxy, std::string *out);
