// Client: SOCKS5 messages from local programs (greeting, request, UDP
// datagram header). Input: byte 0 picks the message kind, the rest is the
// message as read.
#include "support.h"

#include "client/socks5.h"

#include <cstring>

// A parsed name is NUL-terminated inside its field and was in the input.
static void check_target(const vn_socks5_target &target)
{
    if (memchr(target.host, 0, sizeof target.host) == nullptr)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vn_fuzz_reset();
    const uint8_t *msg = data + 1;
    size_t len = size - 1;
    size_t consumed = 0;
    vn_socks5_target target;
    switch (data[0] % 3) {
    case 0: {
        bool no_auth = false;
        if (vn_socks5_parse_greeting(msg, len, &consumed, &no_auth) == VN_SOCKS5_OK && consumed > len)
            __builtin_trap();
        break;
    }
    case 1: {
        uint8_t cmd = 0, rep = 0;
        if (vn_socks5_parse_request(msg, len, &consumed, &cmd, &target, &rep) == VN_SOCKS5_OK) {
            if (consumed > len)
                __builtin_trap();
            check_target(target);
        }
        break;
    }
    case 2:
        if (vn_socks5_parse_udp_header(msg, len, &target, &consumed) == VN_SOCKS5_OK) {
            if (consumed > len)
                __builtin_trap();
            check_target(target);
        }
        break;
    }
    return 0;
}
