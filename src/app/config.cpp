// The configuration record, its defaults, and the INI handler that fills it.
#include "app/config.h"

#include "common/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

static constexpr const char *TAG = "server_main";

vn_config_t vn_config = {"velnor-server.conf", "0.0.0.0", 7177,    "",    false,
                         VN_OBFS_OFF,          nullptr,   nullptr, false, false};

void vn_config_reset()
{
    free(vn_config.dns);
    free(vn_config.egress_interface);
    vn_config = vn_config_t{"velnor-server.conf", "0.0.0.0", 7177,    "",    false,
                            VN_OBFS_OFF,          nullptr,   nullptr, false, false};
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

// The source guard's limits: whole numbers, 0 to 1000000 (the burst at least 1).
static int parse_guard_limit(const char *name, const char *value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(value, &end, 10);
    bool burst = strcmp(name, "auth-failure-burst") == 0;
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || n > 1000000 || (burst && n == 0)) {
        vn_log(TAG, VN_LOG_ERR, "Parameter '%s' should be a whole number from %d to 1000000", name,
               burst ? 1 : 0);
        return 0;
    }
    if (burst)
        vn_config.auth_failure_burst = static_cast<uint32_t>(n);
    else if (strcmp(name, "auth-failure-rate") == 0)
        vn_config.auth_failure_rate = static_cast<double>(n);
    else
        vn_config.max_pending_per_source = static_cast<uint32_t>(n);
    return 1;
}

int vn_config_handler(void *, const char *section, const char *name, const char *value)
{
    if (strcmp(section, "velnor-server") != 0)
        return 1;

    if (strcmp(name, "listen") == 0) {
        if (vn_parse_host_port(value, vn_config.listen_host, sizeof(vn_config.listen_host),
                               &vn_config.listen_port) != 0) {
            vn_log(TAG, VN_LOG_ERR, "Parameter 'listen' should be like 0.0.0.0:3000");
            return 0;
        }
    } else if (strcmp(name, "metrics") == 0) {
        // Parsed aside so that a bad value leaves metrics as they were.
        char host[sizeof vn_config.metrics_host];
        uint16_t port = 0;
        if (vn_parse_host_port(value, host, sizeof host, &port) != 0) {
            vn_log(TAG, VN_LOG_ERR, "Parameter 'metrics' should be like 127.0.0.1:9100");
            return 0;
        }
        memcpy(vn_config.metrics_host, host, sizeof host);
        vn_config.metrics_port = port;
    } else if (strcmp(name, "psk") == 0) {
        std::size_t len = strlen(value);
        // Unreachable through the loader (its lines are shorter), but a key is never cut short.
        if (len >= sizeof(vn_config.psk)) {
            vn_log(TAG, VN_LOG_ERR, "Parameter 'psk' is longer than %zu characters",
                   sizeof(vn_config.psk) - 1);
            return 0;
        }
        memcpy(vn_config.psk, value, len + 1);
    } else if (strcmp(name, "ipv6") == 0) {
        vn_config.ipv6 = value[0] != '\0' && strchr("TtYy1", value[0]) != nullptr;
    } else if (strcmp(name, "obfs") == 0) {
        if (strcmp(value, "http") == 0) {
            vn_config.obfs = VN_OBFS_HTTP;
        } else if (strcmp(value, "off") == 0) {
            vn_config.obfs = VN_OBFS_OFF;
        } else if (strcmp(value, "tls") == 0) {
            vn_config.obfs = VN_OBFS_TLS;
        } else {
            vn_log(TAG, VN_LOG_ERR, "Unknown obfs type: %s", value);
            return 0;
        }
    } else if (strcmp(name, "dns") == 0) {
        replace_owned(&vn_config.dns, value);
    } else if (strcmp(name, "egress-interface") == 0) {
        replace_owned(&vn_config.egress_interface, value);
    } else if (strcmp(name, "workers") == 0) {
        if (vn_parse_workers(value, &vn_config.workers) != 0) {
            vn_log(TAG, VN_LOG_ERR, "Parameter 'workers' should be a number from 1 to %u or auto",
                   VN_WORKERS_MAX);
            return 0;
        }
    } else if (strcmp(name, "auth-failure-rate") == 0 || strcmp(name, "auth-failure-burst") == 0 ||
               strcmp(name, "max-pending-per-source") == 0) {
        return parse_guard_limit(name, value);
    }
    return 1;
}

vn_resolver_settings vn_config_resolver_settings()
{
    return vn_resolver_settings{vn_config.dns, vn_config.egress_interface, vn_config.ipv6};
}
