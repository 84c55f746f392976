/*
 * Checks how launcher settings are parsed from an ini file, stored by numbered section and turned
 * back into text. The value tests build ConfValue objects directly, while the file tests write a
 * scratch file, load it through readFromFile and compare the stored entries. Most comparisons go
 * through entries(), which flattens a configuration into "section:text" strings, so one expected
 * list checks section, order, key and value together. Each test starts from fresh AppConfig
 * objects, because entries accumulate over successive reads of the same one.
 */
#include "launcher/apputil/AppConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"

namespace {

using apputil::AppConfig;
using apputil::ConfValue;

// "<section>:<text form>" of every entry, in order.
std::vector<std::string> entries(AppConfig& config) {
    std::vector<std::string> result;
    // The iteration position lives inside the configuration, as next() takes no argument, so
    // config cannot be const here and two walks over one object must not be interleaved.
    for (ConfValue* e = config.first(); e != nullptr; e = config.next()) {
        result.push_back(std::to_string(e->getSection()) + ":" + e->toString().c_str());
    }
    return result;
}

struct TextFormCase {
    const char* name;
    const char* key;
    const char* value;
    int32_t section;
    const char* expected;
};

// Without an explicit format, the section picks prefix and separator: the pair a, b prints as
// "-a=b" in section 3 but "a=b" in section 4, and sections 5 and -1 separate with ": ". A null
// value drops the separator as well, and section 0 trims the blanks around the key.
TEST(ConfValueTest, TextFormFollowsTheSection) {
    const TextFormCase cases[] = {
        {"vm_argument_without_value", "Xmx512m", nullptr, 2, "-Xmx512m"},
        {"application_argument", "server", "host:9998", 1, "server=host:9998"},
        {"after_eof", "k", "v", 5, "-k: v"},
        {"negative_section", "k", "v", -1, "-k: v"},
        {"internal", " key ", "v", 0, "key=v"},
        {"java_application", "a", "b", 3, "-a=b"},
        {"section_four", "a", "b", 4, "a=b"},
    };
    for (const TextFormCase& c : cases) {
        ConfValue value(c.key, c.value, c.section);
        EXPECT_STREQ(c.expected, value.toString().c_str()) << c.name;
    }
}

// A prefix and separator given to the constructor win over the section's: section 1 alone would
// print "k=v", here it is "+k:v". Copying keeps them, and reset(2) discards them, so the next
// set() prints in section 2 style again.
TEST(ConfValueTest, ExplicitFormatAndResetKeepTheSectionTable) {
    ConfValue value("k", "v", 1, "aux", '+', ':');
    EXPECT_STREQ("+k:v", value.toString().c_str());
    ConfValue copy(value);
    EXPECT_STREQ("aux", copy.getAuxiliary().c_str());
    EXPECT_STREQ("+k:v", copy.toString().c_str());
    copy.reset(2);
    EXPECT_FALSE(copy.hasKey());
    EXPECT_TRUE(copy.getAuxiliary().isEmpty());
    copy.set("Dfoo", "bar", 2);
    EXPECT_STREQ("-Dfoo=bar", copy.toString().c_str());
    ConfValue empty;
    EXPECT_EQ('=', empty.getSeparator());
    EXPECT_EQ(0, empty.getPrefix());
}

class AppConfigFileTest : public ::testing::Test {
protected:
    // Every call reuses app.ini and replaces its text, so a test must read one file before writing
    // the next. The check is EXPECT because ASSERT cannot return from a function with a result.
    std::string write(const std::string& text) {
        std::string path = directory_.file("app.ini");
        EXPECT_TRUE(testsupport::writeWholeFile(path, text));
        return path;
    }
    testsupport::ScratchDirectory directory_{"qvappconfig"};
};

struct FileCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

TEST_F(AppConfigFileTest, ReadsSectionsValuesAndLineEnds) {
    // A bare option takes the following line as its value, and a line with no option before it is
    // stored under an empty key, hence "1:=lonely". The -vmargs line only switches to section 2
    // and is not stored, whereas -Deof=1 stays in section 1 and sends what follows to section 5.
    const FileCase cases[] = {
        {"vmargs", "-vmargs\n-Xmx512m\n-Dfoo=bar\n", {"2:-Xmx512m", "2:-Dfoo=bar"}},
        {"option_then_value", "-vm\n/opt/jre/bin/java\n", {"1:vm=/opt/jre/bin/java"}},
        {"option_last_without_value", "-a=1\n-vm", {"1:a=1", "1:vm"}},
        {"crlf", "-a=1\r\n-b=2\r\n", {"1:a=1", "1:b=2"}},
        {"lf", "-a=1\n-b=2\n", {"1:a=1", "1:b=2"}},
        {"mainframe_new_line", "-a=1\x15-b=2\x15", {"1:a=1", "1:b=2"}},
        {"blank_lines_and_comments", "\n\n# comment\n-a=1\n\n#-b=2\n-c=x # not a comment\n",
         {"1:a=1", "1:c=x # not a comment"}},
        {"plain_value_without_option", "lonely\n", {"1:=lonely"}},
        {"eof_marker", "-a=1\n-Deof=1\n-b=2\n", {"1:a=1", "1:Deof=1", "5:-b: 2"}},
        {"value_keeps_equals", "-a=b=c\n", {"1:a=b=c"}},
        {"last_line_without_end", "-a=1\n-b=2", {"1:a=1", "1:b=2"}},
    };
    for (const FileCase& c : cases) {
        AppConfig config(nullptr);
        EXPECT_TRUE(config.readFromFile(write(c.text).c_str(), false)) << c.name;
        EXPECT_EQ(c.expected, entries(config)) << c.name;
    }
}

TEST_F(AppConfigFileTest, RepeatedKeyKeepsItsPlaceAndLogsTheOverrideOnce) {
    testsupport::LogCapture capture;
    AppConfig config(capture.get());
    ASSERT_TRUE(config.readFromFile(write("-a=1\n-b=2\n-a=3\n-a=3\n").c_str(), false));
    EXPECT_EQ((std::vector<std::string>{"1:a=3", "1:b=2"}), entries(config));
    EXPECT_EQ(1, capture.countLines("Overriding existing configuration setting a = 3 (old value: 1)"));
    // The shorter text matches any override, so a count of one shows that the second -a=3, which
    // changes nothing, is not logged.
    EXPECT_EQ(1, capture.countLines("Overriding existing configuration setting"));
}

TEST_F(AppConfigFileTest, MultiValueKeysAndTrimming) {
    AppConfig config(nullptr);
    config.addMultiValueKey("path");
    config.addMultiValueKey("path");
    // Registering "path" also covers the "no:" form of the key, and registering it twice does no
    // harm.
    EXPECT_TRUE(config.isMultiValueKey("no:path"));
    EXPECT_FALSE(config.isMultiValueKey("no:other"));
    ASSERT_TRUE(config.readFromFile(write("-path=a \n-path= b\n-no:path=c\n-no:path=d\n").c_str(), true));
    EXPECT_EQ((std::vector<std::string>{"1:path=a", "1:path=b", "1:no:path=c", "1:no:path=d"}), entries(config));
    EXPECT_EQ(4, config.countSection(1));
    EXPECT_STREQ("a", config.getValue("path").c_str());
    EXPECT_TRUE(config.getValue("missing").isEmpty());
}

TEST_F(AppConfigFileTest, SectionIterationAndLaterFilesOverride) {
    AppConfig config(nullptr);
    ASSERT_TRUE(config.readFromFile(write("-a=1\n-vmargs\n-Xmx1g\n-Xss1m\n").c_str(), false));
    // The second file starts in section 1 again although the first ended in section 2; otherwise
    // -a=2 would join the VM arguments instead of replacing a.
    ASSERT_TRUE(config.readFromFile(write("-a=2\n").c_str(), false));
    std::vector<std::string> vm;
    for (ConfValue* e = config.firstInSection(2); e != nullptr; e = config.nextInSection(2)) {
        vm.push_back(e->toString().c_str());
    }
    EXPECT_EQ((std::vector<std::string>{"-Xmx1g", "-Xss1m"}), vm);
    EXPECT_STREQ("2", config.getValue("a").c_str());
    EXPECT_EQ(nullptr, config.firstInSection(7));
}

TEST_F(AppConfigFileTest, FailuresKeepWhatWasStored) {
    AppConfig config(nullptr);
    // The name "ignore" counts as success although the test creates no such file.
    EXPECT_TRUE(config.readFromFile("ignore", false));
    std::string missing = directory_.file("missing.ini");
    EXPECT_FALSE(config.readFromFile(missing.c_str(), false));
    EXPECT_EQ("Configuration file does not exist or failed to open file for reading: " + missing,
              config.getErrorText().c_str());

    // The second line exceeds the 100000 character limit, so the read fails after -a=1 has already
    // been stored.
    std::string longLine = "-a=1\n-b=" + std::string(120000, 'x');
    std::string path = write(longLine);
    EXPECT_FALSE(config.readFromFile(path.c_str(), false));
    EXPECT_EQ("Failed to read configuration file " + path +
                  ": Line size exceeded maximum line size of 100000 characters.",
              config.getErrorText().c_str());
    EXPECT_EQ((std::vector<std::string>{"1:a=1"}), entries(config));

    // Just below the limit still reads.
    AppConfig fits(nullptr);
    EXPECT_TRUE(fits.readFromFile(write("-b=" + std::string(90000, 'x') + "\n").c_str(), false));
    EXPECT_EQ(90000, fits.getValue("b").length());
}

TEST_F(AppConfigFileTest, LogsSettingsBySectionAtFinest) {
    testsupport::LogCapture capture;
    AppConfig config(capture.get());
    ASSERT_TRUE(config.readFromFile(write("-server=h:1\n-vmargs\n-Xmx1g\n").c_str(), false));
    config.logAll(capture.get());
    std::string text = capture.text();
    size_t application = text.find("  Application Arguments:");
    size_t vm = text.find("  Java VM Arguments:");
    // Both headings must be found before their order is compared, since npos is the largest size_t
    // and a missing VM heading would pass the less-than check.
    ASSERT_NE(std::string::npos, application);
    ASSERT_NE(std::string::npos, vm);
    EXPECT_LT(application, vm);
    EXPECT_TRUE(capture.hasLineEndingWith("    server=h:1"));
    EXPECT_TRUE(capture.hasLineEndingWith("    -Xmx1g"));
}

}  // namespace
