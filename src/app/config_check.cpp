// The server's --check: its file read strictly, every value judged by the
// check of its key's table entry (app/config.h).
#include "app/config_check.h"

#include "app/config.h"

#include <cstring>
#include <vector>

// What the server's file has set so far, to judge the file as a whole.
static struct {
    std::vector<int> key_lines; // first line of each key of the table, for repeated keys
    std::vector<bool> key_set;  // a non-empty value was given
} server_seen;

static void check_server_key(const char *section, const char *name, const char *value)
{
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
    server_seen.key_set[index] = value[0] != '\0';
    key->check(value);
}

static void check_server_file()
{
    std::span<const vn_server_key> keys = vn_server_keys();
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i].required && !server_seen.key_set[i])
            vn_config_problem("%s is missing; the server does not start without it", keys[i].name);
}

static int read_server_file(const char *path, vn_problem_sink sink)
{
    server_seen.key_lines.assign(vn_server_keys().size(), 0);
    server_seen.key_set.assign(vn_server_keys().size(), false);
    vn_strict_ini ini{path, VN_SERVER_SECTION, "server_main", sink, check_server_key, check_server_file, 0,
                      false};
    return vn_ini_read_strict(&ini);
}

int vn_server_config_check(const char *path)
{
    return vn_config_check_verdict(path, read_server_file(path, VN_PROBLEMS_PRINT));
}

int vn_server_config_warn(const char *path)
{
    return read_server_file(path, VN_PROBLEMS_WARN);
}

int vn_server_config_errors(const char *path)
{
    return read_server_file(path, VN_PROBLEMS_LOG);
}
