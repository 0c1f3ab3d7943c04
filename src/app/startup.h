// Process-level start-up steps: the open-file limit and TCP Fast Open.
#pragma once

#include <cstdint>

// The soft open-file limit start-up asks for, given the current hard limit:
// hard - 1 up to a hard limit of 102400, otherwise 102400 (RLIM_INFINITY
// included). Start-up only ever raises the soft limit towards it.
[[nodiscard]] uint64_t vn_open_file_target(uint64_t hard);

// Raises the soft RLIMIT_NOFILE to vn_open_file_target() when that is higher,
// logging the current and new limits at INFO. A failure is logged at ERR and
// start-up goes on.
void vn_raise_open_file_limit();

// TCP_FASTOPEN with a queue of 5 on a listening socket; the setsockopt result.
int vn_set_tcp_fastopen(int fd);
