// SOCKS5 greeting, request, reply and UDP header handling.
#include "client/socks5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

TEST(Socks5Greeting, Cases)
{
    // The fields consumed and no_auth count only for VN_SOCKS5_OK; in the other rows they are
    // fillers that the loop does not compare.
    struct Case {
        bytes in;
        int result;
        size_t consumed;
        bool no_auth;
    };
    // A greeting is the version 5, a method count and that many method bytes. {5, 2, 0} announces
    // two methods but holds one, so more input is needed, while {5, 0} is complete after 2 bytes.
    // A wrong first byte fails at once instead of waiting for more.
    const Case cases[] = {
        {{}, VN_SOCKS5_NEED_MORE, 0, false},
        {{5}, VN_SOCKS5_NEED_MORE, 0, false},
        {{5, 2, 0}, VN_SOCKS5_NEED_MORE, 0, false},
        {{5, 1, 0}, VN_SOCKS5_OK, 3, true},
        {{5, 2, 2, 0, 0xAA}, VN_SOCKS5_OK, 4, true}, // a pipelined byte is not consumed
        {{5, 1, 2}, VN_SOCKS5_OK, 3, false},         // only user/password offered
        {{5, 0}, VN_SOCKS5_OK, 2, false},
        {{4, 1, 0}, VN_SOCKS5_FAIL, 0, false}, // SOCKS4
        {{'G', 'E', 'T'}, VN_SOCKS5_FAIL, 0, false},
    };
    for (const Case &c : cases) {
        size_t consumed = 0;
        bool no_auth = false;
        EXPECT_EQ(vn_socks5_parse_greeting(c.in.data(), c.in.size(), &consumed, &no_auth), c.result);
        if (c.result == VN_SOCKS5_OK) {
            EXPECT_EQ(consumed, c.consumed);
            EXPECT_EQ(no_auth, c.no_auth);
        }
    }
}

TEST(Socks5Greeting, OfferedMethodsAndUserPassword)
{
    // Two methods are offered, 0 (no authentication) and 2 (user name and password). The leading 5
    // and the count 2 are not methods: none_only shows that a method counts as offered by its
    // place in the list.
    const bytes greeting = {5, 2, 0, 2};
    EXPECT_TRUE(vn_socks5_greeting_offers(greeting.data(), greeting.size(), VN_SOCKS5_METHOD_USER_PASSWORD));
    EXPECT_TRUE(vn_socks5_greeting_offers(greeting.data(), greeting.size(), VN_SOCKS5_METHOD_NONE));
    const bytes none_only = {5, 1, 0};
    EXPECT_FALSE(
        vn_socks5_greeting_offers(none_only.data(), none_only.size(), VN_SOCKS5_METHOD_USER_PASSWORD));

    struct Case {
        bytes in;
        int result;
        std::string user, password;
    };
    // The message is version 1, a length and the user name, then a length and the password. An
    // empty password is accepted but an empty user name is not. {1, 3, 'u'} ends inside the name,
    // before the password length can be read.
    const Case cases[] = {
        {{1, 1, 'u', 2, 'p', 'w', 0xAA}, VN_SOCKS5_OK, "u", "pw"}, // a pipelined byte is not consumed
        {{1, 1, 'u', 0}, VN_SOCKS5_OK, "u", ""},
        {{1, 1, 'u', 2, 'p'}, VN_SOCKS5_NEED_MORE, "", ""},
        {{1, 3, 'u'}, VN_SOCKS5_NEED_MORE, "", ""},
        {{1}, VN_SOCKS5_NEED_MORE, "", ""},
        {{1, 0, 0}, VN_SOCKS5_FAIL, "", ""}, // empty user name
        {{5, 1, 0}, VN_SOCKS5_FAIL, "", ""}, // a request where credentials belong
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        size_t consumed = 0, ulen = 0, plen = 0;
        const char *user = nullptr, *password = nullptr;
        ASSERT_EQ(vn_socks5_parse_user_password(c.in.data(), c.in.size(), &consumed, &user, &ulen, &password,
                                                &plen),
                  c.result);
        if (c.result == VN_SOCKS5_OK) {
            // Both strings are built from pointer and length, so the test does not depend on a
            // terminator after them.
            EXPECT_EQ(std::string(user, ulen), c.user);
            EXPECT_EQ(std::string(password, plen), c.password);
            // The 3 is the version byte plus the two length bytes. For "u" and "pw" that gives 3 +
            // 1 + 2 = 6, one less than the 7 bytes passed in.
            EXPECT_EQ(consumed, 3 + c.user.size() + c.password.size());
        }
    }
}

TEST(Socks5Request, Cases)
{
    // VN_SOCKS5_REFUSE differs from VN_SOCKS5_FAIL in that it comes with a reply code for the
    // client; rep is compared for that result alone. Command, host and port are compared for
    // VN_SOCKS5_OK alone.
    struct Case {
        bytes in;
        int result;
        uint8_t cmd;
        std::string host;
        uint16_t port;
        uint8_t rep;
    };
    // The port is the last two bytes, high byte first: 0x1F 0x90 is 8080, and 1, 187 is 256 + 187
    // = 443. Address type 1 takes 4 bytes, type 4 takes 16, and type 3 starts with a length byte.
    // Numeric addresses come back as text in host, just as names do.
    const Case cases[] = {
        {{5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, VN_SOCKS5_OK, 1, "127.0.0.1", 8080, 0},
        {{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, VN_SOCKS5_OK, 1, "::1", 80, 0},
        {{5, 1, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 1, 187}, VN_SOCKS5_OK, 1, "a.test", 443, 0},
        {{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, VN_SOCKS5_OK, 3, "0.0.0.0", 0, 0},
        {{5, 2, 0, 1, 1, 2, 3, 4, 0, 1}, VN_SOCKS5_OK, 2, "1.2.3.4", 1, 0}, // the caller refuses BIND
        {{5, 1, 0, 3, 6, 'a', '.', 't'}, VN_SOCKS5_NEED_MORE, 0, "", 0, 0},
        {{5, 1, 0, 1, 127, 0, 0, 1, 0x1F}, VN_SOCKS5_NEED_MORE, 0, "", 0, 0},
        {{5, 1, 0}, VN_SOCKS5_NEED_MORE, 0, "", 0, 0},
        {{5, 1, 0, 9, 1, 2, 3, 4, 0, 1}, VN_SOCKS5_REFUSE, 0, "", 0, VN_SOCKS5_REP_ADDRESS_NOT_SUPPORTED},
        {{5, 1, 0, 3, 0, 0, 80}, VN_SOCKS5_REFUSE, 0, "", 0, VN_SOCKS5_REP_HOST_UNREACHABLE},
        // A NUL byte anywhere in the name: it would name another host.
        {{5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}, VN_SOCKS5_REFUSE, 0, "", 0, VN_SOCKS5_REP_HOST_UNREACHABLE},
        {{5, 1, 0, 3, 1, 0, 0, 80}, VN_SOCKS5_REFUSE, 0, "", 0, VN_SOCKS5_REP_HOST_UNREACHABLE},
        // Other control characters: a newline would forge a log line; DEL and
        // ESC are no part of a name either.
        {{5, 1, 0, 3, 3, 'a', '\n', 'b', 0, 80}, VN_SOCKS5_FAIL, 0, "", 0, 0},
        {{5, 1, 0, 3, 3, 'a', '\r', 'b', 0, 80}, VN_SOCKS5_FAIL, 0, "", 0, 0},
        {{5, 1, 0, 3, 2, 'a', 0x7f, 0, 80}, VN_SOCKS5_FAIL, 0, "", 0, 0},
        {{5, 1, 0, 3, 2, 0x1b, 'a', 0, 80}, VN_SOCKS5_FAIL, 0, "", 0, 0},
        {{4, 1, 0, 80, 127, 0, 0, 1, 0}, VN_SOCKS5_FAIL, 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        size_t consumed = 0;
        uint8_t cmd = 0, rep = 0;
        vn_socks5_target t{};
        ASSERT_EQ(vn_socks5_parse_request(c.in.data(), c.in.size(), &consumed, &cmd, &t, &rep), c.result);
        if (c.result == VN_SOCKS5_OK) {
            // None of the accepted requests has bytes after it, so the whole input must be
            // consumed.
            EXPECT_EQ(consumed, c.in.size());
            EXPECT_EQ(cmd, c.cmd);
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, c.port);
        }
        if (c.result == VN_SOCKS5_REFUSE) {
            EXPECT_EQ(rep, c.rep);
        }
    }
}

TEST(Socks5Request, LongestDomainName)
{
    // 255 is the largest length that fits in the single length byte. The host buffer therefore
    // needs room for 255 characters and a terminator.
    bytes in = {5, 1, 0, 3, 255};
    in.insert(in.end(), 255, 'x');
    in.push_back(0);
    in.push_back(80);
    size_t consumed;
    uint8_t cmd, rep;
    // The target is left uninitialised, so the host comparison below relies on the parser writing
    // the terminator itself.
    vn_socks5_target t;
    ASSERT_EQ(vn_socks5_parse_request(in.data(), in.size(), &consumed, &cmd, &t, &rep), VN_SOCKS5_OK);
    EXPECT_EQ(std::string(t.host), std::string(255, 'x'));
    EXPECT_EQ(t.port, 80);
}

TEST(Socks5Reply, AddressForms)
{
    uint8_t out[VN_SOCKS5_REPLY_MAX];
    // Without an address the reply still has its full IPv4 form, with address and port all zero,
    // so the client can read a reply of normal length.
    size_t n = vn_socks5_build_reply(out, VN_SOCKS5_REP_CONNECTION_REFUSED, nullptr);
    EXPECT_EQ(bytes(out, out + n), (bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // 1080 is 0x0438, which appears in the reply as 0x04, 0x38.
    v4.sin_port = htons(1080);
    inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr);
    n = vn_socks5_build_reply(out, 0, reinterpret_cast<const sockaddr *>(&v4));
    EXPECT_EQ(bytes(out, out + n), (bytes{5, 0, 0, 1, 127, 0, 0, 2, 0x04, 0x38}));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    n = vn_socks5_build_reply(out, 0, reinterpret_cast<const sockaddr *>(&v6));
    // 4 header bytes, 16 address bytes and 2 port bytes make 22. The address fills out[4] to
    // out[19] and the port out[20] and out[21].
    ASSERT_EQ(n, 22u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[19], 1);
    EXPECT_EQ(out[21], 53);

    // An IPv4-mapped IPv6 address is written as plain IPv4 (type 1), which shortens the reply to
    // 10 bytes. The port is still the 53 set above.
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &v6.sin6_addr);
    n = vn_socks5_build_reply(out, 0, reinterpret_cast<const sockaddr *>(&v6));
    EXPECT_EQ(bytes(out, out + n), (bytes{5, 0, 0, 1, 10, 1, 2, 3, 0, 53}));
}

TEST(Socks5Udp, HeaderRoundTripAndRejects)
{
    // The header is two reserved bytes, the fragment number, the address type, the address and the
    // port. hl is the offset of the payload: 4 + 4 + 2 = 10 here, and 4 + 1 + 6 + 2 = 13 for the
    // name below.
    const bytes v4 = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'q'};
    vn_socks5_target t;
    size_t hl = 0;
    ASSERT_EQ(vn_socks5_parse_udp_header(v4.data(), v4.size(), &t, &hl), VN_SOCKS5_OK);
    EXPECT_EQ(hl, 10u);
    EXPECT_EQ(t.atyp, VN_SOCKS5_ATYP_IPV4);
    EXPECT_EQ(t.port, 53);

    const bytes name = {0, 0, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 0, 53, 'q', 'q'};
    ASSERT_EQ(vn_socks5_parse_udp_header(name.data(), name.size(), &t, &hl), VN_SOCKS5_OK);
    EXPECT_EQ(hl, 13u);
    EXPECT_STREQ(t.host, "a.test");

    // A datagram arrives whole, so a truncated header is a failure here, where the stream parsers
    // above ask for more input.
    const bytes rejects[] = {
        {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'q'}, // fragment
        {0, 0, 0, 1, 127, 0, 0, 1, 0},          // truncated port
        {0, 0, 0, 7, 127, 0, 0, 1, 0, 53},      // unknown type
        {0, 0, 0, 3, 9, 'a'},                   // truncated name
        {0, 0, 0, 3, 2, 'a', 0, 0, 53, 'q'},    // NUL byte in the name
        {0, 0, 0, 3, 2, 'a', '\n', 0, 53, 'q'}, // newline in the name
        {0, 0, 0},
    };
    for (const bytes &r : rejects)
        EXPECT_EQ(vn_socks5_parse_udp_header(r.data(), r.size(), &t, &hl), VN_SOCKS5_FAIL);

    uint8_t out[VN_SOCKS5_REPLY_MAX];
    // This is ::ffff:127.0.0.1. Both build calls pass true, yet this address yields the 10-byte
    // IPv4 form and ::1 the 22-byte IPv6 form.
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    size_t n = vn_socks5_build_udp_header(out, true, mapped, 53);
    EXPECT_EQ(bytes(out, out + n), (bytes{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}));
    uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    n = vn_socks5_build_udp_header(out, true, loop6, 5353);
    ASSERT_EQ(n, 22u);
    EXPECT_EQ(out[3], 4);
    // The high byte of the port comes first: 5353 >> 8 is 20.
    EXPECT_EQ(out[20], 5353 >> 8);
}

TEST(Socks5Reply, ServerErrorCodes)
{
    // Codes 100 and 101 mark a boundary: the first still maps to host unreachable, the second
    // falls to general failure, as does 255.
    const std::pair<uint8_t, uint8_t> table[] = {
        {1, VN_SOCKS5_REP_ADDRESS_NOT_SUPPORTED}, {2, VN_SOCKS5_REP_NETWORK_UNREACHABLE},
        {3, VN_SOCKS5_REP_NETWORK_UNREACHABLE},   {4, VN_SOCKS5_REP_GENERAL_FAILURE},
        {5, VN_SOCKS5_REP_HOST_UNREACHABLE},      {6, VN_SOCKS5_REP_CONNECTION_REFUSED},
        {8, VN_SOCKS5_REP_HOST_UNREACHABLE},      {100, VN_SOCKS5_REP_HOST_UNREACHABLE},
        {101, VN_SOCKS5_REP_GENERAL_FAILURE},     {255, VN_SOCKS5_REP_GENERAL_FAILURE},
    };
    // The cast makes a failure print the code as a number; a uint8_t would be printed as a
    // character.
    for (auto [code, rep] : table)
        EXPECT_EQ(vn_socks5_rep_from_server_error(code), rep) << static_cast<int>(code);
}
