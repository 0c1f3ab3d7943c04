// The c-ares channel of a thread's event loop, driven by that loop: every DNS socket
// c-ares opens is watched by a poll handle (kept in a red-black tree keyed by
// descriptor, at most one per socket), and one repeating timer drives c-ares's
// time-outs while at least one DNS socket is open.
#pragma once

#include <ares.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <uv.h>

#include "dns/watch_tree.h"

// Lookup record handed to ares_getaddrinfo as callback argument. Its first
// field is the back reference to the owner (a tunnel or a QUIC proxy context);
// an owner that goes away empties it, and a completion that finds it empty
// only frees the record.
struct vn_dns_req {
    void *owner;
    ares_addrinfo_callback callback; // set by vn_resolver_lookup
    uint64_t started_ns;             // uv_hrtime() at the start (0: no lookup_done hook)
};

// A new record for `owner`; the owner keeps it as its back reference until
// the completion or vn_dns_req_detach.
[[nodiscard]] vn_dns_req *vn_dns_req_new(void *owner);

// Empties the record's back reference and the owner's slot (null: nothing).
void vn_dns_req_detach(vn_dns_req *&slot);

// A c-ares result, freed with ares_freeaddrinfo.
struct vn_addrinfo_deleter {
    void operator()(ares_addrinfo *result) const { ares_freeaddrinfo(result); }
};
using vn_addrinfo_ptr = std::unique_ptr<ares_addrinfo, vn_addrinfo_deleter>;

// First step of every lookup completion: frees the record `arg` and returns
// its owner. When the owner went away (null returned) `result` is freed as
// well and the completion has nothing left to do; otherwise `*owned` holds
// the result (possibly null) for the caller.
[[nodiscard]] void *vn_dns_req_finish(void *arg, ares_addrinfo *result, vn_addrinfo_ptr *owned);

// The first address of a lookup that succeeded with at least one, or null.
[[nodiscard]] const ares_addrinfo_node *vn_dns_first_node(int status, const ares_addrinfo *result);

// Whether a failed lookup is worth a warning: "no such name" and "no address
// of that family" are the destination's answer, not an error of the resolver.
[[nodiscard]] bool vn_dns_failure_worth_warning(int status);

// What the channel needs of the program's settings.
struct vn_resolver_settings {
    const char *dns;              // `dns` server list; null: the system's servers
    const char *egress_interface; // every DNS socket is bound to it; null or empty: none
    bool ipv6;                    // lookups may return IPv6 addresses
    // Tag of the lines the resolver logs: the program's own.
    const char *log_tag = "server_main";
    // Called as each lookup completes, just before its callback, with the
    // uv_hrtime() at its start and the c-ares status: how a program counts
    // lookups (the resolver knows no metrics). Null: nothing is called.
    void (*lookup_done)(uint64_t started_ns, int status) = nullptr;
};

// Start-up step: creates the channel, installs the egress binder and the `dns`
// server list, logs the servers in effect (unless `log_servers` is false: the
// further workers, whose list is the first one's). The settings are copied.
// Returns 0, or -1 after logging an ERR line (start-up then ends with status
// 1). The channel belongs to the calling thread: each worker thread sets up
// its own on its own loop.
[[nodiscard]] int vn_resolver_setup(uv_loop_t *loop, const vn_resolver_settings *settings,
                                    bool log_servers = true);

// The calling thread's channel (null before set-up or if c-ares failed to
// create it). Lookup callbacks run on the loop thread, inside this module's
// poll and timer callbacks or inside ares_getaddrinfo itself.
ares_channel vn_resolver_channel();

// Looks `host` up on the channel for `port`: IPv4 only unless the settings
// allow IPv6, the port passed as decimal service text. The completion may run
// before this returns (address literals, immediate failures), so the caller
// has everything in place first.
// `callback` gets `req` as its argument; the settings' `lookup_done` hook is
// called just before.
void vn_resolver_lookup(const char *host, uint16_t port, ares_addrinfo_callback callback, vn_dns_req *req);

// Initialises c-ares and the channel with `options` plus the socket-state
// callback (whose data is `loop`), and the resolver timer on `loop`. Returns
// the result of ares_init_options.
int vn_resolver_init(uv_loop_t *loop, struct ares_options *options, int optmask);

// c-ares socket-state callback; `data` is the loop.
void vn_resolver_sock_state(void *data, ares_socket_t fd, int readable, int writable);
// Poll callback of a DNS socket's watcher.
void vn_resolver_poll_cb(uv_poll_t *poll, int status, int events);
// Repeating timer callback: lets c-ares expire and retry queries.
void vn_resolver_timer_cb(uv_timer_t *timer);
// c-ares socket-configure callback: binds each new DNS socket to the egress
// interface. 0 accepts the socket, -1 refuses it (after a WARN line).
int vn_resolver_bind_socket(ares_socket_t fd, int type, void *data);

// Server list for a `dns` value (logging under the tag of the calling thread's
// last vn_resolver_setup, "server_main" before one): comma-separated items, each taken up to its
// first blank; empty and blank-only items are skipped; a word with ':' is an
// IPv6 address, any other an IPv4 address. On success returns 0 and sets
// `*list_out` to the nodes linked in item order, or to null when the value has
// no item; release it with vn_resolver_free_servers. A word that is no address
// of its family: logs [ERR] "Invalid IPv4 address: %s" / "Invalid IPv6
// address: %s" and returns -1 (nothing to release).
[[nodiscard]] int vn_resolver_parse_dns(const char *value, struct ares_addr_node **list_out);
void vn_resolver_free_servers(struct ares_addr_node *list);

// Introspection for tests.
size_t vn_resolver_watch_count();
bool vn_resolver_timer_active();
// Black height of the watcher tree, or -1 if a red-black or ordering rule is broken.
int vn_resolver_tree_check();

// Destroys the channel (which ends pending lookups with ARES_EDESTRUCTION and
// closes every DNS socket) and closes the timer; run the loop afterwards so the
// close callbacks free the handles. The server never calls this: the channel
// lives for the whole process. Tests use it to leave a loop that closes cleanly.
void vn_resolver_close();
