// Client: reply frames of a tunnel's UDP relay, put together from chunks by
// the reply reader and parsed. Input: byte 0 is the number of chunks (at most
// 32), bytes 1-2 the server's segment size, byte 3 its first padding (plus
// 256), then one length byte per chunk (scaled by 8 so that chunks of a few
// hundred bytes occur), then the plaintext.
#include "support.h"

#include "wire/udp_frames.h"

#include <vector>

namespace
{
struct Seen {
    uint64_t bytes = 0;
};

void check_frame(void *ctx, const uint8_t *frame, size_t len)
{
    if (len == 0 || len > VN_UDP_REPLY_FRAME_MAX)
        __builtin_trap();
    static_cast<Seen *>(ctx)->bytes += len;
    vn_udp_reply reply;
    if (vn_udp_reply_parse(std::span<const uint8_t>(frame, len), reply) &&
        (reply.data.data() < frame || reply.data.data() + reply.data.size() > frame + len))
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    vn_fuzz_reset();
    size_t count = data[0] % 33;
    auto segment = static_cast<uint16_t>(data[1] << 8 | data[2]);
    auto padding = static_cast<uint16_t>(256 + data[3]);
    if (size < 4 + count)
        return 0;
    const uint8_t *plain = data + 4 + count;
    size_t plain_len = size - 4 - count;
    vn_udp_reply_reader reader{};
    vn_udp_reply_reader_init(&reader, segment, padding);
    Seen seen;
    uint64_t total = 0;
    for (size_t i = 0; i < count; i++) {
        size_t len = 1 + size_t(data[4 + i]) * 8;
        if (total + len > plain_len)
            break;
        vn_udp_reply_reader_push(&reader, plain + total, len, check_frame, &seen);
        total += len;
    }
    // Frames are whole chunks put together: never more bytes than went in.
    if (seen.bytes > total)
        __builtin_trap();
    vn_udp_reply_reader_free(&reader);
    return 0;
}
