// The UDP relay that a tunnel becomes after the UDP command: every chunk from
// the client carries one frame (a destination and one datagram) that leaves
// from the tunnel's own dual-stack UDP socket; every datagram arriving on that
// socket goes back to the client as a reply frame in the tunnel's stream.
//
// Host names are resolved once per tunnel. While a lookup runs, datagrams for
// the name wait in the host's queue; the first address is then cached for the
// life of the tunnel, and a failed lookup marks the name failed for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <uv.h>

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

// What the relay tells its owner (the tunnel). Calls come from the relay
// socket's receive callback, never from inside a call into the relay.
struct vn_udp_relay_events {
    // A reply frame for the client: `len` bytes at `frame`, valid for the call.
    void (*on_reply)(void *owner, const uint8_t *frame, size_t len);
};

// What the relay needs of the server's settings; read during vn_udp_relay_start.
struct vn_udp_relay_settings {
    const char *egress_interface; // every datagram leaves through it; null or empty: any
};

struct vn_udp_relay {
    void *owner;                       // handed back with every event
    const vn_udp_relay_events *events; // not owned; outlives the relay
    uv_udp_t *socket;                  // owned; user data points at the relay
    vn_udp_host *hosts;                // owned; the destination hosts
};

// Creates the relay and starts its socket on `loop` (the owner's). Returns
// null after a WARN line when the socket cannot be created or started (the
// owner then ends itself).
[[nodiscard]] vn_udp_relay *vn_udp_relay_start(uv_loop_t *loop, void *owner,
                                               const vn_udp_relay_events *events,
                                               const vn_udp_relay_settings *settings);

// One batch of decrypted chunks: frame i is lengths[i] bytes, back to back in
// `plaintext`. The caller keeps ownership of both. Returns false after a frame
// with a bad command byte (logged): the owner must then end the relay and
// itself. A frame too short for its fields ends the batch (logged) and true
// is returned.
[[nodiscard]] bool vn_udp_relay_on_frames(vn_udp_relay *relay, const uint8_t *plaintext, int32_t count,
                                          const int32_t *lengths);

// Closes the relay socket, detaches every lookup in flight, releases queued
// datagrams and hosts, and frees the relay (null: nothing). No event follows.
void vn_udp_relay_free(vn_udp_relay *relay);

// Releases every entry's bytes and frees the entries.
void vn_udp_queue_free(vn_udp_queued *queue);
