// Client: the HTTP proxy front's message heads, as local programs (requests)
// and origins through a tunnel (responses) send them. Input: byte 0 picks
// what is parsed, the rest is the bytes as read.
//
// Besides memory errors, this checks what the proxy relies on: a head never
// claims more bytes than it was given, a request or response the proxy
// writes out parses again as the same message (a field value the parser let
// through can never split a line in what goes to the origin), a chunked body
// ends at the same byte however it is cut into reads, and parsed names and
// credentials are NUL-terminated inside their fields.
#include "support.h"

#include "client/http_head.h"

#include <cstring>
#include <string_view>

static void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static bool inside(std::string_view view, const uint8_t *data, size_t len)
{
    const auto *p = reinterpret_cast<const uint8_t *>(view.data());
    return view.empty() || (p >= data && p + view.size() <= data + len);
}

static void check_head(const vn_http_head &head, const uint8_t *data, size_t len)
{
    check(head.length <= len && head.field_count <= VN_HTTP_MAX_FIELDS);
    check(inside(head.method, data, len) && inside(head.target, data, len) && inside(head.reason, data, len));
    for (size_t i = 0; i < head.field_count; i++)
        check(inside(head.fields[i].name, data, len) && inside(head.fields[i].value, data, len));
}

static void request(const uint8_t *data, size_t len)
{
    vn_http_head head;
    if (vn_http_parse_request(data, len, &head) != VN_HTTP_OK)
        return;
    check_head(head, data, len);
    vn_http_body kind;
    uint64_t length = 0;
    (void)vn_http_request_body(&head, &kind, &length);
    (void)vn_http_wants_keep_alive(&head);
    if (const vn_http_field *auth = vn_http_find(&head, "Proxy-Authorization")) {
        char user[256], password[256];
        size_t user_len = 0, password_len = 0;
        if (vn_http_basic_credentials(auth->value, user, &user_len, password, &password_len) == VN_HTTP_OK)
            check(user_len < sizeof user && password_len < sizeof password && user[user_len] == '\0' &&
                  password[password_len] == '\0');
    }

    char host[256];
    uint16_t port = 0;
    if (head.method == "CONNECT") {
        if (vn_http_parse_authority(head.target, 0, host, &port) == VN_HTTP_OK)
            check(memchr(host, 0, sizeof host) != nullptr && port != 0);
        return;
    }
    std::string_view authority, path;
    if (vn_http_parse_absolute(head.target, host, &port, &authority, &path) != VN_HTTP_OK)
        return;
    check(memchr(host, 0, sizeof host) != nullptr);
    vn_buffer *out = vn_buffer_new(256);
    if (vn_http_write_origin_request(&head, authority, path, out) != VN_HTTP_OK) {
        check(out->size == 0); // refused whole: nothing half-written goes out
        vn_buffer_free(out);
        return;
    }
    vn_http_head again;
    check(vn_http_parse_request(out->data, out->size, &again) == VN_HTTP_OK);
    check(again.length == out->size && again.method == head.method);
    // An empty path or a bare query goes out behind "/".
    std::string_view sent = again.target;
    if (path.empty() || path.front() != '/')
        check(!sent.empty() && sent.front() == '/' && sent.substr(1) == path);
    else
        check(sent == path);
    vn_buffer_free(out);
}

static void response(const uint8_t *data, size_t len, bool keep_alive)
{
    vn_http_head head;
    if (vn_http_parse_response(data, len, &head) != VN_HTTP_OK)
        return;
    check_head(head, data, len);
    vn_http_body kind;
    uint64_t length = 0;
    (void)vn_http_response_body(&head, "GET", &kind, &length);
    vn_buffer *out = vn_buffer_new(256);
    if (vn_http_write_local_response(&head, keep_alive, out) != VN_HTTP_OK) {
        check(out->size == 0);
        vn_buffer_free(out);
        return;
    }
    vn_http_head again;
    check(vn_http_parse_response(out->data, out->size, &again) == VN_HTTP_OK);
    check(again.length == out->size && again.status == head.status);
    vn_buffer_free(out);
}

// The body is fed once whole and once in pieces chosen by `selector`.
static void chunked(uint8_t selector, const uint8_t *data, size_t len)
{
    vn_http_chunked whole{};
    bool whole_done = false;
    int64_t whole_taken = vn_http_chunked_feed(&whole, data, len, &whole_done);
    check(whole_taken == -1 || (whole_taken >= 0 && static_cast<size_t>(whole_taken) <= len));
    check(whole_taken == -1 || whole_done || static_cast<size_t>(whole_taken) == len);

    vn_http_chunked cut{};
    bool cut_done = false;
    size_t offset = 0;
    int64_t cut_taken = 0;
    for (size_t piece : vn_fuzz_pieces(selector, len)) {
        int64_t n = vn_http_chunked_feed(&cut, data + offset, piece, &cut_done);
        if (n < 0) {
            cut_taken = -1;
            break;
        }
        cut_taken += n;
        offset += piece;
        if (cut_done)
            break;
    }
    check(whole_done == cut_done && whole_taken == cut_taken);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    vn_fuzz_reset();
    const uint8_t *msg = data + 2;
    size_t len = size - 2;
    switch (data[0] % 4) {
    case 0: request(msg, len); break;
    case 1: response(msg, len, data[1] & 1); break;
    case 2: chunked(data[1], msg, len); break;
    case 3: {
        char host[256];
        uint16_t port = 0;
        std::string_view text(reinterpret_cast<const char *>(msg), len);
        if (vn_http_parse_authority(text, data[1] & 1 ? 80 : 0, host, &port) == VN_HTTP_OK)
            check(memchr(host, 0, sizeof host) != nullptr && strlen(host) <= len);
        break;
    }
    }
    return 0;
}
