// The server's destination rules: `deny-destinations` and
// `allow-destinations` as written in the file. Input: byte 0 and 1 pick a
// split of the rest into the deny text and the allow text, the last 18
// bytes (when there are that many) an IPv6 address and port to judge, also
// as the IPv4 address in its last four bytes. A list is refused whole or
// parsed whole, and judging never reads past a block.
#include "support.h"

#include "guard/destination_rules.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

static void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_reset();
    if (size < 2)
        return 0;
    size_t body = size - 2;
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    bool judge = body >= 18;
    if (judge) {
        const uint8_t *a = data + size - 18;
        v6.sin6_family = AF_INET6;
        memcpy(&v6.sin6_addr, a, 16);
        memcpy(&v6.sin6_port, a + 16, 2);
        v4.sin_family = AF_INET;
        memcpy(&v4.sin_addr, a + 12, 4);
        v4.sin_port = v6.sin6_port;
        body -= 18;
    }
    size_t split = body == 0 ? 0 : (static_cast<size_t>(data[0]) << 8 | data[1]) % (body + 1);
    std::string deny(reinterpret_cast<const char *>(data + 2), split);
    std::string allow(reinterpret_cast<const char *>(data + 2 + split), body - split);

    vn_dest_rules rules{};
    size_t deny_bad = vn_dest_list_parse(deny.c_str(), &rules.deny, nullptr, nullptr);
    size_t allow_bad = vn_dest_list_parse(allow.c_str(), &rules.allow, nullptr, nullptr);
    check(deny_bad == 0 || rules.deny.count == 0);
    check(allow_bad == 0 || rules.allow.count == 0);
    for (size_t i = 0; i < rules.deny.count; i++) {
        const vn_dest_block &b = rules.deny.blocks[i];
        check(b.prefix <= (b.family == AF_INET ? 32 : 128) && b.port_lo <= b.port_hi);
    }
    if (judge) {
        bool refused6 = vn_dest_rules_refuse(&rules, reinterpret_cast<const sockaddr *>(&v6));
        bool refused4 = vn_dest_rules_refuse(&rules, reinterpret_cast<const sockaddr *>(&v4));
        // Denying nothing refuses nothing, whatever the address.
        if (rules.deny.count == 0)
            check(!refused6 && !refused4);
    }
    vn_dest_list_clear(&rules.deny);
    vn_dest_list_clear(&rules.allow);
    return 0;
}
