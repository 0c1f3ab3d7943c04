// HTTP obfuscation: the server's decoder and encoder, the process-wide server
// identity, and the client side against the server side.
#include "obfs/obfs_http.h"
#include "support/obfs_client_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace
{

using vt::obfs_decode;
using vt::obfs_encode;
using vt::ObfsPtr;

// Drives the HTTP disguise through both of its directions: a first read or write that carries a
// header, then plain pass-through. Each tunnel has its own obfs instance that remembers whether
// the header is done, so the order of calls on one instance matters. The server's version and
// accept token are shared by the instances of the process instead, which one test checks over many
// tunnels. The last tests join a client instance to a server instance and feed the client broken
// responses.
const std::string k_request = "POST / HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"
                              "Content-Length: 5\r\n\r\n";

struct DecodeCase {
    const char *name;
    std::string first_read;
    // 0 hands the result over in a block, 1 means the bytes are stream data as they stand, and -2
    // ends the tunnel.
    int rc;
    std::string output; // for rc 0
};

class HttpDecode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(HttpDecode, FirstReadThenPassThrough)
{
    const DecodeCase &c = GetParam();
    ObfsPtr obfs(vn_obfs_http_new());
    vt::ObfsCall first = obfs_decode(obfs.get(), c.first_read);
    ASSERT_EQ(first.rc, c.rc);
    // A refused header never leads to pass-through, so the checks below do not apply.
    if (c.rc != 0)
        return;
    EXPECT_EQ(first.block, c.output);
    // A header with nothing after it is a success without a block, not a block of length 0.
    EXPECT_EQ(first.has_block, !c.output.empty());
    // Once the header is skipped every read is stream data, blank lines included.
    EXPECT_EQ(obfs_decode(obfs.get(), "\r\n\r\nnext").rc, 1);
    EXPECT_EQ(obfs_decode(obfs.get(), "x").rc, 1);
}

// The header ends at the first blank line, whatever comes before it: "x\r\n\r\nab\r\n\r\ncd"
// yields "ab\r\n\r\ncd", with the second blank line kept as data. The server does not wait for the
// rest of a header, so even a request short of its last byte gives -2. The binary case passes a
// length of 4 because its literal starts with a zero byte, where a plain conversion would stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpDecode,
    testing::Values(DecodeCase{"HeaderAndData", k_request + "hello", 0, "hello"},
                    DecodeCase{"HeaderAlone", k_request, 0, ""},
                    DecodeCase{"BlankLineOnlyThenData", "\r\n\r\ndata", 0, "data"},
                    DecodeCase{"BlankLineOnly", "\r\n\r\n", 0, ""},
                    DecodeCase{"OnlyFirstBlankLineEndsHeader", "x\r\n\r\nab\r\n\r\ncd", 0, "ab\r\n\r\ncd"},
                    DecodeCase{"BinaryAfterHeader", k_request + std::string("\0\r\n\xff", 4), 0,
                               std::string("\0\r\n\xff", 4)},
                    DecodeCase{"NoBlankLine", "GET / HTTP/1.1\r\nHost: a\r\n", -2, ""},
                    DecodeCase{"HeaderCutBeforeBlankLine", k_request.substr(0, k_request.size() - 1), -2, ""},
                    DecodeCase{"ThreeBytes", "\r\n\r", -2, ""}, DecodeCase{"Empty", "", -2, ""}),
    [](const testing::TestParamInfo<DecodeCase> &p) { return std::string(p.param.name); });

TEST(HttpDecode, FailedFirstReadIsNotStreamData)
{
    // The tunnel ends on -2; the decoder must not have moved to pass-through.
    ObfsPtr obfs(vn_obfs_http_new());
    ASSERT_EQ(obfs_decode(obfs.get(), "abc").rc, -2);
    EXPECT_EQ(obfs_decode(obfs.get(), "abc").rc, -2);
}

// A minor of -1 marks a response that did not match; a matched one cannot be negative.
struct Response {
    int minor = -1;
    int patch = -1;
    std::string date;
    std::string accept;
    std::string body;
};

Response parse_response(const std::string &wire)
{
    static const std::regex pattern(
        R"(HTTP/1\.1 101 Switching Protocols\r\nServer: nginx/1\.(\d+)\.(\d+)\r\nDate: ([^\r]*)\r\n)"
        R"(Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ([A-Za-z0-9+/]{22}==)\r\n\r\n)");
    std::smatch m;
    Response r;
    // Only the first 512 bytes are searched, so a long body is not run through the regex. The body
    // is still cut from the whole wire text below.
    std::string::const_iterator end = wire.begin() + std::min<std::ptrdiff_t>(std::ssize(wire), 512);
    // match_continuous demands a match from the very first byte, so stray bytes before the status
    // line fail.
    if (!std::regex_search(wire.begin(), end, m, pattern, std::regex_constants::match_continuous))
        return r;
    r.minor = std::stoi(m[1]);
    r.patch = std::stoi(m[2]);
    r.date = m[3];
    r.accept = m[4];
    r.body = wire.substr(m.length(0));
    return r;
}

TEST(HttpEncode, FirstWriteCarriesResponseLaterWritesUnchanged)
{
    // sodium_init returns 1 when it has already run, for example in an earlier test, so only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    ObfsPtr obfs(vn_obfs_http_new());
    // 7 is odd, so i * 7 goes through all 256 byte values, among them zero, CR and LF, before it
    // repeats.
    std::string block(70000, '\0');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i * 7);

    // Clock readings on both sides bound the Date header. They are whole seconds, so equality is
    // allowed.
    time_t before = time(nullptr);
    vt::ObfsCall first = obfs_encode(obfs.get(), block);
    time_t after = time(nullptr);
    ASSERT_EQ(first.rc, 0);
    Response r = parse_response(first.block);
    ASSERT_GE(r.minor, 0) << first.block.substr(0, 300);
    EXPECT_EQ(r.body, block);

    // English names, UTC, following the clock.
    struct tm parsed = {};
    // strptime returns the first character it did not use, so a zero there means nothing follows
    // the date. It is lenient about case and digits, which is why the regex below checks the exact
    // form.
    const char *rest = strptime(r.date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    ASSERT_NE(rest, nullptr) << r.date;
    EXPECT_EQ(*rest, '\0');
    EXPECT_TRUE(
        std::regex_match(r.date, std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d )"
                                            R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                            R"(\d\d:\d\d:\d\d GMT)")))
        << r.date;
    // timegm reads the fields as UTC; a header stamped in another zone's local time would fall
    // outside the two readings.
    time_t stamped = timegm(&parsed);
    EXPECT_LE(before, stamped);
    EXPECT_LE(stamped, after);

    EXPECT_EQ(obfs_encode(obfs.get(), block).rc, 1);
    EXPECT_EQ(obfs_encode(obfs.get(), "x").rc, 1);
}

TEST(HttpEncode, EmptyFirstBlockIsHeaderAlone)
{
    ObfsPtr obfs(vn_obfs_http_new());
    vt::ObfsCall first = obfs_encode(obfs.get(), "");
    ASSERT_EQ(first.rc, 0);
    Response r = parse_response(first.block);
    ASSERT_GE(r.minor, 0);
    EXPECT_EQ(r.body, "");
}

TEST(HttpEncode, TunnelsShareServerVersionAndToken)
{
    ASSERT_GE(sodium_init(), 0);
    // A drawn minor of 0 is used once and drawn again by the next response;
    // from the first non-zero draw on, every tunnel shows the same identity.
    std::vector<Response> responses;
    // Enough tunnels that a non-zero minor is all but certain to turn up; the range allowed is 0
    // to 13.
    for (int i = 0; i < 40; i++) {
        ObfsPtr obfs(vn_obfs_http_new());
        Response r = parse_response(obfs_encode(obfs.get(), "data").block);
        ASSERT_GE(r.minor, 0);
        EXPECT_LE(r.minor, 13);
        EXPECT_GE(r.patch, 0);
        EXPECT_LE(r.patch, 11);
        EXPECT_EQ(r.body, "data");
        responses.push_back(r);
    }
    size_t fixed = 0;
    // Walks over the leading zero draws. With minors 0, 0, 5, 5 it stops at index 2, having found
    // that the tokens at 0 and 1, and at 1 and 2, differ.
    while (fixed < responses.size() && responses[fixed].minor == 0) {
        // Without this bound a run made up of zeros would read past the end; the ASSERT after the
        // loop reports that case.
        if (fixed + 1 < responses.size()) {
            EXPECT_NE(responses[fixed].accept, responses[fixed + 1].accept);
        }
        fixed++;
    }
    ASSERT_LT(fixed, responses.size());
    for (size_t i = fixed + 1; i < responses.size(); i++) {
        EXPECT_EQ(responses[i].minor, responses[fixed].minor);
        EXPECT_EQ(responses[i].patch, responses[fixed].patch);
        EXPECT_EQ(responses[i].accept, responses[fixed].accept);
    }
}

// The client's request must get past the server's decoder, and the server's
// response must be stripped by the client however the reads are cut.
TEST(HttpClient, RoundTripWithServer)
{
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 rng(7);
    // One byte at a time cuts the response header at each possible place, while 100000 exceeds the
    // whole reply and gives a single read.
    for (size_t chunk : {static_cast<size_t>(1), static_cast<size_t>(5), static_cast<size_t>(100),
                         static_cast<size_t>(100000)}) {
        ObfsPtr client(vn_obfs_client_http_new("proxy.example.test"));
        ObfsPtr server(vn_obfs_http_new());

        std::string request = vt::obfs_wire(client.get(), "first client block");
        // Content-Length is the size of the data sent along: "first client block" has 18 bytes.
        EXPECT_TRUE(std::regex_search(
            request, std::regex(R"(^POST / HTTP/1\.1\r\nHost: proxy\.example\.test\r\nUpgrade: websocket\r\n)"
                                R"(Connection: Upgrade\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n)"
                                R"(Content-Length: 18\r\n\r\nfirst client block$)")))
            << request;
        // The request goes over in one piece, since the server refuses a first read without a
        // blank line.
        vt::ObfsCall got = obfs_decode(server.get(), request);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(got.block, "first client block");
        EXPECT_EQ(vt::obfs_wire(client.get(), "later"), "later");

        std::string reply(3000, '\0');
        for (auto &ch : reply)
            ch = static_cast<char>(rng());
        std::string wire = vt::obfs_wire(server.get(), reply);
        // Joining both writes lets a chunk span the end of the header or the seam between the
        // writes.
        wire += vt::obfs_wire(server.get(), "tail");
        std::string stream;
        for (size_t at = 0; at < wire.size(); at += chunk)
            ASSERT_TRUE(vt::obfs_unwrap(client.get(), std::string_view(wire).substr(at, chunk), stream));
        EXPECT_EQ(stream, reply + "tail");
    }
}

TEST(HttpClient, RejectsWhatIsNotAnUpgradeResponse)
{
    struct Case {
        std::string read;
        int rc;
    };
    // -1 asks for more bytes: "HTTP/1.1 10" can still become a 101. "SSH-2.0" is just as short but
    // can no longer match, so it fails at once. The 5000 bytes without a blank line show that
    // waiting has a limit.
    for (const Case &c : {Case{"HTTP/1.1 200 OK\r\n\r\n", -2}, Case{"SSH-2.0", -2}, Case{"HTTP/1.1 10", -1},
                          Case{"HTTP/1.1 101 Switching Protocols\r\n" + std::string(5000, 'a'), -2}}) {
        ObfsPtr client(vn_obfs_client_http_new("h"));
        EXPECT_EQ(obfs_decode(client.get(), c.read).rc, c.rc) << c.read.substr(0, 40);
    }
}

} // namespace
