// Moving bytes between the client and the destination: the read callbacks of
// both sockets, the write completions, flow control and the end of stream in
// each direction.
//
// Flow control: a forwarded client batch stops reading the client until the
// latest destination write completes; every destination read stops reading the
// destination until the latest client write completes. So at most one batch is
// in flight per direction. A write that the socket takes whole at once
// completes before the read callback returns, so its source is not paused
// (except after a read that filled its buffer: each source is read once per
// wakeup).
#pragma once

#include "tunnel/server_tunnel.h"

#include <uv.h>

void vn_server_tunnel_on_client_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
void vn_server_tunnel_on_outgoing_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
void vn_server_tunnel_on_client_write(uv_write_t *req, int status);
void vn_server_tunnel_on_outgoing_write(uv_write_t *req, int status);
