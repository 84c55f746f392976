/*
 * Checks that an option text loses one leading dash and is split at its first equals sign, with an
 * empty value when there is none.
 */
#include "launcher/apputil/ConfValue.h"

#include <gtest/gtest.h>

namespace {

using apputil::ConfValue;

TEST(ConfValueTest, OptionTextSplitsAtTheFirstEqualsSign) {
    struct Case {
        const char* text;
        bool hasValue;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"-flag", false, "flag", ""}, {"-key=value", true, "key", "value"}, {"-key=", true, "key", ""},
        {"-a=b=c", true, "a", "b=c"}, {"-=value", true, "", "value"},
    };
    for (const Case& c : cases) {
        // Starting from a filled entry proves that old contents are replaced: "-flag" must leave
        // an empty value, not "stale".
        ConfValue entry("old", "stale", 0);
        EXPECT_EQ(c.hasValue, entry.setOption(util::String(c.text), ConfValue::VM_ARGUMENTS)) << c.text;
        EXPECT_STREQ(c.key, entry.getKey().c_str()) << c.text;
        EXPECT_STREQ(c.value, entry.getValue().c_str()) << c.text;
        EXPECT_EQ(ConfValue::VM_ARGUMENTS, entry.getSection()) << c.text;
    }
}

}  // namespace
