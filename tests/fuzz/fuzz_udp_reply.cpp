// Client: reply frames of a tunnel's UDP relay, cut into frames from the
// chunk lengths of one decrypt call and parsed. Input: byte 0 is the number
// of chunks (at most 32), then one length byte per chunk (scaled by 8 so
// that chunks of a few hundred bytes occur), then the plaintext.
#include "support.h"

#include "wire/udp_frames.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vn_fuzz_reset();
    size_t count = data[0] % 33;
    if (size < 1 + count)
        return 0;
    const uint8_t *plain = data + 1 + count;
    size_t plain_len = size - 1 - count;
    std::vector<int32_t> lengths;
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        size_t len = 1 + size_t(data[1 + i]) * 8;
        if (total + len > plain_len)
            break;
        lengths.push_back(int32_t(len));
        total += len;
    }
    if (lengths.empty())
        return 0;
    std::vector<uint64_t> frames(lengths.size());
    int32_t n = vn_udp_reply_frames(plain, lengths.data(), int32_t(lengths.size()), frames.data());
    if (n < 0 || size_t(n) > lengths.size())
        __builtin_trap();
    uint64_t off = 0;
    for (int32_t i = 0; i < n; i++) {
        if (frames[size_t(i)] == 0 || off + frames[size_t(i)] > total)
            __builtin_trap();
        vn_udp_reply reply;
        if (vn_udp_reply_parse(std::span<const uint8_t>(plain + off, frames[size_t(i)]), reply) &&
            (reply.data.data() < plain + off ||
             reply.data.data() + reply.data.size() > plain + off + frames[size_t(i)]))
            __builtin_trap();
        off += frames[size_t(i)];
    }
    if (off != total)
        __builtin_trap();
    return 0;
}
