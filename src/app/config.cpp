// The configuration record, the table of its keys (kind, field, default,
// flags, reader and, for the live ones, how a reload puts them into effect),
// and the INI handler that fills it.
#include "app/config.h"

#include "common/ini_strict.h"
#include "common/log.h"
#include "common/worker_threads.h"
#include "guard/source_guard.h"
#include "metrics/metrics.h"
#include "quic/quic_proxy.h"
#include "tunnel/server_tunnel.h"
#include "users/users.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sodium.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <uv.h>

// Turns the text of the server's INI file into one settings record and, after a reload, pushes the
// settings that may change while running into the live subsystems. One table drives the work: its
// rows point to the code that reads, checks, compares or applies a key, and the default record is
// built by sending the table's default texts through those same readers. vn_config_handler
// receives one key at a time, picks the row by section and name, and writes through it into the
// record. vn_config_users_loaded belongs after the last key, since it compares keys across users.
// The record owns heap strings, rule lists and user keys, so it ends in vn_config_free.
static constexpr const char *TAG = "server_main";

static vn_config_t config_defaults();

// Built during static initialisation, when config_defaults already walks SERVER_KEYS further down.
// That works only while the table needs no run-time initialiser of its own; a row computed at
// start-up would still be zero here.
vn_config_t vn_config = config_defaults();

// Leaves the record usable, holding the defaults, rather than merely empty. No key stored as a
// heap string has a default in the table, so those pointers come back null: a second call frees
// nothing twice, and a record dropped after this call leaks no strings.
void vn_config_free(vn_config_t *config)
{
    free(config->dns);
    free(config->egress_interface);
    free(config->replay_state);
    free(config->replay_store);
    free(config->replay_store_password_file);
    vn_dest_list_clear(&config->destination_rules.deny);
    vn_dest_list_clear(&config->destination_rules.allow);
    // sodium_memzero is not optimised away, as a plain memset just before the memory is released
    // could be.
    sodium_memzero(config->psk, sizeof(config->psk));
    // user_count sizes the wipe, so it has to be read before the record is reset below. The
    // pointer is null while no user section has been read.
    if (config->users != nullptr)
        sodium_memzero(config->users, sizeof(vn_config_user) * config->user_count);
    free(config->users);
    *config = config_defaults();
}

// The caller owns what is later read into the returned record and releases it with vn_config_free.
// The strings are raw pointers, so assigning a record shares them, and just one of the copies may
// be freed.
vn_config_t vn_config_defaults()
{
    return config_defaults();
}

// Frees the strings of the global record, so a pointer read from vn_config.dns or its like before
// this call is dangling after it.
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
        // A bracketed host needs ':' straight after ']' and at least one character inside, so
        // "[]:443" and "[::1]443" are refused. Reading close[1] stays in bounds even when ']' ends
        // the text, since it then meets the terminator.
        if (!close || close[1] != ':' || close == text + 1)
            return -1;
        host = text + 1;
        host_len = static_cast<std::size_t>(close - host);
        port_text = close + 2;
    } else {
        // The last colon that has text on both sides, so "::1:443" splits after "::1".
        const char *colon = nullptr;
        // The bounds leave out a colon at either end, so ":443" and "host:" are refused. Writing i
        // + 1 < len instead of i < len - 1 avoids an unsigned wrap-around on an empty text.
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

    // strtol does not clear errno on success, so an old error would otherwise refuse a good port.
    // Text without digits yields 0, which the range test refuses.
    errno = 0;
    long port = strtol(port_text, nullptr, 10);
    if (errno != 0 || port < 1 || port > 65535)
        return -1;
    *port_out = static_cast<uint16_t>(port);
    return 0;
}

// Counts the CPUs the calling thread may run on, not those in the machine, so an affinity limit
// lowers the result. When the set cannot be read, for instance because the system has more CPUs
// than cpu_set_t can hold, the answer is 1, so a caller is not told zero.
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
    // strtoul accepts leading blanks and a sign, and turns "-1" into a huge value, so the first
    // character must be a digit. end must reach the terminator, which refuses "4x", and the range
    // is tested as unsigned long before the value is narrowed to 32 bits.
    if (errno != 0 || end == value || *end != '\0' || value[0] < '0' || value[0] > '9' || count < 1 ||
        count > VN_WORKERS_MAX)
        return -1;
    *out = static_cast<uint32_t>(count);
    return 0;
}

// A key given twice keeps its last value without leaking the first. value must not point into
// *field, which is gone by the time value is copied. free accepts the null of a field not set yet.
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

/* ---- Each key's reader: one for start-up, --check and a reload ---- */

template <typename T> static T &field(void *record, const vn_server_key &key)
{
    // The offset comes from the key's row and the caller vouches for the rest: record must be the
    // struct that row was written for, vn_config_t or vn_config_user, and T must be the member's
    // own type, such as uint32_t for a number.
    return *reinterpret_cast<T *>(static_cast<char *>(record) + key.field);
}

// Serves the comparisons, which work on vn_config_t. Rows of a user section must not come here,
// because their offsets count from the start of vn_config_user.
template <typename T> static const T &field(const vn_config_t &record, const vn_server_key &key)
{
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&record) + key.field);
}

static bool read_listen(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    char host[sizeof c->listen_host] = "";
    uint16_t port = 0;
    // The buffer starts empty, so a host found in it after a failure means the text could be split
    // and the port was at fault. That is how the two reports below are told apart.
    if (vn_parse_host_port(value, host, sizeof host, &port) != 0) {
        // Start-up keeps a host it could store, even when the port is bad.
        if (mode == VN_KEY_STARTUP && host[0] != '\0')
            memcpy(c->listen_host, host, sizeof host);
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR, "Parameter 'listen' should be like 0.0.0.0:3000");
        else if (host[0] != '\0')
            vn_config_problem("listen: port out of range in '%s' (1 to 65535)", value);
        else
            vn_config_problem("listen: '%s' is not ADDRESS:PORT or [IPV6-ADDRESS]:PORT", value);
        return false;
    }
    memcpy(c->listen_host, host, sizeof host);
    c->listen_port = port;
    return true;
}

static void strict_listen(const char *value)
{
    char host[100] = "";
    uint16_t port = 0;
    (void)vn_parse_host_port(value, host, sizeof(host), &port);
    // The port must be the rest of the value, which start-up does not insist on.
    const char *port_text = value[0] == '[' ? strchr(value, ']') + 2 : strrchr(value, ':') + 1;
    if (!all_digits(port_text)) {
        vn_config_problem("listen: the port '%s' is not a plain number", port_text);
        return;
    }
    struct sockaddr_storage addr;
    // The host is numeric if either parser takes it, so a problem needs both to fail. The results
    // are discarded, which lets one storage block serve both families.
    if (uv_ip4_addr(host, port, reinterpret_cast<struct sockaddr_in *>(&addr)) != 0 &&
        uv_ip6_addr(host, port, reinterpret_cast<struct sockaddr_in6 *>(&addr)) != 0)
        vn_config_problem("listen: '%s' is not a numeric IPv4 or IPv6 address", host);
}

// The server's key and a user's: both fields hold 255 characters.
static bool store_psk(char (&out)[256], const char *value, vn_key_mode mode)
{
    std::size_t len = strlen(value);
    // Start-up takes an empty key and then finds none; --check names it.
    if (mode == VN_KEY_CHECK) {
        if (len == 0)
            vn_config_problem("psk is empty");
        else if (len >= sizeof out)
            vn_config_problem("psk is longer than %zu characters", sizeof out - 1);
        vn_config_key_given(value);
    }
    // Unreachable through the loader (its lines are shorter), but a key is never cut short.
    if (len >= sizeof out) {
        // --check has already reported the length above, so it gets no second line here.
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR, "Parameter 'psk' is longer than %zu characters", sizeof out - 1);
        return false;
    }
    // len + 1 takes the terminator along; the refusal above keeps that to 256 bytes at most.
    memcpy(out, value, len + 1);
    return true;
}

static bool read_psk(void *record, const char *value, vn_key_mode mode)
{
    return store_psk(static_cast<vn_config_t *>(record)->psk, value, mode);
}

// Differs from read_psk in the record it is handed: a user row gets a vn_config_user, a server row
// a vn_config_t. The void pointer hides a mix-up from the type system, so the row's section has to
// match its reader.
static bool read_user_psk(void *record, const char *value, vn_key_mode mode)
{
    return store_psk(static_cast<vn_config_user *>(record)->psk, value, mode);
}

static constexpr vn_key_choice OBFS_WORDS[] = {
    {"off", VN_OBFS_OFF}, {"http", VN_OBFS_HTTP}, {"tls", VN_OBFS_TLS}};

// The obfs row is of the enum kind, yet vn_server_key_read prefers a row's own reader, so
// read_choice is not used for it. A refused word leaves the field at its earlier value.
static bool read_obfs(void *record, const char *value, vn_key_mode mode)
{
    const vn_key_choice *choice = vn_key_find_choice(OBFS_WORDS, value);
    if (choice == nullptr) {
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR, "Unknown obfs type: %s", value);
        else
            vn_config_problem("obfs: '%s' is not off, http or tls (lower case)", value);
        return false;
    }
    static_cast<vn_config_t *>(record)->obfs = static_cast<vn_obfs_type>(choice->value);
    return true;
}

static void strict_dns(const char *value)
{
    std::string text(value);
    size_t begin = 0;
    bool any = false;
    // The end itself is a valid start. For an empty value, or one ending in a comma, begin equals
    // the size, substr returns an empty item, and the loop stops because begin then moves past the
    // size.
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
            // An IPv6 address contains a colon and an IPv4 address does not, so the colon picks
            // the parser and the family named in the message.
            int family = word.find(':') != std::string::npos ? AF_INET6 : AF_INET;
            if (inet_pton(family, word.c_str(), buf) != 1)
                vn_config_problem("dns: '%s' is not an IPv%c address", word.c_str(),
                                  family == AF_INET6 ? '6' : '4');
            else if (b != std::string::npos && item.find_first_not_of(" \t", b) != std::string::npos)
                vn_config_problem("dns: text after the address '%s' is ignored; separate addresses with ','",
                                  word.c_str());
            // Set for a refused address too, so that a bad item is not also reported as no address
            // at all.
            any = true;
        }
        begin = comma + 1;
    }
    if (!any)
        vn_config_problem("dns: no address given");
}

// if_nametoindex asks the running system, so the verdict holds for the machine and the moment of
// the check: an interface that has yet to be created is reported as missing.
static void strict_egress_interface(const char *value)
{
    if (value[0] == '\0')
        vn_config_problem("egress-interface is empty");
    else if (if_nametoindex(value) == 0)
        vn_config_problem("egress-interface: no network interface named '%s'", value);
}

static bool read_metrics(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    // Parsed aside so that a bad value leaves metrics as they were.
    char host[sizeof c->metrics_host];
    uint16_t port = 0;
    if (vn_parse_host_port(value, host, sizeof host, &port) != 0) {
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR, "Parameter 'metrics' should be like 127.0.0.1:9100");
        else
            vn_config_problem("metrics: '%s' is not ADDRESS:PORT (port 1 to 65535); metrics stay off", value);
        return false;
    }
    memcpy(c->metrics_host, host, sizeof host);
    c->metrics_port = port;
    return true;
}

// read_metrics splits the text and checks the port but not the address, so it takes
// "localhost:9100"; the host is judged here. IPv6 is refused as well: "[::1]:9100" can be split
// but then fails uv_ip4_addr.
static void strict_metrics(const char *value)
{
    char host[100] = "";
    uint16_t port = 0;
    struct sockaddr_in addr;
    (void)vn_parse_host_port(value, host, sizeof(host), &port);
    if (uv_ip4_addr(host, port, &addr) != 0)
        vn_config_problem("metrics: '%s' is not a numeric IPv4 address; start-up would end", host);
    else if (vn_config_reader_sink() == VN_PROBLEMS_PRINT)
        vn_metrics_warn_if_exposed(TAG, host); // start-up warns where it opens the endpoint
}

// vn_parse_workers writes its output on success alone, so a bad value leaves the earlier count
// standing, which at start-up is the table's default of 1.
static bool read_workers(void *record, const char *value, vn_key_mode mode)
{
    if (vn_parse_workers(value, &static_cast<vn_config_t *>(record)->workers) == 0)
        return true;
    if (mode == VN_KEY_STARTUP)
        vn_log(TAG, VN_LOG_ERR, "Parameter 'workers' should be a number from 1 to %u or auto",
               VN_WORKERS_MAX);
    else
        vn_config_problem("workers: '%s' is not a number from 1 to %u or auto", value, VN_WORKERS_MAX);
    return false;
}

// A path that does not exist passes, since stat fails and the directory test is then skipped. stat
// follows links, so a link to a directory is reported like the directory itself.
static void strict_replay_state(const char *value)
{
    struct stat st;
    if (value[0] == '\0')
        vn_config_problem("replay-state is empty");
    else if (stat(value, &st) == 0 && S_ISDIR(st.st_mode))
        vn_config_problem("replay-state: '%s' is a directory, not a file", value);
}

// The value is never echoed: an operator who put a password in it must not
// find it in the log.
static bool read_replay_store(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    // Parsing serves to refuse a bad value early. The target is dropped and the record keeps the
    // text.
    vn_replay_store_target target;
    const char *why = nullptr;
    // Tested before parsing, so that a value in the style of password@host gets the hint about the
    // password file rather than the parser's reason.
    if (strchr(value, '@') != nullptr) {
        if (mode == VN_KEY_STARTUP)
            vn_log(
                TAG, VN_LOG_ERR,
                "Parameter 'replay-store': a password goes in replay-store-password-file, not in this line");
        else
            vn_config_problem(
                "replay-store: a password goes in replay-store-password-file, not in this line; "
                "the server does not start");
        // The flag stays set for the rest of the load: a later replay-store line that is good
        // fills replay_store but does not clear it.
        c->replay_store_bad = true;
        return false;
    }
    if (vn_replay_store_parse(value, &target, &why) != 0) {
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR, "Parameter 'replay-store': %s", why);
        else
            vn_config_problem("replay-store: %s; the server does not start", why);
        c->replay_store_bad = true;
        return false;
    }
    replace_owned(&c->replay_store, value);
    return true;
}

static void strict_replay_store_password_file(const char *value)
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

// The void pointer is what read_destinations passed along, the name of the key, which lets one
// callback serve both lists.
static void destination_refused_at_startup(void *key, const char *item, const char *reason)
{
    vn_log(TAG, VN_LOG_ERR, "Parameter '%s': '%s': %s", static_cast<const char *>(key), item, reason);
}

static void destination_problem(void *key, const char *item, const char *reason)
{
    vn_config_problem("%s: '%s': %s; the server does not start", static_cast<const char *>(key), item,
                      reason);
}

// A destination list that names something it cannot read is no list the
// operator meant: start-up refuses to serve rather than serve without rules.
static bool read_destinations(const char *name, const char *value, vn_dest_list *list, bool *bad,
                              vn_key_mode mode)
{
    // The callback reports the refused items one by one and the return value counts them, so a
    // single bad item makes the whole key bad. The const_cast merely fits the callback's void
    // pointer: both callbacks turn it back into a const string and only read it.
    size_t refused = vn_dest_list_parse(
        value, list, mode == VN_KEY_STARTUP ? destination_refused_at_startup : destination_problem,
        const_cast<char *>(name));
    if (refused == 0)
        return true;
    *bad = true;
    return false;
}

static bool read_deny_destinations(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    // The deny and allow lists share one flag, so a mistake in either marks the rules as a whole.
    return read_destinations("deny-destinations", value, &c->destination_rules.deny,
                             &c->destination_rules_bad, mode);
}

static bool read_allow_destinations(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    return read_destinations("allow-destinations", value, &c->destination_rules.allow,
                             &c->destination_rules_bad, mode);
}

// From the parser a mask of 0 means an unknown word; in the record it means that log-level was not
// given, which apply_log_level turns into a level of its own. The two do not clash, because a
// refused word returns before the field is written.
static bool read_log_level(void *record, const char *value, vn_key_mode mode)
{
    uint32_t mask = vn_log_parse_level(value);
    if (mask == 0) {
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR,
                   "Parameter 'log-level' should be error, warning, notify, info, verbose or trace");
        else
            vn_config_problem("log-level: '%s' is not error, warning, notify, info, verbose or trace", value);
        return false;
    }
    static_cast<vn_config_t *>(record)->log_mask = mask;
    return true;
}

// 10 GB/s: beyond what one server relays.
static constexpr uint64_t RATE_MAX = 10000000000ULL;

// A whole number of bytes per second, optionally followed by k, M or G
// (thousands, millions, billions). -1 when malformed or above RATE_MAX.
static int read_rate(const char *value, uint64_t *out)
{
    // strtoull would accept blanks and a sign, and "-1" would wrap to a huge number.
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
    // Steps over a single suffix letter. "5kM" then stops at 'M' and is refused, and so is "5 k",
    // where the character after the number is a space.
    if (scale != 1)
        end++;
    // Dividing the limit instead of multiplying n keeps the test itself from overflowing. For
    // "10G", RATE_MAX / 1000000000 is 10, so 10 passes and gives 10000000000, while "11G" is
    // refused. errno catches a number too long for 64 bits.
    if (*end != '\0' || errno != 0 || n > RATE_MAX / scale)
        return -1;
    *out = n * scale;
    return 0;
}

static bool read_user_rate(void *record, const char *value, vn_key_mode mode)
{
    if (read_rate(value, &static_cast<vn_config_user *>(record)->rate) == 0)
        return true;
    if (mode == VN_KEY_STARTUP)
        vn_log(TAG, VN_LOG_ERR,
               "Parameter 'rate' should be bytes per second, a whole number with an optional k, M or G");
    else
        vn_config_problem("rate: '%s' is not bytes per second from 0 to 10G (a whole number, optionally "
                          "followed by k, M or G)",
                          value);
    return false;
}

/* ---- The readers of the typed kinds ---- */

// Start-up reads a boolean by its first character alone; --check refuses the
// words start-up would read otherwise than they say (on, off, enabled).
static bool read_boolean(const vn_server_key &key, void *record, const char *value, vn_key_mode mode)
{
    // The empty value is tested first because strchr also finds the terminator, which would make
    // an empty value true. "on" begins with 'o' and so reads as false.
    field<bool>(record, key) = value[0] != '\0' && strchr("TtYy1", value[0]) != nullptr;
    if (mode == VN_KEY_CHECK) {
        static const char *const words[] = {"true", "false", "yes", "no", "1", "0"};
        bool known = false;
        for (const char *w : words)
            known = known || strcasecmp(value, w) == 0;
        if (!known)
            vn_config_problem("%s: '%s' is not true or false", key.name, value);
    }
    // No value is refused, not even one just reported: the field already holds what start-up would
    // make of it.
    return true;
}

static bool read_number(const vn_server_key &key, void *record, const char *value, vn_key_mode mode)
{
    if (vn_key_read_number(value, key.bounds, &field<uint32_t>(record, key)))
        return true;
    // Built for the messages alone. With the unit "seconds" the text reads "a whole number of
    // seconds from 0 to 86400"; a row without a unit drops the words.
    std::string unit = key.bounds.unit != nullptr ? std::string(" of ") + key.bounds.unit : "";
    if (mode == VN_KEY_STARTUP)
        vn_log(TAG, VN_LOG_ERR, "Parameter '%s' should be a whole number%s from %lu to %lu", key.name,
               unit.c_str(), key.bounds.low, key.bounds.high);
    else
        vn_config_problem("%s: '%s' is not a whole number%s from %lu to %lu", key.name, value, unit.c_str(),
                          key.bounds.low, key.bounds.high);
    return false;
}

static bool read_choice(const vn_server_key &key, void *record, const char *value, vn_key_mode mode)
{
    const vn_key_choice *choice = vn_key_find_choice(key.choices, value);
    if (choice != nullptr) {
        // Stored as a single byte, so the field behind an enum row that is read here has to be one
        // byte wide; a wider one would be only partly written.
        field<uint8_t>(record, key) = choice->value;
        return true;
    }
    std::string words = vn_key_choice_words(key.choices);
    if (mode == VN_KEY_STARTUP)
        vn_log(TAG, VN_LOG_ERR, "Parameter '%s' should be %s", key.name, words.c_str());
    else
        vn_config_problem("%s: '%s' is not %s", key.name, value, words.c_str());
    return false;
}

// Values enter a record through here in each mode. A row's own reader wins over its kind. Text is
// taken as it stands, even when empty, and left for the row's strict check to judge. False means
// the value was refused, though a reader may have kept part of it, as read_listen does with the
// host at start-up.
bool vn_server_key_read(const vn_server_key &key, void *record, const char *value, vn_key_mode mode)
{
    if (key.read != nullptr)
        return key.read(record, value, mode);
    switch (key.kind) {
    case VN_KEY_TEXT: replace_owned(&field<char *>(record, key), value); return true;
    case VN_KEY_NUMBER: return read_number(key, record, value, mode);
    case VN_KEY_BOOLEAN: return read_boolean(key, record, value, mode);
    case VN_KEY_ENUM: return read_choice(key, record, value, mode);
    case VN_KEY_CUSTOM: break; // a custom key always has its reader
    }
    return false;
}

void vn_server_key_check(const vn_server_key &key, const char *value)
{
    // Read into a record of its own, which is then dropped: --check sets nothing.
    bool taken;
    // A row's offset and its reader's cast fit one record type, so the section decides which kind
    // of scratch record is made.
    if (strcmp(key.section, VN_USER_SECTION_KEYS) == 0) {
        vn_config_user user{};
        taken = vn_server_key_read(key, &user, value, VN_KEY_CHECK);
        // The scratch user may hold a key. In the other branch vn_config_free does the wiping.
        sodium_memzero(&user, sizeof user);
    } else {
        vn_config_t aside = config_defaults();
        taken = vn_server_key_read(key, &aside, value, VN_KEY_CHECK);
        vn_config_free(&aside);
    }
    // A strict check may assume a value that the reader could take apart, so it is skipped once
    // the reader has refused; the reader has then named the problem already.
    if (taken && key.strict != nullptr)
        key.strict(value);
}

// Text keys compare as written, an absent one as empty.
static bool text_differs(const char *a, const char *b)
{
    // strcmp needs two real strings, while an unset text field is null. As a result, a key written
    // with no value and a key left out count as the same setting.
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") != 0;
}

// Compares parsed values, so a number or boolean spelled differently but read the same is no
// change. A custom row without its own comparison, such as psk or log-level, ends at the final
// false; such rows are live and have an apply function instead.
bool vn_server_key_differs(const vn_server_key &key, const vn_config_t &running, const vn_config_t &fresh)
{
    if (key.differs != nullptr)
        return key.differs(running, fresh);
    switch (key.kind) {
    case VN_KEY_TEXT: return text_differs(field<char *>(running, key), field<char *>(fresh, key));
    case VN_KEY_NUMBER: return field<uint32_t>(running, key) != field<uint32_t>(fresh, key);
    case VN_KEY_BOOLEAN: return field<bool>(running, key) != field<bool>(fresh, key);
    case VN_KEY_ENUM: return field<uint8_t>(running, key) != field<uint8_t>(fresh, key);
    case VN_KEY_CUSTOM: break; // a custom restart key always has its comparison
    }
    return false;
}

/* ---- What a reload puts into effect ---- */

// Once set, tunnels and flows opened with the server's one key of before are
// revoked too; it stays set, since no new ones open after the change.
static std::atomic<bool> revoke_keyless{false};

// Run on every loop after a reload revoked keys: closes what they hold open.
static void revoke_on_loop(void *)
{
    bool keyless = revoke_keyless.load(std::memory_order_acquire);
    size_t tunnels = vn_server_tunnels_revoke(keyless);
    size_t flows = vn_quic_proxy_revoke(keyless);
    // Logs the counts of this one run, so a reload may produce several such lines, and a run that
    // closed nothing stays silent.
    if (tunnels + flows != 0)
        vn_log(TAG, VN_LOG_NOTIFY, "Closed %zu tunnels and %zu QUIC flows whose key was revoked", tunnels,
               flows);
}

// The users of `fresh` and the top-level key. Without user sections before
// and after and with the same top-level key nothing changes (not a line
// more); otherwise the keys are found through the users' key table from now
// on, and whoever holds a key that is gone is closed on every loop.
static void apply_users(vn_config_t &fresh)
{
    // Taken before the key table is set up below, since afterwards it would no longer tell how
    // keys were found until now.
    bool had_users = vn_users_active();
    // The comparison needs the settings still in force, so this function has to run before
    // vn_config takes over the values of fresh.
    bool key_changed = strcmp(fresh.psk, vn_config.psk) != 0;
    if (!had_users && fresh.user_count == 0 && !key_changed)
        return;
    size_t revoked = 0;
    // vn_users_setup adds the top-level key by itself when there are users, so just the branch
    // without users has to build an entry for it.
    if (fresh.user_count > 0) {
        revoked = vn_users_setup(&fresh);
    } else {
        // The top-level key alone, through the table: the one key of start-up
        // is read by every worker and cannot change under them.
        vn_user_spec only{VN_USER_TOP_LEVEL_NAME, fresh.psk, 0, 0};
        revoked = vn_users_configure(&only, 1);
    }
    bool keyless = !had_users && key_changed;
    // Stored before the post, so that a loop running the callback sees it; the acquire load in
    // revoke_on_loop pairs with this release.
    if (keyless)
        revoke_keyless.store(true, std::memory_order_release);
    // When no key has gone, as after adding a user, there is nothing to close and the loops are
    // left alone.
    if (revoked == 0 && !keyless)
        return;
    vn_log(TAG, VN_LOG_NOTIFY, "Keys revoked: %zu user%s%s", revoked, revoked == 1 ? "" : "s",
           keyless ? ", and the top-level psk of before" : "");
    vn_loops_post(revoke_on_loop, nullptr);
}

// The destination rules of `fresh`, when they differ, swapped in whole: the
// workers trade the set they check against for the new one at their next check.
static void apply_rules(vn_config_t &fresh)
{
    // Counted before the swap, so that the log line does not depend on what the swap leaves behind
    // in fresh.
    size_t denied = fresh.destination_rules.deny.count;
    size_t allowed = fresh.destination_rules.allow.count;
    if (!vn_dest_rules_swap(&fresh.destination_rules))
        return;
    if (denied != 0)
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: %zu blocks denied, %zu allowed", denied, allowed);
    else
        vn_log(TAG, VN_LOG_NOTIFY, "Destination rules: none");
}

void vn_config_apply_budgets(const vn_config_t &config)
{
    // Starting from the guard's defaults gives a defined value to a limit that has no key. The
    // three fields are set together, which is why the three budget keys can share one apply
    // function and it does not matter which of them changed.
    vn_source_guard_limits limits = VN_SOURCE_GUARD_DEFAULTS;
    limits.failure_rate = config.auth_failure_rate;
    limits.failure_burst = config.auth_failure_burst;
    limits.max_pending = config.max_pending_per_source;
    vn_source_guard_configure(limits);
}

static void apply_budgets(vn_config_t &fresh)
{
    vn_config_apply_budgets(fresh);
}

// Unless -l fixed the level for the process.
static void apply_log_level(vn_config_t &fresh)
{
    if (vn_log_level_from_command_line())
        return;
    // A log-level line removed from the file leaves 0 in fresh, so a reload goes back to errors,
    // warnings and notices instead of keeping the last level.
    uint32_t mask = fresh.log_mask != 0 ? fresh.log_mask : VN_LOG_ERR | VN_LOG_WARN | VN_LOG_NOTIFY;
    // Leaving early on an equal mask keeps a reload that changed something else from logging a
    // level line.
    if (mask == vn_log_mask.load(std::memory_order_relaxed))
        return;
    vn_log_set_mask(mask);
    // Said at NOTIFY, which every level but error and warning shows.
    vn_log(TAG, VN_LOG_NOTIFY, "Log level: %s", vn_log_level_word(mask));
}

// A numeric address: a probe is handed over at once, with no lookup to wait for.
static bool fallback_address(const char *value, char *host, size_t host_size, uint16_t *port)
{
    sockaddr_in in4;
    sockaddr_in6 in6;
    // The order matters: the split fills host and *port before the address parsers use them, and
    // IPv6 is tried once IPv4 has failed. "localhost:8080" can be split but fails both parsers, so
    // it is refused.
    return vn_parse_host_port(value, host, host_size, port) == 0 &&
           (uv_ip4_addr(host, *port, &in4) == 0 || uv_ip6_addr(host, *port, &in6) == 0);
}

// Unlike read_listen, this keeps nothing of a refused value at start-up: host and port are copied
// once both have passed, so without a good line the host stays empty and the port 0.
static bool read_fallback(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    char host[sizeof c->fallback_host] = "";
    uint16_t port = 0;
    if (!fallback_address(value, host, sizeof host, &port)) {
        if (mode == VN_KEY_STARTUP)
            vn_log(TAG, VN_LOG_ERR, "Parameter 'fallback' should be like 127.0.0.1:8080 or [::1]:8443");
        else
            vn_config_problem(
                "fallback: '%s' is not a numeric ADDRESS:PORT (port 1 to 65535); probes would be "
                "closed",
                value);
        return false;
    }
    memcpy(c->fallback_host, host, sizeof host);
    c->fallback_port = port;
    return true;
}

// Begins at 1 because 0 in max_probes stands for auto; a written 0 is refused rather than taken as
// auto.
static constexpr vn_key_bounds MAX_PROBES_BOUNDS = {1, 1000000, 1, nullptr};

static bool read_max_probes(void *record, const char *value, vn_key_mode mode)
{
    auto *c = static_cast<vn_config_t *>(record);
    if (strcmp(value, "auto") == 0) {
        c->max_probes = 0;
        return true;
    }
    if (vn_key_read_number(value, MAX_PROBES_BOUNDS, &c->max_probes))
        return true;
    if (mode == VN_KEY_STARTUP)
        vn_log(TAG, VN_LOG_ERR, "Parameter 'max-probes' should be a whole number from %lu to %lu, or auto",
               MAX_PROBES_BOUNDS.low, MAX_PROBES_BOUNDS.high);
    else
        vn_config_problem("max-probes: '%s' is not a whole number from %lu to %lu, or auto", value,
                          MAX_PROBES_BOUNDS.low, MAX_PROBES_BOUNDS.high);
    return false;
}

static constexpr vn_key_choice AUTH_FAILURE_WORDS[] = {{"close", VN_AUTH_FAILURE_CLOSE},
                                                       {"drain", VN_AUTH_FAILURE_DRAIN}};

/* ---- The table ---- */

// The operands of the restart keys' comparisons (captureless lambdas, so
// they fit the table's function pointer).
using running_or_fresh = const vn_config_t &;

static constexpr uint8_t REQUIRED = VN_KEY_REQUIRED;
static constexpr uint8_t RESTART = VN_KEY_RESTART;
static constexpr uint8_t LENIENT = VN_KEY_LENIENT;
static constexpr uint8_t SECRET = VN_KEY_SECRET;

static constexpr const char *SERVER = VN_SERVER_SECTION;
static constexpr const char *USER = VN_USER_SECTION_KEYS;

// The source guard's budgets: whole numbers up to a million.
static constexpr unsigned long GUARD_LIMIT_MAX = 1000000;
// A day is far beyond any service manager's stop timeout.
static constexpr unsigned long SHUTDOWN_GRACE_MAX = 86400;
// Beyond a minute a question is no longer worth a client's wait.
static constexpr unsigned long STORE_TIMEOUT_MAX_MS = 60000;
// A week of salts is far more than any store should hold.
static constexpr unsigned long STORE_WINDOW_MAX_S = 604800;
static constexpr unsigned long MAX_TUNNELS_MAX = 1000000;

static constexpr vn_key_choice STORE_FAILURE_WORDS[] = {{"open", VN_REPLAY_STORE_FAIL_OPEN},
                                                        {"closed", VN_REPLAY_STORE_FAIL_CLOSED}};

// Rules the rows keep: a RESTART row has no apply function and a row without that flag has one; a
// custom row has a reader, and a custom RESTART row also a differs function, because its kind does
// not tell how to compare it. field may be left out where the functions name the member
// themselves. psk stands here twice, told apart by section. Defaults are text for the row's own
// reader, so they must be values that reader takes.
static const vn_server_key SERVER_KEYS[] = {
    {.name = "listen",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = RESTART | LENIENT,
     .default_value = "0.0.0.0:7177",
     .read = read_listen,
     .strict = strict_listen,
     .differs =
         [](running_or_fresh a, running_or_fresh b) {
             return strcmp(a.listen_host, b.listen_host) != 0 || a.listen_port != b.listen_port;
         }},
    {.name = "psk",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = REQUIRED | LENIENT | SECRET,
     .read = read_psk,
     .apply = apply_users},
    {.name = "ipv6",
     .section = SERVER,
     .kind = VN_KEY_BOOLEAN,
     .flags = RESTART | LENIENT,
     .default_value = "false",
     .field = offsetof(vn_config_t, ipv6)},
    {.name = "obfs",
     .section = SERVER,
     .kind = VN_KEY_ENUM,
     .flags = RESTART,
     .default_value = "off",
     .field = offsetof(vn_config_t, obfs),
     .choices = OBFS_WORDS,
     .read = read_obfs},
    {.name = "dns",
     .section = SERVER,
     .kind = VN_KEY_TEXT,
     .flags = RESTART | LENIENT,
     .field = offsetof(vn_config_t, dns),
     .strict = strict_dns},
    {.name = "egress-interface",
     .section = SERVER,
     .kind = VN_KEY_TEXT,
     .flags = RESTART | LENIENT,
     .field = offsetof(vn_config_t, egress_interface),
     .strict = strict_egress_interface},
    {.name = "metrics",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = RESTART | LENIENT,
     .read = read_metrics,
     .strict = strict_metrics,
     .differs =
         [](running_or_fresh a, running_or_fresh b) {
             // strcmp stops at the terminator. Bytes after it in metrics_host carry no meaning and
             // may differ between two records with the same host, so the arrays must not be
             // compared whole.
             return strcmp(a.metrics_host, b.metrics_host) != 0 || a.metrics_port != b.metrics_port;
         }},
    {.name = "workers",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = RESTART,
     .default_value = "1",
     .read = read_workers,
     .differs = [](running_or_fresh a, running_or_fresh b) { return a.workers != b.workers; }},
    {.name = "auth-failure-rate",
     .section = SERVER,
     .kind = VN_KEY_NUMBER,
     .default_value = "16",
     .field = offsetof(vn_config_t, auth_failure_rate),
     .bounds = {0, GUARD_LIMIT_MAX, 1, nullptr},
     .apply = apply_budgets},
    {.name = "auth-failure-burst",
     .section = SERVER,
     .kind = VN_KEY_NUMBER,
     .default_value = "64",
     .field = offsetof(vn_config_t, auth_failure_burst),
     .bounds = {1, GUARD_LIMIT_MAX, 1, nullptr},
     .apply = apply_budgets},
    {.name = "max-pending-per-source",
     .section = SERVER,
     .kind = VN_KEY_NUMBER,
     .default_value = "256",
     .field = offsetof(vn_config_t, max_pending_per_source),
     .bounds = {0, GUARD_LIMIT_MAX, 1, nullptr},
     .apply = apply_budgets},
    {.name = "on-auth-failure",
     .section = SERVER,
     .kind = VN_KEY_ENUM,
     .flags = RESTART,
     .default_value = "close",
     .field = offsetof(vn_config_t, on_auth_failure),
     .choices = AUTH_FAILURE_WORDS},
    {.name = "fallback",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = RESTART,
     .read = read_fallback,
     .differs =
         [](running_or_fresh a, running_or_fresh b) {
             // A record without a fallback has an empty host and port 0, so adding or removing the
             // line shows up as a difference too.
             return strcmp(a.fallback_host, b.fallback_host) != 0 || a.fallback_port != b.fallback_port;
         }},
    {.name = "max-probes",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = RESTART,
     .default_value = "auto",
     .read = read_max_probes,
     .differs = [](running_or_fresh a, running_or_fresh b) { return a.max_probes != b.max_probes; }},
    {.name = "replay-state",
     .section = SERVER,
     .kind = VN_KEY_TEXT,
     .flags = RESTART | LENIENT,
     .field = offsetof(vn_config_t, replay_state),
     .strict = strict_replay_state},
    {.name = "shutdown-grace",
     .section = SERVER,
     .kind = VN_KEY_NUMBER,
     .flags = RESTART,
     .default_value = "0",
     .field = offsetof(vn_config_t, shutdown_grace),
     .bounds = {0, SHUTDOWN_GRACE_MAX, 1, "seconds"}},
    {.name = "replay-store",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .flags = RESTART | SECRET,
     .field = offsetof(vn_config_t, replay_store),
     .read = read_replay_store,
     .differs = [](running_or_fresh a,
                   running_or_fresh b) { return text_differs(a.replay_store, b.replay_store); }},
    {.name = "replay-store-password-file",
     .section = SERVER,
     .kind = VN_KEY_TEXT,
     .flags = RESTART | LENIENT,
     .field = offsetof(vn_config_t, replay_store_password_file),
     .strict = strict_replay_store_password_file},
    {.name = "replay-store-timeout",
     .section = SERVER,
     .kind = VN_KEY_NUMBER,
     .flags = RESTART,
     .default_value = "300",
     .field = offsetof(vn_config_t, replay_store_timeout),
     .bounds = {1, STORE_TIMEOUT_MAX_MS, 1, "milliseconds"}},
    {.name = "replay-store-window",
     .section = SERVER,
     .kind = VN_KEY_NUMBER,
     .flags = RESTART,
     .default_value = "3600",
     .field = offsetof(vn_config_t, replay_store_window),
     .bounds = {1, STORE_WINDOW_MAX_S, 1, "seconds"}},
    {.name = "replay-store-failure",
     .section = SERVER,
     .kind = VN_KEY_ENUM,
     .flags = RESTART,
     .default_value = "open",
     .field = offsetof(vn_config_t, replay_store_failure),
     .choices = STORE_FAILURE_WORDS},
    {.name = "deny-destinations",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .read = read_deny_destinations,
     .apply = apply_rules},
    {.name = "allow-destinations",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .read = read_allow_destinations,
     .apply = apply_rules},
    {.name = "log-level",
     .section = SERVER,
     .kind = VN_KEY_CUSTOM,
     .read = read_log_level,
     .apply = apply_log_level},
    // The keys of a [user NAME] section: their fields are those of vn_config_user.
    {.name = "psk",
     .section = USER,
     .kind = VN_KEY_CUSTOM,
     .flags = REQUIRED | LENIENT | SECRET,
     .read = read_user_psk,
     .apply = apply_users},
    {.name = "enabled",
     .section = USER,
     .kind = VN_KEY_BOOLEAN,
     .flags = LENIENT,
     .default_value = "true",
     .field = offsetof(vn_config_user, enabled),
     .apply = apply_users},
    {.name = "max-tunnels",
     .section = USER,
     .kind = VN_KEY_NUMBER,
     .default_value = "0",
     .field = offsetof(vn_config_user, max_tunnels),
     .bounds = {0, MAX_TUNNELS_MAX, 1, nullptr},
     .apply = apply_users},
    {.name = "rate",
     .section = USER,
     .kind = VN_KEY_CUSTOM,
     .default_value = "0",
     .read = read_user_rate,
     .apply = apply_users},
};

// A view of the static table, valid for the life of the process and in the order written above.
std::span<const vn_server_key> vn_server_keys()
{
    return SERVER_KEYS;
}

// Name and section both have to match, because a name alone is not unique. For a user's key the
// section is the constant VN_USER_SECTION_KEYS, not the header as written, so the caller
// translates "user alice" first. Case counts in both.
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

// section_user counts on the length limit when it copies the name into the record. Spelling out
// the ASCII ranges keeps the outcome independent of the locale and refuses the bytes of non-ASCII
// letters.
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

// Null means the header is no user section; an empty string means it is one without a name. "user
// alice" gives "alice" however many spaces stand between, "user " gives an empty name that
// section_user refuses, and "users" gives null. The result points into section and lives no longer
// than it.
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
    // Searched before the name and the count are tested, so further keys of the last permitted
    // user still find their record when the list is full. Two headers with the same name fill one
    // record.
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
        // Set for each refused key, logged or not. vn_config_users_loaded later turns it into a
        // failed result.
        c->users_bad = true;
        return nullptr;
    }
    // The array grows by one and moves, so an earlier pointer to a user is stale after this;
    // vn_config_handler therefore asks for the record anew at each key. calloc zeroes the new
    // slot, and a psk still empty at the end marks a user whose section gave none.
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
    // Defaults go in when the record is made, before the key that caused it is read, so they
    // cannot overwrite a value from the file.
    for (const vn_server_key &key : SERVER_KEYS)
        if (strcmp(key.section, VN_USER_SECTION_KEYS) == 0 && key.default_value != nullptr)
            (void)vn_server_key_read(key, user, key.default_value, VN_KEY_STARTUP);
    return user;
}

// Returns 0 for a value that was refused and 1 for one that was taken or passed over. A key or
// section the table does not know counts as passed over and is not logged here. A null user
// selects the global record.
int vn_config_handler(void *user, const char *section, const char *name, const char *value)
{
    auto *config = user != nullptr ? static_cast<vn_config_t *>(user) : &vn_config;
    if (const char *user_name = vn_user_section_name(section)) {
        // Comes before the test for an unknown key, so a section whose sole key is unknown still
        // makes a user, who is then reported for having no psk instead of vanishing.
        vn_config_user *section_of = section_user(config, user_name);
        const vn_server_key *key = vn_server_key_find_in(VN_USER_SECTION_KEYS, name);
        if (!section_of || !key)
            return 1;
        if (vn_server_key_read(*key, section_of, value, VN_KEY_STARTUP))
            return 1;
        // A user setting the operator wrote and the server cannot read is not
        // left at its default.
        config->users_bad = true;
        return 0;
    }
    const vn_server_key *key = vn_server_key_find(name);
    // The lookup searches the server section whatever the header says, so a known name under some
    // other header is stopped here.
    if (!key || strcmp(section, key->section) != 0)
        return 1;
    return vn_server_key_read(*key, config, value, VN_KEY_STARTUP) ? 1 : 0;
}

// Has to wait for the end of the file, because the top-level psk may follow the user sections. It
// goes on after a problem so that one run logs the others too, and it compares disabled users as
// well. -1 also stands for a mistake noted in users_bad while reading.
int vn_config_users_loaded(const vn_config_t *config)
{
    const vn_config_t &c = *config;
    bool bad = c.users_bad;
    for (uint32_t i = 0; i < c.user_count; i++) {
        if (c.users[i].psk[0] == '\0') {
            vn_log(TAG, VN_LOG_ERR, "Section [user %s] has no psk", c.users[i].name);
            bad = true;
            // Skips the comparisons, where an empty key would match an absent top-level psk or an
            // earlier user without one.
            continue;
        }
        if (strcmp(c.users[i].psk, c.psk) == 0) {
            vn_log(TAG, VN_LOG_ERR, "User '%s' has the same psk as [velnor-server]", c.users[i].name);
            bad = true;
        }
        // Compares each pair once: with three users, 1 with 0, then 2 with 0 and 2 with 1. Users
        // are found by their key, so a key has to belong to one of them.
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
    // Zeroed first, so a key without a default leaves null, 0 or an empty string. vn_config_free
    // and text_differs rely on those nulls.
    vn_config_t c{};
    strcpy(c.config_path, "velnor-server.conf");
    // User rows are left out because their readers expect a vn_config_user; section_user reads
    // their defaults.
    for (const vn_server_key &key : SERVER_KEYS)
        if (strcmp(key.section, VN_SERVER_SECTION) == 0 && key.default_value != nullptr)
            (void)vn_server_key_read(key, &c, key.default_value, VN_KEY_STARTUP);
    return c;
}

vn_resolver_settings vn_config_resolver_settings()
{
    // The two strings are null when their keys were not given.
    return vn_resolver_settings{vn_config.dns, vn_config.egress_interface, vn_config.ipv6};
}

size_t vn_users_setup(const vn_config_t *config)
{
    // Without user sections the table is cleared rather than filled with the top-level key;
    // apply_users makes that entry itself when a reload needs it.
    if (config->user_count == 0) {
        vn_users_clear();
        return 0;
    }
    // One slot more than there are users, for the top-level key. With three users, one of them
    // disabled, and a top-level psk, 4 slots are made and 3 filled.
    auto *specs = static_cast<vn_user_spec *>(calloc(config->user_count + 1, sizeof(vn_user_spec)));
    size_t count = 0;
    if (config->psk[0] != '\0')
        specs[count++] = vn_user_spec{VN_USER_TOP_LEVEL_NAME, config->psk, 0, 0};
    uint32_t disabled = 0;
    for (uint32_t i = 0; i < config->user_count; i++) {
        const vn_config_user &u = config->users[i];
        // A disabled user gets no entry, so to the key table disabling someone on a reload looks
        // the same as removing the section.
        if (u.enabled)
            specs[count++] = vn_user_spec{u.name, u.psk, u.max_tunnels, u.rate};
        else
            disabled++;
    }
    // The array is freed right after this call, so the table must not hold on to it.
    size_t revoked = vn_users_configure(specs, count);
    free(specs);
    vn_log(TAG, VN_LOG_NOTIFY, "Users: %u (%u disabled)%s", config->user_count, disabled,
           config->psk[0] != '\0' ? ", and the top-level psk" : "");
    return revoked;
}
