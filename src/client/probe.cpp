// The ping exchange on a tunnel of its own, and the health timer built on it.
#include "client/probe.h"

#include "client/client_config.h"
#include "client/link.h"
#include "client/servers.h"
#include "wire/request.h"

#include <cstdio>
#include <cstdlib>
#include <uv.h>

// Runs a ping as a small state record tied to one link. The link's events arrive through EVENTS,
// and whichever comes first ends the probe in finish(), which closes the link, frees the record
// and reports to the owner; vn_probe_cancel() is the silent way out. The health timer keeps at
// most one probe per server in `vn_server::probe`, and each tick counts a probe still open from
// the tick before as a failure.
struct vn_probe {
    vn_link *link;
    void *owner;
    vn_probe_done done;
    uint64_t started; // uv_hrtime() at the start
};

// Take, clear, call: the probe is gone before its owner hears of it.
static void finish(vn_probe *p, vn_probe_result result, int status)
{
    // Null after on_error(), where the link is closed already.
    if (p->link != nullptr)
        vn_link_close(p->link);
    // Copied out because the record is freed before the callback runs, which leaves the owner free
    // to start a new probe from inside it.
    void *owner = p->owner;
    vn_probe_done done = p->done;
    uint64_t rtt = uv_hrtime() - p->started;
    free(p);
    done(owner, result, status, rtt);
}

static void on_data(void *owner, uint8_t *data, uint64_t len, int32_t, int32_t *lengths)
{
    vn_client_reply reply;
    // The type is read only after a complete decode. An error reply, even one cut short, therefore
    // counts as unexpected; a pong is a single byte and cannot arrive in part.
    bool pong =
        vn_client_decode_reply(data, len, &reply) == VN_CLIENT_REPLY_OK && reply.type == VN_REPLY_PONG;
    free(data);
    free(lengths);
    finish(static_cast<vn_probe *>(owner), pong ? VN_PROBE_PONG : VN_PROBE_UNEXPECTED, 0);
}

static void on_eof(void *owner)
{
    finish(static_cast<vn_probe *>(owner), VN_PROBE_ENDED, 0);
}

static void on_error(void *owner, int status)
{
    auto *p = static_cast<vn_probe *>(owner);
    p->link = nullptr; // closed already
    finish(p, VN_PROBE_FAILED, status);
}

static const vn_link_events EVENTS = {on_data, on_eof, on_error, nullptr, nullptr};

vn_probe *vn_probe_start(vn_server *server, void *owner, vn_probe_done done)
{
    uint8_t request[VN_REQUEST_MAX];
    int64_t n =
        vn_client_encode_request(VN_COMMAND_PING, vn_client_config.user, nullptr, 0, request, sizeof request);
    auto *p = static_cast<vn_probe *>(calloc(1, sizeof(vn_probe)));
    p->owner = owner;
    p->done = done;
    // Taken before the link is opened, so the reported time includes setting up the connection,
    // not just the ping itself.
    p->started = uv_hrtime();
    p->link = vn_link_open_to(server, p, &EVENTS);
    // When encoding failed (a user name over 255 bytes, for instance) nothing was sent and the
    // open link is closed here. After a failed send only the probe is freed and the link is not
    // touched again.
    if (n < 0 || vn_link_send(p->link, request, static_cast<uint64_t>(n)) < 0) {
        if (n < 0)
            vn_link_close(p->link);
        free(p);
        return nullptr;
    }
    return p;
}

void vn_probe_cancel(vn_probe *probe)
{
    if (probe->link != nullptr)
        vn_link_close(probe->link);
    free(probe);
}

// --- The health timer ---------------------------------------------------------

static uv_timer_t *health_timer;

static void on_health_result(void *owner, vn_probe_result result, int status, uint64_t rtt_ns)
{
    auto *s = static_cast<vn_server *>(owner);
    // The probe is freed by now; a pointer left here would be cancelled again on the next tick.
    s->probe = nullptr;
    switch (result) {
    case VN_PROBE_PONG: vn_servers_ping_result(s, true, rtt_ns / 1000, ""); return;
    case VN_PROBE_UNEXPECTED: vn_servers_ping_result(s, false, 0, "unexpected reply to a ping"); return;
    case VN_PROBE_ENDED: vn_servers_ping_result(s, false, 0, "the stream ended without a pong"); return;
    case VN_PROBE_FAILED: vn_servers_ping_result(s, false, 0, vn_link_strerror(status)); return;
    }
}

static void on_health(uv_timer_t *)
{
    for (int i = 0; i < vn_servers_count(); i++) {
        vn_server *s = vn_servers_at(i);
        if (!s->resolved)
            continue;
        // The interval doubles as the time limit: with 30000 ms, a ping unanswered after 30 s is
        // cancelled and reported before the next one starts.
        if (s->probe != nullptr) {
            vn_probe_cancel(s->probe);
            s->probe = nullptr;
            char why[64];
            snprintf(why, sizeof why, "no answer within %u s", vn_client_config.health_interval_ms / 1000);
            vn_servers_ping_result(s, false, 0, why);
        }
        // Null if the ping could not be sent; the next tick then has nothing to cancel and tries
        // again.
        s->probe = vn_probe_start(s, s, on_health_result);
    }
}

void vn_probe_start_health()
{
    if (vn_servers_count() < 2 || vn_client_config.health_interval_ms == 0 || health_timer != nullptr)
        return;
    health_timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(uv_default_loop(), health_timer);
    uv_unref(reinterpret_cast<uv_handle_t *>(health_timer));
    // The first round is due at once, later ones after each interval.
    uv_timer_start(health_timer, on_health, 0, vn_client_config.health_interval_ms);
}
