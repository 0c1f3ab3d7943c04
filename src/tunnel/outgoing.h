// The outgoing connection of a connect request: the lookup's completion, the
// socket (bound to the egress interface when one is configured) and the connect.
#pragma once

#include "tunnel/server_tunnel.h"

#include <ares.h>
#include <sys/socket.h>
#include <uv.h>

// ares_getaddrinfo callback; `arg` is the tunnel's vn_dns_req, freed here.
void vn_server_tunnel_on_ares_resolved(void *arg, int status, int timeouts, struct ares_addrinfo *result);

// Creates the outgoing socket and starts connecting it to `address`.
void vn_server_tunnel_connect(vn_server_tunnel *tunnel, const struct sockaddr *address);

void vn_server_tunnel_on_connect(uv_connect_t *req, int status);
