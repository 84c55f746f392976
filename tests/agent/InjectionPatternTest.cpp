/*
 * Checks how an injection pattern compares its text with a given one, and how its match type and
 * case rule follow from the way it is built. Codes outside 1 to 4 fall back to "starts" in
 * matching, in conversion from a collector type and in the type's name.
 */
#include "agent/InjectionPattern.h"

#include <gtest/gtest.h>

#include "agent/SensorPatterns.h"

namespace {

using agent::InjectionPattern;

TEST(InjectionPatternTest, MatchTypesOverTexts) {
    const struct {
        const char* name;
        // The "equals" rows rule out looser comparisons: "a 1" and "a1 " differ only in where the
        // blank stands, and "a01" and "a1" only by a leading zero.
        const char* pattern;
        int32_t type;
        bool ignoreCase;
        const char* text;
        bool matches;
    } cases[] = {
        {"starts", "/shop", 1, false, "/shop/cart", true},
        {"starts, longer pattern", "/shop/cart/x", 1, false, "/shop/cart", false},
        {"starts is not contains", "cart", 1, false, "/shop/cart", false},
        {"ends", ".html", 2, false, "/index.html", true},
        {"ends, other suffix", ".html", 2, false, "/index.htm", false},
        {"contains", "cart", 3, false, "/shop/cart/x", true},
        {"contains, absent", "cat", 3, false, "/shop/cart/x", false},
        {"contains, empty pattern, empty text", "", 3, false, "", true},
        {"contains, empty pattern", "", 3, false, "/x", true},
        {"equals", "/a", 4, false, "/a", true},
        {"equals, longer text", "/a", 4, false, "/a/", false},
        {"equals is byte for byte", "a 1", 4, false, "a1 ", false},
        {"equals, digits not by value", "a01", 4, false, "a1", false},
        {"case-sensitive", "/Shop", 1, false, "/shop", false},
        {"ignore case, lowered pattern", "Index.HTML", 2, true, "/INDEX.html", true},
        {"ignore case, contains", "CaRt", 3, true, "/SHOP/CART", true},
        {"unknown type matches as starts", "/a", 9, false, "/ab", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matches, InjectionPattern(c.pattern, c.type, c.ignoreCase).matches(c.text)) << c.name;
    }
}

TEST(InjectionPatternTest, ConstructionForms) {
    // Ignoring case lowers the pattern once, when it is built, so getText() no longer returns the
    // original spelling.
    const InjectionPattern lowered("Index.HTML", InjectionPattern::MATCH_ENDS, true);
    EXPECT_STREQ("index.html", lowered.getText().c_str());

    const struct {
        int32_t code;
        int32_t type;
    } codes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 1}, {0, 1}, {-1, 1}};
    // Code 7 becomes "starts" here but stays case-sensitive, and the text keeps its capital.
    for (const auto& c : codes) {
        const InjectionPattern pattern = InjectionPattern::fromCollectorType("/A", c.code);
        EXPECT_EQ(c.type, pattern.getMatchType()) << c.code;
        EXPECT_FALSE(pattern.isIgnoreCase());
        EXPECT_STREQ("/A", pattern.getText().c_str());
    }

    agent::SensorPatterns record;
    record.pattern1 = "/Admin";
    // In a stored record the same code 7 means "starts" with case ignored, so "/Admin" is kept as
    // "/admin" and matches "/ADMIN/users".
    record.match1 = 7;
    const InjectionPattern stored(record);
    EXPECT_TRUE(stored.isIgnoreCase());
    EXPECT_STREQ("/admin", stored.getText().c_str());
    EXPECT_EQ(InjectionPattern::MATCH_STARTS, stored.getMatchType());
    EXPECT_TRUE(stored.matches("/ADMIN/users"));

    // A default pattern behaves like an empty prefix.
    const InjectionPattern byDefault;
    EXPECT_EQ(InjectionPattern::MATCH_STARTS, byDefault.getMatchType());
    EXPECT_TRUE(byDefault.matches("anything"));
}

TEST(InjectionPatternTest, MatchTypeNames) {
    const struct {
        int32_t type;
        const char* name;
    } cases[] = {{1, "starts"}, {2, "ends"}, {3, "contains"}, {4, "equals"}, {0, "starts"}, {99, "starts"}};
    for (const auto& c : cases) EXPECT_STREQ(c.name, InjectionPattern::matchTypeName(c.type)) << c.type;
}

}  // namespace
