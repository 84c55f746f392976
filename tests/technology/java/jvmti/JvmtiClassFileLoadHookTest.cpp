// A real JDK 17 virtual machine runs the test program qvtest.HookApp with the agent core against
// the collector stand-in, one virtual machine per case. With the test build of the library the
// program's classes pass the class-file load hook to the stand-in (request 3 with the MD5 of
// their bytes) and come back; the shipped build logs the Java 9 lines and sends none. Excluded
// classes, class files that do not parse, garbage answers and a stalled collector leave the
// classes unchanged, and the program runs to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/jvmti/JvmtiAgent.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

struct Case {
    const char* name;
    const char* library;
    std::string script;                 // the stand-in's script ("" for its built-in answers)
    std::string options;                // more agent options
    std::vector<std::string> steps;     // HookApp's arguments
    std::vector<std::string> output;    // fragments of the program's output
    std::vector<std::string> log;       // fragments of the agent log
    std::vector<std::string> notInLog;  // fragments the agent log must not hold
    std::vector<std::string> sent;      // classes that reach the stand-in (request 3)
    std::vector<std::string> notSent;   // classes that must not
    std::vector<std::string> once = {}; // fragments the agent log holds exactly once
    int maxSeconds = 60;                // the program's whole run
};

// "@SLEEPER" in a script stands for the hexadecimal bytes of qvtest/Sleeper.class, a class the
// program never uses.
std::string scriptOf(std::string script) {
    const std::string token = "@SLEEPER";
    const size_t at = script.find(token);
    if (at != std::string::npos) {
        script.replace(at, token.size(),
                       testsupport::toHex(testsupport::readWholeFile(FIXTURES + "/qvtest/Sleeper.class")));
    }
    return script;
}

int countOf(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

class JvmtiClassFileLoadHookTest : public ::testing::TestWithParam<Case> {
protected:
    std::string agentLog() const { return testsupport::agentLogText(scratch.path(), "hookapp"); }

    ScratchDirectory scratch{"qvclasshook"};
};

// The class names of the stand-in's transform requests, with their digest checks.
std::vector<std::string> requestedClasses(const CollectorStandIn& standIn, bool* digestsOk) {
    std::vector<std::string> names;
    for (const std::string& frame : standIn.frames("request")) {
        const std::string request = CollectorStandIn::field(frame, "request");
        if (request != "3" && request != "6") continue;
        names.push_back(CollectorStandIn::field(frame, "className"));
        if (CollectorStandIn::field(frame, "digestOk") != "true") *digestsOk = false;
    }
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names) {
        if (n == "\"" + name + "\"") return true;
    }
    return false;
}

TEST_P(JvmtiClassFileLoadHookTest, RunsTheProgram) {
    const Case& c = GetParam();
    CollectorStandIn standIn(scriptOf(c.script));
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                ",agentname=hookapp,loglevelcon=off,loglevelfile=finest,wait=10" + c.options;
    std::vector<std::string> arguments = {QV_JAVA, "-agentpath:" + std::string(c.library) + "=" + options, "-cp",
                                          FIXTURES, "qvtest.HookApp"};
    arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());

    const auto start = std::chrono::steady_clock::now();
    testsupport::ChildResult result =
        testsupport::runChild(arguments, testsupport::jvmSanitizerEnvironment(), std::string(), c.maxSeconds);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(0, result.exitStatus) << result.output;
    EXPECT_LT(seconds.count(), c.maxSeconds);
    for (const std::string& fragment : c.output) EXPECT_NE(std::string::npos, result.output.find(fragment)) << fragment << "\n" << result.output;

    const std::string log = agentLog();
    for (const std::string& fragment : c.log) EXPECT_NE(std::string::npos, log.find(fragment)) << fragment << "\nagent log:\n" << log;
    for (const std::string& fragment : c.notInLog) EXPECT_EQ(std::string::npos, log.find(fragment)) << fragment << "\nagent log:\n" << log;
    for (const std::string& fragment : c.once) EXPECT_EQ(1, countOf(log, fragment)) << fragment << "\nagent log:\n" << log;
    EXPECT_EQ(std::string::npos, log.find("Caught exception")) << log;

    bool digestsOk = true;
    const std::vector<std::string> requested = requestedClasses(standIn, &digestsOk);
    EXPECT_TRUE(digestsOk) << standIn.record();
    for (const std::string& name : c.sent) EXPECT_TRUE(contains(requested, name)) << name << "\n" << standIn.record();
    for (const std::string& name : c.notSent) EXPECT_FALSE(contains(requested, name)) << name << "\n" << standIn.record();
}

const char* const TESTVM = QV_AGENT_CORE_TESTVM_LIBRARY;
const char* const SHIPPED = QV_AGENT_CORE_LIBRARY;
const std::string NOT_CONNECTED =
    "Could not instrument class because instrumentor channel is not connected. Instrumentation might not be complete.";

const Case CASES[] = {
    {"ClassesGoToTheCollectorAndBack", TESTVM, "", "", {"square", "place"},
     {"hook: area=Infinity", "hook: placed=21"},
     {"Class transformation succeeded"},
     {"Java 9 is not supported by this Agent!", "Error during parsing of java bytecode: Invalid"},
     {"qvtest/HookApp", "qvtest/Orders", "qvtest/Stock", "qvtest/Square", "qvtest/Plain", "qvtest/Shape"},
     {}},
    {"ShippedBuildSendsNoClass", SHIPPED, "", "", {"place"},
     {"hook: placed=21"},
     {"Java 9 is not supported by this Agent!", "It's recommended to switch to Vantoril."},
     {"Class transformation succeeded"},
     {},
     {"qvtest/HookApp", "qvtest/Orders"}},
    // Square's superclass and interfaces are loaded before it; Object and Serializable never.
    // The loader chain of a class ends with the bootstrap loader.
    {"DebugLinesNameDependenciesAndLoaders", TESTVM, "",
     ",debugPreloadNative=true,debugClassLoadClassInformationNative=true", {"square"},
     {"hook: area="},
     {"preload super qvtest/Plain of qvtest/Square", "preload iface qvtest/Shape of qvtest/Square",
      "ClassFileLoadHook: jdk/internal/loader/ClassLoaders$AppClassLoader@",
      " > jdk/internal/loader/ClassLoaders$PlatformClassLoader@", " > null: 'qvtest/Square'"},
     {"preload super java/lang/Object", "preload iface java/io/Serializable"},
     {"qvtest/Square"},
     {}},
    {"ExcludedClassUntouched", TESTVM, "", ",exclude=starts:qvtest.Sq;ends:Stock", {"square", "place"},
     {"hook: area=", "hook: placed=21"},
     {"qvtest/Square excluded from transformation", "qvtest/Stock excluded from transformation"},
     {},
     {"qvtest/Orders", "qvtest/Plain"},
     {"qvtest/Square", "qvtest/Stock"}},
    // The collector's exclusions of the registration handshake count as the configured ones.
    {"ExcludedByTheCollectorsHandshake", TESTVM,
     R"({"channels": {"Instrumentation": {"properties": {"agent.exclude": "starts:qvtest.Sq;ends:Stock"}}}})", "",
     {"square", "place"},
     {"hook: area=", "hook: placed=21"},
     {"qvtest/Square excluded from transformation", "qvtest/Stock excluded from transformation"},
     {},
     {"qvtest/Orders", "qvtest/Plain"},
     {"qvtest/Square", "qvtest/Stock"}},
    // Without excludeclasses an excluded class still goes to the collector.
    {"ExcludedClassSentWithoutExcludeClasses", TESTVM, "",
     ",exclude=starts:qvtest.Sq,excludeclasses=false,debugExcludeNative=true", {"square"},
     {"hook: area="},
     {"Skipping class qvtest/Square", "1 exclude pattern:"},
     {"excluded from transformation"},
     {"qvtest/Square"},
     {}},
    // An extra class comes with Orders and is defined in its loader (and passes the hook
    // itself); an additional agent class is defined from the agent class cache.
    {"ExtraAndAdditionalClassesDefined", TESTVM,
     R"({"channels": {"Instrumentation": {"laterAgentClasses": ["com/quorvanel/diagnostics/agent/Sensor"],
        "transforms": {"qvtest/Orders": {"extra": "@SLEEPER",
                                         "additional": ["com/quorvanel/diagnostics/agent/Sensor"]}}}}})",
     ",debugJavaAgentNative=true", {"place"},
     {"hook: placed=21"},
     {"Defining Agent class 'qvtest/Sleeper' for ClassLoader",
      "Additional agent class com/quorvanel/diagnostics/agent/Sensor",
      "Defining Agent class 'com/quorvanel/diagnostics/agent/Sensor' for ClassLoader"},
     {"Exception defining Agent class", "cannot be found"},
     {"qvtest/Orders", "qvtest/Sleeper"},
     {}},
    {"UnparsableExtraClassIgnored", TESTVM,
     R"({"channels": {"Instrumentation": {"transforms": {"qvtest/Orders": {"extra": "cafebabe0102"}}}}})", "",
     {"place"},
     {"hook: placed=21"},
     {"Error during parsing of java bytecode: Was trying to seek out of scope. Corrupt image? (class <unknown>)"},
     {},
     {"qvtest/Orders", "qvtest/Stock"},
     {}},
    // The agent classes pass the hook at the virtual machine's start, before the live phase: a
    // transformation that needs an extra class is dropped there.
    {"ExtraClassBeforeLivePhaseDropped", TESTVM,
     R"({"channels": {"Instrumentation": {"transforms": {"com/quorvanel/diagnostics/agent/Sensor": {"extra": "@SLEEPER"}}}}})",
     "", {"place"},
     {"hook: placed=21"},
     {"Cannot transform com/quorvanel/diagnostics/agent/Sensor since we are not in the live phase."},
     {"Defining Agent class 'qvtest/Sleeper'"},
     {"com/quorvanel/diagnostics/agent/Sensor"},
     {"qvtest/Sleeper"}},
    // Bytes that are no class file reach the hook through fakeLoadClass.
    {"UnparsableClassUnchanged", TESTVM, "", "", {"fake-garbage", "place"},
     {"hook: faked garbage", "hook: placed=21"},
     {"Error during parsing of java bytecode: Invalid byte code format (class <unknown>)"},
     {},
     {"qvtest/Orders"},
     {}},
    {"GarbageAnswerEndsTheExchange", TESTVM,
     R"({"channels": {"Instrumentation": {"transforms": {"qvtest/Orders": {"garbage": "00000001ffffffff"}}}}})", "",
     {"place"},
     {"hook: placed=21"},
     {"qvtest/Stock skipped from instrumentation (not connected)"},
     {},
     {"qvtest/Orders"},
     {"qvtest/Stock"},
     {NOT_CONNECTED}},
    {"GarbageClassBytesLoadUnchanged", TESTVM,
     R"({"channels": {"Instrumentation": {"transforms": {"qvtest/Orders": {"bytes": "cafebabe0000003400"}}}}})", "",
     {"place"},
     {"hook: placed=21"},
     {"Transformed class qvtest/Orders is not a valid class file"},
     {},
     {"qvtest/Orders", "qvtest/Stock"},
     {}},
    // The collector does not answer: the first class waits for its answer at most 2 s (here the
    // socket time-out), then loads unchanged, and the classes after it pass at once while the
    // channel does not answer.
    {"StalledCollectorTimesOut", TESTVM, R"({"channels": {"Instrumentation": {"answerDelays": {"3": 600}}}})",
     ",sotimeout=2", {"place"},
     {"hook: placed=21"},
     {"Instrumentor channel did not answer within 2000 ms",
      "qvtest/Orders loaded untransformed (instrumentor channel not answering)"},
     {},
     {},
     {},
     {},
     40},
    // A critical class that comes back without a record disables instrumentation; another class
    // with the same answer does not.
    {"CriticalClassFailureDisables", TESTVM,
     R"({"channels": {"Instrumentation": {"transforms": {"java/lang/ClassLoader": {"status": 500}}}}})", "",
     {"fake:java/lang/ClassLoader.class", "place"},
     {"hook: faked java/lang/ClassLoader.class", "hook: placed=21"},
     {"Could not instrument java/lang/ClassLoader. Disabling instrumentation."},
     {},
     {"java/lang/ClassLoader"},
     {"qvtest/Orders"}},
    // So does a critical class that passes untransformed while the collector does not answer.
    {"CriticalClassWhileUnansweredDisables", TESTVM, R"({"channels": {"Instrumentation": {"answerDelays": {"3": 600}}}})",
     ",sotimeout=2", {"place", "fake:java/lang/ClassLoader.class"},
     {"hook: placed=21", "hook: faked java/lang/ClassLoader.class"},
     {"Instrumentor channel did not answer within 2000 ms",
      "Could not instrument java/lang/ClassLoader. Disabling instrumentation."},
     {},
     {},
     {"java/lang/ClassLoader"},
     {},
     40},
    {"OtherClassFailureKeepsInstrumenting", TESTVM,
     R"({"channels": {"Instrumentation": {"transforms": {"qvtest/Square": {"status": 500}}}}})", "",
     {"square", "place"},
     {"hook: area=", "hook: placed=21"},
     {},
     {"Disabling instrumentation"},
     {"qvtest/Square"},
     {}},
};

// Only the exact names of the two critical classes disable instrumentation when they fail.
TEST(JvmtiClassFileLoadHookNamesTest, CriticalClassesByExactName) {
    const struct {
        const char* name;
        bool critical;
    } rows[] = {{"java/lang/ClassLoader", true},   {"java/lang/invoke/MethodHandles$Lookup", true},
                {"java/lang/ClassLoaders", false}, {"java/lang/ClassLoader$1", false},
                {"java/lang/Class", false},        {"java.lang.ClassLoader", false},
                {"", false},                       {nullptr, false}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.critical, technology::java::jvmti::JvmtiAgent::isCriticalClass(row.name))
            << (row.name != nullptr ? row.name : "(null)");
    }
}

// With the stand-in's instrumenter, the classes its sensor list names come back with sensor calls;
// one call of the entry method arrives as a transaction tree, which the stand-in's report prints.
TEST(JvmtiClassFileLoadHookInstrumentedTest, OneCallArrivesAsATransactionTree) {
    ScratchDirectory scratch("qvclasshook");
    CollectorStandIn::Options standInOptions;
    standInOptions.script = R"({"channels": {"Instrumentation": {"sensors": ["qvtest.Orders.*", "qvtest.Stock.*"]}}})";
    standInOptions.instrumenter = true;
    CollectorStandIn standIn(standInOptions);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                ",agentname=hookapp,loglevelcon=off,loglevelfile=fine,wait=10";
    testsupport::ChildResult result = testsupport::runChild(
        {QV_JAVA, std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options, "-cp", FIXTURES, "qvtest.HookApp", "place"},
        testsupport::jvmSanitizerEnvironment());
    EXPECT_EQ(0, result.exitStatus) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("hook: placed=21")) << result.output;

    bool instrumented = false;
    for (const std::string& frame : standIn.frames("request")) {
        if (CollectorStandIn::field(frame, "className") == "\"qvtest/Orders\"") {
            instrumented = frame.find("\"bytes\": \"instrumented\"") != std::string::npos;
        }
    }
    EXPECT_TRUE(instrumented) << standIn.record();
    // The path ends while the agent shuts down with the virtual machine.
    ASSERT_TRUE(standIn.waitFor(20, [](const CollectorStandIn& s) { return !s.frames("event", "EndPath").empty(); }))
        << standIn.record();

    const std::string record = scratch.file("record.jsonl");
    testsupport::writeWholeFile(record, standIn.record());
    testsupport::ChildResult report =
        testsupport::runChild({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tools/collector/report.py", record}, {});
    EXPECT_EQ(0, report.exitStatus) << report.output;
    // Each call's duration is its exit's tick count less its entry's, at the agent's rate; the
    // outer call's own time leaves out its two calls'.
    const std::vector<std::string> ticks = standIn.frames("ticks");
    ASSERT_EQ(1u, ticks.size()) << standIn.record();
    const long long perSecond = std::stoll(CollectorStandIn::field(ticks[0], "ticksPerSecond"));
    const std::vector<std::string> entries = standIn.frames("event", "MethodEntry");
    const std::vector<std::string> exits = standIn.frames("event", "MethodExit");
    ASSERT_EQ(3u, entries.size()) << standIn.record();
    ASSERT_EQ(3u, exits.size()) << standIn.record();
    std::vector<long long> took;
    for (const std::string& entry : entries) {
        for (const std::string& exit : exits) {
            if (CollectorStandIn::field(exit, "serialNo") == CollectorStandIn::field(entry, "serialNo")) {
                took.push_back(std::stoll(CollectorStandIn::field(exit, "tickCount")) -
                               std::stoll(CollectorStandIn::field(entry, "tickCount")));
            }
        }
    }
    ASSERT_EQ(3u, took.size()) << standIn.record();
    const auto timing = [perSecond](long long ticks, long long own) {
        return CollectorStandIn::reportTiming(ticks, own, perSecond);
    };
    const std::string tree = "    qvtest.Orders.place(int)  " + timing(took[0], took[0] - took[1] - took[2]) +
                             "\n      qvtest.Orders.price(int)  " + timing(took[1], took[1]) +
                             "\n      qvtest.Stock.reserve(int)  " + timing(took[2], took[2]) + "\n";
    EXPECT_NE(std::string::npos, report.output.find(tree)) << tree << "\n" << report.output;
    EXPECT_NE(std::string::npos, report.output.find("MethodEntry 3, MethodExit 3")) << report.output;
}

INSTANTIATE_TEST_SUITE_P(Hook, JvmtiClassFileLoadHookTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
