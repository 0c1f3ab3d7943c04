// The UDP relay that a tunnel becomes after the UDP command: every chunk from
// the client carries one frame (a destination and one datagram) that leaves
// from the tunnel's own dual-stack UDP socket; every datagram arriving on that
// socket goes back to the client as a reply frame in the tunnel's stream.
//
// Host names are resolved once per tunnel. While a lookup runs, datagrams for
// the name wait in the host's queue; the first address is then cached for the
// life of the tunnel, and a failed lookup marks the name failed for good.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct vn_server_tunnel;
struct vn_dns_req;
struct vn_bytes;

// One datagram waiting for its host's lookup.
struct vn_udp_queued {
    vn_bytes *data;      // owned; the payload
    uint16_t port;       // destination port, network byte order
    vn_udp_queued *next; // next waiting datagram, in arrival order
};

// One distinct host name a tunnel has sent to (names are case-sensitive).
struct vn_udp_host {
    char name[256];           // NUL-terminated, 1 to 255 bytes
    vn_dns_req *lookup;       // the running lookup, or null once it completed
    vn_udp_queued *queue;     // waiting datagrams; non-null exactly while the lookup runs
    sockaddr_storage address; // the cached destination; family 0 until a lookup succeeded
    vn_udp_host *next;        // next host of the same tunnel, in order of first use
    uint8_t failed;           // 1 after the lookup failed
};

// Creates and starts the tunnel's relay socket. Returns 0; or, when the socket
// cannot be created or started, logs a WARN line, tears the tunnel down with
// vn_server_tunnel_close_all and returns -1: the caller must not touch the
// tunnel afterwards (and so writes no reply).
[[nodiscard]] int vn_udp_relay_start(vn_server_tunnel *tunnel);

// One batch of decrypted chunks while the tunnel is in the UDP stage: frame i
// is lengths[i] bytes, back to back in `plaintext`. The caller keeps ownership
// of both. A bad command byte tears the tunnel down before this returns, so
// the caller touches nothing of the tunnel afterwards.
void vn_udp_relay_on_frames(vn_server_tunnel *tunnel, const uint8_t *plaintext, int32_t count,
                            const int32_t *lengths);

// Teardown, called by vn_server_tunnel_close_all: closes the relay socket (if
// any), detaches every lookup in flight, releases queued datagrams and hosts.
void vn_udp_relay_release(vn_server_tunnel *tunnel);

// Releases every entry's bytes and frees the entries.
void vn_udp_queue_free(vn_udp_queued *queue);
