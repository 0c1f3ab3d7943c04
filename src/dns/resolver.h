// The process-wide c-ares channel, driven by the libuv default loop.
#pragma once

#include <ares.h>
#include <uv.h>

// Lookup record handed to ares_getaddrinfo as callback argument. Its first
// field is the back reference to the owner (a tunnel or a QUIC proxy context);
// an owner that goes away empties it, and a completion that finds it empty
// only frees the record.
struct vn_dns_req {
    void *owner;
};

// Start-up step: creates the channel, installs the egress binder and the `dns`
// server list, logs the servers in effect. Returns 0, or -1 after logging an
// ERR line (start-up then ends with status 1).
[[nodiscard]] int vn_resolver_setup(uv_loop_t *loop);

// The one channel of the process.
ares_channel vn_resolver_channel();
