// The servers a client may use and which one new tunnels go to.
//
// The server of "[velnor-client]" (if given) comes first, then every
// "[server NAME]" section in file order; a section without its own `psk`,
// `obfs` or `obfs-host` takes the "[velnor-client]" value. With more than one
// server, a health timer pings each of them (the protocol's ping on a tunnel
// of its own) every `health-interval` seconds; new tunnels use the first
// server that answered its last ping (`server-choice = order`) or the one
// with the shortest round trip (`fastest`). A tunnel whose connection to its
// server fails also marks the server down at once. Every change of the server
// in use is logged.
#pragma once

#include "obfs/obfs.h"

#include <cstdint>
#include <sys/socket.h>

constexpr int VN_CLIENT_MAX_SERVERS = 16;

enum vn_server_choice : uint8_t {
    VN_SERVER_CHOICE_ORDER = 0,   // the first server that answers, in file order
    VN_SERVER_CHOICE_FASTEST = 1, // the answering server with the shortest ping
};

struct vn_server {
    char name[64];         // the section's NAME; "main" for the server of "[velnor-client]"
    char host[256];        // name or address literal
    uint16_t port;         // TCP port (and the QUIC proxy's UDP port)
    char psk[256];         // pre-shared key
    vn_obfs_type obfs;     // obfuscation kind
    char obfs_host[256];   // shown by the obfuscation; empty: `host`
    sockaddr_storage addr; // resolved at start-up
    bool resolved;
    bool up;                // answered its last ping (or was not proven down yet)
    uint32_t rtt_us;        // round trip of the last pong, microseconds; 0 before the first
    char why_down[160];     // what the last failure was, for the log
    struct vn_link *probe;  // ping in flight, or null
    uint64_t probe_started; // uv_hrtime() of the probe
};

// INI handler part for "[server NAME]" sections (the caller passes every
// section other than "[velnor-client]"). Returns 0 when the section is not
// one of ours, 1 when the line was taken (a rejected value is logged at ERR
// and counted in vn_client_config.errors).
int vn_servers_config_line(const char *section, const char *name, const char *value);

// Puts the list together once the file is read: the "[velnor-client]"
// server first, inherited keys filled in. Returns 0, or -1 after an ERR line
// (no server at all, a section without `server`, no psk for a server).
[[nodiscard]] int vn_servers_config_finish();

// Forgets every server (tests and start-up).
void vn_servers_reset();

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

// Starts the health timer when there is more than one server and the
// interval is not 0. The timer does not keep the loop alive.
void vn_servers_start_health();
