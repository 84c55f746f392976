// ctest-labels: threads
// The runtime's callbacks besides module loads: the thread map, AppDomains and their counter
// names, suspensions measured as collections, exceptions, the heap-dump preparation, and the
// managed thread dump through the stand-in's thread-dump channel.
#include <gtest/gtest.h>

#include <qvdotnetagent.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "technology/dotnet/AgentCallbackDoubles.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/runtime/DotNetThreadMap.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerRun.h"
#include "util/AprPool.h"
#include "util/TimeProvider.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::runtime::DotNetThreadMap;
using technology::dotnet::Profiler;
using testsupport::ClrRuntimeInfo;
using testsupport::CollectorStandIn;
using testsupport::ProfilerRun;

// Widens byte by byte, which is right for ASCII alone; a multi-byte UTF-8 character would turn
// into several wrong units. Other characters are written as u"" literals below.
std::u16string units(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

int countOf(const std::string& text, const std::string& fragment) {
    int count = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Thread map

TEST(DotNetThreadMapTest, EntriesFollowTheCallbacks) {
    // The map takes its memory from this pool, so the pool is declared first and is destroyed
    // after the map.
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "threadmap");
    DotNetThreadMap map(pool.getPool());
    DotNetThreadMap::ThreadEntry entry;

    // A name change before the creation makes the entry with that name; creation keeps it.
    const std::u16string worker = units("Worker");
    map.threadNameChanged(7, static_cast<uint32_t>(worker.size()), worker.c_str());
    map.threadCreated(7);
    ASSERT_TRUE(map.getThreadEntry(7, entry));
    EXPECT_EQ("Worker", std::string(entry.name.c_str()));
    EXPECT_EQ(0u, entry.osThreadId);
    // The entry came into being through the name change, yet it carries a creation time; the order
    // in which the callbacks arrive does not leave it at 0.
    EXPECT_GT(entry.created, 0);

    // The default name shows the low 32 bits as a signed number.
    map.threadCreated(0x1F2E3D4C0ull);
    ASSERT_TRUE(map.getThreadEntry(0x1F2E3D4C0ull, entry));
    // The low 32 bits of 0x1F2E3D4C0 are 0xF2E3D4C0, or 4075017408. Less 2^32 that is -219949888,
    // so the second dash in the name is the minus sign.
    EXPECT_EQ("Thread--219949888", std::string(entry.name.c_str()));

    // Names: empty, cut at 1023 characters, cut before a character that does not fit whole.
    const std::u16string longName(2000, u'n');
    // Each é takes two bytes in UTF-8. After 1022 letters one byte is left of the 1023, which
    // cannot hold the first é, so the name ends at 1022 and not in the middle of a character.
    const std::u16string wide = std::u16string(1022, u'a') + u"\u00e9\u00e9";
    const struct {
        const char* name;
        std::u16string given;
        uint32_t length;
        size_t kept;
    } names[] = {{"empty", u"", 0, 0}, {"long", longName, 2000, 1023}, {"two-byte at the bound", wide, 1024, 1022}};
    // The rows rename the same thread 7 in turn, so they also show that a later name replaces the
    // earlier one, even when the new one is empty.
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        map.threadNameChanged(7, row.length, row.given.c_str());
        ASSERT_TRUE(map.getThreadEntry(7, entry));
        EXPECT_EQ(row.kept, static_cast<size_t>(entry.name.length()));
    }

    // Two threads on one OS thread: the first binding stays; destruction frees it.
    map.threadAssignedToOSThread(7, 4242);
    // Thread 8 was never reported as created; the assignment alone makes its entry.
    map.threadAssignedToOSThread(8, 4242);
    uint64_t bound = 0;
    ASSERT_TRUE(map.getThreadOfOSThread(4242, bound));
    // The two directions differ on purpose of the lookup: the OS thread still leads to 7, while
    // the entry of 8 records 4242 as well. Code that needs one runtime thread for an OS thread
    // must use getThreadOfOSThread.
    EXPECT_EQ(7u, bound);
    ASSERT_TRUE(map.getThreadEntry(8, entry));
    EXPECT_EQ(4242u, entry.osThreadId);
    map.threadDestroyed(99);  // never reported: nothing changes
    map.threadDestroyed(7);
    EXPECT_FALSE(map.getThreadEntry(7, entry));
    // Destroying 7 removes the binding and does not pass it on to 8, although the entry of 8 still
    // names OS thread 4242.
    EXPECT_FALSE(map.getThreadOfOSThread(4242, bound));

    std::vector<uint64_t> walked;
    map.forEachThread([&](uint64_t id) {
        walked.push_back(id);
        // The walk holds the re-entrant mutex; the function may use the map.
        DotNetThreadMap::ThreadEntry inner;
        EXPECT_TRUE(map.getThreadEntry(id, inner));
    });
    // Thread 8 was added after the one with the large id but is walked before it, so the walk does
    // not follow the order of arrival.
    EXPECT_EQ((std::vector<uint64_t>{8, 0x1F2E3D4C0ull}), walked);
}

TEST(DotNetThreadMapTest, CallbacksFromManyThreads) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "threadmap");
    DotNetThreadMap map(pool.getPool());
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&map, t] {
            const std::u16string name = units("T" + std::to_string(t));
            for (uint64_t i = 0; i < 200; ++i) {
                // Each writer gets its own range of ids, 0 to 199, 1000 to 1199 and so on, and the
                // OS thread ids are one higher. No two writers touch the same entry; what they
                // share is the map itself.
                const uint64_t id = t * 1000 + i;
                map.threadCreated(id);
                map.threadAssignedToOSThread(id, static_cast<uint32_t>(id + 1));
                map.threadNameChanged(id, static_cast<uint32_t>(name.size()), name.c_str());
                DotNetThreadMap::ThreadEntry entry;
                EXPECT_TRUE(map.getThreadEntry(id, entry));
                // The even ids are removed again, leaving 100 of 200 for each writer and 4 x 100 =
                // 400 in the final count.
                if (i % 2 == 0) map.threadDestroyed(id);
            }
        });
    }
    threads.emplace_back([&map] {
        // Walks the map while the writers change it. The number of threads seen is not checked
        // here, since it depends on timing; the exact count is taken after the joins.
        for (int round = 0; round < 50; ++round) map.forEachThread([](uint64_t) {});
    });
    for (std::thread& thread : threads) thread.join();
    size_t count = 0;
    map.forEachThread([&count](uint64_t) { ++count; });
    EXPECT_EQ(400u, count);
}

// ---------------------------------------------------------------------------------------------
// AppDomains

TEST(ProfilerRuntimeTest, CounterNames) {
    // The rows show the rules by example. Slashes, backslashes and # become underscores,
    // parentheses become square brackets, and a colon, a space or a dash stays. The /LM/W3SVC
    // names also lose their last two numeric parts: "-1-130" goes in the second row and "-5-131"
    // in the third, while the "-x" of the fourth is kept.
    const struct {
        const char* name;
        const char* counter;
    } rows[] = {
        {"DefaultDomain", "DefaultDomain"},
        {"/LM/W3SVC/1/ROOT-1-130", "_LM_W3SVC_1_ROOT"},
        {"/LM/W3SVC/2/ROOT/app(1)-5-131", "_LM_W3SVC_2_ROOT_app[1]"},
        {"Domain#2 (test)-x", "Domain_2 [test]-x"},
        {"C:\\apps\\one", "C:_apps_one"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.counter, std::string(Profiler::counterNameOf(row.name).c_str())) << row.name;
    }
    // A name of 300 plain characters is cut to 254, the longest counter name.
    EXPECT_EQ(254, Profiler::counterNameOf(std::string(300, 'x').c_str()).length());
}

// A profiler connected to the stand-in, as the runtime starts it.
class Connected {
public:
    explicit Connected(const std::string& script = "{}", const std::string& debugFlags = "",
                       int socketTimeoutSeconds = 3)
        : standIn_(script) {
        ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(standIn_.port());
        options.waitSeconds = 10;
        options.debugFlags = debugFlags;
        options.socketTimeoutSeconds = socketTimeoutSeconds;
        run_ = std::make_unique<ProfilerRun>(options);
        ok_ = standIn_.ready() && run_->profiler().Initialize(&runtime_) == S_OK;
    }
    bool ok() const { return ok_; }
    Profiler& profiler() { return run_->profiler(); }
    ClrRuntimeInfo& runtime() { return runtime_; }
    CollectorStandIn& standIn() { return standIn_; }
    std::string log() { return run_->log(); }

private:
    CollectorStandIn standIn_;
    ClrRuntimeInfo runtime_;
    std::unique_ptr<ProfilerRun> run_;
    bool ok_ = false;
};

// AppDomains enter the list when their creation finishes and leave it when their shutdown
// finishes. An id the runtime cannot describe, here 4, is logged and left out, yet the callback
// still answers S_OK.
TEST(ProfilerRuntimeTest, AppDomainsComeAndGo) {
    Connected run("{}", "debugCLRProfilerNative=true");
    ASSERT_TRUE(run.ok()) << run.log();
    run.runtime().addAppDomain(1, "DefaultDomain");
    run.runtime().addAppDomain(2, "/LM/W3SVC/1/ROOT-1-130");
    run.runtime().addAppDomain(3, "Third");
    for (AppDomainID id : {1, 2, 3, 4}) {
        EXPECT_EQ(S_OK, run.profiler().AppDomainCreationStarted(id));
        EXPECT_EQ(S_OK, run.profiler().AppDomainCreationFinished(id, S_OK));
    }
    std::vector<technology::dotnet::runtime::AppDomainInfo> domains = run.profiler().getAppDomains();
    ASSERT_EQ(3u, domains.size());
    // Position 1 holds AppDomain 2, as the list keeps the order of creation. Its counter name is
    // the one derived by counterNameOf and its full name appears in the log line below.
    EXPECT_EQ("_LM_W3SVC_1_ROOT", std::string(domains[1].getCounterName().c_str()));
    const std::string log = run.log();
    EXPECT_NE(std::string::npos, log.find("Profiler::AppDomainCreationFinished : Cannot obtain info for appDomainID: 0x00000004"));
    EXPECT_NE(std::string::npos,
              log.find("AppDomainCreationFinished: AppDomain Id 0x00000002 : /LM/W3SVC/1/ROOT-1-130 (_LM_W3SVC_1_ROOT)"));

    EXPECT_EQ(S_OK, run.profiler().AppDomainShutdownStarted(2));
    EXPECT_EQ(S_OK, run.profiler().AppDomainShutdownFinished(2, S_OK));
    EXPECT_EQ(S_OK, run.profiler().AppDomainShutdownFinished(9, S_OK));  // unknown: the list stays
    domains = run.profiler().getAppDomains();
    // The vector fetched earlier is a local copy, so it has to be fetched again to see the
    // removal. The remaining entries keep their order: 1, then 3.
    ASSERT_EQ(2u, domains.size());
    EXPECT_EQ(1u, domains[0].getId());
    EXPECT_EQ(3u, domains[1].getId());
    EXPECT_EQ(E_NOTIMPL, run.profiler().AssemblyLoadStarted(5));
}

// ---------------------------------------------------------------------------------------------
// Suspensions

TEST(ProfilerRuntimeTest, SuspensionsAreMeasuredFromTheirStart) {
    Connected run("{}", "debugCLRProfilerNative=true");
    ASSERT_TRUE(run.ok()) << run.log();
    Profiler& profiler = run.profiler();

    // A collection: opened at the start's ticks, closed at the resumption; the flag in between.
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendStarted(1));
    EXPECT_EQ(1, isRuntimeSuspended());
    // Taken between the two starts. The event's start may not be later than this value, which
    // proves that the second start did not move the beginning of the measurement.
    const int64_t afterStart = profiler.getTimeProvider()->getTicks();
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendStarted(7));  // a second start keeps the first
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendFinished());
    ASSERT_EQ(S_OK, profiler.RuntimeResumeFinished());
    EXPECT_EQ(0, isRuntimeSuspended());
    // The two starts share one resumption and count as one collection. The reason of the first
    // start decides, so the later reason 7 does not show up in the event.
    EXPECT_EQ(1, profiler.getGCActivations());

    // Aborted, and finished without a start: nothing measured.
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendStarted(1));
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendAborted());
    EXPECT_FALSE(profiler.isRuntimeSuspended());
    // The abort has closed the suspension, so this finish has nothing to close. It is still
    // answered with S_OK, and the count below stays at 1.
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendFinished());
    EXPECT_EQ(1, profiler.getGCActivations());

    // An unknown reason is reason 0, named as unknown.
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendStarted(5));
    ASSERT_EQ(S_OK, profiler.RuntimeSuspendFinished());
    ASSERT_EQ(S_OK, profiler.RuntimeResumeFinished());
    const std::string log = run.log();
    EXPECT_NE(std::string::npos, log.find("Profiler::RuntimeSuspendStarted() for COR_PRF_SUSPEND_FOR_GC"));
    EXPECT_NE(std::string::npos, log.find("Profiler::RuntimeSuspendStarted() for unknown COR_PRF_SUSPEND_REASON 5"));

    ASSERT_TRUE(run.standIn().waitFor(
        30, [](const CollectorStandIn& s) { return s.frames("event", "RuntimeSuspension").size() >= 2; }))
        << run.standIn().record();
    const std::vector<std::string> suspensions = run.standIn().frames("event", "RuntimeSuspension");
    // The runtime's reason 1 is sent as 2, as the reason table below maps it. Reason 5 is unknown
    // and is sent as 0.
    EXPECT_EQ("2", CollectorStandIn::field(suspensions[0], "reason"));
    EXPECT_LE(std::stoll(CollectorStandIn::field(suspensions[0], "start")), afterStart);
    EXPECT_LE(std::stoll(CollectorStandIn::field(suspensions[0], "start")),
              std::stoll(CollectorStandIn::field(suspensions[0], "end")));
    EXPECT_EQ("0", CollectorStandIn::field(suspensions[1], "reason"));
}

TEST(ProfilerRuntimeTest, ReasonTable) {
    // The sent reason is the runtime's value plus 1 from 0 to 4, but 6 and 7 stay as they are. The
    // gap at 5 and a value past the end, such as 8, give 0 and no name.
    const struct {
        int32_t runtime;
        int32_t gc;
        const char* name;
    } rows[] = {{0, 1, "COR_PRF_SUSPEND_OTHER"},
                {1, 2, "COR_PRF_SUSPEND_FOR_GC"},
                {2, 3, "COR_PRF_SUSPEND_FOR_APPDOMAIN_SHUTDOWN"},
                {3, 4, "COR_PRF_SUSPEND_FOR_CODE_PITCHING"},
                {4, 5, "COR_PRF_SUSPEND_FOR_SHUTDOWN"},
                {5, 0, nullptr},
                {6, 6, "COR_PRF_SUSPEND_FOR_INPROC_DEBUGGER"},
                {7, 7, "COR_PRF_SUSPEND_FOR_GC_PREP"},
                {8, 0, nullptr}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.gc, technology::dotnet::runtime::gcReasonOf(row.runtime)) << row.runtime;
        const char* name = technology::dotnet::runtime::suspendReasonName(row.runtime);
        // A null name is compared as "-", because building a std::string from a null pointer is
        // undefined.
        EXPECT_EQ(row.name == nullptr ? std::string("-") : std::string(row.name), name == nullptr ? "-" : name);
    }
}

// Suspensions that overlap on different threads are kept apart.
TEST(ProfilerRuntimeTest, SuspensionsOnSeveralThreads) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads run start, finish and resume against the same profiler with no
        // coordination, so their calls interleave freely. The flag is also read in between, which
        // exercises it against writers on other threads.
        threads.emplace_back([&run] {
            for (int i = 0; i < 50; ++i) {
                run.profiler().RuntimeSuspendStarted(1);
                (void)run.profiler().isRuntimeSuspended();
                run.profiler().RuntimeSuspendFinished();
                run.profiler().RuntimeResumeFinished();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The threads make 4 x 50 = 200 suspensions; the check asks for at least the 50 of one thread
    // and leaves open how overlapping ones are counted. Once the threads are joined, no suspension
    // may be left open.
    EXPECT_GE(run.profiler().getGCActivations(), 50);
    EXPECT_FALSE(run.profiler().isRuntimeSuspended());
}

// ---------------------------------------------------------------------------------------------
// Exceptions and the heap-dump preparation

TEST(ProfilerRuntimeTest, ThrownExceptionsAreNamedWithTheirStack) {
    // Runs the same exceptions against a runtime that asked for the first callback interface and
    // one that asked for the second. The exception's type is logged in both cases, its stack just
    // for version 2.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Connected run("{}", "debugCLRProfilerNative=true");
        ASSERT_TRUE(run.ok()) << run.log();
        void* callback = nullptr;
        ASSERT_EQ(S_OK, testsupport::ClrDriver::queryCallback(static_cast<ICorProfilerCallback*>(&run.profiler()),
                                                              version, &callback));
        // The query hands out a counted reference. The test needs just the effect of asking for
        // that version, so it gives the reference back at once.
        static_cast<IUnknown*>(callback)->Release();
        run.runtime().addObject(0x500, 0x600, 11, 0x02000003);
        run.runtime().metadata(11).addType(0x02000003, "System.InvalidOperationException");
        run.runtime().metadata(11).addType(0x02000004, "App.Orders");
        run.runtime().metadata(11).addMethod(0x06000009, 0x02000004, "Place");
        run.runtime().addFunction(901, 11, 0x06000009);
        // The function id 0 stands for a frame without managed code and is logged as <native>; 901
        // resolves through its token to App.Orders::Place.
        run.runtime().setStack({901, 0});
        EXPECT_EQ(S_OK, run.profiler().ExceptionThrown(0x500));
        EXPECT_EQ(S_OK, run.profiler().ExceptionThrown(0x501));  // unknown object: a warning
        const std::string log = run.log();
        EXPECT_NE(std::string::npos, log.find("Exception Thrown: System.InvalidOperationException"));
        EXPECT_NE(std::string::npos, log.find("mpICorProfilerInfo->GetClassIDInfo returns"));
        // Two exceptions are thrown, yet each frame is expected once: the object that cannot be
        // resolved gets its warning but no stack.
        EXPECT_EQ(version == 2 ? 1 : 0, countOf(log, "    App.Orders::Place"));
        EXPECT_EQ(version == 2 ? 1 : 0, countOf(log, "    <native>"));
    }
}

TEST(ProfilerRuntimeTest, HeapDumpPreparation) {
    // Each row pairs the event bits the collector allows at the start with the runtime's answer to
    // a later change of the mask, and names the result prepareMemoryDump must return.
    struct Row {
        const char* name;
        const char* allowed;  // the collector's allowed event bits, hexadecimal little-endian
        HRESULT refusal;      // SetEventMask's answer after Initialize
        int32_t answer;
    };
    const Row rows[] = {
        {"collection callbacks on from the start", "ffffff3f", S_OK, 200},
        {"switched on", "7fffff3f", S_OK, 200},
        {"concurrent collection", "7fffff3f", CORPROF_E_CONCURRENT_GC_NOT_PROFILABLE, 450},
        {"other refusal", "7fffff3f", E_FAIL, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Connected run(std::string(R"({"channels": {"Instrumentation": {"allowedSets": {"2": ")") + row.allowed +
                      R"("}}}})");
        ASSERT_TRUE(run.ok()) << run.log();
        const bool before = run.profiler().hasGCCallbacks();
        // The two bit sets differ in their first byte, ff against 7f, which is bit 0x80, the
        // runtime's COR_PRF_MONITOR_GC. Callbacks for collections are on from the start exactly
        // when that bit is allowed.
        EXPECT_EQ(std::string(row.allowed) == "ffffff3f", before);
        // Set after the connection is up, so that the mask set during Initialize is not refused
        // and the row's answer meets the change made by the preparation.
        run.runtime().refuseEventMasks(row.refusal);
        EXPECT_EQ(row.answer, run.profiler().prepareMemoryDump());
        // A refused preparation must leave the state as it was, with no collection callbacks; 200
        // promises that they are on, whether they were before or have just been switched on.
        EXPECT_EQ(row.answer == 200, run.profiler().hasGCCallbacks());
        if (row.answer != 200) {
            EXPECT_NE(std::string::npos, run.log().find("Failed to turn on the GC callbacks"));
        }
        // Outside a heap dump the runtime's references are refused.
        ObjectID refs[1] = {0x10};
        EXPECT_EQ(E_ABORT, run.profiler().ObjectReferences(0x20, 0x30, 1, refs));
        EXPECT_EQ(E_ABORT, run.profiler().RootReferences(1, refs));
    }
}

// ---------------------------------------------------------------------------------------------
// Thread dumps

std::mutex g_requestsMutex;
std::map<int32_t, int> g_requests;  // id of the int property -> times published with value -1

void recordInt(int32_t id, int64_t, int32_t value) {
    // A thread-dump request is published as an int property with the value -1; other values of
    // such properties are not counted. The lock protects the map, which the tests also clear and
    // read.
    if (value != -1) return;
    std::lock_guard<std::mutex> hold(g_requestsMutex);
    ++g_requests[id];
}

// One managed agent's samples through the exports: threads 10*domain + t with their frames and
// one lock each.
void reportAppDomain(int32_t domain, int threads) {
    // Five strings describe a frame: type, method, signature and two that are null here. The array
    // holds two frames one after the other, so the frame count of 2 passed below must match its 10
    // entries.
    const char* frames[2 * 5] = {"App.Main", "Run", "()V", nullptr, nullptr, "App.Worker", "Loop", "(I)V", nullptr, nullptr};
    for (int t = 0; t < threads; ++t) {
        // The numbers encode the AppDomain: domain 1 reports 10, 11, 12 and domain 2 reports 20,
        // 21. The number ending in 9 is used for the idle thread below, so at most nine threads
        // fit.
        const int32_t thread = domain * 10 + t;
        // Lock and waiter ids are 64 bits wide and are sent with their two halves combined by XOR.
        // The lock 1 and 2 becomes 1 ^ 2 = 3, and the waiter 5 and 1 becomes 5 ^ 1 = 4.
        const int64_t lock = (1ll << 32) | 2;
        const int32_t waiterCount = 1;
        const int64_t waiter[1] = {(5ll << 32) | 1};
        // One pointer for each lock, to as many waiters as waiterCount gives for it; the two
        // arrays run in parallel.
        const int64_t* waiters[1] = {waiter};
        threadDumpSampled(domain, thread, ("T" + std::to_string(thread)).c_str(), "pool", t, 9, 3, 2, frames, 1, &lock,
                          &waiterCount, waiters);
    }
    // A thread without frames registers nothing but its AppDomain.
    threadDumpSampled(domain, domain * 10 + 9, "idle", "", 0, 1, 0, 0, frames, 0, nullptr, nullptr, nullptr);
    // Must come last: it marks this AppDomain as complete, and when no other one is awaited the
    // dump is sent from within this call.
    threadDumpSampleDone(domain);
}

// Two agents are asked for samples and answer from two threads. The dump may go out only after
// both have said they are done, as one sequence of records from start to end.
TEST(ProfilerRuntimeTest, ThreadDumpWithTwoAppDomains) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    const int32_t first = testsupport::registerAgent<1>(*controller, &recordInt);
    const int32_t second = testsupport::registerAgent<2>(*controller, &recordInt);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        std::lock_guard<std::mutex> hold(g_requestsMutex);
        // The map is shared by the tests of this program, so counts from an earlier one are
        // dropped before the request.
        g_requests.clear();
    }
    run.profiler().startThreadDump();
    {
        std::lock_guard<std::mutex> hold(g_requestsMutex);
        // Each of the two agents is asked once. The publishing has already happened when
        // startThreadDump returns, so no wait is needed.
        EXPECT_EQ(2, g_requests[370]);
    }
    run.profiler().startThreadDump();  // pending: only a warning
    EXPECT_NE(std::string::npos, run.log().find(".NET thread dump cannot start while previous thread dump is still pending"));

    // Both agents report at once; the dump goes out with the second "done".
    std::thread one([] { reportAppDomain(1, 3); });
    std::thread two([] { reportAppDomain(2, 2); });
    one.join();
    two.join();
    EXPECT_FALSE(run.profiler().isThreadDumpPending());
    // start, 5 x (thread, header, 2 frames), 5 monitors, end
    const size_t records = 1 + 5 * 4 + 5 + 1;
    // That makes 1 + 20 + 5 + 1 = 27 records. The idle threads 19 and 29 have no frames and add
    // none, and the exact comparison below would reveal them.
    ASSERT_TRUE(run.standIn().waitForFrames("threadRecord", records, 30)) << run.standIn().record();
    const std::vector<std::string> frames = run.standIn().frames("threadRecord");
    ASSERT_EQ(records, frames.size());
    std::vector<std::string> threads;
    for (const std::string& frame : frames) {
        const std::string kind = CollectorStandIn::field(frame, "record");
        if (kind == "\"threadInfo\"") {
            threads.push_back(CollectorStandIn::field(frame, "number"));
            EXPECT_EQ("1", CollectorStandIn::field(frame, "state"));           // 9 is sent as 1
            EXPECT_EQ("3000000", CollectorStandIn::field(frame, "cpuTime"));   // the time value x 10^6
            EXPECT_EQ("\"pool\"", CollectorStandIn::field(frame, "group"));
        }
        if (kind == "\"monitorInfo\"") {
            EXPECT_EQ("3", CollectorStandIn::field(frame, "id"));              // 1 ^ 2
            EXPECT_EQ("[4]", CollectorStandIn::field(frame, "waiters"));        // 5 ^ 1
            EXPECT_EQ("\"Lock\"", CollectorStandIn::field(frame, "className"));
        }
    }
    // The two agents report at the same time, but the threads are expected in ascending order by
    // AppDomain, regardless of which agent was faster.
    EXPECT_EQ((std::vector<std::string>{"10", "11", "12", "20", "21"}), threads);
    EXPECT_EQ("\"dumpStart\"", CollectorStandIn::field(frames.front(), "record"));
    EXPECT_EQ("\"dumpEnd\"", CollectorStandIn::field(frames.back(), "record"));
    controller->unregisterCallbacks(first);
    controller->unregisterCallbacks(second);
}

// Covers the ways a dump ends when an awaited AppDomain does not answer: the AppDomain unloads, a
// later request finds the dump too old, or the end is signalled directly.
TEST(ProfilerRuntimeTest, ThreadDumpEndsWithoutMissingAppDomains) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    const int32_t first = testsupport::registerAgent<3>(*controller, &recordInt);
    const int32_t second = testsupport::registerAgent<4>(*controller, &recordInt);
    int64_t now = 1000000;
    // The dump's age is measured with this clock, which moves only when the test changes now. The
    // timeout can thus be approached to the microsecond without waiting.
    run.profiler().setThreadDumpClock([&now] { return now; });

    // The second AppDomain unloads while the dump waits for it: the first's samples go out.
    run.profiler().startThreadDump();
    reportAppDomain(1, 1);
    EXPECT_TRUE(run.profiler().isThreadDumpPending());
    // The unload callback itself completes the dump, as AppDomain 2 was the last one missing. The
    // pending flag is already cleared when it returns.
    ASSERT_EQ(S_OK, run.profiler().AppDomainShutdownFinished(2, S_OK));
    EXPECT_FALSE(run.profiler().isThreadDumpPending());
    // Seven records: the start, one thread with its header and two frames, one monitor, and the
    // end.
    ASSERT_TRUE(run.standIn().waitFor(
        30, [](const CollectorStandIn& s) { return s.frames("threadRecord").size() >= 1 + 4 + 1 + 1; }));

    // A dump whose agents never answer is given up at the next request after the bound, which
    // then starts; nothing of it is lost.
    const size_t before = run.standIn().frames("threadRecord").size();
    run.profiler().startThreadDump();
    reportAppDomain(1, 0);  // registers, says done; one AppDomain missing
    EXPECT_TRUE(run.profiler().isThreadDumpPending());
    // One microsecond short of the bound, the old dump still blocks the new request.
    now += Profiler::THREAD_DUMP_TIMEOUT_MICROS - 1;
    run.profiler().startThreadDump();
    EXPECT_TRUE(run.profiler().isThreadDumpPending());
    // Now one microsecond past the bound, counted from the dump's start. The refused request in
    // between must not have restarted the count, or this step would not reach the timeout.
    now += 2;
    run.profiler().startThreadDump();
    EXPECT_TRUE(run.profiler().isThreadDumpPending());  // the new one
    EXPECT_NE(std::string::npos, run.log().find(".NET thread dump timed out"));
    // The abandoned dump had no thread with frames, so its two records are its start and its end.
    ASSERT_TRUE(run.standIn().waitFor(
        30, [before](const CollectorStandIn& s) { return s.frames("threadRecord").size() >= before + 2; }));

    // The end alone ends the pending dump.
    sendThreadDumpSampleFinished();
    EXPECT_FALSE(run.profiler().isThreadDumpPending());
    controller->unregisterCallbacks(first);
    controller->unregisterCallbacks(second);
}

// The thread numbers of every dump the stand-in received whole (start to end on one
// connection), in the order of the connections.
std::vector<std::vector<std::string>> dumpsAt(const CollectorStandIn& standIn) {
    std::map<long long, std::vector<std::string>> threads;
    std::set<long long> started;
    std::set<long long> ended;
    for (const std::string& frame : standIn.frames("threadRecord")) {
        // Parsed as a number so that the sets sort by value; as text, connection 10 would come
        // before 9.
        const long long conn = std::stoll(CollectorStandIn::field(frame, "conn"));
        const std::string kind = CollectorStandIn::field(frame, "record");
        if (kind == "\"dumpStart\"") started.insert(conn);
        if (kind == "\"threadInfo\"") threads[conn].push_back(CollectorStandIn::field(frame, "number"));
        if (kind == "\"dumpEnd\"") ended.insert(conn);
    }
    std::vector<std::vector<std::string>> dumps;
    for (long long conn : started) {
        // A connection without its end record is left out, so a dump still on its way does not
        // appear. A whole dump without threads gives an empty list, because operator[] creates it.
        if (ended.count(conn) != 0) dumps.push_back(threads[conn]);
    }
    return dumps;
}

// While the collector does not answer, the thread that completed a dump waits on it holding no
// lock: the dump state, the AppDomain list and the next dump's samples stay open to others.
TEST(ProfilerRuntimeTest, AStalledDumpSendHoldsNoLock) {
    // The send's opening then waits for the collector longer than the test takes.
    Connected run("{}", "", 60);
    ASSERT_TRUE(run.ok()) << run.log();
    technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    const int32_t first = testsupport::registerAgent<1>(*controller, &recordInt);
    const int32_t second = testsupport::registerAgent<2>(*controller, &recordInt);
    run.profiler().startThreadDump();
    reportAppDomain(1, 1);
    // Stopped after the first report and before the last one: the dump is still pending at this
    // point, and it is the completing thread that runs into the silence.
    ASSERT_TRUE(run.standIn().suspend());
    std::atomic<bool> returned{false};
    // The last report sends the dump from within threadDumpSampleDone, so it runs on its own
    // thread and leaves the test thread free to try the other calls.
    std::thread completing([&returned] {
        reportAppDomain(2, 1);
        returned = true;
    });
    // The dump is taken out before its send, which now waits for the collector.
    EXPECT_TRUE(testsupport::eventually([&run] { return !run.profiler().isThreadDumpPending(); }));
    // The point is that the call returns at all, since it needs access to the AppDomain list. No
    // AppDomain was reported as created, so the list is empty.
    EXPECT_EQ(0u, run.profiler().getAppDomains().size());
    // The next dump collects while the first is still on its way.
    run.profiler().startThreadDump();
    reportAppDomain(1, 2);
    EXPECT_TRUE(run.profiler().isThreadDumpPending());
    // Shows that the calls above ran while the send was still waiting, and not after it had ended.
    EXPECT_FALSE(returned.load());
    // Has to come before the join; otherwise the join would wait until the send gives up on its
    // own.
    ASSERT_TRUE(run.standIn().resume());
    completing.join();
    ASSERT_TRUE(run.standIn().waitFor(30, [](const CollectorStandIn& s) { return dumpsAt(s).size() == 1; }))
        << run.standIn().record();
    // The second dump had already taken in threads 10 and 11 by then. Just 10 and 20 may appear,
    // so the samples of the two dumps were not mixed.
    EXPECT_EQ((std::vector<std::string>{"10", "20"}), dumpsAt(run.standIn()).front());
    // The second dump still misses AppDomain 2; ending it here leaves nothing pending when the
    // agents are unregistered.
    sendThreadDumpSampleFinished();
    controller->unregisterCallbacks(first);
    controller->unregisterCallbacks(second);
}

// With two managed agents registered: which AppDomains a dump still waits for as they report,
// unload, or as a dump ends without its samples.
TEST(ProfilerRuntimeTest, ADumpWaitsForEveryAppDomainThatHasNotReported) {
    // The steps are data, so a new order of events needs a new row and no new code. The domain is
    // read for REPORT and UNLOAD, the thread count for REPORT; the other steps leave them at 0.
    enum Act { START, REPORT, UNLOAD, END };
    struct Step {
        Act act;
        int32_t domain;
        int threads;
        bool pendingAfter;
    };
    // In the first row an unload after a report must not reduce the number still awaited, or the
    // dump would end without 20. In the third, if AppDomain 1's report from the ended dump carried
    // over, the second dump would already end at the report of AppDomain 2; it must stay pending
    // until 1 reports again, and then list one thread of 1, not the earlier two.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> sent;  // the thread numbers of the one dump sent whole
    } rows[] = {
        {"one that reported and then unloads still counts",
         {{START, 0, 0, true}, {REPORT, 1, 1, true}, {UNLOAD, 1, 0, true}, {REPORT, 2, 1, false}},
         {"10", "20"}},
        {"one that unloads before it reports is not waited for",
         {{START, 0, 0, true}, {REPORT, 1, 1, true}, {UNLOAD, 2, 0, false}},
         {"10"}},
        {"a dump ended early leaves nothing to the next",
         {{START, 0, 0, true}, {REPORT, 1, 2, true}, {END, 0, 0, false}, {START, 0, 0, true}, {REPORT, 2, 1, true},
          {REPORT, 1, 1, false}},
         {"10", "20"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Connected run;
        ASSERT_TRUE(run.ok()) << run.log();
        technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
        ASSERT_NE(nullptr, controller);
        const int32_t first = testsupport::registerAgent<1>(*controller, &recordInt);
        const int32_t second = testsupport::registerAgent<2>(*controller, &recordInt);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = row.steps[i];
            switch (step.act) {
                case START:
                    run.profiler().startThreadDump();
                    break;
                case REPORT:
                    reportAppDomain(step.domain, step.threads);
                    break;
                case UNLOAD:
                    EXPECT_EQ(S_OK, run.profiler().AppDomainShutdownFinished(step.domain, S_OK));
                    break;
                case END:
                    sendThreadDumpSampleFinished();
                    break;
            }
            // Checked after each step and without waiting, because the step that completes a dump
            // clears the flag before its call returns.
            EXPECT_EQ(step.pendingAfter, run.profiler().isThreadDumpPending());
        }
        ASSERT_TRUE(run.standIn().waitFor(30, [](const CollectorStandIn& s) { return !dumpsAt(s).empty(); }));
        const std::vector<std::vector<std::string>> dumps = dumpsAt(run.standIn());
        // Exactly one dump may have arrived whole. In the row that ends a dump early this means
        // that the dump given up is not among them.
        ASSERT_EQ(1u, dumps.size());
        EXPECT_EQ(row.sent, dumps.front());
        controller->unregisterCallbacks(first);
        controller->unregisterCallbacks(second);
    }
}

// The managed agent names a thread by its OS thread id; its start value comes from the runtime
// thread bound to that OS thread.
TEST(ProfilerRuntimeTest, ADumpSampleFindsItsThreadByItsOSThreadId) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    technology::dotnet::managed::DotNetController* controller = run.profiler().getDotNetController();
    ASSERT_NE(nullptr, controller);
    const int32_t agent = testsupport::registerAgent<1>(*controller, &recordInt);
    ASSERT_EQ(S_OK, run.profiler().ThreadCreated(0x1F2E3D4C0));
    // The runtime id does not fit into 32 bits and has nothing in common with the number the agent
    // reports; the OS thread id 4321 is the one link between them.
    ASSERT_EQ(S_OK, run.profiler().ThreadAssignedToOSThread(0x1F2E3D4C0, 4321));
    // A runtime thread whose id is the other sample's number, bound to another OS thread.
    ASSERT_EQ(S_OK, run.profiler().ThreadCreated(4322));
    // A lookup that mistook the sample's number for a runtime thread id would find this thread and
    // give 4322 a start value. The binding to 9999 makes the right answer 0.
    ASSERT_EQ(S_OK, run.profiler().ThreadAssignedToOSThread(4322, 9999));
    run.profiler().startThreadDump();
    const char* frames[5] = {"App.Main", "Run", "()V", nullptr, nullptr};
    for (int32_t thread : {4321, 4322}) {
        threadDumpSampled(1, thread, "worker", "", 0, 9, 0, 1, frames, 0, nullptr, nullptr, nullptr);
    }
    threadDumpSampleDone(1);
    // Read after the samples were taken, so it is an upper bound for the start value of a thread
    // created earlier in this test.
    const int64_t ticksAfter = run.profiler().getTimeProvider()->getTicks();
    ASSERT_TRUE(run.standIn().waitFor(30, [](const CollectorStandIn& s) { return !dumpsAt(s).empty(); }));
    std::map<std::string, long long> starts;
    for (const std::string& frame : run.standIn().frames("threadRecord")) {
        if (CollectorStandIn::field(frame, "record") != "\"threadInfo\"") continue;
        starts[CollectorStandIn::field(frame, "number")] = std::stoll(CollectorStandIn::field(frame, "value"));
    }
    ASSERT_EQ(2u, starts.size());
    EXPECT_GT(starts["4321"], 0);  // made just now: about the current tick count
    EXPECT_LE(starts["4321"], ticksAfter);
    EXPECT_EQ(0, starts["4322"]);  // no thread runs on OS thread 4322
    controller->unregisterCallbacks(agent);
}

TEST(ProfilerRuntimeTest, ThreadStartValues) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    const int64_t perSecond = static_cast<int64_t>(run.profiler().getTimeProvider()->getFrequency());
    ASSERT_GT(perSecond, 0);
    // Fixed values for the current time and tick count make the result depend on the age and the
    // tick frequency alone.
    const int64_t nowMicros = 1'700'000'000'000'000;
    const int64_t nowTicks = 5'000'000'000'000;
    const struct {
        const char* name;
        int64_t age;  // microseconds
    } rows[] = {{"new", 0}, {"1.5 s", 1'500'000}, {"99 s", 99'000'000}, {"250 s", 250'000'000}, {"a year", 31'536'000'000'000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The start is the current tick count less the age in ticks. At 10^9 ticks a second, 1.5 s
        // is 1,500,000,000 ticks and the start 4,998,500,000,000. The product of age and frequency
        // is formed in floating point here: for a year it would be about 3.2 x 10^22 at that
        // frequency, far beyond 64 bits.
        const long double expected =
            static_cast<long double>(nowTicks) - static_cast<long double>(row.age) * perSecond / 1e6L;
        const int64_t start = run.profiler().threadStartValue(nowMicros - row.age, nowMicros, nowTicks);
        // One tick of tolerance covers the rounding of the division. A start may be negative when
        // the age in ticks exceeds the current tick count, as for the year at 10^9 ticks a second.
        EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(start), 1.0);
    }
    // A creation time in the future counts as now.
    EXPECT_EQ(nowTicks, run.profiler().threadStartValue(nowMicros + 10, nowMicros, nowTicks));
}

TEST(ProfilerRuntimeTest, ThreadCallbacksFeedTheMap) {
    Connected run;
    ASSERT_TRUE(run.ok()) << run.log();
    DotNetThreadMap* map = run.profiler().getThreadMap();
    ASSERT_NE(nullptr, map);
    // Not const, because the runtime's callback takes a pointer to writable characters; &name[0]
    // gives one without a cast.
    std::u16string name = units("Finalizer");
    EXPECT_EQ(S_OK, run.profiler().ThreadCreated(0x77));
    EXPECT_EQ(S_OK, run.profiler().ThreadAssignedToOSThread(0x77, 1234));
    EXPECT_EQ(S_OK, run.profiler().ThreadNameChanged(0x77, static_cast<ULONG>(name.size()), &name[0]));
    DotNetThreadMap::ThreadEntry entry;
    // Read from the profiler's own map, so it shows that the three callbacks for 0x77 ended up in
    // a single entry.
    ASSERT_TRUE(map->getThreadEntry(0x77, entry));
    EXPECT_EQ("Finalizer", std::string(entry.name.c_str()));
    EXPECT_EQ(1234u, entry.osThreadId);
    EXPECT_EQ(S_OK, run.profiler().ThreadDestroyed(0x77));
    EXPECT_FALSE(map->getThreadEntry(0x77, entry));
}

}  // namespace
