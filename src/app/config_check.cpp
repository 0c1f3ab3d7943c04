// The server's --check: its file read strictly, every value judged by the
// check of its key's table entry (app/config.h).
#include "app/config_check.h"

#include "app/config.h"

#include <array>
#include <cstring>
#include <map>
#include <sodium.h>
#include <string>
#include <vector>

// What the server's file has set so far, to judge the file as a whole.
static struct {
    std::vector<int> key_lines; // first line of each key of the table, for repeated keys
    std::vector<bool> key_set;  // a non-empty value was given
    // Per user section: the first line of each of its keys (by table index).
    std::map<std::string, std::map<size_t, int>> user_lines;
    // Keys are compared by a digest, so that no copy of one stays behind.
    using digest = std::array<uint8_t, crypto_generichash_BYTES>;
    // Holds only users whose latest psk value is not empty; a user in user_lines but not here has
    // no key.
    std::map<std::string, digest> user_keys; // user name -> digest of its psk
    digest server_key;
    bool server_key_set;
} server_seen;

// Unkeyed hash of the text without its terminating NUL. Equal keys give equal digests, so digests
// can be compared and used as map keys in place of the key text.
static decltype(server_seen.server_key) key_digest(const char *key)
{
    decltype(server_seen.server_key) d{};
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char *>(key), strlen(key), nullptr,
                       0);
    return d;
}

static void check_user_key(const char *section, const char *user, const char *name, const char *value)
{
    // Returning before user_lines is touched keeps a badly named section out of the user count and
    // the missing-psk check in check_server_file.
    if (!vn_user_name_valid(user)) {
        vn_config_problem("[%s]: a user name is 1 to %zu letters, digits, '-', '_' or '.'; the server does "
                          "not start",
                          section, VN_USER_NAME_MAX);
        return;
    }
    const vn_server_key *key = vn_server_key_find_in(VN_USER_SECTION_KEYS, name);
    if (!key) {
        vn_config_problem(
            "unknown key '%s' in [%s] (a user section takes psk, enabled, max-tunnels and rate)", name,
            section);
        return;
    }
    // The subtraction gives a table index only because the entry found is an element of the
    // vn_server_keys() array itself.
    auto index = static_cast<size_t>(key - vn_server_keys().data());
    // Creates the user's entry on its first known key, whichever that is, so a section with only
    // "enabled" is still found to lack a psk at the end.
    auto &lines = server_seen.user_lines[user];
    if (lines.count(index) != 0)
        vn_config_problem("'%s' is given again in [%s] (first on line %d); the later value wins", name,
                          section, lines[index]);
    else
        lines[index] = vn_config_problem_line();
    if (strcmp(name, "psk") == 0) {
        // The later value wins, even an empty one: "psk = a" followed by "psk =" leaves the user
        // without a key.
        if (value[0] != '\0')
            server_seen.user_keys[user] = key_digest(value);
        else
            server_seen.user_keys.erase(user);
    }
    vn_server_key_check(*key, value);
}

static void check_server_key(const char *section, const char *name, const char *value)
{
    // Must come before the section comparison below, which would report user sections as outside
    // the server's own.
    if (const char *user = vn_user_section_name(section)) {
        check_user_key(section, user, name, value);
        return;
    }
    if (strcmp(section, VN_SERVER_SECTION) != 0) {
        vn_config_problem("'%s' is outside the [%s] section (%s)", name, VN_SERVER_SECTION,
                          section[0] ? section : "before any section");
        return;
    }
    const vn_server_key *key = vn_server_key_find(name);
    if (!key) {
        vn_config_problem("unknown key '%s'", name);
        return;
    }
    auto index = static_cast<size_t>(key - vn_server_keys().data());
    if (server_seen.key_lines[index] != 0)
        vn_config_problem("'%s' is given again (first on line %d); the later value wins", name,
                          server_seen.key_lines[index]);
    else
        server_seen.key_lines[index] = vn_config_problem_line();
    // Overwritten at each occurrence, so a required key whose last value is empty counts as
    // missing.
    server_seen.key_set[index] = value[0] != '\0';
    if (strcmp(name, "psk") == 0) {
        server_seen.server_key_set = value[0] != '\0';
        server_seen.server_key = key_digest(value);
    }
    vn_server_key_check(*key, value);
}

// Judges what no single line can show: missing required keys, too many users, and users without a
// key or sharing one.
static void check_server_file()
{
    std::span<const vn_server_key> keys = vn_server_keys();
    bool has_users = !server_seen.user_lines.empty();
    for (size_t i = 0; i < keys.size(); i++) {
        // Required keys of user sections are passed over here, since key_set records only
        // top-level keys; the loop over users below looks for their psk.
        if ((keys[i].flags & VN_KEY_REQUIRED) == 0 || strcmp(keys[i].section, VN_SERVER_SECTION) != 0 ||
            server_seen.key_set[i])
            continue;
        // Users bring keys of their own; the top-level one may go.
        if (has_users && strcmp(keys[i].name, "psk") == 0)
            continue;
        vn_config_problem("%s is missing; the server does not start without it", keys[i].name);
    }
    if (server_seen.user_lines.size() > VN_USERS_MAX)
        vn_config_problem("more than %u user sections; the server does not start", VN_USERS_MAX);
    std::map<decltype(server_seen.server_key), std::string> holders;
    if (server_seen.server_key_set)
        holders[server_seen.server_key] = "[velnor-server]";
    for (const auto &[user, lines] : server_seen.user_lines) {
        if (!vn_user_name_valid(user.c_str()))
            continue;
        auto key = server_seen.user_keys.find(user);
        if (key == server_seen.user_keys.end()) {
            vn_config_problem("[user %s] has no psk; the server does not start", user.c_str());
            continue;
        }
        // emplace leaves an existing entry alone and returns it, so each duplicate is reported
        // against the first holder. The top-level key was entered first, then users come in name
        // order, not file order.
        auto [held, fresh] = holders.emplace(key->second, "[user " + user + "]");
        if (!fresh)
            vn_config_problem("[user %s] has the same psk as %s; the server could not tell them apart",
                              user.c_str(), held->second.c_str());
    }
}

static int read_server_file(const char *path, vn_problem_sink sink)
{
    // The state is static and outlives a reading, so it is reset here; otherwise a second reading,
    // as on a reload, would report keys as repeated. Both vectors need the table's size before
    // check_server_key indexes them.
    server_seen.key_lines.assign(vn_server_keys().size(), 0);
    server_seen.key_set.assign(vn_server_keys().size(), false);
    server_seen.user_lines.clear();
    server_seen.user_keys.clear();
    server_seen.server_key_set = false;
    // The two callbacks take no context argument, which is why they share server_seen and readings
    // must not overlap.
    vn_strict_ini ini{path, VN_SERVER_SECTION, "server_main", sink, check_server_key, check_server_file, 0,
                      false};
    int problems = vn_ini_read_strict(&ini);
    sodium_memzero(&server_seen.server_key, sizeof server_seen.server_key);
    server_seen.user_keys.clear();
    return problems;
}

// The three entry points differ in the sink that receives the problems; only this one turns the
// count into a verdict.
int vn_server_config_check(const char *path)
{
    return vn_config_check_verdict(path, read_server_file(path, VN_PROBLEMS_PRINT));
}

int vn_server_config_warn(const char *path)
{
    return read_server_file(path, VN_PROBLEMS_WARN);
}

// vn_reload calls this first, and any count above 0 keeps it from reading the file into its fresh
// record.
int vn_server_config_errors(const char *path)
{
    return read_server_file(path, VN_PROBLEMS_LOG);
}
