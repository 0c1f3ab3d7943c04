// The process-wide configuration record, filled once at start-up from the INI
// file and the command line, read-only afterwards. Its defaults are those of
// the key table below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/destination_rules.h"
#include "dns/resolver.h"
#include "guard/replay_store.h"
#include "obfs/obfs.h"

struct vn_config_t {
    char config_path[4096]; // file to load, create or overwrite
    char listen_host[100];  // numeric IPv4 or IPv6 address to bind
    uint16_t listen_port;   // TCP port, and the QUIC proxy's UDP port
    char psk[256];          // pre-shared key text; required
    bool ipv6;              // destination lookups may return IPv6
    vn_obfs_type obfs;      // obfuscation of the TCP stream
    char *dns;              // owned; comma-separated resolver addresses, or null
    char *egress_interface; // owned; interface for every outgoing socket, or null
    bool wizard;            // create or overwrite the file
    bool systemd;           // take the listener from systemd
    uint32_t workers;       // event-loop threads; 1 is the single-threaded server
    char metrics_host[100]; // numeric address of the metrics endpoint
    uint16_t metrics_port;  // its TCP port; 0 when metrics are off
    // Budgets of unauthenticated work per source address (guard/source_guard.h).
    double auth_failure_rate;        // failed authentications refilled per second; 0: no bucket
    uint32_t auth_failure_burst;     // failed authentications in a burst
    uint32_t max_pending_per_source; // connections not yet authenticated; 0: no cap
    char *replay_state;              // owned; file the replay filter is kept in across restarts, or null
    uint32_t shutdown_grace;         // seconds open tunnels get to finish on a stop; 0: none
    // The replay store a fleet shares (guard/replay_store.h); null: none.
    char *replay_store;                           // owned; as written
    char *replay_store_password_file;             // owned; file holding its password, or null
    uint32_t replay_store_timeout;                // milliseconds a salt question may wait
    uint32_t replay_store_window;                 // seconds the store keeps a salt
    vn_replay_store_failure replay_store_failure; // what an unavailable store means
    bool replay_store_bad;                        // replay-store was refused: the server must not start
    // deny-destinations and allow-destinations (owned lists); no deny list: no rules.
    vn_dest_rules destination_rules;
    bool destination_rules_bad; // a list was refused at start-up: the server must not start
    uint32_t log_mask;          // log-level as a mask (common/log.h); 0: not given
};

extern vn_config_t vn_config;

// The resolver's part of the record, for vn_resolver_setup.
[[nodiscard]] vn_resolver_settings vn_config_resolver_settings();

// Restores every default (frees the owned strings): the record as it is
// before the file is read, each key at the default of its table entry. Used at
// start-up and by tests.
void vn_config_reset();

// A record with every default, for reading a file into beside the one in
// force (a reload).
[[nodiscard]] vn_config_t vn_config_defaults();

// Frees the owned members of `config`, wipes its key and restores every default.
void vn_config_free(vn_config_t *config);

// One key of the server's file. Start-up (vn_config_handler) and --check
// (app/config_check.h) both loop over the one table of these, so a key is
// added in one place; the man page and examples/ are kept in step by a test.
struct vn_server_key {
    const char *name;    // as written in the file
    const char *section; // the section it belongs in
    // Start-up, lenient: sets the key's field of `config`. Returns 1, or 0
    // after an ERR line when the value is refused (the field keeps its value).
    int (*parse)(vn_config_t *config, const char *value);
    // --check, strict: reports every problem of the value with
    // vn_config_problem() (common/ini_strict.h); sets nothing.
    void (*check)(const char *value);
    const char *default_value; // as written in the file; null: none (off, or required)
    bool required;             // the server does not start without it
};

// Every key of the server's file, in the order of the man page.
[[nodiscard]] std::span<const vn_server_key> vn_server_keys();

// The section every key of the server's file is in.
inline constexpr const char *VN_SERVER_SECTION = "velnor-server";

// The entry of `name`, or null for a key the server does not know.
[[nodiscard]] const vn_server_key *vn_server_key_find(const char *name);

// inih handler for one key line (or continuation line) of the file, setting
// the record `user` points to (null: vn_config). Keys
// outside the "velnor-server" section and unknown keys are ignored. A rejected
// `listen`, `metrics` or `obfs` value is logged at ERR, leaves the field as it
// was and returns 0 (the loader records the line); start-up goes on regardless.
int vn_config_handler(void *user, const char *section, const char *name, const char *value);

// Largest `workers` value accepted.
inline constexpr uint32_t VN_WORKERS_MAX = 1024;

// The CPUs this process may run on (sched_getaffinity), at least 1: the
// value of `workers = auto`.
[[nodiscard]] uint32_t vn_cpu_count();

// The value of `workers`: a decimal number from 1 to VN_WORKERS_MAX, or
// "auto" (vn_cpu_count()). Returns 0 and sets *out, or -1 (nothing set).
[[nodiscard]] int vn_parse_workers(const char *value, uint32_t *out);

// Splits "host:port" or "[v6]:port" (the port in decimal, 1..65535; trailing
// text after its digits is ignored). Returns 0, or -1 on a malformed value.
// The host is stored before the port is checked (a bad port still updates the
// host); a host of host_size characters or more is refused and not stored.
[[nodiscard]] int vn_parse_host_port(const char *text, char *host_out, std::size_t host_size,
                                     uint16_t *port_out);
