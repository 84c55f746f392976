// Overlay byte arrays: a view over memory the caller owns, whose room is the whole block and
// which never changes the block's size or ownership.
#include "util/OverlayBin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "util/Exceptions.h"

namespace {

using util::OverlayBin;

TEST(OverlayBinTest, RoomIsTheWholeBlockWhateverTheLength) {
    uint8_t block[64];
    std::memset(block, 0x11, sizeof(block));
    OverlayBin overlay(block, sizeof(block));
    EXPECT_EQ(block, overlay.getData());
    EXPECT_EQ(64u, overlay.getLength());
    EXPECT_TRUE(overlay.hasRoom(64));
    EXPECT_FALSE(overlay.hasRoom(65));

    // Length changes are ignored: the view neither grows nor shrinks.
    overlay.setLength(10);
    overlay.truncate(3);
    overlay.clear();
    EXPECT_EQ(64u, overlay.getLength());
    EXPECT_EQ(64u, overlay.getCapacity());
    EXPECT_TRUE(overlay.hasRoom(64));
    EXPECT_EQ(0x11, block[63]);

    OverlayBin empty;
    EXPECT_EQ(nullptr, empty.getData());
    EXPECT_TRUE(empty.hasRoom(0));
    EXPECT_FALSE(empty.hasRoom(1));
    // With no block even index 0 is out of range, and the access throws instead of following the
    // null pointer.
    EXPECT_THROW(empty.at(0), util::OutOfRangeException);
}

TEST(OverlayBinTest, FillWritesInsideTheBlockOrThrows) {
    // The overlay is told of 64 of the 65 bytes, so block[64] shows whether a fill ran past the
    // end.
    uint8_t block[65];
    std::memset(block, 0x11, sizeof(block));
    OverlayBin overlay(block, 64);
    EXPECT_THROW(overlay.fill(0, 65), util::OutOfRangeException);
    EXPECT_EQ(0x11, block[0]) << "a refused fill writes nothing";
    EXPECT_EQ(64u, overlay.getCapacity());

    overlay.fill(0, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0, block[i]);
    EXPECT_EQ(0x11, block[10]);
    // A successful fill, unlike setLength, does narrow the view: length and capacity both drop
    // from 64 to 10. Filling 11 bytes is then refused although the block itself has space for
    // them.
    EXPECT_EQ(10u, overlay.getLength());
    EXPECT_EQ(10u, overlay.getCapacity());
    EXPECT_THROW(overlay.fill(0, 11), util::OutOfRangeException) << "the filled count is the new room";
    EXPECT_EQ(0x11, block[64]);
}

// Copying and assigning take over the pointer, not the bytes, so a write through one view shows in
// the others.
TEST(OverlayBinTest, CopiesShareTheBlockAndDestructionLeavesItAlone) {
    auto block = std::make_unique<uint8_t[]>(16);
    std::memset(block.get(), 0x22, 16);
    {
        auto overlay = std::make_unique<OverlayBin>(block.get(), 16);
        OverlayBin copy(*overlay);
        copy.at(3) = 0x33;
        EXPECT_EQ(0x33, overlay->at(3));

        OverlayBin assigned;
        assigned = copy;
        EXPECT_EQ(block.get(), assigned.getData());
        EXPECT_EQ(16u, assigned.getLength());
        // Destroys the first view while two others still use the block. The unique_ptr outside
        // stays the only owner, and the reads after the scope need the memory intact.
        overlay.reset();
    }
    EXPECT_EQ(0x22, block[0]);
    EXPECT_EQ(0x33, block[3]);
    EXPECT_EQ(0x22, block[15]);
}

}  // namespace
