/*
 * Pins down how a growable list behaves under growth, bad indices, copying and failing copies.
 * Plain ints cover capacity and index checks, while elements that count their own live instances
 * show whether a storage change destroys too much or too little. That count is static, so the
 * lifetime fixture resets it before a test body and expects zero afterwards, once the body's lists
 * and elements have gone out of scope.
 */
#include "util/ArrayList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using util::ArrayList;

TEST(ArrayListTest, CapacityFollowsGrowthSequence) {
    ArrayList<int> list;
    EXPECT_EQ(0u, list.getCapacity());
    // The values fit capacity + capacity / 2 + 1 whenever the list is full: 4 gives 4 + 2 + 1 = 7,
    // then 7 + 3 + 1 = 11 and 11 + 5 + 1 = 17. The + 1 is what lets a list leave capacity 0.
    const uint64_t expected[] = {1, 2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 17};
    for (uint64_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        list.add(static_cast<int>(i));
        EXPECT_EQ(expected[i], list.getCapacity()) << "after adding element " << i + 1;
    }
    for (uint64_t i = 0; i < list.size(); ++i) EXPECT_EQ(static_cast<int>(i), list.get(i));

    ArrayList<int> five;
    for (int i = 0; i < 5; ++i) five.add(i);
    EXPECT_EQ(7u, five.getCapacity());

    ArrayList<int> reserved(3);
    EXPECT_EQ(3u, reserved.getCapacity());
    reserved.ensureCapacity(2);  // already large enough
    EXPECT_EQ(3u, reserved.getCapacity());
    reserved.ensureCapacity(10);  // 3 -> 5 -> 8 -> 13
    EXPECT_EQ(13u, reserved.getCapacity());
}

TEST(ArrayListTest, IndexViolationsThrow) {
    ArrayList<int> list;
    // The limit is the size, so an empty list rejects even index 0.
    EXPECT_THROW(list.get(0), util::OutOfRangeException);
    list.add(10);
    list.add(20);
    EXPECT_EQ(20, list.get(list.size() - 1));
    EXPECT_EQ(10, list[0]);
    EXPECT_THROW(list.get(2), util::OutOfRangeException);
    EXPECT_THROW(list[2], util::OutOfRangeException);
    EXPECT_THROW(list.destroyElement(2), util::OutOfRangeException);
    try {
        list.get(5);
        FAIL() << "no exception";
    } catch (const util::OutOfRangeException& e) {
        EXPECT_STREQ("Out of range", e.what());
    }
    const ArrayList<int>& constList = list;
    EXPECT_THROW(constList.get(2), util::OutOfRangeException);
}

// Counts live objects and can be told to fail on a given copy.
struct Tracked {
    static int live;
    static int copiesUntilFailure;  // < 0: never fail
    int value;

    explicit Tracked(int v) : value(v) { ++live; }
    // The throw comes before ++live. A constructor that throws gets no matching destructor call,
    // so a failed copy leaves the count balanced.
    Tracked(const Tracked& other) : value(other.value) {
        if (copiesUntilFailure == 0) throw std::runtime_error("copy failed");
        if (copiesUntilFailure > 0) --copiesUntilFailure;
        ++live;
    }
    // Assignment overwrites an object that is already counted, so it leaves live alone; it does
    // not use up copiesUntilFailure either.
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --live; }
};
int Tracked::live = 0;
int Tracked::copiesUntilFailure = -1;

class ArrayListLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::live = 0;
        Tracked::copiesUntilFailure = -1;
    }
    void TearDown() override { EXPECT_EQ(0, Tracked::live) << "every constructed element destroyed once"; }
};

TEST_F(ArrayListLifetimeTest, GrowthClearAndDestructionDestroyEachElementOnce) {
    {
        ArrayList<Tracked> list;
        // The temporary dies at the end of the statement, so afterwards only the copies held by
        // the list are counted.
        for (int i = 0; i < 12; ++i) list.add(Tracked(i));  // grows through 1, 2, 4, 7, 11, 17
        EXPECT_EQ(12, Tracked::live);
        list.clear();
        EXPECT_EQ(0, Tracked::live);
        EXPECT_EQ(0u, list.size());
        EXPECT_EQ(17u, list.getCapacity());
        for (int i = 0; i < 3; ++i) list.add(Tracked(i));
        EXPECT_EQ(3, Tracked::live);

        ArrayList<Tracked> copy(list);
        // The copy is sized by the 3 elements, not by the source's capacity of 17.
        EXPECT_EQ(3u, copy.getCapacity());
        EXPECT_EQ(6, Tracked::live);
        copy.add(Tracked(99));
        EXPECT_EQ(3u, list.size());

        ArrayList<Tracked> assigned;
        assigned.add(Tracked(7));
        assigned = copy;
        EXPECT_EQ(4u, assigned.size());
        EXPECT_EQ(99, assigned.get(3).value);
        // 3 in list, 4 in copy and 4 in assigned; the element 7 that assigned held before must not
        // add to the sum.
        EXPECT_EQ(11, Tracked::live);
    }
}

TEST_F(ArrayListLifetimeTest, FailedCopyDuringGrowthLeavesListUnchanged) {
    ArrayList<Tracked> list;
    for (int i = 0; i < 4; ++i) list.add(Tracked(i));
    ASSERT_EQ(4u, list.getCapacity());
    Tracked extra(4);
    Tracked::copiesUntilFailure = 2;  // the third element moved into the new storage fails
    EXPECT_THROW(list.add(extra), std::runtime_error);
    Tracked::copiesUntilFailure = -1;
    EXPECT_EQ(4u, list.size());
    EXPECT_EQ(4u, list.getCapacity());
    for (uint64_t i = 0; i < list.size(); ++i) EXPECT_EQ(static_cast<int>(i), list.get(i).value);
    // Four list elements plus extra: the two copies that succeeded before the failure have been
    // destroyed again.
    EXPECT_EQ(5, Tracked::live);

    Tracked::copiesUntilFailure = 1;  // a copied list that fails midway frees what it built
    EXPECT_THROW(ArrayList<Tracked> copy(list), std::runtime_error);
    Tracked::copiesUntilFailure = -1;
    EXPECT_EQ(5, Tracked::live);
}

TEST_F(ArrayListLifetimeTest, AddingOwnElementWhileGrowing) {
    ArrayList<Tracked> list;
    list.add(Tracked(1));
    list.add(Tracked(2));
    ASSERT_EQ(list.size(), list.getCapacity());
    list.add(list.get(0));  // the storage holding the argument is replaced
    // The previous add raised the capacity from 2 to 4, so this one has room and covers the case
    // without growth.
    list.add(list.get(2));
    EXPECT_EQ(1, list.get(2).value);
    EXPECT_EQ(1, list.get(3).value);
}

TEST(ArrayListTest, HoldsStrings) {
    ArrayList<util::String> list;
    for (int i = 0; i < 20; ++i) list.add(util::String::valueOf(i));
    ArrayList<util::String> copy(list);
    // Changing a string in the copy must not show through in the original list.
    copy.get(0).append("x");
    EXPECT_STREQ("0", list.get(0).c_str());
    EXPECT_STREQ("0x", copy.get(0).c_str());
    EXPECT_STREQ("19", list.get(19).c_str());
}

}  // namespace
