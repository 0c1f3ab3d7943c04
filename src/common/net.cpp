// Egress-interface binding and address formatting.
#include "common/net.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>
#include <uv.h>

int vn_bind_to_device(int fd, const char *name)
{
    if (!name || name[0] == '\0')
        return 0;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name) + 1)) != 0)
        return errno;
    return 0;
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
    socklen_t len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if ((type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 || bind(fd, addr, len) != 0) {
        int err = uv_translate_sys_error(errno);
        close(fd);
        return err;
    }
    return fd;
}
