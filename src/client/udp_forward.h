// UDP through a tunnel's UDP relay: `udp-tunnel` port forwards (one tunnel per
// local sender address, ended after `udp-idle` without traffic) and SOCKS5
// UDP ASSOCIATE (one tunnel per association, ended with its TCP connection).
#pragma once

#include "client/client_config.h"
#include "client/socks5.h"

#include <cstdint>
#include <uv.h>

// Listens for a `udp-tunnel` line. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_udp_forward_listen(const vn_forward_spec *spec);

// Starts a UDP association for the SOCKS5 control connection `control`
// (taken over) and answers the request. `requested` is the client's
// DST.ADDR/DST.PORT: where it will send from, when not zero.
void vn_socks5_udp_associate(uv_tcp_t *control, const vn_socks5_target *requested);
