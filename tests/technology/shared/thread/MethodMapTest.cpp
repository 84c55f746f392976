// The method index table: indexes per method id, refusal by the listener, the reset at the
// limit and growth of the id array.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "technology/shared/thread/IndicesListener.h"
#include "technology/shared/thread/MethodMap.h"

namespace {

using technology::shared::thread::IndicesListener;
using technology::shared::thread::MethodMap;

// Records what the map announces and can turn down chosen method ids, either by returning false or
// by throwing.
class Listener : public IndicesListener {
public:
    bool indexAdded(int64_t methodId, int32_t index, void*) override {
        // Both checks come before the recording, so added holds accepted indexes only.
        if (methodId == refuse) return false;
        if (methodId == fail) throw std::runtime_error("announce failed");
        added.emplace_back(methodId, index);
        return true;
    }
    void indicesCleared() override { ++cleared; }

    // The defaults are negative and the tests use positive method ids, so nothing is refused until
    // a test sets these.
    int64_t refuse = -100;
    int64_t fail = -200;
    std::vector<std::pair<int64_t, int32_t>> added;
    int cleared = 0;
};

TEST(MethodMapTest, HandsOutOneIndexPerMethodFromOne) {
    Listener listener;
    MethodMap map(nullptr, &listener, 100);
    EXPECT_EQ(1, map.getMethodIndex(5000));
    EXPECT_EQ(2, map.getMethodIndex(7000));
    EXPECT_EQ(1, map.getMethodIndex(5000));
    EXPECT_EQ(5000, map.getMethodId(1));
    EXPECT_EQ(7000, map.getMethodId(2));
    EXPECT_EQ(0, map.getMethodId(3)) << "not handed out";
    EXPECT_EQ(0, map.getMethodId(0));
    EXPECT_EQ(0, map.getMethodId(-1));
    const std::vector<std::pair<int64_t, int32_t>> expected = {{5000, 1}, {7000, 2}};
    EXPECT_EQ(expected, listener.added) << "each index is announced once";
}

TEST(MethodMapTest, AnIndexTheListenerRefusesIsNotStored) {
    Listener listener;
    MethodMap map(nullptr, &listener, 100);
    listener.refuse = 11;
    listener.fail = 12;
    EXPECT_EQ(-1, map.getMethodIndex(11));
    // An exception from the listener ends in the same -1 as a refusal and does not reach the
    // caller.
    EXPECT_EQ(-1, map.getMethodIndex(12));
    EXPECT_EQ(1, map.getNextIndex());
    EXPECT_EQ(1, map.getMethodIndex(13)) << "the refused ones took no index";
    listener.refuse = -100;
    EXPECT_EQ(2, map.getMethodIndex(11)) << "asked again next time";
}

TEST(MethodMapTest, TheMethodBeyondTheLimitResetsTheTableAndGetsNoIndex) {
    Listener listener;
    MethodMap map(nullptr, &listener, 3);
    // Ids 10, 20 and 30 take indexes 1 to 3 and fill the table exactly, without a reset yet.
    for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(id, map.getMethodIndex(id * 10));
    EXPECT_EQ(0, listener.cleared);
    EXPECT_EQ(-1, map.getMethodIndex(40));
    EXPECT_EQ(1, listener.cleared);
    EXPECT_EQ(0, map.getMethodId(1)) << "old indexes are void";
    EXPECT_EQ(1, map.getMethodIndex(10)) << "counting starts again at 1";
    EXPECT_EQ(10, map.getMethodId(1));
}

TEST(MethodMapTest, BadLimitsFallBackToTheDefault) {
    // Covers zero, a negative limit and one too large for 32 bits.
    for (int64_t limit : {int64_t{0}, int64_t{-5}, int64_t{1} << 40}) {
        MethodMap map(nullptr, nullptr, limit);
        EXPECT_EQ(MethodMap::DEFAULT_LIMIT, map.getLimit()) << limit;
    }
}

TEST(MethodMapTest, TheIdArrayGrowsAndKeepsEveryId) {
    MethodMap map(nullptr, nullptr, 100000);
    // Ten more than the initial capacity and one step together, so a single step of growth cannot
    // hold them. The count has to stay within the limit of 100000, or the table would reset
    // midway.
    const int32_t count = MethodMap::INITIAL_CAPACITY + MethodMap::CAPACITY_STEP + 10;
    for (int32_t i = 1; i <= count; ++i) ASSERT_EQ(i, map.getMethodIndex(1000000 + i));
    // Samples every 997th entry to keep the check short; the last id is checked separately because
    // the stride may pass over it.
    for (int32_t i = 1; i <= count; i += 997) EXPECT_EQ(1000000 + i, map.getMethodId(i));
    EXPECT_EQ(1000000 + count, map.getMethodId(count));
    map.clear();
    EXPECT_EQ(0, map.getMethodId(count));
    EXPECT_EQ(1, map.getNextIndex());
}

}  // namespace
