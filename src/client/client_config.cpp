// The client's configuration record, the table of its keys, its INI handler
// and the parsers of its values.
#include "client/client_config.h"

#include "client/route.h"
#include "common/ini_strict.h"
#include "common/log.h"
#include "common/secrets.h"
#include "wire/share_uri.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sodium.h>
#include <string>
#include <uv.h>
#include <vector>

// Turns the client's INI file into the global vn_client_config and checks the result.
// vn_client_config_reset comes first: it clears the record and runs the table's defaults through
// the parsers that also read the file. vn_client_config_load then has the strict reader hand key
// lines to vn_client_config_handler, which finds the table row by section and name and calls its
// parser. A refused line is reported and counted while reading goes on. Once the file ends,
// validation builds `servers` from the main server and the named sections. Import stands apart and
// writes a new file without touching the record.
static const char *TAG = "client_main";

vn_client_config_t vn_client_config;

// Decimal digits only, within [low, high]: as every number key reads.
static int parse_number(const char *text, unsigned long low, unsigned long high, unsigned long *out)
{
    uint32_t v = 0;
    // A scale of 1 and no unit: the number is stored as written, unlike the keys in seconds.
    if (!vn_key_read_number(text, vn_key_bounds{low, high, 1, nullptr}, &v))
        return -1;
    *out = v;
    return 0;
}

// Words are compared exactly, so "True" is refused. *out keeps its old value when no word matches.
static int parse_bool(const char *text, bool *out)
{
    static const char *const yes[] = {"true", "yes", "on", "1"};
    static const char *const no[] = {"false", "no", "off", "0"};
    for (const char *w : yes)
        if (strcmp(text, w) == 0) {
            *out = true;
            return 0;
        }
    for (const char *w : no)
        if (strcmp(text, w) == 0) {
            *out = false;
            return 0;
        }
    return -1;
}

// Splits at the last ':' or, for a bracketed host, at "]:". "[::1]:443" gives host "::1" and port
// 443; "a.test:53" gives "a.test" and 53. Both outputs are written after the last check, so a
// refused text leaves them as they were.
int vn_client_parse_endpoint(const char *text, char *host_out, std::size_t host_size, uint16_t *port_out)
{
    const char *host = text;
    size_t host_len;
    const char *port_text;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        // Refuses a missing "]", anything but ':' right after it, and the empty host of "[]:443".
        if (close == nullptr || close[1] != ':' || close == text + 1)
            return -1;
        host = text + 1;
        host_len = static_cast<size_t>(close - host);
        port_text = close + 2;
    } else {
        const char *colon = strrchr(text, ':');
        if (colon == nullptr || colon == text)
            return -1;
        host_len = static_cast<size_t>(colon - text);
        // A bare IPv6 address needs brackets, or its last group would be read as the port.
        if (memchr(text, ':', host_len) != nullptr)
            return -1;
        port_text = colon + 1;
    }
    unsigned long port;
    // A host as long as the buffer is refused too, because the terminating zero needs the last
    // byte.
    if (host_len == 0 || host_len >= host_size || parse_number(port_text, 1, 65535, &port) != 0)
        return -1;
    memcpy(host_out, host, host_len);
    host_out[host_len] = '\0';
    *port_out = static_cast<uint16_t>(port);
    return 0;
}

// Names fail here: the host must be an address that libuv can convert without a lookup. *out is
// cleared before the conversion, so a refused host can leave it zeroed; callers have to go by the
// return value or their `enabled` flag.
int vn_client_parse_listen(const char *text, sockaddr_storage *out)
{
    // Room for the longest textual IPv6 address. A longer host is already refused by
    // vn_client_parse_endpoint, which is given this size.
    char host[INET6_ADDRSTRLEN + 1];
    uint16_t port;
    if (vn_client_parse_endpoint(text, host, sizeof host, &port) != 0)
        return -1;
    *out = sockaddr_storage{};
    if (uv_ip4_addr(host, port, reinterpret_cast<sockaddr_in *>(out)) == 0)
        return 0;
    // A host without a colon cannot be IPv6, so for a name such as "localhost" the second
    // conversion is skipped.
    if (strchr(host, ':') != nullptr && uv_ip6_addr(host, port, reinterpret_cast<sockaddr_in6 *>(out)) == 0)
        return 0;
    return -1;
}

int vn_client_parse_obfs(const char *text, vn_obfs_type *out)
{
    if (strcmp(text, "off") == 0)
        *out = VN_OBFS_OFF;
    else if (strcmp(text, "http") == 0)
        *out = VN_OBFS_HTTP;
    else if (strcmp(text, "tls") == 0)
        *out = VN_OBFS_TLS;
    else
        return -1;
    return 0;
}

// Cuts the text at the first '=', then requires a numeric address on the left and accepts a name
// or an address on the right. The result is built in a local record and copied out at the end, so
// a refused line leaves *out untouched.
int vn_client_parse_forward(const char *text, vn_forward_kind kind, vn_forward_spec *out)
{
    const char *eq = strchr(text, '=');
    if (eq == nullptr || eq == text)
        return -1;
    char local[128];
    size_t local_len = static_cast<size_t>(eq - text);
    if (local_len >= sizeof local)
        return -1;
    memcpy(local, text, local_len);
    local[local_len] = '\0';
    // Values may carry blanks around "=" ("127.0.0.1:53 = a.test:53").
    while (local_len > 0 && (local[local_len - 1] == ' ' || local[local_len - 1] == '\t'))
        local[--local_len] = '\0';
    const char *dest = eq + 1;
    while (*dest == ' ' || *dest == '\t')
        dest++;
    vn_forward_spec spec{};
    spec.kind = kind;
    if (vn_client_parse_listen(local, &spec.local) != 0)
        return -1;
    if (vn_client_parse_endpoint(dest, spec.host, sizeof spec.host, &spec.port) != 0)
        return -1;
    *out = spec;
    return 0;
}

/* ---- The keys ---- */

// The line being read; `server` is the record of its "[server NAME]" section,
// null for a line of "[velnor-client]".
struct vn_client_key_line {
    const char *section;
    const char *name;
    const char *value;
    vn_server_section *server;
};

// Every refusal names its line (through the strict reader) and is counted.
static void reject(const vn_client_key_line &l, const char *expected)
{
    if (l.server != nullptr)
        vn_config_problem("Invalid value for '%s' in [%s]: %s (expected %s)", l.name, l.section, l.value,
                          expected);
    else
        vn_config_problem("Invalid value for '%s': %s (expected %s)", l.name, l.value, expected);
    vn_client_config.errors++;
}

// Returns true once the text is stored. A value that does not fit is reported and counted, not cut
// short, and the field keeps what it held. A field of 256 bytes takes at most 255 characters; an
// empty value is accepted.
static bool copy_text(const vn_client_key_line &l, char *out, size_t size)
{
    size_t n = strlen(l.value);
    if (n >= size) {
        if (l.server != nullptr)
            vn_config_problem("Value of '%s' in [%s] is too long (at most %zu characters)", l.name, l.section,
                              size - 1);
        else
            vn_config_problem("Value of '%s' is too long (at most %zu characters)", l.name, size - 1);
        vn_client_config.errors++;
        return false;
    }
    memcpy(out, l.value, n + 1);
    return true;
}

// A velnor:// URI stands for `server`, `psk`, `obfs` and `obfs-host` at once
// (a later line of the same section may still change one of them). Its
// refusal names the part that is wrong but never quotes the line: the URI
// holds the key.
static void parse_server_uri(const vn_client_key_line &l)
{
    vn_client_config_t &c = vn_client_config;
    vn_share_uri uri;
    const char *why = vn_share_uri_decode(l.value, &uri);
    vn_obfs_type obfs = VN_OBFS_OFF;
    // The obfs word is looked at only after a successful decode, since `uri` is not meaningful
    // otherwise. Nothing is stored until both checks have passed, so a bad URI changes no field.
    if (why == nullptr && vn_client_parse_obfs(uri.obfs.c_str(), &obfs) != 0)
        why = "obfs is not off, http or tls";
    if (why != nullptr) {
        if (l.server != nullptr)
            vn_config_problem("Invalid velnor:// URI for 'server' in [%s]: %s", l.section, why);
        else
            vn_config_problem("Invalid velnor:// URI for 'server': %s", why);
        c.errors++;
        return;
    }
    if (l.server != nullptr) {
        vn_server_record &r = l.server->server;
        snprintf(r.host, sizeof r.host, "%s", uri.host.c_str());
        r.port = uri.port;
        snprintf(r.psk, sizeof r.psk, "%s", uri.psk.c_str());
        r.obfs = obfs;
        snprintf(r.obfs_host, sizeof r.obfs_host, "%s", uri.obfs_host.c_str());
        l.server->has_server = l.server->has_psk = l.server->has_obfs = true;
        // A URI without an obfs host leaves the flag false, so the section takes the one of
        // [velnor-client]. In the branch below the main field is simply emptied.
        l.server->has_obfs_host = !uri.obfs_host.empty();
    } else {
        snprintf(c.server_host, sizeof c.server_host, "%s", uri.host.c_str());
        c.server_port = uri.port;
        snprintf(c.psk, sizeof c.psk, "%s", uri.psk.c_str());
        c.obfs = obfs;
        snprintf(c.obfs_host, sizeof c.obfs_host, "%s", uri.obfs_host.c_str());
    }
    vn_config_key_given(uri.psk.c_str());
}

// The four keys a server section shares with "[velnor-client]" write to the
// section's record there, to the main server's fields here.
static void parse_server(const vn_client_key &, const vn_client_key_line &l)
{
    vn_client_config_t &c = vn_client_config;
    // A refused value was reported with its line: the server is not "missing" too.
    if (l.server != nullptr)
        l.server->server_given = true;
    else
        c.server_given = true;
    // This test has to come before the HOST:PORT parse: a refusal by reject() quotes the value,
    // and with a URI that would put the key into the message.
    if (vn_share_uri_is(l.value)) {
        parse_server_uri(l);
        return;
    }
    char host[256];
    uint16_t port;
    if (vn_client_parse_endpoint(l.value, host, sizeof host, &port) != 0) {
        reject(l, "HOST:PORT");
        return;
    }
    char *host_out = l.server != nullptr ? l.server->server.host : c.server_host;
    // Fits without a length check: both possible targets are 256 bytes, the size of `host`. Keep
    // the three sizes equal.
    strcpy(host_out, host);
    if (l.server != nullptr) {
        l.server->server.port = port;
        l.server->has_server = true;
    } else {
        c.server_port = port;
    }
}

// In a server section has_psk follows the outcome of the copy, so finish_servers knows whether to
// lend the key of [velnor-client]. vn_config_key_given is called only for a key that was stored.
static void parse_psk(const vn_client_key &, const vn_client_key_line &l)
{
    bool taken;
    if (l.server != nullptr) {
        taken = copy_text(l, l.server->server.psk, sizeof l.server->server.psk);
        l.server->has_psk = taken;
    } else {
        taken = copy_text(l, vn_client_config.psk, sizeof vn_client_config.psk);
    }
    if (taken)
        vn_config_key_given(l.value);
}

static void parse_obfs(const vn_client_key &, const vn_client_key_line &l)
{
    // The parser writes straight into the chosen field, which is fine because vn_client_parse_obfs
    // leaves it alone when it refuses the word. has_obfs is set on success only.
    vn_obfs_type *out = l.server != nullptr ? &l.server->server.obfs : &vn_client_config.obfs;
    if (vn_client_parse_obfs(l.value, out) != 0)
        reject(l, "off, http or tls");
    else if (l.server != nullptr)
        l.server->has_obfs = true;
}

static void parse_obfs_host(const vn_client_key &, const vn_client_key_line &l)
{
    if (l.server != nullptr)
        l.server->has_obfs_host = copy_text(l, l.server->server.obfs_host, sizeof l.server->server.obfs_host);
    else
        (void)copy_text(l, vn_client_config.obfs_host, sizeof vn_client_config.obfs_host);
}

static void parse_user(const vn_client_key &, const vn_client_key_line &l)
{
    (void)copy_text(l, vn_client_config.user, sizeof vn_client_config.user);
}

static void parse_dns(const vn_client_key &, const vn_client_key_line &l)
{
    (void)copy_text(l, vn_client_config.dns, sizeof vn_client_config.dns);
}

static void parse_server_choice(const vn_client_key &, const vn_client_key_line &l)
{
    if (strcmp(l.value, "order") == 0)
        vn_client_config.server_choice = VN_SERVER_CHOICE_ORDER;
    else if (strcmp(l.value, "fastest") == 0)
        vn_client_config.server_choice = VN_SERVER_CHOICE_FASTEST;
    else
        reject(l, "order or fastest");
}

// "auto" counts the CPUs in this process's affinity mask, not those of the machine: a process
// pinned to 2 of 8 CPUs gets 2.
int vn_client_parse_workers(const char *text, uint32_t *out)
{
    if (strcmp(text, "auto") == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        // The call fails when the kernel's mask is larger than cpu_set_t; one worker is used then,
        // and the `auto` setting is not refused.
        int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        *out = count > 0 ? static_cast<uint32_t>(count) : 1;
        return 0;
    }
    unsigned long v;
    if (parse_number(text, 1, VN_CLIENT_WORKERS_MAX, &v) != 0)
        return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}

static void parse_workers(const vn_client_key &, const vn_client_key_line &l)
{
    if (vn_client_parse_workers(l.value, &vn_client_config.workers) != 0)
        reject(l, "a number from 1 to 1024 or auto");
}

// A service's numeric listen address; `enabled` is set once one is taken.
static void take_listen(const vn_client_key_line &l, sockaddr_storage *addr, bool *enabled)
{
    if (vn_client_parse_listen(l.value, addr) != 0)
        reject(l, "a numeric ADDR:PORT");
    else
        *enabled = true;
}

static void parse_socks5(const vn_client_key &, const vn_client_key_line &l)
{
    take_listen(l, &vn_client_config.socks5, &vn_client_config.socks5_enabled);
}

static void parse_http_proxy(const vn_client_key &, const vn_client_key_line &l)
{
    take_listen(l, &vn_client_config.http_proxy, &vn_client_config.http_proxy_enabled);
}

static void parse_transparent_tcp(const vn_client_key &, const vn_client_key_line &l)
{
    take_listen(l, &vn_client_config.transparent_tcp, &vn_client_config.transparent_tcp_enabled);
}

static void parse_dns_listen(const vn_client_key &, const vn_client_key_line &l)
{
    take_listen(l, &vn_client_config.dns_listen, &vn_client_config.dns_listen_enabled);
}

// A numeric address, with a port or for port 53.
static void parse_dns_upstream(const vn_client_key &, const vn_client_key_line &l)
{
    sockaddr_storage *out = &vn_client_config.dns_upstream;
    *out = sockaddr_storage{};
    if (vn_client_parse_listen(l.value, out) != 0 &&
        uv_ip4_addr(l.value, 53, reinterpret_cast<sockaddr_in *>(out)) != 0 &&
        uv_ip6_addr(l.value, 53, reinterpret_cast<sockaddr_in6 *>(out)) != 0) {
        reject(l, "a numeric ADDR or ADDR:PORT");
        return;
    }
    vn_client_config.dns_upstream_enabled = true;
}

static void parse_metrics(const vn_client_key &, const vn_client_key_line &l)
{
    vn_client_config_t &c = vn_client_config;
    sockaddr_storage addr;
    char host[sizeof c.metrics_host];
    uint16_t port;
    // The endpoint's HTTP library is built for IPv4 only.
    if (vn_client_parse_listen(l.value, &addr) != 0 || addr.ss_family != AF_INET ||
        vn_client_parse_endpoint(l.value, host, sizeof host, &port) != 0) {
        reject(l, "a numeric IPv4 ADDR:PORT");
        return;
    }
    // `host` is declared with the size of metrics_host, so the copy fits.
    strcpy(c.metrics_host, host);
    c.metrics_port = port;
}

// Splits USER:PASSWORD at the first colon: "user:a:b" gives a user_len of 4 and the password
// "a:b". Both parts must be non-empty, and the limit of 255 leaves one byte for the terminator in
// the 256-byte fields.
static void parse_proxy_auth(const vn_client_key &, const vn_client_key_line &l)
{
    vn_client_config_t &c = vn_client_config;
    // The user name ends at the first ':'; the password may hold more.
    const char *colon = strchr(l.value, ':');
    size_t user_len = colon != nullptr ? static_cast<size_t>(colon - l.value) : 0;
    if (colon == nullptr || user_len == 0 || user_len > 255 || strlen(colon + 1) == 0 ||
        strlen(colon + 1) > 255) {
        // The value holds a password: it stays out of the log.
        vn_config_problem("Invalid value for 'proxy-auth' (expected USER:PASSWORD, each 1 to 255 bytes)");
        c.errors++;
        return;
    }
    memcpy(c.proxy_auth_user, l.value, user_len);
    c.proxy_auth_user[user_len] = '\0';
    strcpy(c.proxy_auth_password, colon + 1);
}

// Serves `tunnel`, `udp-tunnel` and `quic-tunnel`; the table row's `forward` says which kind to
// store. The three share one array and one limit, and forwards stay in file order.
static void parse_forward(const vn_client_key &key, const vn_client_key_line &l)
{
    vn_client_config_t &c = vn_client_config;
    vn_forward_spec spec;
    // Checked before parsing, so that the append below stays inside the array.
    if (c.forward_count == VN_CLIENT_MAX_FORWARDS) {
        vn_config_problem("Too many forwards (at most %d)", VN_CLIENT_MAX_FORWARDS);
        c.errors++;
    } else if (vn_client_parse_forward(l.value, key.forward, &spec) != 0) {
        reject(l, "LOCAL_ADDR:PORT=HOST:PORT");
    } else {
        c.forwards[c.forward_count++] = spec;
    }
}

// Called by vn_route_parse for a bad item. It counts as well as reports, so parse_route adds
// nothing to `errors` for such a line.
static void report_route_problem(void *, const char *what, const char *reason)
{
    vn_config_problem("Invalid item in 'route': %s (%s)", what, reason);
    vn_client_config.errors++;
}

// The value is kept as written: the list files it names are read again on
// SIGHUP. Parsing it here reports every problem with the line, files included.
static void parse_route(const vn_client_key &, const vn_client_key_line &l)
{
    vn_client_config_t &c = vn_client_config;
    if (c.route_count == VN_CLIENT_MAX_ROUTES) {
        vn_config_problem("Too many 'route' lines (at most %d)", VN_CLIENT_MAX_ROUTES);
        c.errors++;
        return;
    }
    // The table exists for the check alone and is cleared at once, whether or not problems were
    // found.
    vn_route_table table{};
    size_t problems = vn_route_parse(l.value, &table, report_route_problem, nullptr);
    vn_route_clear(&table);
    // The text is copied only when the items were accepted, so a bad line is not also reported as
    // too long. The slot becomes part of the list when route_count is raised; after a failed copy
    // the next `route` line reuses it.
    if (problems == 0 && copy_text(l, c.routes[c.route_count], sizeof c.routes[0]))
        c.route_count++;
}

static void parse_reuse(const vn_client_key &, const vn_client_key_line &l)
{
    if (parse_bool(l.value, &vn_client_config.reuse) != 0)
        reject(l, "true or false");
}

// Shared by the rows made with number_key: `key.number` is a pointer to the member to fill,
// applied to the global record. Rows made with key() hold null there and must not use this parser.
static void parse_number_key(const vn_client_key &key, const vn_client_key_line &l)
{
    if (vn_key_read_number(l.value, key.bounds, &(vn_client_config.*key.number)))
        return;
    // The range is worded in the unit of the file, not the stored one: for `pool-idle` it reads "1
    // to 3500 seconds", while the field holds milliseconds.
    std::string expected = std::to_string(key.bounds.low) + " to " + std::to_string(key.bounds.high);
    if (key.bounds.unit != nullptr)
        expected += std::string(" ") + key.bounds.unit;
    reject(l, expected.c_str());
}

// Builds the row of a number key. The values follow the member order of vn_client_key, so a member
// added there has to be added here and in key() as well. The forward kind is a filler that
// parse_number_key does not read.
static constexpr vn_client_key number_key(const char *name, const char *default_value,
                                          uint32_t vn_client_config_t::*field, vn_key_bounds bounds)
{
    return {name,   VN_CLIENT_SECTION, parse_number_key, default_value, VN_KEY_NUMBER, 0, field,
            bounds, VN_FORWARD_TCP};
}

static constexpr vn_client_key key(const char *name, vn_key_kind kind, uint8_t flags,
                                   void (*parse)(const vn_client_key &, const vn_client_key_line &),
                                   const char *default_value = nullptr,
                                   const char *section = VN_CLIENT_SECTION,
                                   vn_forward_kind forward = VN_FORWARD_TCP)
{
    return {name, section, parse, default_value, kind, flags, nullptr, {}, forward};
}

// Seconds written, milliseconds stored.
static constexpr unsigned long MS = 1000;

static constexpr uint8_t SECRET = VN_KEY_SECRET;

// `server`, `psk`, `obfs` and `obfs-host` appear twice, once for each section kind, with the same
// parser; the line's `server` pointer decides where the value goes. The second set has no
// defaults: a default would make finish_servers unable to tell a key left out from one written
// down.
static const vn_client_key CLIENT_KEYS[] = {
    // A velnor:// URI holds the key.
    key("server", VN_KEY_CUSTOM, SECRET, parse_server),
    key("psk", VN_KEY_TEXT, SECRET, parse_psk),
    key("obfs", VN_KEY_ENUM, 0, parse_obfs, "off"),
    key("obfs-host", VN_KEY_TEXT, 0, parse_obfs_host),
    key("user", VN_KEY_TEXT, 0, parse_user),
    key("socks5", VN_KEY_CUSTOM, 0, parse_socks5),
    key("http-proxy", VN_KEY_CUSTOM, 0, parse_http_proxy),
    key("proxy-auth", VN_KEY_CUSTOM, SECRET, parse_proxy_auth),
    key("transparent-tcp", VN_KEY_CUSTOM, 0, parse_transparent_tcp),
    key("dns-listen", VN_KEY_CUSTOM, 0, parse_dns_listen),
    key("dns-upstream", VN_KEY_CUSTOM, 0, parse_dns_upstream),
    key("tunnel", VN_KEY_CUSTOM, 0, parse_forward, nullptr, VN_CLIENT_SECTION, VN_FORWARD_TCP),
    key("udp-tunnel", VN_KEY_CUSTOM, 0, parse_forward, nullptr, VN_CLIENT_SECTION, VN_FORWARD_UDP),
    key("quic-tunnel", VN_KEY_CUSTOM, 0, parse_forward, nullptr, VN_CLIENT_SECTION, VN_FORWARD_QUIC),
    key("reuse", VN_KEY_BOOLEAN, 0, parse_reuse, "true"),
    number_key("pool-size", "8", &vn_client_config_t::pool_size, {0, 1024, 1, nullptr}),
    number_key("pool-idle", "30", &vn_client_config_t::pool_idle_ms, {1, 3500, MS, "seconds"}),
    number_key("connect-timeout", "10", &vn_client_config_t::connect_timeout_ms, {1, 300, MS, "seconds"}),
    number_key("socks5-connect-wait", "0", &vn_client_config_t::socks5_connect_wait_ms, {0, 10000, 1, "ms"}),
    number_key("http-proxy-timeout", "60", &vn_client_config_t::http_proxy_timeout_ms,
               {1, 3600, MS, "seconds"}),
    number_key("http-proxy-max-connections", "0", &vn_client_config_t::http_proxy_max_connections,
               {0, 1000000, 1, nullptr}),
    number_key("health-interval", "10", &vn_client_config_t::health_interval_ms, {0, 3600, MS, "seconds"}),
    key("server-choice", VN_KEY_ENUM, 0, parse_server_choice, "order"),
    number_key("udp-idle", "60", &vn_client_config_t::udp_idle_ms, {1, 3600, MS, "seconds"}),
    key("workers", VN_KEY_CUSTOM, 0, parse_workers, "1"),
    key("dns", VN_KEY_TEXT, 0, parse_dns),
    key("route", VN_KEY_CUSTOM, 0, parse_route),
    key("metrics", VN_KEY_CUSTOM, 0, parse_metrics),
    // A [server NAME] section takes these; what it leaves out comes from [velnor-client].
    key("server", VN_KEY_CUSTOM, SECRET, parse_server, nullptr, VN_SERVER_SECTION_KEYS),
    key("psk", VN_KEY_TEXT, SECRET, parse_psk, nullptr, VN_SERVER_SECTION_KEYS),
    key("obfs", VN_KEY_ENUM, 0, parse_obfs, nullptr, VN_SERVER_SECTION_KEYS),
    key("obfs-host", VN_KEY_TEXT, 0, parse_obfs_host, nullptr, VN_SERVER_SECTION_KEYS),
};

std::span<const vn_client_key> vn_client_keys()
{
    // The span refers to a static array and stays valid for the whole run.
    return CLIENT_KEYS;
}

// Compares section and name, because four names occur in both section kinds. Names are
// case-sensitive; null means the section has no such key.
static const vn_client_key *find_key(const char *section, const char *name)
{
    for (const vn_client_key &k : CLIENT_KEYS)
        if (strcmp(k.section, section) == 0 && strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

// Wipes the whole record, including config_path, section and forward counts and `errors`, so a
// path from the command line has to be set after this call.
void vn_client_config_reset()
{
    vn_client_config = vn_client_config_t{};
    strcpy(vn_client_config.config_path, "velnor-client.conf");
    for (const vn_client_key &k : CLIENT_KEYS)
        if (k.default_value != nullptr)
            k.parse(k, vn_client_key_line{VN_CLIENT_SECTION, k.name, k.default_value, nullptr});
}

// "server, psk, obfs and obfs-host": what a server section takes, for its refusals.
static std::string server_section_keys()
{
    std::vector<const char *> names;
    for (const vn_client_key &k : CLIENT_KEYS)
        if (strcmp(k.section, VN_SERVER_SECTION_KEYS) == 0)
            names.push_back(k.name);
    std::string text;
    // Puts nothing before the first name, " and " before the last and ", " before the others.
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    return text;
}

// The record of a "[server NAME]" section, or null after reporting a bad
// section name or one section too many.
static vn_server_section *server_section(const char *section)
{
    vn_client_config_t &c = vn_client_config;
    // Skips the 7 characters of "server ", which the caller has already matched; calling this with
    // any other section would read the wrong text. Extra blanks before NAME are dropped.
    const char *label = section + 7;
    while (*label == ' ')
        label++;
    size_t label_len = strlen(label);
    // "main" is kept for the server of [velnor-client], which finish_servers names so; a section
    // with that name could not be told apart from it.
    if (label_len == 0 || label_len >= sizeof(vn_server_record{}.name) || strcmp(label, "main") == 0) {
        vn_config_problem("Invalid section [%s] (expected [server NAME], NAME 1 to 63 characters, "
                          "not 'main')",
                          section);
        c.errors++;
        return nullptr;
    }
    // A name seen before returns its existing record, so two sections with the same NAME add up to
    // one server and later lines win.
    for (int i = 0; i < c.section_count; i++)
        if (strcmp(c.sections[i].server.name, label) == 0)
            return &c.sections[i];
    // One place is left for the server of [velnor-client]: 15 sections and that one make the 16
    // that `servers` can hold.
    if (c.section_count == VN_CLIENT_MAX_SERVERS - 1) {
        vn_config_problem("Too many servers (at most %d)", VN_CLIENT_MAX_SERVERS);
        c.errors++;
        return nullptr;
    }
    vn_server_section *s = &c.sections[c.section_count++];
    *s = vn_server_section{};
    memcpy(s->server.name, label, label_len + 1);
    return s;
}

// Finds the row for the line and runs its parser. server_section is called on every line of a
// server section, so the record is created by the first line and found again by the next ones.
int vn_client_config_handler(void *, const char *section, const char *name, const char *value)
{
    vn_client_config_t &c = vn_client_config;
    vn_client_key_line line{section, name, value, nullptr};
    const vn_client_key *k = nullptr;
    // The blank belongs to the match: "[server]" alone does not start a server section and is
    // reported below as outside [velnor-client].
    if (strncmp(section, "server ", 7) == 0) {
        line.server = server_section(section);
        if (line.server == nullptr)
            return 1;
        k = find_key(VN_SERVER_SECTION_KEYS, name);
        if (k == nullptr) {
            vn_config_problem("Unknown key '%s' in [%s] (a server section takes %s)", name, section,
                              server_section_keys().c_str());
            c.errors++;
            return 1;
        }
    } else if (strcmp(section, VN_CLIENT_SECTION) != 0) {
        vn_config_problem("Key '%s' is outside the [%s] section (%s)", name, VN_CLIENT_SECTION,
                          section[0] ? section : "before any section");
        c.errors++;
        return 1;
    } else {
        k = find_key(VN_CLIENT_SECTION, name);
        if (k == nullptr) {
            vn_config_problem("Unknown key '%s'", name);
            c.errors++;
            return 1;
        }
    }
    k->parse(*k, line);
    return 1;
}

// Puts the server list together once the file is read. Returns 0, or -1
// after reporting the first piece missing (no server at all, a section
// without `server`, no psk for a server).
static int finish_servers()
{
    vn_client_config_t &c = vn_client_config;
    // Starts from an empty list, so a second validation rebuilds it and does not append.
    c.server_count = 0;
    if (c.server_host[0] != '\0') {
        vn_server_record &m = c.servers[c.server_count++];
        m = vn_server_record{};
        strcpy(m.name, "main");
        strcpy(m.host, c.server_host);
        m.port = c.server_port;
        strcpy(m.psk, c.psk);
        m.obfs = c.obfs;
        strcpy(m.obfs_host, c.obfs_host);
    }
    for (int i = 0; i < c.section_count; i++) {
        const vn_server_section &s = c.sections[i];
        if (!s.has_server) {
            // A refused `server` line was already reported when it was read, so this returns -1
            // without a second message.
            if (!s.server_given)
                vn_config_problem("Section [server %s] has no 'server = HOST:PORT'.", s.server.name);
            return -1;
        }
        vn_server_record &v = c.servers[c.server_count++];
        v = s.server;
        // Fills the gaps now and not while reading, so it makes no difference whether
        // [velnor-client] comes before or after the server sections in the file.
        if (!s.has_psk)
            strcpy(v.psk, c.psk);
        if (!s.has_obfs)
            v.obfs = c.obfs;
        if (!s.has_obfs_host)
            strcpy(v.obfs_host, c.obfs_host);
    }
    // Reached with no sections at all, since each one either added a server above or ended the
    // function.
    if (c.server_count == 0) {
        if (!c.server_given)
            vn_config_problem("Parameter 'server' must be provided.");
        if (c.psk[0] == '\0')
            vn_config_problem("Parameter 'psk' must be provided.");
        return -1;
    }
    // Checked after the gaps are filled, so a key lent by [velnor-client] counts. The first server
    // without one ends the check.
    for (int i = 0; i < c.server_count; i++) {
        if (c.servers[i].psk[0] == '\0') {
            if (i == 0 && strcmp(c.servers[i].name, "main") == 0)
                vn_config_problem("Parameter 'psk' must be provided.");
            else
                vn_config_problem("Server %s has no 'psk' (and [velnor-client] none to lend).",
                                  c.servers[i].name);
            return -1;
        }
    }
    return 0;
}

// Goes on after a failed check so that one run reports the server, service and DNS problems
// together. Failures here give -1 and are not added to `errors`. With ping_only no local service
// is required.
int vn_client_config_validate(bool ping_only)
{
    const vn_client_config_t &c = vn_client_config;
    int result = 0;
    // 'server' and 'psk' may come from the [server NAME] sections as well as
    // from [velnor-client].
    if (finish_servers() != 0)
        result = -1;
    if (!ping_only && !c.socks5_enabled && !c.http_proxy_enabled && !c.transparent_tcp_enabled &&
        !c.dns_listen_enabled && c.forward_count == 0) {
        vn_config_problem("Nothing to serve: set 'socks5', 'http-proxy', 'transparent-tcp', 'dns-listen', "
                          "'tunnel', 'udp-tunnel' or 'quic-tunnel'.");
        result = -1;
    }
    if (c.dns_listen_enabled && !c.dns_upstream_enabled) {
        vn_config_problem("'dns-listen' needs 'dns-upstream': the resolver asked through the tunnel.");
        result = -1;
    }
    return result;
}

// Carries the argument of vn_client_config_load to on_client_file_end, which takes no parameters.
// It must be set before the read starts.
static bool load_ping_only;

static void on_client_key(const char *section, const char *name, const char *value)
{
    vn_client_config_handler(nullptr, section, name, value);
}

static void on_client_file_end()
{
    (void)vn_client_config_validate(load_ping_only);
}

int vn_client_config_load(vn_problem_sink sink, bool ping_only)
{
    load_ping_only = ping_only;
    // The reader calls on_client_key for key lines and on_client_file_end after them, which is
    // when the server list can be put together.
    vn_strict_ini ini{vn_client_config.config_path,
                      "velnor-client",
                      TAG,
                      sink,
                      on_client_key,
                      on_client_file_end,
                      0,
                      false};
    return vn_ini_read_strict(&ini);
}

int vn_client_config_import(const char *uri_text, const char *path)
{
    std::string line;
    if (strcmp(uri_text, "-") == 0) {
        char buffer[2048];
        if (fgets(buffer, sizeof buffer, stdin) == nullptr) {
            vn_log(TAG, VN_LOG_ERR, "No velnor:// URI on standard input");
            return 1;
        }
        line = buffer;
        // The line holds the key, so the stack copy is wiped as soon as the string has it.
        sodium_memzero(buffer, sizeof buffer);
        // Drops the line end that fgets keeps, and blanks after the URI, before decoding.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        // Points into `line`, so `line` must not change before the decode below has read it.
        uri_text = line.c_str();
    }
    vn_share_uri uri;
    const char *why = vn_share_uri_decode(uri_text, &uri);
    // Comes after the decode, which reads this memory through uri_text, and before the error
    // return, so a refused URI is wiped too. Without "-" the string is empty and nothing happens.
    sodium_memzero(line.data(), line.size());
    if (why != nullptr) {
        vn_log(TAG, VN_LOG_ERR, "Invalid velnor:// URI: %s", why);
        return 1;
    }
    // A colon in the host marks an IPv6 address. It needs brackets in the file: "::1" with port
    // 443 is written "[::1]:443", the form vn_client_parse_endpoint reads back.
    bool v6 = uri.host.find(':') != std::string::npos;
    std::string text = "; Made by velnor-client --import";
    if (!uri.label.empty())
        text += " from the URI of \"" + uri.label + "\"";
    text += ".\n[velnor-client]\nserver = ";
    text += v6 ? "[" + uri.host + "]" : uri.host;
    text += ":" + std::to_string(uri.port) + "\npsk = " + uri.psk + "\n";
    // "off" is left out because it is the key's default in CLIENT_KEYS.
    if (uri.obfs != "off")
        text += "obfs = " + uri.obfs + "\n";
    if (!uri.obfs_host.empty())
        text += "obfs-host = " + uri.obfs_host + "\n";
    text += "socks5 = 127.0.0.1:1080\n";
    int written = vn_secret_file_write(path, text.data(), text.size(), false, TAG);
    // The file text and the decoded key are wiped before `written` is looked at, so this also
    // happens when the write failed.
    sodium_memzero(text.data(), text.size());
    sodium_memzero(uri.psk.data(), uri.psk.size());
    if (written != 0)
        return 1;
    printf("Wrote %s (readable by its owner only): server %s%s%s:%u, SOCKS5 on 127.0.0.1:1080\n", path,
           v6 ? "[" : "", uri.host.c_str(), v6 ? "]" : "", uri.port);
    return 0;
}
