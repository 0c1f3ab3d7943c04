// The configuration record, the table of its keys (default, lenient start-up
// parse, strict check of each), and the INI handler that fills it.
#include "app/config.h"

#include "common/ini_strict.h"
#include "common/log.h"
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sodium.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <uv.h>

static constexpr const char *TAG = "server_main";

static vn_config_t config_defaults();

vn_config_t vn_config = config_defaults();

void vn_config_free(vn_config_t *config)
{
    free(config->dns);
    free(config->egress_interface);
    free(config->replay_state);
    free(config->replay_store);
    free(config->replay_store_password_file);
    vn_dest_list_clear(&config->destination_rules.deny);
    vn_dest_list_clear(&config->destination_rules.allow);
    sodium_memzero(config->psk, sizeof(config->psk));
    if (config->users != nullptr)
        sodium_memzero(config->users, sizeof(vn_config_user) * config->user_count);
    free(config->users);
    *config = config_defaults();
}

vn_config_t vn_config_defaults()
{
    return config_defaults();
}

void vn_config_reset()
{
    vn_config_free(&vn_config);
}

int vn_parse_host_port(const char *text, char *host_out, std::size_t host_size, uint16_t *port_out)
{
    const char *host;
    std::size_t host_len;
    const char *port_text;
    std::size_t len = strlen(text);

    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close || close[1] != ':' || close == text + 1)
            return -1;
        host = text + 1;
        host_len = static_cast<std::size_t>(close - host);
        port_text = close + 2;
    } else {
        // The last colon that has text on both sides, so "::1:443" splits after "::1".
        const char *colon = nullptr;
        for (std::size_t i = 1; i + 1 < len; i++)
            if (text[i] == ':')
                colon = text + i;
        if (!colon)
            return -1;
        host = text;
        host_len = static_cast<std::size_t>(colon - text);
        port_text = colon + 1;
    }
    // A host that does not fit is refused whole rather than cut short.
    if (host_len >= host_size)
        return -1;
    memcpy(host_out, host, host_len);
    host_out[host_len] = '\0';

    errno = 0;
    long port = strtol(port_text, nullptr, 10);
    if (errno != 0 || port < 1 || port > 65535)
        return -1;
    *port_out = static_cast<uint16_t>(port);
    return 0;
}

uint32_t vn_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

int vn_parse_workers(const char *value, uint32_t *out)
{
    if (strcmp(value, "auto") == 0) {
        *out = vn_cpu_count();
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long count = strtoul(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || value[0] < '0' || value[0] > '9' || count < 1 ||
        count > VN_WORKERS_MAX)
        return -1;
    *out = static_cast<uint32_t>(count);
    return 0;
}

static void replace_owned(char **field, const char *value)
{
    free(*field);
    *field = strdup(value);
}

static bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

/* ---- Each key: its lenient start-up parse and its strict check ---- */

static int parse_listen(vn_config_t *c, const char *value)
{
    if (vn_parse_host_port(value, c->listen_host, sizeof(c->listen_host), &c->listen_port) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'listen' should be like 0.0.0.0:3000");
        return 0;
    }
    return 1;
}

static void check_listen(const char *value)
{
    char host[100] = "";
    uint16_t port = 0;
    if (vn_parse_host_port(value, host, sizeof(host), &port) != 0) {
        if (host[0] != '\0')
            vn_config_problem("listen: port out of range in '%s' (1 to 65535)", value);
        else
            vn_config_problem("listen: '%s' is not ADDRESS:PORT or [IPV6-ADDRESS]:PORT", value);
        return;
    }
    // The port must be the rest of the value, which start-up does not insist on.
    const char *port_text = value[0] == '[' ? strchr(value, ']') + 2 : strrchr(value, ':') + 1;
    if (!all_digits(port_text)) {
        vn_config_problem("listen: the port '%s' is not a plain number", port_text);
        return;
    }
    struct sockaddr_storage addr;
    if (uv_ip4_addr(host, port, reinterpret_cast<struct sockaddr_in *>(&addr)) != 0 &&
        uv_ip6_addr(host, port, reinterpret_cast<struct sockaddr_in6 *>(&addr)) != 0)
        vn_config_problem("listen: '%s' is not a numeric IPv4 or IPv6 address", host);
}

// Both key fields hold 255 characters.
static int store_psk(char (&field)[256], const char *value)
{
    std::size_t len = strlen(value);
    // Unreachable through the loader (its lines are shorter), but a key is never cut short.
    if (len >= sizeof field) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'psk' is longer than %zu characters", sizeof field - 1);
        return 0;
    }
    memcpy(field, value, len + 1);
    return 1;
}

static int parse_psk(vn_config_t *c, const char *value)
{
    return store_psk(c->psk, value);
}

static void check_psk(const char *value)
{
    size_t len = strlen(value);
    if (len == 0)
        vn_config_problem("psk is empty");
    else if (len > 255)
        vn_config_problem("psk is longer than 255 characters");
    vn_config_key_given(value);
}

// Start-up reads a boolean by its first character alone.
static bool parse_boolean(const char *value)
{
    return value[0] != '\0' && strchr("TtYy1", value[0]) != nullptr;
}

// Words start-up would read otherwise than they say (on, off, enabled) are
// refused.
static void check_boolean(const char *name, const char *value)
{
    static const char *const words[] = {"true", "false", "yes", "no", "1", "0"};
    bool known = false;
    for (const char *w : words)
        known = known || strcasecmp(value, w) == 0;
    if (!known)
        vn_config_problem("%s: '%s' is not true or false", name, value);
}

static int parse_ipv6(vn_config_t *c, const char *value)
{
    c->ipv6 = parse_boolean(value);
    return 1;
}

static void check_ipv6(const char *value)
{
    check_boolean("ipv6", value);
}

static int parse_obfs(vn_config_t *c, const char *value)
{
    if (strcmp(value, "http") == 0) {
        c->obfs = VN_OBFS_HTTP;
    } else if (strcmp(value, "off") == 0) {
        c->obfs = VN_OBFS_OFF;
    } else if (strcmp(value, "tls") == 0) {
        c->obfs = VN_OBFS_TLS;
    } else {
        vn_log(TAG, VN_LOG_ERR, "Unknown obfs type: %s", value);
        return 0;
    }
    return 1;
}

static void check_obfs(const char *value)
{
    if (strcmp(value, "off") != 0 && strcmp(value, "http") != 0 && strcmp(value, "tls") != 0)
        vn_config_problem("obfs: '%s' is not off, http or tls (lower case)", value);
}

static int parse_dns(vn_config_t *c, const char *value)
{
    replace_owned(&c->dns, value);
    return 1;
}

static void check_dns(const char *value)
{
    std::string text(value);
    size_t begin = 0;
    bool any = false;
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(begin, comma - begin);
        size_t a = item.find_first_not_of(" \t");
        if (a != std::string::npos) {
            size_t b = item.find_first_of(" \t", a);
            std::string word = item.substr(a, b == std::string::npos ? std::string::npos : b - a);
            unsigned char buf[sizeof(struct in6_addr)];
            int family = word.find(':') != std::string::npos ? AF_INET6 : AF_INET;
            if (inet_pton(family, word.c_str(), buf) != 1)
                vn_config_problem("dns: '%s' is not an IPv%c address", word.c_str(),
                                  family == AF_INET6 ? '6' : '4');
            else if (b != std::string::npos && item.find_first_not_of(" \t", b) != std::string::npos)
                vn_config_problem("dns: text after the address '%s' is ignored; separate addresses with ','",
                                  word.c_str());
            any = true;
        }
        begin = comma + 1;
    }
    if (!any)
        vn_config_problem("dns: no address given");
}

static int parse_egress_interface(vn_config_t *c, const char *value)
{
    replace_owned(&c->egress_interface, value);
    return 1;
}

static void check_egress_interface(const char *value)
{
    if (value[0] == '\0')
        vn_config_problem("egress-interface is empty");
    else if (if_nametoindex(value) == 0)
        vn_config_problem("egress-interface: no network interface named '%s'", value);
}

static int parse_metrics(vn_config_t *c, const char *value)
{
    // Parsed aside so that a bad value leaves metrics as they were.
    char host[sizeof c->metrics_host];
    uint16_t port = 0;
    if (vn_parse_host_port(value, host, sizeof host, &port) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'metrics' should be like 127.0.0.1:9100");
        return 0;
    }
    memcpy(c->metrics_host, host, sizeof host);
    c->metrics_port = port;
    return 1;
}

static void check_metrics(const char *value)
{
    char host[100] = "";
    uint16_t port = 0;
    struct sockaddr_in addr;
    if (vn_parse_host_port(value, host, sizeof(host), &port) != 0)
        vn_config_problem("metrics: '%s' is not ADDRESS:PORT (port 1 to 65535); metrics stay off", value);
    else if (uv_ip4_addr(host, port, &addr) != 0)
        vn_config_problem("metrics: '%s' is not a numeric IPv4 address; start-up would end", host);
    else if (vn_config_reader_sink() == VN_PROBLEMS_PRINT)
        vn_metrics_warn_if_exposed(TAG, host); // start-up warns where it opens the endpoint
}

static int parse_workers(vn_config_t *c, const char *value)
{
    if (vn_parse_workers(value, &c->workers) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'workers' should be a number from 1 to %u or auto",
               VN_WORKERS_MAX);
        return 0;
    }
    return 1;
}

static void check_workers(const char *value)
{
    uint32_t workers = 0;
    if (vn_parse_workers(value, &workers) != 0)
        vn_config_problem("workers: '%s' is not a number from 1 to %u or auto", value, VN_WORKERS_MAX);
}

// The source guard's limits: whole numbers from `low` (0 or 1) to 1000000.
static constexpr unsigned long GUARD_LIMIT_MAX = 1000000;

static bool parse_guard_limit(const char *name, const char *value, unsigned long low, unsigned long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(value, &end, 10);
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || n > GUARD_LIMIT_MAX || n < low) {
        vn_log(TAG, VN_LOG_ERR, "Parameter '%s' should be a whole number from %lu to %lu", name, low,
               GUARD_LIMIT_MAX);
        return false;
    }
    *out = n;
    return true;
}

static void check_guard_limit(const char *name, const char *value, unsigned long low)
{
    if (!all_digits(value) || strlen(value) > 7 || strtoul(value, nullptr, 10) > GUARD_LIMIT_MAX ||
        strtoul(value, nullptr, 10) < low)
        vn_config_problem("%s: '%s' is not a whole number from %lu to %lu", name, value, low,
                          GUARD_LIMIT_MAX);
}

static int parse_auth_failure_rate(vn_config_t *c, const char *value)
{
    unsigned long n = 0;
    if (!parse_guard_limit("auth-failure-rate", value, 0, &n))
        return 0;
    c->auth_failure_rate = static_cast<double>(n);
    return 1;
}

static void check_auth_failure_rate(const char *value)
{
    check_guard_limit("auth-failure-rate", value, 0);
}

static int parse_auth_failure_burst(vn_config_t *c, const char *value)
{
    unsigned long n = 0;
    if (!parse_guard_limit("auth-failure-burst", value, 1, &n))
        return 0;
    c->auth_failure_burst = static_cast<uint32_t>(n);
    return 1;
}

static void check_auth_failure_burst(const char *value)
{
    check_guard_limit("auth-failure-burst", value, 1);
}

static int parse_max_pending_per_source(vn_config_t *c, const char *value)
{
    unsigned long n = 0;
    if (!parse_guard_limit("max-pending-per-source", value, 0, &n))
        return 0;
    c->max_pending_per_source = static_cast<uint32_t>(n);
    return 1;
}

static void check_max_pending_per_source(const char *value)
{
    check_guard_limit("max-pending-per-source", value, 0);
}

static int parse_replay_state(vn_config_t *c, const char *value)
{
    replace_owned(&c->replay_state, value);
    return 1;
}

static void check_replay_state(const char *value)
{
    struct stat st;
    if (value[0] == '\0')
        vn_config_problem("replay-state is empty");
    else if (stat(value, &st) == 0 && S_ISDIR(st.st_mode))
        vn_config_problem("replay-state: '%s' is a directory, not a file", value);
}

// A day is far beyond any service manager's stop timeout.
static constexpr unsigned long SHUTDOWN_GRACE_MAX = 86400;

static int parse_shutdown_grace(vn_config_t *c, const char *value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(value, &end, 10);
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || n > SHUTDOWN_GRACE_MAX) {
        vn_log(TAG, VN_LOG_ERR,
               "Parameter 'shutdown-grace' should be a whole number of seconds from 0 to %lu",
               SHUTDOWN_GRACE_MAX);
        return 0;
    }
    c->shutdown_grace = static_cast<uint32_t>(n);
    return 1;
}

static void check_shutdown_grace(const char *value)
{
    if (!all_digits(value) || strlen(value) > 5 || strtoul(value, nullptr, 10) > SHUTDOWN_GRACE_MAX)
        vn_config_problem("shutdown-grace: '%s' is not a whole number of seconds from 0 to %lu", value,
                          SHUTDOWN_GRACE_MAX);
}

// The value is never echoed: an operator who put a password in it must not
// find it in the log.
static int parse_replay_store(vn_config_t *c, const char *value)
{
    vn_replay_store_target target;
    const char *why = nullptr;
    if (strchr(value, '@') != nullptr) {
        vn_log(TAG, VN_LOG_ERR,
               "Parameter 'replay-store': a password goes in replay-store-password-file, not in this line");
        c->replay_store_bad = true;
        return 0;
    }
    if (vn_replay_store_parse(value, &target, &why) != 0) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'replay-store': %s", why);
        c->replay_store_bad = true;
        return 0;
    }
    replace_owned(&c->replay_store, value);
    return 1;
}

static void check_replay_store(const char *value)
{
    vn_replay_store_target target;
    const char *why = nullptr;
    if (strchr(value, '@') != nullptr)
        vn_config_problem("replay-store: a password goes in replay-store-password-file, not in this line; "
                          "the server does not start");
    else if (vn_replay_store_parse(value, &target, &why) != 0)
        vn_config_problem("replay-store: %s; the server does not start", why);
}

static int parse_replay_store_password_file(vn_config_t *c, const char *value)
{
    replace_owned(&c->replay_store_password_file, value);
    return 1;
}

static void check_replay_store_password_file(const char *value)
{
    struct stat st;
    if (value[0] == '\0')
        vn_config_problem("replay-store-password-file is empty");
    else if (lstat(value, &st) != 0)
        vn_config_problem("replay-store-password-file: '%s': %s; the server does not start", value,
                          strerror(errno));
    // The server opens it without following a link: whoever may change a
    // link in its folder must not choose what is sent to the store as its
    // password.
    else if (S_ISLNK(st.st_mode))
        vn_config_problem("replay-store-password-file: '%s' is a symbolic link; name the file itself", value);
    else if (!S_ISREG(st.st_mode))
        vn_config_problem("replay-store-password-file: '%s' is not a file", value);
    else
        vn_config_judge_secret_mode(st);
}

// Whole numbers from `min` to `max` for the store's durations.
static bool parse_store_number(const char *value, unsigned long min, unsigned long max, uint32_t *out)
{
    if (!all_digits(value) || strlen(value) > 9)
        return false;
    unsigned long n = strtoul(value, nullptr, 10);
    if (n < min || n > max)
        return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

// Beyond a minute a question is no longer worth a client's wait.
static constexpr unsigned long STORE_TIMEOUT_MAX_MS = 60000;
// A week of salts is far more than any store should hold.
static constexpr unsigned long STORE_WINDOW_MAX_S = 604800;

static int parse_replay_store_timeout(vn_config_t *c, const char *value)
{
    if (parse_store_number(value, 1, STORE_TIMEOUT_MAX_MS, &c->replay_store_timeout))
        return 1;
    vn_log(TAG, VN_LOG_ERR,
           "Parameter 'replay-store-timeout' should be a whole number of milliseconds from 1 to %lu",
           STORE_TIMEOUT_MAX_MS);
    return 0;
}

static void check_replay_store_timeout(const char *value)
{
    uint32_t n = 0;
    if (!parse_store_number(value, 1, STORE_TIMEOUT_MAX_MS, &n))
        vn_config_problem("replay-store-timeout: '%s' is not a whole number of milliseconds from 1 to %lu",
                          value, STORE_TIMEOUT_MAX_MS);
}

static int parse_replay_store_window(vn_config_t *c, const char *value)
{
    if (parse_store_number(value, 1, STORE_WINDOW_MAX_S, &c->replay_store_window))
        return 1;
    vn_log(TAG, VN_LOG_ERR,
           "Parameter 'replay-store-window' should be a whole number of seconds from 1 to %lu",
           STORE_WINDOW_MAX_S);
    return 0;
}

static void check_replay_store_window(const char *value)
{
    uint32_t n = 0;
    if (!parse_store_number(value, 1, STORE_WINDOW_MAX_S, &n))
        vn_config_problem("replay-store-window: '%s' is not a whole number of seconds from 1 to %lu", value,
                          STORE_WINDOW_MAX_S);
}

static int parse_replay_store_failure(vn_config_t *c, const char *value)
{
    if (strcmp(value, "open") == 0) {
        c->replay_store_failure = VN_REPLAY_STORE_FAIL_OPEN;
    } else if (strcmp(value, "closed") == 0) {
        c->replay_store_failure = VN_REPLAY_STORE_FAIL_CLOSED;
    } else {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'replay-store-failure' should be open or closed");
        return 0;
    }
    return 1;
}

static void check_replay_store_failure(const char *value)
{
    if (strcmp(value, "open") != 0 && strcmp(value, "closed") != 0)
        vn_config_problem("replay-store-failure: '%s' is not open or closed", value);
}

// A destination list that names something it cannot read is no list the
// operator meant: start-up refuses to serve rather than serve without rules.
static int parse_destinations(const char *name, const char *value, vn_dest_list *list, bool *bad)
{
    size_t refused = vn_dest_list_parse(
        value, list,
        [](void *key, const char *item, const char *reason) {
            vn_log(TAG, VN_LOG_ERR, "Parameter '%s': '%s': %s", static_cast<const char *>(key), item, reason);
        },
        const_cast<char *>(name));
    if (refused == 0)
        return 1;
    *bad = true;
    return 0;
}

static void check_destinations(const char *name, const char *value)
{
    vn_dest_list list = {};
    (void)vn_dest_list_parse(
        value, &list,
        [](void *key, const char *item, const char *reason) {
            vn_config_problem("%s: '%s': %s; the server does not start", static_cast<const char *>(key), item,
                              reason);
        },
        const_cast<char *>(name));
    vn_dest_list_clear(&list);
}

static int parse_deny_destinations(vn_config_t *c, const char *value)
{
    return parse_destinations("deny-destinations", value, &c->destination_rules.deny,
                              &c->destination_rules_bad);
}

static void check_deny_destinations(const char *value)
{
    check_destinations("deny-destinations", value);
}

static int parse_allow_destinations(vn_config_t *c, const char *value)
{
    return parse_destinations("allow-destinations", value, &c->destination_rules.allow,
                              &c->destination_rules_bad);
}

static void check_allow_destinations(const char *value)
{
    check_destinations("allow-destinations", value);
}

static int parse_log_level(vn_config_t *c, const char *value)
{
    uint32_t mask = vn_log_parse_level(value);
    if (mask == 0) {
        vn_log(TAG, VN_LOG_ERR,
               "Parameter 'log-level' should be error, warning, notify, info, verbose or trace");
        return 0;
    }
    c->log_mask = mask;
    return 1;
}

static void check_log_level(const char *value)
{
    if (vn_log_parse_level(value) == 0)
        vn_config_problem("log-level: '%s' is not error, warning, notify, info, verbose or trace", value);
}

/* ---- The keys of a [user NAME] section ---- */

static int parse_user_psk(vn_config_user *u, const char *value)
{
    return store_psk(u->psk, value);
}

static int parse_user_enabled(vn_config_user *u, const char *value)
{
    u->enabled = parse_boolean(value);
    return 1;
}

static void check_user_enabled(const char *value)
{
    check_boolean("enabled", value);
}

static constexpr unsigned long MAX_TUNNELS_MAX = 1000000;

static int parse_user_max_tunnels(vn_config_user *u, const char *value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(value, &end, 10);
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || n > MAX_TUNNELS_MAX) {
        vn_log(TAG, VN_LOG_ERR, "Parameter 'max-tunnels' should be a whole number from 0 to %lu",
               MAX_TUNNELS_MAX);
        return 0;
    }
    u->max_tunnels = static_cast<uint32_t>(n);
    return 1;
}

static void check_user_max_tunnels(const char *value)
{
    if (!all_digits(value) || strlen(value) > 7 || strtoul(value, nullptr, 10) > MAX_TUNNELS_MAX)
        vn_config_problem("max-tunnels: '%s' is not a whole number from 0 to %lu", value, MAX_TUNNELS_MAX);
}

// 10 GB/s: beyond what one server relays.
static constexpr uint64_t RATE_MAX = 10000000000ULL;

// A whole number of bytes per second, optionally followed by k, M or G
// (thousands, millions, billions). -1 when malformed or above RATE_MAX.
static int read_rate(const char *value, uint64_t *out)
{
    if (value[0] < '0' || value[0] > '9')
        return -1;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(value, &end, 10);
    uint64_t scale = 1;
    if (*end == 'k')
        scale = 1000;
    else if (*end == 'M')
        scale = 1000000;
    else if (*end == 'G')
        scale = 1000000000;
    if (scale != 1)
        end++;
    if (*end != '\0' || errno != 0 || n > RATE_MAX / scale)
        return -1;
    *out = n * scale;
    return 0;
}

static int parse_user_rate(vn_config_user *u, const char *value)
{
    if (read_rate(value, &u->rate) != 0) {
        vn_log(TAG, VN_LOG_ERR,
               "Parameter 'rate' should be bytes per second, a whole number with an optional k, M or G");
        return 0;
    }
    return 1;
}

static void check_user_rate(const char *value)
{
    uint64_t rate = 0;
    if (read_rate(value, &rate) != 0)
        vn_config_problem("rate: '%s' is not bytes per second from 0 to 10G (a whole number, optionally "
                          "followed by k, M or G)",
                          value);
}

/* ---- The table ---- */

// Text keys compare as written, an absent one as empty.
static bool text_differs(const char *a, const char *b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") != 0;
}

// The operands of the restart keys' comparisons (captureless lambdas, so
// they fit the table's function pointer).
using running_or_fresh = const vn_config_t &;

static const vn_server_key SERVER_KEYS[] = {
    {"listen", VN_SERVER_SECTION, parse_listen, check_listen, "0.0.0.0:7177", false, nullptr,
     [](running_or_fresh a, running_or_fresh b) {
         return strcmp(a.listen_host, b.listen_host) != 0 || a.listen_port != b.listen_port;
     }},
    {"psk", VN_SERVER_SECTION, parse_psk, check_psk, nullptr, true},
    {"ipv6", VN_SERVER_SECTION, parse_ipv6, check_ipv6, "false", false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.ipv6 != b.ipv6; }},
    {"obfs", VN_SERVER_SECTION, parse_obfs, check_obfs, "off", false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.obfs != b.obfs; }},
    {"dns", VN_SERVER_SECTION, parse_dns, check_dns, nullptr, false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return text_differs(a.dns, b.dns); }},
    {"egress-interface", VN_SERVER_SECTION, parse_egress_interface, check_egress_interface, nullptr, false,
     nullptr,
     [](running_or_fresh a, running_or_fresh b) {
         return text_differs(a.egress_interface, b.egress_interface);
     }},
    {"metrics", VN_SERVER_SECTION, parse_metrics, check_metrics, nullptr, false, nullptr,
     [](running_or_fresh a, running_or_fresh b) {
         return strcmp(a.metrics_host, b.metrics_host) != 0 || a.metrics_port != b.metrics_port;
     }},
    {"workers", VN_SERVER_SECTION, parse_workers, check_workers, "1", false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.workers != b.workers; }},
    {"auth-failure-rate", VN_SERVER_SECTION, parse_auth_failure_rate, check_auth_failure_rate, "16", false},
    {"auth-failure-burst", VN_SERVER_SECTION, parse_auth_failure_burst, check_auth_failure_burst, "64",
     false},
    {"max-pending-per-source", VN_SERVER_SECTION, parse_max_pending_per_source, check_max_pending_per_source,
     "256", false},
    {"replay-state", VN_SERVER_SECTION, parse_replay_state, check_replay_state, nullptr, false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return text_differs(a.replay_state, b.replay_state); }},
    {"shutdown-grace", VN_SERVER_SECTION, parse_shutdown_grace, check_shutdown_grace, "0", false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.shutdown_grace != b.shutdown_grace; }},
    {"replay-store", VN_SERVER_SECTION, parse_replay_store, check_replay_store, nullptr, false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return text_differs(a.replay_store, b.replay_store); }},
    {"replay-store-password-file", VN_SERVER_SECTION, parse_replay_store_password_file,
     check_replay_store_password_file, nullptr, false, nullptr,
     [](running_or_fresh a, running_or_fresh b) {
         return text_differs(a.replay_store_password_file, b.replay_store_password_file);
     }},
    {"replay-store-timeout", VN_SERVER_SECTION, parse_replay_store_timeout, check_replay_store_timeout, "300",
     false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.replay_store_timeout != b.replay_store_timeout; }},
    {"replay-store-window", VN_SERVER_SECTION, parse_replay_store_window, check_replay_store_window, "3600",
     false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.replay_store_window != b.replay_store_window; }},
    {"replay-store-failure", VN_SERVER_SECTION, parse_replay_store_failure, check_replay_store_failure,
     "open", false, nullptr,
     [](running_or_fresh a, running_or_fresh b) { return a.replay_store_failure != b.replay_store_failure; }},
    {"deny-destinations", VN_SERVER_SECTION, parse_deny_destinations, check_deny_destinations, nullptr,
     false},
    {"allow-destinations", VN_SERVER_SECTION, parse_allow_destinations, check_allow_destinations, nullptr,
     false},
    {"log-level", VN_SERVER_SECTION, parse_log_level, check_log_level, nullptr, false},
    // The keys of a [user NAME] section.
    {"psk", VN_USER_SECTION_KEYS, nullptr, check_psk, nullptr, true, parse_user_psk},
    {"enabled", VN_USER_SECTION_KEYS, nullptr, check_user_enabled, "true", false, parse_user_enabled},
    {"max-tunnels", VN_USER_SECTION_KEYS, nullptr, check_user_max_tunnels, "0", false,
     parse_user_max_tunnels},
    {"rate", VN_USER_SECTION_KEYS, nullptr, check_user_rate, "0", false, parse_user_rate},
};

std::span<const vn_server_key> vn_server_keys()
{
    return SERVER_KEYS;
}

const vn_server_key *vn_server_key_find_in(const char *section, const char *name)
{
    for (const vn_server_key &key : SERVER_KEYS)
        if (strcmp(name, key.name) == 0 && strcmp(section, key.section) == 0)
            return &key;
    return nullptr;
}

const vn_server_key *vn_server_key_find(const char *name)
{
    return vn_server_key_find_in(VN_SERVER_SECTION, name);
}

bool vn_user_name_valid(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || len > VN_USER_NAME_MAX)
        return false;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' ||
              *p == '_' || *p == '.'))
            return false;
    return true;
}

const char *vn_user_section_name(const char *section)
{
    if (strncmp(section, "user ", 5) != 0)
        return nullptr;
    const char *name = section + 5;
    while (*name == ' ')
        name++;
    return name;
}

// The record of the user section being read, made on its first key; null
// after an ERR line for a name that is not valid or a user too many (once per
// section header: its further keys are skipped in silence).
static vn_config_user *section_user(vn_config_t *c, const char *name)
{
    for (uint32_t i = 0; i < c->user_count; i++)
        if (strcmp(c->users[i].name, name) == 0)
            return &c->users[i];
    static std::string refused; // the section last refused, so that it is logged once
    if (!vn_user_name_valid(name) || c->user_count == VN_USERS_MAX) {
        if (refused != name) {
            if (c->user_count == VN_USERS_MAX)
                vn_log(TAG, VN_LOG_ERR, "Section [user %s]: more than %u users", name, VN_USERS_MAX);
            else
                vn_log(TAG, VN_LOG_ERR,
                       "Section [user %s]: a user name is 1 to %zu letters, digits, '-', '_' or '.'", name,
                       VN_USER_NAME_MAX);
            refused = name;
        }
        c->users_bad = true;
        return nullptr;
    }
    auto *grown = static_cast<vn_config_user *>(calloc(c->user_count + 1, sizeof(vn_config_user)));
    if (c->user_count != 0) {
        memcpy(grown, c->users, sizeof(vn_config_user) * c->user_count);
        // The old block holds keys: wiped before it goes back to the allocator.
        sodium_memzero(c->users, sizeof(vn_config_user) * c->user_count);
    }
    free(c->users);
    c->users = grown;
    vn_config_user *user = &c->users[c->user_count++];
    memcpy(user->name, name, strlen(name) + 1);
    for (const vn_server_key &key : SERVER_KEYS)
        if (key.parse_user && key.default_value)
            (void)key.parse_user(user, key.default_value);
    return user;
}

int vn_config_handler(void *user, const char *section, const char *name, const char *value)
{
    auto *config = user != nullptr ? static_cast<vn_config_t *>(user) : &vn_config;
    if (const char *user_name = vn_user_section_name(section)) {
        vn_config_user *section_of = section_user(config, user_name);
        const vn_server_key *key = vn_server_key_find_in(VN_USER_SECTION_KEYS, name);
        if (!section_of || !key)
            return 1;
        if (key->parse_user(section_of, value))
            return 1;
        // A user setting the operator wrote and the server cannot read is not
        // left at its default.
        config->users_bad = true;
        return 0;
    }
    const vn_server_key *key = vn_server_key_find(name);
    if (!key || strcmp(section, key->section) != 0)
        return 1;
    return key->parse(config, value);
}

int vn_config_users_loaded(const vn_config_t *config)
{
    const vn_config_t &c = *config;
    bool bad = c.users_bad;
    for (uint32_t i = 0; i < c.user_count; i++) {
        if (c.users[i].psk[0] == '\0') {
            vn_log(TAG, VN_LOG_ERR, "Section [user %s] has no psk", c.users[i].name);
            bad = true;
            continue;
        }
        if (strcmp(c.users[i].psk, c.psk) == 0) {
            vn_log(TAG, VN_LOG_ERR, "User '%s' has the same psk as [velnor-server]", c.users[i].name);
            bad = true;
        }
        for (uint32_t j = 0; j < i; j++)
            if (strcmp(c.users[i].psk, c.users[j].psk) == 0) {
                vn_log(TAG, VN_LOG_ERR, "Users '%s' and '%s' have the same psk", c.users[j].name,
                       c.users[i].name);
                bad = true;
            }
    }
    return bad ? -1 : 0;
}

// The record before the file is read: every key at its table default.
static vn_config_t config_defaults()
{
    vn_config_t c{};
    strcpy(c.config_path, "velnor-server.conf");
    for (const vn_server_key &key : SERVER_KEYS)
        if (key.parse && key.default_value)
            (void)key.parse(&c, key.default_value);
    return c;
}

vn_resolver_settings vn_config_resolver_settings()
{
    return vn_resolver_settings{vn_config.dns, vn_config.egress_interface, vn_config.ipv6};
}
