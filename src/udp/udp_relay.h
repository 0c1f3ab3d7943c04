// The UDP relay that a tunnel becomes after the UDP command.
#pragma once

#include <cstdint>

struct vn_server_tunnel;
struct vn_udp_host;

// Creates and starts the tunnel's relay socket.
void vn_udp_relay_start(vn_server_tunnel *tunnel);

// One batch of decrypted chunks while the tunnel is in the UDP stage: frame i is
// lengths[i] bytes, back to back in `plaintext`. The caller keeps ownership of both.
void vn_udp_relay_on_frames(vn_server_tunnel *tunnel, const uint8_t *plaintext, int32_t count,
                            const int32_t *lengths);

// Teardown, called by vn_server_tunnel_close_all: closes the relay socket (if
// any), detaches every lookup in flight, releases queued datagrams and hosts.
void vn_udp_relay_release(vn_server_tunnel *tunnel);
