// Client-side relay frames, reply frames and init datagrams against the
// known-answer vectors.
#include "crypto/datagram.h"
#include "wire/quic_init.h"
#include "wire/udp_frames.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <uv.h>

namespace
{

// Checks the client's encoders for relay frames and QUIC init requests byte for byte against
// stored JSON cases, and its reply parser field by field. load reads a vector file, hex turns its
// strings into bytes and address builds the socket address that a case names. Sealed init
// datagrams are checked by opening them again with the same key and comparing the result with the
// plain request. Hand-written cases then probe the edges of the accepted lengths and the refusals.
nlohmann::json load(const char *name)
{
    std::ifstream in(std::string(VELNOR_TEST_DATA) + "/vectors/" + name);
    return nlohmann::json::parse(in);
}

// Two digits make one byte: "0a1b" gives 10 and 27. An odd last digit would be dropped by the
// division, and an empty string gives an empty vector.
std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return out;
}

sockaddr_storage address(const std::string &text, uint16_t port)
{
    sockaddr_storage ss{};
    // A colon marks IPv6. The checks are EXPECT because ASSERT needs a function returning void.
    if (text.find(':') == std::string::npos)
        EXPECT_EQ(uv_ip4_addr(text.c_str(), port, reinterpret_cast<sockaddr_in *>(&ss)), 0);
    else
        EXPECT_EQ(uv_ip6_addr(text.c_str(), port, reinterpret_cast<sockaddr_in6 *>(&ss)), 0);
    return ss;
}

TEST(UdpFrames, ClientFramesMatchVectors)
{
    const auto vectors = load("udp_relay_frames.json");
    for (const auto &c : vectors["client_frames"]) {
        SCOPED_TRACE(c["description"].get<std::string>());
        auto payload = hex(c["payload_hex"]);
        std::vector<uint8_t> frame;
        // Type 0 carries a host name and takes the string encoder; the other types hold a numeric
        // address, which must first become a sockaddr.
        if (c["address_type"] == 0) {
            ASSERT_TRUE(vn_udp_frame_to_host(c["destination"].get<std::string>(), c["port"], payload, frame));
        } else {
            auto dest = address(c["destination"], c["port"]);
            ASSERT_TRUE(vn_udp_frame_to_addr(reinterpret_cast<sockaddr *>(&dest), payload, frame));
        }
        EXPECT_EQ(frame, hex(c["frame_hex"]));
    }
}

TEST(UdpFrames, ReplyFramesParseFromVectors)
{
    const auto vectors = load("udp_relay_frames.json");
    for (const auto &c : vectors["reply_frames"]) {
        SCOPED_TRACE(c["description"].get<std::string>());
        auto frame = hex(c["frame_hex"]);
        vn_udp_reply reply;
        ASSERT_TRUE(vn_udp_reply_parse(frame, reply));
        auto expected = address(c["address"], c["port"]);
        // Must hold before the comparison below, which picks its length by this family.
        ASSERT_EQ(reply.from.ss_family, c["address_type"] == 4 ? AF_INET : AF_INET6);
        size_t len = reply.from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // Compares the whole struct, padding included, so the parser has to leave unused fields
        // zero just as address does.
        EXPECT_EQ(memcmp(&reply.from, &expected, len), 0);
        EXPECT_EQ(std::vector<uint8_t>(reply.data.begin(), reply.data.end()), hex(c["data_hex"]));
    }
}

TEST(UdpFrames, RefusesWhatTheServerWouldReject)
{
    std::vector<uint8_t> out;
    const std::vector<uint8_t> payload{1, 2, 3};
    EXPECT_FALSE(vn_udp_frame_to_host("", 53, payload, out));
    EXPECT_FALSE(vn_udp_frame_to_host(std::string(256, 'a'), 53, payload, out));
    EXPECT_FALSE(vn_udp_frame_to_host("a.test", 53, {}, out));
    // Checked before the first accepted call fills out: the three refusals must not leave a
    // partial frame behind.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(vn_udp_frame_to_host(std::string(255, 'a'), 53, payload, out));
    // 4 bytes of framing, the 255-byte name and the 3-byte payload, 262 in all. A name of 255 is
    // the longest accepted, as 256 was refused above.
    EXPECT_EQ(out.size(), 4u + 255 + 3);

    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(vn_udp_frame_to_addr(reinterpret_cast<sockaddr *>(&unix_family), payload, out));

    // Reply frames cut inside their header, or of an unknown type.
    struct {
        // An IPv4 header takes 1 + 4 + 2 = 7 bytes, so six are refused and seven pass. An IPv6
        // header takes 1 + 16 + 2 = 19, tried with vectors filled with 6, whose first byte is then
        // also the type. Type 5 is refused although its eight bytes would cover an IPv4 header.
        std::vector<uint8_t> frame;
        bool ok;
    } cases[] = {
        {{}, false},
        {{4, 127, 0, 0, 1, 0}, false},
        {{4, 127, 0, 0, 1, 0, 53}, true},
        {std::vector<uint8_t>(18, 6), false},
        {std::vector<uint8_t>(19, 6), true},
        {{5, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto &c : cases) {
        vn_udp_reply reply;
        EXPECT_EQ(vn_udp_reply_parse(c.frame, reply), c.ok) << c.frame.size();
        if (c.ok) {
            EXPECT_TRUE(reply.data.empty());
        }
    }
}

TEST(QuicInit, RequestsMatchVectorsAndSealedDatagramsOpen)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    const auto vectors = load("datagram_quic_init.json");
    for (const auto &c : vectors["cases"]) {
        const auto &r = c["request"];
        auto payload = hex(r["payload_hex"]);
        std::vector<uint8_t> request;
        ASSERT_TRUE(vn_quic_init_request(r["user"].get<std::string>(), r["host"].get<std::string>(),
                                         r["port"], payload, request));
        EXPECT_EQ(request, hex(c["plaintext_hex"]));

        std::vector<uint8_t> datagram;
        std::string psk = c["psk"];
        ASSERT_TRUE(vn_quic_init_datagram(psk.c_str(), r["user"].get<std::string>(),
                                          r["host"].get<std::string>(), r["port"], payload, datagram));
        // The server must see an init datagram, never a QUIC packet.
        EXPECT_FALSE(vn_looks_like_quic(datagram.data(), datagram.size()));
        // The decryptor allocates the plaintext, and the caller releases it with free.
        uint8_t *plain = nullptr;
        uint64_t plain_len = 0;
        ASSERT_EQ(vn_datagram_decrypt(psk.c_str(), datagram.data(), datagram.size(), &plain, &plain_len), 0);
        EXPECT_EQ(std::vector<uint8_t>(plain, plain + plain_len), request);
        free(plain);
        // The round trip alone would also pass if both sides ignored the key; a different key has
        // to fail.
        EXPECT_NE(vn_datagram_decrypt("another-psk", datagram.data(), datagram.size(), &plain, &plain_len),
                  0);
    }
}

TEST(QuicInit, RefusesOutOfRangeFields)
{
    std::vector<uint8_t> out;
    // An empty user is allowed, as the accepted call below shows, so it is the empty host that
    // gets this one refused.
    EXPECT_FALSE(vn_quic_init_request("", "", 443, {}, out));
    EXPECT_FALSE(vn_quic_init_request(std::string(256, 'u'), "h", 443, {}, out));
    EXPECT_FALSE(vn_quic_init_request("", std::string(256, 'h'), 443, {}, out));
    ASSERT_TRUE(vn_quic_init_request("", "h", 443, {}, out));
    // The port comes last, high byte first: 443 = 1 * 256 + 187, or 0x01 0xbb. The payload is
    // empty, so nothing follows it.
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 'h', 0x01, 0xbb}));
}

} // namespace
