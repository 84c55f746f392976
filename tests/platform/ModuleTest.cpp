// Libraries loaded for the rest of the process's life, and their symbols.
#include "platform/Module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
