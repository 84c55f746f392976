// The web-server master library libqvwsagent.so: it exports exactly the hand-over functions its
// map names, by their plain names, and the bootstrap's directory it is handed keeps 8191
// characters at most.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/LibraryExports.h"
#include "wsmaster/BootstrapAgentPath.h"

namespace {

TEST(BootstrapAgentPathTest, KeepsAtMost8191Characters) {
    const std::string longPath = "/" + std::string(8999, 'p');
    agent::wsmaster::storeBootstrapAgentPath(longPath.c_str());
    EXPECT_EQ(std::string(agent::wsmaster::getBootstrapAgentPath().c_str()), longPath.substr(0, 8191));
    agent::wsmaster::storeBootstrapAgentPath("/opt/qv/agent/lib64");
    EXPECT_STREQ(agent::wsmaster::getBootstrapAgentPath().c_str(), "/opt/qv/agent/lib64");
    agent::wsmaster::storeBootstrapAgentPath(nullptr);
    EXPECT_STREQ(agent::wsmaster::getBootstrapAgentPath().c_str(), "");
}

TEST(WsAgentLibraryTest, ExportsExactlyTheHandOverFunctions) {
    const std::set<std::string> expected{"setBootstrapped",          "setAgentCorePath",
                                         "setWaitConsumed",          "setBootstrapAgentPath",
                                         "getWebserverAgentService", "releaseWebserverAgentService"};
    EXPECT_EQ(testsupport::mapGlobalNames(std::string(QV_SOURCE_DIR) + "/src/qvwsagent.map"), expected);
    std::set<std::string> exported;
    ASSERT_TRUE(testsupport::definedDynamicSymbols(QV_WS_AGENT_LIBRARY, exported));
    EXPECT_EQ(exported, expected);

    void* library = dlopen(QV_WS_AGENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto bootstrapped =
        reinterpret_cast<void (*)(int32_t, int32_t, int32_t, int32_t)>(dlsym(library, "setBootstrapped"));
    auto waitConsumed = reinterpret_cast<void (*)(int64_t)>(dlsym(library, "setWaitConsumed"));
    auto corePath = reinterpret_cast<void (*)(const char*)>(dlsym(library, "setAgentCorePath"));
    auto agentPath = reinterpret_cast<void (*)(const char*)>(dlsym(library, "setBootstrapAgentPath"));
    ASSERT_TRUE(bootstrapped != nullptr && waitConsumed != nullptr && corePath != nullptr && agentPath != nullptr);
    // The calls a loader makes, with values at their edges; none of them fails.
    bootstrapped(7, 2, 0, 1697);
    waitConsumed(-1);
    corePath(nullptr);
    const std::string longPath(9000, 'x');
    agentPath(longPath.c_str());
    agentPath(nullptr);
    // The library stays loaded, as its loader leaves it.
}

}  // namespace
