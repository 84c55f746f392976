// A real JDK 17 virtual machine loads the agent core with -agentpath (twice: the second load
// changes nothing) or attaches it late with jcmd JVMTI.agent_load, against the collector
// stand-in: the load steps in the log, registration, the agent classes defined, the natives
// registered and the Java side started; then the test program's Java code writes events through
// the natives, which reach the stand-in, and an overflow that Java catches.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

int countOf(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

class JvmtiAgentTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(standIn.ready()) << standIn.output(); }

    std::string options() const {
        return "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
               ",agentname=jvmtiapp,loglevelcon=off,loglevelfile=fine,wait=10,buffers=64";
    }
    // Every agent log file of the storage directory.
    std::string agentLog() const { return testsupport::agentLogText(scratch.path(), "jvmtiapp"); }
    // The payload hex of the stand-in's events of type.
    std::vector<std::string> payloads(int type) const {
        std::vector<std::string> result;
        for (const std::string& e : standIn.frames("event")) {
            if (CollectorStandIn::field(e, "type") == std::to_string(type)) {
                result.push_back(CollectorStandIn::field(e, "payload"));
            }
        }
        return result;
    }
    void expectStartedAndWritten(const std::string& output) {
        const std::string log = agentLog();
        for (const char* fragment :
             {"Java 9 is not supported by this Agent!", "It's recommended to switch to Vantoril.", "JVMTI 17.0.",
              "Native Agent registered with Server", "Agent classes defined successfully",
              "registerNatives for EventSender ...", "registerNatives for AgentNative ...",
              "registerNatives for CICSIntrospection ...", "Calling Introspection.startAgent()"}) {
            EXPECT_NE(std::string::npos, log.find(fragment)) << fragment << "\nagent log:\n" << log;
        }
        EXPECT_EQ(1, countOf(log, "Interface type")) << log;
        // Java 17 is loaded with instrumentation disabled, reason 17, which the handshake reports.
        const std::string record = standIn.record();
        EXPECT_NE(std::string::npos, record.find("[\"agent.instrumentationState\", \"17\"]")) << record;
        EXPECT_EQ(std::string::npos, log.find("Could not start agent")) << log;
        EXPECT_NE(std::string::npos,
                  output.find("app: primitives=true overflow=No next buffer available. / No next buffer available. "
                              "state=2 true sud=Lqvtest/NativeWriter;,sud,NativeWriter.java,191"))
            << output;
        // The events reach the collector while the agent shuts down with the virtual machine.
        EXPECT_TRUE(standIn.waitFor(20, [this](const CollectorStandIn&) { return payloads(40).size() == 1; }))
            << standIn.record();
        ASSERT_EQ(1u, payloads(100).size());
        EXPECT_EQ(2u, payloads(1).size()) << "the two MethodEntry events of the sensed methods";
        EXPECT_EQ(2u, payloads(2).size());
        EXPECT_EQ(1u, payloads(38).size());
        EXPECT_TRUE(payloads(120).empty()) << "the overflowing event was reverted";
    }

    CollectorStandIn standIn;
    ScratchDirectory scratch{"qvjvmtiagent"};
};

TEST_F(JvmtiAgentTest, LoadedWithAgentPathTwice) {
    const std::string agentPath = std::string("-agentpath:") + QV_AGENT_CORE_LIBRARY + "=" + options();
    testsupport::ChildResult result =
        testsupport::runChild({QV_JAVA, agentPath, agentPath, "-cp", FIXTURES, "qvtest.AgentApp", "load"},
                              testsupport::jvmSanitizerEnvironment());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    expectStartedAndWritten(result.output);
    EXPECT_NE(std::string::npos, agentLog().find("Shutdown successful"));
}

// The test build of the library counts JDK 17's JVMTI as supported: no Java 9 lines, and the
// handshake reports instrumentation enabled.
TEST_F(JvmtiAgentTest, TestBuildTreatsJvmti9AsSupported) {
    const std::string agentPath = std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options();
    testsupport::ChildResult result = testsupport::runChild(
        {QV_JAVA, agentPath, "-cp", FIXTURES, "qvtest.AgentApp", "load"}, testsupport::jvmSanitizerEnvironment());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    const std::string log = agentLog();
    EXPECT_NE(std::string::npos, log.find("JVMTI 17.0.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Java 9 is not supported by this Agent!")) << log;
    EXPECT_TRUE(standIn.waitFor(20, [](const CollectorStandIn& s) {
        return s.record().find("[\"agent.instrumentationState\", \"0\"]") != std::string::npos;
    })) << standIn.record();
}

TEST_F(JvmtiAgentTest, AttachedLateWithJcmd) {
    testsupport::AttachableJavaApp app(FIXTURES, scratch);
    ASSERT_FALSE(app.pid().empty()) << app.output();
    testsupport::ChildResult first = app.attach(QV_AGENT_CORE_LIBRARY, options());
    EXPECT_NE(std::string::npos, first.output.find("return code: 0")) << first.output;
    testsupport::ChildResult second = app.attach(QV_AGENT_CORE_LIBRARY, options());
    EXPECT_NE(std::string::npos, second.output.find("return code: -1")) << second.output;
    EXPECT_EQ(0, app.finish());
    expectStartedAndWritten(app.output());
}

}  // namespace
