// The process-wide configuration record, filled once at start-up from the INI
// file and the command line, read-only afterwards. Its defaults are those of
// the key table below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/config_keys.h"
#include "dns/resolver.h"
#include "guard/destination_rules.h"
#include "guard/replay_store.h"
#include "obfs/obfs.h"
#include "tunnel/probe.h"

// A user name: letters, digits, '-', '_' and '.', 1 to VN_USER_NAME_MAX
// characters. Metrics label a user's series with it, so it is never anything
// a client sends.
inline constexpr std::size_t VN_USER_NAME_MAX = 32;

// Largest number of [user NAME] sections a file may hold.
inline constexpr uint32_t VN_USERS_MAX = 4096;

[[nodiscard]] bool vn_user_name_valid(const char *name);

// One "[user NAME]" section: a key of its own and its limits.
struct vn_config_user {
    char name[VN_USER_NAME_MAX + 1]; // NUL-terminated, valid by vn_user_name_valid
    char psk[256];                   // its pre-shared key; empty until the section gives one
    bool enabled;                    // false: the key is not accepted (the user is refused)
    uint32_t max_tunnels;            // concurrent TCP tunnels; 0: no cap
    uint64_t rate;                   // bytes per second each way across its tunnels; 0: no limit
};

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
    uint32_t auth_failure_rate;      // failed authentications refilled per second; 0: no bucket
    uint32_t auth_failure_burst;     // failed authentications in a burst
    uint32_t max_pending_per_source; // connections not yet authenticated; 0: no cap
    // What a connection that does not authenticate meets (tunnel/probe.h).
    vn_auth_failure on_auth_failure; // closed at once, or drained until the handshake deadline
    char fallback_host[100];         // numeric address of the web server probes are handed to; empty: none
    uint16_t fallback_port;
    uint32_t max_probes;     // drained and handed-over connections at once; 0: from the open-file limit
    char *replay_state;      // owned; file the replay filter is kept in across restarts, or null
    uint32_t shutdown_grace; // seconds open tunnels get to finish on a stop; 0: none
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
    vn_config_user *users;      // owned; the [user NAME] sections in the order they first appear
    uint32_t user_count;
    bool users_bad;    // a user section was refused at start-up: the server must not start
    uint32_t log_mask; // log-level as a mask (common/log.h); 0: not given
};

extern vn_config_t vn_config;

// The resolver's part of the record, for vn_resolver_setup.
[[nodiscard]] vn_resolver_settings vn_config_resolver_settings();

// Restores every default (frees the owned strings): the record as it is
// before the file is read, each key at the default of its table entry. Used at
// start-up and by tests.
void vn_config_reset();

// After the file was read: every user section has a key, and no two keys of
// the file (the top-level one included) are the same text, which would leave
// the server unable to tell who connects. Returns 0, or -1 after an ERR line
// for each problem (also when users_bad was set while reading).
[[nodiscard]] int vn_config_users_loaded(const vn_config_t *config);

// A record with every default, for reading a file into beside the one in
// force (a reload).
[[nodiscard]] vn_config_t vn_config_defaults();

// Frees the owned members of `config`, wipes its key and restores every default.
void vn_config_free(vn_config_t *config);

// How a key's reader reports a value it refuses.
enum vn_key_mode : uint8_t {
    VN_KEY_STARTUP = 0, // an ERR line; the field keeps its value (start-up, and a reload's reading)
    VN_KEY_CHECK = 1,   // a problem of the strict reader (vn_config_problem, common/ini_strict.h)
};

// One key of the server's file (kinds and flags: common/config_keys.h).
// Start-up, --check and a reload all read a value through the one reader of
// its entry (vn_server_key_read), so they take and refuse the same values;
// a lenient key's entry says what --check refuses beyond that. The man page
// and examples/ are kept in step with the table by a test.
struct vn_server_key {
    const char *name;          // as written in the file
    const char *section;       // VN_SERVER_SECTION, or VN_USER_SECTION_KEYS for a user section's keys
    vn_key_kind kind;          // what the value is
    uint8_t flags;             // vn_key_flag
    const char *default_value; // as written in the file; null: none (off, or required)
    // Where a typed key's value goes: the offset of its field in vn_config_t,
    // or in vn_config_user for a user section's key. The field is a uint32_t
    // for a number, a bool for a boolean, a one-byte enumeration for a choice
    // and an owned char * for a text.
    std::size_t field = 0;
    vn_key_bounds bounds = {};                   // number keys
    std::span<const vn_key_choice> choices = {}; // choice keys
    // The reader of a custom key (or of a typed key whose refusals are worded
    // its own way): sets its fields of `record`, or reports the refusal as
    // `mode` says and returns false.
    bool (*read)(void *record, const char *value, vn_key_mode mode) = nullptr;
    // A lenient key's strictness of its own: what --check reports about a
    // value the reader took (vn_config_problem).
    void (*strict)(const char *value) = nullptr;
    // A custom restart key: whether `fresh` differs from `running` (a typed
    // key compares its field).
    bool (*differs)(const vn_config_t &running, const vn_config_t &fresh) = nullptr;
    // A live key (not VN_KEY_RESTART): puts the value of `fresh` into effect
    // on a reload; it may take owned parts of `fresh`. Keys that share one
    // apply have it run once per reload, where the last of them stands in
    // the table.
    void (*apply)(vn_config_t &fresh) = nullptr;
};

// Reads `value` into the key's field of `record` (a vn_config_t, or a
// vn_config_user for a user section's key). Returns true, or false after
// reporting the refusal as `mode` says (the field keeps its value).
[[nodiscard]] bool vn_server_key_read(const vn_server_key &key, void *record, const char *value,
                                      vn_key_mode mode);

// --check's judgement of one value: the reader in VN_KEY_CHECK mode on a
// record of its own (nothing is set), then the lenient key's strictness.
void vn_server_key_check(const vn_server_key &key, const char *value);

// Whether a restart key's value differs between the running record and a
// fresh one.
[[nodiscard]] bool vn_server_key_differs(const vn_server_key &key, const vn_config_t &running,
                                         const vn_config_t &fresh);

// Puts the per-source budgets of `config` into effect for every worker: at
// start-up, before any worker serves, and on each reload.
void vn_config_apply_budgets(const vn_config_t &config);

// The users of `config` put into effect (users/users.h). With user sections:
// every key is found from a client's first bytes, the top-level key (when
// given) first, then the enabled users in file order; a NOTIFY line counts
// them. Without them the set in effect is cleared and the one key is used as
// it is, with not a line more. Users of the same name as in the set before
// keep their record (current tunnels, limits' state). Returns how many users
// of the set before were revoked.
size_t vn_users_setup(const vn_config_t *config);

// Every key of the server's file, in the order of the man page.
[[nodiscard]] std::span<const vn_server_key> vn_server_keys();

// The section of the server's own keys.
inline constexpr const char *VN_SERVER_SECTION = "velnor-server";
// The `section` of the keys a "[user NAME]" section takes.
inline constexpr const char *VN_USER_SECTION_KEYS = "user NAME";

// The entry of `name` in [velnor-server], or null for a key the server does not know.
[[nodiscard]] const vn_server_key *vn_server_key_find(const char *name);

// The entry of `name` among the keys of `section` (VN_SERVER_SECTION or
// VN_USER_SECTION_KEYS), or null.
[[nodiscard]] const vn_server_key *vn_server_key_find_in(const char *section, const char *name);

// The user name of a section header "user NAME" (spaces after "user" skipped),
// or null when `section` is no user section. The name is not checked.
[[nodiscard]] const char *vn_user_section_name(const char *section);

// inih handler for one key line (or continuation line) of the file, setting
// the record `user` points to (null: vn_config). Keys outside the
// "velnor-server" and "user NAME" sections and unknown keys are ignored. A user section with an invalid name,
// or more than VN_USERS_MAX of them, is logged at ERR and sets users_bad. A rejected `listen`, `metrics` or
// `obfs` value is logged at ERR, leaves the field as it was and returns 0 (the loader records the line);
// start-up goes on regardless.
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
