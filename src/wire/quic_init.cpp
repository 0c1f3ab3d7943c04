// Init datagrams of the QUIC proxy.
#include "wire/quic_init.h"

#include <cstdlib>
#include <cstring>

#include "crypto/datagram.h"

bool vn_quic_init_request(std::string_view user, std::string_view host, uint16_t port,
                          std::span<const uint8_t> payload, std::vector<uint8_t> &out)
{
    out.clear();
    // Each length travels in a single byte. A 256-byte host would be written as length 0, and the
    // decoder would then take its first bytes for the port.
    if (user.size() > 255 || host.empty() || host.size() > 255)
        return false;
    out.reserve(5 + user.size() + host.size() + payload.size());
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    // High byte first: port 443 goes out as 1, 187.
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

bool vn_quic_init_datagram(const char *psk, std::string_view user, std::string_view host, uint16_t port,
                           std::span<const uint8_t> payload, std::vector<uint8_t> &out)
{
    std::vector<uint8_t> request;
    // Emptied before anything can fail, so both failure returns leave it empty. For the same
    // reason `payload` must not be a view into `out`.
    out.clear();
    if (!vn_quic_init_request(user, host, port, payload, request))
        return false;
    uint8_t *sealed = nullptr;
    uint64_t sealed_len = 0;
    if (vn_datagram_encrypt(psk, request.data(), request.size(), &sealed, &sealed_len) != 0)
        return false;
    out.assign(sealed, sealed + sealed_len);
    free(sealed);
    return true;
}

vn_quic_init_result vn_quic_init_decode(std::span<const uint8_t> plain, vn_quic_init &out)
{
    out = vn_quic_init{};
    size_t n = plain.size();
    if (n == 0 || plain[0] != 1)
        return VN_QUIC_INIT_BAD_COMMAND;
    // A lone command byte has no user length to read, so `u` stays 0 and the `n < 2` test below
    // refuses it. The tests there run left to right, and `n < u + 3` must come before `plain[2 +
    // u]` is read.
    size_t u = n >= 2 ? plain[1] : 0;
    // A host with a NUL byte would be resolved as a shorter name than the one sent.
    if (n < 2 || n < u + 3 || n < u + 3 + plain[2 + u] ||
        memchr(plain.data() + 3 + u, 0, plain[2 + u]) != nullptr)
        return VN_QUIC_INIT_TRUNCATED;
    size_t h = plain[2 + u];
    if (n < u + h + 5)
        return VN_QUIC_INIT_NO_PORT;
    const auto *text = reinterpret_cast<const char *>(plain.data());
    // Both are logged, and no name holds a control character.
    for (size_t i = 2; i < 3 + u + h; i++) {
        // A length is not text: a host of 11 bytes has length byte 0x0b, which the test below
        // would refuse as a control character.
        if (i == 2 + u)
            continue; // the host's length byte
        if (plain[i] < 0x20 || plain[i] == 0x7f)
            return VN_QUIC_INIT_BAD_TEXT;
    }
    // Set only after every check has passed, so any other result leaves `out` empty. With u = 2
    // and h = 3 the user is at 2, the host at 5, the port at 8 and the payload at 10.
    out.user = std::string_view(text + 2, u);
    out.host = std::string_view(text + 3 + u, h);
    out.port = static_cast<uint16_t>(plain[3 + u + h] << 8 | plain[4 + u + h]);
    out.payload = plain.subspan(u + h + 5);
    return VN_QUIC_INIT_OK;
}
