/*
 * Checks the text form of an injection behavior for its known types, for unknown ones and for a
 * default-constructed object.
 */
#include "agent/InjectionBehavior.h"

#include <gtest/gtest.h>

namespace {

using agent::InjectionBehavior;

TEST(InjectionBehaviorTest, TextForms) {
    const struct {
        int32_t type;
        const char* text;
        // Only types 2 and 3 show the text, in single quotes; type 9 drops its "x".
        const char* expected;
    } cases[] = {
        {0, "", "noop"},
        {1, "", "auto"},
        {2, "head", "before 'head'"},
        {3, "</body>", "after '</body>'"},
        {4, "", "block"},
        {9, "x", "(faulty InjectionBehavior)"},
        {-1, "", "(faulty InjectionBehavior)"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.expected, InjectionBehavior(c.type, c.text).toString().c_str()) << c.type;
    }
    EXPECT_STREQ("noop", InjectionBehavior().toString().c_str());
}

}  // namespace
