// A native application that loads only the bootstrap library reaches the agent core's native kit
// through getNXI, reinitializeNXI and releaseNXI; the core is found in the installation beside the
// bootstrap and unloaded at release. Without any agent library the application runs unmonitored.
// Each case runs the C client as its own process, so that its exit status carries the leak check
// of the sanitizer build. With an empty storage the client gets the core from the collector
// stand-in, and a later start takes it from the storage after the decision alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"

namespace {

using testsupport::BootstrapLayout;

struct Case {
    const char* name;
    bool withCore;
    bool withCollector;  // the collector stand-in; without it the agent finds no collector
    bool noBootstrap;
    const char* mode;
    std::vector<std::string> output;     // lines the client prints
    std::vector<std::string> bootstrap;  // fragments of the bootstrap log
};

class BootstrapNativeKitTest : public ::testing::TestWithParam<Case> {};

TEST_P(BootstrapNativeKitTest, RunsTheClient) {
    const Case& c = GetParam();
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, c.withCore ? QV_AGENT_CORE_LIBRARY : "");
    ASSERT_TRUE(layout.isReady());
    std::unique_ptr<testsupport::CollectorStandIn> standIn;
    std::string collector = "collector=127.0.0.1:1";
    std::string wait = "wait=0";
    if (c.withCollector) {
        standIn.reset(new testsupport::CollectorStandIn());
        ASSERT_TRUE(standIn->ready());
        collector = "collector=127.0.0.1:" + std::to_string(standIn->port());
        wait = "wait=20";
    }
    std::vector<std::string> arguments = {QV_NXI_CLIENT, layout.bootstrap(), c.mode, collector, wait,
                                          "storage=" + layout.storage(),
                                          "loglevelcon=off", "agentname=nxiclient",
                                          "debugflags=debugBootstrapNative=true"};
    if (c.noBootstrap) arguments.push_back("nobootstrap=true");
    testsupport::ChildResult result = testsupport::runChild(arguments, {{"QV_STORAGE", layout.storage()}}, layout.root());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    for (const std::string& line : c.output) EXPECT_NE(std::string::npos, result.output.find(line)) << line;
    const std::string log = layout.logs("_bootstrap");
    for (const std::string& fragment : c.bootstrap) {
        EXPECT_NE(std::string::npos, log.find(fragment)) << fragment << "\nbootstrap log:\n" << log;
    }
    if (c.withCore) {
        // The core's own start-up header shows the version handed over.
        std::string agentLog = layout.logs("nxiclient");
        EXPECT_NE(std::string::npos, agentLog.find("7.2.0.1697")) << agentLog;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, BootstrapNativeKitTest,
    ::testing::Values(
        Case{"LocalCore", true, true, true, "once",
             {"table version 0x60300", "reinitialized", "released"},
             {"Quorvanel Bootstrap Agent 7.2.0.1697", "getNXI",
              "Configured to not download module - loading local module", "Start loading local agent binary",
              "Setting bootstrapped", "Setting agentCorePath", "Setting waitConsumed(0s)",
              "Successfully loaded agent binary", "Getting symbol 'getNXI'", "Getting symbol 'reinitializeNXI'",
              "Getting symbol 'releaseNXI'", "Unloading the agent", "Destroying pool and terminating APR"}},
        Case{"TwoTablesEachWithItsBootstrap", true, false, true, "twice", {"released both"},
             {"Successfully loaded agent binary", "Unloading the agent"}},
        Case{"NoLibraryAnywhere", false, false, false, "absent", {"running unmonitored"},
             {"Checking availability of binary of last used version of agent nxiclient (linux-x86-64)",
              "Could not read persisted agent binary path",
              "Agent binary not found. Looking for latest local agent binary.", "No valid agent binary found!",
              "getNXI: "}},
        Case{"NoLocalLibrary", false, false, true, "absent", {"running unmonitored"},
             {"Configured to not download module - loading local module", "No valid agent binary found!"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The bootstrap library's own build of the agent configuration: a debug flag that no option table
// takes is ignored without a word, and the flags after it still count.
TEST(BootstrapNativeKitOptionsTest, UnknownDebugFlagIsIgnoredQuietly) {
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    const std::vector<std::string> arguments = {QV_NXI_CLIENT, layout.bootstrap(), "absent", "collector=127.0.0.1:1",
                                                "wait=0", "storage=" + layout.storage(), "loglevelcon=off",
                                                "agentname=nxiclient", "nobootstrap=true",
                                                "debugflags=bogusFlag=true,debugBootstrapNative=true"};
    testsupport::ChildResult result = testsupport::runChild(arguments, {{"QV_STORAGE", layout.storage()}}, layout.root());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    const std::string log = layout.logs("_bootstrap");
    // The entry's name is a debug line of debugBootstrapNative.
    EXPECT_NE(std::string::npos, log.find("getNXI")) << log;
    EXPECT_EQ(std::string::npos, log.find("bogusFlag")) << log;
}

TEST(BootstrapNativeKitDownloadTest, FromTheCollectorThenFromStorage) {
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, "");
    ASSERT_TRUE(layout.isReady());
    testsupport::CollectorStandIn standIn(std::string("{\"channels\": {\"Bootstrap\": {\"library\": \"") +
                                          QV_AGENT_CORE_LIBRARY + "\"}}}");
    ASSERT_TRUE(standIn.ready());
    // The core of the sanitizer build is large: the budget leaves it time to connect after the download.
    const std::vector<std::string> arguments = {QV_NXI_CLIENT,
                                                layout.bootstrap(),
                                                "once",
                                                "collector=127.0.0.1:" + std::to_string(standIn.port()),
                                                "wait=90",
                                                "storage=" + layout.storage(),
                                                "loglevelcon=off",
                                                "agentname=nxiclient",
                                                "debugflags=debugBootstrapNative=true"};
    const std::string stored =
        layout.storage() + "/agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvagentcore.so";
    for (int start = 1; start <= 2; ++start) {
        testsupport::ChildResult result =
            testsupport::runChild(arguments, {{"QV_STORAGE", layout.storage()}}, layout.root(), 180);
        EXPECT_EQ(0, result.exitStatus) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("released")) << result.output;
        ASSERT_TRUE(standIn.waitForFrames("agentAnswer", static_cast<size_t>(start), 10));
    }
    EXPECT_EQ(testsupport::readWholeFile(QV_AGENT_CORE_LIBRARY), testsupport::readWholeFile(stored));
    EXPECT_EQ(1u, standIn.frames("download").size());
    EXPECT_EQ("210", testsupport::CollectorStandIn::field(standIn.frames("agentAnswer")[0], "code"));
    EXPECT_EQ("200", testsupport::CollectorStandIn::field(standIn.frames("agentAnswer")[1], "code"));
    EXPECT_EQ(
        "agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvagentcore.so",
        testsupport::readWholeFile(layout.storage() + "/agent/conf/agent_sdk_qvagentcore_linux-x86-64.nxiclient"));
    const std::string log = layout.logs("_bootstrap");
    EXPECT_NE(std::string::npos, log.find("Successfully loaded agent binary " + stored)) << log;
}

}  // namespace
