// ctest-labels: threads
#include "util/FileUtil.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "support/base/ScratchDirectory.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Path.h"

namespace {

using util::String;

class FileUtilTest : public ::testing::Test {
protected:
    // Gives the names in the scratch directory without the dot entries. Tests compare the whole
    // set, so a leftover temporary file under any name makes them fail.
    std::set<std::string> entries() {
        std::set<std::string> names;
        apr_dir_t* dir = nullptr;
        EXPECT_EQ(APR_SUCCESS, apr_dir_open(&dir, scratch_.path().c_str(), pool_));
        apr_finfo_t info;
        // Any status other than success ends the walk, which includes the normal end of the
        // directory.
        while (apr_dir_read(&info, APR_FINFO_NAME, dir) == APR_SUCCESS) {
            std::string name = info.name;
            if (name != "." && name != "..") names.insert(name);
        }
        apr_dir_close(dir);
        return names;
    }

    apr_size_t write(const std::string& path, const std::string& bytes) {
        return util::writeFileAtomically(path.c_str(), bytes.data(), bytes.size(), pool_);
    }

    testsupport::ScratchDirectory scratch_{"qvfile"};
    // Declared after scratch_ and so destroyed first: whatever the pool still holds open is
    // released while the scratch directory object is alive.
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "FileUtilTest"};
};

TEST_F(FileUtilTest, AtomicWriteReplacesContentWithFilePermissions) {
    std::string target = scratch_.file("state.bin");
    ASSERT_TRUE(testsupport::writeWholeFile(target, "old content that is longer"));
    // With no mask, the permission bits checked below come from the writer alone. The mask belongs
    // to the whole process, so it is put back right after the write.
    mode_t previous = umask(0);
    // The explicit length keeps the zero byte: 3 + 1 + 5 = 9 bytes. The old content is longer, so
    // writing over it without cutting the file would leave a tail.
    std::string bytes("new\0bytes", 9);
    EXPECT_EQ(9u, write(target, bytes));
    umask(previous);
    EXPECT_EQ(bytes, testsupport::readWholeFile(target));
    EXPECT_EQ(std::set<std::string>{"state.bin"}, entries());
    apr_fileperms_t bits = 0;
    ASSERT_TRUE(util::Path::getPermissions(target.c_str(), &bits));
    // APR lays out permission bits in hexadecimal digits, so rw-r--r-- is 0x0644 here and not
    // octal 0644.
    EXPECT_EQ(0x0644, bits);

    // Writing no bytes is a valid write: it returns 0 and leaves an empty file, not the old
    // content.
    EXPECT_EQ(0u, write(target, ""));
    EXPECT_EQ("", testsupport::readWholeFile(target));
}

// Covers a target whose directory doesn't exist and a target that is itself a directory, which a
// plain file can't replace.
TEST_F(FileUtilTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"MissingDirectory", scratch_.file("missing/state.bin")},
        {"TargetIsDirectory", scratch_.file("taken")},
    };
    ASSERT_EQ(APR_SUCCESS, apr_dir_make(scratch_.file("taken").c_str(), APR_FPROT_OS_DEFAULT, pool_));
    ASSERT_TRUE(testsupport::writeWholeFile(scratch_.file("taken/inside"), "keep"));
    for (const Case& c : cases) {
        EXPECT_THROW(write(c.target, "payload"), util::AprException) << c.name;
        // The same listing must hold after both cases: no temporary file stays behind, and the
        // missing directory is not created on the way.
        EXPECT_EQ(std::set<std::string>{"taken"}, entries()) << c.name;
    }
    EXPECT_EQ("keep", testsupport::readWholeFile(scratch_.file("taken/inside")));
}

// A reader never sees a mixture or a cut file while the writer replaces it again and again.
TEST_F(FileUtilTest, ReaderSeesEitherOldOrNewContent) {
    std::string target = scratch_.file("shared.txt");
    // The two contents differ in both letter and length, so a cut file or a mixture equals neither
    // of them.
    const std::string first(64 * 1024, 'a');
    const std::string second(100 * 1024, 'b');
    // The file must exist before the reader starts, or its first read could find nothing and count
    // as bad.
    write(target, first);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string seen = testsupport::readWholeFile(target);
            if (seen != first && seen != second) bad.fetch_add(1);
        }
    });
    // Even rounds write the second content and odd ones the first, so each round changes the file.
    // Only this thread uses pool_, as APR pools are not made for use by several threads at once.
    for (int i = 0; i < 200; ++i) write(target, i % 2 == 0 ? second : first);
    done.store(true);
    reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(std::set<std::string>{"shared.txt"}, entries());
}

TEST_F(FileUtilTest, ReadWholeFiles) {
    // 13 bytes: four letters, a newline, a zero, six letters and 0xff. Reading must neither stop
    // at the zero nor convert anything.
    std::string bytes("line\n\0binary\xff", 13);
    std::string path = scratch_.file("data");
    ASSERT_TRUE(testsupport::writeWholeFile(path, bytes));
    String text = util::readFileToString(path.c_str());
    EXPECT_EQ(bytes, std::string(text.c_str(), text.length()));
    util::Bin bin = util::readFileToBin(path.c_str());
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength()));

    ASSERT_TRUE(testsupport::writeWholeFile(scratch_.file("empty"), ""));
    // An empty file is a normal result and must not be reported like a missing one.
    EXPECT_TRUE(util::readFileToString(scratch_.file("empty").c_str()).isEmpty());
    EXPECT_EQ(0u, util::readFileToBin(scratch_.file("empty").c_str()).getLength());

    try {
        util::readFileToString(scratch_.file("absent").c_str());
        ADD_FAILURE() << "reading a missing file succeeded";
    } catch (const util::AprException& e) {
        // The exception carries the APR status, so callers can tell a missing file from other
        // failures.
        EXPECT_TRUE(APR_STATUS_IS_ENOENT(e.getStatus()));
    }
    EXPECT_THROW(util::readFileToBin(scratch_.file("absent").c_str()), util::AprException);
}

TEST_F(FileUtilTest, RenameFailureThrows) {
    ASSERT_TRUE(testsupport::writeWholeFile(scratch_.file("a"), "x"));
    util::renameFile(scratch_.file("a").c_str(), scratch_.file("b").c_str(), pool_);
    EXPECT_EQ(std::set<std::string>{"b"}, entries());
    // The first rename moved "a" away, so the source of this one no longer exists.
    EXPECT_THROW(util::renameFile(scratch_.file("a").c_str(), scratch_.file("c").c_str(), pool_),
                 util::AprException);
}

}  // namespace
