// The resolver channel and its event-loop integration.
#include "dns/resolver.h"

#include "common/handle.h"
#include "common/log.h"
#include "common/net.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>

// One channel per event loop, and so per worker thread: a worker's lookups and
// DNS sockets never leave its own loop.
static thread_local ares_channel resolver_channel = nullptr;
// Allocated in vn_resolver_init but started by the first socket watcher and stopped with the last,
// so an idle resolver causes no wake-ups.
static thread_local uv_timer_t *resolver_timer = nullptr;
// Holds one record per open DNS socket that is being watched. A record leaves the tree as soon as
// its close begins, before its memory is freed.
static thread_local vn_watch_tree watches;
// The settings the channel was set up with (copies).
static thread_local char *egress_interface = nullptr;
static thread_local bool lookup_ipv6 = false;
static thread_local const char *log_tag = "server_main";
static thread_local void (*lookup_done)(uint64_t started_ns, int status) = nullptr;

// Bounds how late an expired try is noticed: with the 8-second timeout set in vn_resolver_setup, a
// silent server is given up on after roughly 8 to 9 seconds.
static constexpr uint64_t VN_RESOLVER_TICK_MS = 1000;

ares_channel vn_resolver_channel()
{
    return resolver_channel;
}

/* ---- Lookup records ---- */

vn_dns_req *vn_dns_req_new(void *owner)
{
    auto *req = static_cast<vn_dns_req *>(calloc(1, sizeof(vn_dns_req)));
    req->owner = owner;
    return req;
}

// The record itself is not freed here, because c-ares still holds it as the callback argument;
// vn_dns_req_finish frees it when the lookup completes.
void vn_dns_req_detach(vn_dns_req *&slot)
{
    if (slot == nullptr)
        return;
    // Must come before the slot is cleared, since the slot is the only path to the record here.
    slot->owner = nullptr;
    slot = nullptr;
}

void *vn_dns_req_finish(void *arg, ares_addrinfo *result, vn_addrinfo_ptr *owned)
{
    auto *req = static_cast<vn_dns_req *>(arg);
    void *owner = req->owner;
    free(req);
    // Takes ownership at once, so a result whose owner is gone is released when this goes out of
    // scope.
    vn_addrinfo_ptr taken(result);
    if (owner != nullptr)
        *owned = std::move(taken);
    return owner;
}

const ares_addrinfo_node *vn_dns_first_node(int status, const ares_addrinfo *result)
{
    if (status != ARES_SUCCESS || result == nullptr)
        return nullptr;
    return result->nodes;
}

bool vn_dns_failure_worth_warning(int status)
{
    // A time-out or a refused query gives true; ARES_ENOTFOUND gives false.
    return status != ARES_SUCCESS && status != ARES_ENODATA && status != ARES_ENOTFOUND;
}

/* ---- Introspection ---- */

int vn_resolver_tree_check()
{
    return vn_watch_tree_check(&watches);
}

size_t vn_resolver_watch_count()
{
    return watches.count;
}

bool vn_resolver_timer_active()
{
    return resolver_timer && uv_is_active(reinterpret_cast<uv_handle_t *>(resolver_timer));
}

/* ---- Event-loop hooks ---- */

static void watch_close_cb(uv_handle_t *handle)
{
    // The poll handle is embedded in the watcher, so subtracting its offset gives the record's
    // start. libuv uses the handle until this callback, which makes this the earliest point where
    // the record may be freed.
    auto *w = reinterpret_cast<vn_resolver_watch *>(reinterpret_cast<char *>(handle) -
                                                    offsetof(vn_resolver_watch, poll));
    free(w);
}

// Mirrors c-ares's interest in a socket onto a poll handle: the first interest creates the
// watcher, later calls change its event mask, and a call with neither direction set retires it.
void vn_resolver_sock_state(void *data, ares_socket_t fd, int readable, int writable)
{
    auto *loop = static_cast<uv_loop_t *>(data);
    vn_resolver_watch *w = vn_watch_tree_find(&watches, fd);
    int events = (readable ? UV_READABLE : 0) | (writable ? UV_WRITABLE : 0);

    if (!w) {
        // Reached when a socket ends that never got a watcher, for example after a failed
        // allocation below; there is nothing to undo.
        if (!events)
            return;
        // Started before the watcher exists, so that even an unwatched socket's
        // queries still end through c-ares's time-outs.
        if (!uv_is_active(reinterpret_cast<uv_handle_t *>(resolver_timer)))
            uv_timer_start(resolver_timer, vn_resolver_timer_cb, VN_RESOLVER_TICK_MS, VN_RESOLVER_TICK_MS);
        w = static_cast<vn_resolver_watch *>(calloc(1, sizeof *w));
        if (!w)
            return;
        w->loop = loop;
        w->fd = fd;
        // A failed init leaves no handle registered with the loop, so the record is freed directly
        // instead of through uv_close.
        if (uv_poll_init_socket(loop, &w->poll, fd) != 0) {
            free(w);
            return;
        }
        vn_watch_tree_insert(&watches, w);
        uv_poll_start(&w->poll, events, vn_resolver_poll_cb);
        return;
    }
    if (events) {
        // Starting a poll handle that is already active just replaces its event mask.
        uv_poll_start(&w->poll, events, vn_resolver_poll_cb);
        return;
    }
    // Erased before the close completes, because the system may give the same descriptor to a new
    // socket before watch_close_cb runs, and a lookup by descriptor must not find the old watcher.
    vn_watch_tree_erase(&watches, w);
    uv_close(reinterpret_cast<uv_handle_t *>(&w->poll), watch_close_cb);
    if (!watches.root)
        uv_timer_stop(resolver_timer);
}

void vn_resolver_poll_cb(uv_poll_t *poll, int status, int events)
{
    // Moves the next tick a full interval away. No time-out is missed, since ares_process_fd below
    // checks for expired queries too.
    uv_timer_again(resolver_timer);
    auto *w = reinterpret_cast<vn_resolver_watch *>(reinterpret_cast<char *>(poll) -
                                                    offsetof(vn_resolver_watch, poll));
    // c-ares may report the socket done from inside ares_process_fd, which
    // closes this watcher: nothing below may touch `w` afterwards.
    ares_socket_t fd = w->fd;
    if (status < 0) {
        // On a poll error the socket is passed as both readable and writable, so c-ares meets the
        // error in its own read or write and fails or retries the query.
        ares_process_fd(resolver_channel, fd, fd);
        return;
    }
    ares_process_fd(resolver_channel, (events & UV_READABLE) ? fd : ARES_SOCKET_BAD,
                    (events & UV_WRITABLE) ? fd : ARES_SOCKET_BAD);
}

void vn_resolver_timer_cb(uv_timer_t *)
{
    // ARES_SOCKET_BAD in both places means no socket is ready, which leaves only the time-out
    // handling.
    ares_process_fd(resolver_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

static bool egress_interface_set()
{
    return egress_interface && egress_interface[0];
}

int vn_resolver_bind_socket(ares_socket_t fd, int, void *)
{
    if (!egress_interface_set())
        return 0;
    if (vn_bind_to_device(fd, egress_interface) != 0) {
        vn_log(nullptr, VN_LOG_WARN, "Failed to bind DNS socket to interface %s", egress_interface);
        return -1;
    }
    vn_log(nullptr, VN_LOG_VERBOSE, "DNS socket bound to interface %s", egress_interface);
    return 0;
}

int vn_resolver_init(uv_loop_t *loop, struct ares_options *options, int optmask)
{
    ares_library_init(ARES_LIB_INIT_ALL);
    options->sock_state_cb = vn_resolver_sock_state;
    options->sock_state_cb_data = loop;
    // c-ares ignores an option field whose mask bit is unset; without this bit no socket would
    // ever be watched.
    optmask |= ARES_OPT_SOCK_STATE_CB;
    int result = ares_init_options(&resolver_channel, options, optmask);
    // The other functions test the channel against null to learn whether set-up worked, so a
    // failure must leave exactly that.
    if (result != ARES_SUCCESS)
        resolver_channel = nullptr;
    resolver_timer = static_cast<uv_timer_t *>(calloc(1, sizeof *resolver_timer));
    if (resolver_timer)
        uv_timer_init(loop, resolver_timer);
    return result;
}

void vn_resolver_close()
{
    // Destroying the channel reports every open socket as done, which closes
    // the watchers and stops the timer before the timer itself goes.
    if (resolver_channel)
        ares_destroy(resolver_channel);
    resolver_channel = nullptr;
    if (resolver_timer) {
        uv_timer_stop(resolver_timer);
        vn_handle_close(resolver_timer);
    }
    free(egress_interface);
    egress_interface = nullptr;
    lookup_ipv6 = false;
    // Balances the ares_library_init in vn_resolver_init; c-ares counts these calls.
    ares_library_cleanup();
}

/* ---- The `dns` setting ---- */

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int vn_resolver_parse_dns(const char *value, struct ares_addr_node **list_out)
{
    *list_out = nullptr;
    size_t commas = 0;
    for (const char *p = value; *p; ++p)
        commas += *p == ',';
    // One item more than there are commas is the upper limit, so a value with two commas and an
    // empty middle item reserves three nodes and uses two. The single zeroed block ends the list
    // with a null next and lets one free release it.
    auto *nodes = static_cast<ares_addr_node *>(calloc(commas + 1, sizeof(ares_addr_node)));
    if (!nodes)
        return -1;

    size_t used = 0;
    const char *p = value;
    while (*p) {
        if (*p == ',') {
            ++p;
            continue;
        }
        const char *item_end = strchr(p, ',');
        if (!item_end)
            item_end = p + strlen(p);
        // Stops at the item's end, so a blank-only item leaves an empty word and takes no node.
        while (p < item_end && is_blank(*p))
            ++p;
        const char *word_end = p;
        while (word_end < item_end && !is_blank(*word_end))
            ++word_end;
        if (word_end > p) {
            // inet_pton needs terminated text, and the word ends inside the larger value.
            std::string word(p, word_end);
            ares_addr_node *node = &nodes[used];
            bool v6 = word.find(':') != std::string::npos;
            node->family = v6 ? AF_INET6 : AF_INET;
            void *dst = v6 ? static_cast<void *>(&node->addr.addr6) : static_cast<void *>(&node->addr.addr4);
            if (inet_pton(node->family, word.c_str(), dst) != 1) {
                vn_log(log_tag, VN_LOG_ERR, v6 ? "Invalid IPv6 address: %s" : "Invalid IPv4 address: %s",
                       word.c_str());
                free(nodes);
                return -1;
            }
            // Linked only after the address parsed, so the list never contains a half-filled node.
            if (used > 0)
                nodes[used - 1].next = node;
            ++used;
        }
        // Drops whatever followed the first word: "a b,c" yields the words "a" and "c". The comma,
        // if there is one, is skipped at the top of the loop.
        p = item_end;
    }
    if (used == 0) {
        free(nodes);
        return 0;
    }
    *list_out = nodes;
    return 0;
}

void vn_resolver_free_servers(struct ares_addr_node *list)
{
    free(list);
}

int vn_resolver_setup(uv_loop_t *loop, const vn_resolver_settings *settings, bool log_servers)
{
    free(egress_interface);
    egress_interface = settings->egress_interface ? strdup(settings->egress_interface) : nullptr;
    lookup_ipv6 = settings->ipv6;
    // Only the pointer is kept, unlike the interface name above, so the tag text must outlive the
    // resolver's use of it.
    log_tag = settings->log_tag;
    lookup_done = settings->lookup_done;

    struct ares_options options;
    memset(&options, 0, sizeof options);
    options.flags = ARES_FLAG_EDNS;
    options.timeout = 8; // seconds per try
    vn_resolver_init(loop, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUT);

    // Without a channel there is nothing to configure; reading the servers
    // back below reports the failure.
    if (resolver_channel && egress_interface_set())
        ares_set_socket_configure_callback(resolver_channel, vn_resolver_bind_socket, nullptr);

    if (settings->dns) {
        ares_addr_node *servers = nullptr;
        if (vn_resolver_parse_dns(settings->dns, &servers) != 0)
            return -1;
        // A value without items installs an empty list; c-ares copies the nodes.
        if (resolver_channel)
            ares_set_servers(resolver_channel, servers);
        vn_resolver_free_servers(servers);
    }

    ares_addr_node *effective = nullptr;
    // A missing channel is given an error status of its own, so both failures share the branch
    // below.
    int result = resolver_channel ? ares_get_servers(resolver_channel, &effective) : ARES_ENODATA;
    if (result != ARES_SUCCESS) {
        vn_log(log_tag, VN_LOG_ERR, "Failed to get DNS servers: %s", ares_strerror(result));
        return -1;
    }
    // With logging off the loop starts at null and runs zero times.
    for (ares_addr_node *n = log_servers ? effective : nullptr; n; n = n->next) {
        char text[INET6_ADDRSTRLEN];
        if (n->family == AF_INET) {
            inet_ntop(AF_INET, &n->addr.addr4, text, sizeof text);
            vn_log(log_tag, VN_LOG_NOTIFY, "Effective IPv4 DNS: %s", text);
        } else if (n->family == AF_INET6) {
            inet_ntop(AF_INET6, &n->addr.addr6, text, sizeof text);
            vn_log(log_tag, VN_LOG_NOTIFY, "Effective IPv6 DNS: %s", text);
        }
    }
    // This list was allocated by c-ares and needs its own release function, whereas the parsed
    // list above came from calloc.
    ares_free_data(effective);
    return 0;
}

static void on_lookup_done(void *arg, int status, int timeouts, struct ares_addrinfo *result)
{
    auto *req = static_cast<vn_dns_req *>(arg);
    // The hook runs first because the callback may free the record, after which started_ns could
    // no longer be read.
    if (lookup_done != nullptr)
        lookup_done(req->started_ns, status);
    req->callback(req, status, timeouts, result);
}

void vn_resolver_lookup(const char *host, uint16_t port, ares_addrinfo_callback callback, vn_dns_req *req)
{
    // Both fields are filled before the query starts, since on_lookup_done may run inside
    // ares_getaddrinfo.
    req->callback = callback;
    req->started_ns = lookup_done != nullptr ? uv_hrtime() : 0;
    // The largest port, 65535, needs five digits and a terminator, six bytes in all.
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    ares_addrinfo_hints hints{};
    hints.ai_family = lookup_ipv6 ? AF_UNSPEC : AF_INET;
    // The service is always a number: without this flag c-ares would first
    // search the services database for it by name on every lookup.
    hints.ai_flags = ARES_AI_NUMERICSERV;
    // The record may already be freed when this returns, so nothing after it may use `req`.
    ares_getaddrinfo(vn_resolver_channel(), host, service, &hints, on_lookup_done, req);
}
