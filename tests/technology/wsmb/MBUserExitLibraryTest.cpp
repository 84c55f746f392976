// ctest-labels: threads
// The broker user exit libqvwsmbagent.so: it exports exactly its map's names; a broker that
// loads the bootstrap library as its user exit gets the agent's registration through the
// bootstrap, a second copy of the agent library is refused, and the agent registers at the
// collector with the first input message, not before.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/LibraryExports.h"
#include "support/base/ScopedVariable.h"
#include "support/broker/BrokerScene.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::broker::BrokerScene;

TEST(MBUserExitLibrary, ExportsExactlyTheUserExitEntriesAndTheHandOver) {
    const std::set<std::string> expected{"bipInitializeUserExits", "bipTerminateUserExits", "setBootstrapped",
                                         "setAgentCorePath", "setWaitConsumed"};
    EXPECT_EQ(testsupport::mapGlobalNames(std::string(QV_SOURCE_DIR) + "/src/qvwsmbagent.map"), expected);
    std::set<std::string> exported;
    ASSERT_TRUE(testsupport::definedDynamicSymbols(QV_WSMB_AGENT_LIBRARY, exported));
    EXPECT_EQ(exported, expected);
}

TEST(MBUserExitLibrary, TheBootstrapRegistersTheAgentWhichAppearsWithTheFirstMessage) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    BrokerScene scene("127.0.0.1:" + std::to_string(standIn.port()));
    testsupport::BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    const std::string installed = layout.root() + "/agent/lib64/libqvwsmbagent.so";
    const std::string library = testsupport::readWholeFile(QV_WSMB_AGENT_LIBRARY);
    ASSERT_TRUE(testsupport::writeWholeFile(installed, library));
    testsupport::ScopedVariable storage("QV_STORAGE", layout.storage().c_str());

    std::string error;
    ASSERT_TRUE(scene.driver.loadUserExit(layout.bootstrap(), error)) << error;
    EXPECT_TRUE(testsupport::isLibraryLoaded(installed)) << layout.logs("_bootstrap");
    ASSERT_EQ(1u, scene.driver.registrations().size()) << layout.logs("_bootstrap");
    EXPECT_EQ("qvwsmbagent", scene.driver.registrations()[0].name);
    EXPECT_EQ(0, scene.driver.registrations()[0].rc);

    // A second copy of the agent library in the same broker: refused, it stays idle.
    const std::string second = scene.scratch().file("libqvwsmbagent.so");
    ASSERT_TRUE(testsupport::writeWholeFile(second, library));
    ASSERT_TRUE(scene.driver.loadUserExit(second, error)) << error;
    ASSERT_EQ(2u, scene.driver.registrations().size());
    EXPECT_EQ(44, scene.driver.registrations()[1].rc);
    // The refusal is the broker log's one failure entry.
    int failureEntries = 0;
    for (const auto& entry : scene.driver.logEntries()) {
        if (entry.traceText != "Failed to initialize quorVanel agent") continue;
        ++failureEntries;
        ASSERT_EQ(1u, entry.inserts.size());
        EXPECT_NE(std::string::npos, entry.inserts[0].find("was loaded more than once")) << entry.inserts[0];
    }
    EXPECT_EQ(1, failureEntries);

    EXPECT_TRUE(standIn.frames("part2").empty()) << "the agent connects with the first message";
    auto trees = BrokerScene::sampleTrees();
    scene.driver.runMessage(scene.simpleFlow(), *trees);
    EXPECT_TRUE(standIn.waitFor(30, [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("part2")) {
            if (CollectorStandIn::field(line, "technology") == "4" &&
                CollectorStandIn::text(CollectorStandIn::field(line, "agentName")).rfind("WebSphere_MB", 0) == 0) {
                return true;
            }
        }
        return false;
    })) << standIn.record();

    scene.driver.terminateUserExits();
    const std::string log = layout.logs("qv_WebSphere_MB");
    for (const char* line : {"info    [native] Registered user exit \"qvwsmbagent\"",
                             "severe  [native] The user exit \"qvwsmbagent\" was loaded more than once",
                             "info    [native] Shutting down MBAgent"}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
}

}  // namespace
