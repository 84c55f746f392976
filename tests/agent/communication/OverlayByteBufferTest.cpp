// Overlay byte buffers: every read and write lands in the caller's block, bounded by the
// buffer's limit, and the block outlives the buffer untouched.
#include "agent/communication/OverlayByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "agent/communication/Buffer.h"
#include "util/String.h"

namespace agent {
namespace communication {
namespace {

// The relative writes fill bytes 0 to 6 (4 + 2 + 1) and advance the position. The absolute
// putInt(9, ...) covers bytes 9 to 12.
TEST(OverlayByteBufferTest, WritesLandBigEndianInTheCallersBlock) {
    uint8_t block[20];
    // The 0xEE fill marks untouched bytes, so a stray write into the four spare bytes past the
    // buffer's 16 can be noticed.
    std::memset(block, 0xEE, sizeof(block));
    {
        OverlayByteBuffer buffer(16, block);
        EXPECT_EQ(16u, buffer.capacity());
        EXPECT_EQ(16u, buffer.limit());
        buffer.putInt(0x01020304);
        EXPECT_EQ(0x01, block[0]);
        EXPECT_EQ(0x02, block[1]);
        EXPECT_EQ(0x03, block[2]);
        EXPECT_EQ(0x04, block[3]);
        buffer.putShort(0x0506);
        buffer.put(uint8_t(0x07));
        buffer.putInt(9, 0x0A0B0C0D);
        EXPECT_EQ(0x07, block[6]);
        EXPECT_EQ(0x0A, block[9]);
        EXPECT_EQ(0x0D, block[12]);
    }
    EXPECT_EQ(0x01, block[0]) << "destroying the buffer leaves the block";
    EXPECT_EQ(0xEE, block[16]) << "nothing beyond the buffer's size";
}

TEST(OverlayByteBufferTest, TheLimitBoundsWritesInsteadOfGrowing) {
    uint8_t block[17];
    block[16] = 0x5A;
    OverlayByteBuffer buffer(16, block);
    // Four ints use exactly 16 bytes, so position equals limit and even a single relative byte
    // overflows afterwards.
    for (int i = 0; i < 4; ++i) buffer.putInt(i);
    EXPECT_THROW(buffer.putInt(4), Buffer::BufferOverflowException);
    EXPECT_THROW(buffer.put(uint8_t(1)), Buffer::BufferOverflowException);
    // An int at index 14 would need bytes 14 to 17. An absolute write past the limit raises a
    // different exception than a relative one.
    EXPECT_THROW(buffer.putInt(14, 1), Buffer::IndexOutOfBoundsException);
    EXPECT_EQ(16u, buffer.position());
    EXPECT_EQ(0x5A, block[16]);

    buffer.setLimit(64);
    EXPECT_EQ(16u, buffer.limit()) << "the limit stays within the block";
}

TEST(OverlayByteBufferTest, ReadsAReceivedBlockWithoutCopying) {
    // A block as received: int 7, a UTF-8 string "ab" (tag 1209, length 2), long -1.
    const uint8_t received[] = {0, 0, 0, 7, 0x04, 0xB9, 0, 0, 0, 2, 'a', 'b',
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto block = std::make_unique<uint8_t[]>(sizeof(received));
    std::memcpy(block.get(), received, sizeof(received));
    OverlayByteBuffer buffer(sizeof(received), block.get());
    EXPECT_EQ(7, buffer.getInt());
    int32_t length = 0;
    const char* text = buffer.getUTF8Pointer(&length);
    // Offset 10 is the 4-byte int, the 2-byte tag and the 4-byte length.
    EXPECT_EQ(reinterpret_cast<const char*>(block.get()) + 10, text) << "the text is read in place";
    EXPECT_EQ(2, length);
    EXPECT_EQ(-1, buffer.getLong());
    // The reads consumed 4 + 6 + 2 + 8 = 20 bytes, the whole block.
    EXPECT_THROW(buffer.get(), Buffer::BufferUnderflowException);

    // Two buffers over one block see each other's writes.
    OverlayByteBuffer writer(sizeof(received), block.get());
    // The writer has its own position, starting at 0, so it overwrites the leading 7; the reader
    // must rewind to see 42.
    writer.putInt(42);
    buffer.setPosition(0);
    EXPECT_EQ(42, buffer.getInt());
}

}  // namespace
}  // namespace communication
}  // namespace agent
