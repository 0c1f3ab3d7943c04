// `--ping`: one ping over a new tunnel, the round-trip time on standard output.
#pragma once

// Starts the ping; the loop is stopped when it ends. The exit status (0 for a
// pong, 1 otherwise) is then vn_ping_status().
void vn_ping_start();
[[nodiscard]] int vn_ping_status();
