/*
 * Checks three helpers: the boolean reader, the reader of the process environment and the
 * replacement of characters outside an allowed set. The boolean cases run against a stub that
 * holds a single variable, so they don't depend on the real environment, and a log capture shows
 * whether a complaint was written. The system reader is tested against variables set with setenv
 * and removed again at the end.
 */
#include "util/EnvironmentVariables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/base/LogCapture.h"
#include "util/InvalidCharacters.h"

namespace {

class OneVariable : public util::EnvironmentVariables {
public:
    bool get(const char* name, util::String& result) override {
        // Any name but QV_FLAG counts as unset, so a look-up under a wrong name fails the cases
        // that expect a parsed value. On false the result stays untouched.
        if (!set || std::string(name) != "QV_FLAG") return false;
        result = value;
        return true;
    }
    bool set = false;
    const char* value = "";
};

struct BooleanCase {
    const char* name;
    bool set;
    const char* value;
    bool defaultValue;
    bool expected;
    bool complains;
};

// Words match in any case but must match whole. Unset and invalid values both give the default,
// yet only the invalid ones are logged; an empty value that is set counts as invalid, not as
// unset.
const BooleanCase BOOLEAN_CASES[] = {
    {"unsetGivesDefault", false, "", true, true, false},
    {"true", true, "TRUE", false, true, false},
    {"yes", true, "Yes", false, true, false},
    {"false", true, "false", true, false, false},
    {"no", true, "NO", true, false, false},
    {"numberIsInvalid", true, "1", false, false, true},
    {"emptyIsInvalid", true, "", true, true, true},
    {"prefixIsInvalid", true, "truer", false, false, true},
};

class EnvironmentBooleanTest : public testing::TestWithParam<BooleanCase> {};

TEST_P(EnvironmentBooleanTest, ReadsTheVariable) {
    const BooleanCase& c = GetParam();
    OneVariable environment;
    environment.set = c.set;
    environment.value = c.value;
    testsupport::LogCapture capture;
    EXPECT_EQ(c.expected, util::getEnvironmentBoolean(capture.get(), "QV_FLAG", c.defaultValue, environment));
    std::string message = std::string("Got invalid value '") + c.value +
                          "' for environment variable 'QV_FLAG' - set to \"true\" or \"false\"";
    EXPECT_EQ(c.complains ? 1 : 0, capture.countLines(message));
    // Together with the exact message above, this shows that the complaint is the only severe line
    // and that valid or unset values log none.
    EXPECT_EQ(c.complains ? 1 : 0, capture.countLines("severe"));
    // The log is optional: with a null log the result must be the same.
    EXPECT_EQ(c.expected, util::getEnvironmentBoolean(nullptr, "QV_FLAG", c.defaultValue, environment));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentBooleanTest, testing::ValuesIn(BOOLEAN_CASES),
                         [](const testing::TestParamInfo<BooleanCase>& info) { return info.param.name; });

TEST(EnvironmentVariablesTest, SystemReadsTheProcessEnvironment) {
    ::setenv("QV_ENVIRONMENT_TEST_SET", "value 1", 1);
    ::setenv("QV_ENVIRONMENT_TEST_EMPTY", "", 1);
    ::unsetenv("QV_ENVIRONMENT_TEST_UNSET");
    util::EnvironmentVariables& system = util::EnvironmentVariables::system();
    // A marker value: a failed look-up, for an unset or a null name, must leave the caller's
    // string as it was.
    util::String value("kept");
    EXPECT_FALSE(system.get("QV_ENVIRONMENT_TEST_UNSET", value));
    EXPECT_FALSE(system.get(nullptr, value));
    EXPECT_STREQ("kept", value.c_str());
    EXPECT_TRUE(system.get("QV_ENVIRONMENT_TEST_SET", value));
    EXPECT_STREQ("value 1", value.c_str());
    // A variable set to nothing is still found, and its empty text replaces the earlier value.
    EXPECT_TRUE(system.get("QV_ENVIRONMENT_TEST_EMPTY", value));
    EXPECT_STREQ("", value.c_str());
    util::String temporary;
    EXPECT_TRUE(system.getTemporaryDirectory(temporary));
    EXPECT_FALSE(temporary.isEmpty());
    ::unsetenv("QV_ENVIRONMENT_TEST_SET");
    ::unsetenv("QV_ENVIRONMENT_TEST_EMPTY");
}

TEST(InvalidCharactersTest, ReplacesEveryOtherByte) {
    struct Case {
        const char* text;
        const char* allowed;
        const char* expected;
    };
    // Letters and digits always stay. Replacement goes byte by byte, so the two UTF-8 bytes of the
    // accented letter give two underscores, and a null allowed list lets no punctuation through.
    const Case cases[] = {
        {"My Agent", "_-.", "My_Agent"},
        {"a-b.c_d9", "_-.", "a-b.c_d9"},
        {"x/y:z\\w", "_-.", "x_y_z_w"},
        {"caf\xc3\xa9", "_-.", "caf__"},
        {"a-b", nullptr, "a_b"},
        {"", "_", ""},
    };
    for (const Case& c : cases) {
        util::String text(c.text);
        // Taken before the replacement, so a change written into text shared by both strings would
        // show in the copy.
        util::String copy(text);
        util::replaceInvalidCharacters(text, c.allowed);
        EXPECT_STREQ(c.expected, text.c_str()) << c.text;
        EXPECT_STREQ(c.text, copy.c_str()) << "a copy keeps its text";
    }
}

}  // namespace
