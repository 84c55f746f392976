/*
 * Checks that the list holds records in ascending mtime order, keeps records with equal times in
 * the order they were added, and gives a copy its own life. The parameterised test adds one record
 * per time of its Case, then walks the iterator and compares the names it meets with the expected
 * order. The copy test adds to a copy and then looks at the source again.
 */
#include "util/SortedLinkedList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/MyFinfo.h"

namespace {

using AgeList = util::SortedLinkedList<util::MyFinfo, util::age_less>;

struct Case {
    const char* name;
    std::vector<apr_time_t> times;   // added in this order; record i is named "f<i>"
    std::vector<std::string> order;  // names as the list holds them
};

class SortedLinkedListTest : public ::testing::TestWithParam<Case> {};

TEST_P(SortedLinkedListTest, KeepsAgeOrderAndInsertionOrderOfEqualTimes) {
    const Case& c = GetParam();
    AgeList list;
    for (size_t i = 0; i < c.times.size(); ++i) {
        std::string name = "f" + std::to_string(i);
        std::string path = "/logs/" + name;
        // The name carries the insertion index, which makes ties visible. For times 5, 3, 5, 1 the
        // list holds f3 (1), f1 (3), then f0 and f2, both 5, with the earlier one first.
        list.add(util::MyFinfo(name.c_str(), path.c_str(), static_cast<int64_t>(i) * 100, c.times[i]));
    }
    std::vector<std::string> names;
    apr_time_t previous = 0;
    for (AgeList::Iterator it = list.iterator(); it.hasNext();) {
        const util::MyFinfo& info = it.next();
        EXPECT_LE(previous, info.mtime);
        previous = info.mtime;
        names.emplace_back(info.name.c_str());
        EXPECT_EQ("/logs/" + names.back(), info.path.c_str());
    }
    EXPECT_EQ(c.order, names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortedLinkedListTest,
    ::testing::Values(Case{"mixed", {5, 3, 5, 1}, {"f3", "f1", "f0", "f2"}},
                      Case{"allEqual", {7, 7, 7}, {"f0", "f1", "f2"}},
                      Case{"descending", {9, 4, 2}, {"f2", "f1", "f0"}},
                      Case{"equalAfterSmaller", {1, 2, 1, 2}, {"f0", "f2", "f1", "f3"}},
                      Case{"single", {4}, {"f0"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SortedLinkedListCopyTest, CopyKeepsOrderAndStaysSorted) {
    AgeList list;
    list.add(util::MyFinfo("b", "/b", 0, 20));
    list.add(util::MyFinfo("a", "/a", 0, 10));
    AgeList copy(list);
    // 15 lies between 10 and 20, so the copy has to sort it into the middle rather than append it.
    copy.add(util::MyFinfo("c", "/c", 0, 15));
    std::vector<std::string> names;
    for (AgeList::Iterator it = copy.iterator(); it.hasNext();) names.emplace_back(it.next().name.c_str());
    EXPECT_EQ((std::vector<std::string>{"a", "c", "b"}), names);
    EXPECT_EQ(2u, list.size());
    // The last element is the one with the largest time, 20.
    EXPECT_STREQ("b", list.removeLast().name.c_str());
}

}  // namespace
