// Server: the plaintext decoders behind the AEAD, for a peer that holds the
// key or for a bug that lets bytes through: the tunnel's request header, a UDP
// relay frame and a QUIC init request. Input: byte 0 picks the decoder, the
// rest is its plaintext. Every decoded field must lie inside the input, and
// no decoded host may hold a NUL byte.
#include "support.h"

#include "wire/quic_init.h"
#include "wire/request.h"
#include "wire/udp_frames.h"

#include <cstring>

static void inside(const void *p, size_t n, const uint8_t *data, size_t size)
{
    const auto *b = static_cast<const uint8_t *>(p);
    if (n > 0 && (b < data || b + n > data + size))
        __builtin_trap();
    if (n > 0 && memchr(p, 0, n) != nullptr)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vn_fuzz_reset();
    const uint8_t *plain = data + 1;
    size_t len = size - 1;
    switch (data[0] % 3) {
    case 0: {
        vn_request r;
        if (vn_request_decode(plain, len, &r) == VN_REQUEST_OK && r.host_len > 0)
            inside(r.host, r.host_len, plain, len);
        break;
    }
    case 1: {
        vn_udp_relay_frame f;
        if (vn_udp_frame_decode(plain, len, &f) == VN_UDP_FRAME_OK && f.host != nullptr)
            inside(f.host, f.host_len, plain, len);
        break;
    }
    case 2: {
        vn_quic_init q;
        if (vn_quic_init_decode(std::span<const uint8_t>(plain, len), q) == VN_QUIC_INIT_OK)
            inside(q.host.data(), q.host.size(), plain, len);
        break;
    }
    }
    return 0;
}
