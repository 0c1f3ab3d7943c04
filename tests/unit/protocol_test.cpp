// Client side of the tunnel protocol: request bytes, reply decoding, and reading
// the server's stream with its end-of-stream markers.
#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Turns a refusal into the text "<error>", so accepted and refused requests are compared the same
// way. The 600 bytes leave room for the longest request tested here, 516 bytes. The string is
// built with an explicit size because requests contain zero bytes.
std::string encode(vn_command command, const char *user, const char *host, uint16_t port)
{
    uint8_t out[600];
    int64_t size = vn_client_encode_request(command, user, host, port, out, sizeof out);
    if (size < 0)
        return "<error>";
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(size));
}

// `expected` is a std::string rather than a C string because zero bytes are part of the requests.
struct RequestCase {
    const char *name;
    vn_command command;
    const char *user;
    const char *host;
    uint16_t port;
    std::string expected;
};

TEST(ClientRequest, EncodesEveryCommand)
{
    using namespace std::string_literals;
    // In the connect row the third byte is the user's length, 0, then come the host's length, 6,
    // the host, and the port with its high byte first: 0x1f90 gives 1f 90. The udp row ends after
    // the user. Literals are split where the next letter is a hex digit, since "\x06a" would be
    // read as one escape.
    const RequestCase cases[] = {
        {"ping", VN_COMMAND_PING, nullptr, nullptr, 0, "\x01\x00\x00"s},
        {"ping ignores host", VN_COMMAND_PING, "", "a.test", 80, "\x01\x00\x00"s},
        {"connect", VN_COMMAND_CONNECT, nullptr, "a.test", 0x1f90,
         "\x01\x01\x00\x06"
         "a.test"
         "\x1f\x90"s},
        {"connect with user", VN_COMMAND_CONNECT, "bob", "h", 1,
         "\x01\x01\x03"
         "bob"
         "\x01h\x00\x01"s},
        {"reuse", VN_COMMAND_CONNECT_REUSE, nullptr, "::1", 65535, "\x01\x05\x00\x03::1\xff\xff"s},
        {"udp", VN_COMMAND_UDP, "u", nullptr, 0, "\x01\x06\x01u"s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.command, c.user, c.host, c.port), c.expected) << c.name;
}

TEST(ClientRequest, RefusesOverlongFieldsAndSmallOutput)
{
    // Lengths are sent in one byte, so 255 is the longest name that fits and 256 has to be
    // refused, for the host and the user alike.
    std::string long_name(256, 'x');
    std::string max_name(255, 'x');
    EXPECT_EQ(encode(VN_COMMAND_CONNECT, nullptr, long_name.c_str(), 1), "<error>");
    EXPECT_EQ(encode(VN_COMMAND_CONNECT, long_name.c_str(), "h", 1), "<error>");
    // Both names at their limit: 3 bytes up to the user's length, 255 of user, 1 for the host's
    // length, 255 of host and 2 of port make 516.
    EXPECT_EQ(encode(VN_COMMAND_CONNECT, max_name.c_str(), max_name.c_str(), 1).size(),
              3u + 255 + 1 + 255 + 2);
    // This request needs 3 + 1 + 6 + 2 = 12 bytes, so a 5-byte buffer must give -1.
    uint8_t small[5];
    EXPECT_EQ(vn_client_encode_request(VN_COMMAND_CONNECT, nullptr, "a.test", 1, small, sizeof small), -1);
}

TEST(ClientReply, DecodesEachTypeAndWaitsForIncompleteErrors)
{
    using namespace std::string_literals;
    // `size` is how many bytes the reply itself takes up; what follows it in `bytes` belongs to
    // the stream.
    struct Case {
        std::string bytes;
        vn_client_reply_result result;
        int type;
        int code;
        std::string message;
        uint64_t size;
    };
    // An error reply is type, code, message length and message. Length 0x12 is 18, so the whole
    // takes 3 + 18 = 21 bytes. In the "DNS Failedmore" row the length 10 ends the reply at 13 and
    // leaves "more" unread. "Remote" has 6 of its 10 bytes, so the decoder asks for more instead
    // of returning a partial message.
    const Case cases[] = {
        {"\x00payload"s, VN_CLIENT_REPLY_OK, VN_REPLY_TUNNEL, 0, "", 1},
        {"\x01"s, VN_CLIENT_REPLY_OK, VN_REPLY_PONG, 0, "", 1},
        {"\x02\x06\x12"
         "connection refused"s,
         VN_CLIENT_REPLY_OK, VN_REPLY_ERROR, 6, "connection refused", 21},
        {"\x02\x64\x0a"
         "DNS Failedmore"s,
         VN_CLIENT_REPLY_OK, VN_REPLY_ERROR, 100, "DNS Failed", 13},
        {"\x02\xff\x00"s, VN_CLIENT_REPLY_OK, VN_REPLY_ERROR, 255, "", 3},
        {"\x02\x65\x0a"
         "Remote"s,
         VN_CLIENT_REPLY_NEED_MORE, 0, 0, "", 0},
        {"\x02\x65"s, VN_CLIENT_REPLY_NEED_MORE, 0, 0, "", 0},
        {""s, VN_CLIENT_REPLY_NEED_MORE, 0, 0, "", 0},
        {"\x03"s, VN_CLIENT_REPLY_INVALID, 0, 0, "", 0},
    };
    for (const auto &c : cases) {
        vn_client_reply reply{};
        auto result =
            vn_client_decode_reply(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &reply);
        ASSERT_EQ(result, c.result) << testing::PrintToString(c.bytes);
        // Without an OK result the reply's fields carry no promise, so they are not compared.
        if (result != VN_CLIENT_REPLY_OK)
            continue;
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(reply.size, c.size);
        // For the other types the code and message in the table are only fillers.
        if (c.type == VN_REPLY_ERROR) {
            EXPECT_EQ(reply.code, c.code);
            EXPECT_EQ(std::string(reply.message), c.message);
        }
    }
}

// Collects what the client tunnel reports: data as text, markers as "|".
struct Collected {
    // Data and markers go into one string, so their relative order is checked too.
    std::string items;
    // Static, so that it can be passed as a plain callback; `c` is the Collected that feed() puts
    // into the sink. Appending by length keeps zero bytes.
    static void data(void *c, const uint8_t *d, uint64_t n)
    {
        static_cast<Collected *>(c)->items.append(reinterpret_cast<const char *>(d), n);
    }
    static void eof(void *c) { static_cast<Collected *>(c)->items += '|'; }
};

// Encrypts one message as the server and returns the bytes for the wire. Each call advances the
// cipher's state, so the results must be joined in the order they were sealed. An empty `plain`
// makes an end-of-stream marker.
std::string seal(vn_stream_cipher *server, const std::string &plain)
{
    uint8_t *out = nullptr;
    uint64_t len = 0;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string can't do.
    EXPECT_EQ(vn_stream_cipher_encrypt(server, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                       &out, &len),
              0);
    std::string wire(reinterpret_cast<char *>(out), len);
    free(out);
    return wire;
}

class ClientTunnel : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Both sides get the same key and size, otherwise the client could not open what the
        // server sealed.
        client = vn_client_tunnel_new("k", 1460);
        server = vn_stream_cipher_new("k", 1460);
        // The server's stream: reply and data, a marker, a second request's reply, a marker.
        // Sealed one by one: the order of the chunks is the order of the nonces.
        wire = seal(server, std::string("\x00hello", 6));
        wire += seal(server, "");
        wire += seal(server, std::string("\x01", 1));
        wire += seal(server, "");
    }
    void TearDown() override
    {
        vn_client_tunnel_free(client);
        vn_stream_cipher_free(server);
    }
    // Hands the bytes to the client tunnel, which keeps unfinished chunks between calls, and
    // collects its reports in `got`. Returns the tunnel's own result, 0 when the bytes were
    // accepted.
    int feed(const std::string &bytes)
    {
        vn_client_stream_sink sink{&got, Collected::data, Collected::eof};
        return vn_client_tunnel_feed(client, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                     &sink);
    }
    vn_client_tunnel *client = nullptr;
    vn_stream_cipher *server = nullptr;
    std::string wire;
    Collected got;
};

TEST_F(ClientTunnel, ReportsDataAndMarkersInOrderWhetherFedAtOnceOrByteByByte)
{
    ASSERT_EQ(feed(wire), 0);
    // The explicit 9 counts the leading zero, "hello", a marker, the \x01 and the last marker;
    // without it the string would end at the first byte.
    EXPECT_EQ(got.items, std::string("\x00hello|\x01|", 9));

    // The first client has already moved through the stream, so reading it again from the start
    // takes a new one.
    vn_client_tunnel_free(client);
    client = vn_client_tunnel_new("k", 1460);
    got.items.clear();
    for (char c : wire)
        ASSERT_EQ(feed(std::string(1, c)), 0);
    EXPECT_EQ(got.items, std::string("\x00hello|\x01|", 9));
}

TEST_F(ClientTunnel, FailsOnTamperedOrForeignStream)
{
    std::string tampered = wire;
    // Flips one bit five bytes from the end. What came before is intact and may already have been
    // reported, so only the result is checked here, and `got` is cleared before the second half.
    tampered[tampered.size() - 5] ^= 0x01;
    EXPECT_EQ(feed(tampered), -2);

    vn_client_tunnel_free(client);
    client = vn_client_tunnel_new("other key", 1460);
    got.items.clear();
    EXPECT_EQ(feed(wire), -2);
    // With the wrong key, nothing may reach the sink, not even the first chunk.
    EXPECT_EQ(got.items, "");
}

TEST_F(ClientTunnel, EncryptsWhatTheServerSideDecrypts)
{
    uint8_t *block = nullptr;
    uint64_t len = 0;
    std::string request = std::string("\x01\x00\x00", 3);
    ASSERT_EQ(vn_client_tunnel_encrypt(client, reinterpret_cast<const uint8_t *>(request.data()),
                                       request.size(), &block, &len),
              0);
    // A fresh cipher stands in for the server's reading side, since `server` has already been used
    // for writing.
    vn_stream_cipher *reader = vn_stream_cipher_new("k", 1460);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(vn_stream_cipher_decrypt(reader, block, len, &out, &out_len, nullptr, nullptr),
              VN_ENCRYPT_RESULT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_len), request);
    // Both buffers were allocated by the calls that filled them and are the caller's to free.
    free(out);
    free(block);
    vn_stream_cipher_free(reader);
}

} // namespace
