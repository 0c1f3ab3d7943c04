// TLS obfuscation: the server's ClientHello and record decoder, its encoder's
// framing, and the client side against the server side.
#include "obfs/obfs_tls.h"
#include "support/obfs_client_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace
{

using vt::obfs_decode;
using vt::obfs_encode;
using vt::ObfsPtr;

// Builds TLS records by hand and compares them with what the server and client instances accept
// and produce. A tunnel opens with a handshake that hides the first data, in the ticket of the
// ClientHello one way and in a handshake record after the ServerHello the other way; later data
// travels in application data records. An instance keeps its handshake stage, session ID and any
// partial record between calls, so the steps of a test depend on their order. The server has to
// decode the client's hello before it encodes, or it cannot echo the session ID.
std::string be16(size_t v)
{
    return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

// Five header bytes, then the body: type, 3, minor and a big-endian length. The body may have at
// most 65535 bytes, because be16 drops higher bits.
std::string record(uint8_t type, uint8_t minor, const std::string &body)
{
    return std::string{static_cast<char>(type), 0x03, static_cast<char>(minor)} + be16(body.size()) + body;
}

// app("abc") is 17 03 03 00 03 followed by the three letters.
std::string app(const std::string &body)
{
    return record(0x17, 0x03, body);
}

// Equal arguments give equal bytes on each run; tests use different seeds so that mixed-up streams
// do not compare equal.
std::string pattern(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

const std::string k_session_id = pattern(32, 99);

// A ClientHello with only the bytes the server reads filled in; everything
// else holds 0xAA so that a decoder looking at it would be caught.
std::string client_hello(const std::string &ticket, const std::string &after_ticket = "")
{
    std::string h(142, '\xAA');
    h[0] = 0x16;
    // The length leaves out the 5-byte record header, and 142 - 5 is 137. With the ticket "tk" the
    // field holds 139 and the record takes 144 bytes.
    h.replace(3, 2, be16(137 + ticket.size() + after_ticket.size()));
    h.replace(44, 32, k_session_id);
    // Extension type 0x0023 marks the session ticket. The explicit length is needed because the
    // literal starts with a zero byte.
    h.replace(138, 2, std::string("\x00\x23", 2));
    // The ticket's own length comes right before the ticket, which starts at offset 142.
    h.replace(140, 2, be16(ticket.size()));
    return h + ticket + after_ticket;
}

// Takes the string by value, so the caller's copy keeps its byte.
std::string with_byte(std::string s, size_t at, char value)
{
    s[at] = value;
    return s;
}

struct Step {
    std::string read;
    // -1 gives no output but leaves the tunnel usable for the next read; -2 ends it.
    int rc;
    std::string output = ""; // for rc 0
};

struct DecodeCase {
    const char *name;
    std::vector<Step> steps;
};

class TlsDecode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(TlsDecode, Reads)
{
    // One instance serves all steps of a case, so what a read leaves behind affects the next one.
    ObfsPtr obfs(vn_obfs_tls_new());
    size_t i = 0;
    for (const Step &step : GetParam().steps) {
        vt::ObfsCall got = obfs_decode(obfs.get(), step.read);
        // A wrong result leaves the decoder in an unexpected state, so the remaining steps are not
        // tried.
        ASSERT_EQ(got.rc, step.rc) << "read " << i;
        if (step.rc == 0) {
            EXPECT_EQ(got.block, step.output) << "read " << i;
            EXPECT_EQ(got.has_block, !step.output.empty()) << "read " << i;
        }
        i++;
    }
}

// The largest body a two-byte length can describe.
const std::string k_big = pattern(65535, 3);
// 342 bytes in all, so a cut at 141 falls before the ticket and one at 300 inside it. It is built
// from k_session_id, which therefore has to be defined earlier in the file.
const std::string k_long_hello = client_hello(std::string(200, 'x'));
// Nine bytes that count towards the hello record but not the ticket. After "tk" the next record
// starts at 142 + 2 + 9 = 153, which a decoder going by the ticket length would miss.
const std::string k_extensions = std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9); // after the ticket

// Partial records are kept: eight bytes of app("body2") are the header and "bod", and "y2"
// completes them. Partial hellos are dropped: after 100 bytes of the long one, the rest is judged
// as a new hello and fails, as it starts with 0xAA. A hello of exactly 142 bytes is refused, yet
// an empty ticket passes once more bytes follow. A bad record costs the whole read, including the
// good "ok" before it. "\x03" and "abc" are separate literals because the hex escape would
// otherwise swallow the letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsDecode,
    testing::Values(
        DecodeCase{"HelloEndingWithTicket", {{client_hello("ticket bytes"), 0, "ticket bytes"}}},
        DecodeCase{"HelloThenCompleteAndPartialRecord",
                   {{client_hello("tk") + app("body1") + app("body2").substr(0, 8), 0, "tkbody1"},
                    {app("body2").substr(8), 0, "body2"}}},
        DecodeCase{"RecordsStartAfterTheWholeHelloRecord",
                   {{client_hello("tk", k_extensions) + app("b"), 0, "tkb"}}},
        DecodeCase{"EmptyTicketAndPartialRecordIsEmptyResult",
                   {{client_hello("") + app("abc").substr(0, 6), 0, ""}, {"bc", 0, "abc"}}},
        DecodeCase{"PartialRecordCompletedByNextRead",
                   {{client_hello("t"), 0, "t"}, {app("abcdef").substr(0, 7), -1}, {"cdef", 0, "abcdef"}}},
        DecodeCase{"HeaderSplitAcrossReads",
                   {{client_hello("t"), 0, "t"},
                    {"\x17\x03", -1},
                    {std::string("\x03\x00", 2), -1},
                    {"\x03"
                     "abc",
                     0, "abc"}}},
        DecodeCase{"EmptyRecordWaitsForMoreBytes",
                   {{client_hello("t"), 0, "t"}, {app(""), -1}, {app("z"), 0, "z"}}},
        DecodeCase{"SeveralRecordsInOneRead",
                   {{client_hello("t"), 0, "t"}, {app("ab") + app("cd") + app("ef"), 0, "abcdef"}}},
        DecodeCase{"LargestBodyInThreeReads",
                   {{client_hello("t"), 0, "t"},
                    {app(k_big).substr(0, 3), -1},
                    {app(k_big).substr(3, 40000), -1},
                    {app(k_big).substr(40003), 0, k_big}}},
        DecodeCase{"WrongFirstByte", {{with_byte(client_hello("t"), 0, 0x17), -2}}},
        DecodeCase{"WrongExtensionType", {{with_byte(client_hello("t"), 139, 0x00), -2}}},
        DecodeCase{"ExactlyTicketOffsetLong", {{client_hello(""), -2}}},
        DecodeCase{"ShortHelloDroppedThenWholeOneAccepted",
                   {{k_long_hello.substr(0, 141), -1}, {k_long_hello, 0, std::string(200, 'x')}}},
        DecodeCase{"HelloNotReassembled",
                   {{k_long_hello.substr(0, 100), -1}, {k_long_hello.substr(100), -2}}},
        DecodeCase{"TicketCutShort",
                   {{k_long_hello.substr(0, 300), -1}, {k_long_hello, 0, std::string(200, 'x')}}},
        DecodeCase{"RecordVersion0301AfterHandshake",
                   {{client_hello("t"), 0, "t"}, {record(0x17, 0x01, "abc"), -2}}},
        DecodeCase{"RecordVersion0301InHelloRead", {{client_hello("t") + record(0x17, 0x01, "abc"), -2}}},
        DecodeCase{"BadRecordDropsTheWholeRead",
                   {{client_hello("t"), 0, "t"}, {app("ok") + record(0x16, 0x03, "x"), -2}}},
        DecodeCase{"BadRecordCompletingKeptHeader",
                   {{client_hello("t"), 0, "t"}, {"\x16\x03", -1}, {std::string("\x03\x00\x01x", 4), -2}}}),
    [](const testing::TestParamInfo<DecodeCase> &p) { return std::string(p.param.name); });

// Records as (type byte, body), read by their length fields from `at`.
std::vector<std::pair<int, std::string>> parse_records(const std::string &wire, size_t at,
                                                       const std::string &version = "\x03\x03")
{
    std::vector<std::pair<int, std::string>> records;
    while (at + 5 <= wire.size()) {
        EXPECT_EQ(wire.substr(at + 1, 2), version);
        // The casts come before the shift because char may be signed, and a byte from 0x80 up
        // would spoil the sum.
        size_t length = static_cast<uint8_t>(wire[at + 3]) << 8 | static_cast<uint8_t>(wire[at + 4]);
        EXPECT_LE(at + 5 + length, wire.size());
        // substr stops at the end of the wire, so a record that is cut short fails the check above
        // rather than throwing.
        records.emplace_back(static_cast<uint8_t>(wire[at]), wire.substr(at + 5, length));
        at += 5 + length;
    }
    // Fails on stray bytes after the last record as well as on a length that points past the end.
    EXPECT_EQ(at, wire.size());
    return records;
}

TEST(TlsEncode, FirstWriteIsFixedHelloEchoingSessionId)
{
    ASSERT_GE(sodium_init(), 0);
    ObfsPtr obfs(vn_obfs_tls_new());
    // Gives the server the session ID that its first write has to echo.
    ASSERT_EQ(obfs_decode(obfs.get(), client_hello("t")).rc, 0);
    std::string block = pattern(300, 5);
    time_t before = time(nullptr);
    vt::ObfsCall first = obfs_encode(obfs.get(), block);
    time_t after = time(nullptr);
    ASSERT_EQ(first.rc, 0);
    const std::string &w = first.block;
    // 96 bytes of ServerHello record (5 + 0x5B), 6 of change cipher spec and 5 of handshake record
    // header make 107; the block follows.
    ASSERT_EQ(w.size(), 107 + block.size());

    EXPECT_EQ(w.substr(0, 11), std::string("\x16\x03\x01\x00\x5B\x02\x00\x00\x57\x03\x03", 11));
    // Four big-endian bytes of Unix time, compared as uint32_t because that is all the field
    // holds.
    uint32_t stamp = 0;
    for (int i = 11; i < 15; i++)
        stamp = stamp << 8 | static_cast<uint8_t>(w[i]);
    EXPECT_LE(static_cast<uint32_t>(before), stamp);
    EXPECT_LE(stamp, static_cast<uint32_t>(after));
    // The length of the session ID that follows: 0x20 is 32.
    EXPECT_EQ(w[43], 0x20);
    EXPECT_EQ(w.substr(44, 32), k_session_id);
    // The end of the hello, then the change cipher spec record from 14 on, then the header of the
    // record with the data. Its last two bytes are the block's length: 0x012C is 300.
    EXPECT_EQ(w.substr(76, 31), std::string("\xCC\xA8\x00\x00\x0F\xFF\x01\x00\x01\x00\x00\x17\x00\x00\x00\x0B"
                                            "\x00\x02\x01\x00\x14\x03\x03\x00\x01\x01\x16\x03\x03\x01\x2C",
                                            31));
    EXPECT_EQ(w.substr(107), block);

    // Every later block is application data.
    EXPECT_EQ(obfs_encode(obfs.get(), "abc").block, app("abc"));
}

TEST(TlsEncode, RandomPartsDifferBetweenTunnels)
{
    ASSERT_GE(sodium_init(), 0);
    ObfsPtr a(vn_obfs_tls_new()), b(vn_obfs_tls_new());
    std::string wa = obfs_encode(a.get(), "x").block, wb = obfs_encode(b.get(), "x").block;
    ASSERT_EQ(wa.size(), 108u);
    ASSERT_EQ(wb.size(), 108u);
    // The 28 random bytes between the time stamp, which ends at 15, and the session ID length at
    // 43. The stamp is left out because both hellos may be made in the same second.
    EXPECT_NE(wa.substr(15, 28), wb.substr(15, 28));
    // Without a ClientHello the session ID is the instance's own random one.
    EXPECT_NE(wa.substr(44, 32), wb.substr(44, 32));
    // An ID left at zero would show that the instance never filled it in.
    EXPECT_NE(wa.substr(44, 32), std::string(32, '\0'));
}

TEST(TlsEncode, LongFirstWriteContinuesInApplicationData)
{
    struct Case {
        size_t n;
        std::vector<size_t> app_bodies;
    };
    // The handshake record takes the first 16384 bytes and application data the rest: 70000 leaves
    // 53616, which is three full records and 4464. An exact multiple such as 65536 must not end in
    // an empty record.
    for (const Case &c : {Case{16384, {}}, Case{16385, {1}}, Case{70000, {16384, 16384, 16384, 4464}},
                          Case{65536, {16384, 16384, 16384}}}) {
        ObfsPtr obfs(vn_obfs_tls_new());
        std::string block = pattern(c.n, 11);
        vt::ObfsCall first = obfs_encode(obfs.get(), block);
        ASSERT_EQ(first.rc, 0);
        // 102 is the start of the handshake record, past the hello (96) and the change cipher spec
        // (6).
        auto records = parse_records(first.block, 102);
        ASSERT_EQ(records.size(), 1 + c.app_bodies.size()) << c.n;
        EXPECT_EQ(records[0].first, 0x16);
        EXPECT_EQ(records[0].second.size(), 16384u);
        std::string joined = records[0].second;
        for (size_t i = 0; i < c.app_bodies.size(); i++) {
            EXPECT_EQ(records[i + 1].first, 0x17);
            EXPECT_EQ(records[i + 1].second.size(), c.app_bodies[i]);
            joined += records[i + 1].second;
        }
        EXPECT_EQ(joined, block);
    }
}

TEST(TlsEncode, LaterWritesCutIntoRecordsOf16384)
{
    struct Case {
        size_t n;
        std::vector<size_t> bodies;
    };
    for (const Case &c : {Case{1, {1}}, Case{16383, {16383}}, Case{16384, {16384}}, Case{16385, {16384, 1}},
                          Case{40000, {16384, 16384, 7232}}, Case{32768, {16384, 16384}}}) {
        ObfsPtr obfs(vn_obfs_tls_new());
        // Uses up the fixed hello, so the next write consists of application data records alone.
        ASSERT_EQ(obfs_encode(obfs.get(), "first").rc, 0);
        std::string block = pattern(c.n, 13);
        vt::ObfsCall later = obfs_encode(obfs.get(), block);
        ASSERT_EQ(later.rc, 0);
        // Five header bytes per record, with the count rounded up: 40000 gives 56383 / 16384 = 3
        // records and 40015 bytes, while 16384 still fits in one.
        EXPECT_EQ(later.block.size(), c.n + 5 * ((c.n + 16383) / 16384));
        auto records = parse_records(later.block, 0);
        ASSERT_EQ(records.size(), c.bodies.size()) << c.n;
        std::string joined;
        for (size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ(records[i].first, 0x17);
            EXPECT_EQ(records[i].second.size(), c.bodies[i]);
            joined += records[i].second;
        }
        EXPECT_EQ(joined, block);
    }
}

// Feeds `wire` to `obfs` in reads of random sizes (1 to max_read bytes).
std::string unwrap_in_pieces(vn_obfs *obfs, const std::string &wire, std::mt19937 &rng, size_t max_read)
{
    std::string stream;
    // The lower bound of 1 makes the loop below advance on each pass; max_read must be at least 1
    // too.
    std::uniform_int_distribution<size_t> size(1, max_read);
    for (size_t at = 0; at < wire.size();) {
        // Capped at what is left, so the final read ends exactly at the end of the wire.
        size_t n = std::min(size(rng), wire.size() - at);
        EXPECT_TRUE(vt::obfs_unwrap(obfs, std::string_view(wire).substr(at, n), stream)) << "at " << at;
        at += n;
    }
    return stream;
}

TEST(TlsClient, RoundTripWithServer)
{
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 rng(17);
    // 20000 and 70000 are larger than one record of 16384, so the server's first write has to go
    // on in application data.
    for (size_t first : {static_cast<size_t>(1), static_cast<size_t>(767), static_cast<size_t>(768),
                         static_cast<size_t>(769), static_cast<size_t>(20000), static_cast<size_t>(70000)}) {
        SCOPED_TRACE(first);
        ObfsPtr client(vn_obfs_client_tls_new("www.example.test"));
        ObfsPtr server(vn_obfs_tls_new());

        // The whole first client write reaches the server in one read.
        std::string client_first = pattern(first, 1);
        // Passed on uncut, since the server does not join a hello from several reads.
        std::string hello = vt::obfs_wire(client.get(), client_first);
        vt::ObfsCall got = obfs_decode(server.get(), hello);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(got.block, client_first);

        // Later client writes, cut at any point.
        std::string client_rest = pattern(first + 50000, 2);
        // Two writes of very different size, joined so that a read can span the seam between their
        // records.
        std::string wire = vt::obfs_wire(client.get(), client_rest.substr(0, 10));
        wire += vt::obfs_wire(client.get(), client_rest.substr(10));
        // A read of up to 20000 bytes can hold a full record of 16389 and the start of the next.
        EXPECT_EQ(unwrap_in_pieces(server.get(), wire, rng, 20000), client_rest);

        // Server writes, the first one of the same size range, read in pieces.
        std::string server_stream = pattern(first, 3) + pattern(40000, 4) + "z";
        // Carries the hello that echoes the client's session ID, which the server learned from the
        // decode above. The next two writes are 40000 bytes and a single one.
        wire = vt::obfs_wire(server.get(), server_stream.substr(0, first));
        wire += vt::obfs_wire(server.get(), server_stream.substr(first, 40000));
        wire += vt::obfs_wire(server.get(), server_stream.substr(first + 40000));
        // Reads of at most 3000 bytes split any full record, and may also split the hello in front
        // of them.
        EXPECT_EQ(unwrap_in_pieces(client.get(), wire, rng, 3000), server_stream);
    }
}

TEST(TlsClient, HelloCarriesServerNameAfterTicket)
{
    ObfsPtr client(vn_obfs_client_tls_new("www.example.test"));
    std::string hello = vt::obfs_wire(client.get(), "abc");
    // The client's hello is one record of version 3.1, unlike the 3.3 of later records, hence the
    // version passed here.
    auto records = parse_records(hello, 0, "\x03\x01");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, 0x16);
    // The client's first data is the ticket itself: type 0x0023, length 3, then "abc".
    EXPECT_EQ(hello.substr(138, 7), std::string("\x00\x23\x00\x03", 4) + "abc");
    EXPECT_NE(hello.find(std::string("\x00\x10", 2) + "www.example.test"), std::string::npos);
}

TEST(TlsClient, RejectsForeignServerFraming)
{
    ASSERT_GE(sodium_init(), 0);
    // The server's first write, after it accepted the client's hello.
    auto answer = [](vn_obfs *client, vn_obfs *server, const std::string &reply) {
        // Decoding comes first so that the reply echoes this client's session ID.
        EXPECT_EQ(obfs_decode(server, vt::obfs_wire(client, "hi")).rc, 0);
        return vt::obfs_wire(server, reply);
    };
    ObfsPtr client(vn_obfs_client_tls_new(nullptr));
    ObfsPtr server(vn_obfs_tls_new());
    std::string good = answer(client.get(), server.get(), "reply");

    // A hello echoing another client's session ID.
    ObfsPtr stranger(vn_obfs_client_tls_new(nullptr));
    // Sending a hello brings the stranger to the point where it expects a server's answer, with a
    // session ID of its own.
    vt::obfs_wire(stranger.get(), "hi");
    EXPECT_EQ(obfs_decode(stranger.get(), good).rc, -2);
    // The first data record must be a handshake record.
    EXPECT_EQ(obfs_decode(client.get(), with_byte(good, 102, 0x17)).rc, -2);

    // Later records must be application data of version 3.3.
    ObfsPtr client2(vn_obfs_client_tls_new(nullptr));
    ObfsPtr server2(vn_obfs_tls_new());
    // A new pair is used because the first client has already refused its answer. This exchange
    // must succeed, so that the record below is judged as a later one.
    vt::ObfsCall first = obfs_decode(client2.get(), answer(client2.get(), server2.get(), "a"));
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.block, "a");
    EXPECT_EQ(obfs_decode(client2.get(), record(0x17, 0x01, "b")).rc, -2);
}

} // namespace
