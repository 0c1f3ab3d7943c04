// The server's --check (the strict reader itself is common/ini_strict.h,
// shared with the client).
#pragma once

#include "common/ini_strict.h"

// velnor-server --check: the server's file read strictly, with every value
// checked the way start-up would use it (listen a numeric address and a port
// of 1-65535, obfs exactly off/http/tls, a psk of 1-255 characters, dns
// addresses, an existing egress interface). Prints each problem and the
// verdict; never writes anything. Returns 0 when the file would run as
// written, 1 otherwise.
[[nodiscard]] int vn_server_config_check(const char *path);

// The same reading at start-up, before the lenient one that sets the record:
// one WARN line per problem, with the text --check prints. Start-up goes on
// regardless. Returns the number of problems.
int vn_server_config_warn(const char *path);

// The same reading for a reload: one ERR line per problem, with the text
// --check prints. Returns the number of problems.
[[nodiscard]] int vn_server_config_errors(const char *path);
