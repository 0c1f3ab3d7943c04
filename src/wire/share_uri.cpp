#include "wire/share_uri.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

static void percent_encode(std::string &out, const std::string &text)
{
    static const char HEX[] = "0123456789ABCDEF";
    // The unsigned type matters: a negative char would index outside HEX. Byte 0xC3 gives the
    // digits 12 and 3, hence "%C3".
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
}

// Takes both letter cases, although percent_encode writes capitals only. -1 marks anything that is
// no hex digit.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes [begin, end) into `out`. False on a broken escape or a NUL byte,
// which no configuration value can hold.
static bool percent_decode(const char *begin, const char *end, std::string *out)
{
    out->clear();
    for (const char *p = begin; p < end; p++) {
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        // An escape needs three characters, so a text ending in "%4" stops here before p[2] is
        // read.
        if (end - p < 3)
            return false;
        int hi = hex_value(p[1]), lo = hex_value(p[2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
        // Skips the two digits, and the loop's own step skips the '%': "%41" becomes 4 << 4 | 1 =
        // 65, the letter A.
        p += 2;
    }
    return true;
}

// Values of a configuration line: no control characters, no surrounding
// blanks (the file format would lose them).
static bool fits_a_line(const std::string &value)
{
    // A tab is refused anywhere in the value, a space only at either end.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return false;
    return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

const char *vn_share_uri_psk_problem(const std::string &psk)
{
    if (psk.empty() || psk.size() > VN_SHARE_URI_PSK_MAX || !fits_a_line(psk))
        return "the key is empty, longer than 193 characters or has control characters";
    // Starts at 1 because the test looks one character back. "a;b" passes, "a ;b" does not, and a
    // leading ';' is not refused here.
    for (size_t i = 1; i < psk.size(); i++)
        if (psk[i] == ';' && (psk[i - 1] == ' ' || psk[i - 1] == '\t'))
            return "the key has a blank before ';', which a configuration file takes for a comment";
    return nullptr;
}

std::string vn_share_uri_encode(const vn_share_uri &uri)
{
    std::string out = VN_SHARE_URI_SCHEME;
    percent_encode(out, uri.psk);
    out += '@';
    // A colon in the host can only mean an IPv6 address. Without brackets its colons could not be
    // told from the one before the port.
    bool v6 = uri.host.find(':') != std::string::npos;
    if (v6)
        out += '[';
    out += uri.host;
    if (v6)
        out += ']';
    out += ':';
    out += std::to_string(uri.port);
    // An obfs-host without obfs is left out, because the decoder refuses that pair.
    if (!uri.obfs.empty() && uri.obfs != "off") {
        out += "/?obfs=";
        out += uri.obfs;
        if (!uri.obfs_host.empty()) {
            out += "&obfs-host=";
            percent_encode(out, uri.obfs_host);
        }
    }
    if (!uri.label.empty()) {
        out += '#';
        percent_encode(out, uri.label);
    }
    return out;
}

bool vn_share_uri_is(const char *text)
{
    // Ignores case, and stops at the end of a text shorter than the scheme.
    return strncasecmp(text, VN_SHARE_URI_SCHEME, strlen(VN_SHARE_URI_SCHEME)) == 0;
}

static const char *decode_host_port(const char *begin, const char *end, vn_share_uri *out)
{
    const char *colon;
    if (begin < end && *begin == '[') {
        const char *close = static_cast<const char *>(memchr(begin, ']', static_cast<size_t>(end - begin)));
        // The bounds test comes first, so that `close[1]` is read only inside the range.
        if (close == nullptr || close + 1 >= end || close[1] != ':')
            return "the host: an IPv6 address goes in brackets, followed by :PORT";
        out->host.assign(begin + 1, close);
        colon = close + 1;
    } else {
        // Splits at the last colon, then refuses a host that still holds one: "::1:443" would
        // leave "::1", which is ambiguous without brackets.
        colon = nullptr;
        for (const char *p = begin; p < end; p++)
            if (*p == ':')
                colon = p;
        if (colon == nullptr)
            return "the port is missing (HOST:PORT)";
        out->host.assign(begin, colon);
        if (out->host.find(':') != std::string::npos)
            return "the host: an IPv6 address goes in brackets";
    }
    if (out->host.empty() || out->host.size() > VN_SHARE_URI_HOST_MAX)
        return "the host is empty or too long";
    // The host is never unescaped, so a '%' is refused rather than taken literally.
    for (unsigned char c : out->host)
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '@' || c == '[' || c == ']')
            return "the host has a character no host name has";
    std::string port(colon + 1, end);
    // Only digits get through, which shuts out the signs and blanks strtoul would accept, and five
    // of them cannot overflow. "00443" is read as 443, while 99999 falls to the range test below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return "the port is not a number from 1 to 65535";
    unsigned long n = strtoul(port.c_str(), nullptr, 10);
    if (n == 0 || n > 65535)
        return "the port is not a number from 1 to 65535";
    out->port = static_cast<uint16_t>(n);
    return nullptr;
}

static const char *decode_query(const char *begin, const char *end, vn_share_uri *out)
{
    const char *p = begin;
    // An empty query and a closing '&' are accepted, but an empty part between two '&' is not.
    // When a key is repeated, the last value wins.
    while (p < end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char *stop = amp != nullptr ? amp : end;
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(stop - p)));
        if (eq == nullptr)
            return "a query part without '='";
        std::string name(p, eq), value;
        // Only %-escapes are decoded, so a '+' stays a plus. Any further '=' belongs to the value.
        if (!percent_decode(eq + 1, stop, &value))
            return "a broken %-escape in the query";
        if (name == "obfs") {
            if (value != "off" && value != "http" && value != "tls")
                return "obfs is not off, http or tls";
            out->obfs = value;
        } else if (name == "obfs-host") {
            if (value.empty() || value.size() > VN_SHARE_URI_HOST_MAX || !fits_a_line(value))
                return "obfs-host is empty, too long or has control characters";
            out->obfs_host = value;
        } else {
            return "an unknown query key (only obfs and obfs-host)";
        }
        p = stop == end ? end : stop + 1;
    }
    return nullptr;
}

const char *vn_share_uri_decode(const char *text, vn_share_uri *out)
{
    *out = vn_share_uri{};
    // Gives a link without an obfs key the same value as one that says obfs=off, which the last
    // check relies on.
    out->obfs = "off";
    if (!vn_share_uri_is(text))
        return "it does not start with velnor://";
    const char *begin = text + strlen(VN_SHARE_URI_SCHEME);
    const char *end = begin + strlen(begin);
    // Cut off first, so that a '?', '/' or '@' inside the label is not taken for a separator.
    const char *hash = static_cast<const char *>(memchr(begin, '#', static_cast<size_t>(end - begin)));
    if (hash != nullptr) {
        if (!percent_decode(hash + 1, end, &out->label) || !fits_a_line(out->label))
            return "the label after '#' is not valid";
        end = hash;
    }
    const char *query = static_cast<const char *>(memchr(begin, '?', static_cast<size_t>(end - begin)));
    const char *authority_end = query != nullptr ? query : end;
    // The key is everything up to the last '@' before the path or query; the
    // key's own characters other than unreserved ones are escaped.
    const char *slash =
        static_cast<const char *>(memchr(begin, '/', static_cast<size_t>(authority_end - begin)));
    // percent_encode writes a slash in the key as %2F, so a bare one may only be the last
    // character before the query or the end.
    if (slash != nullptr) {
        if (slash + 1 != authority_end)
            return "a path after HOST:PORT (only / may follow)";
        authority_end = slash;
    }
    const char *at = nullptr;
    for (const char *p = begin; p < authority_end; p++)
        if (*p == '@')
            at = p;
    if (at == nullptr)
        return "the key is missing (velnor://KEY@HOST:PORT)";
    if (!percent_decode(begin, at, &out->psk))
        return "a broken %-escape in the key";
    if (const char *why = vn_share_uri_psk_problem(out->psk); why != nullptr)
        return why;
    if (const char *why = decode_host_port(at + 1, authority_end, out))
        return why;
    if (query != nullptr)
        if (const char *why = decode_query(query + 1, end, out))
            return why;
    // Checked after the whole query, so the two keys may come in either order.
    if (!out->obfs_host.empty() && out->obfs == "off")
        return "obfs-host without obfs";
    return nullptr;
}
