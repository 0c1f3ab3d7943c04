// `udp-tunnel` port forwards: UDP through a tunnel's UDP relay, one tunnel per
// local sender address, ended after `udp-idle` without traffic. (SOCKS5 UDP
// ASSOCIATE lives in client/socks5_udp.h.)
#pragma once

#include "client/client_config.h"

// Listens for a `udp-tunnel` line. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_udp_forward_listen(const vn_forward_spec *spec);
