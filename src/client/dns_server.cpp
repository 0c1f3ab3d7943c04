// The client's DNS server: UDP and TCP listeners, the cache, and the two
// ways out (the tunnel's UDP relay to the upstream, or the client's own
// resolver for names the rules send direct).
#include "client/dns_server.h"

#include "client/client_workers.h"
#include "client/listen.h"
#include "client/route.h"
#include "client/udp_flow.h"
#include "common/buffer.h"
#include "common/handle.h"
#include "common/log.h"
#include "common/stream_write.h"
#include "common/udp_send.h"
#include "dns/resolver.h"
#include "wire/udp_frames.h"

#include <ares.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sodium.h>
#include <unordered_map>
#include <vector>

// Answers DNS queries from programs over UDP and TCP, with a cache in front of two ways out.
// handle_query reads the question, tries the cache, asks the routing rules and then refuses the
// name, asks c-ares or relays the query through the tunnel. A forwarded query travels under a
// random ID recorded in inflight; both kinds of reply end in deliver, which checks the question,
// fills the cache, restores the program's ID and calls answer. The state hangs off a thread-local
// pointer that vn_dns_server_listen sets before any callback can run, so workers share nothing
// here and need no lock.
static const char *TAG = "dns";

// A query without an answer by then is forgotten (the program asks again).
static constexpr uint64_t QUERY_TIMEOUT_MS = 10000;
// A TCP connection without a query for this long is closed.
static constexpr uint64_t TCP_IDLE_MS = 30000;
// Limits are checked at this pace, so a query with a 10 s timeout is forgotten after 10 to about
// 12 s.
static constexpr uint64_t SWEEP_MS = 2000;
// In seconds; an answer with a longer lifetime is still asked for again after an hour.
static constexpr uint32_t MAX_TTL = 3600;
static constexpr size_t CACHE_MAX = 4096;
// The fixed DNS header: ID at 0, flags at 2 and 3, then the question, answer, authority and
// additional counts at 4, 6, 8 and 10.
static constexpr size_t HEADER = 12;
// This pseudo-record keeps flags and extended codes where others have a TTL, so the TTL code must
// leave it alone.
static constexpr uint16_t TYPE_OPT = 41;
static constexpr size_t TCP_MESSAGE_MAX = 65535;

// Network byte order: 0x12 0x34 gives 0x1234. The caller has to make sure that two bytes are
// there.
static uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Skips a (possibly compressed) name at *off. False when it runs past `len`.
static bool skip_name(const uint8_t *msg, size_t len, size_t *off)
{
    size_t o = *off;
    while (o < len) {
        uint8_t l = msg[o];
        // A compression pointer takes two bytes and ends the name. It is skipped, not followed, so
        // pointers that form a circle can't trap the loop.
        if ((l & 0xc0) == 0xc0) {
            *off = o + 2;
            return *off <= len;
        }
        if ((l & 0xc0) != 0)
            return false;
        // This may step past `len`; the loop condition then ends the walk with false.
        o += 1 + l;
        if (l == 0) {
            *off = o;
            return true;
        }
    }
    return false;
}

bool vn_dns_question(const uint8_t *msg, size_t len, std::string *name, uint16_t *type, uint16_t *klass)
{
    // A query (QR 0, opcode 0) with one question.
    if (len < HEADER || (msg[2] & 0xf8) != 0 || get16(msg + 4) != 1)
        return false;
    name->clear();
    size_t o = HEADER;
    while (o < len) {
        uint8_t l = msg[o++];
        if (l == 0) {
            if (o + 4 > len)
                return false;
            *type = get16(msg + o);
            *klass = get16(msg + o + 2);
            return true;
        }
        // Also turns away compression pointers, whose first byte is at least 0xc0.
        if (l > 63 || o + l > len)
            return false;
        if (!name->empty())
            *name += '.';
        for (size_t i = 0; i < l; i++) {
            char c = static_cast<char>(msg[o + i]);
            *name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        o += l;
    }
    return false;
}

// Calls `fn(ttl_at, type)` for every record after the question, in order.
template <typename Fn> static bool each_record(const uint8_t *msg, size_t len, Fn fn)
{
    if (len < HEADER)
        return false;
    size_t o = HEADER;
    for (uint16_t q = get16(msg + 4); q > 0; q--) {
        if (!skip_name(msg, len, &o) || o + 4 > len)
            return false;
        o += 4;
    }
    size_t records = static_cast<size_t>(get16(msg + 6)) + get16(msg + 8) + get16(msg + 10);
    for (size_t i = 0; i < records; i++) {
        // Ten fixed bytes follow the name: type 2, class 2, TTL 4, data length 2. That puts the
        // TTL at o + 4 and the length at o + 8.
        if (!skip_name(msg, len, &o) || o + 10 > len)
            return false;
        uint16_t type = get16(msg + o);
        size_t ttl_at = o + 4;
        size_t rdlen = get16(msg + o + 8);
        o += 10 + rdlen;
        if (o > len)
            return false;
        // The third argument tells whether the record is in the answer section. A broken record
        // further on still makes the result false after earlier calls have run, so a callback that
        // changes the message may leave it half changed.
        fn(ttl_at, type, i < get16(msg + 6));
    }
    return true;
}

static uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Returns seconds, or -1 for a reply that must not be cached. Zero is possible too, and deliver
// doesn't store that either.
int64_t vn_dns_cache_ttl(const uint8_t *msg, size_t len)
{
    // A response, not truncated, NOERROR, with answers.
    if (len < HEADER || (msg[2] & 0x80) == 0 || (msg[2] & 0x02) != 0 || (msg[3] & 0x0f) != 0 ||
        get16(msg + 6) == 0)
        return -1;
    // Starting at the cap makes it the upper limit: answers with 300 and 60 give 60, a single one
    // with 86400 gives 3600.
    int64_t shortest = MAX_TTL;
    bool ok = each_record(msg, len, [&](size_t at, uint16_t type, bool answer) {
        if (answer && type != TYPE_OPT && get32(msg + at) < shortest)
            shortest = get32(msg + at);
    });
    return ok ? shortest : -1;
}

// Lowers the TTLs in place by `elapsed` seconds, stopping at zero: after 120 s, 300 becomes 180
// and 90 becomes 0. Other than in vn_dns_cache_ttl, the authority and additional records count as
// well.
bool vn_dns_age(uint8_t *msg, size_t len, uint32_t elapsed)
{
    return each_record(msg, len, [&](size_t at, uint16_t type, bool) {
        if (type == TYPE_OPT)
            return;
        uint32_t ttl = get32(msg + at);
        ttl = ttl > elapsed ? ttl - elapsed : 0;
        put16(msg + at, static_cast<uint16_t>(ttl >> 16));
        put16(msg + at + 2, static_cast<uint16_t>(ttl & 0xffff));
    });
}

namespace
{

// A query in flight, under the ID it travels with.
struct pending_query {
    uint64_t ticket; // tells a late direct answer from the query now holding the ID
    uint16_t client_id;
    uint64_t conn; // the TCP connection it came on; 0: UDP
    sockaddr_storage client;
    std::string key;  // the question, as the cache knows it
    uint64_t started; // loop time, ms
};

struct cache_entry {
    std::vector<uint8_t> msg;
    uint64_t stored;  // loop time, ms
    uint64_t expires; // loop time, ms
};

// Allocated with calloc and released with free, so it has to stay plain data without constructors.
struct tcp_conn {
    uv_tcp_t *tcp; // owned
    vn_buffer *in;
    uint64_t id;
    uint64_t last; // loop time of the last query
};

// One per worker.
struct dns_server {
    uv_udp_t *udp;
    sockaddr_storage upstream;
    vn_udp_flow *flow; // the tunnel to the upstream, or null until needed
    uv_timer_t *sweep;
    std::unordered_map<uint16_t, pending_query> inflight;
    std::unordered_map<std::string, cache_entry> cache;
    std::unordered_map<uint64_t, tcp_conn *> conns;
    uint64_t next_ticket;
    // Incremented before use, so the first connection is number 1 and 0 stays free to mean UDP.
    uint64_t next_conn;
};

// Null on a thread without a DNS listener, which the late callbacks of c-ares and the tunnel check
// for.
thread_local dns_server *server;
thread_local std::vector<uint8_t> frame_buffer;

// The loop's cached monotonic time in milliseconds; it can't be compared with wall-clock time.
uint64_t now()
{
    return uv_now(vn_client_loop());
}

// For example "example.com/1/1" for an IPv4 address query in the Internet class.
std::string cache_key(const std::string &name, uint16_t type, uint16_t klass)
{
    return name + "/" + std::to_string(type) + "/" + std::to_string(klass);
}

void on_tcp_write(uv_write_t *req, int)
{
    vn_write_req_free(reinterpret_cast<vn_write_req *>(req));
}

void close_conn(tcp_conn *c)
{
    // Once the number is gone from the map, an answer still on its way finds no connection and is
    // dropped, though deliver can still cache it. The caller must not use `c` afterwards.
    server->conns.erase(c->id);
    vn_handle_close(c->tcp);
    vn_buffer_free(c->in);
    free(c);
}

// Sends `msg` (its ID already the program's) to where the query came from.
void answer(uint64_t conn, const sockaddr_storage &client, const uint8_t *msg, size_t len)
{
    if (conn == 0) {
        int r = vn_udp_send(server->udp, reinterpret_cast<char *>(const_cast<uint8_t *>(msg)), len, false,
                            reinterpret_cast<const sockaddr *>(&client), vn_udp_send_done);
        if (r < 0)
            vn_log(TAG, VN_LOG_VERBOSE, "Answer not sent: %s", uv_strerror(r));
        return;
    }
    auto it = server->conns.find(conn);
    // The length prefix has 16 bits, so a longer message can't be framed for TCP.
    if (it == server->conns.end() || len > TCP_MESSAGE_MAX)
        return;
    std::vector<uint8_t> out(2 + len);
    put16(out.data(), static_cast<uint16_t>(len));
    memcpy(out.data() + 2, msg, len);
    vn_write_req *queued = nullptr;
    // A failed write frees the connection, which is why on_tcp_read looks its number up again
    // after each query.
    if (vn_stream_write_copy(reinterpret_cast<uv_stream_t *>(it->second->tcp), out.data(), out.size(),
                             on_tcp_write, &queued) < 0)
        close_conn(it->second);
}

// An answer for the query under `id`: cached when worth it, then passed on.
void deliver(uint16_t id, const uint8_t *msg, size_t len)
{
    auto it = server->inflight.find(id);
    if (it == server->inflight.end() || len < HEADER)
        return;
    // Taken out before the erase, which destroys the entry; the ID is free for another query from
    // here on.
    pending_query q = std::move(it->second);
    server->inflight.erase(it);
    std::string name;
    uint16_t type = 0, klass = 0;
    // The answer must be to the question asked (its QR bit aside).
    std::vector<uint8_t> copy(msg, msg + len);
    // vn_dns_question accepts queries only, so the response bit is cleared for the check and set
    // again below.
    copy[2] &= 0x7f;
    if (!vn_dns_question(copy.data(), copy.size(), &name, &type, &klass) ||
        cache_key(name, type, klass) != q.key)
        return;
    copy[2] |= 0x80;
    int64_t ttl = vn_dns_cache_ttl(copy.data(), copy.size());
    if (ttl > 0) {
        // When full, expired entries go first. If all 4096 are still alive the whole cache is
        // emptied, which keeps it bounded without tracking use.
        if (server->cache.size() >= CACHE_MAX) {
            uint64_t t = now();
            std::erase_if(server->cache, [t](const auto &e) { return e.second.expires <= t; });
            if (server->cache.size() >= CACHE_MAX)
                server->cache.clear();
        }
        // With a TTL of 60 at loop time 5000 the entry expires at 65000. The copy still has the
        // forwarded query's ID; handle_query overwrites it on a hit.
        server->cache[q.key] = cache_entry{copy, now(), now() + static_cast<uint64_t>(ttl) * 1000};
    }
    put16(copy.data(), q.client_id);
    answer(q.conn, q.client, copy.data(), copy.size());
}

// Whether a reply came from the upstream's address and port.
bool from_upstream(const sockaddr_storage &reported)
{
    const sockaddr_storage &up = server->upstream;
    // The server's UDP socket may be dual-stack: IPv4 senders come mapped.
    sockaddr_storage from = reported;
    const auto &mapped = reinterpret_cast<const sockaddr_in6 &>(reported);
    // A mapped address holds the IPv4 address in its last four bytes. `mapped` refers to
    // `reported`, not to `from`, so clearing `from` doesn't lose the port and address about to be
    // read.
    if (reported.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&mapped.sin6_addr)) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(from);
        from = sockaddr_storage{};
        v4.sin_family = AF_INET;
        v4.sin_port = mapped.sin6_port;
        memcpy(&v4.sin_addr, &mapped.sin6_addr.s6_addr[12], 4);
    }
    if (from.ss_family != up.ss_family)
        return false;
    if (from.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(from);
        const auto &b = reinterpret_cast<const sockaddr_in &>(up);
        // Both sides are in network byte order, so they compare without conversion.
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(from);
    const auto &b = reinterpret_cast<const sockaddr_in6 &>(up);
    return a.sin6_port == b.sin6_port && memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0;
}

void on_upstream_reply(vn_udp_flow *, const vn_udp_reply &reply)
{
    // A datagram relayed from another sender must not answer a query, and the size check has to
    // come before the ID is read.
    if (!from_upstream(reply.from) || reply.data.size() < HEADER)
        return;
    deliver(get16(reply.data.data()), reply.data.data(), reply.data.size());
}

// Runs as the flow's end callback and directly when starting it failed. Clearing server->flow lets
// the next query open a new tunnel; queries sent over the old one wait for on_sweep.
void on_flow_end(vn_udp_flow *f)
{
    vn_udp_flow_stop(f);
    if (server != nullptr && server->flow == f)
        server->flow = nullptr;
    free(f);
}

// The worker's tunnel to the upstream, opened when first needed and again
// after the server ended it.
vn_udp_flow *upstream_flow()
{
    if (server->flow != nullptr)
        return server->flow;
    auto *f = static_cast<vn_udp_flow *>(calloc(1, sizeof(vn_udp_flow)));
    f->end = on_flow_end;
    f->on_reply = on_upstream_reply;
    server->flow = f;
    if (!vn_udp_flow_start(f)) {
        on_flow_end(f);
        return nullptr;
    }
    return f;
}

// Names the query instead of pointing at it, because on_sweep may drop the entry first. If ID 7
// with ticket 3 expires and a new query takes ID 7 with ticket 9, the late answer for ticket 3 is
// ignored.
struct direct_ticket {
    uint16_t id;
    uint64_t ticket;
};

void on_direct_answer(void *arg, int status, int, unsigned char *abuf, int alen)
{
    auto *t = static_cast<direct_ticket *>(arg);
    // Copied and freed at once, so none of the returns below has to release the argument.
    direct_ticket held = *t;
    free(t);
    if (server == nullptr || status == ARES_EDESTRUCTION)
        return;
    auto it = server->inflight.find(held.id);
    if (it == server->inflight.end() || it->second.ticket != held.ticket)
        return;
    if (status != ARES_SUCCESS || abuf == nullptr || alen < static_cast<int>(HEADER)) {
        // No answer to pass on: the program's own retry decides.
        vn_log(TAG, VN_LOG_VERBOSE, "Direct query for %s failed: %s", it->second.key.c_str(),
               ares_strerror(status));
        // Frees the ID now instead of leaving it for on_sweep.
        server->inflight.erase(it);
        return;
    }
    std::vector<uint8_t> copy(abuf, abuf + alen);
    put16(copy.data(), held.id);
    deliver(held.id, copy.data(), copy.size());
}

// A reply made here from the query: the question kept, `rcode` set.
void answer_here(const uint8_t *msg, size_t len, uint64_t conn, const sockaddr_storage &client, uint8_t rcode)
{
    size_t o = HEADER;
    if (!skip_name(msg, len, &o) || o + 4 > len)
        return;
    // Header and question are kept and everything after is cut off, so the three other counts are
    // zeroed below. The question count stays 1, as vn_dns_question required.
    std::vector<uint8_t> out(msg, msg + o + 4);
    // A query with 0x01 here and code 3 gives the bytes 0x81 and 0x83.
    out[2] = static_cast<uint8_t>(0x80 | (msg[2] & 0x01)); // QR, the RD bit as asked
    out[3] = static_cast<uint8_t>(0x80 | rcode);           // RA
    put16(out.data() + 6, 0);
    put16(out.data() + 8, 0);
    put16(out.data() + 10, 0);
    answer(conn, client, out.data(), out.size());
}

void handle_query(const uint8_t *msg, size_t len, uint64_t conn, const sockaddr_storage &client)
{
    std::string name;
    uint16_t type = 0, klass = 0;
    if (!vn_dns_question(msg, len, &name, &type, &klass))
        return;
    std::string key = cache_key(name, type, klass);
    // The cache is asked before the rules, so reloaded rules reach a cached name once its entry
    // has expired.
    auto hit = server->cache.find(key);
    uint64_t t = now();
    if (hit != server->cache.end() && hit->second.expires > t) {
        std::vector<uint8_t> copy = hit->second.msg;
        put16(copy.data(), get16(msg));
        // Loop time is in milliseconds, TTLs in seconds: stored at 5000 and asked at 35900, 30 s
        // have passed and a TTL of 60 goes out as 30. If ageing fails, the query is sent on as if
        // it weren't cached.
        if (vn_dns_age(copy.data(), copy.size(), static_cast<uint32_t>((t - hit->second.stored) / 1000))) {
            answer(conn, client, copy.data(), copy.size());
            return;
        }
    }
    vn_route_action action = vn_route_decide(vn_route_active(), name.c_str(), 53);
    if (action == VN_ROUTE_BLOCK) {
        vn_log(TAG, VN_LOG_VERBOSE, "%s blocked by the routing rules", name.c_str());
        answer_here(msg, len, conn, client, 3); // NXDOMAIN
        return;
    }
    uint16_t id = 0;
    bool found = false;
    // A new ID is needed because two programs may use the same one. Sixteen tries bound the
    // search: even with half of all IDs taken, they fail about once in 65536 queries.
    for (int tries = 0; tries < 16 && !found; tries++) {
        id = static_cast<uint16_t>(randombytes_uniform(65536));
        found = server->inflight.find(id) == server->inflight.end();
    }
    if (!found) {
        vn_log(TAG, VN_LOG_VERBOSE, "Too many queries in flight; %s dropped", name.c_str());
        return;
    }
    uint64_t ticket = ++server->next_ticket;
    // Recorded before sending, because c-ares may call on_direct_answer from within ares_send.
    server->inflight[id] = pending_query{ticket, get16(msg), conn, client, key, t};
    std::vector<uint8_t> query(msg, msg + len);
    put16(query.data(), id);
    if (action == VN_ROUTE_DIRECT) {
        vn_log(TAG, VN_LOG_VERBOSE, "%s asked directly", name.c_str());
        auto *arg = static_cast<direct_ticket *>(malloc(sizeof(direct_ticket)));
        *arg = direct_ticket{id, ticket};
        ares_send(vn_resolver_channel(), query.data(), static_cast<int>(query.size()), on_direct_answer, arg);
        return;
    }
    vn_udp_flow *f = upstream_flow();
    if (f == nullptr ||
        !vn_udp_frame_to_addr(reinterpret_cast<const sockaddr *>(&server->upstream),
                              std::span<const uint8_t>(query.data(), query.size()), frame_buffer)) {
        // Nothing was sent, so the ID is released at once. The relay's own result isn't looked at;
        // a query lost there stays until on_sweep.
        server->inflight.erase(id);
        return;
    }
    (void)vn_udp_flow_relay(f, frame_buffer.data(), frame_buffer.size());
}

void on_udp(uv_udp_t *, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags)
{
    if (nread > 0 && addr != nullptr) {
        sockaddr_storage client{};
        // The address libuv passes is valid during the callback only, while the answer may come
        // much later.
        memcpy(&client, addr, addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        handle_query(reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread), 0, client);
    }
    vn_udp_recv_done(buf, flags);
}

void on_udp_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    vn_udp_recv_alloc(handle, buf);
}

// One per loop, on the heap: a large thread_local array would sit in every
// thread's static TLS, the metrics endpoint's small-stacked threads included.
thread_local char *tcp_area;
constexpr unsigned TCP_AREA_SIZE = 65536;

void on_tcp_alloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    if (tcp_area == nullptr)
        tcp_area = static_cast<char *>(malloc(TCP_AREA_SIZE));
    *buf = uv_buf_init(tcp_area, TCP_AREA_SIZE);
}

void on_tcp_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *c = static_cast<tcp_conn *>(stream->data);
    if (c == nullptr || nread == 0)
        return;
    if (nread < 0) {
        close_conn(c);
        return;
    }
    // Goes into the connection's own buffer, since the read area is shared by the loop's
    // connections and the next read overwrites it.
    vn_buffer_append(c->in, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint64_t>(nread));
    c->last = now();
    // Kept aside because handle_query may close the connection and free `c`.
    uint64_t id = c->id;
    // One read may bring part of a message or several. A prefix of 29 is handled once 31 bytes are
    // there; the rest waits for the next round.
    while (c->in->size >= 2) {
        size_t n = get16(c->in->data);
        if (c->in->size < 2 + n)
            break;
        // Copied and consumed before it is handled, as the connection's buffer may be freed during
        // the call.
        std::vector<uint8_t> msg(c->in->data + 2, c->in->data + 2 + n);
        vn_buffer_consume(c->in, 2 + n);
        handle_query(msg.data(), msg.size(), id, sockaddr_storage{});
        if (server->conns.find(id) == server->conns.end())
            return; // closed by a failed answer
    }
}

void on_tcp_connection(uv_stream_t *listener, int status)
{
    uv_tcp_t *tcp = vn_accept_tcp(listener, status, TAG);
    if (tcp == nullptr)
        return;
    auto *c = static_cast<tcp_conn *>(calloc(1, sizeof(tcp_conn)));
    c->tcp = tcp;
    c->in = vn_buffer_new(512);
    c->id = ++server->next_conn;
    c->last = now();
    // Set before reading starts, because on_tcp_read finds its connection through it.
    tcp->data = c;
    server->conns[c->id] = c;
    uv_read_start(reinterpret_cast<uv_stream_t *>(tcp), on_tcp_alloc, on_tcp_read);
}

void on_sweep(uv_timer_t *)
{
    uint64_t t = now();
    std::erase_if(server->inflight, [t](const auto &e) { return t - e.second.started >= QUERY_TIMEOUT_MS; });
    // Collected first: close_conn erases from the map, which would invalidate the iterator of the
    // loop. Queries last 10 s and connections 30 s without input, so no live query is waiting on
    // one closed here.
    std::vector<tcp_conn *> idle;
    for (const auto &e : server->conns)
        if (t - e.second->last >= TCP_IDLE_MS)
            idle.push_back(e.second);
    for (tcp_conn *c : idle)
        close_conn(c);
}

} // namespace

// Called once per worker on its own thread. The server record is created before the listeners
// because their callbacks use it without a null check; on -1 the caller ends the start-up.
int vn_dns_server_listen(const sockaddr *addr, const sockaddr *upstream)
{
    server = new dns_server();
    memcpy(&server->upstream, upstream,
           upstream->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    if (vn_listen_udp(addr, nullptr, on_udp_alloc, on_udp, "DNS", &server->udp) != 0)
        return -1;
    if (vn_listen_tcp(addr, nullptr, on_tcp_connection, "DNS") != 0)
        return -1;
    server->sweep = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    uv_timer_init(vn_client_loop(), server->sweep);
    uv_timer_start(server->sweep, on_sweep, SWEEP_MS, SWEEP_MS);
    // The timer repeats for good and would otherwise keep the loop running by itself.
    uv_unref(reinterpret_cast<uv_handle_t *>(server->sweep));
    return 0;
}
