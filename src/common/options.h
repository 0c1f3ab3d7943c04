// The command-line options both programs share (--help, -v, --license,
// --check, -l, -c) and what both do with them, on argtable2. Each program
// puts these into its own table, beside its own options, in the order its
// help shows.
#pragma once

#include <argtable2.h>

struct vn_common_options {
    struct arg_lit *help;
    struct arg_lit *version;
    struct arg_lit *license;
    struct arg_lit *check;
    struct arg_str *loglevel;
    struct arg_file *config;
    struct arg_end *end;
};

// Makes the shared options; a member is null when memory ran out, which
// arg_nullcheck on the program's table reports. The program's
// arg_freetable releases them.
[[nodiscard]] vn_common_options vn_common_options_new();

// Acts on --license (prints the notices), -v without --help and --help
// (prints "Usage: ARGV0", the syntax of `syntax_table`, `description` and the
// glossary of `table`), in that order. Returns 0 when one of them ends the
// program, -1 to go on.
[[nodiscard]] int vn_common_options_early(const vn_common_options &o, void **table, void **syntax_table,
                                          const char *argv0, const char *description);

// Acts on -l (sets the log mask; an unknown word is logged under `tag`) and
// then on the parser's `errors` (printed on standard output with a hint to
// use --help). Returns 255 for an unknown level word, 1 after parse errors,
// -1 to go on.
[[nodiscard]] int vn_common_options_late(const vn_common_options &o, int errors, const char *argv0,
                                         const char *tag);
