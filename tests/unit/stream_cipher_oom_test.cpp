// Encrypted stream when memory runs out while the decryptor grows its list of
// chunk lengths. This program is linked with realloc wrapped
// (tests/CMakeLists.txt), so a test can make exactly that growth fail.
#include "crypto/stream_cipher.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

// The size the chunk-length list asks for when it doubles from 1024 entries.
static size_t fail_realloc_of = 0;

// The names the linker's --wrap=realloc gives the real and the test's realloc.
extern "C" void *__real_realloc(void *ptr, size_t size); // NOLINT(bugprone-reserved-identifier)
extern "C" void *__wrap_realloc(void *ptr, size_t size)  // NOLINT(bugprone-reserved-identifier)
{
    if (fail_realloc_of != 0 && size == fail_realloc_of)
        return nullptr;
    return __real_realloc(ptr, size);
}

namespace
{

// One-byte writes: each is a chunk of its own.
std::vector<uint8_t> stream_of_chunks(int chunks)
{
    vn_stream_cipher *writer = vn_stream_cipher_new("oom-psk", 1460);
    std::vector<uint8_t> wire;
    for (int i = 0; i < chunks; i++) {
        uint8_t byte = static_cast<uint8_t>(i);
        uint8_t *out = nullptr;
        uint64_t len = 0;
        EXPECT_EQ(vn_stream_cipher_encrypt(writer, &byte, 1, &out, &len), 0);
        wire.insert(wire.end(), out, out + len);
        free(out);
    }
    vn_stream_cipher_free(writer);
    return wire;
}

TEST(StreamCipherOutOfMemory, GrowingTheChunkListFailsTheStreamWithoutLeaking)
{
    std::vector<uint8_t> wire = stream_of_chunks(1025);
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "growth fails" : "growth succeeds");
        fail_realloc_of = fail ? 2048 * sizeof(int32_t) : 0;
        vn_stream_cipher *reader = vn_stream_cipher_new("oom-psk", 1460);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        int32_t count = 0;
        int32_t *lengths = nullptr;
        vn_encrypt_result r =
            vn_stream_cipher_decrypt(reader, wire.data(), wire.size(), &out, &out_len, &count, &lengths);
        fail_realloc_of = 0;
        if (fail) {
            EXPECT_EQ(r, VN_ENCRYPT_RESULT_FAILED);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(lengths, nullptr);
        } else {
            EXPECT_EQ(r, VN_ENCRYPT_RESULT_OK);
            EXPECT_EQ(out_len, 1025u);
            ASSERT_EQ(count, 1025);
            EXPECT_EQ(lengths[1024], 1);
        }
        free(out);
        free(lengths);
        vn_stream_cipher_free(reader);
    }
}

} // namespace
