// The health check: a ping on a new tunnel to every configured server, each
// result printed (or logged with its likely cause), exit 0 when all answered.
#include "client/ping.h"

#include "client/client_config.h"
#include "client/link.h"
#include "client/servers.h"
#include "common/log.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <cstdio>
#include <cstdlib>
#include <uv.h>

static const char *TAG = "client_main";

struct ping_slot {
    vn_server *server;
    vn_link *link;
    uint64_t started;
    bool done;
};

static ping_slot slots[VN_CLIENT_MAX_SERVERS];
static int slot_count;
static int pending;
static int failures;
static uv_timer_t ping_timer;

static void finish(ping_slot *p, bool ok, const char *why)
{
    if (p->done)
        return;
    p->done = true;
    if (p->link != nullptr) {
        vn_link_close(p->link);
        p->link = nullptr;
    }
    const vn_server *s = p->server;
    if (ok) {
        double ms = static_cast<double>(uv_hrtime() - p->started) / 1e6;
        if (slot_count == 1)
            printf("Pong from %s:%u in %.3f ms\n", s->host, s->port, ms);
        else
            printf("Pong from %s (%s:%u) in %.3f ms\n", s->name, s->host, s->port, ms);
        fflush(stdout);
    } else {
        failures++;
        if (slot_count == 1)
            vn_log(TAG, VN_LOG_ERR, "Ping failed: %s", why);
        else
            vn_log(TAG, VN_LOG_ERR, "Ping of server %s (%s:%u) failed: %s", s->name, s->host, s->port, why);
    }
    if (--pending == 0) {
        uv_timer_stop(&ping_timer);
        uv_stop(uv_default_loop());
    }
}

static void on_data(void *owner, uint8_t *data, uint64_t len, int32_t, int32_t *lengths)
{
    vn_client_reply reply;
    vn_client_reply_result r = vn_client_decode_reply(data, len, &reply);
    free(data);
    free(lengths);
    finish(static_cast<ping_slot *>(owner), r == VN_CLIENT_REPLY_OK && reply.type == VN_REPLY_PONG,
           "unexpected reply from the server (not a velnor server?)");
}

static void on_eof(void *owner)
{
    finish(static_cast<ping_slot *>(owner), false, "the server ended the stream without a pong");
}

static void on_error(void *owner, int status)
{
    ping_slot *p = static_cast<ping_slot *>(owner);
    p->link = nullptr;
    finish(p, false, vn_link_strerror(status));
}

static void on_timeout(uv_timer_t *)
{
    char why[240];
    snprintf(why, sizeof why,
             "no answer within %u ms (a server with another obfs setting, or a program that is not a velnor "
             "server, may hold the connection without a word)",
             vn_client_config.connect_timeout_ms);
    for (int i = 0; i < slot_count; i++)
        finish(&slots[i], false, why);
}

static const vn_link_events EVENTS = {on_data, on_eof, on_error, nullptr, nullptr};

void vn_ping_start()
{
    uint8_t request[3 + 255];
    int64_t n =
        vn_client_encode_request(VN_COMMAND_PING, vn_client_config.user, nullptr, 0, request, sizeof request);
    uv_timer_init(uv_default_loop(), &ping_timer);
    uv_timer_start(&ping_timer, on_timeout, vn_client_config.connect_timeout_ms, 0);
    slot_count = 0;
    for (int i = 0; i < vn_servers_count(); i++) {
        if (vn_servers_at(i)->resolved) {
            slots[slot_count++] = ping_slot{vn_servers_at(i), nullptr, 0, false};
        } else {
            failures++; // its start-up line said why
        }
    }
    pending = slot_count;
    for (int i = 0; i < slot_count; i++) {
        ping_slot *p = &slots[i];
        p->started = uv_hrtime();
        p->link = vn_link_open_to(p->server, p, &EVENTS);
        if (n < 0 || vn_link_send(p->link, request, static_cast<uint64_t>(n)) < 0) {
            p->link = nullptr;
            finish(p, false, "request cannot be sent");
        }
    }
}

int vn_ping_status()
{
    return failures == 0 && slot_count > 0 ? 0 : 1;
}
