// SOCKS5 UDP ASSOCIATE: one UDP socket and one tunnel per association, ended
// with the association's TCP control connection.
#pragma once

#include "client/socks5.h"

#include <uv.h>

// Starts a UDP association for the SOCKS5 control connection `control`
// (taken over) and answers the request. `requested` is the client's
// DST.ADDR/DST.PORT: where it will send from. A named port admits datagrams
// from that port only, a named address (not 0.0.0.0 or ::) from that address
// only; without them, the control connection's address and the port of the
// first datagram from it.
void vn_socks5_udp_associate(uv_tcp_t *control, const vn_socks5_target *requested);
