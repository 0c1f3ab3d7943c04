// Command-line options on argtable.
#include "app/command_line.h"

#include "app/config.h"
#include "app/share.h"
#include "common/log.h"
#include "common/options.h"

#include <cstdio>
#include <cstring>

// Turns argv into one int: negative sentinels tell the caller which job to do next, and values
// from 0 up are exit statuses. Values the job needs travel separately, through the globals
// vn_config, vn_share and vn_share_add_user_name. The shared option helpers run before and after
// the server's own options, and either can end the process by returning 0 or more.
static constexpr const char *TAG = "server_main";

int vn_command_line(int argc, char **argv)
{
    vn_common_options o = vn_common_options_new();
    struct arg_lit *wizard = arg_litn(nullptr, "wizard", 0, 1, "use wizard to create a new server config");
    struct arg_lit *systemd = arg_litn(nullptr, "systemd", 0, 1, "use systemd socket activation");
    struct arg_str *client_config =
        arg_strn(nullptr, "client-config", "NAME", 0, 1, "print the client configuration of user NAME");
    struct arg_str *address = arg_strn(nullptr, "address", "HOST", 0, 1,
                                       "with --client-config: the host clients reach the server at");
    struct arg_lit *uri =
        arg_litn(nullptr, "uri", 0, 1, "with --client-config: print it as one velnor:// URI");
    struct arg_lit *qr = arg_litn(nullptr, "qr", 0, 1, "with --client-config: draw the URI as a QR code");
    struct arg_str *add_user =
        arg_strn(nullptr, "add-user", "NAME", 0, 1, "add user NAME with a new random key to the config file");
    // o.end must stay last, because argtable walks the table until it meets that entry. A new
    // option has to be added here to be parsed and freed.
    void *table[] = {o.help,  o.version, o.license, wizard,   systemd,    o.check,  client_config,
                     address, uri,       qr,        add_user, o.loglevel, o.config, o.end};
    // The usage line stays as it was before --check existed; the glossary lists it.
    void *syntax_table[] = {o.help, o.version, o.license, wizard, systemd, o.loglevel, o.config, o.end};
    constexpr size_t table_size = sizeof(table) / sizeof(table[0]);

    // A constructor that ran out of memory leaves a null entry, which arg_parse would dereference.
    if (arg_nullcheck(table) != 0) {
        arg_freetable(table, table_size);
        vn_log(TAG, VN_LOG_ERR, "Out of memory");
        return 1;
    }
    // Errors are only counted here and reported by the late step, so --help still works beside a
    // bad argument.
    int errors = arg_parse(argc, argv, table);
    int result = vn_common_options_early(o, table, syntax_table, argv[0], "An encrypted proxy service.\n");
    if (result < 0) {
        result = VN_COMMAND_LINE_CONTINUE;
        if (o.config->count > 0) {
            const char *path = o.config->filename[0];
            // The comparison is >= because strcpy also writes the terminating zero: the longest
            // accepted path is one character shorter than the array.
            if (strlen(path) >= sizeof(vn_config.config_path)) {
                vn_log(TAG, VN_LOG_ERR, "Config file path is longer than %zu characters",
                       sizeof(vn_config.config_path) - 1);
                result = 1;
            } else {
                strcpy(vn_config.config_path, path);
            }
        }
        if (result == VN_COMMAND_LINE_CONTINUE) {
            if (wizard->count > 0)
                vn_config.wizard = true;
            if (systemd->count > 0)
                vn_config.systemd = true;
            if (o.check->count > 0)
                result = VN_COMMAND_LINE_CHECK;
            if (client_config->count > 0) {
                // argtable's string values point into argv, not into the table, so they outlive
                // arg_freetable below.
                vn_share.user = client_config->sval[0];
                vn_share.address = address->count > 0 ? address->sval[0] : nullptr;
                vn_share.uri = uri->count > 0;
                vn_share.qr = qr->count > 0;
                result = VN_COMMAND_LINE_SHARE;
            } else if (address->count + uri->count + qr->count > 0) {
                printf("--address, --uri and --qr go with --client-config NAME\n");
                result = 1;
            }
            if (add_user->count > 0) {
                if (result == VN_COMMAND_LINE_SHARE) {
                    printf("--add-user and --client-config are separate steps: add the user, then share\n");
                    result = 1;
                } else if (result == VN_COMMAND_LINE_CONTINUE) {
                    // Reached only while no other job is chosen: with --check the result is
                    // already VN_COMMAND_LINE_CHECK, and no name is stored.
                    vn_share_add_user_name = add_user->sval[0];
                    result = VN_COMMAND_LINE_ADD_USER;
                }
            }
            // A status from here replaces any sentinel chosen above, so parse errors beat
            // --add-user, for example.
            int late = vn_common_options_late(o, errors, argv[0], TAG);
            if (late >= 0)
                result = late;
        }
    }
    // Frees the entries of syntax_table too, since both arrays hold the same pointers.
    arg_freetable(table, table_size);
    return result;
}
