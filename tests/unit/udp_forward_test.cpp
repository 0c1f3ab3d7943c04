// Putting the server's UDP reply frames back together from the chunks of its
// stream: the reader on its own with chosen chunks, and the whole way from
// the project's encryptor through its decryptor, cut into TCP segments.
#include "crypto/stream_cipher.h"
#include "wire/udp_frames.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A reply frame from an IPv4 sender on the server's dual-stack socket.
std::string frame_from(uint8_t last_octet, uint16_t port, const std::string &data)
{
    std::string f(19, '\0');
    f[0] = 6;
    f[11] = static_cast<char>(0xff);
    f[12] = static_cast<char>(0xff);
    f[13] = 127;
    f[16] = static_cast<char>(last_octet);
    f[17] = static_cast<char>(port >> 8);
    f[18] = static_cast<char>(port & 0xff);
    return f + data;
}

// A reply frame from an IPv6 sender 2001:db8::`last`.
std::string frame_from_v6(uint8_t last, uint16_t port, const std::string &data)
{
    std::string f(19, '\0');
    f[0] = 6;
    f[1] = 0x20;
    f[2] = 0x01;
    f[3] = 0x0d;
    f[4] = static_cast<char>(0xb8);
    f[16] = static_cast<char>(last);
    f[17] = static_cast<char>(port >> 8);
    f[18] = static_cast<char>(port & 0xff);
    return f + data;
}

void collect(void *ctx, const uint8_t *frame, size_t len)
{
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(reinterpret_cast<const char *>(frame), len);
}

std::vector<uint16_t> sizes_of(const vn_udp_reply_reader &r)
{
    return {r.sizes, r.sizes + r.size_count};
}

// Cuts `frame` into chunks of `size` with a shorter or equal last one, as the
// server's encryptor cuts one write.
std::vector<std::string> cut(const std::string &frame, size_t size)
{
    std::vector<std::string> chunks;
    for (size_t at = 0; at < frame.size(); at += size)
        chunks.push_back(frame.substr(at, size));
    return chunks;
}

TEST(UdpReplyReader, ChunkSizesFollowTheServersPolicy)
{
    vn_udp_reply_reader r{};
    vn_udp_reply_reader_init(&r, 1460, 300);
    std::vector<uint16_t> sizes = sizes_of(r);
    // The first write's size and its growth by one segment a write...
    for (uint16_t s : {1105, 2526, 3947, 15315, 16383})
        EXPECT_TRUE(std::binary_search(sizes.begin(), sizes.end(), s)) << s;
    // ... and the size after an idle spell with its growth.
    for (uint16_t s : {1421, 2842, 14210})
        EXPECT_TRUE(std::binary_search(sizes.begin(), sizes.end(), s)) << s;
    EXPECT_FALSE(std::binary_search(sizes.begin(), sizes.end(), uint16_t(1200)));
    EXPECT_EQ(sizes.back(), 16383);
    vn_udp_reply_reader_free(&r);

    // A loopback-sized segment starts above the growth limit and stays there.
    vn_udp_reply_reader_init(&r, 65483, 256);
    EXPECT_EQ(sizes_of(r), (std::vector<uint16_t>{65483 - 55 - 256, 65483 - 39}));
    vn_udp_reply_reader_free(&r);
}

struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<std::string> frames; // delivered, in order
};

TEST(UdpReplyReader, FramesStartOnlyWhereAWriteBegins)
{
    vn_udp_reply_reader r{};
    vn_udp_reply_reader_init(&r, 1460, 300);
    const size_t S = 1105; // a size the server may use
    const std::string small = frame_from(1, 53, "answer");
    const std::string other = frame_from(2, 53, "second answer");
    const std::string big = frame_from(1, 53, std::string(2 * S + 100, 'x'));
    const std::string exact = frame_from(1, 53, std::string(S - 19, 'e')); // one whole chunk
    std::string tail_like_frame = frame_from(1, 53, std::string(S - 19, 'y')) + frame_from(9, 99, "forged");
    const std::string longer = frame_from(3, 53, std::string(1200 - 19, 'l')); // not a size the server uses

    std::vector<Case> cases = {
        {"small frames back to back", {small, other, small}, {small, other, small}},
        {"a frame across chunks", cut(big, S), {big}},
        {"a frame across chunks between small ones",
         {small, cut(big, S)[0], cut(big, S)[1], cut(big, S)[2], other},
         {small, big, other}},
        // One whole chunk may end its frame or not: a longer chunk next proves it ended.
        {"whole chunk, then a longer one", {exact, longer}, {exact, longer}},
        // A shorter chunk next that starts like a frame may be a new frame or
        // the tail: both go, and the next write is read as usual.
        {"whole chunk, then a frame", {exact, small, other}, {other}},
        {"a tail that looks like a frame",
         {cut(tail_like_frame, S)[0], cut(tail_like_frame, S)[1], small},
         {small}},
        // Equal chunks after the dropped one may still be its write.
        {"whole chunks dropped to the end of their write", {exact, exact, exact, small, other}, {other}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        for (const std::string &chunk : c.chunks)
            vn_udp_reply_reader_push(&r, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(),
                                     collect, &got);
        EXPECT_EQ(got, c.frames) << c.name;
        // Each case leaves the reader between writes.
        EXPECT_EQ(r.chunk, 0u) << c.name;
        EXPECT_EQ(r.dropping, 0u) << c.name;
    }
    vn_udp_reply_reader_free(&r);
}

// The server's side of a UDP tunnel and the client's reader: the reply 0x00,
// then reply frames, each one write of the server's encryptor; the stream
// reaches the client's decryptor in TCP segments of 1460 bytes.
class ReplyStream : public testing::Test
{
  protected:
    void SetUp() override
    {
        server_ = vn_stream_cipher_new("reply stream key", 1460);
        client_ = vn_stream_cipher_new("reply stream key", 1460);
        const uint8_t ok = 0;
        write(&ok, 1);
    }
    void TearDown() override
    {
        vn_udp_reply_reader_free(&reader_);
        vn_stream_cipher_free(server_);
        vn_stream_cipher_free(client_);
    }
    // The chunk size of the server's next write.
    size_t next_size() const { return server_->chunk_size; }
    void write(const std::string &frame)
    {
        write(reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
    }
    void write(const uint8_t *data, size_t len)
    {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        ASSERT_EQ(vn_stream_cipher_encrypt(server_, data, len, &out, &out_len), 0);
        wire_.append(reinterpret_cast<const char *>(out), out_len);
        free(out);
    }
    // Hands everything written so far to the client in segments.
    std::vector<std::string> receive()
    {
        std::vector<std::string> frames;
        for (size_t at = 0; at < wire_.size(); at += 1460) {
            std::string segment = wire_.substr(at, 1460);
            uint8_t *plain = nullptr;
            uint64_t plain_len = 0;
            int32_t count = 0;
            int32_t *lengths = nullptr;
            vn_encrypt_result r =
                vn_stream_cipher_decrypt(client_, reinterpret_cast<const uint8_t *>(segment.data()),
                                         segment.size(), &plain, &plain_len, &count, &lengths);
            EXPECT_NE(r, VN_ENCRYPT_RESULT_FAILED);
            uint64_t off = 0;
            for (int32_t i = 0; i < count; i++) {
                auto n = static_cast<size_t>(lengths[i]);
                if (!started_) {
                    // The reply: a write of its own, the first chunk.
                    EXPECT_EQ(n, 1u);
                    started_ = true;
                    vn_udp_reply_reader_init(&reader_, 1460, client_->first_padding);
                } else {
                    vn_udp_reply_reader_push(&reader_, plain + off, n, collect, &frames);
                }
                off += n;
            }
            free(plain);
            free(lengths);
        }
        wire_.clear();
        return frames;
    }

    vn_stream_cipher *server_ = nullptr;
    vn_stream_cipher *client_ = nullptr;
    vn_udp_reply_reader reader_{};
    std::string wire_;
    bool started_ = false;
};

TEST_F(ReplyStream, LongReplyArrivesWholeAcrossSegments)
{
    // (a) 4000 bytes over more than one chunk and segment.
    ASSERT_LT(next_size(), 4000u);
    std::string reply = frame_from(1, 53, std::string(4000 - 19, 'a'));
    write(reply);
    EXPECT_EQ(receive(), std::vector<std::string>{reply});
    EXPECT_EQ(client_->first_padding, server_->first_padding);
}

TEST_F(ReplyStream, TailOfHeaderBytesNeverBecomesADatagramOfItsOwn)
{
    // (b) a reply of 0x04 bytes, whose tail reads like "from 4.4.4.4:1028",
    // and (c) one whose bytes at a chunk boundary read like a reply from
    // ::ffff:6.6.6.6 port 666. Neither tail reaches the program as a datagram
    // from that sender: a tail that starts like a frame cannot be told from a
    // frame behind a reply of whole chunks, so the reply is dropped.
    std::string fours = frame_from(1, 53, std::string(4000 - 19, '\x04'));
    write(fours);
    size_t at = next_size();
    std::string forged = frame_from(1, 53, std::string(at - 19, 'c'));
    forged +=
        std::string("\x06\0\0\0\0\0\0\0\0\0\0\xff\xff\x06\x06\x06\x06\x02\x9a", 19) + "rest of the reply";
    write(forged);
    std::string after = frame_from(2, 53, "next reply");
    write(after);
    EXPECT_EQ(receive(), std::vector<std::string>{after});
}

TEST_F(ReplyStream, RepliesFromTwoSendersStayApart)
{
    // (d) 319 and 119 bytes from different IPv6 senders, in one segment.
    std::string first = frame_from_v6(1, 443, std::string(319 - 19, 'f'));
    std::string second = frame_from_v6(2, 443, std::string(119 - 19, 's'));
    write(first);
    write(second);
    EXPECT_EQ(receive(), (std::vector<std::string>{first, second}));
}

TEST_F(ReplyStream, ReplyOfWholeChunksIsHeldUntilTheNextWriteShowsItsEnd)
{
    std::string whole = frame_from(1, 53, std::string(next_size() - 19, 'w'));
    write(whole);
    EXPECT_TRUE(receive().empty()); // it may go on
    // The next write's chunks are longer: the held reply was whole.
    std::string big = frame_from(2, 53, std::string(3 * next_size(), 'b'));
    write(big);
    EXPECT_EQ(receive(), (std::vector<std::string>{whole, big}));
}

TEST_F(ReplyStream, EveryChunkSizeTheServerUsesIsKnownToTheReader)
{
    // Writes long enough to show their chunk size, through growth, the cap
    // and an idle spell (the server's clock set back instead of waited for).
    std::vector<std::string> sent;
    for (int i = 0; i < 16; i++) {
        if (i == 12)
            server_->last_write = time(nullptr) - 31;
        std::string frame = frame_from(1, 53, std::string(next_size() + 500, static_cast<char>('A' + i)));
        sent.push_back(frame);
        write(frame);
        EXPECT_EQ(receive(), std::vector<std::string>{frame}) << "write " << i;
    }
}

} // namespace
