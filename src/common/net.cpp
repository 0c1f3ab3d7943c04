// Egress-interface binding, listener options and address formatting.
#include "common/net.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>
#include <uv.h>

// Prepares sockets before they carry traffic: ties outgoing ones to a network interface, sets
// options on listeners, opens port-sharing sockets and turns addresses into text. Error
// conventions differ: the device-binding functions return a positive errno, while the listener and
// port-sharing functions return negative libuv codes. The handle variant first makes libuv create
// the socket, then passes its descriptor to the plain one.
int vn_bind_to_device(int fd, const char *name)
{
    if (!name || name[0] == '\0')
        return 0;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name) + 1)) != 0)
        return errno;
    return 0;
}

int vn_tcp_listener_options(uv_tcp_t *listener)
{
    int err = uv_tcp_nodelay(listener, 1);
    return err != 0 ? err : uv_tcp_keepalive(listener, 1, 60);
}

int vn_bind_handle_to_device(uv_handle_t *handle, int family, const char *name)
{
    // Tested before the wildcard bind, so that without an interface name the handle stays
    // untouched.
    if (!name || name[0] == '\0')
        return 0;
    sockaddr_storage any{};
    if (family == AF_INET)
        uv_ip4_addr("0.0.0.0", 0, reinterpret_cast<sockaddr_in *>(&any));
    else
        uv_ip6_addr("::", 0, reinterpret_cast<sockaddr_in6 *>(&any));
    // A failed wildcard bind leaves the socket as it was; the device binding
    // below is what counts.
    if (handle->type == UV_TCP)
        (void)uv_tcp_bind(reinterpret_cast<uv_tcp_t *>(handle), reinterpret_cast<const sockaddr *>(&any), 0);
    else
        (void)uv_udp_bind(reinterpret_cast<uv_udp_t *>(handle), reinterpret_cast<const sockaddr *>(&any), 0);
    uv_os_fd_t fd = -1;
    // libuv's negative code is replaced, since callers expect a positive errno here.
    if (uv_fileno(handle, &fd) != 0)
        return EBADF;
    return vn_bind_to_device(fd, name);
}

const char *vn_sockaddr_to_text(const struct sockaddr *addr)
{
    static thread_local char text[47];
    if (!addr)
        return nullptr;
    switch (addr->sa_family) {
    case AF_INET:
        uv_ip4_name(reinterpret_cast<const struct sockaddr_in *>(addr), text, sizeof(text));
        return text;
    case AF_INET6:
        uv_ip6_name(reinterpret_cast<const struct sockaddr_in6 *>(addr), text, sizeof(text));
        return text;
    default: return nullptr;
    }
}

int vn_bind_reuseport(const struct sockaddr *addr, int type)
{
    int fd = socket(addr->sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return uv_translate_sys_error(errno);
    int yes = 1;
    // Any family other than AF_INET6 is given the IPv4 address length.
    socklen_t len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Both options have to be set before bind, which is when the kernel checks whether the address
    // may be shared. Datagram sockets skip SO_REUSEADDR.
    if ((type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 || bind(fd, addr, len) != 0) {
        // errno is saved first because close may overwrite it.
        int err = uv_translate_sys_error(errno);
        close(fd);
        return err;
    }
    return fd;
}
