// Egress-interface binding and address formatting.
#include "common/net.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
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
    static char text[47];
    if (!addr)
        return nullptr;
    switch (addr->sa_family) {
    case AF_INET:
        uv_ip4_name(reinterpret_cast<const struct sockaddr_in *>(addr), text, sizeof(text));
        return text;
    case AF_INET6:
        uv_ip6_name(reinterpret_cast<const struct sockaddr_in6 *>(addr), text, sizeof(text));
        return text;
    default:
        return nullptr;
    }
}
