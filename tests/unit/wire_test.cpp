// The decoders of the wire formats, the ones that read what a peer sent:
// every field boundary, in the order the checks run, and round trips with the
// encoders and the known-answer vectors.
#include "support/vectors.h"
#include "wire/quic_init.h"
#include "wire/request.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <uv.h>

namespace
{

using namespace std::string_literals;

// Takes the whole range of the string, so zero bytes inside the `s` literals survive and the
// length handed to a decoder is exactly what the case spells out.
vt::bytes raw(const std::string &text)
{
    return vt::bytes(text.begin(), text.end());
}

// A null pointer becomes an empty string, so an absent field and a zero-length one compare equal
// to "" and no string is built from null.
std::string view_text(const uint8_t *data, size_t len)
{
    return data == nullptr ? "" : std::string(reinterpret_cast<const char *>(data), len);
}

TEST(WireRequest, DecodesFieldsInWireOrder)
{
    // `size` is what the decoder consumed, not what it was given. The reuse case expects 9
    // (version, command, user length, 2 user bytes, host length, 1 host byte, 2 port bytes), which
    // leaves the 7 bytes of "payload" out.
    struct Case {
        const char *name;
        std::string bytes;
        vn_request_result result;
        uint8_t command;
        std::string user;
        std::string host;
        uint16_t port;
        uint64_t size;
    };
    // The order of the checks shows in the results: two bytes are truncated even when the version
    // is bad, and command 9 is unknown only once its user field fits. Some literals are split
    // after a length because a hex escape swallows every hex digit after it: "\x06a" would be one
    // escape, not 6 and 'a'.
    const Case cases[] = {
        {"two bytes", "\x01\x00"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"short before the version is read", "\x07\x00"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"bad version", "\x02\x01\x00"s, VN_REQUEST_BAD_VERSION, 0, "", "", 0, 0},
        {"ping ignores the rest", "\x01\x00\xff"s, VN_REQUEST_OK, VN_COMMAND_PING, "", "", 0, 2},
        {"user past the end", "\x01\x01\x04usr"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"udp with user", "\x01\x06\x03usrrest"s, VN_REQUEST_OK, VN_COMMAND_UDP, "usr", "", 0, 6},
        {"unknown command after its user", "\x01\x09\x01u"s, VN_REQUEST_UNKNOWN_COMMAND, 9, "u", "", 0, 0},
        {"unknown command with user past the end", "\x01\x09\x05u"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"connect without host length", "\x01\x01\x00"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"connect host past the end", "\x01\x01\x00\x05host\x00\x50"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"connect without full port", "\x01\x01\x00\x01h\x00"s, VN_REQUEST_TRUNCATED, 0, "", "", 0, 0},
        {"connect",
         "\x01\x01\x00\x06"
         "a.test\x1f\x90"s,
         VN_REQUEST_OK, VN_COMMAND_CONNECT, "", "a.test", 8080, 12},
        {"reuse with user and payload", "\x01\x05\x02us\x01h\xff\xffpayload"s, VN_REQUEST_OK,
         VN_COMMAND_CONNECT_REUSE, "us", "h", 65535, 9},
        {"empty host", "\x01\x01\x00\x00\x00\x01"s, VN_REQUEST_OK, VN_COMMAND_CONNECT, "", "", 1, 6},
        // A control character in the name would forge log lines: malformed.
        {"host with a newline",
         "\x01\x01\x00\x03"
         "a\nb\x00\x50"s,
         VN_REQUEST_BAD_HOST, 1, "", "", 0, 0},
        {"host with DEL",
         "\x01\x05\x00\x02"
         "a\x7f\x00\x50"s,
         VN_REQUEST_BAD_HOST, 5, "", "", 0, 0},
        // So would one in the user field, which is only logged.
        {"user with a newline", "\x01\x01\x02\n1\x01h\x00\x50"s, VN_REQUEST_BAD_HOST, 1, "\n1", "", 0, 0},
        {"udp user with a CR", "\x01\x06\x01\r"s, VN_REQUEST_BAD_HOST, 6, "\r", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::bytes bytes = raw(c.bytes);
        vn_request request;
        ASSERT_EQ(vn_request_decode(bytes.data(), bytes.size(), &request), c.result);
        // The checks go only as far as the decoder got: nothing after a truncated request, the
        // version after a bad one, and command and user for an unknown command or a refused text.
        if (c.result == VN_REQUEST_TRUNCATED)
            continue;
        EXPECT_EQ(request.version, bytes[0]);
        if (c.result == VN_REQUEST_BAD_VERSION)
            continue;
        EXPECT_EQ(request.command, c.command);
        EXPECT_EQ(view_text(request.user, request.user_len), c.user);
        // The user is compared before this point because a refused text still reports it: the
        // newline case expects "\n1" back.
        if (c.result != VN_REQUEST_OK)
            continue;
        EXPECT_EQ(view_text(request.host, request.host_len), c.host);
        EXPECT_EQ(request.port, c.port);
        EXPECT_EQ(request.size, c.size);
    }
}

TEST(WireRequest, DecodesWhatTheClientEncodes)
{
    const vn_command commands[] = {VN_COMMAND_PING, VN_COMMAND_CONNECT, VN_COMMAND_CONNECT_REUSE,
                                   VN_COMMAND_UDP};
    // 255 is the largest length a one-byte field can state.
    std::string long_user(255, 'u');
    for (vn_command command : commands) {
        uint8_t out[600];
        int64_t size =
            vn_client_encode_request(command, long_user.c_str(), "dest.test", 443, out, sizeof out);
        // A result of zero or less must stop the test here, since the cast below would turn a
        // negative one into a huge length.
        ASSERT_GT(size, 0);
        vn_request request;
        ASSERT_EQ(vn_request_decode(out, static_cast<uint64_t>(size), &request), VN_REQUEST_OK);
        EXPECT_EQ(request.command, command);
        if (command == VN_COMMAND_PING)
            continue; // the decoder stops after the command
        EXPECT_EQ(request.size, static_cast<uint64_t>(size));
        EXPECT_EQ(view_text(request.user, request.user_len), long_user);
        // A UDP request ends after its user field, so it has no host or port to compare, but its
        // size was still checked above.
        if (command == VN_COMMAND_UDP)
            continue;
        EXPECT_EQ(view_text(request.host, request.host_len), "dest.test");
        EXPECT_EQ(request.port, 443);
    }
}

TEST(WireReply, ErrorRepliesCarryTheCodeAndACutMessage)
{
    uint8_t out[VN_REPLY_MAX];
    // 13 is three leading bytes plus the ten of "DNS Failed"; the third, 0x0a, is that length. The
    // literal is split after it because 'D' is itself a hex digit and would join the escape.
    ASSERT_EQ(vn_reply_encode_error(VN_ERROR_DNS, "DNS Failed", out), 13u);
    EXPECT_EQ(view_text(out, 13), "\x02\x64\x0a"
                                  "DNS Failed"s);

    std::string long_text(300, 'm');
    // The 300 characters are cut to 255, and the reply then fills the buffer exactly. Decoding it
    // below shows that the length byte agrees with the cut.
    ASSERT_EQ(vn_reply_encode_error(6, long_text.c_str(), out), VN_REPLY_MAX);
    vn_client_reply reply;
    ASSERT_EQ(vn_client_decode_reply(out, VN_REPLY_MAX, &reply), VN_CLIENT_REPLY_OK);
    EXPECT_EQ(reply.code, 6);
    EXPECT_EQ(std::string(reply.message), std::string(255, 'm'));

    // Pairs a libuv error with the code put on the wire. Errors without a code of their own, here
    // UV_EPIPE and also 0, must fall back to VN_ERROR_OTHER.
    struct Code {
        int err;
        uint8_t code;
    };
    for (Code c : {Code{UV_EAFNOSUPPORT, 1}, Code{UV_ENETDOWN, 2}, Code{UV_ENETUNREACH, 3},
                   Code{UV_ECONNRESET, 4}, Code{UV_ETIMEDOUT, 5}, Code{UV_ECONNREFUSED, 6},
                   Code{UV_EHOSTUNREACH, 8}, Code{UV_EPIPE, VN_ERROR_OTHER}, Code{0, VN_ERROR_OTHER}})
        EXPECT_EQ(vn_error_code_from_uv(c.err), c.code) << uv_err_name(c.err);
}

TEST(WireUdpFrames, DecodesTheVectorFrames)
{
    const auto vectors = vt::load_vectors("udp_relay_frames.json");
    for (const auto &c : vectors["client_frames"]) {
        SCOPED_TRACE(c["description"].get<std::string>());
        // Has to outlive `out`, whose payload points into these bytes instead of holding a copy.
        vt::bytes frame = vt::unhex(c["frame_hex"]);
        vn_udp_relay_frame out;
        ASSERT_EQ(vn_udp_frame_decode(frame.data(), frame.size(), &out), VN_UDP_FRAME_OK);
        // The decoder leaves the port in network byte order, hence the conversion before
        // comparing.
        EXPECT_EQ(ntohs(out.port_be), c["port"].get<uint16_t>());
        EXPECT_EQ(vt::hex(out.payload, out.payload_len), c["payload_hex"].get<std::string>());
        // Address type 0 carries the destination as a host name; the other types carry a binary
        // address, which is turned into text below to compare it.
        if (c["address_type"] == 0) {
            EXPECT_EQ(view_text(out.host, out.host_len), c["destination"].get<std::string>());
            continue;
        }
        EXPECT_EQ(out.host, nullptr);
        char text[INET6_ADDRSTRLEN] = "";
        if (out.dest.ss_family == AF_INET)
            uv_ip4_name(reinterpret_cast<sockaddr_in *>(&out.dest), text, sizeof text);
        else
            uv_ip6_name(reinterpret_cast<sockaddr_in6 *>(&out.dest), text, sizeof text);
        EXPECT_EQ(std::string(text), c["destination"].get<std::string>());
    }

    for (const auto &c : vectors["reply_frames"]) {
        SCOPED_TRACE(c["description"].get<std::string>());
        vt::bytes frame = vt::unhex(c["frame_hex"]);
        vn_udp_reply reply;
        ASSERT_TRUE(vn_udp_reply_parse(frame, reply));
        uint8_t header[VN_UDP_REPLY_HEADER_MAX];
        size_t n = vn_udp_reply_header(reinterpret_cast<const sockaddr *>(&reply.from), header);
        // Parsing a reply and encoding its sender again must give back the original header, which
        // is whatever precedes the data in the frame.
        ASSERT_EQ(n, frame.size() - reply.data.size());
        EXPECT_EQ(vt::hex(header, n), vt::hex(frame.data(), n));
    }
}

TEST(WireUdpFrames, RefusesFramesShortOfTheirFields)
{
    // `payload_at` is the offset where the datagram starts, and family 0 means that no binary
    // address was decoded.
    struct Case {
        const char *name;
        std::string bytes;
        vn_udp_frame_result result;
        int family;
        size_t payload_at;
    };
    // The offsets add up the fields: a one-letter host gives 1+1+1+2 = 5, IPv4 gives 3+4+2 = 9 and
    // IPv6 gives 3+16+2 = 21, so 17 bytes after the type are one short. A host frame needs at
    // least one datagram byte, while an IPv4 frame may have none. An unknown type still decodes,
    // with its payload right after the type byte.
    const Case cases[] = {
        {"empty", ""s, VN_UDP_FRAME_TRUNCATED, 0, 0},
        {"one byte, even a bad command", "\x07"s, VN_UDP_FRAME_TRUNCATED, 0, 0},
        {"bad command", "\x02\x00\x04"s, VN_UDP_FRAME_BAD_COMMAND, 0, 0},
        {"host without datagram", "\x01\x01h\x00\x35"s, VN_UDP_FRAME_TRUNCATED, 0, 0},
        {"host with one byte", "\x01\x01h\x00\x35x"s, VN_UDP_FRAME_OK, 0, 5},
        {"no address type", "\x01\x00"s, VN_UDP_FRAME_TRUNCATED, 0, 0},
        {"IPv4 cut short", "\x01\x00\x04\x7f\x00\x00\x01\x00"s, VN_UDP_FRAME_TRUNCATED, 0, 0},
        {"IPv4, empty datagram", "\x01\x00\x04\x7f\x00\x00\x01\x00\x35"s, VN_UDP_FRAME_OK, AF_INET, 9},
        {"IPv6 cut short", "\x01\x00\x06"s + std::string(17, '\0'), VN_UDP_FRAME_TRUNCATED, 0, 0},
        {"IPv6", "\x01\x00\x06"s + std::string(18, '\0') + "dg", VN_UDP_FRAME_OK, AF_INET6, 21},
        {"unknown type: no address", "\x01\x00\x05payload"s, VN_UDP_FRAME_OK, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::bytes frame = raw(c.bytes);
        vn_udp_relay_frame out;
        ASSERT_EQ(vn_udp_frame_decode(frame.data(), frame.size(), &out), c.result);
        if (c.result != VN_UDP_FRAME_OK)
            continue;
        EXPECT_EQ(out.dest.ss_family, c.family);
        // Compares pointers, not contents: the payload must be a view into the frame.
        EXPECT_EQ(out.payload, frame.data() + c.payload_at);
        EXPECT_EQ(out.payload_len, frame.size() - c.payload_at);
    }
}

TEST(WireQuicInit, DecodesFieldsInWireOrder)
{
    struct Case {
        const char *name;
        std::string bytes;
        vn_quic_init_result result;
    };
    // Empty input counts as a bad command here, not as truncated. A user or host running past the
    // end is truncated, but once the host is complete, fewer than two bytes after it mean no port.
    // Both bad-text cases have all their fields, so only the control character can refuse them.
    const Case cases[] = {
        {"empty", ""s, VN_QUIC_INIT_BAD_COMMAND},
        {"bad command", "\x02\x00\x01h\x00\x35"s, VN_QUIC_INIT_BAD_COMMAND},
        {"command only", "\x01"s, VN_QUIC_INIT_TRUNCATED},
        {"user past the end", "\x01\x03us"s, VN_QUIC_INIT_TRUNCATED},
        {"host past the end", "\x01\x00\x04hos"s, VN_QUIC_INIT_TRUNCATED},
        {"host ends at the end", "\x01\x00\x04host"s, VN_QUIC_INIT_NO_PORT},
        {"half a port", "\x01\x00\x01h\x00"s, VN_QUIC_INIT_NO_PORT},
        {"no payload", "\x01\x00\x01h\x00\x35"s, VN_QUIC_INIT_OK},
        {"user with a newline", "\x01\x01\n\x01h\x00\x35"s, VN_QUIC_INIT_BAD_TEXT},
        {"host with a DEL", "\x01\x00\x02h\x7f\x00\x35"s, VN_QUIC_INIT_BAD_TEXT},
    };
    for (const Case &c : cases) {
        vt::bytes plain = raw(c.bytes);
        vn_quic_init out;
        // Does not stop at a mismatch, so one run reports every failing case by name.
        EXPECT_EQ(vn_quic_init_decode(plain, out), c.result) << c.name;
    }
}

TEST(WireQuicInit, DecodesWhatTheClientEncodes)
{
    const vt::bytes payload = {0xc0, 1, 2, 3};
    // User and host both take the longest length one byte can state, and port 65535 sets both port
    // bytes to 0xff.
    std::string user(255, 'u');
    std::string host(255, 'h');
    vt::bytes request;
    ASSERT_TRUE(vn_quic_init_request(user, host, 65535, payload, request));
    vn_quic_init out;
    ASSERT_EQ(vn_quic_init_decode(request, out), VN_QUIC_INIT_OK);
    EXPECT_EQ(out.user, user);
    EXPECT_EQ(out.host, host);
    EXPECT_EQ(out.port, 65535);
    EXPECT_EQ(vt::bytes(out.payload.begin(), out.payload.end()), payload);

    // `request` and `out` are reused on purpose: the encoder must replace the old bytes, or
    // decoding would find the 255-byte user again, and the decoder must overwrite the earlier user
    // and payload with empty ones.
    ASSERT_TRUE(vn_quic_init_request("", "h", 53, {}, request));
    ASSERT_EQ(vn_quic_init_decode(request, out), VN_QUIC_INIT_OK);
    EXPECT_TRUE(out.user.empty());
    EXPECT_TRUE(out.payload.empty());
}

} // namespace
