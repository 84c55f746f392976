// The agent classes' files for the bootstrap class loader's search path: which collector-supplied
// names are accepted, where the directory lies, what it may allow, and that files are written
// only inside it, replaced only when their content differs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/base/ScratchDirectory.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/jvmti/BootstrapClassFiles.h"
#include "util/AprPool.h"

namespace {

using technology::java::jvmti::BootstrapClassFiles;
using testsupport::ScratchDirectory;

TEST(BootstrapClassFilesTest, OnlyPlainRelativeClassNamesAreSafe) {
    struct Row {
        std::string name;
        bool safe;
    };
    const Row rows[] = {
        {"com/quorvanel/diagnostics/agent/Agent", true},
        {"com/quorvanel/diagnostics/agent/Sensor$Path", true},
        {"A_9", true},
        {"", false},
        {"/etc/passwd", false},
        {"../evil", false},
        {"com/../../evil", false},
        {"com//Agent", false},
        {"com/Agent/", false},
        {"com.quorvanel.Agent", false},
        {"com\\Agent", false},
        {std::string("com/Age\0nt", 10), false},
        {"com/Agent ", false},
        {"com/\xc3\xa4gent", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.safe, BootstrapClassFiles::isSafeClassName(row.name.data(), row.name.size())) << row.name;
    }
    EXPECT_FALSE(BootstrapClassFiles::isSafeClassName(nullptr, 3));
}

TEST(BootstrapClassFilesTest, TheDirectoryLiesBesideTheDownloadedLibrary) {
    struct Row {
        const char* agentPath;
        const char* directory;
    };
    const Row rows[] = {
        {"/opt/qv/agent/downloads/7.1.0/linux-x86-64", "/opt/qv/agent/downloads/7.1.0/classes/"},
        {"/agent/downloads/lib", "/agent/downloads/classes/"},
        {"C:/qv/agent/downloads/lib", "C:/qv/agent/downloads/classes/"},
        {"/opt/qv/agent/lib", ""},
        {"/opt/qv/agent/downloads", ""},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(row.directory, BootstrapClassFiles::classDirectory(row.agentPath).c_str()) << row.agentPath;
    }
}

class BootstrapClassFilesWriteTest : public ::testing::Test {
protected:
    bool write(const std::string& name, const std::string& bytes) {
        return BootstrapClassFiles::writeClassFile(util::String(classes.c_str()), name.data(), name.size(),
                                                   reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   static_cast<uint32_t>(bytes.size()), 0x0755, pool.getPool(),
                                                   agent.getLog());
    }
    ino_t inode(const std::string& path) {
        struct stat s {};
        return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
    }

    testsupport::TestJavaAgent agent;
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "BootstrapClassFilesTest"};
    ScratchDirectory scratch{"qvbootclasses"};
    std::string classes = scratch.file("downloads/classes/");
};

TEST_F(BootstrapClassFilesWriteTest, FilesAreWrittenOnceAndReplacedWhenTheyDiffer) {
    const std::string file = classes + "com/quorvanel/diagnostics/agent/Agent.class";
    ASSERT_TRUE(write("com/quorvanel/diagnostics/agent/Agent", "\xca\xfe\xba\xbe one"));
    EXPECT_EQ("\xca\xfe\xba\xbe one", testsupport::readWholeFile(file));
    const ino_t first = inode(file);
    ASSERT_NE(0u, first);

    ASSERT_TRUE(write("com/quorvanel/diagnostics/agent/Agent", "\xca\xfe\xba\xbe one"));
    EXPECT_EQ(first, inode(file)) << "the same content is left alone";

    ASSERT_TRUE(write("com/quorvanel/diagnostics/agent/Agent", "\xca\xfe\xba\xbe two!"));
    EXPECT_EQ("\xca\xfe\xba\xbe two!", testsupport::readWholeFile(file)) << "a stale file is replaced";
}

TEST_F(BootstrapClassFilesWriteTest, UnsafeNamesAreRefusedAndNothingIsWrittenOutside) {
    const std::string names[] = {"../evil", "../../evil", scratch.file("evil"), std::string("evil\0/x", 6)};
    for (const std::string& name : names) EXPECT_FALSE(write(name, "bytes")) << name;
    EXPECT_EQ("", testsupport::readWholeFile(scratch.file("evil.class")));
    EXPECT_EQ("", testsupport::readWholeFile(scratch.file("downloads/evil.class")));
    EXPECT_EQ("", testsupport::readWholeFile(scratch.file("evil.class.class")));
    EXPECT_TRUE(agent.logContains("Refusing agent class name '../evil': not a safe file name"));
    EXPECT_TRUE(agent.logContains("Refusing agent class name 'evil?/': not a safe file name")) << agent.logText();
}

TEST_F(BootstrapClassFilesWriteTest, TheDirectoryNeverAllowsOthersToWrite) {
    const std::string open = scratch.file("open");
    ASSERT_EQ(0, mkdir(open.c_str(), 0777));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    EXPECT_EQ(0x0755, BootstrapClassFiles::directoryPermissions(util::String((open + "/a/b/classes/").c_str()),
                                                                pool.getPool()));
    const std::string closed = scratch.file("closed");
    ASSERT_EQ(0, mkdir(closed.c_str(), 0750));
    ASSERT_EQ(0, chmod(closed.c_str(), 0750));
    EXPECT_EQ(0x0750, BootstrapClassFiles::directoryPermissions(util::String((closed + "/classes/").c_str()),
                                                                pool.getPool()));
}

}  // namespace
