// The thread-dump driver over a fake runtime: the records reach the collector stand-in in the
// driver's order, a failing step ends the dump without its end record and still releases the
// threads (their lock and suspension); and the thread record's names under concurrent refresh.
// ctest-labels: threads
#include "agent/thread/ThreadDump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/thread/Thread.h"
#include "agent/thread/ThreadData.h"
#include "agent/thread/ThreadDumpClient.h"
#include "agent/thread/ThreadSuspender.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/TestChannels.h"

namespace {

using agent::thread::Thread;
using agent::thread::ThreadData;
using agent::thread::ThreadDump;
using agent::thread::ThreadDumpClient;
using agent::thread::ThreadSuspender;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

// Suspends "the other threads" by counting them.
class FakeSuspender : public ThreadSuspender {
public:
    explicit FakeSuspender(int32_t threads) : threads_(threads) {}
    // The state is the number of threads held, 3 for three names, until resumeAll puts
    // NOT_SUSPENDED back.
    void suspendAll(Filter) override { setState(threads_); }
    void resumeAll() override { setState(NOT_SUSPENDED); }

private:
    int32_t threads_;
};

// A runtime of named threads, each with two frames, and one monitor. collectThreads takes the
// runtime's thread lock and suspends the threads; releaseThreads resumes and unlocks. A step can
// be made to throw.
class FakeThreads : public Thread {
public:
    // Each value other than NOWHERE names the step that throws. COLLECT throws with the lock and
    // suspension already taken, RELEASE after both have been given back.
    enum FailAt { NOWHERE, COLLECT, THIRD_STACK_TRACE, MONITORS, RELEASE };

    FakeThreads(std::vector<std::string> names, FailAt failAt) : names_(std::move(names)), failAt_(failAt) {}

    // Throws last, so a failing collect leaves the lock held and the threads suspended, and only a
    // call of releaseThreads can undo that. The lock stays held between the two calls, and a
    // std::mutex must be unlocked by the thread that locked it, so the driver has to make both on
    // one thread.
    void collectThreads(void*, bool) override {
        ++collects;
        threadLock.lock();
        suspender_.reset(createThreadSuspender());
        suspender_->suspendAll(nullptr);
        if (failAt_ == COLLECT) throw std::runtime_error("collect failed");
    }
    // The state is read after resumeAll but before the suspender is destroyed, so the test can
    // still see it later. The throw comes after the unlock, so a failing release has freed
    // everything. A second call would unlock a mutex that is not held, which is undefined; the
    // test therefore expects exactly one.
    void releaseThreads() override {
        ++releases;
        if (suspender_ != nullptr) suspender_->resumeAll();
        resumedState = suspender_ != nullptr ? suspender_->getState() : 0;
        suspender_.reset();
        threadLock.unlock();
        if (failAt_ == RELEASE) throw std::runtime_error("release failed");
    }
    bool getDumpCapability() override { return true; }
    int32_t getThreadCount() override { return static_cast<int32_t>(names_.size()); }
    // The index counts from 0 and the thread number from 1: index 2 gives number 3 and value 102.
    void writeThreadInfo(ThreadDumpClient* client, int32_t index) override {
        ThreadDumpClient::ThreadInfo info;
        info.number = index + 1;
        info.name = names_[index].c_str();
        info.groupName = "main";
        info.value = 100 + index;
        info.state = DUMP_STATE_RUNNABLE;
        client->sendThreadInfo(info);
    }
    void writeStackTrace(ThreadDumpClient* client, int32_t index) override {
        // Thrown before the header goes out, so the third thread has its info record but neither
        // header nor frames.
        if (failAt_ == THIRD_STACK_TRACE && index == 2) throw std::runtime_error("stack walk failed");
        client->sendStackTraceHeader(2, index + 1);
        for (int frame = 0; frame < 2; ++frame) {
            ThreadDumpClient::StackFrame f;
            f.className = "Worker";
            f.methodName = frame == 0 ? "run" : "main";
            f.signature = "()V";
            f.lineNumber = 10 + frame;
            client->sendStackFrame(f);
        }
    }
    void writeMonitors(ThreadDumpClient* client) override {
        if (failAt_ == MONITORS) throw std::runtime_error("monitors failed");
        ThreadDumpClient::MonitorInfo monitor;
        monitor.id = 1;
        monitor.className = "Lock";
        client->sendMonitorInfo(monitor);
    }
    // The caller owns the result; collectThreads puts it into suspender_ at once.
    ThreadSuspender* createThreadSuspender() override {
        return new FakeSuspender(static_cast<int32_t>(names_.size()));
    }
    ThreadData* getCurrentThreadData() override { return nullptr; }

    std::mutex threadLock;
    int collects = 0;
    int releases = 0;
    int32_t resumedState = 0;

private:
    std::vector<std::string> names_;
    FailAt failAt_;
    std::unique_ptr<ThreadSuspender> suspender_;
};

struct DumpCase {
    const char* name;
    std::vector<std::string> threads;
    FakeThreads::FailAt failAt;
    // The decoded records in order: record name, and for thread records the thread's name.
    std::vector<std::string> records;
    const char* warning;  // null: none
};

class ThreadDumpTest : public ::testing::TestWithParam<DumpCase> {};

// Runs the driver once per case, then checks the fake's counters, the lock, the decoded records
// and the log. An empty record list means that nothing at all may reach the collector.
TEST_P(ThreadDumpTest, DriverWritesTheDumpAndAlwaysReleases) {
    const DumpCase& c = GetParam();
    CollectorStandIn standIn;
    ChannelAgent agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                                  {"agentname", "x"},
                                  {"sotimeout", "10"},
                                  {"ctimeout", "5"},
                                  {"debugThreadDumpNative", "true"}});
    TestInstrumentationChannel instrumentation(agent);
    agent.setInstrumentationChannel(&instrumentation);
    FakeThreads threads(c.threads, c.failAt);
    {
        // The client lives only in this block, so that records still buffered are sent by its
        // destructor before the test waits for them.
        ThreadDumpClient client(&agent, &agent.configuration());
        ASSERT_TRUE(standIn.ready());
        ASSERT_EQ(0, instrumentation.connect(agent::Client::REASON_FIRST_CONNECT));
        ASSERT_EQ(0, client.connect(agent::Client::REASON_FIRST_CONNECT)) << client.getLastError().getMessage();
        // Not wrapped in a try: the driver is expected to log a failing step itself, and an
        // exception that got out would fail the test.
        ThreadDump::write(agent, nullptr, client, &threads, false);
    }
    EXPECT_EQ(1, threads.collects);
    EXPECT_EQ(1, threads.releases);
    EXPECT_EQ(ThreadSuspender::NOT_SUSPENDED, threads.resumedState);
    // The lock the runtime took for the dump is free for another thread.
    std::future<bool> other = std::async(std::launch::async, [&threads] {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (threads.threadLock.try_lock()) {
                threads.threadLock.unlock();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    });
    EXPECT_TRUE(other.get());

    if (c.records.empty()) {
        // Expected to run into its timeout: when collect fails, not even the start record may
        // arrive.
        EXPECT_FALSE(standIn.waitForFrames("threadRecord", 1, 1));
    } else {
        ASSERT_TRUE(standIn.waitForFrames("threadRecord", c.records.size(), 15)) << standIn.record();
    }
    std::vector<std::string> decoded;
    for (const std::string& frame : standIn.frames("threadRecord")) {
        std::string record = CollectorStandIn::field(frame, "record");
        // Field values keep their quotes, so thread "a" becomes "threadInfo" and "a" side by side,
        // each quoted, as in the expected lists.
        if (record == "\"threadInfo\"") record += CollectorStandIn::field(frame, "name");
        if (record == "\"dumpStart\"") {
            EXPECT_EQ("1", CollectorStandIn::field(frame, "flag"));
        }
        decoded.push_back(record);
    }
    EXPECT_EQ(c.records, decoded);

    if (c.warning != nullptr) {
        // Exactly one line, so a failure must be logged once, with the text of the exception that
        // caused it.
        EXPECT_EQ(1, agent.countLogLines(std::string("Thread::createThreadDump(): ") + c.warning)) << agent.logText();
    } else {
        EXPECT_EQ(0, agent.countLogLines("Thread::createThreadDump()"));
    }
    // A failed collect is left out of the thread count check; the case without threads must still
    // log 0 threads.
    if (c.failAt != FakeThreads::COLLECT) {
        EXPECT_EQ(1, agent.countLogLines("[ThreadDump] " + std::to_string(c.threads.size()) + " threads"));
    }
    // The channel was declared after the agent and is destroyed before it, so the agent's pointer
    // is cleared first.
    agent.setInstrumentationChannel(nullptr);
}

// Fifteen records: the start, four for each of three threads (info, header, two frames), the
// monitor and the end. The failing cases are cut from this list. It has to stand above the
// instantiation, since globals of one source file are initialized in order.
const std::vector<std::string> kThreeThreadDump = {
    "\"dumpStart\"",   "\"threadInfo\"\"a\"", "\"stackTraceHeader\"", "\"stackFrame\"", "\"stackFrame\"",
    "\"threadInfo\"\"b\"", "\"stackTraceHeader\"", "\"stackFrame\"", "\"stackFrame\"", "\"threadInfo\"\"c\"",
    "\"stackTraceHeader\"", "\"stackFrame\"", "\"stackFrame\"", "\"monitorInfo\"", "\"dumpEnd\""};

// Works on a copy, so the shared list stays whole. n must not exceed the size, or the subtraction
// wraps. Cutting 5 of 15 leaves 10: the start, two full threads and the third's info; cutting 2
// drops the monitor and the end.
std::vector<std::string> withoutLast(std::vector<std::string> records, size_t n) {
    records.resize(records.size() - n);
    return records;
}

// The lambda turns each case name into the test's suffix, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Dumps, ThreadDumpTest,
    ::testing::Values(
        DumpCase{"ThreeThreads", {"a", "b", "c"}, FakeThreads::NOWHERE, kThreeThreadDump, nullptr},
        DumpCase{"NoThreads", {}, FakeThreads::NOWHERE, {"\"dumpStart\"", "\"monitorInfo\"", "\"dumpEnd\""}, nullptr},
        // The first two threads and the third's record are out; no monitors, no end.
        DumpCase{"ThirdStackTraceThrows", {"a", "b", "c"}, FakeThreads::THIRD_STACK_TRACE,
                 withoutLast(kThreeThreadDump, 5), "stack walk failed"},
        DumpCase{"MonitorsThrow", {"a", "b", "c"}, FakeThreads::MONITORS, withoutLast(kThreeThreadDump, 2),
                 "monitors failed"},
        DumpCase{"CollectThrows", {"a"}, FakeThreads::COLLECT, {}, "collect failed"},
        // A failing release is logged and not repeated.
        DumpCase{"ReleaseThrows", {"a", "b", "c"}, FakeThreads::RELEASE, kThreeThreadDump, "release failed"}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// A runtime thread whose refresh renames it.
class RenamingThreadData : public ThreadData {
public:
    RenamingThreadData() : ThreadData(nullptr, nullptr, 42) {}
    // Does nothing here; the tests rename through the setters.
    void refresh() override {}
};

// A null name is not kept as null: it brings back the dash, even after a real name was set.
TEST(ThreadDataTest, NamesReadADashUntilSet) {
    RenamingThreadData data;
    EXPECT_EQ(42, data.getId());
    EXPECT_STREQ("-", data.getThreadName().c_str());
    EXPECT_STREQ("-", data.getThreadGroupName().c_str());
    data.setThreadName("worker");
    data.setThreadGroupName(nullptr);
    EXPECT_STREQ("worker", data.getThreadName().c_str());
    EXPECT_STREQ("-", data.getThreadGroupName().c_str());
    data.setThreadName(nullptr);
    EXPECT_STREQ("-", data.getThreadName().c_str());
}

// The refreshing thread renames while a dump thread reads: every read is one of the names
// written, whole, and never freed under the reader.
TEST(ThreadDataTest, ReadsDuringRenamesSeeWholeNames) {
    // The names differ in length and content, so a mixture of two would match none of them. The
    // group runs one name ahead: in round 0 the thread gets the first name and its group gets "b".
    RenamingThreadData data;
    const std::vector<std::string> names = {"first-name-of-the-thread", "b", "another rather long thread name"};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            data.setThreadName(names[i % names.size()].c_str());
            data.setThreadGroupName(names[(i + 1) % names.size()].c_str());
        }
        done = true;
    });
    int bad = 0;
    while (!done) {
        const std::string name = data.getThreadName().c_str();
        const std::string group = data.getThreadGroupName().c_str();
        for (const std::string* read : {&name, &group}) {
            // A dash is accepted because the reader may look before the writer's first call.
            if (*read != "-" && std::find(names.begin(), names.end(), *read) == names.end()) ++bad;
        }
    }
    writer.join();
    EXPECT_EQ(0, bad);
}

}  // namespace
