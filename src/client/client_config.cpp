// The client's configuration record, its INI handler and the parsers of its values.
#include "client/client_config.h"

#include "client/servers.h"
#include "common/ini_strict.h"
#include "common/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <uv.h>

static const char *TAG = "client_main";

vn_client_config_t vn_client_config;

void vn_client_config_reset()
{
    vn_client_config = vn_client_config_t{};
    strcpy(vn_client_config.config_path, "velnor-client.conf");
    vn_client_config.obfs = VN_OBFS_OFF;
    vn_client_config.reuse = true;
    vn_client_config.pool_size = 8;
    vn_client_config.pool_idle_ms = 30000;
    vn_client_config.connect_timeout_ms = 10000;
    vn_client_config.socks5_connect_wait_ms = 0;
    vn_client_config.health_interval_ms = 10000;
    vn_client_config.server_choice = VN_SERVER_CHOICE_ORDER;
    vn_servers_reset();
    vn_client_config.udp_idle_ms = 60000;
}

// Decimal digits only, within [low, high].
static int parse_number(const char *text, unsigned long low, unsigned long high, unsigned long *out)
{
    if (text[0] < '0' || text[0] > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return -1;
    *out = v;
    return 0;
}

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

int vn_client_parse_endpoint(const char *text, char *host_out, std::size_t host_size, uint16_t *port_out)
{
    const char *host = text;
    size_t host_len;
    const char *port_text;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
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
    if (host_len == 0 || host_len >= host_size || parse_number(port_text, 1, 65535, &port) != 0)
        return -1;
    memcpy(host_out, host, host_len);
    host_out[host_len] = '\0';
    *port_out = static_cast<uint16_t>(port);
    return 0;
}

int vn_client_parse_listen(const char *text, sockaddr_storage *out)
{
    char host[INET6_ADDRSTRLEN + 1];
    uint16_t port;
    if (vn_client_parse_endpoint(text, host, sizeof host, &port) != 0)
        return -1;
    *out = sockaddr_storage{};
    if (uv_ip4_addr(host, port, reinterpret_cast<sockaddr_in *>(out)) == 0)
        return 0;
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

// Every refusal names its line (through the strict reader) and is counted.
static void reject(const char *name, const char *value, const char *expected)
{
    vn_config_problem("Invalid value for '%s': %s (expected %s)", name, value, expected);
    vn_client_config.errors++;
}

static bool copy_text(const char *name, const char *value, char *out, size_t size)
{
    size_t n = strlen(value);
    if (n >= size) {
        vn_config_problem("Value of '%s' is too long (at most %zu characters)", name, size - 1);
        vn_client_config.errors++;
        return false;
    }
    memcpy(out, value, n + 1);
    return true;
}

// A number setting: key, range, scale from the written unit to the stored one.
struct number_key {
    const char *name;
    unsigned long low, high, scale;
    uint32_t vn_client_config_t::*field;
    const char *expected;
};

static const number_key NUMBER_KEYS[] = {
    {"pool-size", 0, 1024, 1, &vn_client_config_t::pool_size, "0 to 1024"},
    {"pool-idle", 1, 3500, 1000, &vn_client_config_t::pool_idle_ms, "1 to 3500 seconds"},
    {"connect-timeout", 1, 300, 1000, &vn_client_config_t::connect_timeout_ms, "1 to 300 seconds"},
    {"socks5-connect-wait", 0, 10000, 1, &vn_client_config_t::socks5_connect_wait_ms, "0 to 10000 ms"},
    {"udp-idle", 1, 3600, 1000, &vn_client_config_t::udp_idle_ms, "1 to 3600 seconds"},
    {"health-interval", 0, 3600, 1000, &vn_client_config_t::health_interval_ms, "0 to 3600 seconds"},
};

int vn_client_config_handler(void *, const char *section, const char *name, const char *value)
{
    vn_client_config_t &c = vn_client_config;
    if (vn_servers_config_line(section, name, value) != 0)
        return 1;
    if (strcmp(section, "velnor-client") != 0) {
        vn_config_problem("Key '%s' is outside the [velnor-client] section (%s)", name,
                          section[0] ? section : "before any section");
        c.errors++;
        return 1;
    }

    if (strcmp(name, "server") == 0) {
        char host[256];
        uint16_t port;
        if (vn_client_parse_endpoint(value, host, sizeof host, &port) != 0)
            reject(name, value, "HOST:PORT");
        else {
            strcpy(c.server_host, host);
            c.server_port = port;
        }
    } else if (strcmp(name, "psk") == 0) {
        copy_text(name, value, c.psk, sizeof c.psk);
    } else if (strcmp(name, "obfs") == 0) {
        if (vn_client_parse_obfs(value, &c.obfs) != 0)
            reject(name, value, "off, http or tls");
    } else if (strcmp(name, "server-choice") == 0) {
        if (strcmp(value, "order") == 0)
            c.server_choice = VN_SERVER_CHOICE_ORDER;
        else if (strcmp(value, "fastest") == 0)
            c.server_choice = VN_SERVER_CHOICE_FASTEST;
        else
            reject(name, value, "order or fastest");
    } else if (strcmp(name, "obfs-host") == 0) {
        copy_text(name, value, c.obfs_host, sizeof c.obfs_host);
    } else if (strcmp(name, "user") == 0) {
        copy_text(name, value, c.user, sizeof c.user);
    } else if (strcmp(name, "dns") == 0) {
        copy_text(name, value, c.dns, sizeof c.dns);
    } else if (strcmp(name, "socks5") == 0) {
        if (vn_client_parse_listen(value, &c.socks5) != 0)
            reject(name, value, "a numeric ADDR:PORT");
        else
            c.socks5_enabled = true;
    } else if (strcmp(name, "metrics") == 0) {
        sockaddr_storage addr;
        char host[sizeof c.metrics_host];
        uint16_t port;
        // The endpoint's HTTP library is built for IPv4 only.
        if (vn_client_parse_listen(value, &addr) != 0 || addr.ss_family != AF_INET ||
            vn_client_parse_endpoint(value, host, sizeof host, &port) != 0)
            reject(name, value, "a numeric IPv4 ADDR:PORT");
        else {
            strcpy(c.metrics_host, host);
            c.metrics_port = port;
        }
    } else if (strcmp(name, "http-proxy") == 0) {
        if (vn_client_parse_listen(value, &c.http_proxy) != 0)
            reject(name, value, "a numeric ADDR:PORT");
        else
            c.http_proxy_enabled = true;
    } else if (strcmp(name, "proxy-auth") == 0) {
        // The user name ends at the first ':'; the password may hold more.
        const char *colon = strchr(value, ':');
        size_t user_len = colon != nullptr ? static_cast<size_t>(colon - value) : 0;
        if (colon == nullptr || user_len == 0 || user_len > 255 || strlen(colon + 1) == 0 ||
            strlen(colon + 1) > 255) {
            // The value holds a password: it stays out of the log.
            vn_config_problem("Invalid value for 'proxy-auth' (expected USER:PASSWORD, each 1 to 255 bytes)");
            c.errors++;
        } else {
            memcpy(c.proxy_auth_user, value, user_len);
            c.proxy_auth_user[user_len] = '\0';
            strcpy(c.proxy_auth_password, colon + 1);
        }
    } else if (strcmp(name, "tunnel") == 0 || strcmp(name, "udp-tunnel") == 0 ||
               strcmp(name, "quic-tunnel") == 0) {
        vn_forward_kind kind = name[0] == 't'   ? VN_FORWARD_TCP
                               : name[0] == 'u' ? VN_FORWARD_UDP
                                                : VN_FORWARD_QUIC;
        vn_forward_spec spec;
        if (c.forward_count == VN_CLIENT_MAX_FORWARDS) {
            vn_config_problem("Too many forwards (at most %d)", VN_CLIENT_MAX_FORWARDS);
            c.errors++;
        } else if (vn_client_parse_forward(value, kind, &spec) != 0)
            reject(name, value, "LOCAL_ADDR:PORT=HOST:PORT");
        else
            c.forwards[c.forward_count++] = spec;
    } else if (strcmp(name, "reuse") == 0) {
        if (parse_bool(value, &c.reuse) != 0)
            reject(name, value, "true or false");
    } else {
        for (const number_key &k : NUMBER_KEYS) {
            if (strcmp(name, k.name) != 0)
                continue;
            unsigned long v;
            if (parse_number(value, k.low, k.high, &v) != 0)
                reject(name, value, k.expected);
            else
                c.*k.field = static_cast<uint32_t>(v * k.scale);
            return 1;
        }
        vn_config_problem("Unknown key '%s'", name);
        c.errors++;
    }
    return 1;
}

int vn_client_config_validate(bool ping_only)
{
    const vn_client_config_t &c = vn_client_config;
    int result = 0;
    // The server list checks 'server' and 'psk' (a [server NAME] section may
    // stand in for the one of [velnor-client]).
    if (vn_servers_config_finish() != 0)
        result = -1;
    if (!ping_only && !c.socks5_enabled && !c.http_proxy_enabled && c.forward_count == 0) {
        vn_config_problem(
            "Nothing to serve: set 'socks5', 'http-proxy', 'tunnel', 'udp-tunnel' or 'quic-tunnel'.");
        result = -1;
    }
    return result;
}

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
