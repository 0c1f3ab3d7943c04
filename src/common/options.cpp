// The command-line options both programs share.
#include "common/options.h"

#include "common/licenses.h"
#include "common/log.h"

#include <cstdio>

// Declares the shared options as argtable entries and acts on them in two stages. Both stages read
// the counts that parsing fills in, so parsing comes first. Each returns an exit status, or -1 to
// let the program carry on. The early stage belongs before the late one, so that help works even
// when the rest of the command line is wrong.
vn_common_options vn_common_options_new()
{
    return vn_common_options{
        arg_litn(nullptr, "help", 0, 1, "display this help and exit"),
        arg_litn("v", "version", 0, 1, "display version info and exit"),
        arg_litn(nullptr, "license", 0, 1, "display license info and exit"),
        arg_litn(nullptr, "check", 0, 1, "check the config file and exit"),
        arg_strn("l", "loglevel", "log level", 0, 1, "set log level"),
        arg_filen("c", nullptr, "config", 0, 1, "config file"),
        arg_end(20),
    };
}

int vn_common_options_early(const vn_common_options &o, void **table, void **syntax_table, const char *argv0,
                            const char *description)
{
    // The licence request wins over version and help when several are given.
    if (o.license->count > 0) {
        vn_print_licenses();
        return 0;
    }
    // The version banner is logged before the options are read: -v adds nothing.
    if (o.version->count > 0 && o.help->count == 0)
        return 0;
    if (o.help->count > 0) {
        printf("Usage: %s", argv0);
        arg_print_syntax(stdout, syntax_table, "\n");
        puts(description);
        arg_print_glossary(stdout, table, "  %-25s %s\n");
        return 0;
    }
    return -1;
}

int vn_common_options_late(const vn_common_options &o, int errors, const char *argv0, const char *tag)
{
    // The level is applied before syntax errors are looked at, so an unknown level word returns
    // 255 even if there are other errors.
    if (o.loglevel->count > 0 && vn_log_level_option(tag, o.loglevel->sval[0]) != 0)
        return 255;
    if (errors > 0) {
        arg_print_errors(stdout, o.end, argv0);
        printf("Try '%s --help' for more information.\n", argv0);
        return 1;
    }
    return -1;
}
