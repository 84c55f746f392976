// ctest-labels: threads
#include "util/Properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/AprPool.h"
#include "util/String.h"

namespace {

class PropertiesTest : public ::testing::Test {
protected:
    PropertiesTest() : pool_(static_cast<apr_pool_t*>(nullptr), "PropertiesTest"), properties_(pool_.getPool(), true) {}

    util::AprPool pool_;
    util::Properties properties_;
};

TEST_F(PropertiesTest, GetIntAcceptsOnlyWholeNumbersInThe32BitRange) {
    struct Case {
        const char* name;
        const char* value;  // null: the key is absent
        int32_t expected;   // with the default -99
    };
    const Case cases[] = {
        {"decimal", "12", 12},
        {"hexadecimal", "0x10", 16},
        {"octal", "012", 10},
        {"negative", "-42", -42},
        {"trailingLetters", "12abc", -99},
        {"empty", "", 0},
        {"missing", nullptr, -99},
        {"leadingBlank", " 7", 7},
        {"trailingBlank", "7 ", -99},
        {"onlyBlank", " ", -99},
        {"largest", "2147483647", 2147483647},
        {"smallest", "-2147483648", INT32_MIN},
        {"above32Bits", "2147483648", -99},
        {"below32Bits", "-2147483649", -99},
        {"above64Bits", "99999999999999999999", -99},
        {"hexPrefixOnly", "0x", -99},
        {"word", "twelve", -99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        properties_.clear();
        if (c.value != nullptr) properties_.put("key", c.value);
        EXPECT_EQ(c.expected, properties_.getInt("key", -99));
    }
}

TEST_F(PropertiesTest, GetIntRejectsTextCutByAZeroByte) {
    properties_.put("key", util::String("12\0" "5", 4));
    EXPECT_EQ(-99, properties_.getInt("key", -99));
}

TEST_F(PropertiesTest, GetBooleanKnowsOnlyTrueAndFalse) {
    struct Case {
        const char* name;
        const char* value;  // null: the key is absent
        bool defaultValue;
        bool expected;
    };
    const Case cases[] = {
        {"upperTrue", "TRUE", false, true},
        {"lowerFalse", "false", true, false},
        {"mixedFalse", "FaLsE", true, false},
        {"yes", "yes", false, false},
        {"yesOtherDefault", "yes", true, true},
        {"one", "1", false, false},
        {"paddedTrue", " true", false, false},
        {"empty", "", true, true},
        {"missing", nullptr, true, true},
        {"missingOtherDefault", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        properties_.clear();
        if (c.value != nullptr) properties_.put("flag", c.value);
        EXPECT_EQ(c.expected, properties_.getBoolean("flag", c.defaultValue));
    }
}

TEST_F(PropertiesTest, GetStringGivesTheValueOrTheDefault) {
    const char* fallback = "fallback";
    EXPECT_EQ(fallback, properties_.getString("name", fallback));
    EXPECT_EQ(nullptr, properties_.getString("name", nullptr));
    EXPECT_STREQ("", properties_.getStringCopy("name", nullptr).c_str());
    EXPECT_STREQ("fallback", properties_.getStringCopy("name", fallback).c_str());
    properties_.put("name", "value");
    EXPECT_STREQ("value", properties_.getString("name", fallback));
    EXPECT_STREQ("value", properties_.getStringCopy("name", fallback).c_str());
}

TEST_F(PropertiesTest, ToStringListsEveryEntryAfterABlank) {
    EXPECT_STREQ("", properties_.toString().c_str());
    properties_.put("a", "1");
    EXPECT_STREQ(" a=1", properties_.toString().c_str());
    properties_.put("b", "");
    std::string text = properties_.toString().c_str();
    EXPECT_TRUE(text == " a=1 b=" || text == " b= a=1") << text;
}

TEST_F(PropertiesTest, PutAllCopiesEveryEntryAndReplacesCommonKeys) {
    util::Properties other(pool_.getPool(), false);
    other.put("a", "other-a");
    other.put("b", "other-b");
    properties_.put("a", "mine-a");
    properties_.put("c", "mine-c");
    properties_.putAll(other);
    EXPECT_EQ(3u, properties_.size());
    EXPECT_STREQ("other-a", properties_.getString("a", nullptr));
    EXPECT_STREQ("other-b", properties_.getString("b", nullptr));
    EXPECT_STREQ("mine-c", properties_.getString("c", nullptr));
    EXPECT_EQ(2u, other.size());
    other.put("a", "changed");
    EXPECT_STREQ("other-a", properties_.getString("a", nullptr));

    properties_.putAll(properties_);
    EXPECT_EQ(3u, properties_.size());
}

// Two synchronised maps copied into each other from two threads at once must not deadlock, and
// each ends with the keys of both.
TEST_F(PropertiesTest, CrossPutAllFromTwoThreadsCompletes) {
    util::Properties other(pool_.getPool(), true);
    properties_.put("mine", "1");
    other.put("theirs", "2");
    std::thread first([&] {
        for (int i = 0; i < 300; ++i) properties_.putAll(other);
    });
    std::thread second([&] {
        for (int i = 0; i < 300; ++i) other.putAll(properties_);
    });
    first.join();
    second.join();
    for (util::Properties* map : {&properties_, &other}) {
        EXPECT_EQ(2u, map->size());
        EXPECT_STREQ("1", map->getString("mine", nullptr));
        EXPECT_STREQ("2", map->getString("theirs", nullptr));
    }
}

// A reader of a value that another thread keeps replacing always gets one whole value.
TEST_F(PropertiesTest, GetStringCopyIsSafeWhileTheValueIsReplaced) {
    const std::string values[] = {std::string(40, 'a'), std::string(70, 'b')};
    properties_.put("key", values[0].c_str());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) properties_.put("key", values[i % 2].c_str());
        done = true;
    });
    int mismatches = 0;
    while (!done) {
        util::String copy = properties_.getStringCopy("key", "");
        if (values[0] != copy.c_str() && values[1] != copy.c_str()) ++mismatches;
    }
    writer.join();
    EXPECT_EQ(0, mismatches);
}

}  // namespace
