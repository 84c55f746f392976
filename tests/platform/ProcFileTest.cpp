/*
 * Checks how files are read into a parser, with a byte bound and without, using real files,
 * directories and absent paths. Each row of the two reading tables gets a fresh scratch directory,
 * sets up one path in it and hands that path to the reader with takeAll as the parser. In the
 * bounded test readProcFile then reads the same path, so the two results can be compared. Strings
 * that start as "untouched" tell a parser that never ran from one that ran and saw nothing.
 */
#include "platform/ProcFile.h"
#include "support/base/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <string>

namespace {

// What the parser was handed; refuses an empty stream.
bool takeAll(std::istream& in, std::string& seen) {
    // Stream buffer iterators keep blanks, line ends and zero bytes. The assignment comes before
    // the check, so an empty file leaves "" rather than "untouched".
    seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !seen.empty();
}

enum class Entry { FILE, DIRECTORY, NOTHING };

struct ReadCase {
    const char* name;
    Entry entry;
    std::string content;
    size_t maxBytes;
    int status;
    std::string seen;  // what the parser got; "untouched" when it never ran
};

TEST(ProcFileTest, ReadsBoundedContentAndReportsWhatFailed) {
    const std::string block(10000, 'x');
    // The bound cuts without an error: 4 bytes of "0123456789" give "0123" and status 0. The text
    // with a zero byte is built with its length 3, since a plain literal would end at the zero.
    const ReadCase cases[] = {
        {"wholeFile", Entry::FILE, "a 1\nb 2\n", 64, 0, "a 1\nb 2\n"},
        {"lastLineWithoutEnd", Entry::FILE, "a 1\nb 2", 64, 0, "a 1\nb 2"},
        {"embeddedZeroKept", Entry::FILE, std::string("a\0b", 3), 64, 0, std::string("a\0b", 3)},
        {"cutAtTheBound", Entry::FILE, "0123456789", 4, 0, "0123"},
        {"severalReads", Entry::FILE, block, platform::MAX_PROC_FILE_BYTES, 0, block},
        {"cutAcrossReads", Entry::FILE, block, 5000, 0, block.substr(0, 5000)},
        {"emptyFileIsMalformed", Entry::FILE, "", 64, platform::READ_MALFORMED, ""},
        {"missingFile", Entry::NOTHING, "", 64, ENOENT, "untouched"},
        {"directory", Entry::DIRECTORY, "", 64, EISDIR, "untouched"},
    };
    for (const ReadCase& c : cases) {
        // A new directory per row, so that "entry" from an earlier row does not exist in the
        // missingFile row.
        testsupport::ScratchDirectory scratch("qvprocfile");
        const std::string path = scratch.file("entry");
        if (c.entry == Entry::FILE) {
            ASSERT_TRUE(testsupport::writeWholeFile(path, c.content)) << c.name;
        } else if (c.entry == Entry::DIRECTORY) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << c.name;
        }
        std::string seen = "untouched";
        EXPECT_EQ(c.status, platform::parseProcFile(path, c.maxBytes, takeAll, seen)) << c.name;
        EXPECT_EQ(c.seen, seen) << c.name;

        std::string content = "untouched";
        const int status = platform::readProcFile(path, c.maxBytes, content);
        // Here no parser can refuse the empty file, so readProcFile gives 0 where parseProcFile
        // gives READ_MALFORMED; the other statuses agree.
        EXPECT_EQ(c.status == platform::READ_MALFORMED ? 0 : c.status, status) << c.name;
        if (status != 0) {
            EXPECT_EQ("untouched", content) << c.name << ": a failed read keeps the content";
        }
    }
}

TEST(ProcFileTest, ParsesAWholeFileWithTheCallersMalformedStatus) {
    struct Case {
        const char* name;
        bool present;
        std::string content;
        int status;
        std::string seen;
    };
    const std::string block(100000, 'y');  // beyond the procfs bound: a stream read is not cut
    const Case cases[] = {
        {"wholeFile", true, "a 1\nb 2\n", 0, "a 1\nb 2\n"},
        {"longerThanTheProcBound", true, block, 0, block},
        {"refusedContent", true, "", EINVAL, ""},
        {"missingFile", false, "", ENOENT, "untouched"},
    };
    for (const Case& c : cases) {
        testsupport::ScratchDirectory scratch("qvprocfile");
        const std::string path = scratch.file("entry");
        if (c.present) ASSERT_TRUE(testsupport::writeWholeFile(path, c.content)) << c.name;
        std::string seen = "untouched";
        // takeAll refuses the empty file, and the status for that is the EINVAL passed here.
        EXPECT_EQ(c.status, platform::parseFile(path, takeAll, seen, EINVAL)) << c.name;
        EXPECT_EQ(c.seen, seen) << c.name;
    }
}

TEST(ProcFileTest, RootDirectoryEndsInOneSlash) {
    const struct {
        const char* root;
        const char* directory;
    } cases[] = {{"", "/"}, {"/", "/"}, {"/tmp/fixture", "/tmp/fixture/"}, {"/tmp/fixture/", "/tmp/fixture/"}};
    for (const auto& c : cases) EXPECT_EQ(c.directory, platform::rootDirectory(c.root)) << '"' << c.root << '"';
}

}  // namespace
