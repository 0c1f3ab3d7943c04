// Address blocks: the list syntax, the named sets and the address match.
#include "common/address_blocks.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Turns a written list into an array of blocks and tests socket addresses against it. Parsing
// splits the text at commas, and each item yields one block, or several when it names a set from
// the table. Every block goes through the same address parser, which refuses stray bits past the
// prefix and rewrites IPv4-mapped blocks as IPv4. Matching applies the same rewrite to the
// address, so both sides meet in one family, and it relies on those cleared bits. The finished
// array is malloc'd and belongs to the list until it is cleared.
struct named_block {
    int family;
    const char *address;
    uint8_t prefix;
};

// `count` says how many of the four slots are filled; the rest are zeroed and must not be read as
// blocks.
struct named_set {
    const char *name;
    named_block blocks[4];
    size_t count;
};

// "unspecified" takes all of 0.0.0.0/8: Linux sends a connect to 0.0.0.0 to
// the host itself, and no other address of the block is a valid destination.
const named_set NAMED_SETS[] = {
    {"loopback", {{AF_INET, "127.0.0.0", 8}, {AF_INET6, "::1", 128}}, 2},
    {"private",
     {{AF_INET, "10.0.0.0", 8},
      {AF_INET, "172.16.0.0", 12},
      {AF_INET, "192.168.0.0", 16},
      {AF_INET6, "fc00::", 7}},
     4},
    {"link-local", {{AF_INET, "169.254.0.0", 16}, {AF_INET6, "fe80::", 10}}, 2},
    {"multicast", {{AF_INET, "224.0.0.0", 4}, {AF_INET6, "ff00::", 8}}, 2},
    {"unspecified", {{AF_INET, "0.0.0.0", 8}, {AF_INET6, "::", 128}}, 2},
    {"cgnat", {{AF_INET, "100.64.0.0", 10}}, 1},
};

// This compares only the number of sets; names and order have to be kept in step with the header
// by hand.
static_assert(std::size(NAMED_SETS) == std::size(VN_DEST_SET_NAMES));

constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos)
        return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// A whole decimal number up to `max`; false for anything else.
bool parse_number(std::string_view s, unsigned long max, unsigned long *out)
{
    // Six digits at most keep the sum below 1000000, so it cannot overflow before the range check.
    // Longer text is refused even when its value is small, as in "0000080".
    if (s.empty() || s.size() > 6)
        return false;
    unsigned long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > max)
        return false;
    *out = n;
    return true;
}

// "PORT" or "FIRST-LAST".
const char *parse_ports(std::string_view s, vn_dest_block *block)
{
    // The split is at the first dash, so "80-90-100" leaves "90-100" as the upper end, which fails
    // the digit check. A missing end, as in "80-", fails as empty.
    size_t dash = s.find('-');
    unsigned long lo = 0;
    unsigned long hi = 0;
    if (dash == std::string_view::npos) {
        if (!parse_number(s, 65535, &lo))
            return "the port is not a number from 0 to 65535";
        hi = lo;
    } else if (!parse_number(s.substr(0, dash), 65535, &lo) ||
               !parse_number(s.substr(dash + 1), 65535, &hi)) {
        return "the port range is not FIRST-LAST with numbers from 0 to 65535";
    } else if (lo > hi) {
        return "the port range ends before it begins";
    }
    block->port_lo = static_cast<uint16_t>(lo);
    block->port_hi = static_cast<uint16_t>(hi);
    return nullptr;
}

bool is_mapped(const uint8_t addr[16])
{
    return memcmp(addr, MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0;
}

// Clears the bits past the prefix; returns whether any was set.
bool mask(uint8_t *addr, size_t size, unsigned prefix)
{
    bool set = false;
    for (size_t i = 0; i < size; i++) {
        // Number of leading bits of byte i that belong to the prefix. With prefix 12, byte 0 keeps
        // 8, byte 1 keeps 4 (mask 0xf0) and the later bytes keep none.
        unsigned keep = prefix >= (i + 1) * 8 ? 8
                        : prefix > i * 8      ? prefix - static_cast<unsigned>(i * 8)
                                              : 0;
        auto m = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
        set = set || (addr[i] & ~m) != 0;
        addr[i] = static_cast<uint8_t>(addr[i] & m);
    }
    return set;
}

// "ADDRESS" or "ADDRESS/PREFIX" of `family` into `block` (ports untouched).
const char *parse_block(int family, std::string_view address, std::string_view prefix_text, bool has_prefix,
                        vn_dest_block *block)
{
    unsigned max = family == AF_INET ? 32 : 128;
    // inet_pton needs a terminating NUL, which a view into the middle of the list does not have.
    std::string text(address);
    uint8_t bytes[16] = {};
    if (inet_pton(family, text.c_str(), bytes) != 1)
        return family == AF_INET ? "not an IPv4 address" : "not an IPv6 address";
    unsigned long prefix = max;
    if (has_prefix && !parse_number(prefix_text, max, &prefix))
        return family == AF_INET ? "the prefix length is not a number from 0 to 32"
                                 : "the prefix length is not a number from 0 to 128";
    if (mask(bytes, max / 8, static_cast<unsigned>(prefix)))
        return "the address has bits set past its prefix length";
    block->family = static_cast<uint8_t>(family);
    block->prefix = static_cast<uint8_t>(prefix);
    memcpy(block->addr, bytes, max / 8);
    // An IPv4-mapped block is the IPv4 block it covers, as mapped destinations are.
    if (family == AF_INET6 && prefix >= 96 && is_mapped(bytes)) {
        block->family = AF_INET;
        block->prefix = static_cast<uint8_t>(prefix - 96);
        memset(block->addr, 0, sizeof block->addr);
        memcpy(block->addr, bytes + 12, 4);
    }
    return nullptr;
}

// The comparison is exact and case-sensitive. The result points into the static table, so it stays
// valid.
const named_set *find_set(std::string_view name)
{
    for (const named_set &set : NAMED_SETS)
        if (name == set.name)
            return &set;
    return nullptr;
}

// One trimmed, non-empty item appended to `out`.
const char *parse_item(std::string_view item, std::vector<vn_dest_block> &out)
{
    vn_dest_block block = {};
    // With port_lo already 0, an item without ports covers all of them.
    block.port_hi = 65535;
    std::string_view address;
    std::string_view ports;
    bool has_ports = false;

    if (item[0] == '[') {
        // [IPV6]/PREFIX:PORTS, each part after the brackets optional.
        size_t close = item.find(']');
        if (close == std::string_view::npos)
            return "'[' without ']'";
        address = item.substr(1, close - 1);
        std::string_view rest = item.substr(close + 1);
        // Searching only behind the bracket keeps the address's own colons out of it:
        // "[2001:db8::]/32:443" leaves "/32:443", split into "/32" and "443".
        size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            ports = rest.substr(colon + 1);
            has_ports = true;
            rest = rest.substr(0, colon);
        }
        if (!rest.empty() && rest[0] != '/')
            return "text after ']' is not /PREFIX or :PORTS";
        std::string_view prefix = rest.empty() ? rest : rest.substr(1);
        const char *why = parse_block(AF_INET6, address, prefix, !rest.empty(), &block);
        if (why)
            return why;
    } else if (std::count(item.begin(), item.end(), ':') >= 2) {
        // A bare IPv6 block takes no ports: its last colon could be either.
        size_t slash = item.find('/');
        address = item.substr(0, slash);
        std::string_view prefix =
            slash == std::string_view::npos ? std::string_view{} : item.substr(slash + 1);
        const char *why = parse_block(AF_INET6, address, prefix, slash != std::string_view::npos, &block);
        if (why)
            return why;
    } else {
        size_t colon = item.find(':');
        std::string_view head = item.substr(0, colon);
        if (colon != std::string_view::npos) {
            ports = item.substr(colon + 1);
            has_ports = true;
        }
        // Sets are looked up before the character check below, which would refuse their letters.
        // "private/8" is no set name and ends up refused there.
        if (const named_set *set = find_set(head)) {
            if (has_ports) {
                const char *why = parse_ports(ports, &block);
                if (why)
                    return why;
            }
            for (size_t i = 0; i < set->count; i++) {
                const named_block &nb = set->blocks[i];
                // Each member starts from a copy holding the item's ports, so "private:22" appends
                // four blocks, each covering port 22 alone.
                vn_dest_block b = block;
                const char *why = parse_block(nb.family, nb.address, {}, false, &b);
                if (why)
                    return why;
                // Parsed without a prefix, the address counts as a single host, and the table's
                // prefix is set afterwards. The stray-bit check therefore does not cover the
                // table: its addresses must have no bits set past their prefix.
                b.prefix = nb.prefix;
                out.push_back(b);
            }
            return nullptr;
        }
        // Caught here, a mistyped set name gets a reason that lists the valid names instead of
        // "not an IPv4 address".
        if (head.find_first_not_of("0123456789./") != std::string_view::npos)
            return "not an address, a block or a named set (loopback, private, link-local, multicast, "
                   "unspecified, cgnat)";
        size_t slash = head.find('/');
        std::string_view prefix =
            slash == std::string_view::npos ? std::string_view{} : head.substr(slash + 1);
        const char *why =
            parse_block(AF_INET, head.substr(0, slash), prefix, slash != std::string_view::npos, &block);
        if (why)
            return why;
    }
    if (has_ports) {
        const char *why = parse_ports(ports, &block);
        if (why)
            return why;
    }
    out.push_back(block);
    return nullptr;
}

// Compares the whole bytes of the prefix first, then the leading bits of the next byte. `port` is
// in host byte order, like the stored range.
bool block_match(const vn_dest_block &b, int family, const uint8_t *addr, uint16_t port)
{
    if (b.family != family || port < b.port_lo || port > b.port_hi)
        return false;
    unsigned whole = b.prefix / 8u;
    if (memcmp(b.addr, addr, whole) != 0)
        return false;
    unsigned bits = b.prefix % 8u;
    // Returning here also keeps the read below inside the address: a /32 has whole = 4, one past
    // the last IPv4 byte.
    if (bits == 0)
        return true;
    auto m = static_cast<uint8_t>(0xff << (8 - bits));
    return (addr[whole] & m) == b.addr[whole];
}

} // namespace

size_t vn_dest_list_parse(const char *text, vn_dest_list *out, vn_dest_problem_fn on_problem, void *ctx)
{
    // This frees whatever `out` holds, so the caller must pass a zeroed or previously parsed list,
    // not uninitialised memory.
    vn_dest_list_clear(out);
    std::vector<vn_dest_block> blocks;
    size_t problems = 0;
    std::string_view rest(text);
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) {
            // A refused item does not stop the loop, so one pass reports every problem. Blocks
            // gather in the vector and reach `out` only if no item was refused.
            const char *why = parse_item(item, blocks);
            if (why) {
                problems++;
                // The string is a temporary: the callback must copy the item if it needs it after
                // returning.
                if (on_problem)
                    on_problem(ctx, std::string(item).c_str(), why);
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    // A list with only empty items returns 0 here and leaves `blocks` null.
    if (problems != 0 || blocks.empty())
        return problems;
    out->blocks = static_cast<vn_dest_block *>(malloc(blocks.size() * sizeof(vn_dest_block)));
    memcpy(out->blocks, blocks.data(), blocks.size() * sizeof(vn_dest_block));
    out->count = blocks.size();
    return 0;
}

// Resetting the fields makes a second clear harmless, since free accepts null.
void vn_dest_list_clear(vn_dest_list *list)
{
    free(list->blocks);
    list->blocks = nullptr;
    list->count = 0;
}

bool vn_dest_list_match(const vn_dest_list *list, const struct sockaddr *address)
{
    int family = address->sa_family;
    const uint8_t *addr = nullptr;
    uint16_t port = 0;
    if (family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        addr = reinterpret_cast<const uint8_t *>(&in->sin_addr);
        port = ntohs(in->sin_port);
    } else if (family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        addr = reinterpret_cast<const uint8_t *>(&in6->sin6_addr);
        port = ntohs(in6->sin6_port);
        if (is_mapped(addr)) {
            family = AF_INET;
            addr += 12;
        }
    } else {
        return false;
    }
    // One matching block is enough, so order does not affect the result; an empty list matches
    // nothing.
    for (size_t i = 0; i < list->count; i++)
        if (block_match(list->blocks[i], family, addr, port))
            return true;
    return false;
}
