// The client's metric families and the handles its loop counts through.
#include "metrics/client_metrics.h"

// Builds the client's Prometheus series once and keeps a raw pointer to each in one
// zero-initialised global, so that counting later costs a null check and an atomic update rather
// than a label lookup. The init call fills the pointers and the per-server setter then works
// through them. They are plain, unsynchronised pointers, so init has to finish before another
// thread reads them.
vn_client_metrics vn_cmetrics = {};

void vn_client_metrics_init(const char *const *server_names, int server_count)
{
    // Comes before the first registration, since the families below go into the registry fetched
    // next.
    vn_metrics_enable();
    prometheus::Registry &r = vn_metrics_registry();
    vn_client_metrics &m = vn_cmetrics;
    m.tunnels_open = &prometheus::BuildGauge()
                          .Name("velnor_client_tunnels_open")
                          .Help("Tunnels to the server that are open, idle pooled ones included.")
                          .Register(r)
                          .Add({});
    m.tunnels_pooled = &prometheus::BuildGauge()
                            .Name("velnor_client_tunnels_pooled")
                            .Help("Idle tunnels kept for reuse.")
                            .Register(r)
                            .Add({});
    m.tunnels_opened = &prometheus::BuildCounter()
                            .Name("velnor_client_tunnels_opened_total")
                            .Help("Tunnels to the server opened.")
                            .Register(r)
                            .Add({});
    m.reuse_hits = &prometheus::BuildCounter()
                        .Name("velnor_client_reuse_hits_total")
                        .Help("Requests sent on a pooled tunnel instead of a new one.")
                        .Register(r)
                        .Add({});
    // A labelled family is held by reference and each label value is added up front, so a result
    // that has not happened yet is already exported as 0.
    auto &socks5 = prometheus::BuildCounter()
                       .Name("velnor_client_socks5_requests_total")
                       .Help("SOCKS5 handshakes, by result.")
                       .Register(r);
    // Indexed by vn_socks5_outcome: entry 2, "refused", is VN_SOCKS5_OUTCOME_REFUSED. The loop
    // runs to the enum's count, so a new outcome needs its string here at the same position, or
    // the read goes past the end.
    static const char *const results[] = {"connect", "udp_associate", "refused", "malformed", "auth_failed"};
    for (int i = 0; i < VN_SOCKS5_OUTCOME_COUNT; i++)
        m.socks5_requests[i] = &socks5.Add({{"result", results[i]}});
    auto &bytes = prometheus::BuildCounter()
                      .Name("velnor_client_bytes_total")
                      .Help("Plaintext bytes carried by tunnels, by direction (up: towards the server).")
                      .Register(r);
    m.bytes[0] = &bytes.Add({{"direction", "up"}});
    m.bytes[1] = &bytes.Add({{"direction", "down"}});
    auto &failures = prometheus::BuildCounter()
                         .Name("velnor_client_link_failures_total")
                         .Help("Tunnels to the server that failed, by reason.")
                         .Register(r);
    // Same order as vn_link_failure, whose values index the handles.
    static const char *const reasons[] = {"connect", "protocol", "closed"};
    for (int i = 0; i < VN_LINK_FAILURE_COUNT; i++)
        m.link_failures[i] = &failures.Add({{"reason", reasons[i]}});
    auto &http = prometheus::BuildCounter()
                     .Name("velnor_client_http_requests_total")
                     .Help("Requests to the HTTP proxy, by result.")
                     .Register(r);
    // Follows vn_http_outcome, not the SOCKS5 table: "auth_failed" is 3 here and 4 there.
    static const char *const http_results[] = {"connect", "forward", "refused", "auth_failed"};
    for (int i = 0; i < VN_HTTP_OUTCOME_COUNT; i++)
        m.http_requests[i] = &http.Add({{"result", http_results[i]}});
    auto &up = prometheus::BuildGauge()
                   .Name("velnor_client_server_up")
                   .Help("1 while the server answers (or was not proven down), 0 while it is down.")
                   .Register(r);
    auto &pings = prometheus::BuildCounter()
                      .Name("velnor_client_server_pings_total")
                      .Help("Health pings sent to each server, by result.")
                      .Register(r);
    // The handle arrays have a fixed size: with 20 servers, the first 16 get series and the rest
    // none.
    if (server_count > VN_CMETRICS_MAX_SERVERS)
        server_count = VN_CMETRICS_MAX_SERVERS;
    for (int i = 0; i < server_count; i++) {
        m.server_up[i] = &up.Add({{"server", server_names[i]}});
        // A new gauge starts at 0, which would report the server as down before anything had shown
        // it to be.
        m.server_up[i]->Set(1);
        m.server_pings_ok[i] = &pings.Add({{"server", server_names[i]}, {"result", "ok"}});
        m.server_pings_failed[i] = &pings.Add({{"server", server_names[i]}, {"result", "failed"}});
    }
    m.server_switches = &prometheus::BuildCounter()
                             .Name("velnor_client_server_switches_total")
                             .Help("Changes of the server that new tunnels use.")
                             .Register(r)
                             .Add({});
}

void vn_client_metrics_server_up(int index, bool up)
{
    // The range test comes first because it protects the array read. A null handle means that init
    // has not run or that the index lies beyond the configured servers.
    if (index >= 0 && index < VN_CMETRICS_MAX_SERVERS && vn_cmetrics.server_up[index] != nullptr)
        vn_cmetrics.server_up[index]->Set(up ? 1 : 0);
}
