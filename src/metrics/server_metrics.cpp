// The server's metric families and the handles the loops count through.
#include "metrics/server_metrics.h"

#include "common/log.h"

#include <ares.h>
#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <uv.h>

// Registers the server's counters, gauges and histograms at start-up and keeps pointers to them
// here, so that counting an event needs no lookup by name. vn_server_metrics_init fills the main
// handles and the per-user families, vn_server_metrics_init_store adds those of the replay store,
// and vn_user_metrics_for makes one user's set. The index functions turn codes and statuses into
// array positions, which must match the order of the label tables given to children(). The handles
// start null and are plain pointers, so they must be filled before other threads count through
// them.
vn_server_metrics vn_smetrics = {};

// Position of `code` in VN_METRIC_ERROR_CODES, found by a linear scan. The label table of
// velnor_error_replies_total lists the codes in the same order.
int vn_metric_error_index(uint8_t code)
{
    for (int i = 0; i < VN_METRIC_ERROR_CODE_COUNT; i++)
        if (VN_METRIC_ERROR_CODES[i] == code)
            return i;
    // A code that is not in the table shares its last slot, so callers get a valid index for any
    // input.
    return VN_METRIC_ERROR_CODE_COUNT - 1;
}

// Slot in the label table of velnor_outgoing_connect_failures_total. Code 3 gives slot 2,
// "ENETUNREACH".
int vn_metric_connect_index(uint8_t code)
{
    // Codes 1..8 (7 unused) in order, then "other".
    if (code >= 1 && code <= 6)
        return code - 1;
    // The gap at 7 shifts code 8 down to slot 6, "EHOSTUNREACH"; 0, 7 and anything above 8 land in
    // slot 7, "other".
    return code == 8 ? 6 : 7;
}

// Maps a c-ares status to its slot in the label table of velnor_dns_failures_total; the cases and
// that table must change together. ARES_SUCCESS would fall into "other" as well, so
// vn_metric_dns_done filters it out first.
int vn_metric_dns_index(int status)
{
    switch (status) {
    case ARES_ENOTFOUND: return 0;
    case ARES_ENODATA: return 1;
    case ARES_ETIMEOUT: return 2;
    case ARES_ESERVFAIL: return 3;
    case ARES_ECONNREFUSED: return 4;
    default: return 5;
    }
}

// Counts one finished lookup, failed or not. The successes are therefore the lookups minus the sum
// of the failures, and the duration histogram includes failed lookups, timeouts too. With metrics
// off the handles are null and nothing is recorded.
void vn_metric_dns_done(uint64_t start_ns, int status)
{
    vn_inc(vn_smetrics.dns_lookups);
    if (status != ARES_SUCCESS)
        vn_inc(vn_smetrics.dns_failures[vn_metric_dns_index(status)]);
    // Skipped when `start_ns` is 0, which is what vn_metrics_clock returns while metrics are off.
    vn_observe_since(vn_smetrics.dns_duration, start_ns);
}

namespace
{

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// The registry owns the family and lives in a static pointer, so the reference, and the addresses
// of children taken from it, can be kept as long-lived handles.
Family<Counter> &counter_family(const char *name, const char *help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(vn_metrics_registry());
}

Family<Gauge> &gauge_family(const char *name, const char *help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(vn_metrics_registry());
}

// One child per label value, in the order of the handle array.
template <typename T, size_t N, size_t M>
void children(Family<T> &family, const char *label, T *(&out)[N], const char *const (&values)[M])
{
    // Compares only the number of labels with the number of handles, at compile time. A table in
    // the wrong order still compiles and would count events under the wrong label.
    static_assert(N == M, "one label value per handle");
    for (size_t i = 0; i < N; i++)
        out[i] = &family.Add({{label, values[i]}});
}

} // namespace

// The per-user families, made with the others; null while metrics are off.
static Family<Counter> *user_tunnels, *user_requests, *user_bytes, *user_refusals;
static Family<Gauge> *user_open;

// Makes or finds the series of one user and returns raw pointers that the registry owns, so the
// caller must not free them. Asking again for the same name gives the same series, since Add
// returns an existing child with equal labels; its counts carry on.
vn_user_metrics vn_user_metrics_for(const char *name)
{
    vn_user_metrics m{};
    // One pointer stands for all the per-user families. While it is null the caller gets a set of
    // null handles, through which the counting helpers do nothing.
    if (user_tunnels == nullptr)
        return m;
    // Same order as the command table in vn_server_metrics_init. A new command needs its label at
    // the same position in both, and the loop below runs to VN_METRIC_COMMAND_COUNT, so this table
    // must hold that many entries.
    static const char *const commands[] = {"ping", "connect", "connect_reuse", "udp", "unknown"};
    static const char *const directions[] = {"up", "down"};
    m.tunnels = &user_tunnels->Add({{"user", name}});
    m.tunnels_open = &user_open->Add({{"user", name}});
    for (int i = 0; i < VN_METRIC_COMMAND_COUNT; i++)
        m.requests[i] = &user_requests->Add({{"user", name}, {"command", commands[i]}});
    for (int i = 0; i < 2; i++)
        m.relayed_bytes[i] = &user_bytes->Add({{"user", name}, {"direction", directions[i]}});
    m.limit_refusals = &user_refusals->Add({{"user", name}});
    return m;
}

// Run once, before vn_metrics_expose: the histogram list is appended to without a check for
// duplicate names, and the endpoint takes the histogram set only if it exists by then. Creating
// each labelled child here makes it show up as 0 on the first scrape instead of appearing with its
// first event.
void vn_server_metrics_init()
{
    // Until this call vn_metrics_clock returns 0, and vn_observe_since drops a measurement that
    // started with 0.
    vn_metrics_enable();
    vn_server_metrics &m = vn_smetrics;
    // Shared by the relay, UDP and QUIC families below: index 0 is up and 1 is down, as in the
    // per-user byte counters.
    static const char *const directions[] = {"up", "down"};

    // Empty labels give the family a single unlabelled series, whose address is the handle.
    m.tunnels_accepted =
        &counter_family("velnor_tunnels_accepted_total", "Client connections accepted.").Add({});
    static const char *const stages[] = {"init", "connecting", "connected", "udp"};
    children(gauge_family("velnor_tunnels_open", "Tunnels open, by stage."), "stage", m.tunnels_open, stages);
    static const char *const commands[] = {"ping", "connect", "connect_reuse", "udp", "unknown"};
    children(counter_family("velnor_requests_total", "Requests decrypted, by command."), "command",
             m.requests, commands);
    // Must list the codes in the order of VN_METRIC_ERROR_CODES, because vn_metric_error_index
    // returns a position in that array.
    static const char *const codes[] = {"1", "2", "3", "4", "5", "6", "8", "100", "101", "255"};
    children(counter_family("velnor_error_replies_total", "Final error replies sent, by error code."), "code",
             m.error_replies, codes);
    children(counter_family("velnor_relayed_bytes_total",
                            "Plaintext bytes relayed between clients and destinations, by direction "
                            "(up: towards the destination)."),
             "direction", m.relayed_bytes, directions);
    // vn_user_metrics_for tests this pointer alone, and the other per-user families are set after
    // it, so that function may be called only once this one has returned.
    user_tunnels =
        &counter_family("velnor_user_tunnels_total",
                        "Tunnels that authenticated with a user's key and were admitted, by user.");
    user_open = &gauge_family("velnor_user_tunnels_open", "A user's admitted tunnels open now, by user.");
    user_requests = &counter_family("velnor_user_requests_total", "Requests decrypted, by user and command.");
    user_bytes =
        &counter_family("velnor_user_relayed_bytes_total",
                        "Plaintext bytes relayed for a user's connect requests, by user and direction.");
    user_refusals = &counter_family("velnor_user_limit_refusals_total",
                                    "Tunnels refused by a user's max-tunnels, by user.");
    // "other" is slot 0 here, whereas the DNS and connect tables keep it last.
    static const char *const causes[] = {"other",
                                         "client_end",
                                         "destination_end",
                                         "reply",
                                         "handshake_timeout",
                                         "idle_timeout",
                                         "decryption_failure",
                                         "obfs_failure",
                                         "replayed_salt",
                                         "socket_error",
                                         "invalid_request",
                                         "revoked"};
    children(counter_family("velnor_tunnels_ended_total", "Tunnels ended, by cause."), "cause",
             m.tunnels_ended, causes);

    m.salt_checks =
        &counter_family("velnor_salt_checks_total", "Client salts tested against the replay filter.").Add({});
    m.salt_replays =
        &counter_family("velnor_salt_replays_total", "Tunnels refused because their salt was seen before.")
             .Add({});
    m.salt_rotations = &counter_family("velnor_salt_filter_rotations_total",
                                       "Replay filter halves cleared to take new salts.")
                            .Add({});

    static const char *const probe_outcomes[] = {"drained", "fallback", "fallback_unreachable", "over_cap"};
    children(counter_family("velnor_probes_total",
                            "Connections that did not authenticate and were drained or handed to the "
                            "fallback instead of closed, by outcome."),
             "outcome", m.probes, probe_outcomes);

    m.dns_lookups =
        &counter_family("velnor_dns_lookups_total", "Destination name lookups completed.").Add({});
    // In the order of the cases in vn_metric_dns_index, with its default, 5, as "other".
    static const char *const statuses[] = {"ENOTFOUND", "ENODATA",      "ETIMEOUT",
                                           "ESERVFAIL", "ECONNREFUSED", "other"};
    children(counter_family("velnor_dns_failures_total", "Destination name lookups that failed, by status."),
             "status", m.dns_failures, statuses);
    // Keeps the default network bounds. A lookup of 30 ms passes the bounds up to 0.025 and is
    // counted in bucket 5 (0.05 s), and the sum grows by 30,000,000 ns; one longer than 10 s goes
    // to +Inf.
    m.dns_duration = vn_metrics_histogram("velnor_dns_lookup_duration_seconds", "Duration of name lookups.");

    m.connects =
        &counter_family("velnor_outgoing_connects_total", "Connects to destinations started.").Add({});
    // In the order of vn_metric_connect_index: codes 1 to 6, then 8, then the rest.
    static const char *const errors[] = {"EAFNOSUPPORT", "ENETDOWN",     "ENETUNREACH",  "ECONNRESET",
                                         "ETIMEDOUT",    "ECONNREFUSED", "EHOSTUNREACH", "other"};
    children(counter_family("velnor_outgoing_connect_failures_total",
                            "Connects to destinations that failed, by error."),
             "error", m.connect_failures, errors);
    m.connect_duration =
        vn_metrics_histogram("velnor_outgoing_connect_duration_seconds", "Duration of successful connects.");
    m.first_chunk = vn_metrics_histogram("velnor_first_chunk_seconds",
                                         "Time from accepting a client to its first authenticated chunk.");

    children(counter_family("velnor_udp_frames_total", "UDP relay datagrams, by direction."), "direction",
             m.udp_frames, directions);
    children(counter_family("velnor_udp_bytes_total", "UDP relay payload bytes, by direction."), "direction",
             m.udp_bytes, directions);
    static const char *const drops[] = {"dns_failure", "send_error", "malformed"};
    children(counter_family("velnor_udp_dropped_total", "UDP relay datagrams dropped, by reason."), "reason",
             m.udp_dropped, drops);

    m.quic_contexts_created =
        &counter_family("velnor_quic_contexts_created_total", "QUIC proxy client contexts created.").Add({});
    m.quic_contexts_open =
        &gauge_family("velnor_quic_contexts_open", "QUIC proxy client contexts open.").Add({});
    children(counter_family("velnor_quic_datagrams_total", "QUIC proxy datagrams forwarded, by direction."),
             "direction", m.quic_datagrams, directions);
    children(counter_family("velnor_quic_bytes_total", "QUIC proxy payload bytes forwarded, by direction."),
             "direction", m.quic_bytes, directions);
    m.quic_init_refused = &counter_family("velnor_quic_init_refused_total",
                                          "QUIC proxy datagrams dropped: no context and no valid init.")
                               .Add({});
    m.quic_handoff_dropped = &counter_family("velnor_quic_handoff_dropped_total",
                                             "QUIC proxy datagrams dropped: their worker's queue was full.")
                                  .Add({});
    static const char *const denied[] = {"connect", "udp", "quic"};
    children(counter_family("velnor_destinations_denied_total",
                            "Destinations refused by the destination rules, by command (connect: error "
                            "reply; udp: datagram dropped; quic: flow dropped)."),
             "command", m.destinations_denied, denied);

    // vn_metric_reload indexes these by its `applied` flag: 0 is refused, 1 is applied.
    static const char *const reload_results[] = {"refused", "applied"};
    children(counter_family("velnor_config_reloads_total",
                            "Configuration reloads (SIGHUP), by result (refused: the file had problems and "
                            "the running configuration stayed)."),
             "result", m.config_reloads, reload_results);
    // Reads 0 until vn_metric_config_loaded runs for the first time.
    m.config_loaded = &gauge_family("velnor_config_loaded_timestamp_seconds",
                                    "When the configuration in force was read, at start-up or by a reload "
                                    "(Unix time).")
                           .Add({});
    m.config_load_seconds = &gauge_family("velnor_config_load_duration_seconds",
                                          "How long reading the configuration in force and putting it into "
                                          "effect took.")
                                 .Add({});
}

// Stamps the moment of this call, in whole seconds of wall-clock time, so it belongs right after
// the configuration took effect. Testing one handle is enough, as vn_server_metrics_init sets
// both.
void vn_metric_config_loaded(double seconds)
{
    if (vn_smetrics.config_loaded == nullptr)
        return;
    vn_smetrics.config_loaded->Set(static_cast<double>(time(nullptr)));
    vn_smetrics.config_load_seconds->Set(seconds);
}

// Counts a reload by its result. A refused one leaves the load time and duration as they were,
// since the earlier configuration stays in force, and its `seconds` are ignored.
void vn_metric_reload(bool applied, double seconds)
{
    if (vn_smetrics.config_reloads[0] == nullptr)
        return;
    vn_smetrics.config_reloads[applied ? 1 : 0]->Increment();
    if (applied)
        vn_metric_config_loaded(seconds);
}

// Adds the replay store's families. Without this call its handles stay null and its series are
// absent from a scrape, not 0. As it appends a histogram, it too must run once and before the
// endpoint starts.
void vn_server_metrics_init_store()
{
    vn_server_metrics &m = vn_smetrics;
    m.store_round_trip = vn_metrics_histogram("velnor_replay_store_round_trip_seconds",
                                              "Round trips of salt questions answered by the replay store.");
    // A store on the same LAN answers in well under a millisecond.
    static const double bounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                    0.025,  0.05,    0.1,    0.25,  0.5,    1};
    // A value above the last bound goes to the bucket at index bound_count, so the buckets must
    // number one more than the bounds: 14 for these 13.
    static_assert(sizeof bounds / sizeof bounds[0] <= vn_histogram::MAX_BOUNDS);
    // Replaces the default bounds, the lowest of which is 1 ms: 0.3 ms now falls in the 0.0005
    // bucket. This must precede the first observation, or counts already made would be read
    // against other bounds. Only the pointer is stored, so the array has to be static.
    m.store_round_trip->bounds = bounds;
    m.store_round_trip->bound_count = sizeof bounds / sizeof bounds[0];
    m.store_replays = &counter_family("velnor_replay_store_replays_total",
                                      "Tunnels and QUIC init datagrams refused because the replay store "
                                      "already had their salt (seen by another server, or earlier).")
                           .Add({});
    m.store_outages = &counter_family("velnor_replay_store_outages_total",
                                      "Times the replay store became unreachable or too slow to answer.")
                           .Add({});
    m.store_backlog_dropped =
        &counter_family("velnor_replay_store_backlog_dropped_total",
                        "Salts let through during an outage (failure mode open) that could not be recorded "
                        "once the store was back, because the backlog was full.")
             .Add({});
    m.store_unavailable = &gauge_family("velnor_replay_store_unavailable",
                                        "1 while the replay store is unreachable or too slow, else 0.")
                               .Add({});
    static const char *const modes[] = {"open", "closed"};
    // Both modes start at 0; the series of the configured one has to be set to 1 through its
    // handle.
    children(gauge_family("velnor_replay_store_failure_mode",
                          "The failure mode in force while the replay store is unavailable (1 for the "
                          "configured one)."),
             "mode", m.store_failure_mode, modes);
}
