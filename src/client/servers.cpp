// The client's servers: start-up resolution, what health pings found, and the
// choice of the server for new tunnels.
#include "client/servers.h"

#include "client/client_config.h"
#include "common/log.h"
#include "common/net.h"
#include "dns/resolver.h"
#include "metrics/client_metrics.h"

#include <ares.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <uv.h>

// Keeps a fixed array of servers and the index of the one new tunnels use. vn_servers_load fills
// the array, then vn_servers_resolve gives each entry an address and picks the first usable one.
// From then on ping results and tunnel failures update an entry under health_lock and, where the
// choice may change, call reselect, which weighs the candidate from best_server against the server
// in use. Readers take the index without the lock.
static const char *TAG = "servers";

// A server's position in the array is also its index in the metrics arrays.
static_assert(VN_CLIENT_MAX_SERVERS <= VN_CMETRICS_MAX_SERVERS, "every server has its metrics");

// Entries never move, so pointers to them can be handed out and kept, and subtracting the array
// start gives the index back.
static vn_server servers[VN_CLIENT_MAX_SERVERS];
static int server_count;
// Every worker reads the server in use when it opens a tunnel and may find a
// server down; the health fields (`up`, `rtt_us`, `why_down`) and the choice
// change under the lock, and the choice is read without it.
static std::atomic<int> current;
static std::mutex health_lock;
static void (*resolve_done)(int status);
static int resolve_pending;

void vn_servers_load()
{
    const vn_client_config_t &c = vn_client_config;
    server_count = 0;
    current = 0;
    for (int i = 0; i < c.server_count; i++) {
        vn_server &s = servers[server_count++];
        // Clears the address, health and probe state first; the assignment after it fills just the
        // configured part of the record.
        s = vn_server{};
        static_cast<vn_server_record &>(s) = c.servers[i];
        s.up = true;
    }
}

int vn_servers_count()
{
    return server_count;
}

vn_server *vn_servers_at(int i)
{
    // There is no range check: i must be from 0 to vn_servers_count() - 1.
    return &servers[i];
}

vn_server *vn_servers_current()
{
    // The index is read once. The choice may change right afterwards, but the pointer stays good
    // for the caller.
    return &servers[current];
}

static void set_up(vn_server *s, bool up)
{
    // The flag and its metric change together here, so health changes should go through this
    // function. The pointer must point into the servers array, as its offset is the metric's
    // index.
    s->up = up;
    vn_client_metrics_server_up(static_cast<int>(s - servers), up);
}

// --- Start-up resolution --------------------------------------------------

static void resolved_one()
{
    // Runs once per server and once for the loop in vn_servers_resolve. With two literals and one
    // name the count starts at 4, stands at 1 after the loop, and reaches 0 when the name is
    // answered.
    if (--resolve_pending > 0)
        return;
    int usable = 0;
    for (int i = 0; i < server_count; i++)
        if (servers[i].resolved)
            usable++;
        else
            set_up(&servers[i], false);
    if (usable == 0) {
        vn_log("client_main", VN_LOG_ERR, "No server address could be resolved");
        resolve_done(-1);
        return;
    }
    // The first server that resolved is where tunnels start.
    current = 0;
    // Ends inside the array because at least one server is known to be resolved here.
    while (!servers[current].resolved)
        current++;
    for (int i = 0; i < server_count; i++) {
        const vn_server &s = servers[i];
        if (!s.resolved)
            continue;
        if (server_count == 1)
            vn_log("client_main", VN_LOG_NOTIFY, "Server %s:%u (%s)", s.host, s.port,
                   vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&s.addr)));
        else
            vn_log("client_main", VN_LOG_NOTIFY, "Server %s: %s:%u (%s)%s", s.name, s.host, s.port,
                   vn_sockaddr_to_text(reinterpret_cast<const sockaddr *>(&s.addr)),
                   i == current ? ", used first" : "");
    }
    resolve_done(0);
}

static void on_resolved(void *arg, int status, int, ares_addrinfo *result)
{
    vn_server *s = static_cast<vn_server *>(arg);
    if (status != ARES_SUCCESS || result == nullptr || result->nodes == nullptr) {
        vn_log("client_main", server_count == 1 ? VN_LOG_ERR : VN_LOG_WARN,
               "Cannot resolve the server name %s: %s", s->host, ares_strerror(status));
        snprintf(s->why_down, sizeof s->why_down, "name not resolved");
    } else {
        // Takes the first address of the answer and ignores the others. It is copied because the
        // result is freed below.
        memcpy(&s->addr, result->nodes->ai_addr, result->nodes->ai_addrlen);
        s->resolved = true;
    }
    if (result != nullptr)
        ares_freeaddrinfo(result);
    resolved_one();
}

void vn_servers_resolve(void (*done)(int status))
{
    resolve_done = done;
    resolve_pending = server_count + 1; // one for this loop, so `done` runs once at the end
    bool resolver_ready = false;
    for (int i = 0; i < server_count; i++) {
        vn_server &s = servers[i];
        s.addr = sockaddr_storage{};
        // A host that is not an IPv4 or IPv6 literal fails both parsers and goes on to the
        // resolver.
        if (uv_ip4_addr(s.host, s.port, reinterpret_cast<sockaddr_in *>(&s.addr)) == 0 ||
            uv_ip6_addr(s.host, s.port, reinterpret_cast<sockaddr_in6 *>(&s.addr)) == 0) {
            s.resolved = true;
            resolved_one();
            continue;
        }
        // The resolver is set up at the first real name, so a list of address literals needs none.
        if (!resolver_ready) {
            vn_resolver_settings settings{vn_client_config.dns[0] != '\0' ? vn_client_config.dns : nullptr,
                                          nullptr, false, "client_main"};
            if (vn_resolver_setup(uv_default_loop(), &settings) != 0 || vn_resolver_channel() == nullptr) {
                vn_log("client_main", VN_LOG_ERR, "No resolver for the server name %s", s.host);
                // Setup is tried before the first query is sent, so no on_resolved call can
                // follow. done is called directly, and the return skips the resolved_one after the
                // loop, so it runs once.
                resolve_pending = 1;
                resolve_done = nullptr;
                done(-1);
                return;
            }
            resolver_ready = true;
        }
        char service[8];
        // Passing the port as the service puts it into the returned addresses, so on_resolved can
        // copy them whole.
        snprintf(service, sizeof service, "%u", s.port);
        ares_addrinfo_hints hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // c-ares may call on_resolved before this returns; the extra count in resolve_pending
        // keeps that from finishing the start-up while the loop still runs.
        ares_getaddrinfo(vn_resolver_channel(), s.host, service, &hints, on_resolved, &s);
    }
    resolved_one();
}

// --- Choice and health ------------------------------------------------------

static int best_server()
{
    // Returns -1 when no server is both up and resolved.
    int best = -1;
    for (int i = 0; i < server_count; i++) {
        const vn_server &s = servers[i];
        if (!s.up || !s.resolved)
            continue;
        // The first usable server is the starting point, and in list order also the answer.
        // Otherwise a measured round trip beats an unmeasured one (0) and a shorter one beats a
        // longer: with 0, 30000 and 20000 the best moves from the first to the second to the
        // third. On a tie the earlier server stays.
        if (best < 0) {
            best = i;
            if (vn_client_config.server_choice == VN_SERVER_CHOICE_ORDER)
                break;
        } else if (s.rtt_us != 0 && (servers[best].rtt_us == 0 || s.rtt_us < servers[best].rtt_us)) {
            best = i;
        }
    }
    return best;
}

static void describe(const vn_server &s, char *out, size_t size)
{
    snprintf(out, size, "%s (%s:%u)", s.name, s.host, s.port);
}

// Picks the server for new tunnels after a change of health.
static void reselect()
{
    // The caller holds health_lock, since this reads the health of several servers and then
    // changes the choice.
    int best = best_server();
    char from[340], to[340];
    describe(servers[current], from, sizeof from);
    if (best < 0) {
        // Nobody answers: new tunnels keep trying, one server after the other.
        int next = current;
        // Starts after the server in use and comes to it last: with three servers and current at 2
        // the order is 0, 1, 2. Servers without an address are passed over.
        for (int step = 1; step <= server_count; step++) {
            int i = (current + step) % server_count;
            if (servers[i].resolved) {
                next = i;
                break;
            }
        }
        if (next != current) {
            describe(servers[next], to, sizeof to);
            vn_log(TAG, VN_LOG_WARN, "No server answers; new tunnels try %s", to);
            current = next;
            vn_inc(vn_cmetrics.server_switches);
        }
        return;
    }
    if (best == current)
        return;
    // In the fastest mode a server that is still up gives way at four fifths of its round trip or
    // less. Against 50000 us a rival with 40000 takes over (200000 is not above 200000), while one
    // with 41000 does not (205000 is).
    const vn_server &was = servers[current];
    const vn_server &now = servers[best];
    // A faster server takes over only when it is clearly faster, so that
    // jitter does not move tunnels back and forth.
    if (was.up && was.resolved && vn_client_config.server_choice == VN_SERVER_CHOICE_FASTEST &&
        now.rtt_us * 5 > was.rtt_us * 4)
        return;
    describe(now, to, sizeof to);
    if (!was.up)
        vn_log(TAG, VN_LOG_WARN, "Switching from server %s, down (%s), to %s", from, was.why_down, to);
    else
        vn_log(TAG, VN_LOG_NOTIFY, "Switching from server %s to %s (%s, %.1f ms)", from, to,
               vn_client_config.server_choice == VN_SERVER_CHOICE_ORDER ? "earlier in the list, answers again"
                                                                        : "faster",
               now.rtt_us / 1000.0);
    current = best;
    vn_inc(vn_cmetrics.server_switches);
}

void vn_servers_report_down(vn_server *server, const char *why)
{
    // With a single server there is nothing to move to, so its state is left as it is.
    if (server_count < 2)
        return;
    std::lock_guard<std::mutex> hold(health_lock);
    // Read before the change, so that many tunnels failing at once log the server as down just
    // once.
    bool was_up = server->up;
    set_up(server, false);
    snprintf(server->why_down, sizeof server->why_down, "%s", why);
    if (was_up)
        vn_log(TAG, VN_LOG_VERBOSE, "Server %s marked down: %s", server->name, why);
    // A late failure on a server no longer in use marks it down but does not move the choice.
    if (server == &servers[current])
        reselect();
}

void vn_servers_ping_result(vn_server *s, bool ok, uint64_t rtt_us, const char *why)
{
    std::lock_guard<std::mutex> hold(health_lock);
    if (ok) {
        // 0 stands for not measured yet, so a pong under a microsecond is stored as 1; values too
        // large for the field are held at its maximum.
        s->rtt_us = rtt_us == 0 ? 1 : static_cast<uint32_t>(rtt_us > UINT32_MAX ? UINT32_MAX : rtt_us);
        // The flag still has the result before this one, so only a change from down to up is
        // logged.
        if (!s->up)
            vn_log(TAG, VN_LOG_NOTIFY, "Server %s answers again (%.1f ms)", s->name, s->rtt_us / 1000.0);
        vn_inc(vn_cmetrics.server_pings_ok[s - servers]);
        set_up(s, true);
    } else {
        if (s->up)
            vn_log(TAG, VN_LOG_WARN, "Server %s does not answer its ping: %s", s->name, why);
        vn_inc(vn_cmetrics.server_pings_failed[s - servers]);
        set_up(s, false);
        snprintf(s->why_down, sizeof s->why_down, "%s", why);
    }
    // Runs even when the server was up before, because a new round trip alone can change which
    // server is fastest.
    reselect();
}
