// The shared replay store: one hiredis connection per loop thread, questions
// waiting in arrival order for their answer or their deadline.
#include "guard/replay_store.h"

#include "common/log.h"
#include "metrics/server_metrics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hiredis/adapters/libuv.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

static constexpr const char *TAG = "replay_store";
// Every key starts with it, so the salts sit apart from anything else kept in
// the same database and can be counted with a SCAN MATCH.
static constexpr const char *KEY_PREFIX = "velnor:salt:";
static constexpr uint64_t RETRY_FIRST_MS = 100;
// A second at most: in closed mode every second without the store refuses
// new tunnels, and a connect a second per worker costs the store nothing.
static constexpr uint64_t RETRY_MAX_MS = 1000;
// The store only ever answers +OK, nil, +PONG or an error, each a few bytes;
// unread reply bytes beyond this are a hostile or broken store, not a reply
// still on its way, and the connection is dropped before it can grow further.
static constexpr size_t REPLY_BYTES_MAX = size_t{64} * 1024;
// Salts let through on the local filter alone during an outage (mode open),
// kept per loop to be recorded once the store is back: a minute of a busy
// server's new tunnels, under a megabyte.
static constexpr size_t BACKLOG_MAX = 16384;
static constexpr size_t SALT_MAX = 32;

struct vn_replay_query {
    void *owner; // back reference; null once answered or detached
    vn_replay_done done;
    uint64_t deadline_ms; // loop time after which the answer is no longer waited for
    uint64_t sent_ns;     // metrics clock when sent (0: metrics off)
    uint64_t asked_ms;    // loop time when asked: a salt queued later keeps its window from here
    uint8_t salt[SALT_MAX];
    uint8_t salt_len;
    // Links in the loop's queue of questions still waiting for their deadline.
    vn_replay_query *next;
    vn_replay_query *prev;
    bool queued;
};

// A salt let through while the store was away, waiting to be recorded.
struct backlog_entry {
    uint64_t accepted_ms; // loop time it was let through: its window runs from here
    uint8_t salt[SALT_MAX];
    uint8_t salt_len;
};

// One per loop thread, for the life of the process.
struct store_link {
    uv_loop_t *loop;
    redisAsyncContext *redis; // null while waiting to reconnect
    uv_timer_t *retry;        // owned: the reconnect backoff
    uv_timer_t *deadline;     // owned: the oldest waiting question's deadline
    uint64_t backoff_ms;
    bool away; // this link counts in the process's outage
    vn_replay_query *oldest;
    vn_replay_query *newest;
    // A ring of salts to record once the store is back; the oldest are
    // dropped (and counted) when it is full.
    backlog_entry *backlog; // BACKLOG_MAX entries, allocated with the first one
    size_t backlog_head;    // index of the oldest
    size_t backlog_count;
};

static vn_replay_store_settings store;
static bool configured;
static thread_local store_link *link_here;
// Links that have lost the store: the outage begins when the first one does
// and ends when none is left.
static std::atomic<int> links_away;

int vn_replay_store_parse(const char *text, vn_replay_store_target *out, const char **why)
{
    *out = {};
    static constexpr char REDIS[] = "redis://";
    static constexpr char UNIX[] = "unix:";
    if (strncmp(text, UNIX, sizeof UNIX - 1) == 0) {
        const char *path = text + sizeof UNIX - 1;
        if (path[0] != '/') {
            *why = "the socket path must be absolute";
            return -1;
        }
        if (strlen(path) >= sizeof out->unix_path) {
            *why = "the socket path is too long";
            return -1;
        }
        strcpy(out->unix_path, path);
        return 0;
    }
    if (strncmp(text, REDIS, sizeof REDIS - 1) != 0) {
        *why = "expected redis://HOST:PORT[/DB] or unix:PATH";
        return -1;
    }
    const char *host = text + sizeof REDIS - 1;
    const char *host_end;
    const char *after;
    if (host[0] == '[') {
        host++;
        host_end = strchr(host, ']');
        if (host_end == nullptr || host_end[1] != ':') {
            *why = "expected [IPv6]:PORT";
            return -1;
        }
        after = host_end + 2;
    } else {
        host_end = strchr(host, ':');
        if (host_end == nullptr) {
            *why = "the port is missing";
            return -1;
        }
        after = host_end + 1;
    }
    size_t host_len = static_cast<size_t>(host_end - host);
    if (host_len == 0 || host_len >= sizeof out->host) {
        *why = "the host is missing or too long";
        return -1;
    }
    char *end = nullptr;
    unsigned long port = strtoul(after, &end, 10);
    if (end == after || port == 0 || port > 65535 || (*end != '\0' && *end != '/')) {
        *why = "the port must be a number from 1 to 65535";
        return -1;
    }
    unsigned long db = 0;
    if (*end == '/') {
        const char *db_text = end + 1;
        db = strtoul(db_text, &end, 10);
        if (end == db_text || *end != '\0' || db > 65535) {
            *why = "the database must be a number";
            return -1;
        }
    }
    memcpy(out->host, host, host_len);
    out->port = static_cast<uint16_t>(port);
    out->db = static_cast<uint32_t>(db);
    return 0;
}

void vn_replay_store_configure(const vn_replay_store_settings *settings)
{
    store = *settings;
    configured = true;
    vn_gauge_set(vn_smetrics.store_failure_mode[store.failure], 1);
}

bool vn_replay_store_active()
{
    return link_here != nullptr;
}

// The first word of a store's error ("NOAUTH", "WRONGPASS", "ERR"): the rest
// is the store's own text, and a store that echoes the request would put the
// password in the log.
static const char *error_word(const char *text, char (&out)[32])
{
    size_t n = 0;
    while (text[n] != '\0' && text[n] != ' ' && n + 1 < sizeof out) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        n++;
    }
    out[n] = '\0';
    return n != 0 ? out : "error reply";
}

static vn_replay_verdict unavailable_verdict()
{
    return store.failure == VN_REPLAY_STORE_FAIL_OPEN ? VN_REPLAY_VERDICT_NEW : VN_REPLAY_VERDICT_REFUSE;
}

// This link lost the store (or never had it) for `reason`.
static void link_lost(store_link *link, const char *reason)
{
    if (link->away)
        return;
    link->away = true;
    if (links_away.fetch_add(1) != 0)
        return;
    vn_inc(vn_smetrics.store_outages);
    vn_gauge_set(vn_smetrics.store_unavailable, 1);
    if (store.failure == VN_REPLAY_STORE_FAIL_OPEN)
        vn_log(TAG, VN_LOG_WARN,
               "Replay store unavailable (%s): serving on the local replay filter alone until it is back",
               reason);
    else
        vn_log(TAG, VN_LOG_WARN, "Replay store unavailable (%s): refusing new tunnels until it is back",
               reason);
}

static void backlog_push(store_link *link, const uint8_t *salt, size_t len, uint64_t accepted_ms)
{
    if (store.failure != VN_REPLAY_STORE_FAIL_OPEN || len == 0 || len > SALT_MAX)
        return;
    if (link->backlog == nullptr) {
        link->backlog = static_cast<backlog_entry *>(calloc(BACKLOG_MAX, sizeof(backlog_entry)));
        if (link->backlog == nullptr) {
            vn_inc(vn_smetrics.store_backlog_dropped);
            return;
        }
    }
    if (link->backlog_count == BACKLOG_MAX) {
        link->backlog_head = (link->backlog_head + 1) % BACKLOG_MAX;
        link->backlog_count--;
        vn_inc(vn_smetrics.store_backlog_dropped);
    }
    backlog_entry &e = link->backlog[(link->backlog_head + link->backlog_count) % BACKLOG_MAX];
    e.accepted_ms = accepted_ms;
    memcpy(e.salt, salt, len);
    e.salt_len = static_cast<uint8_t>(len);
    link->backlog_count++;
}

static void on_backlog_reply(redisAsyncContext *redis, void *reply_raw, void *privdata)
{
    auto *e = static_cast<backlog_entry *>(privdata);
    auto *link = static_cast<store_link *>(redis->data);
    // Lost with the connection: it waits for the next one.
    if (reply_raw == nullptr && link != nullptr)
        backlog_push(link, e->salt, e->salt_len, e->accepted_ms);
    free(e);
}

// Records what the outage let through, each salt for what is left of its
// window, so that the rest of the fleet refuses a replay of it from now on.
static void backlog_flush(store_link *link)
{
    uint64_t now = uv_now(link->loop);
    while (link->backlog_count != 0 && link->redis != nullptr) {
        backlog_entry e = link->backlog[link->backlog_head];
        link->backlog_head = (link->backlog_head + 1) % BACKLOG_MAX;
        link->backlog_count--;
        uint64_t age = now - e.accepted_ms;
        if (age >= store.window_ms)
            continue;
        auto *copy = static_cast<backlog_entry *>(malloc(sizeof(backlog_entry)));
        if (copy == nullptr) {
            vn_inc(vn_smetrics.store_backlog_dropped);
            continue;
        }
        *copy = e;
        if (redisAsyncCommand(link->redis, on_backlog_reply, copy, "SET %s%b 1 NX PX %llu", KEY_PREFIX,
                              e.salt, static_cast<size_t>(e.salt_len),
                              static_cast<unsigned long long>(store.window_ms - age)) != REDIS_OK) {
            free(copy);
            backlog_push(link, e.salt, e.salt_len, e.accepted_ms);
            return;
        }
    }
}

// The store answered this link again.
static void link_back(store_link *link)
{
    if (!link->away)
        return;
    link->away = false;
    backlog_flush(link);
    if (links_away.fetch_sub(1) != 1)
        return;
    vn_gauge_set(vn_smetrics.store_unavailable, 0);
    vn_log(TAG, VN_LOG_NOTIFY, "Replay store available again");
}

static void unqueue(store_link *link, vn_replay_query *q)
{
    if (!q->queued)
        return;
    if (q->prev != nullptr)
        q->prev->next = q->next;
    else
        link->oldest = q->next;
    if (q->next != nullptr)
        q->next->prev = q->prev;
    else
        link->newest = q->prev;
    q->next = nullptr;
    q->prev = nullptr;
    q->queued = false;
}

// Take, clear, call: the owner may ask again or go away from inside `done`.
static void answer(vn_replay_query *q, vn_replay_verdict verdict)
{
    void *owner = q->owner;
    q->owner = nullptr;
    if (owner != nullptr)
        q->done(owner, verdict);
}

static void arm_deadline(store_link *link);

static void on_deadline(uv_timer_t *timer)
{
    auto *link = static_cast<store_link *>(timer->data);
    uint64_t now = uv_now(link->loop);
    // Questions wait in the order they were sent, all with the same timeout,
    // so the late ones are at the front.
    while (link->oldest != nullptr && link->oldest->deadline_ms <= now) {
        vn_replay_query *q = link->oldest;
        unqueue(link, q);
        char reason[64];
        snprintf(reason, sizeof reason, "no answer within %llu ms",
                 static_cast<unsigned long long>(store.timeout_ms));
        link_lost(link, reason);
        // Redis still holds the question and frees it when it answers.
        answer(q, unavailable_verdict());
    }
    arm_deadline(link);
}

static void arm_deadline(store_link *link)
{
    if (link->oldest == nullptr) {
        uv_timer_stop(link->deadline);
        return;
    }
    uint64_t now = uv_now(link->loop);
    uint64_t due = link->oldest->deadline_ms;
    uv_timer_start(link->deadline, on_deadline, due > now ? due - now : 0, 0);
}

static void on_set_reply(redisAsyncContext *redis, void *reply_raw, void *privdata)
{
    auto *q = static_cast<vn_replay_query *>(privdata);
    auto *link = static_cast<store_link *>(redis->data);
    auto *reply = static_cast<redisReply *>(reply_raw);
    bool was_queued = q->queued;
    unqueue(link, q);
    if (reply == nullptr) {
        // The connection went, with its questions; hiredis answers each with
        // nothing. Whether Redis ran the SET is unknown: in mode open it is
        // sent again once the store is back (NX makes a repeat harmless).
        link_lost(link, redis->errstr[0] != '\0' ? redis->errstr : "connection closed");
        backlog_push(link, q->salt, q->salt_len, q->asked_ms);
        answer(q, unavailable_verdict());
    } else if (reply->type == REDIS_REPLY_ERROR) {
        char word[32];
        link_lost(link, error_word(reply->str, word));
        backlog_push(link, q->salt, q->salt_len, q->asked_ms);
        answer(q, unavailable_verdict());
    } else if (reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_NIL) {
        link_lost(link, "unexpected reply");
        backlog_push(link, q->salt, q->salt_len, q->asked_ms);
        answer(q, unavailable_verdict());
    } else {
        link_back(link);
        if (was_queued)
            vn_observe_since(vn_smetrics.store_round_trip, q->sent_ns);
        // NX: "OK" when this server set the key, nil when another had.
        bool seen = reply->type == REDIS_REPLY_NIL;
        if (seen && q->owner != nullptr)
            vn_inc(vn_smetrics.store_replays);
        answer(q, seen ? VN_REPLAY_VERDICT_SEEN : VN_REPLAY_VERDICT_NEW);
    }
    if (was_queued)
        arm_deadline(link);
    free(q);
}

static void connect_link(store_link *link);

static void on_retry(uv_timer_t *timer)
{
    connect_link(static_cast<store_link *>(timer->data));
}

static void schedule_retry(store_link *link)
{
    uv_timer_start(link->retry, on_retry, link->backoff_ms, 0);
    link->backoff_ms = link->backoff_ms * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : link->backoff_ms * 2;
}

static void on_connect(const redisAsyncContext *redis, int status)
{
    auto *link = static_cast<store_link *>(redis->data);
    if (status == REDIS_OK)
        return; // the PING sent behind AUTH and SELECT says when the store answers
    // hiredis frees the context once this returns.
    link->redis = nullptr;
    link_lost(link, redis->errstr);
    schedule_retry(link);
}

static void on_disconnect(const redisAsyncContext *redis, int status)
{
    auto *link = static_cast<store_link *>(redis->data);
    link->redis = nullptr;
    if (status != REDIS_OK)
        link_lost(link, redis->errstr[0] != '\0' ? redis->errstr : "connection closed");
    schedule_retry(link);
}

// AUTH, SELECT and PING on a new connection: an error is an outage (the
// password's reply never contains the password), the PING's answer its end.
static void on_setup_reply(redisAsyncContext *redis, void *reply_raw, void *)
{
    auto *link = static_cast<store_link *>(redis->data);
    auto *reply = static_cast<redisReply *>(reply_raw);
    if (reply == nullptr)
        return; // the connection went; its disconnection says why
    if (reply->type == REDIS_REPLY_ERROR) {
        char word[32];
        link_lost(link, error_word(reply->str, word));
        // Reconnects after a backoff: a wrong password or database may be
        // fixed on the store's side without a restart here.
        redisAsyncDisconnect(redis);
        return;
    }
    if (reply->type == REDIS_REPLY_STATUS && strcmp(reply->str, "PONG") == 0) {
        link->backoff_ms = RETRY_FIRST_MS;
        link_back(link);
    }
}

// The adapter ignores a poll that ends in an error, and libuv reports a
// refused connect (or a reset) as just that: hiredis would wait on the socket
// for ever. Handing the event on lets hiredis find the socket's error itself.
static void on_poll(uv_poll_t *handle, int status, int events)
{
    auto *p = static_cast<redisLibuvEvents *>(handle->data);
    if (status != 0) {
        if (p->context != nullptr && (p->context->c.flags & REDIS_CONNECTED) == 0)
            redisAsyncHandleWrite(p->context);
        else if (p->context != nullptr)
            redisAsyncHandleRead(p->context);
    } else {
        redisLibuvPoll(handle, status, events);
    }
    // hiredis buffers a reply whole before it parses it, whatever its length.
    // The adapter clears `context` when hiredis freed the connection.
    redisAsyncContext *redis = p->context;
    if (redis == nullptr || redis->c.reader == nullptr)
        return;
    const redisReader *reader = redis->c.reader;
    if (reader->len - reader->pos > REPLY_BYTES_MAX) {
        auto *link = static_cast<store_link *>(redis->data);
        link_lost(link, "reply too large");
        // Answers every question with nothing, then the disconnect callback
        // schedules the reconnection.
        redisAsyncFree(redis);
    }
}

static void poll_events(void *privdata, int add, int remove)
{
    auto *p = static_cast<redisLibuvEvents *>(privdata);
    p->events = (p->events | add) & ~remove;
    if (p->events != 0)
        uv_poll_start(&p->handle, p->events, on_poll);
    else
        uv_poll_stop(&p->handle);
}

// The libuv adapter, with the poll callback above.
static int attach(redisAsyncContext *redis, uv_loop_t *loop)
{
    if (redisLibuvAttach(redis, loop) != REDIS_OK)
        return REDIS_ERR;
    redis->ev.addRead = [](void *p) { poll_events(p, UV_READABLE, 0); };
    redis->ev.delRead = [](void *p) { poll_events(p, 0, UV_READABLE); };
    redis->ev.addWrite = [](void *p) { poll_events(p, UV_WRITABLE, 0); };
    redis->ev.delWrite = [](void *p) { poll_events(p, 0, UV_WRITABLE); };
    return REDIS_OK;
}

static void connect_link(store_link *link)
{
    const vn_replay_store_target &t = store.target;
    redisAsyncContext *redis =
        t.unix_path[0] != '\0' ? redisAsyncConnectUnix(t.unix_path) : redisAsyncConnect(t.host, t.port);
    if (redis == nullptr || redis->err != 0 || attach(redis, link->loop) != REDIS_OK) {
        link_lost(link, redis == nullptr           ? "out of memory"
                        : redis->errstr[0] != '\0' ? redis->errstr
                                                   : "cannot watch the socket");
        if (redis != nullptr)
            redisAsyncFree(redis);
        schedule_retry(link);
        return;
    }
    redis->data = link;
    link->redis = redis;
    redisAsyncSetConnectCallback(redis, on_connect);
    redisAsyncSetDisconnectCallback(redis, on_disconnect);
    if (store.password != nullptr)
        redisAsyncCommand(redis, on_setup_reply, nullptr, "AUTH %s", store.password);
    if (t.db != 0)
        redisAsyncCommand(redis, on_setup_reply, nullptr, "SELECT %u", t.db);
    redisAsyncCommand(redis, on_setup_reply, nullptr, "PING");
}

int vn_replay_store_start(uv_loop_t *loop)
{
    if (!configured)
        return 0;
    auto *link = static_cast<store_link *>(calloc(1, sizeof(store_link)));
    auto *retry = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
    auto *deadline = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
    int err = link == nullptr || retry == nullptr || deadline == nullptr ? UV_ENOMEM : 0;
    if (err == 0)
        err = uv_timer_init(loop, retry);
    if (err == 0)
        err = uv_timer_init(loop, deadline);
    if (err != 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to prepare the replay store: %s", uv_strerror(err));
        return err;
    }
    link->loop = loop;
    link->retry = retry;
    link->deadline = deadline;
    link->backoff_ms = RETRY_FIRST_MS;
    retry->data = link;
    deadline->data = link;
    // Neither keeps the loop alive: the listener does.
    uv_unref(reinterpret_cast<uv_handle_t *>(retry));
    uv_unref(reinterpret_cast<uv_handle_t *>(deadline));
    link_here = link;
    connect_link(link);
    return 0;
}

vn_replay_query *vn_replay_store_ask(const uint8_t *salt, size_t len, vn_replay_done done, void *owner,
                                     vn_replay_verdict *verdict)
{
    store_link *link = link_here;
    if (link == nullptr) {
        *verdict = VN_REPLAY_VERDICT_NEW;
        return nullptr;
    }
    // During an outage the answer is the failure mode's, at once: between a
    // loss and the next connection there is no one to ask, and a store that
    // stopped answering in time would make every new tunnel wait out the
    // timeout. What ends the outage is an answer on the connection: the PING
    // of a new one, or the late answer to the question that timed out.
    uint64_t now = uv_now(link->loop);
    if (link->redis == nullptr || link->away) {
        backlog_push(link, salt, len, now);
        *verdict = unavailable_verdict();
        return nullptr;
    }
    auto *q = static_cast<vn_replay_query *>(calloc(1, sizeof(vn_replay_query)));
    if (q == nullptr) {
        *verdict = unavailable_verdict();
        return nullptr;
    }
    q->owner = owner;
    q->done = done;
    q->deadline_ms = now + store.timeout_ms;
    q->sent_ns = vn_metrics_clock();
    q->asked_ms = now;
    if (len <= SALT_MAX) {
        memcpy(q->salt, salt, len);
        q->salt_len = static_cast<uint8_t>(len);
    }
    if (redisAsyncCommand(link->redis, on_set_reply, q, "SET %s%b 1 NX PX %llu", KEY_PREFIX, salt, len,
                          static_cast<unsigned long long>(store.window_ms)) != REDIS_OK) {
        // The connection is being torn down: no question was queued.
        free(q);
        backlog_push(link, salt, len, now);
        *verdict = unavailable_verdict();
        return nullptr;
    }
    q->queued = true;
    q->prev = link->newest;
    if (link->newest != nullptr)
        link->newest->next = q;
    else
        link->oldest = q;
    link->newest = q;
    if (link->oldest == q)
        arm_deadline(link);
    return q;
}

void vn_replay_query_detach(vn_replay_query *query)
{
    if (query != nullptr)
        query->owner = nullptr;
}
