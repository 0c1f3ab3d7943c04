// HTTP/1.x heads for the HTTP proxy front: parsing, framing, rewriting.
#include "client/http_head.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sodium.h>

namespace
{

// Accepts the characters a method or field name may consist of: digits, ASCII letters and the
// listed punctuation. Blanks, ':' and bytes from 0x80 up fail, which is how parse_fields refuses a
// blank between a field name and its colon.
bool is_tchar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // strchr also matches the terminating NUL of its string, so without the test for 0 a NUL byte
    // would count as a token character.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Folds ASCII letters only and ignores the locale, so bytes from 0x80 up compare as they are.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares names and tokens without regard to ASCII case; the length test comes first because the
// loop indexes both views by the size of `a`.
bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Strips spaces and tabs only. A stray CR is left in place, so it can't be trimmed out of sight.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Splits off the next line (without its CRLF or LF) from `rest`.
std::string_view next_line(std::string_view *rest)
{
    // `rest` must still hold a '\n'. With none, `nl` is npos, `nl + 1` wraps to 0 and nothing is
    // removed, so a loop over lines would see the same line again. frame_head guarantees it by
    // cutting `rest` right behind the blank line.
    size_t nl = rest->find('\n');
    std::string_view line = rest->substr(0, nl);
    rest->remove_prefix(nl + 1);
    // Only one CR belongs to the line end. In "a\r\r\n" the first CR stays in the line, and
    // line_is_clean then refuses it.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Finds the blank line that ends a head starting at `text`; returns the head's
// length including it, or 0 when it has not arrived.
size_t head_end(std::string_view text)
{
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos)
            return 0;
        // A blank line counts only behind an earlier line, hence `start > 0`. For "GET /
        // HTTP/1.1\r\n\r\n" the first LF is at 15, so `start` becomes 16; the next LF is at 17
        // with a CR at 16, and the length returned is 18.
        if (start > 0 && (nl == start || (nl == start + 1 && text[start] == '\r')))
            return nl + 1;
        start = nl + 1;
    }
}

// Takes exactly "HTTP/1." and one digit, in upper case. The length test keeps v[7] in range and
// also refuses whatever trails the version, such as a further word on the request line.
bool parse_version(std::string_view v, int *minor)
{
    if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9')
        return false;
    *minor = v[7] - '0';
    return true;
}

// Refuses control characters other than tab, and DEL. Values and the reason phrase are later
// copied into rewritten heads, where an embedded CR could be taken for a line end.
bool line_is_clean(std::string_view line)
{
    for (char ch : line) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

// Fills `out->fields` in order of arrival up to the blank line that frame_head included in `rest`.
// Duplicates are kept as separate entries, so functions that need one answer from several fields
// must combine them themselves.
vn_http_result parse_fields(std::string_view rest, vn_http_head *out)
{
    while (!rest.empty()) {
        std::string_view line = next_line(&rest);
        if (line.empty())
            break;
        // A leading blank marks a folded continuation line. Refusing it keeps each field on one
        // line, so the views need no joining.
        if (!line_is_clean(line) || line.front() == ' ' || line.front() == '\t')
            return VN_HTTP_BAD;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return VN_HTTP_BAD;
        for (size_t i = 0; i < colon; i++)
            if (!is_tchar(static_cast<unsigned char>(line[i])))
                return VN_HTTP_BAD;
        // Tested before the store, so the hundredth field still fits the array and the one after
        // it gives TOO_LARGE.
        if (out->field_count == VN_HTTP_MAX_FIELDS)
            return VN_HTTP_TOO_LARGE;
        out->fields[out->field_count++] = {line.substr(0, colon), trim(line.substr(colon + 1))};
    }
    // Connection options are removed on the way through. Removing a framing
    // field or Host while the body is still framed by it would let the next
    // hop read the body as another message, so such a head is refused whole.
    for (std::string_view name : {"Content-Length", "Transfer-Encoding", "Host"})
        if (vn_http_has_token(out, "Connection", name))
            return VN_HTTP_BAD;
    return VN_HTTP_OK;
}

// Finds the head, skips blank lines in front of it (left over from a previous
// message) and returns the first line and what follows it.
vn_http_result frame_head(const uint8_t *data, size_t len, vn_http_head *out, std::string_view *first,
                          std::string_view *rest)
{
    *out = vn_http_head{};
    std::string_view text(reinterpret_cast<const char *>(data), len);
    size_t skip = 0;
    // Takes any mix of CR and LF. Input made of nothing else leaves `body` empty, and head_end
    // then reports that no head has arrived.
    while (skip < text.size() && (text[skip] == '\r' || text[skip] == '\n'))
        skip++;
    std::string_view body = text.substr(skip);
    size_t end = head_end(body);
    // `len` includes the skipped blank lines, so a peer that sends only line ends runs into the
    // limit too instead of being buffered without end.
    if (end == 0)
        return len >= VN_HTTP_HEAD_MAX ? VN_HTTP_TOO_LARGE : VN_HTTP_NEED_MORE;
    if (skip + end > VN_HTTP_HEAD_MAX)
        return VN_HTTP_TOO_LARGE;
    // Counts the skipped bytes as well, because callers drop `length` bytes from the front of
    // their buffer to reach the body.
    out->length = skip + end;
    *rest = body.substr(0, end);
    *first = next_line(rest);
    return line_is_clean(*first) ? VN_HTTP_OK : VN_HTTP_BAD;
}

// Content-Length: digits only; several fields must agree.
vn_http_result content_length(const vn_http_head *head, bool *present, uint64_t *length)
{
    *present = false;
    for (size_t i = 0; i < head->field_count; i++) {
        const vn_http_field &f = head->fields[i];
        if (!iequal(f.name, "Content-Length"))
            continue;
        // Eighteen digits give at most 10^18 - 1, which fits in 64 bits, so the multiplication
        // below cannot overflow. An empty value is refused rather than read as 0.
        if (f.value.empty() || f.value.size() > 18)
            return VN_HTTP_BAD;
        uint64_t v = 0;
        for (char c : f.value) {
            // A list such as "5, 5" within one field fails here at the comma; only separate fields
            // may repeat the length.
            if (c < '0' || c > '9')
                return VN_HTTP_BAD;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        // Compares the numbers and not the text, so "7" and "007" agree.
        if (*present && v != *length)
            return VN_HTTP_BAD;
        *present = true;
        *length = v;
    }
    return VN_HTTP_OK;
}

// The last transfer coding named, or empty when there is no Transfer-Encoding.
std::string_view last_coding(const vn_http_head *head)
{
    std::string_view last;
    for (size_t i = 0; i < head->field_count; i++) {
        const vn_http_field &f = head->fields[i];
        // Each later field overwrites `last`, so "gzip" in one field and "chunked" in the next
        // give "chunked", as does "gzip, chunked" in a single field.
        if (!iequal(f.name, "Transfer-Encoding"))
            continue;
        std::string_view v = f.value;
        size_t comma = v.rfind(',');
        last = trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
        // "chunked," ends in an empty item. Returning it as empty would mean "no transfer coding"
        // and let Content-Length frame the body; "?" makes vn_http_request_body refuse the message
        // and vn_http_response_body read until close.
        if (last.empty())
            last = "?"; // a field that names nothing is still a transfer coding
    }
    return last;
}

// Tells whether a field concerns this connection only: one of a fixed set, or one the sender's
// Connection field names. Transfer-Encoding is not in the set because the body is relayed with its
// chunked coding intact, and the next hop needs the field to read it.
bool hop_by_hop(const vn_http_head *head, std::string_view name)
{
    static const char *const always[] = {"Connection",          "Keep-Alive", "Proxy-Connection",
                                         "Proxy-Authorization", "TE",         "Upgrade",
                                         "Proxy-Authenticate"};
    for (const char *h : always)
        if (iequal(name, h))
            return true;
    return vn_http_has_token(head, "Connection", name);
}

void append(vn_buffer *out, std::string_view s)
{
    vn_buffer_append(out, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Appends the fields that go on; returns how many. A message with a transfer
// coding is framed by it alone, so a Content-Length beside it never goes on
// (the next hop might believe it instead).
size_t append_fields(const vn_http_head *head, vn_buffer *out, bool drop_host)
{
    // Settled once from the whole head, because the Transfer-Encoding field may come after the
    // Content-Length it overrides.
    bool coded = !last_coding(head).empty();
    size_t written = 0;
    for (size_t i = 0; i < head->field_count; i++) {
        const vn_http_field &f = head->fields[i];
        if (hop_by_hop(head, f.name) || (drop_host && iequal(f.name, "Host")) ||
            (coded && iequal(f.name, "Content-Length")))
            continue;
        append(out, f.name);
        append(out, ": ");
        append(out, f.value);
        append(out, "\r\n");
        written++;
    }
    return written;
}

// What was appended from `start` on must parse again on the other side: a
// head the rewrite grew past the parser's limits is taken back and refused.
vn_http_result fits(vn_buffer *out, uint64_t start, size_t fields)
{
    // Growth is real: "A:b" with a bare LF takes 4 bytes when read, but 6 when written as "A: b"
    // with CRLF.
    if (out->size - start <= VN_HTTP_HEAD_MAX && fields <= VN_HTTP_MAX_FIELDS)
        return VN_HTTP_OK;
    // Cutting back to `start` and not to 0 keeps what the caller had put in the buffer before,
    // such as the encoded tunnel request in start_exchange.
    out->size = start;
    return VN_HTTP_TOO_LARGE;
}

} // namespace

// Splits the request line at its first two spaces, then hands the rest to parse_fields. frame_head
// resets `*out` first, so the caller may pass uninitialised memory. After a result other than OK
// the head may be partly filled and must not be used.
vn_http_result vn_http_parse_request(const uint8_t *data, size_t len, vn_http_head *out)
{
    std::string_view line, rest;
    vn_http_result r = frame_head(data, len, out, &line, &rest);
    if (r != VN_HTTP_OK)
        return r;
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0)
        return VN_HTTP_BAD;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1)
        return VN_HTTP_BAD;
    out->method = line.substr(0, sp1);
    out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (char c : out->method)
        if (!is_tchar(static_cast<unsigned char>(c)))
            return VN_HTTP_BAD;
    // line_is_clean let tabs through, so they are caught here; the target is copied into the
    // outgoing request line, where a blank would split it.
    for (char c : out->target)
        if (static_cast<unsigned char>(c) <= ' ')
            return VN_HTTP_BAD;
    if (!parse_version(line.substr(sp2 + 1), &out->minor))
        return VN_HTTP_BAD;
    return parse_fields(rest, out);
}

// Reads the status line by fixed positions: version in 0 to 7, a space at 8, three digits in 9 to
// 11, and, if the line goes on, a space at 12 with the reason from 13. "HTTP/1.1 200" without a
// reason is accepted.
vn_http_result vn_http_parse_response(const uint8_t *data, size_t len, vn_http_head *out)
{
    std::string_view line, rest;
    vn_http_result r = frame_head(data, len, out, &line, &rest);
    if (r != VN_HTTP_OK)
        return r;
    // The length test must come first: it covers the fixed indexes used here and in the digit
    // loop.
    if (line.size() < 12 || !parse_version(line.substr(0, 8), &out->minor) || line[8] != ' ')
        return VN_HTTP_BAD;
    int status = 0;
    for (size_t i = 9; i < 12; i++) {
        if (line[i] < '0' || line[i] > '9')
            return VN_HTTP_BAD;
        status = status * 10 + (line[i] - '0');
    }
    // Three digits already cap the status at 999, which the "%03d" in vn_http_write_local_response
    // relies on to fit its small buffer.
    if (status < 100 || (line.size() > 12 && line[12] != ' '))
        return VN_HTTP_BAD;
    out->status = status;
    out->reason = line.size() > 13 ? line.substr(13) : std::string_view();
    return parse_fields(rest, out);
}

// The pointer leads into `head` and lasts only as long as it does. Repeats of the field are not
// reported, so this suits fields where the first one decides.
const vn_http_field *vn_http_find(const vn_http_head *head, std::string_view name)
{
    for (size_t i = 0; i < head->field_count; i++)
        if (iequal(head->fields[i].name, name))
            return &head->fields[i];
    return nullptr;
}

bool vn_http_has_token(const vn_http_head *head, std::string_view name, std::string_view token)
{
    for (size_t i = 0; i < head->field_count; i++) {
        if (!iequal(head->fields[i].name, name))
            continue;
        std::string_view v = head->fields[i].value;
        while (!v.empty()) {
            size_t comma = v.find(',');
            // Whole items are compared, so "close" is not found in "closed". When no comma is
            // left, substr(0, npos) yields the remaining value as the last item.
            if (iequal(trim(v.substr(0, comma)), token))
                return true;
            if (comma == std::string_view::npos)
                break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

vn_http_result vn_http_request_body(const vn_http_head *head, vn_http_body *kind, uint64_t *length)
{
    bool has_length = false;
    uint64_t n = 0;
    if (content_length(head, &has_length, &n) != VN_HTTP_OK)
        return VN_HTTP_BAD;
    std::string_view coding = last_coding(head);
    if (!coding.empty()) {
        // Without a final "chunked" the end of a request body can't be found, as the client must
        // keep its connection open to receive the response.
        if (has_length || !iequal(coding, "chunked"))
            return VN_HTTP_BAD;
        *kind = VN_HTTP_BODY_CHUNKED;
        *length = 0;
        // The length stays 0 here; the end is found by vn_http_chunked_feed.
        return VN_HTTP_OK;
    }
    *kind = has_length && n > 0 ? VN_HTTP_BODY_LENGTH : VN_HTTP_BODY_NONE;
    *length = has_length ? n : 0;
    return VN_HTTP_OK;
}

// Decides in order of precedence: responses that have no body by method or status, then the
// transfer coding, then Content-Length, then the close of the connection.
vn_http_result vn_http_response_body(const vn_http_head *head, std::string_view method, vn_http_body *kind,
                                     uint64_t *length)
{
    *length = 0;
    // Must precede the length test: a 304 or an answer to HEAD may carry "Content-Length: 500"
    // with no bytes behind it, and the relay would wait for them.
    if (method == "HEAD" || (head->status >= 100 && head->status < 200) || head->status == 204 ||
        head->status == 304) {
        *kind = VN_HTTP_BODY_NONE;
        return VN_HTTP_OK;
    }
    std::string_view coding = last_coding(head);
    // A Content-Length beside the coding is ignored rather than refused, unlike in requests;
    // append_fields leaves it out of the head passed on.
    if (!coding.empty()) {
        *kind = iequal(coding, "chunked") ? VN_HTTP_BODY_CHUNKED : VN_HTTP_BODY_UNTIL_CLOSE;
        return VN_HTTP_OK;
    }
    bool has_length = false;
    if (content_length(head, &has_length, length) != VN_HTTP_OK)
        return VN_HTTP_BAD;
    // No length means opposite things in the two directions: a request then has no body, while a
    // response runs until the connection closes.
    if (!has_length)
        *kind = VN_HTTP_BODY_UNTIL_CLOSE;
    else
        *kind = *length > 0 ? VN_HTTP_BODY_LENGTH : VN_HTTP_BODY_NONE;
    return VN_HTTP_OK;
}

bool vn_http_wants_keep_alive(const vn_http_head *request)
{
    // "close" is looked for first, so it wins over a "keep-alive" in the same head.
    // Proxy-Connection is honoured like Connection because some clients send it to proxies.
    if (vn_http_has_token(request, "Connection", "close") ||
        vn_http_has_token(request, "Proxy-Connection", "close"))
        return false;
    if (request->minor >= 1)
        return true;
    return vn_http_has_token(request, "Connection", "keep-alive") ||
           vn_http_has_token(request, "Proxy-Connection", "keep-alive");
}

// Splits the text into a name and a rest that is empty or starts at the port's colon, checks both,
// and writes `host` and `port` only once everything has passed.
vn_http_result vn_http_parse_authority(std::string_view text, uint16_t default_port, char host[256],
                                       uint16_t *port)
{
    std::string_view name;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return VN_HTTP_BAD;
        name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        char literal[64];
        in6_addr a6;
        // Leaves room for the NUL that inet_pton needs, since a string_view has none.
        if (name.size() >= sizeof literal)
            return VN_HTTP_BAD;
        memcpy(literal, name.data(), name.size());
        literal[name.size()] = '\0';
        // Used only as a syntax check: the binary address is dropped, and `host` receives the text
        // as written.
        if (inet_pton(AF_INET6, literal, &a6) != 1)
            return VN_HTTP_BAD;
    } else {
        // The first colon decides, so an IPv6 literal without brackets fails: "fe80::1" gives the
        // name "fe80" and the port text ":1". User info fails as well, since '@' is allowed in
        // neither part.
        size_t colon = text.find(':');
        name = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        for (char c : name) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '.' || c == '_';
            if (!ok)
                return VN_HTTP_BAD;
        }
    }
    if (name.empty() || name.size() > 255)
        return VN_HTTP_BAD;
    uint32_t p = default_port;
    if (!rest.empty()) {
        // A colon and one to five digits. The largest value this lets through, 99999, fits in 32
        // bits and is refused by the range test below. "host:" with no digits is malformed and
        // does not fall back to the default.
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
            return VN_HTTP_BAD;
        p = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9')
                return VN_HTTP_BAD;
            p = p * 10 + static_cast<uint32_t>(c - '0');
        }
    }
    // Also catches a missing port when `default_port` is 0, which is how CONNECT insists on one.
    if (p == 0 || p > 65535)
        return VN_HTTP_BAD;
    memcpy(host, name.data(), name.size());
    host[name.size()] = '\0';
    *port = static_cast<uint16_t>(p);
    return VN_HTTP_OK;
}

// Cuts the target at the first '/', '?' or '#' behind the scheme. The authority and path are views
// into `target`, so they live only as long as the request bytes do.
vn_http_result vn_http_parse_absolute(std::string_view target, char host[256], uint16_t *port,
                                      std::string_view *authority, std::string_view *path)
{
    constexpr std::string_view scheme = "http://";
    if (target.size() <= scheme.size() || !iequal(target.substr(0, scheme.size()), scheme))
        return VN_HTTP_BAD;
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?#");
    *authority = rest.substr(0, end);
    if (vn_http_parse_authority(*authority, 80, host, port) != VN_HTTP_OK)
        return VN_HTTP_BAD;
    std::string_view p = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t hash = p.find('#'); // a fragment never goes on the wire
    p = p.substr(0, hash);
    *path = p.empty() || p.front() != '/' ? std::string_view() : p;
    if (path->empty() && !p.empty()) // "http://host?q": keep the query behind "/"
        *path = p;
    return VN_HTTP_OK;
}

// Host is written from the target's authority and the client's own Host is dropped, so the origin
// can't see a different host from the one the connection was made to.
vn_http_result vn_http_write_origin_request(const vn_http_head *request, std::string_view authority,
                                            std::string_view path, vn_buffer *out)
{
    uint64_t start = out->size;
    append(out, request->method);
    append(out, " ");
    if (path.empty() || path.front() != '/')
        append(out, "/");
    append(out, path);
    append(out, " HTTP/1.1\r\nHost: ");
    append(out, authority);
    append(out, "\r\n");
    size_t fields = append_fields(request, out, true);
    append(out, "Connection: close\r\n\r\n");
    // The 2 stands for the Host and Connection fields written here, which append_fields does not
    // count.
    return fits(out, start, fields + 2);
}

// The reason is appended on its own and not through `status`, because its length is bounded only
// by the head limit. The origin's own Connection field is dropped by append_fields, as the
// connection to the local program has its own lifetime.
vn_http_result vn_http_write_local_response(const vn_http_head *response, bool keep_alive, vn_buffer *out)
{
    uint64_t start = out->size;
    char status[16];
    snprintf(status, sizeof status, "HTTP/1.1 %03d", response->status);
    append(out, status);
    if (!response->reason.empty()) {
        append(out, " ");
        append(out, response->reason);
    }
    append(out, "\r\n");
    size_t fields = append_fields(response, out, false);
    append(out, keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    return fits(out, start, fields + 1);
}

vn_http_result vn_http_basic_credentials(std::string_view value, char user[256], size_t *user_len,
                                         char password[256], size_t *password_len)
{
    constexpr std::string_view scheme = "basic";
    // The size test makes value[5] a valid index, and the blank required there keeps a longer
    // scheme name that merely starts with "basic" from matching.
    if (value.size() <= scheme.size() || !iequal(value.substr(0, scheme.size()), scheme) ||
        (value[scheme.size()] != ' ' && value[scheme.size()] != '\t'))
        return VN_HTTP_BAD;
    std::string_view b64 = trim(value.substr(scheme.size()));
    unsigned char decoded[513];
    size_t decoded_len = 0;
    // The longest valid pair is 255 + 1 + 255 = 511 bytes, which takes 684 base64 characters,
    // exactly the limit 4 * 171. With null for both the ignored characters and the end pointer,
    // libsodium fails on any stray character instead of stopping there.
    if (b64.empty() || b64.size() > 4 * (sizeof decoded / 3) ||
        sodium_base642bin(decoded, sizeof decoded, b64.data(), b64.size(), nullptr, &decoded_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return VN_HTTP_BAD;
    std::string_view text(reinterpret_cast<const char *>(decoded), decoded_len);
    // The first colon separates the two, so a password may contain colons but a user name can't.
    size_t colon = text.find(':');
    // At most 255 bytes each, which leaves room for the NUL in the 256-byte arrays.
    if (colon == std::string_view::npos || colon > 255 || decoded_len - colon - 1 > 255)
        return VN_HTTP_BAD;
    memcpy(user, decoded, colon);
    user[colon] = '\0';
    *user_len = colon;
    *password_len = decoded_len - colon - 1;
    memcpy(password, decoded + colon + 1, *password_len);
    password[*password_len] = '\0';
    // An ordinary memset on a buffer about to go out of scope may be optimised away;
    // sodium_memzero is not.
    sodium_memzero(decoded, sizeof decoded);
    return VN_HTTP_OK;
}

namespace
{
// CHUNK_SIZE has to stay 0, because a tracker starts out zero-initialised. Each chunk runs from
// the size through its data and line end back to CHUNK_SIZE; a size of 0 leads to the trailer
// states and CHUNK_DONE.
enum chunk_state : uint8_t {
    CHUNK_SIZE = 0,    // hex digits of the size
    CHUNK_EXT,         // extensions up to the end of the size line
    CHUNK_SIZE_LF,     // a CR ended the size line
    CHUNK_DATA,        // `remaining` data bytes
    CHUNK_DATA_CR,     // the CRLF behind the data
    CHUNK_DATA_LF,     //
    CHUNK_TRAILER,     // at the start of a trailer line (or the final blank line)
    CHUNK_TRAILER_TXT, // inside a trailer field
    CHUNK_END_LF,      // a CR started the final blank line
    CHUNK_DONE,
};

// The -1 is not an error by itself: the caller reads it as the end of the size digits.
int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// All progress is kept in `c`, so the body may be split at any byte between calls.
// "5\r\nhello\r\n0\r\n\r\n" returns 15 with `*done` set; bytes behind it are not consumed. After a
// -1 the tracker is left in mid-state and must not be fed again.
int64_t vn_http_chunked_feed(vn_http_chunked *c, const uint8_t *data, size_t len, bool *done)
{
    *done = c->state == CHUNK_DONE;
    size_t i = 0;
    // Once the end was reached the loop does not run, so a further call returns 0 with `*done`
    // still true.
    while (i < len && c->state != CHUNK_DONE) {
        uint8_t b = data[i];
        switch (static_cast<chunk_state>(c->state)) {
        case CHUNK_SIZE: {
            int h = hex_value(b);
            if (h >= 0) {
                // Refuses a further digit once any of the top 8 bits is set, before the shift
                // could push bits out. Accepted sizes therefore stay below 2^60, while leading
                // zeros cost nothing.
                if (c->remaining >> 56 != 0)
                    return -1;
                c->remaining = c->remaining << 4 | static_cast<uint64_t>(h);
                c->digits = true;
            } else if (!c->digits) {
                // A size line must start with a digit; an empty one would otherwise read as size 0
                // and end the body early.
                return -1;
            } else if (b == ';' || b == ' ' || b == '\t') {
                c->state = CHUNK_EXT;
            } else if (b == '\r') {
                c->state = CHUNK_SIZE_LF;
            } else if (b == '\n') {
                // Size 0 is the last chunk and has no data, so the trailer follows at once.
                // CHUNK_DATA is thus entered only with `remaining` above 0, here and in the two
                // states below.
                c->state = c->remaining == 0 ? CHUNK_TRAILER : CHUNK_DATA;
            } else {
                return -1;
            }
            i++;
            break;
        }
        case CHUNK_EXT:
            // Everything up to the LF is skipped unread, a CR included.
            if (b == '\n')
                c->state = c->remaining == 0 ? CHUNK_TRAILER : CHUNK_DATA;
            i++;
            break;
        case CHUNK_SIZE_LF:
            if (b != '\n')
                return -1;
            c->state = c->remaining == 0 ? CHUNK_TRAILER : CHUNK_DATA;
            i++;
            break;
        case CHUNK_DATA: {
            // At least 1, since both operands are above 0 here, so the loop makes progress. Data
            // is skipped in one step rather than byte by byte.
            uint64_t take = len - i < c->remaining ? len - i : c->remaining;
            i += take;
            c->remaining -= take;
            if (c->remaining == 0)
                c->state = CHUNK_DATA_CR;
            break;
        }
        case CHUNK_DATA_CR:
            if (b == '\n') {
                c->state = CHUNK_SIZE;
                // `remaining` is already 0 once the data has passed, so only the digit flag needs
                // resetting for the next size line.
                c->digits = false;
            } else if (b == '\r') {
                c->state = CHUNK_DATA_LF;
            } else {
                return -1;
            }
            i++;
            break;
        case CHUNK_DATA_LF:
            if (b != '\n')
                return -1;
            c->state = CHUNK_SIZE;
            c->digits = false;
            i++;
            break;
        case CHUNK_TRAILER:
            // An empty line ends the body; any other first byte starts a trailer field, which is
            // skipped to its LF before this test is made again.
            c->state = b == '\r' ? CHUNK_END_LF : b == '\n' ? CHUNK_DONE : CHUNK_TRAILER_TXT;
            i++;
            break;
        case CHUNK_TRAILER_TXT:
            if (b == '\n')
                c->state = CHUNK_TRAILER;
            i++;
            break;
        case CHUNK_END_LF:
            if (b != '\n')
                return -1;
            c->state = CHUNK_DONE;
            i++;
            break;
        // The loop condition keeps this from being reached; it is there so that the switch names
        // each state.
        case CHUNK_DONE: break;
        }
    }
    *done = c->state == CHUNK_DONE;
    return static_cast<int64_t>(i);
}

// Unlike the two rewriters this applies no head limit and does not check `extra`: a field in it
// without its CRLF would run into the Connection field.
void vn_http_write_error(int status, std::string_view reason, std::string_view message,
                         std::string_view extra, vn_buffer *out)
{
    char line[96];
    snprintf(line, sizeof line, "HTTP/1.1 %03d ", status);
    append(out, line);
    append(out, reason);
    // The 1 added to the size is for the newline written behind the message; without it the reader
    // would stop one byte short.
    snprintf(line, sizeof line, "\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n",
             message.size() + 1);
    append(out, line);
    append(out, extra);
    append(out, "Connection: close\r\n\r\n");
    append(out, message);
    append(out, "\n");
}
