// ctest-labels: threads
#include "agent/config/ConfigFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config/ConfigException.h"
#include "support/base/LogCapture.h"
#include "support/base/Fifo.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprException.h"

namespace {

using agent::EndPoint;
using agent::config::ConfigException;
using agent::config::ConfigFile;
using agent::config::ConfigNode;

// A copy of a node's name and value, so whole child lists can be compared with one EXPECT_EQ and
// printed through operator<< when they differ.
struct NodeText {
    std::string name;
    std::string value;
    bool operator==(const NodeText& o) const { return name == o.name && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const NodeText& n) { return os << "(" << n.name << ", " << n.value << ")"; }

// Follows the sibling chain from the first child, so the result has file order and holds direct
// children only. What sits below a section node needs a second call with that node.
std::vector<NodeText> childrenOf(const ConfigNode* node) {
    std::vector<NodeText> result;
    for (const ConfigNode* c = node->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        result.push_back({c->getName().c_str(), c->getValue().c_str()});
    }
    return result;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, because an empty one matches at every position
// and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ConfigFileTest : public ::testing::Test {
protected:
    // Returns the path so that a test can pass it straight to load() or search for it in a
    // message. A failed write is reported but does not stop the test, and calls with the same name
    // address the same path.
    std::string write(const std::string& content, const char* name = "agent.ini") {
        const std::string path = scratch_.file(name);
        EXPECT_TRUE(testsupport::writeWholeFile(path, content));
        return path;
    }
    testsupport::ScratchDirectory scratch_{"qvconfig"};
};

// Whole "name=a" lines of 7 bytes are added while they fit into 99999 bytes: 14285 lines, 99995
// bytes. A comment line of five '#' then fills the file to exactly 100000, so the padding adds no
// node.
TEST_F(ConfigFileTest, ReadsAFileOfExactlyTheLimit) {
    std::string content;
    while (content.size() + 7 <= 100000 - 1) content += "name=a\n";
    content += "#";
    content.resize(100000, '#');
    ConfigFile file;
    file.load(write(content).c_str(), nullptr);
    const std::vector<NodeText> nodes = childrenOf(&file);
    ASSERT_FALSE(nodes.empty());
    // One node for each 7-byte line, 99999 / 7 = 14285, shows that the file was read to its end
    // and not cut short.
    EXPECT_EQ(((100000 - 1) / 7), static_cast<int>(nodes.size()));
    EXPECT_EQ((NodeText{"name", "a"}), nodes.front());
}

// One byte above the limit. The content is a single comment line, so nothing but the size can
// cause the exception.
TEST_F(ConfigFileTest, RefusesAFileAboveTheLimit) {
    const std::string path = write(std::string(100001, '#'));
    ConfigFile file;
    try {
        file.load(path.c_str(), nullptr);
        FAIL() << "no exception";
    } catch (const ConfigException& e) {
        EXPECT_EQ("Invalid file size of file " + path + ": 100001. Allowed maximum size: 100000",
                  std::string(e.what()));
    }
    // A refused file must leave the root without children.
    EXPECT_EQ(nullptr, file.getFirstChild());
}

// Opening a FIFO for reading normally blocks until a writer appears, so load() has to find out the
// file type before it opens the path. Otherwise a wrong path could hang the caller.
TEST_F(ConfigFileTest, RefusesAFifoWithoutOpeningIt) {
    const std::string path = scratch_.file("fifo.ini");
    testsupport::Fifo fifo(path);
    ASSERT_TRUE(fifo.made());
    ConfigFile file;
    try {
        file.load(path.c_str(), nullptr);
        FAIL() << "no exception";
    } catch (const ConfigException& e) {
        EXPECT_EQ("Not a regular file: " + path, std::string(e.what()));
    }
    EXPECT_FALSE(fifo.wasNeeded());
}

// Failures of the file system arrive as AprException with a status, unlike the refusals above,
// which are ConfigException.
TEST_F(ConfigFileTest, FileSystemFailuresThrowAprExceptions) {
    struct FailureCase {
        const char* name;
        std::string path;
        const char* prefix;
    };
    const std::string directory = scratch_.path();
    // The prefix tells which step failed. A directory gets past the open and fails at the read,
    // while a missing file and a path that runs through a plain file already fail at the open.
    const FailureCase cases[] = {
        {"MissingFile", scratch_.file("missing.ini"), "Unable to open file: "},
        {"DirectoryForAFile", directory, "Unable to read file contents: "},
        {"FileWhereADirectoryIsExpected", write("x", "plain") + "/agent.ini", "Unable to open file: "},
    };
    for (const FailureCase& c : cases) {
        ConfigFile file;
        try {
            file.load(c.path.c_str(), nullptr);
            // ADD_FAILURE does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const util::AprException& e) {
            // Position 0 means that the message starts with the prefix; the text after it is left
            // open.
            EXPECT_EQ(0u, std::string(e.what()).find(c.prefix)) << c.name << ": " << e.what();
            EXPECT_NE(0, e.getStatus()) << c.name;
        }
    }
}

// One file content with the nodes and the log lines it must produce. An empty warnings list
// demands an empty log.
struct LineCase {
    const char* name;
    std::string content;
    std::vector<NodeText> nodes;
    std::vector<std::string> warnings;  // "@" stands for the file's path
};

// GoogleTest finds this overload through the namespace of LineCase and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileLineTest : public ConfigFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfigFileLineTest, ParsesLines) {
    const LineCase& c = GetParam();
    const std::string path = write(c.content);
    testsupport::LogCapture log;
    ConfigFile file;
    file.load(path.c_str(), log.get());
    EXPECT_EQ(c.nodes, childrenOf(&file));
    const std::string logged = log.text();
    // Compares line ends only, so whatever the log puts in front of the message does not matter.
    // The path is known only at run time, hence the "@" placeholder.
    for (const std::string& warning : c.warnings) {
        EXPECT_TRUE(log.hasLineEndingWith(replaceAll(warning, "@", path))) << warning << "\nlog:\n" << logged;
    }
    if (c.warnings.empty()) {
        EXPECT_EQ("", logged);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileLineTest,
    ::testing::Values(
        LineCase{"KeyValueForms",
                 "Name = host1\n-Collector  c1:9000\nloglevel=\n",
                 {{"name", "host1"}, {"collector", "c1:9000"}, {"loglevel", ""}},
                 {}},
        LineCase{"LineWithoutSeparator", "name=a\nfoo\n", {{"name", "a"}},
                 {"@, line 2: No valid key/value pair. Skipping line 'foo'"}},
        LineCase{"CrLfAndBlankLinesCountEveryLine",
                 "\r\nname=a\r\n\r\n  \t \r\nbogus\r\nserver=s\r\n",
                 {{"name", "a"}, {"server", "s"}},
                 {"@, line 5: No valid key/value pair. Skipping line 'bogus'"}},
        LineCase{"UnknownDirective", "name=a\n\n  foo = bar baz  \n", {{"name", "a"}},
                 {"@, line 3. Ignoring unknown directive 'foo' (line: 'foo = bar baz')"}},
        LineCase{"CommentsSkipped", "# name=x\n   #server=y\nname=z", {{"name", "z"}}, {}},
        LineCase{"EqualsWinsOverEarlierBlank", "storage /a=b\n", {},
                 {"@, line 1. Ignoring unknown directive 'storage /a' (line: 'storage /a=b')"}},
        LineCase{"TabSeparates", "name\thost\n", {{"name", "host"}}, {}},
        LineCase{"KeyLowerCasedValueKept", "LOGFILESIZE = 2 MiB\n", {{"logfilesize", "2 MiB"}}, {}},
        LineCase{"OnlyOneDashRemoved", "--name=a\n", {},
                 {"@, line 1. Ignoring unknown directive '-name' (line: '--name=a')"}},
        LineCase{"ValueKeepsLaterSeparators", "collector=c1:9000=x y\n", {{"collector", "c1:9000=x y"}}, {}},
        LineCase{"RepeatedDirectiveAddsNodes", "name=a\nname=b\n", {{"name", "a"}, {"name", "b"}}, {}},
        LineCase{"EmptyFile", "", {}, {}}));

// With two "name" nodes the first one, "a", is returned. An absent name and a null name both give
// null.
TEST_F(ConfigFileTest, FindChildReturnsTheFirstIgnoringCase) {
    ConfigFile file;
    file.load(write("name=a\nserver=s\nname=b\n").c_str(), nullptr);
    ASSERT_NE(nullptr, file.findChild("NAME"));
    EXPECT_STREQ("a", file.findChild("NAME")->getValue().c_str());
    EXPECT_EQ(nullptr, file.findChild("collector"));
    EXPECT_EQ(nullptr, file.findChild(nullptr));
    EXPECT_EQ(&file, ConfigNode::fromRoot(&file));
    EXPECT_EQ(&file, file.findChild("server")->getParent());
}

// Directives before the first "agent" go to the root. After it, "name" lands below a1, while
// "storage" still goes to the root. The next "agent" starts a new section at the root, and
// "collector" is then missing from the root's list.
TEST_F(ConfigFileTest, SectionDirectivesCollectTheFollowingLocalDirectives) {
    testsupport::LogCapture log;
    ConfigFile file;
    file.registerDirective("Agent", false, true);
    file.setWarnOnUnknownDirectives(false);
    file.load(write("loglevel=info\nname=top\nagent=a1\nname=n1\nstorage=/s\nunknown=1\n"
                    "agent=a2\ncollector=c2\n")
                  .c_str(),
              log.get());
    EXPECT_EQ((std::vector<NodeText>{{"loglevel", "info"}, {"name", "top"}, {"agent", "a1"},
                                     {"storage", "/s"}, {"agent", "a2"}}),
              childrenOf(&file));
    std::vector<std::string> sections;
    // The iterator matches names without regard to case and skips the other children in between.
    // Once it is exhausted, next() returns null.
    ConfigNode::Iterator it(&file, "AGENT");
    while (it.hasNext()) {
        ConfigNode* section = it.next();
        sections.push_back(section->getValue().c_str());
        EXPECT_EQ(&file, section->getParent());
    }
    EXPECT_EQ((std::vector<std::string>{"a1", "a2"}), sections);
    // findChild yields the first section, a1, so neither "storage" nor the "collector" after a2
    // may show up here.
    EXPECT_EQ((std::vector<NodeText>{{"name", "n1"}}), childrenOf(file.findChild("agent")));
    EXPECT_EQ(nullptr, it.next());
    EXPECT_EQ("", log.text()) << "warnings were off";

    // Registering again replaces the flags: "name" now always goes to the root.
    ConfigFile global;
    global.registerDirective("agent", false, true);
    global.registerDirective("NAME", true, false);
    global.load(write("agent=a\nname=n\n").c_str(), nullptr);
    EXPECT_EQ((std::vector<NodeText>{{"agent", "a"}, {"name", "n"}}), childrenOf(&global));
    ASSERT_NE(nullptr, global.findDirective("name"));
    // Equality with GLOBAL, not a bit test, proves that no earlier flag survived. The entry
    // registered as "NAME" is found as "name".
    EXPECT_EQ(agent::config::KnownDirective::GLOBAL, global.findDirective("name")->flags);
}

TEST(ConfigNodeTest, TypedValues) {
    ConfigNode root;
    struct SizeCase {
        const char* value;
        uint64_t expected;
    };
    // The fallback is 77. "2 MiB" gives 2 * 1048576 = 2097152, and the unit's case is ignored. An
    // unrecognised unit such as "kb" leaves the bare number, 10. Negative numbers fall back, and
    // so does 17592186044416 MiB, which is 2^44 * 2^20 = 2^64 and one too large for uint64_t.
    const SizeCase sizes[] = {{"2 MiB", 2097152},        {"512kib", 524288},   {"100000", 100000},
                              {"10kb", 10},              {"abc", 77},          {"  7 KIB", 7168},
                              {"4294967296", 4294967296ull}, {"-5", 77},       {"-1 kib", 77},
                              {"17592186044416 MiB", 77}, {"mib", 77},         {"", 77}};
    for (const SizeCase& c : sizes) {
        EXPECT_EQ(c.expected, root.addChild("s", c.value)->getSizeValue(77)) << c.value;
    }
    struct IntCase {
        const char* value;
        int32_t integer;
        int32_t level;
    };
    // Each text is read both as an integer and as a level, with -9 as fallback. 9 and -1 are valid
    // integers but lie outside the levels. Level names ignore case and must match completely, so
    // "infox" falls back, whereas " 7x" is read as 7 both ways.
    const IntCase ints[] = {{"3", 3, 3},        {" 7x", 7, 7},     {"severe", -9, 6}, {"WARNING", -9, 5},
                            {"none", -9, 8},    {"Finest", -9, 0}, {"9", 9, -9},      {"-1", -1, -9},
                            {"loud", -9, -9},   {"infox", -9, -9}, {"", -9, -9}};
    for (const IntCase& c : ints) {
        ConfigNode* node = root.addChild("i", c.value);
        EXPECT_EQ(c.integer, node->getIntValue(-9)) << c.value;
        EXPECT_EQ(c.level, node->getLogLevelValue(-9)) << c.value;
    }
    struct BoolCase {
        const char* value;
        int expected;  // -1: the default
    };
    // Every text is read with both defaults, since a single one could not tell a parsed value from
    // the fallback. Only "true" and "false" count, in any case.
    const BoolCase bools[] = {{"true", 1}, {"FALSE", 0}, {"True", 1}, {"yes", -1}, {"1", -1}, {"truex", -1}};
    for (const BoolCase& c : bools) {
        ConfigNode* node = root.addChild("b", c.value);
        EXPECT_EQ(c.expected < 0 ? true : c.expected == 1, node->getBooleanValue(true)) << c.value;
        EXPECT_EQ(c.expected < 0 ? false : c.expected == 1, node->getBooleanValue(false)) << c.value;
    }
}

// The last colon splits, so "h:1:65535" gives host "h:1". If what follows is not a port from 1 to
// 65535, the whole text stays the host and only the default's port is used; the default's host
// must not appear.
TEST(ConfigNodeTest, HostAndPort) {
    struct HostCase {
        const char* value;
        const char* host;
        int64_t port;
    };
    const HostCase cases[] = {{"c1", "c1", 9998},           {"c1:", "c1:", 9998},
                              {"c1:99999", "c1:99999", 9998}, {"c1:9000", "c1", 9000},
                              {"c1:0", "c1:0", 9998},       {"c1:abc", "c1:abc", 9998},
                              {"[::1]:80", "[::1]", 80},    {"h:1:65535", "h:1", 65535}};
    ConfigNode root;
    const EndPoint defaultValue("ignored", 9998);
    for (const HostCase& c : cases) {
        const EndPoint result = root.addChild("collector", c.value)->getHostPort(defaultValue);
        EXPECT_STREQ(c.host, result.host.c_str()) << c.value;
        EXPECT_EQ(c.port, result.port) << c.value;
    }
}

// Children of the root are one level deep: one blank plus five before the name, and one plus ten
// for "sub". The call with a null log must simply return.
TEST(ConfigNodeTest, DumpIndentsEachLevelByFive) {
    testsupport::LogCapture log;
    ConfigNode root;
    root.addChild("name", "a");
    root.addChild("server", "b")->addChild("sub", "c");
    root.dump(log.get(), util::Log::SEVERE, 0);
    root.dump(nullptr, util::Log::SEVERE, 0);
    EXPECT_TRUE(log.hasLineEndingWith("C:      name = a"));
    EXPECT_TRUE(log.hasLineEndingWith("C:      server = b"));
    EXPECT_TRUE(log.hasLineEndingWith("C:           sub = c"));
    EXPECT_EQ(std::string::npos, log.text().find("C:  = ")) << "the root has no line";

    // INFO lies below the WARNING threshold, so the dump must leave no text at all.
    testsupport::LogCapture quiet;
    quiet.get()->setFileLevel(util::Log::WARNING);
    root.dump(quiet.get(), util::Log::INFO, 0);
    EXPECT_EQ("", quiet.text());
}

// 600 characters are cut to 511, and the copy keeps the same text. Assigning "short" must leave
// nothing of the longer text behind, and a null message becomes an empty one.
TEST(ConfigExceptionTest, KeepsAtMost511Characters) {
    const std::string longText(600, 'x');
    ConfigException e(longText.c_str());
    EXPECT_EQ(std::string(511, 'x'), e.what());
    ConfigException copy(e);
    EXPECT_EQ(std::string(511, 'x'), copy.what());
    copy = ConfigException("short");
    EXPECT_STREQ("short", copy.what());
    EXPECT_STREQ("", ConfigException(nullptr).what());
    EXPECT_STREQ("No collector directive for configuration 'host'",
                 ConfigException::formatted("No collector directive for configuration '%s'", "host").what());
}

}  // namespace
