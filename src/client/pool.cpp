// The idle pool of tunnels: a list of parked links, newest first, each with
// its idle timer.
#include "client/pool.h"

#include "client/client_config.h"
#include "client/client_workers.h"
#include "client/servers.h"
#include "common/handle.h"
#include "common/list.h"
#include "common/log.h"
#include "metrics/client_metrics.h"

#include <cstdlib>
#include <uv.h>

struct pool_entry {
    vn_link *link;
    uv_timer_t *timer; // owned; the idle time
    pool_entry *next;
    pool_entry *prev;
};

// Each worker pools the tunnels its own loop made.
static thread_local pool_entry *pool_head;
static thread_local uint32_t pool_n;

// Takes the entry out of the list and frees it; the link is the caller's.
static vn_link *entry_remove(pool_entry *entry)
{
    vn_list_unlink<&pool_entry::next, &pool_entry::prev>(pool_head, entry);
    pool_n--;
    vn_gauge_dec(vn_cmetrics.tunnels_pooled);
    vn_handle_close(entry->timer);
    vn_link *link = entry->link;
    free(entry);
    return link;
}

static void pool_on_data(void *owner, uint8_t *data, uint64_t, int32_t, int32_t *lengths)
{
    auto *entry = static_cast<pool_entry *>(owner);
    free(data);
    free(lengths);
    vn_link_log(entry->link, VN_LOG_WARN, "Unexpected data on an idle tunnel");
    vn_link_close(entry_remove(entry));
}

static void pool_on_eof(void *owner)
{
    auto *entry = static_cast<pool_entry *>(owner);
    vn_link_log(entry->link, VN_LOG_WARN, "Unexpected end of stream on an idle tunnel");
    vn_link_close(entry_remove(entry));
}

// The link is closed already (the server closed the idle tunnel).
static void pool_on_error(void *owner, int)
{
    entry_remove(static_cast<pool_entry *>(owner));
}

static const vn_link_events POOL_EVENTS = {pool_on_data, pool_on_eof, pool_on_error, nullptr};

static void on_pool_idle(uv_timer_t *timer)
{
    auto *entry = static_cast<pool_entry *>(timer->data);
    if (entry == nullptr)
        return;
    vn_link_log(entry->link, VN_LOG_VERBOSE, "Idle tunnel closed");
    vn_link_close(entry_remove(entry));
}

void vn_pool_put(vn_link *link)
{
    if (vn_link_closed(link))
        return;
    const vn_client_config_t &c = vn_client_config;
    if (!c.reuse || !vn_link_connected(link) || pool_n >= c.pool_size) {
        vn_link_close(link);
        return;
    }
    auto *entry = static_cast<pool_entry *>(calloc(1, sizeof(pool_entry)));
    entry->link = link;
    vn_list_push_front<&pool_entry::next, &pool_entry::prev>(pool_head, entry);
    pool_n++;
    vn_gauge_inc(vn_cmetrics.tunnels_pooled);
    vn_link_attach(link, entry, &POOL_EVENTS);
    // Keep reading: a server that closes an idle tunnel is noticed at once.
    vn_link_resume(link);
    entry->timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(vn_client_loop(), entry->timer);
    entry->timer->data = entry;
    uv_timer_start(entry->timer, on_pool_idle, c.pool_idle_ms, 0);
    vn_link_log(link, VN_LOG_VERBOSE, "Tunnel parked in the idle pool (%u idle)", pool_n);
}

vn_link *vn_pool_take()
{
    const vn_server *server = vn_servers_current();
    pool_entry *entry = vn_slist_find<&pool_entry::next>(
        pool_head, [server](const pool_entry *e) { return vn_link_server(e->link) == server; });
    if (entry == nullptr)
        return nullptr;
    vn_link *link = entry_remove(entry);
    vn_link_detach(link);
    vn_inc(vn_cmetrics.reuse_hits);
    vn_link_log(link, VN_LOG_VERBOSE, "Tunnel taken from the idle pool");
    return link;
}

uint32_t vn_pool_count()
{
    return pool_n;
}

void vn_pool_clear()
{
    while (pool_head != nullptr)
        vn_link_close(entry_remove(pool_head));
}
