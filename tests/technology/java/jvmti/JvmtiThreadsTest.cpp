// A real JDK 17 virtual machine with the agent core and qvtest.ThreadStates (threads sleeping,
// waiting, blocked on a monitor and computing, and a transaction registered for sampling)
// against the collector stand-in, whose controller sends
// - the sampling commands 87 (ambient) and 85 (transactions), later 88: the stand-in decodes
//   ThreadInfo, MethodId, AmbientSampling and Sampling events with delta-compressed frames, the
//   end marker of the ambient sampling, and a stack-trace record without the agent's frames;
// - the thread-dump command 13: thread records with the states' codes, stacks whose native
//   frames have no line, and monitor records that name the owner, the waiters and the
//   notify-waiters.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";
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

// The program's run with the agent library against a stand-in with script; its output and the
// agent's log.
struct ProgramRun {
    ProgramRun(const std::string& library, const std::string& script, const std::vector<std::string>& programArguments)
        : standIn(script), scratch("qvjvmtithreads") {
        if (!standIn.ready()) return;
        std::vector<std::string> arguments = {
            QV_JAVA,
            "-agentpath:" + library + "=server=127.0.0.1:" + std::to_string(standIn.port()) +
                ",storage=" + scratch.path() + ",agentname=threads,loglevelcon=off,loglevelfile=fine,wait=10",
            "-cp", FIXTURES, "qvtest.ThreadStates"};
        arguments.insert(arguments.end(), programArguments.begin(), programArguments.end());
        arguments.push_back(scratch.file("ready"));
        result = testsupport::runChild(arguments, testsupport::jvmSanitizerEnvironment());
        log = testsupport::agentLogText(scratch.path(), "threads");
    }
    void expectCompleted() {
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ASSERT_EQ(0, result.exitStatus) << result.output << log;
        EXPECT_NE(std::string::npos, result.output.find("states: done")) << result.output;
        EXPECT_EQ(std::string::npos, result.output.find("states not reached")) << result.output;
        EXPECT_TRUE(standIn.frames("error").empty()) << standIn.record();
    }

    CollectorStandIn standIn;
    testsupport::ScratchDirectory scratch;
    testsupport::ChildResult result;
    std::string log;
};

// Zigzag varints of a payload's hex text (quoted as the record has it).
std::vector<int64_t> varints(const std::string& quotedHex) {
    std::vector<int64_t> values;
    uint64_t value = 0;
    int shift = 0;
    for (size_t i = 1; i + 3 <= quotedHex.size(); i += 2) {
        const uint64_t byte = std::stoul(quotedHex.substr(i, 2), nullptr, 16);
        value |= (byte & 0x7F) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            values.push_back(static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1));
            value = 0;
            shift = 0;
        }
    }
    return values;
}

TEST(JvmtiThreadsTest, SamplingCommandsGiveDecodedSamples) {
    // The test build: instrumentation is enabled, so the agent classes' methods are known as the
    // agent's when they are prepared.
    ProgramRun run(QV_AGENT_CORE_TESTVM_LIBRARY, SCRIPT, {"transaction", std::to_string(TRANSACTION), "10"});
    run.expectCompleted();
    if (HasFatalFailure()) return;
    CollectorStandIn& standIn = run.standIn;
    const std::string& log = run.log;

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
    std::map<int64_t, std::string> classesByIndex;
    for (const std::string& e : standIn.frames("event", "MethodId")) {
        methods.insert(text(e, "className") + "." + text(e, "methodName"));
        classesByIndex[std::stoll(field(e, "methodId"))] = text(e, "className");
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

    // The transaction's stack-trace records, written while the sampler runs, begin below the
    // agent's frames and the writer's own: count, then index and line per frame.
    bool recordWithFrames = false;
    for (const std::string& e : standIn.frames("event")) {
        if (field(e, "type") != "100") continue;
        const std::vector<int64_t> values = varints(field(e, "payload"));
        if (values.empty() || values[0] == 0) continue;
        ASSERT_EQ(static_cast<size_t>(1 + 2 * values[0]), values.size()) << e;
        recordWithFrames = true;
        for (size_t i = 1; i < values.size(); i += 2) {
            ASSERT_EQ(1u, classesByIndex.count(values[i])) << "an announced index: " << e;
            EXPECT_EQ(std::string::npos, classesByIndex[values[i]].find("com/quorvanel")) << e;
        }
        EXPECT_EQ("\"Ljava/lang/Thread;\"", classesByIndex[values[1]]) << "the writer's caller skipped: " << e;
    }
    EXPECT_TRUE(recordWithFrames) << standIn.record();
    EXPECT_EQ(std::string::npos, log.find("Exception occurred during sampling")) << log;
}

// The dump 12 seconds after the controller connected, while the program's threads hold their
// states (the program runs 15 seconds once they reach them).
const char* const DUMP_SCRIPT = R"({"channels": {"Controller": {"commands": [
    {"command": 13, "delay": 12, "replyStatus": false, "replyBytes": 0}]}}})";

TEST(JvmtiThreadsTest, ThreadDumpCommandGivesStatesStacksAndMonitors) {
    ProgramRun run(QV_AGENT_CORE_LIBRARY, DUMP_SCRIPT, {"states", "15"});
    run.expectCompleted();
    if (HasFatalFailure()) return;
    ASSERT_NE(std::string::npos, run.log.find("JniAgent::createThreadDump() ... start creating dump.")) << run.log;
    CollectorStandIn& standIn = run.standIn;
    ASSERT_TRUE(standIn.waitFor(10, [](const CollectorStandIn& s) {
        const std::vector<std::string> records = s.frames("threadRecord");
        return !records.empty() && field(records.back(), "record") == "\"dumpEnd\"";
    })) << standIn.record() << run.log;

    std::map<std::string, std::string> numbers;  // thread name -> object id
    std::map<std::string, std::string> states;
    std::map<std::string, std::vector<std::string>> frames;
    std::vector<std::string> monitors;
    std::string current;
    for (const std::string& record : standIn.frames("threadRecord")) {
        const std::string kind = field(record, "record");
        if (kind == "\"threadInfo\"") {
            current = field(record, "name");
            numbers[current] = field(record, "number");
            states[current] = field(record, "state");
        } else if (kind == "\"stackFrame\"") {
            frames[current].push_back(record);
        } else if (kind == "\"monitorInfo\"") {
            monitors.push_back(record);
        }
    }
    struct Row {
        const char* name;
        const char* state;
    };
    for (const Row& row : {Row{"\"qv-sleeper\"", "5"}, Row{"\"qv-waiter\"", "4"}, Row{"\"qv-blocked\"", "3"},
                           Row{"\"qv-owner\"", "5"}, Row{"\"qv-runner\"", "2"}}) {
        EXPECT_EQ(row.state, states[row.name]) << row.name;
        ASSERT_FALSE(frames[row.name].empty()) << row.name;
        for (const std::string& frame : frames[row.name]) {
            EXPECT_EQ(std::string::npos, field(frame, "className").find("com/quorvanel")) << frame;
            const std::string method = field(frame, "method");
            if ((method == "\"sleep\"" || method == "\"wait\"") && field(frame, "signature") == "\"(J)V\"") {
                EXPECT_EQ("-1", field(frame, "line")) << "a native frame: " << frame;
            }
        }
    }
    // MONITOR is owned by qv-owner and wanted by qv-blocked; qv-waiter waits to be notified on
    // WAIT_LOCK, which nobody owns.
    bool owned = false;
    bool waitedOn = false;
    for (const std::string& monitor : monitors) {
        if (field(monitor, "className") != "\"Ljava/lang/Object;\"") continue;
        if (field(monitor, "owned") == "1" && field(monitor, "owner") == numbers["\"qv-owner\""]) {
            owned = owned || field(monitor, "waiters").find(numbers["\"qv-blocked\""]) != std::string::npos;
        }
        if (field(monitor, "owned") == "0") {
            waitedOn = waitedOn || field(monitor, "notifyWaiters").find(numbers["\"qv-waiter\""]) != std::string::npos;
        }
    }
    EXPECT_TRUE(owned) << standIn.record();
    EXPECT_TRUE(waitedOn) << standIn.record();
    EXPECT_NE(std::string::npos, run.log.find("threads are suspended")) << run.log;
    EXPECT_NE(std::string::npos, run.log.find("All threads resumed")) << run.log;
}

}  // namespace
