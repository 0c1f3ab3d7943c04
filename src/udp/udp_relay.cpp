// PLACEHOLDER until the UDP relay lands: frames are ignored.
#include "udp/udp_relay.h"

void vn_udp_relay_start(vn_server_tunnel *) {}
void vn_udp_relay_on_frames(vn_server_tunnel *, const uint8_t *, int32_t, const int32_t *) {}
void vn_udp_relay_release(vn_server_tunnel *) {}
