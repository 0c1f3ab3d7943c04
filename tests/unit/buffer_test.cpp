// Byte buffers: exact-fit growth, front consumption, shrinking, reference-counted blocks.
#include "common/buffer.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>

namespace
{

std::string contents(const vn_buffer *buffer)
{
    return std::string(reinterpret_cast<char *>(buffer->data), buffer->size);
}

void append(vn_buffer *buffer, const char *text)
{
    vn_buffer_append(buffer, reinterpret_cast<const uint8_t *>(text), strlen(text));
}

TEST(Buffer, AppendGrowsToExactFit)
{
    vn_buffer *buffer = vn_buffer_new(4);
    append(buffer, "abc");
    EXPECT_EQ(buffer->capacity, 4u);
    append(buffer, "defg");
    EXPECT_EQ(buffer->capacity, 7u);
    append(buffer, "h");
    EXPECT_EQ(buffer->capacity, 8u);
    EXPECT_EQ(contents(buffer), "abcdefgh");
    vn_buffer_free(buffer);
}

TEST(Buffer, ConsumeMovesTailToFrontOrEmpties)
{
    vn_buffer *buffer = vn_buffer_new(16);
    append(buffer, "0123456789");
    vn_buffer_consume(buffer, 3);
    EXPECT_EQ(contents(buffer), "3456789");
    EXPECT_EQ(buffer->capacity, 16u);
    vn_buffer_consume(buffer, 0);
    EXPECT_EQ(contents(buffer), "3456789");
    vn_buffer_consume(buffer, 7);
    EXPECT_EQ(buffer->size, 0u);
    EXPECT_EQ(buffer->capacity, 16u);
    append(buffer, "x");
    EXPECT_EQ(contents(buffer), "x");
    vn_buffer_free(buffer);
}

TEST(Buffer, ExtendThenShrinkToWrittenSize)
{
    vn_buffer *buffer = vn_buffer_new(2);
    append(buffer, "ab");
    uint8_t *fresh = vn_buffer_extend(buffer, 5);
    EXPECT_EQ(fresh, buffer->data + 2);
    memcpy(fresh, "cdefg", 5);
    EXPECT_EQ(buffer->capacity, 7u);
    vn_buffer_clear(buffer);
    EXPECT_EQ(buffer->size, 0u);
    vn_buffer_shrink_to_fit(buffer); // empty: storage and capacity stay
    EXPECT_EQ(buffer->capacity, 7u);
    memcpy(vn_buffer_extend(buffer, 3), "xyz", 3);
    vn_buffer_shrink_to_fit(buffer);
    EXPECT_EQ(buffer->capacity, 3u);
    EXPECT_EQ(contents(buffer), "xyz");

    // Taking the storage over: the caller frees it with free().
    uint8_t *taken = buffer->data;
    vn_buffer_free_shell(buffer);
    EXPECT_EQ(memcmp(taken, "xyz", 3), 0);
    free(taken);
}

// A read's worth of relayed bytes is a block of a few hundred KiB: once the
// allocator is tuned it comes from the heap, not from a mapping of its own.
TEST(Buffer, LargeBlocksStayInTheHeapOnceTuned)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator keeps no such counts";
#endif
    vn_buffer_tune_allocator();
    size_t mapped = mallinfo2().hblks;
    for (uint64_t size : {256u << 10, 1u << 20, 3u << 20}) {
        vn_buffer *block = vn_buffer_new(size);
        memset(block->data, 1, size);
        block->size = size / 3;
        vn_buffer_shrink_to_fit(block);
        EXPECT_EQ(mallinfo2().hblks, mapped) << size << " bytes were mapped on their own";
        vn_buffer_free(block);
    }
}

TEST(Bytes, LastReleaseFreesAndFreeShellLeavesData)
{
    // ASan reports a leak or double free if either frees the wrong thing.
    auto *data = static_cast<uint8_t *>(malloc(8));
    vn_bytes *bytes = vn_bytes_take(data, 8);
    EXPECT_EQ(bytes->owned, 1);
    EXPECT_EQ(bytes->refcount, 1u);
    EXPECT_EQ(bytes->length, 8u);
    bytes->refcount++;
    vn_bytes_release(bytes);
    EXPECT_EQ(bytes->refcount, 1u);
    vn_bytes_release(bytes);

    auto *kept = static_cast<uint8_t *>(malloc(4));
    memcpy(kept, "keep", 4);
    vn_bytes_free_shell(vn_bytes_take(kept, 4));
    EXPECT_EQ(memcmp(kept, "keep", 4), 0);
    free(kept);
}

} // namespace
