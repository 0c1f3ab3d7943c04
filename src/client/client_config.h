// Settings of velnor-client: the record filled once at start-up from the INI
// file (section "[velnor-client]") and the command line, read-only afterwards.
#pragma once

#include "common/config_keys.h"
#include "common/ini_strict.h"
#include "obfs/obfs.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

// Upper bound of `tunnel`, `udp-tunnel` and `quic-tunnel` lines together.
constexpr int VN_CLIENT_MAX_FORWARDS = 64;

// Upper bound of `route` lines.
constexpr int VN_CLIENT_MAX_ROUTES = 64;

// Upper bound of servers: the one of "[velnor-client]" and the "[server NAME]" sections.
constexpr int VN_CLIENT_MAX_SERVERS = 16;

enum vn_server_choice : uint8_t {
    VN_SERVER_CHOICE_ORDER = 0,   // the first server that answers, in file order
    VN_SERVER_CHOICE_FASTEST = 1, // the answering server with the shortest ping
};

// One server as configured.
struct vn_server_record {
    char name[64];       // the section's NAME; "main" for the server of "[velnor-client]"
    char host[256];      // name or address literal
    uint16_t port;       // TCP port (and the QUIC proxy's UDP port)
    char psk[256];       // pre-shared key
    vn_obfs_type obfs;   // obfuscation kind
    char obfs_host[256]; // shown by the obfuscation; empty: `host`
};

// A "[server NAME]" section as read; the keys it leaves out come from "[velnor-client]".
struct vn_server_section {
    vn_server_record server;
    bool has_server, has_psk, has_obfs, has_obfs_host;
    bool server_given; // a `server` line, also a refused one
};

enum vn_forward_kind : uint8_t {
    VN_FORWARD_TCP = 0,  // `tunnel`
    VN_FORWARD_UDP = 1,  // `udp-tunnel`
    VN_FORWARD_QUIC = 2, // `quic-tunnel`
};

// One LOCAL_ADDR:PORT=HOST:PORT line.
struct vn_forward_spec {
    vn_forward_kind kind;
    sockaddr_storage local; // numeric address and port to listen on
    char host[256];         // destination as the server resolves it: a name or an address literal
    uint16_t port;          // destination port, host byte order
};

struct vn_client_config_t {
    char config_path[4096];           // file to load
    char server_host[256];            // server name or address literal
    bool server_given;                // a `server` line, also a refused one
    uint16_t server_port;             // server TCP (and QUIC proxy UDP) port
    char psk[256];                    // pre-shared key text; required
    vn_obfs_type obfs;                // obfuscation of every tunnel
    char obfs_host[256];              // Host header of the HTTP kind; empty: the server host
    char user[256];                   // user id sent with every request; empty for none
    bool socks5_enabled;              // `socks5` given
    sockaddr_storage socks5;          // SOCKS5 listen address
    bool http_proxy_enabled;          // `http-proxy` given
    sockaddr_storage http_proxy;      // HTTP proxy listen address
    bool transparent_tcp_enabled;     // `transparent-tcp` given
    sockaddr_storage transparent_tcp; // where diverted TCP connections arrive
    bool dns_listen_enabled;          // `dns-listen` given
    sockaddr_storage dns_listen;      // the DNS server's address (UDP and TCP)
    bool dns_upstream_enabled;        // `dns-upstream` given
    sockaddr_storage dns_upstream;    // the resolver asked through the tunnel
    char proxy_auth_user[256];        // `proxy-auth` user name; empty: no credentials asked
    char proxy_auth_password[256];    // `proxy-auth` password
    vn_forward_spec forwards[VN_CLIENT_MAX_FORWARDS];
    int forward_count;
    bool reuse;                      // connect-with-reuse and the idle pool
    uint32_t pool_size;              // idle tunnels kept at most
    uint32_t pool_idle_ms;           // an idle tunnel is closed after this long
    uint32_t connect_timeout_ms;     // TCP connect to the server
    uint32_t socks5_connect_wait_ms; // how long a SOCKS5 CONNECT waits for a refusal before answering success
    uint32_t http_proxy_timeout_ms;  // HTTP proxy: wait for a request head, or for progress of a body
    uint32_t http_proxy_max_connections; // HTTP proxy: local connections at once; 0: no cap
    uint32_t udp_idle_ms;                // a UDP flow without traffic ends after this long
    uint32_t health_interval_ms;         // pings of every server, with more than one; 0: none
    uint8_t server_choice;               // vn_server_choice
    uint32_t workers;                    // event-loop threads; 1 is the single-threaded client
    char dns[256]; // resolvers for the server name and direct destinations (comma-separated); empty: the
                   // system's
    char routes[VN_CLIENT_MAX_ROUTES][256]; // `route` values in file order (route.h reads them)
    int route_count;
    char metrics_host[64];                                 // numeric address of the metrics endpoint
    uint16_t metrics_port;                                 // its TCP port; 0 when metrics are off
    vn_server_section sections[VN_CLIENT_MAX_SERVERS - 1]; // "[server NAME]" sections in file order
    int section_count;
    // The servers to use, put together by vn_client_config_validate: the one
    // of "[velnor-client]" first (when given), then the sections, with the
    // keys they leave out filled in.
    vn_server_record servers[VN_CLIENT_MAX_SERVERS];
    int server_count;
    int errors; // rejected lines; start-up refuses to go on when not 0
};

extern vn_client_config_t vn_client_config;

// Restores every default (those of the key table). Used at start-up and by tests.
void vn_client_config_reset();

struct vn_client_key_line; // the line being read (client_config.cpp)

// One key of the client's file. Start-up and --check read the file the same
// strict way, so one parse serves both; the man page and examples/ are kept
// in step with this table by a test.
struct vn_client_key {
    const char *name;    // as written in the file
    const char *section; // "velnor-client", or "server NAME" for a key of the "[server NAME]" sections
    // Sets the key's field, or reports the refused value (vn_config_problem)
    // and counts it in vn_client_config.errors.
    void (*parse)(const vn_client_key &key, const vn_client_key_line &line);
    const char *default_value; // as written in the file; null: none
    vn_key_kind kind;
    uint8_t flags; // vn_key_flag: only secret here (start-up is --check's strict reading, and
                   // whether a server or a key is missing depends on the server sections)
    // For the number keys: the field, and its range and unit (the refusal
    // says them; seconds are stored as milliseconds).
    uint32_t vn_client_config_t::*number;
    vn_key_bounds bounds;
    vn_forward_kind forward; // for the forward keys
};

// The section of the client's own keys; "server " starts a server section.
inline constexpr const char *VN_CLIENT_SECTION = "velnor-client";
inline constexpr const char *VN_SERVER_SECTION_KEYS = "server NAME";

// Every key of the client's file, in the order of the man page.
[[nodiscard]] std::span<const vn_client_key> vn_client_keys();

// inih handler for one key line. Reports a rejected value, an unknown key or a
// key outside "[velnor-client]" and the server sections (vn_config_problem)
// and counts it in `errors`; always returns 1 so that every bad line is
// reported.
int vn_client_config_handler(void *user, const char *section, const char *name, const char *value);

// Checks what one line cannot: the required keys and at least one service,
// and puts the server list together (`servers`). Returns 0, or -1 after
// reporting every missing piece.
[[nodiscard]] int vn_client_config_validate(bool ping_only);

// Reads vn_client_config.config_path strictly (malformed lines, unknown keys,
// keys outside the section, invalid values, a missing section or required
// key) and validates it. Start-up (VN_PROBLEMS_LOG) and --check
// (VN_PROBLEMS_PRINT) both go through here. Returns the number of problems.
[[nodiscard]] int vn_client_config_load(vn_problem_sink sink, bool ping_only);

// --import: writes a new configuration file at `path` from a velnor:// URI
// (`-` reads the URI from standard input, which keeps it out of the process
// list): the server, its key and obfuscation, and a SOCKS5 listener on
// 127.0.0.1:1080. The file is created owner-only and never replaces an
// existing one. Prints where it went, never the key. Returns the exit status.
[[nodiscard]] int vn_client_config_import(const char *uri, const char *path);

// "host:port" or "[v6]:port" with a port of 1..65535 and nothing after it.
// The host may be a name. Returns 0 or -1.
[[nodiscard]] int vn_client_parse_endpoint(const char *text, char *host_out, std::size_t host_size,
                                           uint16_t *port_out);

// A numeric "addr:port" / "[v6]:port" into a socket address. Returns 0 or -1.
[[nodiscard]] int vn_client_parse_listen(const char *text, sockaddr_storage *out);

// Largest `workers` value accepted.
inline constexpr uint32_t VN_CLIENT_WORKERS_MAX = 1024;

// The value of `workers`: a decimal number from 1 to VN_CLIENT_WORKERS_MAX,
// or "auto" (the CPUs this process may run on, at least 1). Returns 0 and
// sets *out, or -1 (nothing set).
[[nodiscard]] int vn_client_parse_workers(const char *text, uint32_t *out);

// "off", "http" or "tls". Returns 0 or -1.
[[nodiscard]] int vn_client_parse_obfs(const char *text, vn_obfs_type *out);

// "LOCAL_ADDR:PORT=HOST:PORT". Returns 0 or -1.
[[nodiscard]] int vn_client_parse_forward(const char *text, vn_forward_kind kind, vn_forward_spec *out);
