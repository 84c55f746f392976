// The file-backed registry: keys and values under a state directory, names without regard to case,
// typed values, deletion of leaf keys only, enumeration order, and a directory that cannot be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Registry.h"
#include "support/base/ScratchDirectory.h"

namespace {

using platform::Registry;
using platform::RegistryHive;
using platform::RegistryValue;

// The test framework builds a new fixture object for each test, so no key of one test is seen by
// another.
class RegistryTest : public ::testing::Test {
protected:
    // Must stay above registry_: members are built in the order of declaration, and the registry
    // takes this directory's path. They are destroyed in reverse, so the directory outlives the
    // registry.
    testsupport::ScratchDirectory directory_{"qvregistry"};
    Registry registry_{directory_.path()};
};

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
    ASSERT_TRUE(registry_.createKey(RegistryHive::LOCAL_MACHINE, "SOFTWARE\\Vendor\\Agent"));
    // Finds the three existing keys despite the other case and adds only Sub; the listings below
    // still show one key per level, in the first spelling.
    ASSERT_TRUE(registry_.createKey(RegistryHive::LOCAL_MACHINE, "software\\VENDOR\\agent\\Sub"));
    EXPECT_EQ(std::vector<std::string>{"SOFTWARE"}, registry_.subKeys(RegistryHive::LOCAL_MACHINE, ""));
    EXPECT_EQ(std::vector<std::string>{"Agent"}, registry_.subKeys(RegistryHive::LOCAL_MACHINE, "Software\\vendor"));
    ASSERT_TRUE(registry_.setString(RegistryHive::LOCAL_MACHINE, "SOFTWARE\\Vendor\\Agent", "Name", "first"));
    // Overwrites the value written as "Name": the text changes to "second", the name keeps its
    // spelling.
    ASSERT_TRUE(registry_.setString(RegistryHive::LOCAL_MACHINE, "software\\vendor\\agent", "NAME", "second"));
    EXPECT_EQ(std::vector<std::string>{"Name"},
              registry_.valueNames(RegistryHive::LOCAL_MACHINE, "SOFTWARE\\Vendor\\Agent"));
    auto value = registry_.getValue(RegistryHive::LOCAL_MACHINE, "SOFTWARE\\VENDOR\\AGENT", "name");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ("second", value->text);
    // Hives are apart.
    EXPECT_FALSE(registry_.keyExists(RegistryHive::CLASSES_ROOT, "SOFTWARE"));
}

TEST_F(RegistryTest, ValuesKeepTheirType) {
    const std::string key = "Key";
    ASSERT_TRUE(registry_.createKey(RegistryHive::CURRENT_USER, key));
    // The names include the empty one and one with a slash, a percent sign and a line break, which
    // must come back unchanged although values live in files. 4294967295 is the largest uint32_t.
    const struct {
        const char* name;
        bool number;
        std::string text;
        uint32_t value;
    } rows[] = {
        {"", false, "default", 0},
        {"with/slash%and\nbreak", false, "line one\nline two", 0},
        {"count", true, "", 4294967295u},
        {"empty", false, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.number ? registry_.setNumber(RegistryHive::CURRENT_USER, key, row.name, row.value)
                               : registry_.setString(RegistryHive::CURRENT_USER, key, row.name, row.text));
    }
    // A second loop, so that each value is read after all were written and a write that disturbed
    // an earlier value is noticed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = registry_.getValue(RegistryHive::CURRENT_USER, key, row.name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(row.number ? RegistryValue::NUMBER : RegistryValue::STRING, value->type);
        // Both fields are compared for both types: a number comes back with an empty text, a
        // string with the number 0.
        EXPECT_EQ(row.text, value->text);
        EXPECT_EQ(row.value, value->number);
    }
    // The names come back sorted, not in the order of writing, where "count" came after
    // "with/slash".
    EXPECT_EQ((std::vector<std::string>{"", "count", "empty", "with/slash%and\nbreak"}),
              registry_.valueNames(RegistryHive::CURRENT_USER, key));
    EXPECT_FALSE(registry_.getValue(RegistryHive::CURRENT_USER, key, "missing").has_value());
    // Setting a value does not create its key.
    EXPECT_FALSE(registry_.setString(RegistryHive::CURRENT_USER, "NoSuchKey", "", "x"));
}

TEST_F(RegistryTest, OnlyKeysWithoutSubkeysAreDeleted) {
    ASSERT_TRUE(registry_.createKey(RegistryHive::CLASSES_ROOT, "Parent\\Child"));
    ASSERT_TRUE(registry_.setString(RegistryHive::CLASSES_ROOT, "Parent", "", "value"));
    // The subkey blocks the deletion. The value in Parent does not, as the later deletion shows
    // once Child is gone.
    EXPECT_FALSE(registry_.deleteKey(RegistryHive::CLASSES_ROOT, "Parent"));
    EXPECT_TRUE(registry_.deleteKey(RegistryHive::CLASSES_ROOT, "PARENT\\child"));
    EXPECT_TRUE(registry_.deleteKey(RegistryHive::CLASSES_ROOT, "Parent"));
    EXPECT_FALSE(registry_.keyExists(RegistryHive::CLASSES_ROOT, "Parent"));
    EXPECT_FALSE(registry_.deleteKey(RegistryHive::CLASSES_ROOT, "Parent"));
    // An empty path means the hive itself, which cannot be deleted.
    EXPECT_FALSE(registry_.deleteKey(RegistryHive::CLASSES_ROOT, ""));
}

TEST_F(RegistryTest, SubkeysEnumerateByNameWithoutCase) {
    for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) {
        ASSERT_TRUE(registry_.createKey(RegistryHive::LOCAL_MACHINE, std::string("List\\") + name));
    }
    // A plain byte comparison would put the capitals first: Alpha, Delta, beta, gamma.
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}),
              registry_.subKeys(RegistryHive::LOCAL_MACHINE, "List"));
}

TEST_F(RegistryTest, UnusableDirectoryFailsEveryChange) {
    // A path below a regular file cannot be created by any user, so the test does not depend on
    // access rights.
    ASSERT_TRUE(testsupport::writeWholeFile(directory_.file("plain"), "a file"));
    for (const Registry& broken : {Registry(directory_.file("plain/registry")), Registry("")}) {
        SCOPED_TRACE(broken.root());
        EXPECT_FALSE(broken.createKey(RegistryHive::CLASSES_ROOT, "Key"));
        EXPECT_FALSE(broken.keyExists(RegistryHive::CLASSES_ROOT, "Key"));
        EXPECT_FALSE(broken.deleteKey(RegistryHive::CLASSES_ROOT, "Key"));
        // The listing returns no status, so an unusable directory looks like a hive without keys.
        EXPECT_TRUE(broken.subKeys(RegistryHive::CLASSES_ROOT, "").empty());
    }
}

}  // namespace
