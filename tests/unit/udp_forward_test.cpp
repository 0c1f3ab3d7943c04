// Splitting the server's UDP reply stream into frames by chunk lengths.
#include "wire/udp_frames.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A reply frame from an IPv4 sender on the server's dual-stack socket.
std::string frame_from(uint8_t last_octet, uint16_t port, const std::string &data)
{
    std::string f = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(0xff), char(0xff), 127, 0, 0, char(last_octet)};
    f += char(port >> 8);
    f += char(port & 0xff);
    return f + data;
}

struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<uint64_t> frames;
};

TEST(UdpReplyFrames, GroupsChunksOfOneWrite)
{
    const std::string small = frame_from(1, 53, "answer");
    const std::string big = frame_from(1, 53, std::string(3000, 'x')); // 3019 bytes
    // The server cut `big` at a chunk size of 1000: 1000, 1000, 1000, 19.
    std::vector<std::string> big_chunks = {big.substr(0, 1000), big.substr(1000, 1000),
                                           big.substr(2000, 1000), big.substr(3000)};
    const std::string raw_v6 = std::string(1, 6) + std::string(15, 0) + "\x01" + "\x00\x35" + "v6 reply";

    std::vector<Case> cases = {
        {"one small frame", {small}, {small.size()}},
        {"small frames back to back", {small, small, small}, {small.size(), small.size(), small.size()}},
        {"a frame across chunks", big_chunks, {big.size()}},
        {"a split frame between small ones",
         {small, big_chunks[0], big_chunks[1], big_chunks[2], big_chunks[3], small},
         {small.size(), big.size(), small.size()}},
        // Two full-sized frames of the same length: the second starts like a frame.
        {"equal full-sized frames", {big_chunks[0], big_chunks[0]}, {1000, 1000}},
        // Chunks below 256 bytes are never pieces of a longer write.
        {"short chunks", {raw_v6, raw_v6.substr(0, 10)}, {raw_v6.size(), 10}},
        // A longer chunk cannot continue a frame whose chunks were shorter.
        {"longer after shorter", {small, big_chunks[0]}, {small.size(), 1000}},
    };
    for (const Case &c : cases) {
        std::string data;
        std::vector<int32_t> lengths;
        for (const std::string &chunk : c.chunks) {
            data += chunk;
            lengths.push_back((int32_t)chunk.size());
        }
        std::vector<uint64_t> frames(lengths.size());
        int32_t n = vn_udp_reply_frames((const uint8_t *)data.data(), lengths.data(), (int32_t)lengths.size(),
                                        frames.data());
        frames.resize((size_t)n);
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

} // namespace
