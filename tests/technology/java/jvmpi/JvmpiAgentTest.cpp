// ctest-labels: threads
// The JVMPI agent loaded through JVM_OnLoad: a real JDK 17 started with -Xrun offers no JVMPI
// and the load fails; over the driver (a Java 1.4 machine on the EmbeddedJvm) the event
// negotiation with and without the collector stand-in, the enable order and its messages, the
// enabled set reported at the machine's initialisation only, the dispatch table, the thread and
// collection handlers, the shut-down, and the machine checks for GC times and sampling safety
// as tables of vendors.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/JavaChild.h"
#include "support/java/JvmpiAgentFixture.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaTimeProvider.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bitset.h"
#include "util/TimeProvider.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JavaConfiguration;
using technology::java::jvmpi::JvmpiAgent;
using testsupport::CollectorStandIn;
namespace jvmpi = platform::host::jvmpi;

// The hexadecimal bytes of a 64-bit event set holding bits.
std::string hexOf(const std::set<int>& bits) {
    // 64 bits hold the highest event number used here, 61, and give a fixed width, so the text can
    // be compared with a whole frame. Which bit of a byte stands for which event is left to
    // util::Bitset, the type the agent's own sets use.
    util::Bitset set(64);
    for (int bit : bits) set.set(bit);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < set.getByteCount(); ++i) {
        // High half first, so a byte 0x2f becomes "2f", the usual way to write a byte.
        text += digits[set.getByte(i) >> 4];
        text += digits[set.getByte(i) & 15];
    }
    return text;
}

// Turns an agent's bitset into a std::set, so that a failed comparison prints the event numbers. A
// null pointer reads as the empty set: the loop condition tests it before each size() call.
std::set<int> bitsOf(const util::Bitset* set) {
    std::set<int> bits;
    for (int i = 0; set != nullptr && i < set->size(); ++i) {
        if (set->isSet(i)) bits.insert(i);
    }
    return bits;
}

// Builds an expected set from what is left out, with both ends of the event range included. An
// empty argument gives the full range, which is also what the agent offers the collector in
// request 12.
std::set<int> allEventsBut(const std::set<int>& missing) {
    std::set<int> bits;
    for (int i = jvmpi::FIRST_EVENT; i <= jvmpi::LAST_EVENT; ++i) {
        if (missing.count(i) == 0) bits.insert(i);
    }
    return bits;
}

// Picks the event numbers out of the driver's call record, in call order and with repeats kept, so
// a comparison checks the order of enabling too. A refused call is in the record as well: this
// tells what was attempted, not what succeeded.
std::vector<std::string> enables(const std::vector<std::string>& calls) {
    std::vector<std::string> result;
    for (const std::string& call : calls) {
        // The prefix with its blank is 12 characters long, so "EnableEvent 35" yields "35". rfind
        // from position 0 matches at the start only, which keeps "DisableEvent 35" out.
        if (call.rfind("EnableEvent ", 0) == 0) result.push_back(call.substr(12));
    }
    return result;
}

// The stand-in's bitset frames (request 12 or 13) as "kind hex".
std::vector<std::string> bitsetFrames(const CollectorStandIn& standIn, int request) {
    // Frames stay in the order of the record and none are merged, so comparing with a one-element
    // vector also proves that the request was sent exactly once.
    std::vector<std::string> result;
    for (const std::string& frame : standIn.frames("request")) {
        if (CollectorStandIn::field(frame, "request") != std::to_string(request)) continue;
        std::string hex = CollectorStandIn::field(frame, "hex");
        // The first and last characters enclose the value and are cut off; the size test keeps a
        // shorter field from underflowing the length.
        if (hex.size() >= 2) hex = hex.substr(1, hex.size() - 2);
        result.push_back(CollectorStandIn::field(frame, "kind") + " " + hex);
    }
    return result;
}

// Runs in a child process because the failed load ends the whole JVM. Both messages are wanted:
// the first is the agent's own, the second is the JVM's report that the library's load function
// failed.
TEST(JvmpiXrunTest, ARealJdk17OffersNoJvmpiAndTheLoadFails) {
    const std::string library = QV_AGENT_CORE_LIBRARY;
    std::vector<std::pair<std::string, std::string>> environment = testsupport::jvmSanitizerEnvironment();
    // -Xrun names a library, not a path, so the loader has to find the file through the directory
    // given here.
    environment.push_back({"LD_LIBRARY_PATH", library.substr(0, library.rfind('/'))});
    const testsupport::ChildResult result =
        testsupport::runChild({QV_JAVA, "-Xrunqvagentcore:loglevelcon=off", "-version"}, environment);
    EXPECT_EQ(1, result.exitStatus) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("Error in obtaining jvmpi interface pointer!")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("-Xrun library failed to init: qvagentcore")) << result.output;
}

class JvmpiAgentTest : public testsupport::JvmpiAgentFixture {};

// Port 0 stands for a load without a collector. The load gives up before an agent exists, unlike
// the failed exchange in the table below, where the load also returns -1 but leaves an agent
// behind.
TEST_F(JvmpiAgentTest, AMachineWithoutTheInterfaceFailsTheLoad) {
    driver().setInterfaceAvailable(false);
    // Capturing has to start before the load, since the message goes to stderr and there is no
    // agent whose log could be searched.
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, load(0));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("Error in obtaining jvmpi interface pointer!\n")) << errors;
    EXPECT_EQ(nullptr, agent());
}

// One negotiation at load: what the collector allows, what the agent enables and says.
struct NegotiationCase {
    const char* name;
    const char* script;                           // the stand-in's script; null: no collector
    const char* options;                          // further agent options
    bool asked;                                   // the collector was asked for the allowed set
    // Pairs of event number and returned code. {33, 5} makes enabling event 33 fail with code 5,
    // which the log then has to name.
    std::vector<std::pair<jint, jint>> refusals;  // EnableEvent codes of the driver
    // What the load returns. A value other than 0 ends the check after the log fragments, so the
    // later columns of such a row are not compared.
    jint result;
    // 0 while instrumentation is on, 1 once it is off.
    int state;  // the instrumentation state after the load
    std::set<int> allowed;
    // Every attempt in call order, refused ones included. With 33 and 35 refused, both still stand
    // here but are missing from the enabled set.
    std::vector<std::string> enableOrder;
    std::set<int> enabled;  // kept in the recovery information
    std::vector<std::string> logs;
    // Fragments that the log must not contain, which shows that the other road was not taken.
    std::vector<std::string> absent;
};

// Joins the agent fixture with the table, so each row runs as a test of its own with a fresh
// fixture.
class JvmpiNegotiationTest : public testsupport::JvmpiAgentFixture,
                             public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(JvmpiNegotiationTest, EnablesWhatTheCollectorAllows) {
    const NegotiationCase& c = GetParam();
    std::unique_ptr<CollectorStandIn> standIn;
    if (c.script != nullptr) {
        standIn = std::make_unique<CollectorStandIn>(c.script);
        ASSERT_TRUE(standIn->ready()) << standIn->output();
    }
    // The refusals must be in place before the load, because the agent enables its events while it
    // loads.
    for (const auto& refusal : c.refusals) driver().setEnableResult(refusal.first, refusal.second);
    ASSERT_EQ(c.result, load(standIn != nullptr ? standIn->port() : 0, c.options)) << logText();
    // An agent is expected even when the load fails, since the log checks that follow apply to
    // those rows as well.
    ASSERT_NE(nullptr, agent());
    for (const std::string& fragment : c.logs) EXPECT_TRUE(logged(fragment)) << fragment << "\n" << logText();
    for (const std::string& fragment : c.absent) EXPECT_FALSE(logged(fragment)) << fragment << "\n" << logText();
    if (c.result != 0) return;
    EXPECT_EQ(c.state, agent()->getInstrumentationState());
    EXPECT_EQ(c.allowed, bitsOf(agent()->getAllowedEvents()));
    EXPECT_EQ(c.enableOrder, enables(driver().calls()));
    // The recovery information keeps only what the machine accepted, so it can be smaller than
    // both the allowed set and the attempts.
    EXPECT_EQ(c.enabled, bitsOf(agent()->getRecoveryInformation()->getCapabilities(0)));
    if (standIn != nullptr) {
        // Request 12 carries the full event range whatever the answer will be. Events that the
        // collector goes on to forbid show up in the allowed set, not here.
        EXPECT_EQ(c.asked ? std::vector<std::string>{"0 " + hexOf(allEventsBut({}))} : std::vector<std::string>{},
                  bitsetFrames(*standIn, 12));
        EXPECT_TRUE(bitsetFrames(*standIn, 13).empty()) << "the enabled set goes out at initialisation only";
    }
}

// An empty list still counts as an answer: the agent keeps instrumentation on with it, whereas a
// refused request for the classes turns instrumentation off.
const char* const NO_AGENT_CLASSES = R"({"channels": {"Instrumentation": {"agentClasses": []}}})";

// Without a usable collector events 35, 42 and 43 are not allowed, so the attempts shrink from 35,
// 42, 47, 46, 33, 34, 60 to 47, 46, 33, 34, 60. In the scripted row the collector withholds 42, 60
// and 61, so 42 and 60 are reported as not available at load. In the last row the answer to
// request 12 is held back beyond sotimeout=1, and the load fails instead of falling back to the
// default set.
INSTANTIATE_TEST_SUITE_P(
    Roads, JvmpiNegotiationTest,
    ::testing::Values(
        // The agent classes are defined at load when asked for.
        NegotiationCase{"Connected",
                        NO_AGENT_CLASSES,
                        "defineagentonload=true",
                        true,
                        {},
                        0,
                        0,
                        allEventsBut({}),
                        {"35", "42", "47", "46", "33", "34", "60"},
                        {33, 34, 35, 42, 46, 47, 60},
                        {"Interface type", "JVMPI", "Sending potential capabilities to server",
                         "Receiving allowed capabilities from server", "jvm onload: defining agent classes..."},
                        {"Detected Java version 1.5+", "not available"}},
        NegotiationCase{
            "NotConnected",
            nullptr,
            "",
            false,
            {},
            0,
            1,
            allEventsBut({35, 42, 43}),
            {"47", "46", "33", "34", "60"},
            {33, 34, 46, 47, 60},
            {"No connection to server; setting default allowed capabilities", "CONTINUING WITHOUT INSTRUMENTATION"},
            {"Sending potential capabilities", "not available"}},
        // Registered, but the agent classes were refused: instrumentation is off, the channel closed.
        NegotiationCase{"AgentClassesRefused",
                        R"({"channels": {"Instrumentation": {"agentClassesStatus": 500}}})",
                        "",
                        false,
                        {},
                        0,
                        1,
                        allEventsBut({35, 42, 43}),
                        {"47", "46", "33", "34", "60"},
                        {33, 34, 46, 47, 60},
                        {"Unable to load agent classes from server"},
                        {"class load interception"}},
        NegotiationCase{
            "ScriptedSetAndRefusedEvents",
            R"({"channels": {"Instrumentation": {"agentClasses": [], "allowedSets": {"0": "fefffffffffbff0f"}}}})",
            "",
            true,
            {{33, 5}, {35, -1}},
            0,
            0,
            allEventsBut({42, 60, 61}),
            {"35", "47", "46", "33", "34"},
            {34, 46, 47},
            {"JVMPI based class load not available.", "JVMPI based gc start not available",
             "JVMPI based thread start *FAILED* with code 5",
             "JVMPI based class load interception *FAILED* with code -1."},
            {"JVMPI based thread end"}},
        NegotiationCase{"ExchangeFails",
                        R"({"channels": {"Instrumentation": {"agentClasses": [], "answerDelays": {"12": 5}}}})",
                        "sotimeout=1",
                        true,
                        {},
                        -1,
                        0,
                        {},
                        {},
                        {},
                        {"Error getting capabilities from server: "},
                        {}}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) { return std::string(info.param.name); });

// Events 61 and 43 are enabled only when the machine reports its initialisation, so the complete
// set is not known before then. That is why request 13 is expected here and must be absent
// straight after a load.
TEST_F(JvmpiAgentTest, TheEnabledSetGoesToTheCollectorAtInitialisation) {
    CollectorStandIn standIn(NO_AGENT_CLASSES);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ASSERT_EQ(0, load(standIn.port()));
    // Drops the calls made during the load, so that the next comparison sees only what
    // initialisation adds.
    driver().clearCalls();
    ASSERT_TRUE(driver().sendType(jvmpi::EVENT_JVM_INIT_DONE));
    EXPECT_EQ((std::vector<std::string>{"61", "43"}), enables(driver().calls()));
    // The seven events enabled at load, 33, 34, 35, 42, 46, 47 and 60, plus 43 and 61 from
    // initialisation.
    const std::string possessed = "0 " + hexOf({33, 34, 35, 42, 43, 46, 47, 60, 61});
    EXPECT_TRUE(standIn.waitFor(10, [&](const CollectorStandIn& s) { return !bitsetFrames(s, 13).empty(); }));
    EXPECT_EQ(std::vector<std::string>{possessed}, bitsetFrames(standIn, 13));
    EXPECT_EQ((std::set<int>{33, 34, 35, 42, 43, 46, 47, 60, 61}),
              bitsOf(agent()->getRecoveryInformation()->getCapabilities(0)));
    EXPECT_TRUE(logged("JVM is initialized"));
    // Then the agent starts (without agent classes from this collector its Java side cannot).
    EXPECT_TRUE(logged("defining agent classes"));
    EXPECT_TRUE(logged("registerNatives for EventSender ...")) << logText();
}

TEST_F(JvmpiAgentTest, WithoutTheCollectorTheSetStaysHereAndShutDownDisablesWhatWasAllowed) {
    ASSERT_EQ(0, load(0, "debugJavaAgentNative=true"));
    // A second load changes nothing.
    const std::vector<std::string> before = driver().calls();
    // Goes to the driver's load again with the same options. The agent must stay the same object,
    // make no further calls to the machine and create no second raw monitor.
    EXPECT_EQ(0, driver().load(options(0)));
    EXPECT_EQ(agent(), JvmpiAgent::getInstance());
    EXPECT_EQ(before, driver().calls());
    EXPECT_EQ(1, driver().rawMonitorCount());

    // Only the calls caused by the next event are to be compared; the record is cleared again
    // before the shut-down for the same reason.
    driver().clearCalls();
    ASSERT_TRUE(driver().sendType(jvmpi::EVENT_JVM_INIT_DONE));
    EXPECT_EQ(std::vector<std::string>{"61"}, enables(driver().calls())) << "43 is not allowed without instrumentation";
    EXPECT_FALSE(logged("JVMPI_EVENT_CLASS_UNLOAD not available")) << "said only while instrumentation is on";
    EXPECT_TRUE(logged("JVM_OnLoad"));
    // 46 is the number of the initialisation event, the only one sent so far.
    EXPECT_TRUE(logged("notifyEvent: 46"));

    driver().clearCalls();
    ASSERT_TRUE(driver().sendType(jvmpi::EVENT_JVM_SHUT_DOWN));
    // A set, because neither the order nor a repeated DisableEvent matters here. The prefix is 13
    // characters long, so "DisableEvent 36" gives 36.
    std::set<int> disabled;
    for (const std::string& call : driver().calls()) {
        if (call.rfind("DisableEvent ", 0) == 0) disabled.insert(std::stoi(call.substr(13)));
    }
    // The agent disables everything it was allowed, not just what it had enabled: 36 is in this
    // set although no EnableEvent was made for it.
    EXPECT_EQ(allEventsBut({35, 42, 43}), disabled);
    EXPECT_TRUE(agent()->isShutDown());
    EXPECT_TRUE(logged("JVMPI_EVENT_JVM_SHUT_DOWN"));
}

// The dispatch table: ignored events are silent, unknown ones are said at fine.
TEST_F(JvmpiAgentTest, UnknownEventsAreSaidAndIgnoredOnesAreSilent) {
    ASSERT_EQ(0, load(0));
    struct Row {
        jint type;
        bool invalid;
    };
    // The third row shows that the REQUESTED flag does not turn an unhandled event into a known
    // one, and that the message prints the number with the flag included. 62 lies just past the
    // last event.
    const Row rows[] = {{jvmpi::EVENT_METHOD_ENTRY, true},
                        {jvmpi::EVENT_MONITOR_CONTENDED_EXIT, true},
                        {jvmpi::EVENT_METHOD_ENTRY | jvmpi::REQUESTED, true},
                        {62, true},
                        {jvmpi::EVENT_DATA_DUMP_REQUEST, false},
                        {jvmpi::EVENT_MONITOR_CONTENDED_ENTER, false},
                        {jvmpi::EVENT_MONITOR_CONTENDED_ENTERED, false},
                        {jvmpi::EVENT_MONITOR_WAIT, false},
                        {jvmpi::EVENT_MONITOR_WAITED, false},
                        // Requested-only events that arrive unrequested do nothing.
                        {jvmpi::EVENT_OBJECT_ALLOC, false},
                        {jvmpi::EVENT_HEAP_DUMP, false},
                        {jvmpi::EVENT_OBJECT_DUMP, false},
                        {jvmpi::EVENT_MONITOR_DUMP, false}};
    for (const Row& row : rows) {
        ASSERT_TRUE(driver().sendType(row.type));
        // The closing line break makes the number match as a whole: without it, a search for type
        // 6 would also count a line for type 62.
        const std::string line = "notifyEvent() ... INVALID event type: " + std::to_string(row.type) + "\n";
        EXPECT_EQ(row.invalid ? 1 : 0, countLogged(line)) << row.type;
    }
    // Neither known nor unknown events may create a raw monitor beyond the one made at load.
    EXPECT_EQ(1, driver().rawMonitorCount());
}

TEST_F(JvmpiAgentTest, ThreadStartAndEndKeepTheThreadDataAndCollectionsAreCounted) {
    ASSERT_EQ(0, load(0));
    JNIEnv* env = driver().currentEnv();
    ASSERT_TRUE(driver().sendThreadStart(env, "main", "system"));
    // The agent keeps its thread data in the machine's thread-local storage for this environment,
    // so the driver can hand back the very object the handler stored.
    auto* data = static_cast<technology::java::jvmpi::thread::JvmpiThreadData*>(driver().threadLocalStorage(env));
    ASSERT_NE(nullptr, data);
    EXPECT_STREQ("main", data->getThreadName().c_str());
    EXPECT_STREQ("system", data->getThreadGroupName().c_str());
    EXPECT_EQ(env, data->getEnv());
    EXPECT_EQ(-1, data->getValue());
    ASSERT_EQ(1u, agent()->getThreadDataList().size());
    // The same environment starts again under another name. The list must not grow and the stored
    // pointer must not change, or the first data would be lost to its thread.
    ASSERT_TRUE(driver().sendThreadStart(env, "again", "system"));
    EXPECT_EQ(1u, agent()->getThreadDataList().size()) << "a thread seen already keeps its data";
    EXPECT_EQ(data, driver().threadLocalStorage(env));
    // The end has to clear both places, the thread-local storage and the agent's list; a pointer
    // left in either would outlive the thread's data.
    ASSERT_TRUE(driver().sendThreadEnd(env));
    EXPECT_EQ(nullptr, driver().threadLocalStorage(env));
    EXPECT_TRUE(agent()->getThreadDataList().empty());
    ASSERT_TRUE(driver().sendThreadEnd(env)) << "an end without data changes nothing";

    // The count is compared with this starting value, so the test does not depend on what was
    // counted before. A start and its finish together add one collection, not two.
    const int64_t collections = agent()->getGCActivations();
    ASSERT_TRUE(driver().sendType(jvmpi::EVENT_GC_START));
    ASSERT_TRUE(driver().sendGcFinish(10, 1000));
    EXPECT_EQ(collections + 1, agent()->getGCActivations());
    EXPECT_TRUE(agent()->runGarbageCollector());
    const std::vector<std::string> calls = driver().calls();
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "RunGC"));
    int32_t reason = 0;
    // A running memory dump is a reason to suspend, reported through the out parameter as 10.
    agent()->setMemoryDumpInProgress(true);
    EXPECT_TRUE(agent()->getSuspensionReason(&reason));
    EXPECT_EQ(10, reason);
    agent()->setMemoryDumpInProgress(false);
}

// Thread CPU time in mode 0 is the machine's own (GetCurrentThreadCpuTime); once the machine is
// initialised the agent takes the system's per-thread clock instead (mode 5).
TEST_F(JvmpiAgentTest, ThreadCpuTimeOfTheMachineInModeZero) {
    // The driver's clock is set to two different values in turn, which shows that mode 0 asks the
    // machine on every call and keeps no earlier result.
    ASSERT_EQ(0, load(0));
    util::TimeProvider* time = agent()->getTimeProvider();
    driver().setThreadCpuTime(123456789);
    time->setThreadTimeMode(technology::java::JavaTimeProvider::MODE_JVMPI);
    EXPECT_EQ(123456789, time->getThreadCpuTime());
    driver().setThreadCpuTime(987654321);
    EXPECT_EQ(987654321, time->getThreadCpuTime());

    ASSERT_TRUE(driver().sendType(jvmpi::EVENT_JVM_INIT_DONE));
    EXPECT_EQ(JvmpiAgent::THREAD_TIME_MODE_OS, time->getThreadTimeMode());
    // The driver still holds 987654321, so a different value proves that the time no longer comes
    // from the machine's interface.
    const int64_t own = time->getThreadCpuTime();
    EXPECT_GE(own, 0);
    EXPECT_NE(987654321, own);
}

// JVMTI being present does not stop the load: it still returns 0, and the agent only records the
// newer generation and logs the advice.
TEST_F(JvmpiAgentTest, AMachineWithJvmtiIsToldToUseIt) {
    driver().setJvmtiAvailable(true);
    ASSERT_EQ(0, load(0));
    EXPECT_EQ(JavaAgent::VM_GENERATION_5, agent()->getVmGeneration());
    EXPECT_TRUE(logged("Detected Java version 1.5+ - please use the agentlib/agentpath option!"));
}

// Loading without a collector has already put the state at 1. The later request for state 5 must
// be ignored and logged, as nothing may bring instrumentation back by this call.
TEST_F(JvmpiAgentTest, ADisabledInstrumentationStaysDisabled) {
    ASSERT_EQ(0, load(0));
    ASSERT_EQ(1, agent()->getInstrumentationState());
    agent()->setInstrumentationEnabled(5);
    EXPECT_EQ(1, agent()->getInstrumentationState());
    EXPECT_TRUE(logged("Instrumentation already disabled (state 1), ignoring request to change it"));
}

class JvmpiMachineCheckTest : public testsupport::JvmpiCheckFixture {};

struct GcTimesCase {
    const char* name;
    const char* options;
    // Null leaves the java.vendor property unset, which is a case of its own and not the same as
    // an unknown vendor.
    const char* vendor;
    bool disabled;
    // The check also writes to the configuration: with no option given, a Sun machine ends at NO,
    // while a vendor without a rule stays at AUTO.
    int32_t optionAfter;
    // Null means that no message is checked for this row.
    const char* log;
};

// An explicit option wins over the vendor: the same Sun machine records with gctimes=true and does
// not without it.
TEST_F(JvmpiMachineCheckTest, GcTimesRecordingByOptionAndVendor) {
    const GcTimesCase cases[] = {
        {"OptionOff", "gctimes=false", "Sun Microsystems Inc.", true, JavaConfiguration::NO,
         "GC time measuring disabled."},
        {"OptionOn", "gctimes=true", "Sun Microsystems Inc.", false, JavaConfiguration::YES,
         "GC time measuring enabled. VM detection has been disabled."},
        {"Sun", "", "Sun Microsystems Inc.", true, JavaConfiguration::NO,
         "Recording gc times has been disabled due to overhead issues. Recording can be enabled with the "
         "'gctimes=true' option."},
        {"HewlettPackard", "", "Hewlett-Packard Co.", true, JavaConfiguration::NO,
         "Recording gc times has been disabled"},
        {"NoVendor", "", nullptr, true, JavaConfiguration::NO,
         "Property java.vendor not set, gc times recording disabled."},
        {"OtherVendor", "", "BEA Systems, Inc.", false, JavaConfiguration::AUTO, nullptr},
    };
    for (const GcTimesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<JvmpiAgent> agent = agentWith(c.options, {{"java.vendor", c.vendor}});
        // This call must come before the option is read, because it is the check that settles the
        // option's value.
        EXPECT_EQ(c.disabled, agent->isGcTimesRecordingDisabled(testsupport::EmbeddedJvm::env()));
        EXPECT_EQ(c.optionAfter, agent->getJavaConfiguration()->getGcTimes());
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, logText().find(c.log)) << logText();
        }
    }
}

struct SamplingCase {
    const char* name;
    const char* options;
    const char* vendor;
    const char* info;
    const char* vmName;
    // The expected answer of isSamplingUnsafe(): true means that sampling is to be avoided on this
    // machine.
    bool unsafe;
};

// The vendor alone does not decide. The two BEA rows differ only in the release within the VM
// name, R24 being unsafe and R26 not; the IBM rows differ only in the forcing option; and a
// missing vendor or VM info counts as unsafe.
TEST_F(JvmpiMachineCheckTest, SamplingSafetyByVendor) {
    const SamplingCase cases[] = {
        {"Sun", "", "Sun Microsystems Inc.", "mixed mode", "Java HotSpot(TM) Client VM", false},
        {"BeaR24", "", "BEA Systems, Inc.", "", "BEA JRockit(R) R24.4.0-1", true},
        {"BeaR26", "", "BEA Systems, Inc.", "", "BEA JRockit(R) R26.0.0", false},
        {"Ibm", "", "IBM Corporation", "J2RE 1.4.2 IBM", "Classic VM", true},
        {"IbmForced", "forceenableppng=true", "IBM Corporation", "J2RE 1.4.2 IBM", "Classic VM", false},
        {"NoVendor", "", nullptr, "mixed mode", "VM", true},
        {"NoInfo", "", "Sun Microsystems Inc.", nullptr, "VM", true},
    };
    for (const SamplingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets an agent of its own, so no answer or option carries over from the row
        // before.
        std::unique_ptr<JvmpiAgent> agent =
            agentWith(c.options, {{"java.vendor", c.vendor}, {"java.vm.info", c.info}, {"java.vm.name", c.vmName}});
        EXPECT_EQ(c.unsafe, agent->isSamplingUnsafe());
    }
}

}  // namespace
