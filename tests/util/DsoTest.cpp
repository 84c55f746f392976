/*
 * Checks symbol lookup by module name among libraries that are already loaded. The fixture opens
 * two stub libraries before each test and closes them afterwards, and the tests compare what
 * findSymbol reports with what dlsym finds through the fixture's own handle. They also pin down
 * that a symbol from a dependency does not count, and that a lookup neither loads a library nor
 * keeps one loaded.
 */
#include "support/base/BuildPaths.h"
#include "util/Dso.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Two stand-in libraries loaded for the lookups: one exports setBootstrapped, the other nothing.
class DsoTest : public ::testing::Test {
protected:
    void SetUp() override {
        bare_ = dlopen(QV_STUB_BARE, RTLD_NOW | RTLD_LOCAL);
        core_ = dlopen(QV_STUB_AGENT_CORE, RTLD_NOW | RTLD_LOCAL);
        // A failed assertion here ends SetUp, but TearDown still runs, hence its null checks.
        ASSERT_NE(nullptr, bare_);
        ASSERT_NE(nullptr, core_);
    }
    void TearDown() override {
        if (core_ != nullptr) dlclose(core_);
        if (bare_ != nullptr) dlclose(bare_);
    }
    void* bare_ = nullptr;
    void* core_ = nullptr;
};

TEST_F(DsoTest, FirstLoadedModuleThatDefinesTheSymbolWins) {
    void* expected = dlsym(core_, "setBootstrapped");
    ASSERT_NE(nullptr, expected);
    struct Case {
        const char* name;
        const char* modules[3];
        bool found;
    } cases[] = {
        {"second of three loaded", {"libqvstubbare", "libqvstubagentcore", "libc.so.6"}, true},
        {"with the extension", {"libqvstubagentcore.so", nullptr, nullptr}, true},
        {"after modules not loaded", {"libnotloaded", "qvstubagentcore", "libqvstubagentcore"}, true},
        {"only modules without it", {"libqvstubbare", "libc.so.6", "libnotloaded"}, false},
        {"none loaded", {"libnotloaded", "libneither", "httpd.exe"}, false},
    };
    for (const Case& c : cases) {
        int32_t count = 0;
        while (count < 3 && c.modules[count] != nullptr) ++count;
        // Starting from a non-null address shows that a failed lookup leaves the output alone
        // rather than clearing it.
        void* function = &cases;  // unchanged when nothing is found
        EXPECT_EQ(c.found, util::Dso::findSymbol("setBootstrapped", true, count, c.modules, &function)) << c.name;
        EXPECT_EQ(c.found ? expected : static_cast<void*>(&cases), function) << c.name;
    }
}

// dlsym on a library handle also searches that library's dependencies, so malloc can be reached
// through the stub. The lookup must reject it there and accept it from libc itself.
TEST_F(DsoTest, ASymbolOnlyADependencyDefinesDoesNotCount) {
    const char* modules[] = {"libqvstubbare"};
    void* function = nullptr;
    EXPECT_FALSE(util::Dso::findSymbol("malloc", false, 1, modules, &function));
    EXPECT_EQ(nullptr, function);
    const char* libc[] = {"libc.so.6"};
    EXPECT_TRUE(util::Dso::findSymbol("malloc", false, 1, libc, &function));
    EXPECT_NE(nullptr, function);
}

TEST_F(DsoTest, LoadsNothing) {
    const char* modules[] = {QV_STUB_BARE};  // a path names no loaded module's file name
    void* function = nullptr;
    EXPECT_FALSE(util::Dso::findSymbol("setBootstrapped", false, 1, modules, &function));
    // The lookups gave their references back: a library closed by its opener is gone.
    dlclose(core_);
    // Keeps TearDown from closing the handle a second time.
    core_ = nullptr;
    const char* core[] = {"libqvstubagentcore"};
    EXPECT_FALSE(util::Dso::findSymbol("setBootstrapped", false, 1, core, &function));
    // RTLD_NOLOAD yields a handle only for a library that is still loaded, so null proves that no
    // reference is left.
    EXPECT_EQ(nullptr, dlopen(QV_STUB_AGENT_CORE, RTLD_NOW | RTLD_NOLOAD));
}

}  // namespace
