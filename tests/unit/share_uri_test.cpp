// The velnor:// URI: what the server prints must come back whole in the client,
// and a damaged URI must be refused without quoting its key.
#include "wire/share_uri.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The defaults stand for a URI with nothing beyond key, host and port: obfs "off", no obfs host,
// no label. Decoding must give the same values back when the text has no query and no fragment, as
// in the first case below.
vn_share_uri make(std::string psk, std::string host, uint16_t port, std::string obfs = "off",
                  std::string obfs_host = "", std::string label = "")
{
    vn_share_uri u;
    u.psk = std::move(psk);
    u.host = std::move(host);
    u.port = port;
    u.obfs = std::move(obfs);
    u.obfs_host = std::move(obfs_host);
    u.label = std::move(label);
    return u;
}

TEST(ShareUri, EncodesAndDecodesTheSameConfiguration)
{
    // Ports 1 and 65535 are the ends of the accepted range. In the third case the reserved
    // characters of the key are escaped, '@' as %40 and the space as %20, so the one literal '@'
    // left is the separator before the host.
    const struct {
        vn_share_uri uri;
        const char *text; // null: only the round trip is checked
    } cases[] = {
        {make("abcDEF123", "vpn.example.net", 8388), "velnor://abcDEF123@vpn.example.net:8388"},
        {make("k", "2001:db8::1", 443, "tls", "cdn.example.com", "alice"),
         "velnor://k@[2001:db8::1]:443/?obfs=tls&obfs-host=cdn.example.com#alice"},
        {make("p@ss:w/rd?#%& =;", "192.0.2.7", 1, "http"),
         "velnor://p%40ss%3Aw%2Frd%3F%23%25%26%20%3D%3B@192.0.2.7:1/?obfs=http"},
        {make("\xc3\xa9t\xc3\xa9-key_~.", "h", 65535, "off", "", "bob smith"), nullptr},
    };
    for (const auto &c : cases) {
        std::string text = vn_share_uri_encode(c.uri);
        SCOPED_TRACE(text);
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
        vn_share_uri back;
        ASSERT_EQ(vn_share_uri_decode(text.c_str(), &back), nullptr);
        EXPECT_EQ(back.psk, c.uri.psk);
        EXPECT_EQ(back.host, c.uri.host);
        EXPECT_EQ(back.port, c.uri.port);
        EXPECT_EQ(back.obfs, c.uri.obfs);
        EXPECT_EQ(back.obfs_host, c.uri.obfs_host);
        EXPECT_EQ(back.label, c.uri.label);
    }
    // The scheme is matched without regard to case, and a bare "/" after the port is accepted,
    // unlike the "/path" refused in the next test.
    vn_share_uri any_case;
    EXPECT_EQ(vn_share_uri_decode("VELNOR://k@h:1/", &any_case), nullptr);
    EXPECT_EQ(any_case.host, "h");
}

TEST(ShareUri, DamagedUrisAreRefusedWithoutQuotingTheKey)
{
    // Each URI here that carries a key has "secret" in it, so one search of the message shows
    // whether it quotes the key. In "%4key" the 'k' is not a hex digit, which makes the escape
    // invalid.
    const char *refused[] = {
        "socks://secretkey@h:1",
        "velnor://h:1",
        "velnor://@h:1",
        "velnor://secretkey@h",
        "velnor://secretkey@h:0",
        "velnor://secretkey@h:65536",
        "velnor://secretkey@h:12a",
        "velnor://secretkey@2001:db8::1:443",
        "velnor://secretkey@[2001:db8::1]443",
        "velnor://secret%4key@h:1",
        "velnor://secret%00key@h:1",
        "velnor://secret%0Akey@h:1",
        "velnor://secretkey@h:1/path",
        "velnor://secretkey@h:1/?obfs=ssh",
        "velnor://secretkey@h:1/?obfs-host=x",
        "velnor://secretkey@h:1/?obfs=http&colour=red",
        "velnor://secretkey@h:1/?obfs",
        "velnor://secretkey@h:1#a%0Ab",
        "velnor://secretkey@h%20x:1",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        vn_share_uri out;
        const char *why = vn_share_uri_decode(text, &out);
        // A null result has to end the test here, because building a std::string from a null
        // pointer is undefined.
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(std::string(why).find("secret"), std::string::npos);
    }
    // The longest key whose "psk = KEY" line the client's reader takes.
    std::string long_key(194, 'k');
    vn_share_uri out;
    // 194 characters are one too many and 193 still fit: with the six of "psk = " the longest
    // accepted line has 199.
    EXPECT_NE(vn_share_uri_decode(("velnor://" + long_key + "@h:1").c_str(), &out), nullptr);
    long_key.pop_back();
    EXPECT_EQ(vn_share_uri_decode(("velnor://" + long_key + "@h:1").c_str(), &out), nullptr);
}

TEST(ShareUri, KeysAClientFileCannotHoldAreRefused)
{
    // The check applies to the decoded key, so escaping a blank does not get it past.
    const struct {
        const char *uri;
        bool fits;
    } cases[] = {
        {"velnor://a%20%3Bb@h:1", false}, // "a ;b": the reader would stop at the comment
        {"velnor://a%09%3Bb@h:1", false}, // tab before ';'
        {"velnor://a%3Bb@h:1", true},     // ';' alone is part of the value
        {"velnor://a%3D%3Bb@h:1", true},  {"velnor://%20ab@h:1", false}, // a leading blank would be trimmed
        {"velnor://ab%20@h:1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        vn_share_uri out;
        EXPECT_EQ(vn_share_uri_decode(c.uri, &out) == nullptr, c.fits);
    }
}

} // namespace
