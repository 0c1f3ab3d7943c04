// Local listeners of the client.
#include "client/listen.h"

#include "client/client_config.h"
#include "client/client_workers.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"

#include <cstdlib>
#include <netinet/in.h>
#include <unistd.h>

static const char *TAG = "client_main";

static int port_of(const sockaddr *addr)
{
    return ntohs(addr->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port
                                             : reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
}

static int report(const sockaddr *addr, const char *proto, const char *what, uv_handle_t *handle, int r)
{
    if (r != 0) {
        vn_log(TAG, VN_LOG_ERR, "Cannot listen on %s:%d%s for %s: %s", vn_sockaddr_to_text(addr),
               port_of(addr), proto, what, uv_strerror(r));
        uv_close(handle, vn_handle_free);
        return -1;
    }
    // One line per service: the further workers serve the same ports.
    if (vn_client_worker() != 1)
        return 0;
    vn_log(TAG, VN_LOG_NOTIFY, "Listening on %s:%d%s for %s", vn_sockaddr_to_text(addr), port_of(addr), proto,
           what);
    return 0;
}

// With several workers every one binds its own socket to the port; one
// worker alone binds it as it always did, so that no other process can share
// the port by accident.
static bool shared_ports()
{
    return vn_client_config.workers > 1;
}

// Binds a socket of `type` to `addr` with SO_REUSEPORT and hands it to the
// handle (a TCP handle for SOCK_STREAM, a UDP one for SOCK_DGRAM).
static int bind_shared(const sockaddr *addr, int type, uv_handle_t *handle)
{
    int fd = vn_bind_reuseport(addr, type);
    if (fd < 0)
        return fd;
    int r = type == SOCK_STREAM ? uv_tcp_open(reinterpret_cast<uv_tcp_t *>(handle), fd)
                                : uv_udp_open(reinterpret_cast<uv_udp_t *>(handle), fd);
    if (r != 0)
        close(fd);
    return r;
}

int vn_listen_tcp(const sockaddr *addr, void *data, uv_connection_cb cb, const char *what, uv_tcp_t **out)
{
    uv_tcp_t *listener = static_cast<uv_tcp_t *>(malloc(sizeof *listener));
    uv_tcp_init(vn_client_loop(), listener);
    listener->data = data;
    int r = shared_ports() ? bind_shared(addr, SOCK_STREAM, reinterpret_cast<uv_handle_t *>(listener))
                           : uv_tcp_bind(listener, addr, 0);
    // Accepted connections take Nagle's setting from the listener: one call
    // here instead of one per connection.
    if (r == 0)
        r = uv_tcp_nodelay(listener, 1);
    if (r == 0)
        r = uv_listen(reinterpret_cast<uv_stream_t *>(listener), 4096, cb);
    if (out != nullptr)
        *out = r == 0 ? listener : nullptr;
    return report(addr, "", what, reinterpret_cast<uv_handle_t *>(listener), r);
}

uv_tcp_t *vn_accept_tcp(uv_stream_t *server, int status, const char *tag)
{
    if (status < 0) {
        vn_log(tag, VN_LOG_ERR, "New connection error: %s", uv_strerror(status));
        return nullptr;
    }
    auto *tcp = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(server->loop, tcp);
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(tcp)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t *>(tcp), vn_handle_free);
        return nullptr;
    }
    return tcp;
}

int vn_listen_udp(const sockaddr *addr, void *data, uv_alloc_cb alloc, uv_udp_recv_cb recv, const char *what,
                  uv_udp_t **out)
{
    uv_udp_t *sock = static_cast<uv_udp_t *>(malloc(sizeof *sock));
    uv_udp_init_ex(vn_client_loop(), sock, UV_UDP_RECVMMSG);
    sock->data = data;
    int r = shared_ports() ? bind_shared(addr, SOCK_DGRAM, reinterpret_cast<uv_handle_t *>(sock))
                           : uv_udp_bind(sock, addr, 0);
    if (r == 0)
        r = uv_udp_recv_start(sock, alloc, recv);
    *out = r == 0 ? sock : nullptr;
    return report(addr, " (UDP)", what, reinterpret_cast<uv_handle_t *>(sock), r);
}
