// Address blocks: the list syntax of addresses, blocks, port ranges and
// named sets, and the match of one socket address against a list; no I/O.
// The server's destination rules (guard/destination_rules.h) and the
// client's routing rules (client/route.h) are written in it.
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
#pragma once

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

// The named sets, in the order of the man page, for the tests and --check.
inline constexpr const char *VN_DEST_SET_NAMES[] = {"loopback",  "private",     "link-local",
                                                    "multicast", "unspecified", "cgnat"};
