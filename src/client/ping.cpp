// The health check: connect, send a ping, wait for the pong, report.
#include "client/ping.h"

#include "client/client_config.h"
#include "client/link.h"
#include "wire/request.h"
#include "wire/tunnel_stream.h"
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <uv.h>

static const char *TAG = "client_main";

static vn_link *ping_link;
static uint64_t ping_started;
static int ping_status = 1;
static uv_timer_t ping_timer;

static void on_timeout(uv_timer_t *);

static void ping_done(int status)
{
    ping_status = status;
    uv_timer_stop(&ping_timer);
    if (ping_link != nullptr) {
        vn_link_close(ping_link);
        ping_link = nullptr;
    }
    uv_stop(uv_default_loop());
}

static void on_data(void *, uint8_t *data, uint64_t len, int32_t, int32_t *lengths)
{
    vn_client_reply reply;
    vn_client_reply_result r = vn_client_decode_reply(data, len, &reply);
    free(data);
    free(lengths);
    if (r == VN_CLIENT_REPLY_OK && reply.type == VN_REPLY_PONG) {
        double ms = (double)(uv_hrtime() - ping_started) / 1e6;
        printf("Pong from %s:%u in %.3f ms\n", vn_client_config.server_host, vn_client_config.server_port,
               ms);
        fflush(stdout);
        ping_done(0);
        return;
    }
    vn_log(TAG, VN_LOG_ERR, "Ping failed: unexpected reply from the server");
    ping_done(1);
}

static void on_eof(void *)
{
    vn_log(TAG, VN_LOG_ERR, "Ping failed: the server ended the stream without a pong");
    ping_done(1);
}

static void on_error(void *, int status)
{
    ping_link = nullptr;
    vn_log(TAG, VN_LOG_ERR, "Ping failed: %s",
           status == UV_EPROTO ? "the server's reply did not decrypt (wrong psk or obfs?)"
                               : uv_strerror(status));
    ping_done(1);
}

static void on_timeout(uv_timer_t *)
{
    vn_log(TAG, VN_LOG_ERR, "Ping failed: no answer within %u ms", vn_client_config.connect_timeout_ms);
    ping_done(1);
}

static const vn_link_events EVENTS = {on_data, on_eof, on_error, nullptr};

void vn_ping_start()
{
    uint8_t request[3 + 255];
    int64_t n =
        vn_client_encode_request(VN_COMMAND_PING, vn_client_config.user, nullptr, 0, request, sizeof request);
    uv_timer_init(uv_default_loop(), &ping_timer);
    uv_timer_start(&ping_timer, on_timeout, vn_client_config.connect_timeout_ms, 0);
    ping_started = uv_hrtime();
    ping_link = vn_link_open(nullptr, &EVENTS);
    if (n < 0 || vn_link_send(ping_link, request, (uint64_t)n) < 0) {
        vn_log(TAG, VN_LOG_ERR, "Ping failed: request cannot be sent");
        ping_done(1);
    }
}

int vn_ping_status()
{
    return ping_status;
}
