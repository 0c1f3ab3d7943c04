// Command-line options on argtable.
#include "app/command_line.h"

#include "app/config.h"
#include "common/licenses.h"
#include "common/log.h"

#include <argtable2.h>
#include <cstdio>
#include <cstring>

static constexpr const char *TAG = "server_main";

int vn_command_line(int argc, char **argv)
{
    struct arg_lit *help = arg_litn(nullptr, "help", 0, 1, "display this help and exit");
    struct arg_lit *version = arg_litn("v", "version", 0, 1, "display version info and exit");
    struct arg_lit *license = arg_litn(nullptr, "license", 0, 1, "display license info and exit");
    struct arg_lit *wizard = arg_litn(nullptr, "wizard", 0, 1, "use wizard to create a new server config");
    struct arg_lit *systemd = arg_litn(nullptr, "systemd", 0, 1, "use systemd socket activation");
    struct arg_str *loglevel = arg_strn("l", "loglevel", "log level", 0, 1, "set log level");
    struct arg_file *config = arg_filen("c", nullptr, "config", 0, 1, "config file");
    struct arg_lit *check = arg_litn(nullptr, "check", 0, 1, "check the config file and exit");
    struct arg_end *end = arg_end(20);
    void *table[] = {help, version, license, wizard, systemd, check, loglevel, config, end};
    // The usage line stays as it was before --check existed; the glossary lists it.
    void *syntax_table[] = {help, version, license, wizard, systemd, loglevel, config, end};
    constexpr size_t table_size = sizeof(table) / sizeof(table[0]);

    if (arg_nullcheck(table) != 0) {
        arg_freetable(table, table_size);
        vn_log(TAG, VN_LOG_ERR, "Out of memory");
        return 1;
    }
    int errors = arg_parse(argc, argv, table);
    int result = VN_COMMAND_LINE_CONTINUE;

    if (license->count > 0) {
        vn_print_licenses();
        result = 0;
    } else if (version->count > 0 && help->count == 0) {
        result = 0;
    } else if (help->count > 0) {
        printf("Usage: %s", argv[0]);
        arg_print_syntax(stdout, syntax_table, "\n");
        puts("An encrypted proxy service.\n");
        arg_print_glossary(stdout, table, "  %-25s %s\n");
        result = 0;
    } else {
        if (config->count > 0) {
            const char *path = config->filename[0];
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
            if (check->count > 0)
                result = VN_COMMAND_LINE_CHECK;
            if (loglevel->count > 0 && vn_log_level_option(TAG, loglevel->sval[0]) != 0)
                result = 255;
        }
        if ((result == VN_COMMAND_LINE_CONTINUE || result == VN_COMMAND_LINE_CHECK) && errors > 0) {
            arg_print_errors(stdout, end, argv[0]);
            printf("Try '%s --help' for more information.\n", argv[0]);
            result = 1;
        }
    }
    arg_freetable(table, table_size);
    return result;
}
