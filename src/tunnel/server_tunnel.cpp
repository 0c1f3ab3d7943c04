// PLACEHOLDER until the tunnel lands: accepts each connection and closes it.
#include "tunnel/server_tunnel.h"

#include "common/log.h"

#include <cstdlib>

static void on_closed(uv_handle_t *handle) { free(handle); }

void vn_server_on_connection(uv_stream_t *server, int status)
{
    if (status < 0) {
        vn_log("server_main", VN_LOG_ERR, "New connection error %s", uv_strerror(status));
        return;
    }
    auto *client = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(server->loop, client);
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(client)) == 0)
        vn_log("server_main", VN_LOG_NOTIFY, "Tunnel not available yet, closing connection");
    uv_close(reinterpret_cast<uv_handle_t *>(client), on_closed);
}
