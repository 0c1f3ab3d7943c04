// `quic-tunnel`: UDP forwarding through the server's QUIC proxy. Per local
// sender address, the first datagram goes inside an encrypted init datagram
// to the server's UDP port from a socket of the flow's own; later datagrams
// that look like QUIC (bit 0x40 of the first byte) go unchanged, others in a
// further init datagram. Replies come back unchanged. A flow without traffic
// for 60 seconds ends, like the server's context.
#pragma once

#include "client/client_config.h"

// Listens for a `quic-tunnel` line. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_quic_forward_listen(const vn_forward_spec *spec);
