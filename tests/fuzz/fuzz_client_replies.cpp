// Client: what a server (or anyone who learnt the key) sends back on a
// tunnel, decrypted by the client's tunnel state, and the reply at the front
// of a request's plaintext. Input: byte 0 picks the read size (see
// vn_fuzz_pieces), the rest is the server's stream.
#include "support.h"

#include "wire/request.h"
#include "wire/tunnel_stream.h"

#include <cstring>
#include <vector>

namespace
{
struct collected {
    std::vector<uint8_t> plain;
    int eofs = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vn_fuzz_reset();
    vn_client_tunnel *tunnel = vn_client_tunnel_new(VN_FUZZ_PSK, 1460);
    collected got;
    vn_client_stream_sink sink{&got,
                               [](void *c, const uint8_t *d, uint64_t l) {
                                   auto *g = static_cast<collected *>(c);
                                   g->plain.insert(g->plain.end(), d, d + l);
                               },
                               [](void *c) { static_cast<collected *>(c)->eofs++; }};
    const uint8_t *at = data + 1;
    for (size_t piece : vn_fuzz_pieces(data[0], size - 1)) {
        if (vn_client_tunnel_feed(tunnel, at, piece, &sink) != 0)
            break;
        at += piece;
    }
    vn_client_tunnel_free(tunnel);

    // The reply decoder sees the plaintext as the request's owner does.
    vn_client_reply reply;
    vn_client_reply_result r = vn_client_decode_reply(got.plain.data(), got.plain.size(), &reply);
    if (r == VN_CLIENT_REPLY_OK &&
        (reply.size > got.plain.size() ||
         (reply.type == VN_REPLY_ERROR && strlen(reply.message) > reply.message_len)))
        __builtin_trap();
    return 0;
}
