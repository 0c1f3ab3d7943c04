// SOCKS5 (RFC 1928, with no authentication or RFC 1929 user/password) as
// I/O-free parsing and building: the method greeting, the user/password
// sub-negotiation, the request, the reply and the UDP datagram header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

enum vn_socks5_result : int {
    VN_SOCKS5_OK = 0,
    VN_SOCKS5_NEED_MORE = -1, // input ends inside the message; nothing consumed
    VN_SOCKS5_FAIL = -2,      // not SOCKS5: close without a reply
    VN_SOCKS5_REFUSE = -3,    // well-formed but refused: send the reply code given, then close
};

enum vn_socks5_cmd : uint8_t {
    VN_SOCKS5_CMD_CONNECT = 1,
    VN_SOCKS5_CMD_BIND = 2,
    VN_SOCKS5_CMD_UDP_ASSOCIATE = 3,
};

enum vn_socks5_atyp : uint8_t {
    VN_SOCKS5_ATYP_IPV4 = 1,
    VN_SOCKS5_ATYP_DOMAIN = 3,
    VN_SOCKS5_ATYP_IPV6 = 4,
};

// Reply codes (REP).
enum vn_socks5_rep : uint8_t {
    VN_SOCKS5_REP_SUCCEEDED = 0,
    VN_SOCKS5_REP_GENERAL_FAILURE = 1,
    VN_SOCKS5_REP_NOT_ALLOWED = 2,
    VN_SOCKS5_REP_NETWORK_UNREACHABLE = 3,
    VN_SOCKS5_REP_HOST_UNREACHABLE = 4,
    VN_SOCKS5_REP_CONNECTION_REFUSED = 5,
    VN_SOCKS5_REP_TTL_EXPIRED = 6,
    VN_SOCKS5_REP_COMMAND_NOT_SUPPORTED = 7,
    VN_SOCKS5_REP_ADDRESS_NOT_SUPPORTED = 8,
};

// A destination as a SOCKS5 message carries it.
struct vn_socks5_target {
    vn_socks5_atyp atyp;
    uint8_t addr[16]; // IPv4 (4 bytes) or IPv6 (16 bytes), network byte order
    char host[256];   // the name (ATYP 3) or the address as text (ATYP 1, 4); NUL-terminated
    uint16_t port;    // host byte order
};

// Longest reply and longest UDP header for an address (not a name): 4 + 16 + 2.
constexpr size_t VN_SOCKS5_REPLY_MAX = 22;

// The method greeting (VER NMETHODS METHODS). On OK, `*consumed` is its length
// and `*no_auth` tells whether method 0 (no authentication) was offered.
[[nodiscard]] int vn_socks5_parse_greeting(const uint8_t *data, size_t len, size_t *consumed, bool *no_auth);

// Method numbers of the greeting.
constexpr uint8_t VN_SOCKS5_METHOD_NONE = 0;
constexpr uint8_t VN_SOCKS5_METHOD_USER_PASSWORD = 2;
constexpr uint8_t VN_SOCKS5_METHOD_UNACCEPTABLE = 0xFF;

// True when a greeting that parsed OK offers `method`.
[[nodiscard]] bool vn_socks5_greeting_offers(const uint8_t *data, size_t len, uint8_t method);

// The user/password request of RFC 1929 (VER=1 ULEN UNAME PLEN PASSWD). On OK,
// `*consumed` is its length and the views point into `data`. FAIL for another
// version or an empty user name.
[[nodiscard]] int vn_socks5_parse_user_password(const uint8_t *data, size_t len, size_t *consumed,
                                                const char **user, size_t *user_len, const char **password,
                                                size_t *password_len);

// The request (VER CMD RSV ATYP DST.ADDR DST.PORT). On OK, `*consumed` is its
// length and `cmd`, `target` are set. REFUSE sets `*rep` (unsupported command
// or address type); the command is checked by the caller.
[[nodiscard]] int vn_socks5_parse_request(const uint8_t *data, size_t len, size_t *consumed, uint8_t *cmd,
                                          vn_socks5_target *target, uint8_t *rep);

// A reply with code `rep` and the bound address `bound` (null: 0.0.0.0:0).
// IPv4-mapped IPv6 addresses are written as IPv4. Returns its length.
size_t vn_socks5_build_reply(uint8_t out[VN_SOCKS5_REPLY_MAX], uint8_t rep, const sockaddr *bound);

// The header of a UDP ASSOCIATE datagram (RSV RSV FRAG ATYP DST.ADDR DST.PORT).
// OK sets `target` and `*header_len`; FAIL for a truncated header, an unknown
// address type or a fragment (FRAG != 0: fragments are not supported).
[[nodiscard]] int vn_socks5_parse_udp_header(const uint8_t *data, size_t len, vn_socks5_target *target,
                                             size_t *header_len);

// The UDP header for a datagram from `addr` (IPv4, IPv6 or raw bytes):
// writes RSV RSV FRAG ATYP ADDR PORT and returns its length (10 or 22).
// An IPv4-mapped IPv6 address is written as IPv4.
size_t vn_socks5_build_udp_header(uint8_t out[VN_SOCKS5_REPLY_MAX], bool ipv6, const uint8_t *addr,
                                  uint16_t port);

// The SOCKS5 reply code for a server error reply code (the one-byte code of
// the tunnel's error reply).
uint8_t vn_socks5_rep_from_server_error(uint8_t code);
