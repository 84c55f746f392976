// ctest-labels: threads
// The managed agent's exports of the agent's state, identifiers, clocks, logging, path events
// and notifications, called as the managed agent calls them: through the public header.
#include <gtest/gtest.h>

#include <qvdotnetagent.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/Controller.h"
#include "platform/Thread.h"
#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerRun.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::Profiler;
using testsupport::ClrRuntimeInfo;
using testsupport::CollectorStandIn;
using testsupport::ProfilerRun;

class Connected {
public:
    // standIn_ is built in the initializer list because the body needs its port for the server
    // address. run_ can only be built after that, which is why it is held by pointer.
    Connected() : standIn_("{}") {
        ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(standIn_.port());
        options.waitSeconds = 10;
        run_ = std::make_unique<ProfilerRun>(options);
        ok_ = standIn_.ready() && run_->profiler().Initialize(&runtime_) == S_OK;
    }
    bool ok() const { return ok_; }
    Profiler& profiler() { return run_->profiler(); }
    CollectorStandIn& standIn() { return standIn_; }
    std::string log() { return run_->log(); }

private:
    CollectorStandIn standIn_;
    ClrRuntimeInfo runtime_;
    // Declared after standIn_ and runtime_ and therefore destroyed before them, so the profiler's
    // run ends while the collector and the runtime information it was given still exist. Keep this
    // order.
    std::unique_ptr<ProfilerRun> run_;
    bool ok_ = false;
};

TEST(ManagedAgentServicesTest, WithoutAgentEveryExportAnswersItsMissingValue) {
    // The rows below hold only while no profiler is current. One left over from another test would
    // answer in its place, so the test stops here.
    ASSERT_EQ(nullptr, Profiler::getCurrent());
    char buffer[8] = "x";
    // The exports are called while the table is being built, top to bottom, so all the answers are
    // in before the first comparison. The value for "no agent" differs by export: 0, -1, or 8 for
    // the two log levels. int64_t is wide enough to hold the narrower results beside the long
    // ones.
    const struct {
        const char* name;
        int64_t answer;
        int64_t missing;
    } rows[] = {
        {"isAgentActiveNative", isAgentActiveNative(), 0},
        {"getAgentIDNative", getAgentIDNative(), -1},
        {"getNativeProperty", getNativeProperty("agent.version", buffer, sizeof buffer), 0},
        {"getInstrumentationState", getInstrumentationState(), -1},
        {"isEventSenderChannelActive", isEventSenderChannelActive(), 0},
        {"getNativeConsoleLogLevel", getNativeConsoleLogLevel(), 8},
        {"getNativeLogfileLogLevel", getNativeLogfileLogLevel(), 8},
        {"CreateSerialNoNative", CreateSerialNoNative(), 0},
        {"getInstanceId", getInstanceId(), -1},
        {"getNextStringCacheID", getNextStringCacheID(), -1},
        {"getNextNativePoolID", getNextNativePoolID(), -1},
        {"getNativeNextTagID", getNativeNextTagID(), 0},
        {"tickCountNative", tickCountNative(), 0},
        {"getTickFrequencyNative", getTickFrequencyNative(), 0},
        {"getThreadCpuTimeNative", getThreadCpuTimeNative(1), -1},
        {"getGCActivations", getGCActivations(), 0},
        {"sendEndPathEvent", sendEndPathEvent(1, 0, 0), 0},
        {"sendInsertLinkEvent", sendInsertLinkEvent(1, 0, 0, 0), 0},
        {"getAppDomainSamplingCount", getAppDomainSamplingCount(), 0},
        {"isRuntimeSuspended", isRuntimeSuspended(), 0},
        {"isManagedAgentInitializationPossible", isManagedAgentInitializationPossible(), 0},
        {"getCurrentThreadCpuTimeNative", getCurrentThreadCpuTimeNative(), 0},
        {"writeByteToNative", writeByteToNative(nullptr, 1), 0},
        {"writeByte2ToNative", writeByte2ToNative(nullptr, 1, 2), 0},
        {"writeByte3ToNative", writeByte3ToNative(nullptr, 1, 2, 3), 0},
        {"writeByte4ToNative", writeByte4ToNative(nullptr, 1, 2, 3, 4), 0},
        {"writeShortToNative", writeShortToNative(nullptr, 1), 0},
        {"writeInt2ToNative", writeInt2ToNative(nullptr, 1, 2), 0},
        {"writeInt3ToNative", writeInt3ToNative(nullptr, 1, 2, 3), 0},
        {"writeVarIntToNative", writeVarIntToNative(nullptr, 1), 0},
        {"writeVarInt2ToNative", writeVarInt2ToNative(nullptr, 1, 2), 0},
        {"writeVarInt3ToNative", writeVarInt3ToNative(nullptr, 1, 2, 3), 0},
        {"writeVarUIntToNative", writeVarUIntToNative(nullptr, 1), 0},
        {"writeLongToNative", writeLongToNative(nullptr, 1), 0},
        {"sendStartRootPathEvent", sendStartRootPathEvent(1, u"info", 0, 0, u"text", 0, 0, 0, 0, nullptr), 0},
        {"sendStartPathEvent", sendStartPathEvent(1, 2, 3, 1, 2, 3, 0, 1, nullptr, 0, u"name", 0), 0},
        {"sendInsertCustomLinkEvent", sendInsertCustomLinkEvent(1, 0, 0, 0, nullptr, 0), 0},
        {"sendExceptionEvent", sendExceptionEvent(1, 0, u"message", u"Class", 1, 0), 0},
        {"sendLogEvent", sendLogEvent(1, 0, u"message", u"logger", 3, 1, 1), 0},
        {"getMethodIndex", getMethodIndex(1, 0, u"Place", u"()V", u"Shop.Orders"), -1},
        {"registerThread", registerThread(1, u"main", u"group"), 0},
        {"endAmbientSampling", endAmbientSampling(), 0},
    };
    // EXPECT lets the loop go on after a wrong row, and the name in the message tells which export
    // gave it.
    for (const auto& row : rows) EXPECT_EQ(row.missing, row.answer) << row.name;
    // Nothing to do, and nothing breaks.
    for (auto log : {dnlog_debug, dnlog_severe, dnlog_warning, dnlog_info, dnlog_fine, dnlog_finer, dnlog_finest}) {
        log("nobody listens");
    }
    const char* name = "agent.name";
    const char* value = "x";
    setNativePropertiesNative(1, &name, &value);
    notifyAppDomainSampling(1, 1);
    // The callback must not run even once here, so being called is itself the failure.
    requestThreads([](int64_t) { ADD_FAILURE() << "no threads without agent"; });
    setShutdownCallbackFunc(nullptr);
    setTestCallbackFunc(nullptr);
    const char* frames[] = {"Main()"};
    threadDumpSampled(1, 1, "main", "", 0, 3, 0, 1, frames, 0, nullptr, nullptr, nullptr);
    threadDumpSampleDone(1);
    sendThreadDumpSampleFinished();
    const int32_t transactions[] = {1};
    cleanupTransactions(transactions, 1);
    threadSampled(nullptr, 0, 0);
    transactionSampled(nullptr, 0, 0, 0);
    const uint8_t bytes[] = {1, 2};
    writeWeakRefDumpToNative(bytes, sizeof bytes);
    finishWeakRefDumpToNative();
}

TEST(ManagedAgentServicesTest, IdentifiersAndProperties) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    EXPECT_EQ(1, isAgentActiveNative());
    EXPECT_EQ(0, getInstrumentationState());
    EXPECT_EQ(static_cast<int32_t>(run.profiler().getAgentId()), getAgentIDNative());

    // Each export is called twice to show that a draw moves its counter on by one. The counters of
    // a new profiler start at different values: 0 for instance and tag ids, 1 for pool ids and
    // serial numbers, 3 for string-cache ids.
    EXPECT_EQ(0, getInstanceId());
    EXPECT_EQ(1, getInstanceId());
    EXPECT_EQ(3, getNextStringCacheID());
    EXPECT_EQ(4, getNextStringCacheID());
    EXPECT_EQ(1, getNextNativePoolID());
    EXPECT_EQ(2, getNextNativePoolID());
    EXPECT_EQ(0, getNativeNextTagID());
    EXPECT_EQ(1, getNativeNextTagID());
    EXPECT_EQ(1, CreateSerialNoNative());
    EXPECT_EQ(2, CreateSerialNoNative());
    // The collector's capture flag off: -1, and the counter stays.
    run.profiler().getController()->getAgentParameters().capture.store(false);
    EXPECT_EQ(-1, CreateSerialNoNative());
    run.profiler().getController()->getAgentParameters().capture.store(true);
    EXPECT_EQ(3, CreateSerialNoNative());

    // Build properties, cut to the buffer with a warning.
    util::String version;
    ASSERT_TRUE(run.profiler().getBuildInfo("agent.version", version));
    char whole[128];
    EXPECT_EQ(version.length(), getNativeProperty("agent.version", whole, sizeof whole));
    EXPECT_EQ(std::string(version.c_str()), whole);
    // Four bytes hold three characters and the closing zero. The answer is therefore 3, the number
    // of characters stored, and not the length of the whole property.
    char small[4];
    EXPECT_EQ(3, getNativeProperty("agent.version", small, sizeof small));
    EXPECT_EQ(std::string(version.c_str(), 3), small);
    EXPECT_NE(std::string::npos, run.log().find("getNativeProperty: property 'agent.version' truncated"));
    EXPECT_EQ(0, getNativeProperty("no.such.property", whole, sizeof whole));
    // A null name is answered like an unknown one, with 0.
    EXPECT_EQ(0, getNativeProperty(nullptr, whole, sizeof whole));

    // Properties for the collector go through the instrumentation channel.
    const char* names[] = {"dotnet.app", "dotnet.pool"};
    const char* values[] = {"Shop", "Default"};
    setNativePropertiesNative(2, names, values);
    // The properties travel to the collector on another channel, so the test polls its record for
    // up to 30 seconds instead of reading it once.
    ASSERT_TRUE(run.standIn().waitFor(30, [](const CollectorStandIn& s) {
        return s.record().find("Shop") != std::string::npos;
    })) << run.standIn().record();
}

// The counters wrap around at their tops, from a state the seam sets.
TEST(ManagedAgentServicesTest, IdentifierCountersWrapAround) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    const struct {
        const char* name;
        int32_t serialNumber;   // given next
        int32_t stringCacheId;  // given last
        // The export under test, so that both counters go through the same loop.
        int32_t (*next)();
        // Also sets how many numbers are drawn. Each list runs two numbers up to the top and two
        // past it.
        std::vector<int32_t> expected;
    } rows[] = {
        {"string-cache ids: 0x7FFFFFFA, then 2", 1, 0x7FFFFFF8, &getNextStringCacheID, {0x7FFFFFF9, 0x7FFFFFFA, 2, 3}},
        {"serial numbers: 0x7FFFFFFE, then 1", 0x7FFFFFFD, 2, &CreateSerialNoNative, {0x7FFFFFFD, 0x7FFFFFFE, 1, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both counters are set each time, but they are read differently. A serial number of
        // 0x7FFFFFFD is itself the next one given, while a string-cache id of 0x7FFFFFF8 counts as
        // already given, so 0x7FFFFFF9 comes first.
        run.profiler().setIdCounters(row.serialNumber, row.stringCacheId);
        std::vector<int32_t> given;
        for (size_t i = 0; i < row.expected.size(); ++i) given.push_back(row.next());
        EXPECT_EQ(row.expected, given);
    }
}

// Threads drawing serial numbers across the top get each number once, each thread's in order
// until the one start over at 1.
TEST(ManagedAgentServicesTest, SerialNumbersFromManyThreadsAreUniqueAcrossTheTop) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 20000;
    constexpr int32_t TOP = 0x7FFFFFFE;
    // The four threads draw 80000 numbers. Starting at TOP - 39999 leaves exactly 40000 up to and
    // including TOP, so the other 40000 are 1 to 40000 and the wrap falls in the middle of the
    // run.
    run.profiler().setIdCounters(TOP - THREADS * PER_THREAD / 2 + 1, 2);
    // Sized before the threads start and not resized while they run. Each thread appends only to
    // its own inner vector, so the test needs no lock.
    std::vector<std::vector<int32_t>> drawn(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < PER_THREAD; ++i) drawn[t].push_back(CreateSerialNoNative());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<int32_t> all;
    for (const std::vector<int32_t>& numbers : drawn) {
        int startsOver = 0;
        for (size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_GE(numbers[i], 1);
            ASSERT_LE(numbers[i], TOP);
            // An equal number counts as well, so a number given twice in a row to one thread uses
            // up its single allowed start over.
            if (i > 0 && numbers[i] <= numbers[i - 1]) ++startsOver;
            all.insert(numbers[i]);
        }
        // A thread that draws only before or only after the wrap has none. Two would need more
        // than two thousand million draws, far beyond the 80000 made here.
        EXPECT_LE(startsOver, 1);
    }
    // The set keeps one copy of each number, so a number given to two threads would leave it
    // smaller than 80000.
    EXPECT_EQ(static_cast<size_t>(THREADS * PER_THREAD), all.size());
    EXPECT_EQ(1u, all.count(TOP));
    // TOP is given and not skipped, and the count resumes at 1, not at 0.
    EXPECT_EQ(1u, all.count(1));
}

TEST(ManagedAgentServicesTest, LinesAreWrittenAsTheyStand) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    // Opens the file to the lowest level, since the test expects the finest and debug lines in it
    // too.
    run.profiler().getLog()->setFileLevel(util::Log::FINEST);
    // The text holds format specifiers without arguments. It must be written as text and not used
    // as a format string, which would read arguments that were not passed.
    dnlog_warning("a warning with 100% of %s and %d");
    dnlog_finest("the finest");
    dnlog_debug("a debug line");
    const std::string log = run.log();
    EXPECT_NE(std::string::npos, log.find("a warning with 100% of %s and %d"));
    EXPECT_NE(std::string::npos, log.find("[dotnet] a warning"));
    EXPECT_NE(std::string::npos, log.find("[dotnet] the finest"));
    EXPECT_NE(std::string::npos, log.find("[dotnet] a debug line"));
    // The file level was changed above, so this also shows that the export reads the current level
    // and not the one at start.
    EXPECT_EQ(run.profiler().getLog()->getFileLevel(), getNativeLogfileLogLevel());
    EXPECT_EQ(run.profiler().getLog()->getConsoleLevel(), getNativeConsoleLogLevel());
}

TEST(ManagedAgentServicesTest, PathEventsReachTheCollector) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    EXPECT_EQ(1, isEventSenderChannelActive());
    const uint8_t tag[3] = {0xA1, 0xB2, 0xC3};
    EXPECT_EQ(1, sendStartRootPathEvent(7, u"info", 2, 11, u"GET /shop", 1, 2, 3, 4, u"tag"));
    // The nine calls from the root path on give one event each, in the order of the kinds listed
    // below. The last argument of sendStartPathEvent selects StartPath (0) or StartLinkedRootPath
    // (1), and that of sendInsertLinkEvent selects InsertLink or InsertAsyncLink.
    EXPECT_EQ(1, sendStartPathEvent(8, 100, 101, 3, 200, 201, 5, 42, nullptr, 0, u"remote", 0));
    EXPECT_EQ(1, sendStartPathEvent(9, 100, 101, 3, 200, 201, 5, 42, tag, 3, u"linked", 1));
    EXPECT_EQ(1, sendInsertLinkEvent(7, 2, 4, 0));
    EXPECT_EQ(1, sendInsertLinkEvent(7, 3, 4, 1));
    EXPECT_EQ(1, sendInsertCustomLinkEvent(7, 4, 4, 9, tag, 3));
    EXPECT_EQ(1, sendExceptionEvent(12, 5000, u"boom", nullptr, 7, 1));
    EXPECT_EQ(1, sendLogEvent(13, 6000, u"logged", u"App.Log", 3, 7, 77));
    EXPECT_EQ(1, sendEndPathEvent(7, 0, 1));
    const char* kinds[] = {"StartRootPath",   "StartPath",        "StartLinkedRootPath", "InsertLink",
                           "InsertAsyncLink", "InsertCustomLink", "Exception",           "Log",
                           "EndPath"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        // Each kind is waited for by itself, as events arrive in their own time. The ASSERT
        // matters: the front() calls below would be undefined on an empty list.
        ASSERT_TRUE(run.standIn().waitFor(30, [kind](const CollectorStandIn& s) {
            return !s.frames("event", kind).empty();
        })) << run.standIn().record();
    }
    const std::string root = run.standIn().frames("event", "StartRootPath").front();
    // UTF-16 texts go out as their bytes, tagged 1203.
    EXPECT_EQ(R"({"tag": 1203, "text": "info"})", CollectorStandIn::field(root, "tagInfo"));
    EXPECT_NE(std::string::npos, root.find(R"("text": {"tag": 1203, "text": "GET /shop"})")) << root;
    // The four numbers that follow the text in the call, in the same order.
    EXPECT_EQ("[1, 2, 3, 4]", CollectorStandIn::field(root, "cross"));
    EXPECT_NE("0", CollectorStandIn::field(root, "tickCount"));  // taken by the sender
    EXPECT_EQ("\"a1b2c3\"",
              CollectorStandIn::field(run.standIn().frames("event", "StartLinkedRootPath").front(), "customTag"));
    // None of the values passed for this link is -1, so it is filled in on the way.
    EXPECT_EQ("-1", CollectorStandIn::field(run.standIn().frames("event", "InsertLink").front(), "exitTagHopCount"));
    const std::string exception = run.standIn().frames("event", "Exception").front();
    EXPECT_EQ(R"({"tag": 1203, "text": "boom"})", CollectorStandIn::field(exception, "message"));
    EXPECT_EQ(R"({"tag": 1203, "text": ""})", CollectorStandIn::field(exception, "className"));  // null is empty
    const std::string logged = run.standIn().frames("event", "Log").front();
    EXPECT_EQ(R"({"tag": 1203, "text": "App.Log"})", CollectorStandIn::field(logged, "loggerName"));
    EXPECT_EQ("77", CollectorStandIn::field(logged, "serialNo"));
}

// The callback given to requestThreads captures nothing, so the ids it receives are collected
// here. The test clears it before each walk.
std::vector<int64_t> g_walked;

TEST(ManagedAgentServicesTest, ThreadsSamplingAndCallbacks) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    // A runtime thread bound to this OS thread has its CPU time; an unknown one has none.
    ASSERT_EQ(S_OK, run.profiler().ThreadCreated(0x52));
    // Binds 0x52 to the thread running this test, so asking for its CPU time measures this very
    // thread.
    ASSERT_EQ(S_OK, run.profiler().ThreadAssignedToOSThread(0x52, static_cast<uint32_t>(platform::currentThreadId())));
    // Created after 0x52 but expected before it in the walk below, so the walk follows the ids and
    // not the order of creation.
    ASSERT_EQ(S_OK, run.profiler().ThreadCreated(0x51));
    // volatile keeps the loop from being optimised away, so this thread really uses CPU time
    // before it is measured.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 5000000; ++i) spin = spin + static_cast<uint64_t>(i);
    // 0 is accepted because a coarse clock may not have advanced yet; -1 is the answer for a
    // thread without a time.
    EXPECT_GE(getThreadCpuTimeNative(0x52), 0);
    EXPECT_EQ(-1, getThreadCpuTimeNative(0x99));
    EXPECT_GE(getCurrentThreadCpuTimeNative(), 0);
    EXPECT_GT(getTickFrequencyNative(), 0);
    EXPECT_GT(tickCountNative(), 0);

    g_walked.clear();
    requestThreads([](int64_t id) { g_walked.push_back(id); });
    EXPECT_EQ((std::vector<int64_t>{0x51, 0x52}), g_walked);

    // The AppDomain sampling map: 0 forgets, an unknown AppDomain's 0 changes nothing, an
    // unloaded AppDomain leaves it.
    notifyAppDomainSampling(1, 3);
    notifyAppDomainSampling(2, 1);
    notifyAppDomainSampling(9, 0);
    // This counts AppDomains, not their sampling values: 1 and 2 are in the map with the values 3
    // and 1, and 9 was not added.
    EXPECT_EQ(2, getAppDomainSamplingCount());
    notifyAppDomainSampling(2, 0);
    EXPECT_EQ(1, getAppDomainSamplingCount());
    // AppDomain 1 is the only one left, so its unloading empties the map.
    ASSERT_EQ(S_OK, run.profiler().AppDomainShutdownFinished(1, S_OK));
    EXPECT_EQ(0, getAppDomainSamplingCount());

    // The shut-down function is stored once.
    setShutdownCallbackFunc([] {});
    // The second registration has no return value to check; the log line read below is what shows
    // that it was ignored.
    setShutdownCallbackFunc([] {});
    setTestCallbackFunc([] {});
    const std::string log = run.log();
    EXPECT_NE(std::string::npos, log.find("as ThreadID and"));
    EXPECT_NE(std::string::npos, log.find("registering Callback for shutdown"));
    EXPECT_NE(std::string::npos, log.find("callback already registered - doing nothing"));
}

}  // namespace
