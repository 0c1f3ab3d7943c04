// The server's command line: the options both programs share
// (common/options.h), --wizard and --systemd.
#pragma once

// Sentinel result of vn_command_line: start-up goes on.
constexpr int VN_COMMAND_LINE_CONTINUE = -1;
// Sentinel result: --check was given; check the file and end.
constexpr int VN_COMMAND_LINE_CHECK = -2;
// Sentinel result: --client-config was given (app/share.h's vn_share says
// what to print); read the file, print and end.
constexpr int VN_COMMAND_LINE_SHARE = -3;
// Sentinel result: --add-user was given (vn_share_add_user_name); add and end.
constexpr int VN_COMMAND_LINE_ADD_USER = -4;

// Parses argv and acts on it in this order: --license (prints the notices),
// -v without --help, --help (prints the usage), -c (into vn_config.config_path),
// --wizard, --systemd, --check, --client-config (with --address, --uri and --qr),
// --add-user, -l (sets the log mask), then the parser's errors.
// Returns VN_COMMAND_LINE_CONTINUE, one of the sentinels above, or the exit status the process ends with:
// 0 for --license, -v and --help, 255 for an unknown level word, 1 for a -c
// path too long for config_path, for --address, --uri or --qr without
// --client-config, or for parse errors (reported on stdout).
[[nodiscard]] int vn_command_line(int argc, char **argv);
