// Transparent TCP: the diverted connection's destination, then the routing
// rules and a tunnel or direct session.
#include "client/transparent.h"

#include "client/direct.h"
#include "client/forward.h"
#include "client/listen.h"
#include "client/route.h"
#include "common/handle.h"
#include "common/log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <uv.h>

static const char *TAG = "transparent";

// SO_ORIGINAL_DST of <linux/netfilter_ipv4.h> and IP6T_SO_ORIGINAL_DST of
// <linux/netfilter_ipv6/ip6_tables.h> (both 80); those headers do not mix
// with the C library's.
static constexpr int ORIGINAL_DST = 80;

static bool same_address(const sockaddr_storage &a, const sockaddr *b)
{
    if (a.ss_family != b->sa_family)
        return false;
    if (a.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in &>(a).sin_addr,
                      &reinterpret_cast<const sockaddr_in *>(b)->sin_addr, sizeof(in_addr)) == 0;
    return memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

static bool is_any(const sockaddr *a)
{
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
}

static uint16_t port_of(const sockaddr *a)
{
    return ntohs(a->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port
                                          : reinterpret_cast<const sockaddr_in *>(a)->sin_port);
}

int vn_transparent_destination(int fd, const sockaddr *listen, sockaddr_storage *out)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return -1;
    // An IPv4 connection on a dual-stack listener: its NAT record is IPv4's.
    const auto &local6 = reinterpret_cast<const sockaddr_in6 &>(local);
    if (local.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&local6.sin6_addr)) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = local6.sin6_port;
        memcpy(&v4.sin_addr, &local6.sin6_addr.s6_addr[12], 4);
        local = sockaddr_storage{};
        memcpy(&local, &v4, sizeof v4);
    }
    *out = sockaddr_storage{};
    len = sizeof *out;
    int level = local.ss_family == AF_INET6 ? SOL_IPV6 : SOL_IP;
    if (getsockopt(fd, level, ORIGINAL_DST, out, &len) != 0 || out->ss_family != local.ss_family)
        *out = local; // TPROXY, or no NAT at all
    const auto *dest = reinterpret_cast<const sockaddr *>(out);
    bool to_listener = port_of(dest) == port_of(listen) && (is_any(listen) || same_address(*out, listen)) &&
                       same_address(local, dest) &&
                       port_of(dest) == port_of(reinterpret_cast<const sockaddr *>(&local));
    return to_listener ? -1 : 0;
}

static void on_connection(uv_stream_t *server, int status)
{
    const auto *listen = static_cast<const sockaddr *>(server->data);
    uv_tcp_t *local = vn_accept_tcp(server, status, TAG);
    if (local == nullptr)
        return;
    uv_os_fd_t fd;
    sockaddr_storage dest{};
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(local), &fd) != 0 ||
        vn_transparent_destination(fd, listen, &dest) != 0) {
        vn_log(TAG, VN_LOG_VERBOSE, "A connection to the transparent port itself (not diverted) is closed");
        uv_tcp_close_reset(local, vn_handle_free);
        return;
    }
    char host[INET6_ADDRSTRLEN];
    uint16_t port = port_of(reinterpret_cast<const sockaddr *>(&dest));
    if (dest.ss_family == AF_INET6)
        uv_ip6_name(reinterpret_cast<const sockaddr_in6 *>(&dest), host, sizeof host);
    else
        uv_ip4_name(reinterpret_cast<const sockaddr_in *>(&dest), host, sizeof host);
    vn_route_action action = vn_route_decide(vn_route_active(), host, port);
    if (action == VN_ROUTE_BLOCK) {
        vn_log(TAG, VN_LOG_VERBOSE, "%s%s%s:%u blocked by the routing rules",
               dest.ss_family == AF_INET6 ? "[" : "", host, dest.ss_family == AF_INET6 ? "]" : "", port);
        uv_tcp_close_reset(local, vn_handle_free);
        return;
    }
    vn_route_connect(action, local, host, port, nullptr, nullptr, 0);
}

int vn_transparent_tcp_listen(const sockaddr *addr)
{
    uv_tcp_t *listener = nullptr;
    // The listener's user data is the configured address, which lives as long as the process.
    if (vn_listen_tcp(addr, const_cast<sockaddr *>(addr), on_connection, "transparent TCP", &listener) != 0)
        return -1;
    // TPROXY hands over connections to addresses that are not ours only to a
    // transparent socket; NAT's redirect needs nothing of the kind, so
    // without the privilege the port still serves.
    uv_os_fd_t fd;
    int on = 1;
    bool v6 = addr->sa_family == AF_INET6;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(listener), &fd) == 0 &&
        setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &on, sizeof on) != 0)
        vn_log(TAG, VN_LOG_VERBOSE, "No %s on the transparent TCP port (%s): NAT redirects only",
               v6 ? "IPV6_TRANSPARENT" : "IP_TRANSPARENT", strerror(errno));
    return 0;
}
