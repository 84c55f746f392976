// The JVMTI thread classes' rules: the dump state and sampling state of JVMTI thread states, IBM
// hash scaling, the suspension filter and option; and, over a scripted JVMTI environment, the
// transaction capture's retries after "invalid thread" answers and the JVMTI 1.0 road to the
// calling thread.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "technology/shared/thread/SampledTransaction.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"

namespace {

using technology::java::JavaConfiguration;
using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::JvmtiError;
using technology::java::jvmti::thread::JvmtiSamplingImpl;
using technology::java::jvmti::thread::JvmtiThread;
using technology::java::jvmti::thread::JvmtiThreadSuspender;
using technology::shared::thread::SampledTransaction;
using technology::shared::thread::Sampling;

// The codes depend on the alive, running and waiting bits, while the suspended bit (0x100000) and
// the native bit (0x400000) are masked out: 0x100005 is reduced to 0x005 and gives 2, like a plain
// runnable thread. A timeout separates 5 from 4: 0x0A1 holds the bit 0x20, 0x191 holds 0x10
// instead. Combinations that fit no row, such as 0x015, runnable and waiting at once, give 255.
TEST(JvmtiThreadStateTest, DumpStateOfMaskedStates) {
    struct Row {
        const char* name;
        jint state;
        int32_t code;
    };
    const Row rows[] = {
        {"new", 0x000, 1},
        {"runnable", 0x005, 2},
        {"runnable and suspended", 0x100005, 2},
        {"runnable in native", 0x400005, 2},
        {"blocked on monitor entry", 0x401, 3},
        {"waiting indefinitely in Object.wait", 0x191, 4},
        {"parked indefinitely", 0x291, 4},
        {"waiting with timeout", 0x0A1, 5},
        {"sleeping", 0x0E1, 5},
        {"terminated", 0x002, 6},
        {"a combination outside the table", 0x015, 255},
        {"alive without running or waiting", 0x001, 255},
    };
    for (const Row& row : rows) EXPECT_EQ(row.code, JvmtiThread::dumpStateOf(row.state)) << row.name;
}

// The low digit is the base state: 0 running, 1 waiting, 2 sleeping, 3 blocked. Flags are added
// above it: 0x10 in native code, 0x20 suspended, 0x40 interrupted. So 0x100401, blocked and
// suspended, becomes 0x03 + 0x20 = 0x23, and 0x300005 becomes 0x20 + 0x40 = 0x60. 0xFF replaces
// the whole byte when the thread is terminated or not alive.
TEST(JvmtiThreadStateTest, SamplingStateByte) {
    struct Row {
        const char* name;
        jint state;
        int code;
    };
    const Row rows[] = {
        {"running", 0x005, 0x00},
        {"sleeping", 0x080 | 0x040 | 0x001, 0x02},
        {"sleeping in native", 0x080 | 0x040 | 0x001 | 0x400000, 0x12},
        {"waiting", 0x091, 0x01},
        {"blocked", 0x401, 0x03},
        {"blocked while suspended", 0x100401, 0x23},
        {"interrupted and suspended while running", 0x300005, 0x60},
        {"terminated", 0x002, 0xFF},
        {"alive and terminated", 0x003, 0xFF},
        {"not alive", 0x000, 0xFF},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.code, JvmtiSamplingImpl::samplingStateOf(row.state)) << row.name;
        // isDead has to agree with the 0xFF code in every row, including the contradictory "alive
        // and terminated".
        EXPECT_EQ(row.code == 0xFF, JvmtiSamplingImpl::isDead(row.state)) << row.name;
    }
}

// An IBM hash from 1 to 0xFFFF is repeated in the upper half: 0x1234 becomes 0x12341234, and
// 0xFFFF fills all 32 bits, which is -1 as a signed number. From 0x10000 on the upper half is
// already in use and the hash stays as it is, as do zero, negative hashes and those of other
// vendors.
TEST(JvmtiThreadStateTest, ObjectIdsScaleSmallIbmHashes) {
    struct Row {
        const char* name;
        jint hash;
        bool ibm;
        int32_t id;
    };
    const Row rows[] = {
        {"IBM, small hash", 0x1234, true, 0x12341234},
        {"IBM, largest small hash", 0xFFFF, true, -1},
        {"IBM, hash of 0x10000", 0x10000, true, 0x10000},
        {"IBM, zero", 0, true, 0},
        {"IBM, negative hash", -5, true, -5},
        {"other vendor, small hash", 0x1234, false, 0x1234},
    };
    for (const Row& row : rows) EXPECT_EQ(row.id, JvmtiThread::objectIdOf(row.hash, row.ibm)) << row.name;
}

// The compiler thread is spared only when both its name and the group "system" match; the same
// name in "main" is suspended. With the suspend flag off the filter refuses a thread that it would
// otherwise take.
TEST(JvmtiThreadSuspensionTest, FilterAndOption) {
    struct FilterRow {
        const char* name;
        bool suspend;
        const char* thread;
        const char* group;
        bool suspended;
    };
    const FilterRow rows[] = {
        {"suspend flag off", false, "worker", "main", false},
        {"an application group", true, "JIT Compilation Thread", "main", true},
        {"the compiler thread of the system group", true, "JIT Compilation Thread", "system", false},
        {"another system thread", true, "Reference Handler", "system", true},
    };
    for (const FilterRow& row : rows) {
        EXPECT_EQ(row.suspended, JvmtiThreadSuspender::suspensionFilter(row.suspend, row.thread, row.group)) << row.name;
    }
    EXPECT_TRUE(JvmtiThread::suspendFor(JavaConfiguration::YES, true));
    EXPECT_FALSE(JvmtiThread::suspendFor(JavaConfiguration::NO, false));
    EXPECT_TRUE(JvmtiThread::suspendFor(JavaConfiguration::AUTO, false)) << "auto suspends without the flag";
    EXPECT_FALSE(JvmtiThread::suspendFor(JavaConfiguration::AUTO, true));
}

// A JVMTI environment whose few functions the transaction capture uses are scripted.
struct ScriptedJvmti {
    // The table holds plain C function pointers, so its lambdas can't capture anything and reach
    // the script through this pointer. Only one instance may therefore be alive at a time.
    static ScriptedJvmti* current;

    ScriptedJvmti() {
        // Functions that aren't scripted stay null, so a call to one crashes the test at once.
        // Code that starts to use another JVMTI function needs an entry here.
        std::memset(&table, 0, sizeof table);
        table.GetVersionNumber = [](jvmtiEnv*, jint* version) {
            *version = current->version;
            return JVMTI_ERROR_NONE;
        };
        // Releases with free, so the scripted functions that hand out memory must take it from
        // malloc or calloc.
        table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
            std::free(memory);
            return JVMTI_ERROR_NONE;
        };
        table.GetErrorName = [](jvmtiEnv*, jvmtiError, char** name) {
            *name = static_cast<char*>(std::malloc(8));
            std::strcpy(*name, "SCRIPT");
            return JVMTI_ERROR_NONE;
        };
        // No thread has a record in this environment.
        table.GetThreadLocalStorage = [](jvmtiEnv*, jthread, void** data) {
            *data = nullptr;
            return JVMTI_ERROR_NONE;
        };
        // A thread absent from states answers like one that has ended. That is one of two ways to
        // script an end; the other is a state with the terminated bit.
        table.GetThreadState = [](jvmtiEnv*, jthread thread, jint* state) {
            auto found = current->states.find(thread);
            if (found == current->states.end()) return JVMTI_ERROR_INVALID_THREAD;
            *state = found->second;
            return JVMTI_ERROR_NONE;
        };
        table.GetThreadListStackTraces = [](jvmtiEnv*, jint count, const jthread* threads, jint,
                                            jvmtiStackInfo** infos) {
            // The call is recorded before the scripted failure is decided, so calls also counts
            // the attempts that fail.
            current->calls.emplace_back(threads, threads + count);
            if (current->failures > 0) {
                --current->failures;
                return current->failure;
            }
            *infos = static_cast<jvmtiStackInfo*>(std::calloc(static_cast<size_t>(count), sizeof(jvmtiStackInfo)));
            // calloc has zeroed the entries, so each thread reports a state but no stack frames.
            // All entries lie in one block, which a single Deallocate releases, as JVMTI
            // prescribes.
            for (jint i = 0; i < count; ++i) {
                (*infos)[i].thread = threads[i];
                (*infos)[i].state = current->states[threads[i]];
            }
            return JVMTI_ERROR_NONE;
        };
        // The C++ member functions of jvmtiEnv forward through this pointer, so the real classes
        // can work with env unchanged.
        env.functions = &table;
        current = this;
    }
    ~ScriptedJvmti() { current = nullptr; }

    // A handle is just the address of a cell: distinct for each n from 0 to 7, and never to be
    // dereferenced as a Java object.
    jthread thread(int n) { return reinterpret_cast<jthread>(&cells[n]); }

    jvmtiInterface_1_ table;
    _jvmtiEnv env;
    jint version = 0x30020000;
    // The number of stack trace requests still to be answered with failure before they start to
    // succeed.
    int failures = 0;
    jvmtiError failure = JVMTI_ERROR_INVALID_THREAD;
    std::map<jthread, jint> states;
    std::vector<std::vector<jthread>> calls;
    char cells[8] = {};
};

ScriptedJvmti* ScriptedJvmti::current = nullptr;

// Three running threads carry the transactions 11, 12 and 13. The scripted environment is declared
// before the implementation that points to it, so it is built first and destroyed last.
class JvmtiTransactionCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            entries[i].thread = jvmti.thread(i);
            entries[i].transactionId = 11 + i;
            jvmti.states[jvmti.thread(i)] = 0x005;
        }
    }

    ScriptedJvmti jvmti;
    JvmtiAgent agent;
    Sampling sampling{&agent};
    JvmtiSamplingImpl implementation{&sampling, 8, &agent, &jvmti.env};
    SampledTransaction entries[3];
};

// The first request, for threads 0, 1 and 2, fails. Thread 1 turns out to be terminated, so its
// entry is removed and the later one moves up: 11, 12, 13 becomes 11, 13, and the second request
// names only threads 0 and 2.
TEST_F(JvmtiTransactionCaptureTest, AnEndedThreadIsDroppedAndTheOthersRetried) {
    jvmti.states[jvmti.thread(1)] = JVMTI_THREAD_STATE_TERMINATED;
    jvmti.states[jvmti.thread(2)] = 0x080 | 0x040 | 0x001;
    jvmti.failures = 1;
    implementation.sampleTransactionThreads(3, entries);
    ASSERT_EQ(2u, jvmti.calls.size());
    EXPECT_EQ((std::vector<jthread>{jvmti.thread(0), jvmti.thread(1), jvmti.thread(2)}), jvmti.calls[0]);
    EXPECT_EQ((std::vector<jthread>{jvmti.thread(0), jvmti.thread(2)}), jvmti.calls[1]);
    EXPECT_EQ(11, entries[0].transactionId);
    EXPECT_EQ(13, entries[1].transactionId) << "the ended thread's entry was removed";
    // The slices hold the sampling state byte: 0 for 0x005, 2 for the sleeping bits.
    EXPECT_EQ(0, sampling.findSlice(entries[0])->getState()) << "running";
    EXPECT_EQ(2, sampling.findSlice(entries[1])->getState()) << "sleeping";
}

// All threads still look alive here, so no entry can be dropped and each attempt repeats the same
// request. 100 scripted failures outlast the limit of five attempts, so the capture must give up
// by itself.
TEST_F(JvmtiTransactionCaptureTest, FiveInvalidThreadAnswersEndTheCapture) {
    jvmti.failures = 100;
    try {
        implementation.sampleTransactionThreads(3, entries);
        FAIL() << "no error";
    } catch (const JvmtiError& e) {
        EXPECT_EQ(static_cast<uint32_t>(JVMTI_ERROR_INVALID_THREAD), e.getCode());
        // 26 is the length of the compared text; whatever the message adds after it is left open.
        EXPECT_EQ(0, std::strncmp(e.what(), "Could not get stacktraces.", 26)) << e.what();
    }
    EXPECT_EQ(5u, jvmti.calls.size());
}

TEST_F(JvmtiTransactionCaptureTest, OtherErrorsAndEndedThreadsStopAtOnce) {
    jvmti.failures = 1;
    jvmti.failure = JVMTI_ERROR_INTERNAL;
    EXPECT_THROW(implementation.sampleTransactionThreads(3, entries), JvmtiError);
    EXPECT_EQ(1u, jvmti.calls.size()) << "no retry for another error";

    jvmti.calls.clear();
    jvmti.failures = 1;
    jvmti.failure = JVMTI_ERROR_INVALID_THREAD;
    // Erased threads answer "invalid thread" to the state query too, so all three entries are
    // dropped after the first failure. An empty list ends the capture without an error and without
    // a second request.
    for (int i = 0; i < 3; ++i) jvmti.states.erase(jvmti.thread(i));
    EXPECT_NO_THROW(implementation.sampleTransactionThreads(3, entries));
    EXPECT_EQ(1u, jvmti.calls.size()) << "nothing left to capture once every thread ended";
}

TEST(JvmtiSamplingCurrentThreadTest, JvmtiOneZeroUsesTheThreadRecord) {
    JvmtiAgent agent;
    Sampling sampling(&agent);
    struct Row {
        jint version;
        bool usesCurrentThread;
    };
    // 0x30010000 is JVMTI 1.0, the one version in the table that has to do without the direct call
    // for the current thread.
    for (const Row& row : {Row{0x30010000, false}, Row{0x30010100, true}, Row{0x30020000, true}, Row{0x31100000, true}}) {
        // Made anew for each row and destroyed before the next one, which keeps the static current
        // pointer on the live instance.
        ScriptedJvmti jvmti;
        jvmti.version = row.version;
        JvmtiSamplingImpl implementation(&sampling, 8, &agent, &jvmti.env);
        EXPECT_EQ(row.usesCurrentThread, implementation.usesCurrentThread()) << std::hex << row.version;
        if (!row.usesCurrentThread) {
            // Not a real JNI environment: the 1.0 path must not call through it. The scripted
            // thread-local storage is null, so the result is null as well.
            JNIEnv* unused = reinterpret_cast<JNIEnv*>(&jvmti.cells[0]);
            EXPECT_EQ(nullptr, implementation.getCurrentThread(unused)) << "a thread without record";
        }
    }
}

}  // namespace
