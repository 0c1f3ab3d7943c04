// The health check: a ping on a new tunnel to every configured server, each
// result printed (or logged with its likely cause), exit 0 when all answered.
#include "client/ping.h"

#include "client/client_config.h"
#include "client/link.h"
#include "client/probe.h"
#include "client/servers.h"
#include "common/log.h"

#include <cstdio>
#include <uv.h>

// Starts one probe per resolved server, all side by side, and keeps their outcomes in shared
// slots. An answer, a probe that cannot be sent and the one deadline timer all lead to finish(),
// which settles a slot once and counts `pending` down. The last slot to settle stops both the
// timer and the default loop, and only then does vn_ping_status() give the final verdict.
static const char *TAG = "client_main";

struct ping_slot {
    vn_server *server;
    vn_probe *probe;
    bool done;
};

static ping_slot slots[VN_CLIENT_MAX_SERVERS];
static int slot_count;
static int pending;
static int failures;
static uv_timer_t ping_timer;

static void finish(ping_slot *p, bool ok, const char *why, uint64_t rtt_ns)
{
    // on_timeout() calls this for every slot, answered or not; without the check a settled server
    // would be reported twice and `pending` would drop too far.
    if (p->done)
        return;
    p->done = true;
    // Still set only when the deadline came first. Cancelling frees the probe without running
    // on_result().
    if (p->probe != nullptr) {
        vn_probe_cancel(p->probe);
        p->probe = nullptr;
    }
    const vn_server *s = p->server;
    if (ok) {
        // Nanoseconds to milliseconds: 12345678 prints as 12.346 ms.
        double ms = static_cast<double>(rtt_ns) / 1e6;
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

static void on_result(void *owner, vn_probe_result result, int status, uint64_t rtt_ns)
{
    auto *p = static_cast<ping_slot *>(owner);
    // Left set, it would make finish() cancel freed memory.
    p->probe = nullptr; // freed already
    switch (result) {
    case VN_PROBE_PONG: finish(p, true, "", rtt_ns); return;
    case VN_PROBE_UNEXPECTED:
        finish(p, false, "unexpected reply from the server (not a velnor server?)", 0);
        return;
    case VN_PROBE_ENDED: finish(p, false, "the server ended the stream without a pong", 0); return;
    case VN_PROBE_FAILED: finish(p, false, vn_link_strerror(status), 0); return;
    }
}

static void on_timeout(uv_timer_t *)
{
    char why[240];
    snprintf(why, sizeof why,
             "no answer within %u ms (a server with another obfs setting, or a program that is not a velnor "
             "server, may hold the connection without a word)",
             vn_client_config.connect_timeout_ms);
    for (int i = 0; i < slot_count; i++)
        finish(&slots[i], false, why, 0);
}

void vn_ping_start()
{
    uv_timer_init(uv_default_loop(), &ping_timer);
    uv_timer_start(&ping_timer, on_timeout, vn_client_config.connect_timeout_ms, 0);
    slot_count = 0;
    for (int i = 0; i < vn_servers_count(); i++) {
        if (vn_servers_at(i)->resolved) {
            slots[slot_count++] = ping_slot{vn_servers_at(i), nullptr, false};
        } else {
            failures++; // its start-up line said why
        }
    }
    // Must hold the full count before the first probe starts, since a ping that cannot be sent
    // settles its slot inside the loop below. With two slots that takes 2 to 1; counting up as
    // probes start would reach 0 early and stop the loop.
    pending = slot_count;
    for (int i = 0; i < slot_count; i++) {
        ping_slot *p = &slots[i];
        p->probe = vn_probe_start(p->server, p, on_result);
        // No callback follows a null return, so the slot is settled here.
        if (p->probe == nullptr)
            finish(p, false, "request cannot be sent", 0);
    }
}

int vn_ping_status()
{
    return failures == 0 && slot_count > 0 ? 0 : 1;
}
