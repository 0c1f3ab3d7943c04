// The velnor:// URI: everything a client needs to reach one server, in one
// line that an operator can hand over (or show as a QR code) and the client
// can take as its `server` value or import into a configuration file.
//
//   velnor://KEY@HOST:PORT[/][?obfs=http|tls[&obfs-host=NAME]][#LABEL]
//
// KEY is the pre-shared key, percent-encoded (every byte outside A-Z a-z 0-9
// - . _ ~ as %XX); HOST a name, an IPv4 address or an IPv6 address in
// brackets; PORT 1 to 65535. `obfs` defaults to off; `obfs-host` is the host
// name the obfuscation presents. LABEL (percent-encoded) names the
// configuration, e.g. the user it was made for; the client only shows it.
// Unknown query keys are refused, so that a URI made for a later client is
// not half understood.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char *VN_SHARE_URI_SCHEME = "velnor://";
// The longest key a client's file holds: "psk = KEY" must fit the
// configuration reader's line of 199 characters.
inline constexpr size_t VN_SHARE_URI_PSK_MAX = 193;
inline constexpr size_t VN_SHARE_URI_HOST_MAX = 255;

struct vn_share_uri {
    std::string psk;
    std::string host; // without brackets
    uint16_t port = 0;
    std::string obfs; // "off", "http" or "tls"
    std::string obfs_host;
    std::string label;
};

[[nodiscard]] std::string vn_share_uri_encode(const vn_share_uri &uri);

// Parses `text` into `out`. Returns null, or what is wrong (a static text
// naming the part, never quoting the key).
[[nodiscard]] const char *vn_share_uri_decode(const char *text, vn_share_uri *out);

// True when `text` starts with the scheme (any letter case): such a value is
// a URI, not HOST:PORT.
[[nodiscard]] bool vn_share_uri_is(const char *text);

// Why the client's configuration file could not hold `psk` as it is (too
// long for one line, control characters, blanks at either end, or a blank
// before ';', which the reader takes for a comment), or null when it can.
// The reason never quotes the key.
[[nodiscard]] const char *vn_share_uri_psk_problem(const std::string &psk);
