// The client's metric families and the handles its loop counts through.
#include "metrics/client_metrics.h"

vn_client_metrics vn_cmetrics = {};

void vn_client_metrics_init()
{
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
    auto &socks5 = prometheus::BuildCounter()
                       .Name("velnor_client_socks5_requests_total")
                       .Help("SOCKS5 handshakes, by result.")
                       .Register(r);
    static const char *const results[] = {"connect", "udp_associate", "refused", "malformed"};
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
    static const char *const reasons[] = {"connect", "protocol", "closed"};
    for (int i = 0; i < VN_LINK_FAILURE_COUNT; i++)
        m.link_failures[i] = &failures.Add({{"reason", reasons[i]}});
}
