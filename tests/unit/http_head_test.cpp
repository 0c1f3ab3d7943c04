// HTTP heads of the client's HTTP proxy front: parsing, framing, targets,
// rewriting, Basic credentials and the chunked-body tracker.
#include "client/http_head.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Runs literal HTTP heads through the parser and passes each accepted head on to the framing,
// keep-alive and rewriting functions, comparing results with tables of expected values. A parsed
// head holds views into the text it came from, so that text has to stay alive and unchanged while
// names, values or the target are read. Rewritten heads land in a vn_buffer, which is turned into
// a string and freed in one step. Authorities, absolute targets, Basic credentials and the chunked
// tracker need no head and are driven directly.
vn_http_result parse_request(const std::string &text, vn_http_head *head)
{
    // The size travels with the pointer, so a NUL inside the text reaches the parser as data
    // instead of ending the input.
    return vn_http_parse_request(reinterpret_cast<const uint8_t *>(text.data()), text.size(), head);
}

// A literal passed here becomes a temporary string that dies with the calling statement. Callers
// that go on to read views such as the reason must pass a named string; numbers such as the status
// may be read either way.
vn_http_result parse_response(const std::string &text, vn_http_head *head)
{
    return vn_http_parse_response(reinterpret_cast<const uint8_t *>(text.data()), text.size(), head);
}

// Consumes the buffer: the contents are copied out first and the buffer is then freed. The caller
// must not touch it again and needs a new one for the next write.
std::string text_of(vn_buffer *b)
{
    std::string s(reinterpret_cast<const char *>(b->data), b->size);
    vn_buffer_free(b);
    return s;
}

} // namespace

TEST(HttpHead, RequestCases)
{
    struct Case {
        std::string in;
        vn_http_result result;
        std::string method, target;
        // Expected number of header fields. Like method and target, it is compared just for rows
        // that expect VN_HTTP_OK.
        size_t fields;
    };
    // Bare LF line ends and one empty line before the request line are accepted. A head without
    // its blank line asks for more input, even when just the final LF is absent. The row with a
    // NUL gives its size, 16 + 4 + 4 = 24 bytes, because a plain literal would be cut at the NUL,
    // lose its blank line and no longer test the refusal.
    const Case cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", VN_HTTP_OK, "GET", "http://a.test/", 1},
        {"GET http://a.test/ HTTP/1.1\nHost: a.test\n\n", VN_HTTP_OK, "GET", "http://a.test/", 1},
        {"\r\nCONNECT a.test:443 HTTP/1.0\r\n\r\n", VN_HTTP_OK, "CONNECT", "a.test:443", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n", VN_HTTP_NEED_MORE, "", "", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", VN_HTTP_NEED_MORE, "", "", 0},
        {"GET / HTTP/2.0\r\n\r\n", VN_HTTP_BAD, "", "", 0},
        {"GET  / HTTP/1.1\r\n\r\n", VN_HTTP_BAD, "", "", 0},
        {"GET / HTTP/1.1 x\r\n\r\n", VN_HTTP_BAD, "", "", 0},
        {"G(T / HTTP/1.1\r\n\r\n", VN_HTTP_BAD, "", "", 0},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", VN_HTTP_BAD, "", "", 0},   // blank before ':'
        {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", VN_HTTP_BAD, "", "", 0}, // folded line
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", VN_HTTP_BAD, "", "", 0},    // CR inside a value
        {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), VN_HTTP_BAD, "", "", 0},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", VN_HTTP_BAD, "", "", 0},
        // Framing fields and Host are never connection options.
        {"POST / HTTP/1.1\r\nConnection: close, content-length\r\nContent-Length: 4\r\n\r\n", VN_HTTP_BAD, "",
         "", 0},
        {"POST / HTTP/1.1\r\nConnection: Transfer-Encoding\r\n\r\n", VN_HTTP_BAD, "", "", 0},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: host\r\n\r\n", VN_HTTP_BAD, "", "", 0},
    };
    for (const Case &c : cases) {
        vn_http_head head;
        EXPECT_EQ(parse_request(c.in, &head), c.result) << testing::PrintToString(c.in);
        if (c.result != VN_HTTP_OK)
            continue;
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.target, c.target);
        EXPECT_EQ(head.field_count, c.fields);
        // The length covers everything up to and including the blank line. For the CONNECT row
        // that includes the two bytes of the empty line in front, so a caller can skip exactly
        // this many bytes.
        EXPECT_EQ(head.length, c.in.size());
    }
}

TEST(HttpHead, HeadEndsAtTheBlankLineAndLimitsHold)
{
    std::string req = "PUT http://a.test/x HTTP/1.1\r\nContent-Length: 5\r\nX:  padded \t\r\n\r\nhello";
    vn_http_head head;
    ASSERT_EQ(parse_request(req, &head), VN_HTTP_OK);
    // The five bytes of "hello" are body and stay outside the head's length, although they arrived
    // in the same input.
    EXPECT_EQ(head.length, req.size() - 5);
    // Lookup ignores case, and blanks and tabs around a value are stripped on both sides. A field
    // that is absent gives nullptr, so the result may be dereferenced here just because the
    // request is known to hold it.
    EXPECT_EQ(vn_http_find(&head, "x")->value, "padded");
    EXPECT_EQ(vn_http_find(&head, "CONTENT-length")->value, "5");
    EXPECT_EQ(vn_http_find(&head, "Host"), nullptr);

    // This is 19 bytes plus VN_HTTP_HEAD_MAX with no blank line at all. The parser must answer
    // "too large" rather than "need more", or a peer that never ends its head would make the
    // caller buffer without limit.
    std::string huge = "GET / HTTP/1.1\r\nA: " + std::string(VN_HTTP_HEAD_MAX, 'a');
    EXPECT_EQ(parse_request(huge, &head), VN_HTTP_TOO_LARGE);
    std::string many = "GET / HTTP/1.1\r\n";
    // The loop includes the limit itself, so it adds VN_HTTP_MAX_FIELDS + 1 fields, one too many.
    for (size_t i = 0; i <= VN_HTTP_MAX_FIELDS; i++)
        many += "A: b\r\n";
    EXPECT_EQ(parse_request(many + "\r\n", &head), VN_HTTP_TOO_LARGE);
}

TEST(HttpHead, ResponseCases)
{
    vn_http_head head;
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; // the views point into it
    ASSERT_EQ(parse_response(not_found, &head), VN_HTTP_OK);
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.reason, "Not Found");
    // A status line may stop after the code, without a reason or the blank before it. The text is
    // a temporary, so the checks below read numbers and no views.
    ASSERT_EQ(parse_response("HTTP/1.0 200\r\n\r\n", &head), VN_HTTP_OK);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.minor, 0);
    // A status needs exactly three digits and must not lie below 100, so 20, 2000 and 099 all
    // fail. The last two rows show that responses, like requests, may not name a framing field as
    // a connection option.
    for (const char *bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "ICY 200 OK\r\n\r\n",
                            "HTTP/1.1 099 x\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 9\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nConnection: transfer-encoding\r\n\r\n"})
        EXPECT_EQ(parse_response(bad, &head), VN_HTTP_BAD) << bad;
}

TEST(HttpHead, BodyFraming)
{
    struct Case {
        std::string fields;
        vn_http_result result;
        vn_http_body kind;
        uint64_t length;
    };
    // Repeated lengths are accepted if they agree (12 and 12) and refused if they differ (12 and
    // 13). A transfer coding must end in chunked, since otherwise the end of a request body can't
    // be found. Chunked together with a length is refused, because two readers could disagree on
    // where the next request starts.
    const Case requests[] = {
        {"", VN_HTTP_OK, VN_HTTP_BODY_NONE, 0},
        {"Content-Length: 0\r\n", VN_HTTP_OK, VN_HTTP_BODY_NONE, 0},
        {"Content-Length: 12\r\nContent-Length: 12\r\n", VN_HTTP_OK, VN_HTTP_BODY_LENGTH, 12},
        {"Transfer-Encoding: gzip, chunked\r\n", VN_HTTP_OK, VN_HTTP_BODY_CHUNKED, 0},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", VN_HTTP_BAD, VN_HTTP_BODY_NONE, 0},
        {"Content-Length: -1\r\n", VN_HTTP_BAD, VN_HTTP_BODY_NONE, 0},
        {"Content-Length: 1 2\r\n", VN_HTTP_BAD, VN_HTTP_BODY_NONE, 0},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", VN_HTTP_BAD, VN_HTTP_BODY_NONE, 0},
        {"Transfer-Encoding: chunked, gzip\r\n", VN_HTTP_BAD, VN_HTTP_BODY_NONE, 0},
    };
    for (const Case &c : requests) {
        vn_http_head head;
        const std::string text = "POST http://a/ HTTP/1.1\r\n" + c.fields + "\r\n";
        // Parsing succeeds even for the rows with bad framing: the fields are well formed, and
        // their meaning is judged later by vn_http_request_body.
        ASSERT_EQ(parse_request(text, &head), VN_HTTP_OK);
        vn_http_body kind = VN_HTTP_BODY_NONE;
        // No row expects 99, so the check also proves that a successful call writes the length,
        // including the 0 for bodies without one.
        uint64_t length = 99;
        EXPECT_EQ(vn_http_request_body(&head, &kind, &length), c.result) << c.fields;
        if (c.result == VN_HTTP_OK) {
            EXPECT_EQ(kind, c.kind) << c.fields;
            EXPECT_EQ(length, c.length) << c.fields;
        }
    }

    struct Response {
        // The method is that of the request being answered. It matters because the answer to HEAD
        // carries a Content-Length but no body, which the response head alone can't tell.
        std::string status_line, fields, method;
        vn_http_body kind;
    };
    // Responses are judged more leniently than requests: chunked wins over a length sent beside
    // it, and a coding that doesn't end in chunked, or no framing at all, means the body runs
    // until the connection closes. Status 204 and 304 have no body whatever the fields say.
    const Response responses[] = {
        {"HTTP/1.1 200 OK", "Content-Length: 5\r\n", "GET", VN_HTTP_BODY_LENGTH},
        {"HTTP/1.1 200 OK", "Content-Length: 5\r\n", "HEAD", VN_HTTP_BODY_NONE},
        {"HTTP/1.1 204 No Content", "", "GET", VN_HTTP_BODY_NONE},
        {"HTTP/1.1 304 Not Modified", "Content-Length: 5\r\n", "GET", VN_HTTP_BODY_NONE},
        {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "GET",
         VN_HTTP_BODY_CHUNKED},
        {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip\r\n", "GET", VN_HTTP_BODY_UNTIL_CLOSE},
        {"HTTP/1.0 200 OK", "", "GET", VN_HTTP_BODY_UNTIL_CLOSE},
    };
    for (const Response &r : responses) {
        vn_http_head head;
        const std::string text = r.status_line + "\r\n" + r.fields + "\r\n";
        ASSERT_EQ(parse_response(text, &head), VN_HTTP_OK);
        vn_http_body kind = VN_HTTP_BODY_NONE;
        uint64_t length = 0;
        ASSERT_EQ(vn_http_response_body(&head, r.method, &kind, &length), VN_HTTP_OK);
        EXPECT_EQ(kind, r.kind) << r.status_line << " " << r.fields;
    }
}

TEST(HttpHead, KeepAliveWish)
{
    struct Case {
        std::string head;
        bool keep;
    };
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes unless told to keep it.
    // Proxy-Connection counts like Connection, and the option's case doesn't matter.
    const Case cases[] = {
        {"GET http://a/ HTTP/1.1\r\n\r\n", true},
        {"GET http://a/ HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET http://a/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", false},
        {"GET http://a/ HTTP/1.0\r\n\r\n", false},
        {"GET http://a/ HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        vn_http_head head;
        ASSERT_EQ(parse_request(c.head, &head), VN_HTTP_OK);
        EXPECT_EQ(vn_http_wants_keep_alive(&head), c.keep) << c.head;
    }
}

TEST(HttpHead, Targets)
{
    struct Case {
        std::string text;
        // Port used when the text names none; 0 means there is no default and a missing port is an
        // error.
        uint16_t default_port;
        bool ok;
        std::string host;
        uint16_t port;
    };
    // Brackets are removed from an IPv6 host and are required around it, as "::1:80" would leave
    // open where the address ends. Ports run from 1 to 65535, and a colon with nothing after it is
    // refused even though the host is good.
    const Case authorities[] = {
        {"a.test:443", 0, true, "a.test", 443},
        {"a.test", 80, true, "a.test", 80},
        {"[::1]:8080", 0, true, "::1", 8080},
        {"10.0.0.1:1", 0, true, "10.0.0.1", 1},
        {"a.test", 0, false, "", 0}, // CONNECT needs a port
        {"a.test:0", 0, false, "", 0},
        {"a.test:65536", 0, false, "", 0},
        {"a.test:", 0, false, "", 0},
        {"u:p@a.test:80", 0, false, "", 0}, // user info
        {"[zz]:80", 0, false, "", 0},
        {"::1:80", 0, false, "", 0},
        {"a test:80", 0, false, "", 0},
    };
    for (const Case &c : authorities) {
        char host[256] = "";
        uint16_t port = 0;
        EXPECT_EQ(vn_http_parse_authority(c.text, c.default_port, host, &port) == VN_HTTP_OK, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(host), c.host);
            EXPECT_EQ(port, c.port);
        }
    }

    struct Absolute {
        std::string target;
        bool ok;
        std::string host, authority, path;
        uint16_t port;
    };
    const Absolute absolutes[] = {
        {"http://a.test/x?y=1", true, "a.test", "a.test", "/x?y=1", 80},
        {"HTTP://a.test:8080", true, "a.test", "a.test:8080", "", 8080},
        {"http://[::1]:81/#frag", true, "::1", "[::1]:81", "/", 81},
        {"http://a.test?q", true, "a.test", "a.test", "?q", 80},
        {"https://a.test/", false, "", "", "", 0},
        {"/index.html", false, "", "", "", 0},
        {"http://", false, "", "", "", 0},
    };
    for (const Absolute &a : absolutes) {
        char host[256] = "";
        uint16_t port = 0;
        // Both are views into a.target, which lives in the table and so outlasts the checks. The
        // path may be empty or start with '?'; it isn't completed to "/" at this stage.
        std::string_view authority, path;
        EXPECT_EQ(vn_http_parse_absolute(a.target, host, &port, &authority, &path) == VN_HTTP_OK, a.ok)
            << a.target;
        if (!a.ok)
            continue;
        EXPECT_EQ(std::string(host), a.host);
        EXPECT_EQ(port, a.port);
        EXPECT_EQ(authority, a.authority);
        EXPECT_EQ(path, a.path);
    }
}

TEST(HttpHead, RewritesDropHopByHopFields)
{
    // Each field tests one rule. Host is replaced by the authority passed in, the proxy fields and
    // TE go no further, and X-Secret is dropped because Connection names it. Accept alone
    // survives, and the 1.0 request leaves as 1.1 with Connection: close.
    std::string req = "GET http://a.test:8080/p HTTP/1.0\r\nHost: wrong\r\nProxy-Connection: keep-alive\r\n"
                      "Proxy-Authorization: Basic eDp5\r\nConnection: keep-alive, X-Secret\r\nX-Secret: 1\r\n"
                      "Accept: */*\r\nTE: trailers\r\n\r\n";
    vn_http_head head;
    ASSERT_EQ(parse_request(req, &head), VN_HTTP_OK);
    vn_buffer *out = vn_buffer_new(16);
    EXPECT_EQ(vn_http_write_origin_request(&head, "a.test:8080", "/p", out), VN_HTTP_OK);
    EXPECT_EQ(text_of(out),
              "GET /p HTTP/1.1\r\nHost: a.test:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    out = vn_buffer_new(16);
    EXPECT_EQ(vn_http_write_origin_request(&head, "a.test", "", out), VN_HTTP_OK);
    // The empty path has become "/". The first 16 characters are the request line with its CRLF.
    EXPECT_EQ(text_of(out).substr(0, 16), "GET / HTTP/1.1\r\n");

    std::string resp =
        "HTTP/1.0 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\n";
    ASSERT_EQ(parse_response(resp, &head), VN_HTTP_OK);
    out = vn_buffer_new(16);
    // The flag alone decides the Connection field the program sees; the origin's own "close" and
    // its Keep-Alive concern the other connection and are removed.
    EXPECT_EQ(vn_http_write_local_response(&head, true, out), VN_HTTP_OK);
    EXPECT_EQ(text_of(out), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n");

    // A chunked response that also claims a length reaches the program framed one way only.
    resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Assigning to resp invalidated the views held in head, so it has to be parsed again before it
    // is written.
    ASSERT_EQ(parse_response(resp, &head), VN_HTTP_OK);
    out = vn_buffer_new(16);
    EXPECT_EQ(vn_http_write_local_response(&head, false, out), VN_HTTP_OK);
    EXPECT_EQ(text_of(out), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");

    out = vn_buffer_new(16);
    // The extra fields are copied as given and must bring their own CRLF. The body gets a newline,
    // so "no" counts as 3 bytes in Content-Length.
    vn_http_write_error(502, "Bad Gateway", "no", "X-A: b\r\n", out);
    EXPECT_EQ(text_of(out),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nX-A: "
              "b\r\nConnection: close\r\n\r\nno\n");
}

// Heads that were just within the parser's limits but would not be after the
// rewrite (Host and Connection added, bare LFs become CRLF) are refused whole.
TEST(HttpHead, RewriteThatWouldNotFitIsRefused)
{
    auto request_with = [](size_t fields) {
        std::string text = "GET http://a.test/ HTTP/1.1\r\n";
        for (size_t i = 0; i < fields; i++)
            text += "A: b\r\n";
        return text + "\r\n";
    };
    std::string exact = "GET http://a.test/ HTTP/1.1\nA: ";
    // The prefix is 31 bytes and the two LFs take 2, so the value is filled with VN_HTTP_HEAD_MAX
    // - 33 bytes to hit the limit exactly.
    exact += std::string(VN_HTTP_HEAD_MAX - exact.size() - 2, 'a') + "\n\n";
    ASSERT_EQ(exact.size(), VN_HTTP_HEAD_MAX);
    // The rewrite adds Host and Connection to requests that have neither. Starting from the
    // maximum less 2 the result just fits; from the maximum less 1 it is one field over.
    const struct {
        std::string text;
        vn_http_result rewritten;
    } requests[] = {
        {request_with(VN_HTTP_MAX_FIELDS - 2), VN_HTTP_OK},
        {request_with(VN_HTTP_MAX_FIELDS - 1), VN_HTTP_TOO_LARGE},
        {exact, VN_HTTP_TOO_LARGE},
    };
    for (const auto &r : requests) {
        vn_http_head head;
        ASSERT_EQ(parse_request(r.text, &head), VN_HTTP_OK);
        vn_buffer *out = vn_buffer_new(16);
        // A byte already in the buffer shows that writing appends, and that a refusal takes back
        // its own output without touching earlier contents.
        vn_buffer_append(out, reinterpret_cast<const uint8_t *>("x"), 1);
        EXPECT_EQ(vn_http_write_origin_request(&head, "a.test", "/", out), r.rewritten);
        if (r.rewritten == VN_HTTP_OK) {
            vn_http_head again;
            // Skips the byte placed in front. The rewritten head must pass the same parser, so the
            // writer can't produce a head beyond the limits.
            EXPECT_EQ(vn_http_parse_request(out->data + 1, out->size - 1, &again), VN_HTTP_OK);
        } else {
            EXPECT_EQ(out->size, 1U); // what was in the buffer before stays, nothing else
        }
        vn_buffer_free(out);
    }

    // A response gains just the Connection field, so one free place is enough here where a request
    // needs two.
    for (size_t fields : {VN_HTTP_MAX_FIELDS - 1, VN_HTTP_MAX_FIELDS}) {
        std::string resp = "HTTP/1.1 200 OK\r\n";
        for (size_t i = 0; i < fields; i++)
            resp += "A: b\r\n";
        resp += "\r\n";
        vn_http_head head;
        ASSERT_EQ(parse_response(resp, &head), VN_HTTP_OK);
        vn_buffer *out = vn_buffer_new(16);
        EXPECT_EQ(vn_http_write_local_response(&head, true, out),
                  fields < VN_HTTP_MAX_FIELDS ? VN_HTTP_OK : VN_HTTP_TOO_LARGE);
        vn_buffer_free(out);
    }
}

TEST(HttpHead, BasicCredentials)
{
    struct Case {
        std::string value;
        bool ok;
        std::string user, password;
    };
    // The scheme's case and extra blanks after it don't matter. Credentials are split at the first
    // ':', so "user:p:w" gives the password "p:w".
    const Case cases[] = {
        {"Basic dXNlcjpwYXNz", true, "user", "pass"},  // user:pass
        {"basic   dXNlcjpwOnc=", true, "user", "p:w"}, // the password may hold ':'
        {"Basic OnBhc3M=", true, "", "pass"},          // an empty user is the caller's to refuse
        {"Bearer dXNlcjpwYXNz", false, "", ""},
        {"Basic dXNlcnBhc3M=", false, "", ""}, // no ':'
        {"Basic !!!", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic dXNlcjpwYQBzcw==", true, "user", std::string("pa\0ss", 5)}, // a NUL is part of the password
    };
    for (const Case &c : cases) {
        char user[256] = "", password[256] = "";
        size_t user_len = 0, password_len = 0;
        EXPECT_EQ(vn_http_basic_credentials(c.value, user, &user_len, password, &password_len) == VN_HTTP_OK,
                  c.ok)
            << c.value;
        if (c.ok) {
            // Built from pointer and length, because a password such as "pa\0ss" would be cut to
            // two bytes if read as a C string.
            EXPECT_EQ(std::string(user, user_len), c.user);
            EXPECT_EQ(std::string(password, password_len), c.password);
        }
    }
}

TEST(HttpHead, ChunkedBodyEndsWhereItSaysInAnySplit)
{
    // Sizes are hexadecimal, so 1A announces the 26 letters, and the extension after ';' is
    // skipped. The body ends after the trailer's blank line, not at the 0 chunk, which makes 65
    // bytes in all.
    const std::string body =
        "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n";
    // A following request in the same input shows that the tracker stops at the body's end and
    // leaves these bytes unconsumed.
    const std::string next = "GET http://a/ HTTP/1.1\r\n\r\n";
    const std::string all = body + next;
    // Every split point, and byte by byte: the end is found at the same place.
    for (size_t split = 0; split <= all.size(); split++) {
        // A tracker starts zeroed and carries its state from the first call to the second. With a
        // split at 10 the calls take 10 and 55 bytes; with a split beyond 65 the first takes 65
        // and the second is skipped.
        vn_http_chunked c{};
        bool done = false;
        int64_t a = vn_http_chunked_feed(&c, reinterpret_cast<const uint8_t *>(all.data()), split, &done);
        ASSERT_GE(a, 0);
        int64_t b = 0;
        if (!done)
            b = vn_http_chunked_feed(&c, reinterpret_cast<const uint8_t *>(all.data()) + split,
                                     all.size() - split, &done);
        EXPECT_TRUE(done) << split;
        EXPECT_EQ(static_cast<size_t>(a + b), body.size()) << split;
    }
    vn_http_chunked c{};
    bool done = false;
    size_t used = 0;
    for (size_t i = 0; i < all.size() && !done; i++)
        used += static_cast<size_t>(
            vn_http_chunked_feed(&c, reinterpret_cast<const uint8_t *>(all.data()) + i, 1, &done));
    EXPECT_TRUE(done);
    EXPECT_EQ(used, body.size());

    // In turn: a size that isn't hexadecimal, an empty size, data not followed by CRLF, a CR
    // without LF, and 17 hex digits, which need 68 bits and overflow a 64-bit size.
    for (const char *bad : {"x\r\n", "\r\n", "5\r\nhelloXX", "0\rX", "FFFFFFFFFFFFFFFFF\r\n"}) {
        // Each row needs a fresh tracker, as the state left by a failed input would influence the
        // next.
        vn_http_chunked b{};
        EXPECT_EQ(vn_http_chunked_feed(&b, reinterpret_cast<const uint8_t *>(bad), strlen(bad), &done), -1)
            << bad;
    }
}
