// The server's --check: its file read strictly, every value judged.
#include "app/config_check.h"

#include "app/config.h"
#include "common/log.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <uv.h>

/* ---- velnor-server --check ---- */

// What the server's file has set so far, to judge the file as a whole.
static struct {
    bool psk_set;
    int key_lines[11]; // first line of each key, for repeated keys
} server_seen;

static const char *const SERVER_KEYS[] = {"listen",
                                          "psk",
                                          "ipv6",
                                          "obfs",
                                          "dns",
                                          "egress-interface",
                                          "auth-failure-rate",
                                          "auth-failure-burst",
                                          "max-pending-per-source",
                                          "metrics",
                                          "workers"};
static_assert(sizeof SERVER_KEYS / sizeof SERVER_KEYS[0] == sizeof server_seen.key_lines / sizeof(int));

static bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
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

static void check_metrics(const char *value)
{
    char host[100] = "";
    uint16_t port = 0;
    struct sockaddr_in addr;
    if (vn_parse_host_port(value, host, sizeof(host), &port) != 0)
        vn_config_problem("metrics: '%s' is not ADDRESS:PORT (port 1 to 65535); metrics stay off", value);
    else if (uv_ip4_addr(host, port, &addr) != 0)
        vn_config_problem("metrics: '%s' is not a numeric IPv4 address; start-up would end", host);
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

static void check_server_key(const char *section, const char *name, const char *value)
{
    if (strcmp(section, "velnor-server") != 0) {
        vn_config_problem("'%s' is outside the [velnor-server] section (%s)", name,
                          section[0] ? section : "before any section");
        return;
    }
    int index = -1;
    for (int i = 0; i < static_cast<int>(sizeof SERVER_KEYS / sizeof SERVER_KEYS[0]); i++)
        if (strcmp(name, SERVER_KEYS[i]) == 0)
            index = i;
    if (index < 0) {
        vn_config_problem("unknown key '%s'", name);
        return;
    }
    if (server_seen.key_lines[index] != 0)
        vn_config_problem("'%s' is given again (first on line %d); the later value wins", name,
                          server_seen.key_lines[index]);
    else
        server_seen.key_lines[index] = vn_config_problem_line();

    if (strcmp(name, "listen") == 0) {
        check_listen(value);
    } else if (strcmp(name, "psk") == 0) {
        size_t len = strlen(value);
        if (len == 0)
            vn_config_problem("psk is empty");
        else if (len > 255)
            vn_config_problem("psk is longer than 255 characters");
        server_seen.psk_set = len > 0;
    } else if (strcmp(name, "ipv6") == 0) {
        // Start-up only looks at the first character; words it would read
        // otherwise than they say (on, off, enabled) are refused here.
        static const char *const words[] = {"true", "false", "yes", "no", "1", "0"};
        bool known = false;
        for (const char *w : words)
            known = known || strcasecmp(value, w) == 0;
        if (!known)
            vn_config_problem("ipv6: '%s' is not true or false", value);
    } else if (strcmp(name, "obfs") == 0) {
        if (strcmp(value, "off") != 0 && strcmp(value, "http") != 0 && strcmp(value, "tls") != 0)
            vn_config_problem("obfs: '%s' is not off, http or tls (lower case)", value);
    } else if (strcmp(name, "dns") == 0) {
        check_dns(value);
    } else if (strcmp(name, "metrics") == 0) {
        check_metrics(value);
    } else if (strcmp(name, "egress-interface") == 0) {
        if (value[0] == '\0')
            vn_config_problem("egress-interface is empty");
        else if (if_nametoindex(value) == 0)
            vn_config_problem("egress-interface: no network interface named '%s'", value);
    } else if (strcmp(name, "workers") == 0) {
        uint32_t workers = 0;
        if (vn_parse_workers(value, &workers) != 0)
            vn_config_problem("workers: '%s' is not a number from 1 to %u or auto", value, VN_WORKERS_MAX);
    } else if (index >= 6) {
        bool burst = strcmp(name, "auth-failure-burst") == 0;
        if (!all_digits(value) || strlen(value) > 7 || strtoul(value, nullptr, 10) > 1000000 ||
            (burst && strtoul(value, nullptr, 10) == 0))
            vn_config_problem("%s: '%s' is not a whole number from %d to 1000000", name, value,
                              burst ? 1 : 0);
    }
}

static void check_server_file()
{
    if (!server_seen.psk_set)
        vn_config_problem("psk is missing; the server does not start without it");
}

int vn_server_config_check(const char *path)
{
    server_seen = {};
    vn_strict_ini ini{
        path, "velnor-server", "server_main", VN_PROBLEMS_PRINT, check_server_key, check_server_file, 0,
        false};
    return vn_config_check_verdict(path, vn_ini_read_strict(&ini));
}
