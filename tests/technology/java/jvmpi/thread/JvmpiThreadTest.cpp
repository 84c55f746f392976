// ctest-labels: threads
// JVMPI threads over the driver (a Java 1.4 machine on the EmbeddedJvm): the suspender with the
// dump filter, failed suspensions left running and a failed resume's JvmpiError text; the
// transaction sampler's suspend-read-resume with its states, a full stack dropped and a thread
// that could not be suspended left unread; the stack-trace factory's skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/EmbeddedJvm.h"
#include "support/JvmpiAgentFixture.h"
#include "technology/java/jvmpi/JvmpiStackTraceFactory.h"
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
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
namespace jvmpi = platform::jvmpi;

JNIEnv* fakeEnv(uintptr_t n) { return reinterpret_cast<JNIEnv*>(0x7000 + n * 0x10); }

int countCalls(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

class JvmpiThreadTest : public testsupport::JvmpiAgentFixture {
protected:
    // Threads the agent saw start: the test's own and five others.
    void startThreads() {
        ASSERT_EQ(0, load(0));
        self = driver().currentEnv();
        ASSERT_TRUE(driver().sendThreadStart(self, "main", "main"));
        const char* names[][2] = {{"worker", "main"},
                                  {"GC Helper 0", "system"},
                                  {"DG event write thread", "system"},
                                  {"Signal Dispatcher", "system"},
                                  {"stubborn", "main"}};
        for (uintptr_t i = 0; i < 5; ++i) ASSERT_TRUE(driver().sendThreadStart(fakeEnv(i), names[i][0], names[i][1]));
        ASSERT_EQ(6u, agent()->getThreadDataList().size());
    }

    JNIEnv* self = nullptr;
};

TEST_F(JvmpiThreadTest, SuspendsWhatTheFilterChoosesAndResumesWhatWasSuspended) {
    startThreads();
    driver().setSuspendResult(fakeEnv(4), 3);  // "stubborn" cannot be suspended
    {
        JvmpiThreadSuspender suspender(agent(), self, true);
        suspender.suspendAll(suspensionFilter);
        EXPECT_EQ(2, suspender.getState());
        EXPECT_TRUE(driver().isSuspended(fakeEnv(0)));
        EXPECT_TRUE(driver().isSuspended(fakeEnv(3)));
        for (JNIEnv* running : {self, fakeEnv(1), fakeEnv(2), fakeEnv(4)}) {
            EXPECT_FALSE(driver().isSuspended(running)) << running;
        }
        EXPECT_EQ(1, countCalls(driver().calls(), "SuspendThreadList 3"));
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
    EXPECT_TRUE(logged("Thread[1] 'Signal Dispatcher' successfully resumed."));
    EXPECT_TRUE(logged("All threads resumed."));

    // Without the suspend flag the filter chooses none: nothing is asked of the machine.
    driver().clearCalls();
    JvmpiThreadSuspender idle(agent(), self, false);
    idle.suspendAll(suspensionFilter);
    EXPECT_EQ(JvmpiThreadSuspender::NOT_SUSPENDED, idle.getState());
    EXPECT_EQ(0, countCalls(driver().calls(), "SuspendThreadList 0"));
    EXPECT_TRUE(driver().calls().empty());
}

TEST_F(JvmpiThreadTest, AFailedResumeThrowsItsTextAndAFailedSuspendCallThrows) {
    startThreads();
    driver().setResumeResult(fakeEnv(3), 7);
    auto suspender = std::make_unique<JvmpiThreadSuspender>(agent(), self, true);
    suspender->suspendAll(suspensionFilter);
    ASSERT_EQ(3, suspender->getState());
    try {
        suspender->resumeAll();
        FAIL() << "no JvmpiError";
    } catch (const JvmpiError& error) {
        EXPECT_STREQ("Thread[1] 'Signal Dispatcher' couldn't be resumed, behaviour of the SUD might be compromised. "
                     "Error code: 7.",
                     error.what());
    }
    EXPECT_EQ(JvmpiThreadSuspender::NOT_SUSPENDED, suspender->getState());
    suspender.reset();
    EXPECT_EQ(1, countCalls(driver().calls(), "ResumeThreadList 3")) << "the destructor resumes nothing twice";

    // The call itself failing: whatever it suspended is still resumed by the destructor.
    driver().clearCalls();
    driver().setResumeResult(fakeEnv(3), 0);
    driver().setSuspendResult(fakeEnv(0), 9);
    driver().setSuspendListResult(jvmpi::FAILURE);
    suspender = std::make_unique<JvmpiThreadSuspender>(agent(), self, true);
    EXPECT_THROW(suspender->suspendAll(suspensionFilter), JvmpiError);
    EXPECT_EQ(2, suspender->getState());
    suspender.reset();
    EXPECT_EQ(1, countCalls(driver().calls(), "ResumeThreadList 2"));
    EXPECT_FALSE(driver().isSuspended(fakeEnv(3)));
}

// A sampler whose method indexes are given without a collector.
class LocalSampler : public JvmpiSamplingImpl {
public:
    using JvmpiSamplingImpl::JvmpiSamplingImpl;
    bool onMethodIndexAdded(int64_t, int32_t, void*) override { return true; }
};

TEST_F(JvmpiThreadTest, SamplesSuspendedThreadsOnlyAndDropsAFullStack) {
    ASSERT_EQ(0, load(0));
    constexpr int64_t MAX_FRAMES = 4;
    Sampling sampling(agent());
    LocalSampler sampler(agent(), &sampling, MAX_FRAMES);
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
        entry.transactionId = static_cast<int32_t>(i + 1);
        entries.push_back(entry);
    }
    driver().clearCalls();
    sampler.sampleTransactions(static_cast<int32_t>(entries.size()), entries.data());

    for (size_t i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        EXPECT_FALSE(driver().isSuspended(fakeEnv(i))) << c.name << ": resumed";
        technology::shared::thread::Slice* slice = sampling.findSlice(entries[i]);
        ASSERT_NE(nullptr, slice);
        if (c.expectedFrames < 0) {
            EXPECT_EQ(0, slice->getFrameCount()) << c.name;
        } else {
            EXPECT_EQ(c.expectedFrames, slice->getFrameCount()) << c.name;
            EXPECT_EQ(c.expectedState, slice->getState()) << c.name;
            // Outermost frame first: the last frame of the trace is the first index's method.
            const int64_t outermost = sampling.getMethodMap().getMethodId(static_cast<int32_t>(slice->getIndexes()[0]));
            EXPECT_EQ(0x100 + c.frames - 1, outermost) << c.name;
        }
    }
    EXPECT_EQ(0, driver().callTraceCount(fakeEnv(3))) << "a running thread's stack is not read";
    EXPECT_EQ(1, driver().callTraceCount(fakeEnv(2)));
    const std::vector<std::string> calls = driver().calls();
    EXPECT_EQ(3, countCalls(calls, "ResumeThread"));
    EXPECT_EQ(4, countCalls(calls, "DisableGC"));
    EXPECT_EQ(4, countCalls(calls, "EnableGC"));
}

TEST_F(JvmpiThreadTest, StackTracesSkipTheAgentsFramesAndTheSkipCount) {
    ASSERT_EQ(0, load(0));
    JNIEnv* env = driver().currentEnv();
    const auto method = [](int n) { return reinterpret_cast<jmethodID>(0x200 + n); };
    agent()->addAgentMethodId(method(0));
    agent()->addAgentMethodId(method(1));
    agent()->addAgentMethodId(method(3));  // an agent frame below application frames stays
    driver().setCallTrace(env, {{1, method(0)}, {2, method(1)}, {30, method(2)}, {-1, method(3)}, {50, method(4)}});
    struct Case {
        const char* name;
        int32_t frameLimit;
        bool skipAgentFrames;
        int32_t skipCount;
        std::vector<int> methods;
    };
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
        ASSERT_EQ(c.methods.size(), frames.size()) << c.name;
        for (size_t i = 0; i < c.methods.size(); ++i) EXPECT_EQ(method(c.methods[i]), frames[i].methodId) << c.name;
    }
    JavaStackTrace frames;
    agent()->createStackTrace(frames, env, 10, true, 0);
    EXPECT_EQ(30, frames[0].lineNumber);
    EXPECT_EQ(-1, frames[1].lineNumber);
}

}  // namespace
