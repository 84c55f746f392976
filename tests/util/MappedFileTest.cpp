/*
 * Checks MappedFile from the outside: a test opens a mapping on a file in its own scratch
 * directory, then inspects the result through stat, stdio or a second process. Failures are either
 * real (missing directory, bad size, full file system, foreign owner) or injected through the
 * process-wide failing step of the platform layer, which has to be reset after use. Where a log is
 * given, the text of the failure is checked as well. The umask, too, is shared by the process and
 * is put back before any check can leave the test.
 */
#include "util/MappedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SharedFileMapping.h"
#include "support/base/ChildExit.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"

namespace {

using util::MappedFile;

// Answers -1 when stat fails, so a missing file can't be mistaken for an empty one.
off_t fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

mode_t fileMode(const std::string& path) {
    struct stat info {};
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits. A failed
    // stat gives 0, which matches none of the modes expected here.
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Another process maps the file with Python's mmap and runs statement with it as m.
int inOtherProcess(const std::string& path, uint64_t size, const std::string& statement) {
    // The statement sits inside double quotes for the shell, so it must use single quotes only and
    // no characters the shell expands there. 'r+b' opens the file for writing without creating or
    // truncating it.
    std::string command = "python3 -c \"import mmap; f = open('" + path + "', 'r+b'); m = mmap.mmap(f.fileno(), " +
                          std::to_string(size) + "); " + statement + "\"";
    // The result is the wait status: 0 means Python ended normally, while a failed assert or an
    // uncaught error makes it nonzero.
    return std::system(command.c_str());
}

TEST(MappedFileTest, TwoProcessesShareTheBytes) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.file("segment");
    MappedFile mapped(nullptr);
    ASSERT_TRUE(mapped.open(path.c_str(), 4096));
    // Nothing is flushed before the other process looks, so the bytes can reach it only through a
    // shared mapping.
    std::memcpy(mapped.getView(), "from-us", 7);
    // The call returns after the other process has ended, so its write is complete when the next
    // line reads offset 100 and no further synchronisation is needed.
    EXPECT_EQ(0, inOtherProcess(path, 4096, "assert m[0:7] == b'from-us'; m[100:109] = b'from-them'; m.flush()"));
    EXPECT_EQ(0, std::memcmp(static_cast<char*>(mapped.getView()) + 100, "from-them", 9));
}

TEST(MappedFileTest, CreatesOwnerAndGroupReadWriteWhateverTheMask) {
    testsupport::ScratchDirectory scratch;
    // Left to the mask, a file created with 0660 would get 0640 under 022 and 0600 under 077; the
    // expected 0660 needs the mode to be set apart from creation.
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        // Each mask gets its own file, because a file that exists already may keep the mode it
        // has.
        const std::string path = scratch.file("segment" + std::to_string(mask));
        mode_t previous = umask(mask);
        MappedFile mapped(nullptr);
        bool opened = mapped.open(path.c_str(), 8192);
        // Restored before the assertion, which would otherwise leave the test with the changed
        // mask still in force for later ones.
        umask(previous);
        ASSERT_TRUE(opened);
        EXPECT_EQ(mode_t(0660), fileMode(path)) << "umask " << mask;
        EXPECT_EQ(8192, fileSize(path));
    }
}

TEST(MappedFileTest, AnExistingLargerFileMapsItsFirstBytesAndKeepsItsMode) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.file("existing");
    std::string content(10000, 'x');
    content.replace(0, 5, "start");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    // Set explicitly because the mode fopen creates depends on the umask.
    chmod(path.c_str(), 0600);

    MappedFile mapped(nullptr);
    ASSERT_TRUE(mapped.open(path.c_str(), 4096));
    EXPECT_EQ(4096u, mapped.getSize());
    EXPECT_EQ(0, std::memcmp(mapped.getView(), "start", 5));
    // The requested 4096 bytes limit the view, not the file: the remaining 5904 bytes must not be
    // cut off.
    EXPECT_EQ(10000, fileSize(path));
    EXPECT_EQ(mode_t(0600), fileMode(path));
}

TEST(MappedFileTest, CloseWritesBackAndForgets) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.file("segment");
    MappedFile mapped(nullptr);
    mapped.close();  // closed: nothing
    ASSERT_TRUE(mapped.open(path.c_str(), 16));
    std::memcpy(mapped.getView(), "persisted", 9);
    mapped.close();
    // After close the view, size and name are all reset, so a later close finds nothing to
    // release.
    EXPECT_EQ(nullptr, mapped.getView());
    EXPECT_EQ(0u, mapped.getSize());
    EXPECT_STREQ("", mapped.getName().c_str());
    mapped.close();
    // Reads through stdio, apart from the mapping, to show that the bytes arrived in the file.
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    char bytes[9] = {};
    EXPECT_EQ(9u, std::fread(bytes, 1, 9, file));
    std::fclose(file);
    EXPECT_EQ(0, std::memcmp(bytes, "persisted", 9));
}

TEST(MappedFileTest, FailuresLogTheirStepAndLeaveItClosed) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.file("segment");
    struct Case {
        const char* name;
        std::string file;
        uint64_t size;
        // NONE leaves the platform layer alone, so the failure comes from the path or size itself;
        // the other values make that one step fail.
        platform::MappingStep failing;
        std::string message;
    } cases[] = {
        {"missing directory", scratch.file("no/such/segment"), 16, platform::MappingStep::NONE,
         "Could not open file " + scratch.file("no/such/segment") + ": No such file or directory"},
        {"file", path, 16, platform::MappingStep::FILE, "Could not open file " + path + ": Permission denied"},
        {"mapping", path, 16, platform::MappingStep::MAPPING,
         "Could not create file mapping for " + path + ": Permission denied"},
        {"size zero", path, 0, platform::MappingStep::NONE,
         "Could not create file mapping for " + path + ": Invalid argument"},
        {"four gibibytes", path, 0x100000000ULL, platform::MappingStep::NONE,
         "Could not create file mapping for " + path + ": Invalid argument"},
        {"view", path, 16, platform::MappingStep::VIEW, "Could not map view of file: Permission denied"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        MappedFile mapped(log.get());
        platform::setFailingMappingStep(c.failing);
        bool opened = mapped.open(c.file.c_str(), c.size);
        // Reset right after the call and before the checks, so that no later open inherits the
        // failure.
        platform::setFailingMappingStep(platform::MappingStep::NONE);
        EXPECT_FALSE(opened) << c.name;
        EXPECT_EQ(nullptr, mapped.getView()) << c.name;
        EXPECT_EQ(0u, mapped.getSize()) << c.name;
        // Unlike close, a failed open keeps the name it was given.
        EXPECT_STREQ(c.file.c_str(), mapped.getName().c_str()) << c.name;
        EXPECT_TRUE(log.hasLineEndingWith(c.message)) << c.name << ": " << log.text();
    }
    // Without a log the same failure must still come back as a plain false.
    MappedFile silent(nullptr);
    EXPECT_FALSE(silent.open(scratch.file("no/such/segment").c_str(), 16));
}

// On a file system without room for the file's blocks, the mapping is refused; a sparse file
// mapped there would answer the first write into an unbacked page with SIGBUS. The child mounts a
// small, filled tmpfs in a mount namespace of its own (the tests run as root; skipped where that
// is not allowed).
TEST(MappedFileTest, AFileSystemWithoutRoomForTheFileRefusesTheMapping) {
    testsupport::ScratchDirectory scratch;
    const std::string dir = scratch.file("full");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // The mount is made in a child so that the namespace change, and a possible death by SIGBUS,
    // stay out of the test process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: first a namespace of its own, then every mount in it made private so
        // that nothing propagates back to the parent, and only then the tmpfs.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
            // Status 2 is kept for "could not set up" and becomes a skip. _exit also avoids
            // running the exit handlers and flushing the output buffers inherited from the parent.
            _exit(2);
        }
        const int filler = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        static const char block[4096] = {};
        // Writes 4096-byte blocks until one fails; 64k has room for at most 16.
        while (filler >= 0 && write(filler, block, sizeof block) > 0) {
        }
        MappedFile mapped(nullptr);
        // 1 MiB, sixteen times the size of the whole file system.
        const uint64_t size = 1 << 20;
        if (!mapped.open((dir + "/segment").c_str(), size)) _exit(0);
        // Reached only if the mapping was granted. Touching the full range forces the missing
        // blocks to be supplied, so the child ends by a signal here or goes on to status 1.
        std::memset(mapped.getView(), 1, size);
        _exit(1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::childEndsWithin(child, status, std::chrono::seconds(30)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the mapping was made and its writes went through";
}

// A file left with a wider mode than asked (an earlier install's 0666) is narrowed when it is the
// account's own and refused, with its line, when it is another's (made so by handing it to another
// user id: the tests run as root).
TEST(MappedFileTest, AFileLeftWiderIsNarrowedOrRefused) {
    testsupport::ScratchDirectory scratch;
    // Only bits beyond 0660 matter. 0666 has 0006 too many; 0640 has none and is not widened to
    // 0660; 0660 is accepted even from another owner.
    struct Case {
        const char* name;
        mode_t left;
        bool foreign;
        bool opens;
        mode_t after;
    } cases[] = {
        {"own 0666", 0666, false, true, 0660},
        {"own 0640", 0640, false, true, 0640},
        {"foreign 0666", 0666, true, false, 0666},
        {"foreign 0660", 0660, true, true, 0660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode appears in decimal, so the foreign 0666 case uses "left-438f"; the suffix keeps
        // it apart from the own file with the same mode.
        const std::string path = scratch.file(std::string("left-") + std::to_string(c.left) + (c.foreign ? "f" : ""));
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, file);
        std::fclose(file);
        ASSERT_EQ(0, chmod(path.c_str(), c.left));
        if (c.foreign) {
            ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
        }
        testsupport::LogCapture log;
        MappedFile mapped(log.get());
        EXPECT_EQ(c.opens, mapped.open(path.c_str(), 4096));
        // Checked for the refused case too: the foreign file must keep its 0666.
        EXPECT_EQ(c.after, fileMode(path));
        if (!c.opens) {
            EXPECT_TRUE(
                log.contains("Could not open file " + path + ": mode 666 allows more than 660 and cannot be narrowed"))
                << log.text();
        }
    }
}

}  // namespace
