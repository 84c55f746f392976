// ctest-labels: threads
// JVMPI threads over the driver (a Java 1.4 machine on the EmbeddedJvm): the suspender with the
// dump filter, failed suspensions left running and a failed resume's JvmpiError text; the
// transaction sampler's suspend-read-resume with its states, a full stack dropped and a thread
// that could not be suspended left unread; the stack-trace factory's skipping and the event
// stack trace, written only while the sampler runs; thread dumps at
// the collector stand-in over a monitor dump and over the thread-data list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/thread/ThreadDumpClient.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/JvmpiAgentFixture.h"
#include "support/java/JvmpiRecordBytes.h"
#include "technology/java/JavaNatives.h"
#include "technology/java/jvmpi/JvmpiStackTraceFactory.h"
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"

namespace {

using technology::java::JavaStackTrace;
using technology::java::jvmpi::JvmpiError;
using technology::java::jvmpi::JvmpiStackTraceFactory;
using technology::java::jvmpi::thread::JvmpiSamplingImpl;
using technology::java::jvmpi::thread::JvmpiThreadSuspender;
using technology::java::jvmpi::thread::suspensionFilter;
using technology::shared::thread::SampledTransaction;
using technology::shared::thread::Sampling;
using testsupport::CollectorStandIn;
using testsupport::JvmpiDriver;
namespace jvmpi = platform::host::jvmpi;

// A distinct made-up address for each n, such as 0x7030 for 3, serving as the identity of a
// thread. It is no real JNI environment, so no JNI call may be made through it.
JNIEnv* fakeEnv(uintptr_t n) { return reinterpret_cast<JNIEnv*>(0x7000 + n * 0x10); }

// Compares whole strings: counting "ResumeThread" does not count "ResumeThreadList 2".
int countCalls(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Shared by the suspender, sampler, stack trace and dump tests. Each test loads the agent itself,
// because some need a collector's port and others pass 0 to run without one.
class JvmpiThreadTest : public testsupport::JvmpiAgentFixture {
protected:
    // Threads the agent saw start: the test's own and five others.
    void startThreads() {
        // A failed ASSERT leaves just this helper, not the calling test, which then continues with
        // self possibly null.
        ASSERT_EQ(0, load(0));
        self = driver().currentEnv();
        ASSERT_TRUE(driver().sendThreadStart(self, "main", "main"));
        const char* names[][2] = {{"worker", "main"},
                                  {"GC Helper 0", "system"},
                                  {"DG event write thread", "system"},
                                  {"Signal Dispatcher", "system"},
                                  {"stubborn", "main"}};
        // The position in names is the number for fakeEnv: 0 is "worker", 3 is "Signal Dispatcher"
        // and 4 is "stubborn". The tests below rely on this order.
        for (uintptr_t i = 0; i < 5; ++i) ASSERT_TRUE(driver().sendThreadStart(fakeEnv(i), names[i][0], names[i][1]));
        ASSERT_EQ(6u, agent()->getThreadDataList().size());
    }

    // The environment of the thread running the test, which the suspender must leave running. It
    // is null until startThreads() or the SetUp of the dump tests sets it.
    JNIEnv* self = nullptr;
};

TEST_F(JvmpiThreadTest, SuspendsWhatTheFilterChoosesAndResumesWhatWasSuspended) {
    startThreads();
    // A nonzero result fails this one thread, while the list call as a whole still succeeds.
    driver().setSuspendResult(fakeEnv(4), 3);  // "stubborn" cannot be suspended
    {
        // The block ends the suspender's life before the last count of resume calls, so that a
        // second resume by its destructor would show.
        JvmpiThreadSuspender suspender(agent(), self, true);
        suspender.suspendAll(suspensionFilter);
        // The state is the number of threads actually suspended. Of six threads, the current one
        // and the two exempt by name are left out, three are asked for, and "stubborn" fails: 3 -
        // 1 = 2.
        EXPECT_EQ(2, suspender.getState());
        EXPECT_TRUE(driver().isSuspended(fakeEnv(0)));
        EXPECT_TRUE(driver().isSuspended(fakeEnv(3)));
        // Four reasons to keep running: self is the current thread, 1 and 2 are exempt by the
        // filter, and 4 refused.
        for (JNIEnv* running : {self, fakeEnv(1), fakeEnv(2), fakeEnv(4)}) {
            EXPECT_FALSE(driver().isSuspended(running)) << running;
        }
        EXPECT_EQ(1, countCalls(driver().calls(), "SuspendThreadList 3"));
        // A repeated call while threads are held must not ask again, since the suspender would
        // otherwise lose track of what it has to resume.
        suspender.suspendAll(suspensionFilter);
        EXPECT_EQ(1, countCalls(driver().calls(), "SuspendThreadList 3")) << "already suspended";

        suspender.resumeAll();
        EXPECT_EQ(JvmpiThreadSuspender::NOT_SUSPENDED, suspender.getState());
        EXPECT_EQ(1, countCalls(driver().calls(), "ResumeThreadList 2")) << "the stubborn thread is not resumed";
        EXPECT_FALSE(driver().isSuspended(fakeEnv(0)));
    }
    EXPECT_EQ(1, countCalls(driver().calls(), "ResumeThreadList 2")) << "nothing is left to resume";
    EXPECT_TRUE(logged("Thread[0] 'worker' will be suspended."));
    EXPECT_TRUE(logged("All threads (except current) are suspended."));
    // The index counts positions in the suspender's own list, not in the agent's: "Signal
    // Dispatcher" is fakeEnv(3) but second among those suspended.
    EXPECT_TRUE(logged("Thread[1] 'Signal Dispatcher' successfully resumed."));
    EXPECT_TRUE(logged("All threads resumed."));

    // Without the suspend flag the filter chooses none: nothing is asked of the machine.
    driver().clearCalls();
    JvmpiThreadSuspender idle(agent(), self, false);
    idle.suspendAll(suspensionFilter);
    EXPECT_EQ(JvmpiThreadSuspender::NOT_SUSPENDED, idle.getState());
    EXPECT_EQ(0, countCalls(driver().calls(), "SuspendThreadList 0"));
    // An empty choice makes no call at all, not even one with a list of length 0.
    EXPECT_TRUE(driver().calls().empty());
}

TEST_F(JvmpiThreadTest, AFailedResumeThrowsItsTextAndAFailedSuspendCallThrows) {
    startThreads();
    // Code 7 has to reappear at the end of the error text.
    driver().setResumeResult(fakeEnv(3), 7);
    // Held by pointer so that reset() can run the destructor at a chosen point, between two
    // checks.
    auto suspender = std::make_unique<JvmpiThreadSuspender>(agent(), self, true);
    suspender->suspendAll(suspensionFilter);
    // Three this time, because "stubborn" has no failure set in this test.
    ASSERT_EQ(3, suspender->getState());
    try {
        suspender->resumeAll();
        FAIL() << "no JvmpiError";
    } catch (const JvmpiError& error) {
        EXPECT_STREQ(
            "Thread[1] 'Signal Dispatcher' couldn't be resumed, behaviour of the SUD might be compromised. "
            "Error code: 7.",
            error.what());
    }
    // The state is reset even though resumeAll() threw; this is what keeps the destructor from
    // resuming the same list again.
    EXPECT_EQ(JvmpiThreadSuspender::NOT_SUSPENDED, suspender->getState());
    suspender.reset();
    EXPECT_EQ(1, countCalls(driver().calls(), "ResumeThreadList 3")) << "the destructor resumes nothing twice";

    // The call itself failing: whatever it suspended is still resumed by the destructor.
    driver().clearCalls();
    // Takes back the resume failure set above, so that the destructor below meets no error.
    driver().setResumeResult(fakeEnv(3), 0);
    driver().setSuspendResult(fakeEnv(0), 9);
    // Two failures at once: "worker" refuses with 9 and the whole call reports FAILURE, although
    // the other two threads were suspended.
    driver().setSuspendListResult(jvmpi::FAILURE);
    suspender = std::make_unique<JvmpiThreadSuspender>(agent(), self, true);
    EXPECT_THROW(suspender->suspendAll(suspensionFilter), JvmpiError);
    // "Signal Dispatcher" and "stubborn" are held despite the exception, so the count has to be
    // recorded before the throw or they would stay suspended for good.
    EXPECT_EQ(2, suspender->getState());
    suspender.reset();
    EXPECT_EQ(1, countCalls(driver().calls(), "ResumeThreadList 2"));
    EXPECT_FALSE(driver().isSuspended(fakeEnv(3)));
}

// A sampler whose method indexes are given without a collector.
class LocalSampler : public JvmpiSamplingImpl {
public:
    using JvmpiSamplingImpl::JvmpiSamplingImpl;
    // Accepting each index locally gives the sampled frames real indexes, which the test can map
    // back to method ids.
    bool onMethodIndexAdded(int64_t, int32_t, void*) override { return true; }
};

TEST_F(JvmpiThreadTest, SamplesSuspendedThreadsOnlyAndDropsAFullStack) {
    ASSERT_EQ(0, load(0));
    // The buffer size in frames. A trace of 4 frames fills it and could have been cut short, so it
    // is dropped; 3 frames are the most that are kept.
    constexpr int64_t MAX_FRAMES = 4;
    Sampling sampling(agent());
    LocalSampler sampler(agent(), &sampling, MAX_FRAMES);
    // The sampler needs the Sampling in its constructor and the Sampling needs the sampler in
    // turn, so the link back is set once both exist.
    sampling.setImplementation(&sampler);
    auto frames = [](int n) {
        std::vector<jvmpi::CallFrame> result;
        for (int i = 0; i < n; ++i) result.push_back({10 + i, reinterpret_cast<jmethodID>(0x100 + i)});
        return result;
    };
    struct Case {
        const char* name;
        jint status;
        int frames;
        jint suspendResult;
        int32_t expectedFrames;  // -1: no sample
        uint8_t expectedState;
    };
    // The suspended bit leaves the monitor wait at state 3, and the interrupted condition wait is
    // 1 + 64 = 65. The last two rows expect no sample, so their state is not compared.
    const Case cases[] = {
        {"monitor wait", jvmpi::THREAD_MONITOR_WAIT | jvmpi::THREAD_SUSPENDED, 3, 0, 3, 3},
        {"interrupted condition wait", jvmpi::THREAD_CONDVAR_WAIT | jvmpi::THREAD_INTERRUPTED, 2, 0, 2, 65},
        {"a stack that fills the buffer", jvmpi::THREAD_RUNNABLE, MAX_FRAMES, 0, -1, 0},
        {"not suspended", jvmpi::THREAD_RUNNABLE, 3, 2, -1, 0},
    };
    std::vector<SampledTransaction> entries;
    for (size_t i = 0; i < 4; ++i) {
        driver().setThreadStatus(fakeEnv(i), cases[i].status);
        driver().setCallTrace(fakeEnv(i), frames(cases[i].frames));
        driver().setSuspendResult(fakeEnv(i), cases[i].suspendResult);
        SampledTransaction entry;
        entry.thread = fakeEnv(i);
        // Each entry gets its own transaction id, from 1 to 4, so that each has its own slice to
        // look up afterwards.
        entry.transactionId = static_cast<int32_t>(i + 1);
        entries.push_back(entry);
    }
    // Drops the calls made so far, so that the counts at the end cover the sampling alone.
    driver().clearCalls();
    sampler.sampleTransactions(static_cast<int32_t>(entries.size()), entries.data());

    for (size_t i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        EXPECT_FALSE(driver().isSuspended(fakeEnv(i))) << c.name << ": resumed";
        technology::shared::thread::Slice* slice = sampling.findSlice(entries[i]);
        // A slice exists even for an entry whose sample was dropped; it merely has no frames.
        ASSERT_NE(nullptr, slice);
        if (c.expectedFrames < 0) {
            EXPECT_EQ(0, slice->getFrameCount()) << c.name;
        } else {
            EXPECT_EQ(c.expectedFrames, slice->getFrameCount()) << c.name;
            EXPECT_EQ(c.expectedState, slice->getState()) << c.name;
            // Outermost frame first: the last frame of the trace is the first index's method.
            const int64_t outermost = sampling.getMethodMap().getMethodId(static_cast<int32_t>(slice->getIndexes()[0]));
            // With 3 frames this is 0x100 + 3 - 1 = 0x102, the last method the lambda made.
            EXPECT_EQ(0x100 + c.frames - 1, outermost) << c.name;
        }
    }
    EXPECT_EQ(0, driver().callTraceCount(fakeEnv(3))) << "a running thread's stack is not read";
    // The full stack was read once and then discarded: that it fills the buffer is known only
    // after the read.
    EXPECT_EQ(1, driver().callTraceCount(fakeEnv(2)));
    const std::vector<std::string> calls = driver().calls();
    // One resume for each of the three threads that were suspended; the fourth refused and must
    // not be resumed.
    EXPECT_EQ(3, countCalls(calls, "ResumeThread"));
    // Garbage collection is switched off and on again once per entry, including the one that could
    // not be suspended. A path that left early without the second call would keep collection off.
    EXPECT_EQ(4, countCalls(calls, "DisableGC"));
    EXPECT_EQ(4, countCalls(calls, "EnableGC"));
}

TEST_F(JvmpiThreadTest, StackTracesSkipTheAgentsFramesAndTheSkipCount) {
    ASSERT_EQ(0, load(0));
    JNIEnv* env = driver().currentEnv();
    const auto method = [](int n) { return reinterpret_cast<jmethodID>(0x200 + n); };
    // Agent frames are recognised by these registered ids, so they must be known before a trace is
    // taken.
    agent()->addAgentMethodId(method(0));
    agent()->addAgentMethodId(method(1));
    agent()->addAgentMethodId(method(3));  // an agent frame below application frames stays
    // Innermost first. Skipping agent frames ends at the first application frame, method 2, which
    // is why method 3 survives although it is registered too.
    driver().setCallTrace(env, {{1, method(0)}, {2, method(1)}, {30, method(2)}, {-1, method(3)}, {50, method(4)}});
    struct Case {
        const char* name;
        int32_t frameLimit;
        bool skipAgentFrames;
        int32_t skipCount;
        std::vector<int> methods;
    };
    // The skip count applies after the agent frames are gone: 0 and 1 go as the agent's, a count
    // of 1 then drops 2, and 3 and 4 remain. A count beyond the rest gives an empty list, a
    // negative one drops nothing, and a negative frame limit still returns the whole trace.
    const Case cases[] = {
        {"everything", 10, false, 0, {0, 1, 2, 3, 4}},
        {"agent frames", 10, true, 0, {2, 3, 4}},
        {"agent frames and one", 10, true, 1, {3, 4}},
        {"skip count past the end", 10, true, 5, {}},
        {"negative skip count", 10, false, -2, {0, 1, 2, 3, 4}},
        {"limit plus the extra frames", -7, false, 0, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        JavaStackTrace frames;
        frames.add({method(9), 9});  // the list is filled afresh
        agent()->createStackTrace(frames, env, c.frameLimit, c.skipAgentFrames, c.skipCount);
        // Must stop the test on a mismatch, because the loop below indexes frames by the expected
        // size.
        ASSERT_EQ(c.methods.size(), frames.size()) << c.name;
        for (size_t i = 0; i < c.methods.size(); ++i) EXPECT_EQ(method(c.methods[i]), frames[i].methodId) << c.name;
    }
    JavaStackTrace frames;
    agent()->createStackTrace(frames, env, 10, true, 0);
    // Line numbers stay with their frames after the skip, and -1 passes through unchanged.
    EXPECT_EQ(30, frames[0].lineNumber);
    EXPECT_EQ(-1, frames[1].lineNumber);
}

// AgentNative.getSudStackTraceElement of the native tables, as the Java side calls it; its four
// texts joined by ",", or "null".
std::string sudFrame(JNIEnv* env, jint skipCount) {
    using Native = jobjectArray(JNICALL*)(JNIEnv*, jclass, jint);
    Native native = nullptr;
    int tables = 0;
    const technology::java::NativeClassTable* table = technology::java::getNativeClassTables(&tables);
    for (int t = 0; t < tables; ++t) {
        for (int m = 0; m < table[t].count; ++m) {
            if (std::string(table[t].methods[m].name) == "getSudStackTraceElement") {
                // The table holds an untyped pointer, so the cast must match the native's real
                // signature and calling convention; the compiler cannot check it.
                native = reinterpret_cast<Native>(table[t].methods[m].fnPtr);
            }
        }
    }
    // Reported as a text because a function that returns a value cannot use ASSERT; the comparison
    // in the caller then fails with it.
    if (native == nullptr) return "no such native";
    jobjectArray frame = native(env, nullptr, skipCount);
    if (frame == nullptr) return "null";
    std::string text;
    for (jsize i = 0; i < env->GetArrayLength(frame); ++i) {
        jstring element = static_cast<jstring>(env->GetObjectArrayElement(frame, i));
        const char* chars = env->GetStringUTFChars(element, nullptr);
        // The characters are copied before they are released on the next line.
        text += (i > 0 ? "," : "") + std::string(chars);
        env->ReleaseStringUTFChars(element, chars);
        // The native is called straight from C++, so no return to Java frees its local references;
        // they are deleted by hand here and below.
        env->DeleteLocalRef(element);
    }
    env->DeleteLocalRef(frame);
    return text;
}

// The caller's frame through JVMPI: its class's load record names the class, the method and the
// source file; the defaults stay where the machine cannot tell, and with a VM option that implies
// the parallel collector, which is said once.
TEST_F(JvmpiThreadTest, TheCallersFrameComesFromItsClassRecord) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ASSERT_EQ(0, load(standIn.port()));
    JNIEnv* env = driver().currentEnv();
    const jvmpi::ObjectId orders = driver().addClass(JvmpiDriver::ClassSpec(
        "qvtest/Orders", "Orders.java", {{"total", "()I", 5, 8, nullptr}, {"place", "(I)V", 10, 20, nullptr}}));
    // The method id is read back from the driver after addClass(), as the spec above was given a
    // null one.
    const jmethodID place = driver().classSpec(orders).methods[1].methodId;
    const jmethodID agentFrame = reinterpret_cast<jmethodID>(0x400);
    const jmethodID caller = reinterpret_cast<jmethodID>(0x401);   // the frame the skip count drops
    const jmethodID unknown = reinterpret_cast<jmethodID>(0x402);  // of no class the machine knows
    agent()->addAgentMethodId(agentFrame);
    struct Case {
        const char* name;
        std::vector<jvmpi::CallFrame> frames;
        bool parallelCollector;
        std::string expected;
    };
    const Case cases[] = {
        {"resolved", {{1, agentFrame}, {3, caller}, {15, place}}, false, "qvtest/Orders,place,Orders.java,15"},
        {"class unknown", {{1, agentFrame}, {3, caller}, {15, unknown}}, false, "---,---,---,-1"},
        {"no frame left", {{1, agentFrame}, {3, caller}}, false, "null"},
        {"parallel collector", {{1, agentFrame}, {3, caller}, {15, place}}, true, "---,---,---,-1"},
        {"parallel collector again", {{1, agentFrame}, {3, caller}, {15, place}}, true, "---,---,---,-1"},
    };
    for (const Case& c : cases) {
        driver().setCallTrace(env, c.frames);
        agent()->setProblematicVmOption(c.parallelCollector);
        EXPECT_EQ(c.expected, sudFrame(env, 1)) << c.name;
    }
    // Just the "class unknown" row logs this: with the parallel collector the defaults come back
    // without a failed class lookup.
    EXPECT_EQ(1, countLogged("Class for the StackTrace not found")) << logText();
    EXPECT_EQ(1, countLogged("The VM arguments specified imply the use of the parallel garbage collector, details on "
                             "memory allocations will be missing."));
    agent()->shutdown();
    // Restores the input of the "resolved" row, so that the shutdown alone accounts for the null.
    driver().setCallTrace(env, cases[0].frames);
    agent()->setProblematicVmOption(false);
    EXPECT_EQ("null", sudFrame(env, 1)) << "nothing once shut down";
}

// The record bytes of an event buffer's chain.
std::vector<uint8_t> bytesOf(const agent::communication::EventChunk* chunk) {
    std::vector<uint8_t> bytes;
    // Chunks are appended in chain order, so a record split across two of them comes out whole; a
    // null chain gives an empty vector.
    for (; chunk != nullptr; chunk = chunk->next())
        bytes.insert(bytes.end(), chunk->data(), chunk->data() + chunk->length());
    return bytes;
}

TEST_F(JvmpiThreadTest, AStackTraceForAnEventOnlyWhileTheSamplerRuns) {
    ASSERT_EQ(0, load(0));
    JNIEnv* env = driver().currentEnv();
    const auto method = [](int n) { return reinterpret_cast<jmethodID>(0x300 + n); };
    agent()->addAgentMethodId(method(0));
    driver().setCallTrace(env, {{1, method(0)}, {30, method(1)}, {40, method(2)}});
    technology::shared::FixedSizeBufferManager pool(nullptr, nullptr, 4, 100, 96, 16);
    auto write = [&]() {
        agent::communication::EventBuffer* buffer = pool.acquire(1);
        // Frame limit 10 and skip count 1, the latter on top of the agent's own frames.
        agent()->addStackTrace(env, buffer, 10, 1);
        return bytesOf(buffer);
    };
    // Zero is still written, so that a reader of the event finds a frame count in every case.
    EXPECT_EQ(std::vector<uint8_t>{0}, write()) << "no sampler: the count 0 alone";
    EXPECT_TRUE(logged("sampling thread is not running: stack trace skipped"));

    agent()->startSampling();
    ASSERT_NE(nullptr, agent()->getSampler());
    // The agent frame and one more skipped; the method has no index without a collector (-1):
    // count 1, index -1, line 40 as zigzag varints.
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x01, 0x50}), write());
    agent()->stopSampling();
    agent()->shutdown();
    // Sampler stopped and agent shut down both hold now; the log line expected next is the one for
    // the shutdown.
    EXPECT_EQ(std::vector<uint8_t>{0}, write());
    EXPECT_TRUE(logged("agent is already shutting down: stack trace skipped"));
}

// A thread dump at the stand-in: the records it decoded, as "record field=value ...".
class JvmpiThreadDumpTest : public JvmpiThreadTest {
protected:
    void SetUp() override {
        JvmpiThreadTest::SetUp();
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ASSERT_EQ(0, load(standIn.port()));
        self = driver().currentEnv();
        env = self;
        // Start events go out for the current thread and fakeEnv(0) alone. fakeEnv(1) gets a
        // Thread object below but no start event, so the agent first meets it in a dump.
        ASSERT_TRUE(driver().sendThreadStart(self, "main", "main"));
        ASSERT_TRUE(driver().sendThreadStart(fakeEnv(0), "worker", "main"));
        selfThread = threadObject(nullptr);
        workerThread = threadObject(env->NewStringUTF("worker"));
        driver().setThreadObject(self, selfThread.first);
        driver().setThreadObject(fakeEnv(0), workerThread.first);
        driver().setThreadObject(fakeEnv(1), threadObject(env->NewStringUTF("unseen")).first);

        const jvmpi::ObjectId workerClass = driver().addClass(
            JvmpiDriver::ClassSpec("qvtest/Worker", "Worker.java", {{"run", "()V", 10, 20, nullptr}}));
        run = driver().classSpec(workerClass).methods[0].methodId;
        driver().setCallTrace(fakeEnv(0), {{12, run}, {7, reinterpret_cast<jmethodID>(0x9999)}});
    }

    // A new Thread (named, or the current one for a null name) under a driver id, and its hash.
    std::pair<jvmpi::ObjectId, int32_t> threadObject(jstring name) {
        jclass threadClass = env->FindClass("java/lang/Thread");
        jobject thread = nullptr;
        if (name == nullptr) {
            thread = env->CallStaticObjectMethod(
                threadClass, env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
        } else {
            thread =
                env->NewObject(threadClass, env->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V"), name);
        }
        // The id is how the driver names the object, the hash is how the dump's records name the
        // thread.
        return {driver().addObject(thread), hashOf(thread)};
    }
    // identityHashCode ignores any override of hashCode and stays the same while the object lives,
    // so a value taken here matches the one in the records.
    int32_t hashOf(jobject object) {
        jclass system = env->FindClass("java/lang/System");
        return env->CallStaticIntMethod(
            system, env->GetStaticMethodID(system, "identityHashCode", "(Ljava/lang/Object;)I"), object);
    }

    void dump(bool flag) {
        agent::thread::ThreadDumpClient client(agent(), agent()->getConfiguration());
        // The client must be connected before the dump is written through it; on failure the
        // ASSERT returns from here and no dump is sent.
        ASSERT_EQ(0, client.connect(agent::Client::REASON_FIRST_CONNECT)) << client.getLastError().getMessage();
        agent()->writeThreadDump(env, &client, agent()->getThread(), flag);
    }
    std::vector<std::string> records(size_t atLeast) {
        // The records arrive at another process's pace, so wait for the expected number first.
        // Everything received is returned, which lets the size checks notice surplus records.
        standIn.waitForFrames("threadRecord", atLeast, 15);
        std::vector<std::string> result;
        for (const std::string& frame : standIn.frames("threadRecord")) {
            std::string text = CollectorStandIn::field(frame, "record");
            for (const char* key :
                 {"number", "name",   "group",     "value",      "cpuTime",   "state",        "secondValue",
                  "first",  "second", "className", "method",     "signature", "source",       "line",
                  "id",     "owned",  "owner",     "entryCount", "waiters",   "notifyWaiters"}) {
                const std::string value = CollectorStandIn::field(frame, key);
                // Fields a record lacks are left out, and the others follow the order of the key
                // list. The expected texts depend on that order, and texts keep their JSON quotes.
                if (!value.empty()) text += std::string(" ") + key + "=" + value;
            }
            result.push_back(text);
        }
        return result;
    }

    CollectorStandIn standIn;
    JNIEnv* env = nullptr;
    jmethodID run = nullptr;
    std::pair<jvmpi::ObjectId, int32_t> selfThread;
    std::pair<jvmpi::ObjectId, int32_t> workerThread;
};

TEST_F(JvmpiThreadDumpTest, OverTheMonitorDump) {
    jclass objectClass = env->FindClass("java/lang/Object");
    jobject lock = env->NewObject(objectClass, env->GetMethodID(objectClass, "<init>", "()V"));
    const jvmpi::ObjectId lockId = driver().addObject(lock);
    // Ties the lock to its class, from which the monitor record gets the name java/lang/Object.
    driver().setObjectAlloc(reinterpret_cast<uintptr_t>(lockId),
                            driver().addClass(JvmpiDriver::ClassSpec("java/lang/Object", "Object.java")), 16);
    testsupport::JvmpiRecordBytes monitors;
    // The lock is owned by the worker with entry count 1; one thread, self, waits to enter, and
    // none waits for a notify.
    monitors.u1(1).pointer(lockId).pointer(fakeEnv(0)).u4(1).u4(1).pointer(self).u4(0);
    // A raw monitor, which must leave no trace among the records sent.
    monitors.u1(2).id(uint64_t{1}).id(uint64_t{2}).id(uint64_t{0}).u4(0).u4(0).u4(0);
    // The listed threads are the ones dumped. The main thread is not among them, so it appears
    // just as a waiter of the lock and has no threadInfo.
    driver().setMonitorDump(monitors.bytes(), {fakeEnv(0), fakeEnv(1)});
    driver().setThreadStatus(fakeEnv(0), jvmpi::THREAD_CONDVAR_WAIT | jvmpi::THREAD_SUSPENDED);
    driver().setThreadStatus(fakeEnv(1), jvmpi::THREAD_MONITOR_WAIT);

    dump(false);
    // Nine: start, four for the worker (info, header, two frames), two for the unseen thread, one
    // monitor and end.
    const std::vector<std::string> sent = records(9);
    const std::string worker = std::to_string(workerThread.second);
    const std::vector<std::string> expected = {
        "\"dumpStart\"",
        "\"threadInfo\" number=" + worker + " name=\"worker\" group=\"main\"",
        "\"stackTraceHeader\" first=2 second=" + worker,
        "\"stackFrame\" className=\"qvtest/Worker\" method=\"run\" signature=\"()V\" source=\"Worker.java\" "
        "line=12",
        "\"stackFrame\" className=\"-\" method=\"-\" signature=\"()\" source=\"-\" line=7",
        "\"threadInfo\"",  // the thread first met here: its names unknown
        "\"stackTraceHeader\" first=0",
        "\"monitorInfo\" value=-1 className=\"java/lang/Object\" id=" + std::to_string(hashOf(lock)) +
            " owned=1 owner=" + worker + " entryCount=1 waiters=[" + std::to_string(selfThread.second) +
            "] notifyWaiters=[]",
        "\"dumpEnd\"",
    };
    ASSERT_EQ(expected.size(), sent.size()) << standIn.record();
    // Compares beginnings, not whole records; fields after the expected text, such as the state,
    // are checked separately below.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(0u, sent[i].find(expected[i])) << i << ": " << sent[i];
    // The condition wait is status 3, which becomes state 4 once the suspended bit is cleared.
    EXPECT_NE(std::string::npos, sent[1].find("state=4 secondValue=5")) << sent[1];
    EXPECT_NE(std::string::npos, sent[5].find("name=\"-\" group=\"-\"")) << sent[5];
    EXPECT_NE(std::string::npos, sent[5].find("state=3")) << sent[5];
    EXPECT_NE(nullptr, driver().threadLocalStorage(fakeEnv(1))) << "the thread got its data";
    // The other threads were suspended for the dump (the flag false: suspend) and resumed.
    EXPECT_EQ(1, countCalls(driver().calls(), "SuspendThreadList 1"));
    EXPECT_FALSE(driver().isSuspended(fakeEnv(0)));
    const std::vector<std::string> calls = driver().calls();
    // The number of calls is left open, but each switch-off of the collector needs its switch-on.
    EXPECT_EQ(countCalls(calls, "DisableGC"), countCalls(calls, "EnableGC"));
}

TEST_F(JvmpiThreadDumpTest, OverTheThreadListWithoutAMonitorDump) {
    // Differs from the names in the start event, to show that the dump asks for the current names.
    // No monitor dump is set, so the threads come from the agent's own list.
    driver().setThreadNames(fakeEnv(0), "renamed", "workers");
    dump(true);  // the flag true: nothing suspended
    // Eight: start, info and header for main, four for the worker and end. No monitor record is
    // possible here, and main has no frames because no trace was set for it.
    const std::vector<std::string> sent = records(8);
    const std::string worker = std::to_string(workerThread.second);
    ASSERT_EQ(8u, sent.size()) << standIn.record();
    EXPECT_EQ(0u, sent[1].find("\"threadInfo\" number=" + std::to_string(selfThread.second) + " name=\"main\""))
        << sent[1];
    EXPECT_EQ(0u, sent[2].find("\"stackTraceHeader\" first=0")) << sent[2];
    EXPECT_EQ(0u, sent[3].find("\"threadInfo\" number=" + worker + " name=\"renamed\" group=\"workers\"")) << sent[3];
    EXPECT_NE(std::string::npos, sent[3].find("state=2")) << sent[3];
    EXPECT_EQ(0u, sent[4].find("\"stackTraceHeader\" first=2 second=" + worker)) << sent[4];
    EXPECT_EQ(0u, sent[6].find("\"stackFrame\" className=\"-\"")) << sent[6];
    EXPECT_EQ(0, countCalls(driver().calls(), "SuspendThreadList 1"));
    // The stack is still read once although the thread was never suspended.
    EXPECT_EQ(1, driver().callTraceCount(fakeEnv(0)));
}

}  // namespace
