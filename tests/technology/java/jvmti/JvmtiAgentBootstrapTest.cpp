// A real JDK 17 virtual machine loads the bootstrap library with -agentpath. The bootstrap finds
// the agent library in the installation beside it, hands over in order (setBootstrapped,
// setAgentCorePath, setWaitConsumed) and forwards Agent_OnLoad with the original option string; a
// stand-in agent library records those calls. With the real agent core the forwarded Agent_OnLoad
// reaches the core's JVMTI agent, which loads without a collector, and the virtual machine runs
// on. Without any agent library the virtual machine starts unmonitored. At the virtual machine's
// end Agent_OnUnload is forwarded and the agent library stays loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/BootstrapLayout.h"
#include "support/ChildProgram.h"
#include "support/ScratchDirectory.h"

namespace {

using testsupport::BootstrapLayout;

struct Case {
    const char* name;
    const char* agentLibrary;  // copied beside the bootstrap as libqvagentcore.so; "" for none
    bool noBootstrap;
    std::vector<std::string> record;     // the stand-in's calls in order; @L the library path, @O the options
    std::vector<std::string> bootstrap;  // fragments of the bootstrap log
    std::vector<std::string> agent = {};  // fragments of the agent core's own log
};

class JvmtiAgentBootstrapTest : public ::testing::TestWithParam<Case> {};

void replaceToken(std::string& line, const std::string& token, const std::string& value) {
    size_t at = line.find(token);
    if (at != std::string::npos) line.replace(at, token.size(), value);
}

// The sanitizer runtime comes first in a virtual machine that loads instrumented libraries.
std::vector<std::pair<std::string, std::string>> environmentFor(const std::string& record,
                                                                const std::string& storage) {
    std::vector<std::pair<std::string, std::string>> environment = {{"QV_STUB_RECORD", record},
                                                                    {"QV_STORAGE", storage}};
    const std::string preload = QV_SANITIZER_PRELOAD;
    if (!preload.empty()) {
        environment.push_back({"LD_PRELOAD", preload});
        environment.push_back({"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"});
    }
    return environment;
}

TEST_P(JvmtiAgentBootstrapTest, StartsTheVirtualMachine) {
    const Case& c = GetParam();
    BootstrapLayout layout(QV_BOOTSTRAP_LIBRARY, c.agentLibrary);
    ASSERT_TRUE(layout.isReady());
    std::string options = "agentname=jvmtest,storage=" + layout.storage() +
                          ",loglevelcon=off,collector=127.0.0.1:1,wait=0,debugflags=debugBootstrapNative=true";
    if (c.noBootstrap) options += ",nobootstrap=true";
    const std::string record = layout.file("record.txt");
    testsupport::ChildResult result = testsupport::runChild(
        {QV_JAVA, "-agentpath:" + layout.bootstrap() + "=" + options, "-version"},
        environmentFor(record, layout.storage()), layout.root());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("OpenJDK")) << result.output;

    std::string calls = testsupport::readWholeFile(record);
    std::string expected;
    for (std::string line : c.record) {
        replaceToken(line, "@L", layout.agentCore());
        replaceToken(line, "@O", options);
        expected += line + "\n";
    }
    EXPECT_EQ(expected, calls);
    const std::string log = layout.logs("_bootstrap");
    for (const std::string& fragment : c.bootstrap) {
        EXPECT_NE(std::string::npos, log.find(fragment)) << fragment << "\nbootstrap log:\n" << log;
    }
    const std::string agentLog = layout.logs("qv_jvmtest_");
    for (const std::string& fragment : c.agent) {
        EXPECT_NE(std::string::npos, agentLog.find(fragment)) << fragment << "\nlogs:\n" << agentLog;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, JvmtiAgentBootstrapTest,
    ::testing::Values(
        Case{"LocalAgentLibrary", QV_STUB_AGENT_CORE, true,
             {"setBootstrapped 7.2.0.1697", "setAgentCorePath @L", "setWaitConsumed 0", "Agent_OnLoad @O",
              "Agent_OnUnload"},
             {"Quorvanel Bootstrap Agent 7.2.0.1697", "Configured to not download module - loading local module",
              "Successfully loaded agent binary", "Getting symbol 'Agent_OnLoad'", "Getting symbol 'Agent_OnUnload'",
              "Not unloading of the agent",
              "Skipping pool destruction / termination of APR to not cause unloading of the agent"}},
        Case{"RealAgentCore", QV_AGENT_CORE_LIBRARY, true, {},
             {"Setting bootstrapped", "Setting agentCorePath", "Setting waitConsumed(0s)",
              "Successfully loaded agent binary", "Getting symbol 'Agent_OnLoad'"},
             {"Interface type", "JVMTI 17.0.", "Java 9 is not supported by this Agent!",
              "CONTINUING WITHOUT INSTRUMENTATION"}},
        Case{"NoAgentLibraryAnywhere", "", false, {},
             {"Checking availability of binary of last used version of agent jvmtest (linux-x86-64)",
              "Agent binary not found. Looking for latest local agent binary.", "No valid agent binary found!",
              "Agent_OnLoad(loadAgent): Error 2 - "}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
