// The bootstrap's hand-over exports: linked statically they change what the start-up banner,
// the module lookup and the connect budget read; in the agent core library they are present
// and are the only symbols it exports.
#include <apr_pools.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qvhandover.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "agent/StartupInfo.h"
#include "support/base/BuildPaths.h"
#include "support/base/LibraryExports.h"
#include "support/base/LogCapture.h"
#include "util/HandOverState.h"
#include "util/ModulePath.h"


namespace {

const char* const LIBRARY = QV_AGENT_CORE_LIBRARY;

std::string modulePath() {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return "";
    char buffer[util::MODULE_PATH_BUFFER_SIZE] = {};
    const apr_status_t status = util::findModuleFileName("qvagentcore", pool, buffer, sizeof(buffer));
    apr_pool_destroy(pool);
    return status == APR_SUCCESS ? buffer : "";
}

// One process, in the bootstrap's order; the state is process-wide and cannot be undone.
TEST(HandOverExportsTest, ExportsChangeWhatTheAgentReads) {
    testsupport::LogCapture before;
    agent::logStartupBanner(before.get(), "Test", nullptr);
    EXPECT_TRUE(before.contains("Bootstrap version ........... not bootstrapped"));
    EXPECT_FALSE(util::isBootstrapped());
    EXPECT_FALSE(util::isWaitConsumed());

    setBootstrapped(7, 2, 0, 1697);
    setAgentCorePath("C:\\agents\\lib64\\libqvagentcore.so");
    setWaitConsumed(5000000000LL);  // above 2^32 microseconds

    EXPECT_TRUE(util::isBootstrapped());
    EXPECT_STREQ("7.2.0.1697", util::getBootstrapVersionString().c_str());
    EXPECT_TRUE(util::isWaitConsumed());
    EXPECT_EQ(5000000000LL, util::getConsumedWait());
    // The module lookup answers exactly the handed-over text, backslashes included.
    EXPECT_EQ("C:\\agents\\lib64\\libqvagentcore.so", modulePath());

    testsupport::LogCapture after;
    agent::logStartupBanner(after.get(), "Test", nullptr);
    EXPECT_TRUE(after.contains("Bootstrap version ........... 7.2.0.1697"));
    EXPECT_FALSE(after.contains("not bootstrapped"));

    // A second call overwrites; a null path or a zero wait are values like any other.
    setBootstrapped(8, 0, 0, 1);
    setWaitConsumed(0);
    setAgentCorePath(nullptr);
    EXPECT_STREQ("8.0.0.1", util::getBootstrapVersionString().c_str());
    EXPECT_TRUE(util::isWaitConsumed());
    EXPECT_EQ(0, util::getConsumedWait());
    EXPECT_TRUE(util::hasAgentCorePath());
    EXPECT_STREQ("", util::getAgentCorePath().c_str());
}

TEST(HandOverExportsTest, LibraryExportsThemByTheirPlainNames) {
    void* library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    using Bootstrapped = void (*)(int32_t, int32_t, int32_t, int32_t);
    using CorePath = void (*)(const char*);
    using WaitConsumed = void (*)(int64_t);
    auto bootstrapped = reinterpret_cast<Bootstrapped>(dlsym(library, "setBootstrapped"));
    auto corePath = reinterpret_cast<CorePath>(dlsym(library, "setAgentCorePath"));
    auto waitConsumed = reinterpret_cast<WaitConsumed>(dlsym(library, "setWaitConsumed"));
    ASSERT_NE(nullptr, bootstrapped);
    ASSERT_NE(nullptr, corePath);
    ASSERT_NE(nullptr, waitConsumed);
    // The library keeps its own state: the calls run there and leave this program's alone.
    EXPECT_NE(reinterpret_cast<void*>(&setBootstrapped), reinterpret_cast<void*>(bootstrapped));
    bootstrapped(1, 2, 3, 4);
    corePath(LIBRARY);
    corePath(nullptr);
    waitConsumed(-1);
    // The library stays loaded, as the bootstrap leaves it.
}

// The lines a command prints; false when it cannot be run or fails.
bool commandLines(const std::string& command, std::vector<std::string>& lines) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[4096];
    while (fgets(line, sizeof(line), pipe) != nullptr) lines.emplace_back(line);
    return pclose(pipe) == 0;
}

TEST(HandOverExportsTest, LibraryExportsOnlyTheMapsSymbols) {
    const std::set<std::string> allowed =
        testsupport::mapGlobalNames(std::string(QV_SOURCE_DIR) + "/src/qvagentcore.map");
    ASSERT_TRUE(allowed.count("setBootstrapped") == 1 && allowed.count("setWaitConsumed") == 1 &&
                allowed.count("setAgentCorePath") == 1);
    std::set<std::string> exported;
    ASSERT_TRUE(testsupport::definedDynamicSymbols(LIBRARY, exported));
    for (const std::string& name : exported) EXPECT_EQ(1u, allowed.count(name)) << name << " is exported";
    for (const char* name : {"setBootstrapped", "setAgentCorePath", "setWaitConsumed"}) {
        EXPECT_EQ(1u, exported.count(name)) << name << " is missing";
    }
}

// The endpoint probe is the bootstrap's: libcurl, with the thirty libraries it loads (and their
// start-up work), stays out of every monitored process that loads only the agent core.
TEST(HandOverExportsTest, LibraryDoesNotLoadTheHttpClient) {
    std::vector<std::string> lines;
    ASSERT_TRUE(commandLines(std::string("readelf -d ") + LIBRARY, lines));
    std::vector<std::string> needed;
    for (const std::string& text : lines) {
        const size_t open = text.find("Shared library: [");
        if (open != std::string::npos) needed.push_back(text.substr(open + 17, text.find(']', open) - open - 17));
    }
    ASSERT_FALSE(needed.empty());
    bool apr = false;
    for (const std::string& name : needed) {
        EXPECT_EQ(std::string::npos, name.find("libcurl")) << name;
        if (name.find("libapr-1") == 0) apr = true;
    }
    EXPECT_TRUE(apr) << "the runtime the agent core does need is listed";
}

}  // namespace
