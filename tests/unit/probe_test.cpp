// The judgement of a connection's first read when refusals are handed over:
// what no client's first write can look like.
#include "crypto/stream_cipher.h"
#include "tunnel/probe.h"

#include <cstdlib>
#include <gtest/gtest.h>

// The threshold is the smallest first write the stream encoder makes: the
// shortest request (3 bytes) under the least padding a first chunk gets.
TEST(ProbeFirstRead, ThresholdIsTheSmallestFirstMessageTheEncoderWrites)
{
    vn_stream_cipher *writer = vn_stream_cipher_new("a key", 1460);
    ASSERT_NE(writer, nullptr);
    writer->first_padding = 256;
    const uint8_t ping[3] = {1, 0, 0};
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    ASSERT_EQ(vn_stream_cipher_encrypt(writer, ping, sizeof ping, &out, &out_len), 0);
    EXPECT_EQ(out_len, VN_PROBE_MIN_FIRST_MESSAGE);
    free(out);
    vn_stream_cipher_free(writer);
}

TEST(ProbeFirstRead, ShortForeignOrUnfinishedReadsAreNoClients)
{
    const struct {
        vn_obfs_result result;
        uint64_t stream_len;
        bool may_be_client;
    } cases[] = {
        {VN_OBFS_PASS, 0, false},
        {VN_OBFS_PASS, VN_PROBE_MIN_FIRST_MESSAGE - 1, false},
        {VN_OBFS_PASS, VN_PROBE_MIN_FIRST_MESSAGE, true},
        {VN_OBFS_PASS, 65536, true},
        // An HTTP header with too little behind it, or a whole ClientHello's ticket.
        {VN_OBFS_OK, 0, false},
        {VN_OBFS_OK, VN_PROBE_MIN_FIRST_MESSAGE - 1, false},
        {VN_OBFS_OK, VN_PROBE_MIN_FIRST_MESSAGE, true},
        // Not the protocol, or a ClientHello cut short: whatever their length.
        {VN_OBFS_FOREIGN, 10000, false},
        {VN_OBFS_NEED_MORE, 10000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vn_probe_first_read_may_be_client(c.result, c.stream_len), c.may_be_client)
            << "result " << c.result << ", " << c.stream_len << " stream bytes";
}
