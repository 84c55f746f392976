// ctest-labels: threads
// The requested-event record over an interface of the test's own (no JVM, so ThreadSanitizer
// sees it): two threads making their first requests at once are serialised by the one monitor
// made before them and never get each other's answers; a request without a monitor fails
// without asking; monitor dumps and object dumps that the machine gives malformed are copied
// only as far as they are whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

namespace {

using namespace technology::java::jvmpi;
namespace jvmpi = platform::host::jvmpi;

// A machine whose class-load answer is stored by the handler the way the agent's is. After the
// store the answer waits (at most a millisecond) for a second request to arrive: without the
// monitor that request stores its answer over the first before the first requester copies it.
struct FakeMachine {
    // The interface table holds plain function pointers, so its lambdas cannot capture the machine
    // and reach it through this pointer instead. Only one machine may therefore exist at a time.
    static FakeMachine* current;
    // Must be set before a class-load request is made, because the handler stores its answer
    // through it.
    JvmpiRequestedEvent* record = nullptr;
    // Recursive, as a raw monitor is: the thread that holds it may enter it again without blocking
    // itself.
    std::recursive_mutex monitor;
    std::atomic<int> monitors{0};
    std::atomic<int> requests{0};
    // Counts the threads between storing an answer and returning from RequestEvent. It reaches 2
    // only if two requests overlap.
    std::atomic<int> inside{0};
    jvmpi::Interface table{};

    FakeMachine() {
        current = this;
        table.RawMonitorCreate = [](char*) {
            ++current->monitors;
            return reinterpret_cast<jvmpi::RawMonitor>(&current->monitor);
        };
        table.RawMonitorEnter = [](jvmpi::RawMonitor m) { reinterpret_cast<std::recursive_mutex*>(m)->lock(); };
        table.RawMonitorExit = [](jvmpi::RawMonitor m) { reinterpret_cast<std::recursive_mutex*>(m)->unlock(); };
        table.RequestEvent = [](jint event, void* arg) -> jint {
            ++current->requests;
            if (event != jvmpi::EVENT_CLASS_LOAD) return jvmpi::FAILURE;
            // The argument determines both the name and the number of methods: id 2 answers
            // "class2" with two methods. An answer that went to the wrong thread therefore shows
            // in either value.
            const std::string name = "class" + std::to_string(reinterpret_cast<uintptr_t>(arg));
            std::vector<jvmpi::Method> methods(
                reinterpret_cast<uintptr_t>(arg),
                jvmpi::Method{const_cast<char*>("m"), const_cast<char*>("()V"), 1, 1, nullptr});
            ++current->inside;
            current->record->storeClassLoad(name.c_str(), "S.java", 0, static_cast<jint>(methods.size()),
                                            methods.data(), 0, nullptr, 0, nullptr);
            // With the monitor held across the request, the second thread cannot get in, so each
            // request waits out the full millisecond. The 400 requests of the test thus take at
            // least about 0.4 seconds. The time limit is what keeps a correctly serialised request
            // from waiting forever.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (current->inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            --current->inside;
            return jvmpi::SUCCESS;
        };
    }
    ~FakeMachine() { current = nullptr; }
};

FakeMachine* FakeMachine::current = nullptr;

// The lock is created before either thread starts, so that the first requests do not race to make
// it. Each thread writes only its own mismatch counter, which is read after the join and so needs
// no atomic.
TEST(JvmpiRequestedEventRecordTest, TwoThreadsAskingAtOnceGetTheirOwnAnswers) {
    FakeMachine machine;
    JvmpiRequestedEvent record;
    machine.record = &record;
    ASSERT_TRUE(record.createLock(&machine.table));
    ASSERT_TRUE(record.createLock(&machine.table)) << "a second call keeps the monitor";
    constexpr int ROUNDS = 200;
    auto ask = [&](uintptr_t id, int* mixed) {
        const std::string name = "class" + std::to_string(id);
        for (int i = 0; i < ROUNDS; ++i) {
            JvmpiClassLoadEventResponse response;
            const bool answered =
                record.requestClassLoad(&machine.table, reinterpret_cast<jvmpi::ObjectId>(id), response);
            // The name, the reported count and the copied vector are compared separately, so an
            // answer replaced halfway through copying is noticed too.
            if (!answered || name != response.className.c_str() || response.numMethods != static_cast<int32_t>(id) ||
                response.methods.size() != id) {
                ++*mixed;
            }
        }
    };
    int mixedOne = 0;
    int mixedTwo = 0;
    std::thread one(ask, 1, &mixedOne);
    std::thread two(ask, 2, &mixedTwo);
    one.join();
    two.join();
    EXPECT_EQ(0, mixedOne);
    EXPECT_EQ(0, mixedTwo);
    // Each of the 400 calls asks the machine exactly once. The single monitor shows that the
    // second createLock made no new one.
    EXPECT_EQ(2 * ROUNDS, machine.requests.load());
    EXPECT_EQ(1, machine.monitors.load());
}

TEST(JvmpiRequestedEventRecordTest, WithoutAMonitorNothingIsAsked) {
    FakeMachine machine;
    JvmpiRequestedEvent record;
    machine.record = &record;
    // Replaces the constructor's entry, so that the machine now refuses to make a monitor.
    machine.table.RawMonitorCreate = [](char*) { return jvmpi::RawMonitor{nullptr}; };
    EXPECT_FALSE(record.createLock(&machine.table));
    JvmpiClassLoadEventResponse response;
    EXPECT_FALSE(record.requestClassLoad(&machine.table, reinterpret_cast<jvmpi::ObjectId>(1), response));
    EXPECT_EQ(0, machine.requests.load());
}

TEST(JvmpiRequestedEventRecordTest, MalformedMonitorDumpsAreCopiedAsFarAsTheyAreWhole) {
    std::vector<jvmpi::CallFrame> frames = {{3, nullptr}, {4, nullptr}};
    // Traces in turn: two whole frames, a negative count over valid frames, and a count of 3
    // without any frames. The last two must each come out with no frames.
    jvmpi::CallTrace traces[] = {{nullptr, 2, frames.data()}, {nullptr, -5, frames.data()}, {nullptr, 3, nullptr}};
    const char bytes[] = "abcdef";
    struct Row {
        const char* name;
        const char* begin;
        const char* end;
        jint numTraces;
        const jvmpi::CallTrace* traces;
        const jint* states;
        uint32_t byteCount;
        std::vector<int> frameCounts;
    };
    const jint states[] = {1, 2, 3};
    // Each part is judged on its own. In EndBeforeBegin the byte range would be -4 long and gives
    // 0 bytes, yet its trace is still copied with both frames. A negative trace count or a missing
    // trace array gives no traces but keeps the bytes.
    const Row rows[] = {
        {"Whole", bytes, bytes + 6, 1, traces, states, 6, {2}},
        {"EndBeforeBegin", bytes + 4, bytes, 1, traces, states, 0, {2}},
        {"NoBytes", nullptr, nullptr, 0, traces, states, 0, {}},
        {"NegativeTraceCount", bytes, bytes + 2, -3, traces, states, 2, {}},
        {"TracesMissing", bytes, bytes + 2, 2, nullptr, states, 2, {}},
        {"NegativeOrMissingFrames", bytes, bytes + 1, 3, traces, nullptr, 1, {2, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MonitorDump dump(row.begin, row.end, row.numTraces, row.traces, row.states);
        EXPECT_EQ(row.byteCount, dump.getBytes().getLength());
        ASSERT_EQ(static_cast<int32_t>(row.frameCounts.size()), dump.getNumTraces());
        for (int32_t i = 0; i < dump.getNumTraces(); ++i) {
            EXPECT_EQ(row.frameCounts[i], dump.getTrace(i).numFrames);
            // Without a state array, every copied trace reports state 0.
            EXPECT_EQ(row.states != nullptr ? row.states[i] : 0, dump.getThreadState(i));
        }
    }
}

TEST(JvmpiRequestedEventRecordTest, ObjectDumpIdsAreReadOnlyFromAWholeClassRecord) {
    JvmpiRequestedEvent record;
    FakeMachine machine;
    machine.record = &record;
    // Succeeds without storing anything, so the request copies whatever storeObjectDump left in
    // the record just before it.
    machine.table.RequestEvent = [](jint, void*) -> jint { return jvmpi::SUCCESS; };
    ASSERT_TRUE(record.createLock(&machine.table));
    std::string whole(1, '\x20');
    const uintptr_t ids[] = {0x10, 0x20};
    whole.append(reinterpret_cast<const char*>(ids), sizeof ids);
    // With 8-byte ids the whole record has 17 bytes: the type and two ids. Cut to 16 it still
    // contains the first id complete, yet neither id is taken. The type needs only the first byte
    // and survives at all three lengths.
    for (size_t length : {whole.size(), whole.size() - 1, size_t{1}}) {
        // What the handler stores; the request then copies it.
        record.storeObjectDump(static_cast<jint>(length), whole.data());
        JvmpiObjectDumpEventResponse response;
        ASSERT_TRUE(record.requestObjectDump(&machine.table, reinterpret_cast<jvmpi::ObjectId>(1), response));
        const bool complete = length == whole.size();
        EXPECT_EQ(complete ? reinterpret_cast<jvmpi::ObjectId>(0x10) : nullptr, response.classId) << length;
        EXPECT_EQ(complete ? reinterpret_cast<jvmpi::ObjectId>(0x20) : nullptr, response.superClassId) << length;
        EXPECT_EQ(0x20, response.recordType);
    }
}

}  // namespace
