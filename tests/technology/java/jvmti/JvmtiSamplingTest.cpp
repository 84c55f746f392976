// A real JDK 17 virtual machine with the agent core and qvtest.ThreadStates (threads sleeping,
// waiting, blocked on a monitor and computing, and a transaction registered for sampling)
// against the collector stand-in, whose controller sends the sampling commands 87 (ambient) and
// 85 (transactions), later 88: the stand-in decodes ThreadInfo, MethodId, AmbientSampling and
// Sampling events with delta-compressed frames, and the end marker of the ambient sampling.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/CollectorStandIn.h"
#include "support/JavaChild.h"
#include "support/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;

const std::string FIXTURES = QV_BINARY_DIR "/java-fixtures";
constexpr int TRANSACTION = 7;

std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }
// The text of a decoded string field ({"tag": ..., "text": ...}), with its quotes.
std::string text(const std::string& line, const char* key) { return field(field(line, key), "text"); }

// Ambient every 100 ms after a second, transactions at 50 % with a 10-minute age, ambient off
// 14 seconds later (the agent's start waits up to 10 seconds for the controller's handshake, which
// the scripted commands hold up; the program then runs for 10 seconds).
const char* const SCRIPT = R"({"channels": {"Controller": {"commands": [
    {"command": 87, "payload": "000186a0", "delay": 1},
    {"command": 85, "payload": "000000320000000023c34600"},
    {"command": 88, "delay": 14}]}}})";

TEST(JvmtiSamplingTest, SamplingCommandsGiveDecodedSamples) {
    CollectorStandIn standIn(SCRIPT);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    testsupport::ScratchDirectory scratch("qvjvmtisampling");
    const std::string agentPath = "-agentpath:" QV_AGENT_CORE_LIBRARY "=server=127.0.0.1:" +
                                  std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                  ",agentname=sampling,loglevelcon=off,loglevelfile=fine,wait=10";
    testsupport::ChildResult result = testsupport::runChild(
        {QV_JAVA, agentPath, "-cp", FIXTURES, "qvtest.ThreadStates", "transaction", std::to_string(TRANSACTION), "10",
         scratch.file("ready")},
        testsupport::jvmSanitizerEnvironment());
    const std::string log = testsupport::agentLogText(scratch.path(), "sampling");
    ASSERT_EQ(0, result.exitStatus) << result.output << log;
    EXPECT_NE(std::string::npos, result.output.find("states: done")) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("states not reached")) << result.output;
    EXPECT_TRUE(standIn.frames("error").empty()) << standIn.record();

    std::map<std::string, std::string> threadIds;  // name -> id
    std::map<std::string, std::string> groups;
    for (const std::string& e : standIn.frames("event", "ThreadInfo")) {
        threadIds[text(e, "threadName")] = field(e, "threadId");
        groups[text(e, "threadName")] = text(e, "threadGroupName");
    }
    for (const char* name : {"\"qv-sleeper\"", "\"qv-waiter\"", "\"qv-blocked\"", "\"qv-runner\"", "\"qv-owner\""}) {
        EXPECT_EQ(1u, threadIds.count(name)) << name << "\n" << standIn.record();
    }
    EXPECT_EQ("\"quorvanel\"", groups["\"qvautosensor\""]) << "the sampling thread in the agent's group";

    std::set<std::string> methods;
    for (const std::string& e : standIn.frames("event", "MethodId")) {
        methods.insert(text(e, "className") + "." + text(e, "methodName"));
    }
    EXPECT_EQ(1u, methods.count("\"Ljava/lang/Thread;\".\"sleep\"")) << standIn.record();
    EXPECT_EQ(1u, methods.count("\"Lqvtest/ThreadStates;\".\"compute\"")) << standIn.record();

    // Ambient samples: the sleeper sleeps (state 2) and is blocked never; after its first capture
    // an unchanged stack comes with its first changed frame at its end and no indexes.
    bool full = false;
    bool unchanged = false;
    bool endMarker = false;
    std::map<std::string, std::string> statesById;
    for (const std::string& e : standIn.frames("event", "AmbientSampling")) {
        const std::string id = field(e, "threadId");
        if (id == "-1") endMarker = true;
        statesById[id] = field(e, "threadState");
        if (id != threadIds["\"qv-sleeper\""]) continue;
        if (field(e, "methodIndices") == "[]") {
            unchanged = unchanged || field(e, "firstFrame") != "0";
        } else {
            full = full || field(e, "firstFrame") == "0";
        }
    }
    EXPECT_TRUE(full && unchanged) << standIn.record();
    EXPECT_TRUE(endMarker) << "the end marker after command 88";
    EXPECT_EQ("2", statesById[threadIds["\"qv-sleeper\""]]);
    EXPECT_EQ("1", statesById[threadIds["\"qv-waiter\""]]);
    EXPECT_EQ("3", statesById[threadIds["\"qv-blocked\""]]);
    EXPECT_EQ("0", statesById[threadIds["\"qv-runner\""]]);

    const std::vector<std::string> samples = standIn.frames("event", "Sampling");
    bool transactionSampled = false;
    for (const std::string& e : samples) {
        transactionSampled = transactionSampled || field(e, "threadId") == std::to_string(TRANSACTION);
    }
    EXPECT_TRUE(transactionSampled) << standIn.record() << log;
    EXPECT_EQ(std::string::npos, log.find("Exception occurred during sampling")) << log;
}

}  // namespace
