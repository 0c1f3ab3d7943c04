// The servers a client may use and which one new tunnels go to.
//
// The list is the configuration's (client_config.h): the server of
// "[velnor-client]" (if given) first, then every "[server NAME]" section in
// file order. With more than one server, the health timer of probe.h pings
// each of them (the protocol's ping on a tunnel of its own) every
// `health-interval` seconds; new tunnels use the first
// server that answered its last ping (`server-choice = order`) or the one
// with the shortest round trip (`fastest`). A tunnel whose connection to its
// server fails also marks the server down at once. Every change of the server
// in use is logged.
#pragma once

#include "client/client_config.h"
#include "obfs/obfs.h"

#include <cstdint>
#include <sys/socket.h>

// A configured server (name, host, port, psk, obfs, obfs_host) and its state.
struct vn_server : vn_server_record {
    sockaddr_storage addr; // resolved at start-up
    bool resolved;
    bool up;                // answered its last ping (or was not proven down yet)
    uint32_t rtt_us;        // round trip of the last pong, microseconds; 0 before the first
    char why_down[160];     // what the last failure was, for the log
    struct vn_probe *probe; // health ping in flight (probe.h), or null
};

// Takes the servers of the configuration (vn_client_config.servers, as
// vn_client_config_validate put them together) as the list, every one up and
// the first in use. Called once the file was read without a problem.
void vn_servers_load();

[[nodiscard]] int vn_servers_count();
[[nodiscard]] vn_server *vn_servers_at(int i);

// Resolves every server name (address literals at once, names through the
// resolver channel) and then calls `done` with 0 when at least one server has
// an address, or -1 after an ERR line.
void vn_servers_resolve(void (*done)(int status));

// The server new tunnels use now.
[[nodiscard]] vn_server *vn_servers_current();

// A tunnel could not reach `server` (connect refused or timed out, or the
// server closed without answering): it is marked down until a ping succeeds,
// and new tunnels move on. `why` names the failure for the log.
void vn_servers_report_down(vn_server *server, const char *why);

// What a health ping of `server` found (probe.h): a pong after `rtt_us`
// microseconds, or no pong for the reason `why`. Marks the server up or down
// and chooses again.
void vn_servers_ping_result(vn_server *server, bool ok, uint64_t rtt_us, const char *why);
