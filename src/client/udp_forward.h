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

// Splits the plaintext of one decrypt call (`count` chunks of `lengths`
// bytes) into reply frames. Reply frames have no length field: one frame is
// one write of the server's stream, which the server cuts into equal chunks
// of its current chunk size with a shorter last one. So a chunk continues the
// frame before it only when every chunk of that frame so far was full-sized
// (equal lengths, at least 256 bytes), it is not longer than them, and it
// does not itself start like a reply frame from the same sender (or from an
// IPv4 sender on the server's dual-stack socket). Writes `frames` lengths in
// bytes (room for `count`) and returns their number.
[[nodiscard]] int32_t vn_udp_reply_frames(const uint8_t *data, const int32_t *lengths, int32_t count,
                                          uint64_t *frames);
