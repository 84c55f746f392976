// ctest-labels: threads
// The profiler's life as a runtime drives it: the runtime version it detects, the inactive
// road, the connection to the collector within the wait budget, the capabilities exchange and
// the event mask it sets, the forced-collection thread and the shut-down.
#include <gtest/gtest.h>

#include <apr_time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/Gate.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerRun.h"
#include "util/HandOverState.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::Profiler;
using testsupport::ClrRuntimeInfo;
using testsupport::ProfilerRun;
using testsupport::ScopedVariable;

// The state before the collector has been asked.
constexpr int32_t UNREGISTERED = -1;

// The search restarts one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The fragment must not be empty, since an empty one matches at each position and
// yields the length plus one.
int countOf(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// Changes just the active switch and leaves the other options at their defaults. VersionTable
// expects S_OK from most of its rows, and InactiveAgentRunsNormallyOrIsReleased shows that an
// inactive agent gives S_OK with keepDllInMemory set and E_FAIL without it, so that default
// matters here.
ProfilerRun::Options inactive() {
    ProfilerRun::Options options;
    options.active = false;
    return options;
}

// ---------------------------------------------------------------------------------------------
// Runtime version

struct VersionRow {
    const char* name;
    ClrRuntimeInfo::Settings runtime;
    // What Initialize returns. An unsupported version such as 1.1 gives E_FAIL, while .NET Core
    // gives S_OK and shows its refusal in state and in the log.
    HRESULT result;
    const char* version;
    // The version without its fourth number: v4.0.30319.42000 becomes v4.0.30319. A version that
    // has three numbers, such as v2.0.50727, stays as it is, and the text is empty when Initialize
    // rejects the version.
    const char* baseVersion;
    int32_t state;
    // Fragments that must each occur somewhere in the log, in no given order. An empty list leaves
    // the log unchecked.
    std::vector<const char*> lines;
};

// Sets the four numbers and keeps the other settings at their defaults. VersionTable then alters
// one further setting for the .NET Core, failing and version 1 rows, so each of them differs from
// the first row in a single respect.
ClrRuntimeInfo::Settings runtimeOf(USHORT major, USHORT minor, USHORT build, USHORT qfe) {
    ClrRuntimeInfo::Settings settings;
    settings.major = major;
    settings.minor = minor;
    settings.build = build;
    settings.qfe = qfe;
    return settings;
}

// Runs detection with an inactive agent, so the rows need no collector. Each row gets its own
// profiler and runtime, because the version, the state and the log are all read back after a
// single Initialize.
TEST(ProfilerTest, VersionTable) {
    ClrRuntimeInfo::Settings core = runtimeOf(4, 0, 30319, 42000);
    core.runtimeType = COR_PRF_CORE_CLR;
    ClrRuntimeInfo::Settings failing = runtimeOf(4, 0, 30319, 42000);
    // The runtime still holds 4.0.30319.42000, but the query for it fails. The row therefore
    // expects the assumed v2.0.50727, which shows that numbers from a failed call are not used.
    failing.runtimeInformationResult = E_FAIL;
    ClrRuntimeInfo::Settings version1 = runtimeOf(4, 0, 30319, 42000);
    version1.answersVersion3 = false;
    const VersionRow rows[] = {
        {"version 3 information",
         runtimeOf(4, 0, 30319, 42000),
         S_OK,
         "v4.0.30319.42000",
         "v4.0.30319",
         UNREGISTERED,
         {"Query Runtime Information from ICorProfilerInfo3", "CLR 4 USED for obtaining the Version String",
          "CLR version: v4.0.30319.42000"}},
        {"largest numbers fit the text whole",
         runtimeOf(65535, 65535, 65535, 65535),
         S_OK,
         "v65535.65535.65535.65535",
         "v65535.65535.65535",
         UNREGISTERED,
         {}},
        {".NET Core runtime",
         core,
         S_OK,
         "v4.0.30319.42000",
         "v4.0.30319",
         Profiler::STATE_DOTNET_CORE,
         {".NET Core is not supported by this Agent!", "It's recommended to switch to Vantoril."}},
        {"runtime information fails",
         failing,
         S_OK,
         "v2.0.50727",
         "v2.0.50727",
         UNREGISTERED,
         {"Detected CLR4 as running platform but \"GetRuntimeInformation\" failed with Code 0x80004005",
          "Unable to determine CLR version - assuming v2.0.50727",
          "StripBaseNetVersion: no build number included in .Net version v2.0.50727"}},
        {"version 1 interface without its library",
         version1,
         S_OK,
         "v2.0.50727",
         "v2.0.50727",
         UNREGISTERED,
         {"ProfilerInfo: ", ", Version = 1", "Unable to load library mscoree.dll",
          "Unable to determine CLR version - assuming v2.0.50727"}},
        {"version 1.1",
         runtimeOf(1, 1, 4322, 573),
         E_FAIL,
         "v1.1.4322.573",
         "",
         Profiler::STATE_UNSUPPORTED_CLR,
         {".NET Version v1.1.4322.573 is not supported by this Agent!"}},
    };
    for (const VersionRow& row : rows) {
        SCOPED_TRACE(row.name);
        ProfilerRun run(inactive());
        ClrRuntimeInfo runtime(row.runtime);
        EXPECT_EQ(row.result, run.profiler().Initialize(&runtime));
        EXPECT_STREQ(row.version, run.profiler().getClrVersion().c_str());
        EXPECT_STREQ(row.baseVersion, run.profiler().getBaseClrVersion().c_str());
        EXPECT_EQ(row.state, run.profiler().getInstrumentationState());
        const std::string log = run.log();
        for (const char* line : row.lines) EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
        int32_t numbers[4] = {};
        // The result is 2 in each row, even where the version was assumed or rejected. The four
        // numbers passed in are not compared.
        EXPECT_EQ(2, run.profiler().getRuntimeVersionNumbers(numbers[0], numbers[1], numbers[2], numbers[3]));
    }
}

// With neither information interface there is nothing to query or to set a mask on, so Initialize
// fails. This differs from the version 1 row of VersionTable, where one interface is left and
// Initialize goes on with an assumed version.
TEST(ProfilerTest, NoInformationInterfaceFailsAndClearsTheCurrentProfiler) {
    ProfilerRun run(inactive());
    // The profiler is already the current one before Initialize, so the null check further down
    // proves that the failure cleared it.
    EXPECT_EQ(&run.profiler(), Profiler::getCurrent());
    ClrRuntimeInfo::Settings none;
    none.answersVersion3 = false;
    none.answersVersion1 = false;
    ClrRuntimeInfo runtime(none);
    EXPECT_EQ(E_FAIL, run.profiler().Initialize(&runtime));
    EXPECT_EQ(nullptr, Profiler::getCurrent());
    EXPECT_TRUE(runtime.masks().empty());
}

// ---------------------------------------------------------------------------------------------
// Inactive agent

TEST(ProfilerTest, InactiveAgentRunsNormallyOrIsReleased) {
    // Both settings must leave the same inactive state behind; the return value of Initialize is
    // the one difference expected.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keepdllinmemory" : "no keepdllinmemory");
        ProfilerRun::Options options;
        options.active = false;
        options.keepDllInMemory = keep;
        ProfilerRun run(options);
        ClrRuntimeInfo runtime;
        // Without keepdllinmemory the runtime releases the profiler and unloads the library
        // itself: no thread of the agent unloads it under the runtime.
        EXPECT_EQ(keep ? S_OK : E_FAIL, run.profiler().Initialize(&runtime));
        EXPECT_TRUE(run.logHas("Agent has no active settings - running normally"));
        EXPECT_EQ(0u, run.profiler().getEventMask());
        // The mask above is the profiler's own record, this list is what reached the runtime. It
        // must be empty: an inactive agent does not even set a mask of 0.
        EXPECT_TRUE(runtime.masks().empty());
        EXPECT_EQ(nullptr, Profiler::getCurrent());
        EXPECT_EQ(nullptr, run.profiler().getDotNetInstrumentorClient());
        // A forced collection has to come back with false and a log line, also when Initialize
        // returned S_OK and the profiler stays loaded.
        EXPECT_FALSE(run.profiler().runGarbageCollector());
        EXPECT_TRUE(run.logHas("Could not run the GC"));
    }
}

// ---------------------------------------------------------------------------------------------
// Connection within the wait budget

// A clock that only the loop's pauses move, and the pauses it was asked for.
struct FakeClock {
    // Counted in microseconds, as the pauses are, so a pause of 5000000 moves it on by five
    // seconds.
    int64_t now = 1000000;
    std::vector<int64_t> pauses;
    // Both functions hold a pointer to this object. Install it before Initialize, and do not move
    // or destroy it while the connection loop may still call them.
    void install(Profiler& profiler) {
        profiler.setConnectClock([this] { return now; },
                                 [this](int64_t micros) {
                                     // Records the pause and advances the time without sleeping,
                                     // so a budget of 20 seconds is used up at once and the test
                                     // can compare the exact pauses.
                                     pauses.push_back(micros);
                                     now += micros;
                                 });
    }
};

// The connection attempts of Initialize's loop: the log lines before it gives up.
size_t connectAttempts(const std::string& log) {
    // Cuts the log at the line that gives up, so that connections tried after the loop are not
    // counted. If that line is missing, find returns npos and substr keeps the whole log.
    const size_t end = log.find("Unable to connect to Server/Collector - running uninstrumented");
    const std::string loop = log.substr(0, end);
    size_t count = 0;
    for (size_t at = loop.find("Client::connect(): connecting to"); at != std::string::npos;
         at = loop.find("Client::connect(): connecting to", at + 1)) {
        ++count;
    }
    return count;
}

// Checks the retry arithmetic on a fake clock. A pause is taken only if it ends before the budget
// does: with 20 s the attempts fall at 0, 5, 10 and 15 s, since a fourth pause would end exactly
// at 20. With 12 s they fall at 0, 5 and 10 s. Even a budget of 0 allows one attempt.
TEST(ProfilerTest, UnreachableCollectorRetriesWithinTheBudgetThenRunsUninstrumented) {
    const struct {
        const char* name;
        int waitSeconds;
        // The part of the wait already used up by the bootstrap, in microseconds; -1 stands for
        // none. It is taken off waitSeconds: 20 s less 8 s leaves 12 s, and 20 s less 25 s is held
        // at 0 instead of going negative.
        int64_t consumedMicros;
        std::vector<int64_t> pauses;
        // One more than the number of pauses, because the first attempt comes without a pause
        // before it.
        size_t attempts;
        const char* budgetLine;
    } rows[] = {
        {"wait 0: one attempt", 0, -1, {}, 1, "for up to 0 seconds"},
        {"wait 20: attempts at 0, 5, 10, 15 s", 20, -1, {5000000, 5000000, 5000000}, 4, "for up to 20 seconds"},
        {"wait 12: no pause runs into the end of the budget", 12, -1, {5000000, 5000000}, 3, "for up to 12 seconds"},
        {"the bootstrap waited longer than the budget", 20, 25000000, {}, 1, "for up to 0 seconds"},
        {"the bootstrap waited part of it", 20, 8000000, {5000000, 5000000}, 3, "for up to 12 seconds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProfilerRun::Options options;
        options.waitSeconds = row.waitSeconds;
        ProfilerRun run(options);
        FakeClock clock;
        clock.install(run.profiler());
        // Must be set before Initialize, which works out the remaining budget from it. The marker
        // -1 is turned into 0 here.
        util::setWaitConsumed(row.consumedMicros < 0 ? 0 : row.consumedMicros);
        ClrRuntimeInfo runtime;
        EXPECT_EQ(S_OK, run.profiler().Initialize(&runtime));
        // This value lives outside the run, so without the reset it would shorten the budget of
        // later tests.
        util::setWaitConsumed(0);
        EXPECT_EQ(row.pauses, clock.pauses);
        const std::string log = run.log();
        EXPECT_EQ(row.attempts, connectAttempts(log)) << log;
        EXPECT_NE(std::string::npos, log.find(row.budgetLine)) << log;
        // Repeated lines are folded in the log: the retry line shows whether there were retries.
        EXPECT_EQ(!row.pauses.empty(), log.find("Connect failed ..... retrying in 5 sec") != std::string::npos);
        EXPECT_NE(std::string::npos, log.find("Unable to connect to Server/Collector - running uninstrumented"));
        EXPECT_NE(std::string::npos, log.find("No connection to Server/Collector; setting default allowed capabilities"));
        EXPECT_EQ(Profiler::STATE_NO_COLLECTOR, run.profiler().getInstrumentationState());
        EXPECT_EQ(nullptr, run.profiler().getTransformedMethodMap());
        // Comparing the whole list also proves that the mask was set exactly once. Initialize
        // still returns S_OK here: a missing collector reduces the events but does not make the
        // runtime drop the profiler.
        EXPECT_EQ(std::vector<DWORD>{Profiler::REDUCED_EVENT_MASK}, runtime.masks());
        EXPECT_EQ(&run.profiler(), Profiler::getCurrent());
    }
}

// A collector that answers with a refusal is treated differently from one that cannot be reached.
// The budget of 20 s would leave room for three pauses, yet none may be taken, and the agent goes
// on uninstrumented at once.
TEST(ProfilerTest, RefusalInTheHandshakeEndsTheLoopAtOnce) {
    testsupport::CollectorStandIn standIn(R"({"default": {"part2": 401}})");
    ASSERT_TRUE(standIn.ready());
    ProfilerRun::Options options;
    options.server = "127.0.0.1:" + std::to_string(standIn.port());
    options.waitSeconds = 20;
    ProfilerRun run(options);
    FakeClock clock;
    clock.install(run.profiler());
    ClrRuntimeInfo runtime;
    EXPECT_EQ(S_OK, run.profiler().Initialize(&runtime));
    EXPECT_TRUE(clock.pauses.empty());
    EXPECT_FALSE(run.logHas("retrying in 5 sec")) << run.log();
    EXPECT_EQ(Profiler::STATE_NO_COLLECTOR, run.profiler().getInstrumentationState());
    EXPECT_EQ(std::vector<DWORD>{Profiler::REDUCED_EVENT_MASK}, runtime.masks());
}

// Uses real time and no fake clock, because the wait under test is spent on the sockets and not in
// the pauses of the loop. The connection itself succeeds; it is the missing answer that the budget
// has to cut short.
TEST(ProfilerTest, SilentCollectorHoldsInitializeNoLongerThanTheBudget) {
    // Accepts every connection and never answers.
    testsupport::LoopbackServer silent([](apr_socket_t* socket, testsupport::LoopbackServer& server) {
        server.holdOpen(socket, 60);
    }, 16, 120);
    ProfilerRun::Options options;
    options.server = "127.0.0.1:" + std::to_string(silent.port());
    options.waitSeconds = 2;
    ProfilerRun run(options);
    ClrRuntimeInfo runtime;
    const apr_time_t start = apr_time_now();
    EXPECT_EQ(S_OK, run.profiler().Initialize(&runtime));
    // apr_time_t counts microseconds and apr_time_sec drops the fraction, so 9.9 s counts as 9 and
    // passes the bound below, while 10 s fails.
    const int64_t elapsedSeconds = apr_time_sec(apr_time_now() - start);
    // The budget (2 s) plus a bound for a loaded machine; without the budget on the start-up
    // road each channel would wait for its socket time-out and more.
    EXPECT_LT(elapsedSeconds, 2 + 8);
    EXPECT_EQ(Profiler::STATE_NO_COLLECTOR, run.profiler().getInstrumentationState());
    EXPECT_EQ(std::vector<DWORD>{Profiler::REDUCED_EVENT_MASK}, runtime.masks());
}

// ---------------------------------------------------------------------------------------------
// Capabilities and the event mask

struct MaskRow {
    const char* name;
    // Written byte by byte with the lowest byte first: "00020010" is 0x10000200, which allows bits
    // 9 and 28. In "fbffff3f" the first byte fb clears bit 2, which turns the full mask 0x300302B4
    // into 0x300302B0.
    const char* allowedHex;  // the collector's answer to the capability request, bits 0 to 31
    // With debugCLRProfilerNative=true the profiler also asks for bits 6 and 24, hence 0x310302F4
    // instead of 0x300302B4. The answer "bfffff3e" withholds just these two and so leads back to
    // 0x300302B4.
    std::string debugFlags;
    // The bits the profiler wants, less those the collector withholds. Bits that are allowed but
    // not wanted do not appear: 0x3FFFFFFF allowed still gives 0x300302B4.
    DWORD mask;
    // The complete list, one line for each wanted bit that is withheld. The full mask has nine
    // bits, so allowing nothing gives nine warnings, and allowing bits 9 and 28 gives seven.
    std::vector<const char*> warnings;
};

// The bits of mask as the stand-in lists them.
std::string bitsOf(DWORD mask) {
    std::string text = "[";
    for (int bit = 0; bit < 32; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        // A length above 1 means that a number already follows the bracket, so the first number
        // gets no comma.
        if (text.size() > 1) text += ", ";
        text += std::to_string(bit);
    }
    return text + "]";
}

TEST(ProfilerTest, EventMaskTable) {
    const MaskRow rows[] = {
        {"everything allowed", "ffffff3f", "", 0x300302B4, {}},
        {"module loads withheld", "fbffff3f", "", 0x300302B0, {"Module Load Events not available."}},
        {"every instrumentation bit withheld",
         "00020010",
         "",
         0x10000200,
         {"Module Load Events not available.", "JIT Compilation Events not available.",
          "Cache Search Events not available.", "Suspend Events not available.", "GC Events not available.",
          "Use Profile Images not available.", "AppDomain Load Events not available."}},
        {"nothing allowed",
         "00000000",
         "",
         0,
         {"Module Load Events not available.", "JIT Compilation Events not available.",
          "Cache Search Events not available.", "Suspend Events not available.", "GC Events not available.",
          "Use Profile Images not available.", "AppDomain Load Events not available.",
          "Thread Events not available.", "Enable Stack Snapshot not available."}},
        {"debug bits added", "ffffff3f", "debugCLRProfilerNative=true", 0x310302F4, {}},
        {"debug bits withheld",
         "bfffff3e",
         "debugCLRProfilerNative=true",
         0x300302B4,
         {"Exception Events not available.", "CLR Exception Exception Events not available."}},
    };
    for (const MaskRow& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::CollectorStandIn standIn(std::string(R"({"channels": {"Instrumentation": {"allowedSets": {"2": ")") +
                                              row.allowedHex + R"("}}}})");
        ASSERT_TRUE(standIn.ready());
        ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(standIn.port());
        options.waitSeconds = 10;
        options.debugFlags = row.debugFlags;
        ProfilerRun run(options);
        ClrRuntimeInfo runtime;
        ASSERT_EQ(S_OK, run.profiler().Initialize(&runtime));
        EXPECT_EQ(0, run.profiler().getInstrumentationState());
        // The map exists once the collector has answered. In the uninstrumented runs above it is
        // null.
        EXPECT_NE(nullptr, run.profiler().getTransformedMethodMap());
        EXPECT_EQ(std::vector<DWORD>{row.mask}, runtime.masks());
        EXPECT_EQ(row.mask, run.profiler().getEventMask());
        const std::string log = run.log();
        // Counting the common ending catches a warning too many, which the search for the expected
        // lines alone would miss.
        EXPECT_EQ(static_cast<int>(row.warnings.size()), countOf(log, " not available."));
        for (const char* warning : row.warnings) EXPECT_NE(std::string::npos, log.find(warning)) << warning;
        // The potential capabilities went out as bits 0 to 29, the final mask came back. The mask
        // is sent without an answer, so the stand-in may record it a little later.
        bool offered = false;
        bool told = false;
        // The condition goes through the recorded requests again on each call, and a later
        // matching request overwrites the result of an earlier one. It ends the wait as soon as
        // both are right, so the 15 is used up only on failure.
        standIn.waitFor(15, [&](const testsupport::CollectorStandIn& collector) {
            for (const std::string& line : collector.frames("request")) {
                const std::string request = testsupport::CollectorStandIn::field(line, "request");
                if (testsupport::CollectorStandIn::field(line, "kind") != "2") continue;
                const std::string bits = testsupport::CollectorStandIn::field(line, "bits");
                if (request == "12") offered = bits == bitsOf(0x3FFFFFFF);
                if (request == "13") told = bits == bitsOf(row.mask);
            }
            return offered && told;
        });
        // Checked apart from each other, so that a failure shows which of the two messages was
        // missing or had the wrong bits.
        EXPECT_TRUE(offered);
        EXPECT_TRUE(told);
    }
}

// The runtime notes the mask although it refuses it, so the list shows what was tried. Unlike a
// missing collector, a refused mask makes Initialize itself fail.
TEST(ProfilerTest, RefusedEventMaskFailsInitialize) {
    ClrRuntimeInfo::Settings refusing;
    refusing.setEventMaskResult = E_FAIL;
    ProfilerRun run(ProfilerRun::Options{});
    ClrRuntimeInfo runtime(refusing);
    EXPECT_EQ(E_FAIL, run.profiler().Initialize(&runtime));
    EXPECT_TRUE(run.logHas("Failed to set event mask"));
    EXPECT_EQ(std::vector<DWORD>{Profiler::REDUCED_EVENT_MASK}, runtime.masks());
}

// ---------------------------------------------------------------------------------------------
// Running uninstrumented, forced collections and the shut-down

TEST(ProfilerTest, WithoutCollectorTheProcessGoesOnAndShutsDownOnce) {
    ProfilerRun run(ProfilerRun::Options{});
    ClrRuntimeInfo runtime;
    ASSERT_EQ(S_OK, run.profiler().Initialize(&runtime));
    EXPECT_EQ(Profiler::STATE_NO_COLLECTOR, run.profiler().getInstrumentationState());
    EXPECT_EQ(Profiler::REDUCED_EVENT_MASK, run.profiler().getEventMask());

    // Disabling is one-way: a later reason does not replace the first.
    run.profiler().setInstrumentationEnabled(Profiler::STATE_TRANSFORMATION_FAILED);
    EXPECT_EQ(Profiler::STATE_NO_COLLECTOR, run.profiler().getInstrumentationState());
    EXPECT_TRUE(run.logHas("Instrumentation already disabled (state 1), ignoring request to change it"));

    // Forced collections do not depend on a collector. The second request shows that the first did
    // not use up the thread that serves them.
    EXPECT_TRUE(run.profiler().runGarbageCollector());
    EXPECT_TRUE(run.profiler().runGarbageCollector());
    EXPECT_EQ(2, runtime.forcedCollections());

    EXPECT_EQ(S_OK, run.profiler().Shutdown());
    // A repeated call also answers S_OK, but does no work beyond logging that it was superfluous.
    EXPECT_EQ(S_OK, run.profiler().Shutdown());
    EXPECT_EQ(0u, run.profiler().getEventMask());
    const std::string log = run.log();
    EXPECT_EQ(1, countOf(log, "Shutting down CLR..."));
    EXPECT_EQ(1, countOf(log, "ignoring superfluous call to Profiler::Shutdown()"));
    EXPECT_NE(std::string::npos, log.find("GC Thread finished"));
    EXPECT_NE(std::string::npos, log.find("Logoff done"));
    EXPECT_FALSE(run.profiler().runGarbageCollector());

    // The destructor's shut-down is the third call: ignored as well.
    run.release();
    EXPECT_EQ(1, countOf(run.log(), "Shutting down CLR..."));
    EXPECT_EQ(nullptr, Profiler::getCurrent());
}

// A call of another thread that has not returned within the bound never will: the program ends
// with the failure, since the call still uses the profiler.
template <typename T>
T returnsInTime(std::future<T>& call, const char* what) {
    // The future must come from std::async with launch::async. A deferred call would report
    // deferred and not ready, and would be taken for one that hangs.
    if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within 30 s";
        // _Exit writes out no stdio buffers, so the failure message would be lost without this
        // flush.
        std::fflush(nullptr);
        // Returning is no way out: the destructor of a future from std::async waits for its call,
        // so the test would hang there. _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    // The call has finished, so this does not block. It empties the future, which can therefore be
    // passed in only once.
    return call.get();
}

// Holds one collection open inside the runtime while a second request and the shut-down arrive,
// then lets it go. A deadlock between them shows up as a call that does not return.
TEST(ProfilerTest, CollectionRequestsThatRaceTheShutdownReturn) {
    ProfilerRun run(ProfilerRun::Options{});
    ClrRuntimeInfo runtime;
    ASSERT_EQ(S_OK, run.profiler().Initialize(&runtime));
    Profiler& profiler = run.profiler();
    testsupport::Gate collecting;
    runtime.holdCollectionsIn(&collecting);

    // One collection is under way when a second request and the shut-down arrive, as a
    // collector's command or a heap dump may on the controller's threads.
    auto first = std::async(std::launch::async, [&profiler] { return profiler.runGarbageCollector(); });
    // Without this wait the shut-down could overtake the first request, and no collection would be
    // under way when it arrives.
    ASSERT_TRUE(collecting.waitUntilInside());
    auto second = std::async(std::launch::async, [&profiler] { return profiler.runGarbageCollector(); });
    auto shutdown = std::async(std::launch::async, [&profiler] { return profiler.Shutdown(); });
    // The line proves that the shut-down has reached its wait for the collection thread. Releasing
    // the gate earlier could let the collection finish first, and the race would go untested.
    EXPECT_TRUE(testsupport::eventually([&run] { return run.logHas("Waiting for GC Thread to finish..."); }));
    collecting.release();

    // The answers of both requests are left unchecked, because the shut-down may win against
    // either; what counts is that they return.
    returnsInTime(first, "the first request");
    returnsInTime(second, "the second request");
    EXPECT_EQ(S_OK, returnsInTime(shutdown, "Shutdown"));
    EXPECT_TRUE(run.logHas("GC Thread finished"));
    // After the shut-down a request fails at once.
    EXPECT_FALSE(profiler.runGarbageCollector());
    // The second request may run or be dropped by the shut-down, so one or two collections are
    // both right. The late request must not add a third.
    EXPECT_LE(runtime.forcedCollections(), 2);
}

// The runtime counts the call although it fails, so a count of 1 shows that ForceGC was reached
// and not tried again. Its E_FAIL, 0x80004005, reaches the caller as false and the log as the
// code.
TEST(ProfilerTest, FailingForcedCollectionIsReported) {
    ClrRuntimeInfo::Settings failing;
    failing.forceGcResult = E_FAIL;
    ProfilerRun run(ProfilerRun::Options{});
    ClrRuntimeInfo runtime(failing);
    ASSERT_EQ(S_OK, run.profiler().Initialize(&runtime));
    EXPECT_FALSE(run.profiler().runGarbageCollector());
    EXPECT_EQ(1, runtime.forcedCollections());
    EXPECT_TRUE(run.logHas("mpICorProfilerInfo->ForceGC() returned 0x80004005"));
}

}  // namespace
