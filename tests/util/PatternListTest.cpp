// Pattern lists read from comma-separated text, and kinded names.
#include "util/PatternList.h"

#include <gtest/gtest.h>

#include "util/KindedName.h"

namespace {

using util::PatternList;
using util::String;

// Checks how comma-separated text turns into wildcard patterns, how names are matched against them
// and how the list prints. The copy is taken before set() replaces the first list's text, so the
// later checks show that the two no longer share patterns. A second test covers names that carry a
// small kind number.
TEST(PatternListTest, ReadsMatchesAndPrints) {
    PatternList list(" Compute* , ,MQ?nput,");
    // The commas cut the text into four items; the two blank ones are dropped and the spaces
    // around "Compute*" are trimmed, leaving two.
    ASSERT_EQ(2u, list.getPatterns().size());
    EXPECT_STREQ("Compute*", list.getPatterns()[0].c_str());
    EXPECT_STREQ("MQ?nput", list.getPatterns()[1].c_str());
    struct Case {
        const char* name;
        const char* match;  // the first matching pattern, "" for none
    } cases[] = {
        {"computeNode", "Compute*"}, {"MQInput", "MQ?nput"}, {"MQOutput", ""}, {"xComputeNode", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.match, list.findMatch(String(c.name)).c_str()) << c.name;
        EXPECT_EQ(c.match[0] != 0, list.matches(String(c.name))) << c.name;
    }
    EXPECT_STREQ("[ Compute*, MQ?nput ]", list.toString(false).c_str());
    // With true the original text comes back, blanks and commas included.
    EXPECT_STREQ(" Compute* , ,MQ?nput,", list.toString(true).c_str());

    PatternList copy(list);
    list.set(String("*"));
    EXPECT_TRUE(copy.matches(String("MQInput")));
    EXPECT_FALSE(copy.matches(String("other")));
    EXPECT_TRUE(list.matches(String("other")));

    PatternList empty(" , ");
    // Two spaces remain because no pattern stands between the brackets' padding.
    EXPECT_STREQ("[  ]", empty.toString(false).c_str());
    EXPECT_FALSE(empty.matches(String("anything")));
}

TEST(KindedNameTest, KindsAndRecords) {
    util::KindedName name;
    EXPECT_TRUE(name.getName().isEmpty());
    EXPECT_EQ(0, name.getKind());
    struct Case {
        uint32_t kind;
        bool valid;
        int32_t kept;
    } cases[] = {{0, true, 0}, {2, true, 2}, {3, false, 1}, {0xFFFFFFFFu, false, 1}};
    for (const Case& c : cases) {
        // Starting from kind 1 shows that a refused record still replaces the name but leaves the
        // kind.
        util::KindedName target(String("old"), 1);
        EXPECT_EQ(c.valid, util::KindedName::fromRecord(target, {c.kind, "node"})) << c.kind;
        EXPECT_STREQ("node", target.getName().c_str()) << c.kind;
        EXPECT_EQ(c.kept, target.getKind()) << c.kind;
    }
    int32_t kind = 7;
    EXPECT_FALSE(util::KindedName::isValidKind(-1, kind));
    EXPECT_EQ(7, kind);
    EXPECT_TRUE(util::KindedName::isValidKind(1, kind));
    EXPECT_EQ(1, kind);
}

}  // namespace
