// The remote agent library libqvzagent.so: it exports exactly the two service functions and the
// setter of its agent-library fetch that its map names, and its record runs a terminate command
// through start, run and release.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <qvzagent.h>

#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/LibraryExports.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"

namespace {

std::string libraryPath() { return std::string(QV_BINARY_DIR) + "/libqvzagent.so"; }

TEST(QvzAgentLibraryTest, ExportsExactlyTheServiceFunctions) {
    const std::set<std::string> expected{"getZAgentService", "releaseZAgentService", "setZAgentLibraryFetch"};
    EXPECT_EQ(testsupport::mapGlobalNames(std::string(QV_SOURCE_DIR) + "/src/qvzagent.map"), expected);
    std::set<std::string> exported;
    ASSERT_TRUE(testsupport::definedDynamicSymbols(libraryPath().c_str(), exported));
    EXPECT_EQ(exported, expected);
}

TEST(QvzAgentLibraryTest, RecordRunsACommandAndIsReleased) {
    void* library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto get = reinterpret_cast<AgentService* (*)(int32_t, char**)>(dlsym(library, "getZAgentService"));
    auto release = reinterpret_cast<void (*)(AgentService*)>(dlsym(library, "releaseZAgentService"));
    ASSERT_TRUE(get != nullptr && release != nullptr);

    testsupport::ScratchDirectory scratch;
    std::vector<std::string> arguments{scratch.file("qvzagent"), "storage=" + scratch.path(),
                                       "commandport=" + std::to_string(testsupport::findFreeLoopbackPort())};
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    AgentService* service = get(static_cast<int32_t>(arguments.size()), pointers.data());
    ASSERT_NE(service, nullptr);
    ASSERT_NE(service->context, nullptr);
    // The command finds nobody listening: start answers false, and the host's stop and run
    // after a failed start find nothing to do.
    EXPECT_FALSE(service->start(service->context));
    EXPECT_TRUE(service->stop(service->context));
    EXPECT_EQ(0, service->run(service->context));
    release(service);
    release(nullptr);
    // The library stays loaded, as its loader leaves it.
}

}  // namespace
