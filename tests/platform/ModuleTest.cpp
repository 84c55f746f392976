// Libraries loaded for the rest of the process's life, and their symbols; a library loaded from
// the descriptor it was opened under.
#include "platform/Module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/FileHandle.h"
#include "support/base/BuildPaths.h"
#include "support/base/ScratchDirectory.h"

namespace {

TEST(ModuleTest, LoadsALibraryOnceAndFindsOnlyTheSymbolsItHas) {
    std::string error;
    void* zlib = platform::loadLibrary("libz.so.1", error);
    ASSERT_NE(nullptr, zlib) << error;
    EXPECT_EQ(zlib, platform::loadLibrary("libz.so.1", error)) << "a second load answers the same library";
    using Version = const char* (*)();
    auto version = reinterpret_cast<Version>(platform::findLibrarySymbol(zlib, "zlibVersion"));
    ASSERT_NE(nullptr, version);
    EXPECT_EQ('1', version()[0]);
    EXPECT_EQ(nullptr, platform::findLibrarySymbol(zlib, "qvNoSuchFunction"));
    EXPECT_EQ(nullptr, platform::findLibrarySymbol(nullptr, "zlibVersion"));
    EXPECT_EQ(nullptr, platform::findLibrarySymbol(zlib, nullptr));
}

TEST(ModuleTest, ALibraryThatCannotBeLoadedGivesTheReason) {
    struct Case {
        const char* name;
        const char* reason;  // part of the error text
    } cases[] = {
        {"libqvnosuchlibrary.so.7", "libqvnosuchlibrary.so.7"},
        {"/nonexistent/libz.so.1", "/nonexistent/libz.so.1"},
        {"", "no library name"},
        {nullptr, "no library name"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(nullptr, platform::loadLibrary(c.name, error)) << c.reason;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    }
}

// What is loaded by the descriptor's name is the file opened, although another file was renamed
// over its path since, and the loaded code still finds itself under that path. A link is not
// opened where links are refused.
TEST(ModuleTest, ALibraryLoadedFromItsDescriptorIsTheFileOpened) {
    testsupport::ScratchDirectory scratch("qvmoduletest");
    const std::string path = scratch.file("libqvstub.so");
    ASSERT_TRUE(testsupport::writeWholeFile(path, testsupport::readWholeFile(QV_STUB_BARE)));
    platform::OpenedFile file;
    ASSERT_EQ(0, file.open(path.c_str(), true));
    unsigned owner = 1;
    unsigned mode = 0;
    bool regular = false;
    ASSERT_EQ(0, file.status(owner, mode, regular));
    EXPECT_EQ(static_cast<unsigned>(geteuid()), owner);
    EXPECT_TRUE(regular);
    ASSERT_TRUE(testsupport::writeWholeFile(scratch.file("other"), "not a library"));
    ASSERT_EQ(0, std::rename(scratch.file("other").c_str(), path.c_str()));

    std::string error;
    void* library = platform::loadLibrary(platform::descriptorLoadName(file.descriptor()).c_str(), error);
    ASSERT_NE(nullptr, library) << error;
    void* symbol = platform::findLibrarySymbol(library, "stubBareValue");
    ASSERT_NE(nullptr, symbol);
    std::string found;
    ASSERT_TRUE(platform::findModuleContaining(symbol, found));
    EXPECT_EQ(path, found);

    ASSERT_EQ(0, symlink(path.c_str(), scratch.file("link.so").c_str()));
    platform::OpenedFile link;
    EXPECT_EQ(ELOOP, link.open(scratch.file("link.so").c_str(), true));
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(0, link.open(scratch.file("link.so").c_str(), false));
    // Kept open: the library stays loaded for the rest of the process, under this name.
    file.keepOpen();
}

}  // namespace
