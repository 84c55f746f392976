// Delta compression of captured stacks: which frames a slice sends after each capture.
#include <gtest/gtest.h>

#include <vector>

#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Slice.h"

namespace {

using technology::shared::thread::MethodMap;
using technology::shared::thread::Slice;
using Stack = std::vector<int64_t>;

// One step of a case: the stack handed to setFrames and what the slice must report right after it.
struct Capture {
    Stack stack;
    bool sentBefore;  // the previous capture reached the collector
    bool ok;
    // Frames the slice keeps, never more than its capacity: the ten-frame stack counts as 8.
    int32_t frameCount;
    // Index of the first frame that must be sent. 0 means the whole stack goes out; a value equal
    // to frameCount means none does.
    int32_t firstChanged;
};

// The captures run in order on one slice and one map, so each expectation depends on the steps
// before it.
struct FramesCase {
    const char* name;
    std::vector<Capture> captures;
};

class SliceFramesTest : public ::testing::TestWithParam<FramesCase> {};

TEST_P(SliceFramesTest, SendsFromTheFirstChangedFrame) {
    // The limit of 1000 lies far above the few ids used here, so the method table does not reset
    // in these cases.
    MethodMap map(nullptr, nullptr, 1000);
    Slice slice(8);
    int step = 0;
    for (const Capture& c : GetParam().captures) {
        SCOPED_TRACE(step++);
        // Must come before setFrames, which compares the new stack with the old one only if the
        // old one was sent. setFrames then clears the flag, as the isSent check below shows.
        slice.setSent(c.sentBefore);
        EXPECT_EQ(c.ok, slice.setFrames(c.stack.data(), 0, static_cast<int32_t>(c.stack.size()), 3, map));
        EXPECT_EQ(c.frameCount, slice.getFrameCount());
        EXPECT_EQ(c.firstChanged, slice.getFirstChangedFrame());
        EXPECT_FALSE(slice.isSent());
        if (!c.ok) continue;
        // The frames sent are the indexes of the new stack from the first changed frame.
        for (int32_t i = 0; i < slice.getNewFrameCount(); ++i) {
            // The slice holds indexes into the map, so getMethodId turns them back into ids. With
            // {1, 2, 9, 4} after {1, 2, 3, 4}, firstChanged is 2 and the two new frames must read
            // 9 and 4: the 4 is sent again although it did not change.
            EXPECT_EQ(c.stack[c.firstChanged + i], map.getMethodId(static_cast<int32_t>(slice.getNewFrames()[i])));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, SliceFramesTest,
    ::testing::Values(
        FramesCase{"firstCaptureIsWhole", {{{1, 2, 3}, false, true, 3, 0}}},
        FramesCase{"identicalStackSendsNoFrames", {{{1, 2, 3}, false, true, 3, 0}, {{1, 2, 3}, true, true, 3, 3}}},
        FramesCase{"changeInTheMiddle", {{{1, 2, 3, 4}, false, true, 4, 0}, {{1, 2, 9, 4}, true, true, 4, 2}}},
        FramesCase{"deeperStack", {{{1, 2}, false, true, 2, 0}, {{1, 2, 5, 6}, true, true, 4, 2}}},
        FramesCase{"shallowerStackSendsOnlyItsLength", {{{1, 2, 3, 4}, false, true, 4, 0}, {{1, 2}, true, true, 2, 2}}},
        FramesCase{"unsentCaptureMakesTheNextWhole",
                   {{{1, 2, 3}, false, true, 3, 0}, {{1, 2, 3}, false, true, 3, 0}}},
        FramesCase{"emptyStack", {{{1, 2}, false, true, 2, 0}, {{}, true, true, 0, 0}}},
        FramesCase{"framesBeyondTheCapacityAreDropped", {{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, true, 8, 0}}}),
    [](const ::testing::TestParamInfo<FramesCase>& info) { return info.param.name; });

TEST(SliceTest, AMethodTableResetFailsTheCaptureAndTheNextOneIsWhole) {
    MethodMap map(nullptr, nullptr, 3);
    Slice slice(8);
    const Stack first = {1, 2, 3};
    ASSERT_TRUE(slice.setFrames(first.data(), 0, 3, 0, map));
    // Marked as sent, so it is the failed capture that follows which makes the last one start
    // again from frame 0.
    slice.setSent(true);
    const Stack grown = {1, 2, 3, 4};  // 4 would be the fourth index: the table resets
    EXPECT_FALSE(slice.setFrames(grown.data(), 0, 4, 0, map));
    EXPECT_EQ(0, slice.getFrameCount());
    EXPECT_EQ(0, slice.getFirstChangedFrame());
    EXPECT_EQ(0, slice.getNewFrameCount()) << "nothing of that stack is sent";
    ASSERT_TRUE(slice.setFrames(first.data(), 0, 3, 0, map));
    EXPECT_EQ(0, slice.getFirstChangedFrame()) << "the old indexes are void";
    EXPECT_EQ(3, slice.getNewFrameCount());
}

TEST(SliceTest, BadArgumentsFailWithoutTouchingMemory) {
    MethodMap map(nullptr, nullptr, 100);
    Slice slice(4);
    const Stack stack = {1, 2};
    // The bad inputs in turn: a negative offset, an offset of 5 beyond the 2 that follows it, a
    // null array, and a negative number of frames.
    EXPECT_FALSE(slice.setFrames(stack.data(), -1, 2, 0, map));
    EXPECT_FALSE(slice.setFrames(stack.data(), 5, 2, 0, map));
    EXPECT_FALSE(slice.setFrames(nullptr, 0, 2, 0, map));
    EXPECT_FALSE(slice.setFrames(stack.data(), 0, -3, 0, map));
    EXPECT_EQ(0, slice.getNewFrameCount());
}

}  // namespace
