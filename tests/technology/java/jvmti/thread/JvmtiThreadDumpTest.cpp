// Thread dumps and suspension over the embedded JVM's real JVMTI: qvtest.ThreadStates holds
// threads sleeping, waiting, blocked on a monitor and computing; JvmtiThread writes them through
// the dump driver to the collector stand-in, which decodes every record; the suspender stops
// the other threads through JVMTI and, in an environment without the suspend capability,
// through the virtual machine library's JVM_SuspendThread.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "agent/thread/ThreadDump.h"
#include "agent/thread/ThreadDumpClient.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/agent/TestChannels.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"

namespace {

using agent::thread::ThreadDumpClient;
using technology::java::jvmti::thread::JvmtiThread;
using technology::java::jvmti::thread::JvmtiThreadData;
using technology::java::jvmti::thread::JvmtiThreadSuspender;
using testsupport::CollectorStandIn;
using testsupport::EmbeddedJvm;

// Field values come back as the record's own text, so strings keep their quotes: a name compares
// equal to "\"qv-sleeper\"", a number to a bare "5".
std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

// A JVMTI environment with the capabilities the dump uses where the live phase offers them (the
// owned-monitor ones only come at load), with or without the suspend capability, which one
// environment at a time may hold.
jvmtiEnv* makeEnvironment(bool suspend) {
    jvmtiEnv* jvmti = nullptr;
    // Each GetEnv call with a JVMTI version creates a new environment, with its own capabilities
    // and its own thread-local storage, so two calls here give two independent environments.
    if (EmbeddedJvm::vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return nullptr;
    jvmtiCapabilities capabilities{};
    capabilities.can_get_line_numbers = 1;
    capabilities.can_get_source_file_name = 1;
    capabilities.can_get_thread_cpu_time = 1;
    capabilities.can_suspend = suspend ? 1 : 0;
    // AddCapabilities grants the set as a whole or fails. One capability that the live phase can't
    // give therefore makes the result null, which the tests catch with ASSERT_NE.
    if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) return nullptr;
    return jvmti;
}

// The first call makes both environments, whichever one it asks for, and later calls return the
// same two. Thread-local storage belongs to one environment, so a record that a dump stores can be
// read back only through the pointer the dump used. A failed creation is remembered as null as
// well.
jvmtiEnv* environment(bool suspend) {
    static jvmtiEnv* const withSuspend = makeEnvironment(true);
    static jvmtiEnv* const without = makeEnvironment(false);
    return suspend ? withSuspend : without;
}

// The Java threads are started once for the suite and shared by its tests, so a test must leave
// them running and unsuspended for the next one. The JNI environment is fetched again for each
// test.
class JvmtiThreadDumpTest : public ::testing::Test {
protected:
    // Without a virtual machine this returns early and leaves ready false. The failure is then
    // reported by SetUp, in each test.
    static void SetUpTestSuite() {
        JNIEnv* env = EmbeddedJvm::env();
        if (env == nullptr) return;
        // The class is used again in TearDownTestSuite, so it is held by a global reference, which
        // no popped local frame can end.
        states = static_cast<jclass>(env->NewGlobalRef(env->FindClass("qvtest/ThreadStates")));
        env->CallStaticVoidMethod(states, env->GetStaticMethodID(states, "start", "()V"));
        ready = env->CallStaticBooleanMethod(states, env->GetStaticMethodID(states, "awaitStates", "(J)Z"),
                                             static_cast<jlong>(20000)) == JNI_TRUE;
        // ExceptionDescribe prints the pending exception and also clears it, which has to happen
        // before further JNI calls. Whatever awaitStates returned no longer counts then.
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            ready = false;
        }
    }
    static void TearDownTestSuite() {
        // The shared agent stays to the process's end (the threads' records point at it), its
        // log directory does not.
        std::error_code error;
        std::filesystem::remove_all(sharedAgent().directory(), error);
        JNIEnv* env = EmbeddedJvm::env();
        if (env == nullptr || states == nullptr) return;
        env->CallStaticVoidMethod(states, env->GetStaticMethodID(states, "stop", "()V"));
        // An exception thrown by stop would otherwise stay pending on this thread and disturb the
        // JNI calls of the next suite.
        env->ExceptionClear();
    }
    // A failed ASSERT here keeps the test body from running, so the bodies may use env and the
    // fixture threads without checking them again.
    void SetUp() override {
        env = EmbeddedJvm::env();
        ASSERT_NE(nullptr, env) << EmbeddedJvm::error();
        ASSERT_TRUE(ready) << "the fixture threads did not reach their states";
    }

    // The fixture thread named name (a local reference), null when there is none.
    jthread threadNamed(jvmtiEnv* jvmti, const std::string& name) {
        // GetAllThreads hands over an array to deallocate and one local reference per thread. The
        // loop gives back each reference except the match, which passes to the caller.
        jint count = 0;
        jthread* threads = nullptr;
        if (jvmti->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return nullptr;
        jthread found = nullptr;
        for (jint i = 0; i < count; ++i) {
            jvmtiThreadInfo info{};
            // Once a match is found the short circuit skips GetThreadInfo, so the name and the two
            // references are released only in the branch that received them.
            if (found == nullptr && jvmti->GetThreadInfo(threads[i], &info) == JVMTI_ERROR_NONE) {
                if (name == info.name) found = threads[i];
                jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
                env->DeleteLocalRef(info.thread_group);
                env->DeleteLocalRef(info.context_class_loader);
            }
            if (threads[i] != found) env->DeleteLocalRef(threads[i]);
        }
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
        return found;
    }
    // The result is the raw JVMTI bit set, or -1 when the thread isn't found. As -1 has every bit
    // set, a check that the suspended bit is clear fails for a missing thread instead of passing
    // unnoticed.
    jint stateOf(jvmtiEnv* jvmti, const std::string& name) {
        jthread thread = threadNamed(jvmti, name);
        jint state = -1;
        if (thread != nullptr) jvmti->GetThreadState(thread, &state);
        env->DeleteLocalRef(thread);
        return state;
    }

    static jclass states;
    static bool ready;
    JNIEnv* env = nullptr;
    // One agent for the program: the thread records the dumps leave in the threads' storage
    // point at it.
    testsupport::TestJavaAgent& agent = sharedAgent();

private:
    static testsupport::TestJavaAgent& sharedAgent() {
        // The lambda runs once, on first use, and sets the virtual machine before anyone sees the
        // agent. Only a pointer is static, so no destructor runs at exit and the records' pointers
        // to the agent stay valid.
        static testsupport::TestJavaAgent* const instance = [] {
            auto* made = new testsupport::TestJavaAgent();
            made->setJavaVM(EmbeddedJvm::vm());
            return made;
        }();
        return *instance;
    }
};

jclass JvmtiThreadDumpTest::states = nullptr;
// False until awaitStates has succeeded, so a suite setup that ends early counts as not ready.
bool JvmtiThreadDumpTest::ready = false;

// One thread's records as the stand-in decoded them.
struct DumpedThread {
    std::string info;
    std::string header;
    // Kept in order of arrival, innermost call first: index 0 is the method the thread was in.
    std::vector<std::string> frames;
};

TEST_F(JvmtiThreadDumpTest, DumpCarriesStatesStacksAndNativeFrames) {
    jvmtiEnv* jvmti = environment(true);
    ASSERT_NE(nullptr, jvmti);
    CollectorStandIn standIn;
    testsupport::ChannelAgent channelAgent(testsupport::OptionList{
        {"collector", "127.0.0.1:" + std::to_string(standIn.port())}, {"agentname", "x"}, {"sotimeout", "10"}});
    testsupport::TestInstrumentationChannel instrumentation(channelAgent);
    channelAgent.setInstrumentationChannel(&instrumentation);
    JvmtiThread thread(&agent, jvmti);
    {
        ThreadDumpClient client(&channelAgent, &channelAgent.configuration());
        ASSERT_TRUE(standIn.ready() && instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0 &&
                    client.connect(agent::Client::REASON_FIRST_CONNECT) == 0)
            << standIn.output();
        // This thread has no Java caller whose return would free local references, so the frame
        // releases those the dump creates. 16 is the guaranteed capacity, not a limit.
        ASSERT_EQ(0, env->PushLocalFrame(16));
        agent::thread::ThreadDump::write(channelAgent, env, client, &thread, false);
        env->PopLocalFrame(nullptr);
    }
    // Five fixture threads and the calling main thread make at least six.
    EXPECT_GT(thread.getThreadCount(), 5) << "the live threads while nothing is collected";
    ASSERT_TRUE(standIn.waitFor(15, [](const CollectorStandIn& s) {
        const std::vector<std::string> records = s.frames("threadRecord");
        return !records.empty() && field(records.back(), "record") == "\"dumpEnd\"";
    })) << standIn.record();
    EXPECT_TRUE(standIn.frames("error").empty()) << standIn.record();

    std::map<std::string, DumpedThread> threads;
    // Headers and frames carry no thread name and belong to the latest threadInfo record. The
    // pointer stays valid while threads are added, because a std::map never moves its elements.
    DumpedThread* currentThread = nullptr;
    for (const std::string& record : standIn.frames("threadRecord")) {
        const std::string kind = field(record, "record");
        if (kind == "\"threadInfo\"") {
            currentThread = &threads[field(record, "name")];
            currentThread->info = record;
        } else if (kind == "\"stackTraceHeader\"" && currentThread != nullptr) {
            currentThread->header = record;
            // The same id stands in "number" of the info record and in "second" of the header,
            // which proves that the two records belong together.
            EXPECT_EQ(field(currentThread->info, "number"), field(record, "second")) << "the thread's object id";
        } else if (kind == "\"stackFrame\"" && currentThread != nullptr) {
            currentThread->frames.push_back(record);
        }
    }
    struct Row {
        const char* name;
        const char* state;
        const char* method;  // a ThreadStates frame the stack holds
    };
    // The expected states are dump codes: 2 runnable, 3 blocked on a monitor, 4 waiting without a
    // limit, 5 waiting with a timeout or sleeping. Names and methods are written with quotes
    // because field() returns them that way.
    for (const Row& row : {Row{"\"qv-sleeper\"", "5", "\"run\""}, Row{"\"qv-waiter\"", "4", "\"run\""},
                           Row{"\"qv-blocked\"", "3", "\"run\""}, Row{"\"qv-owner\"", "5", "\"run\""},
                           Row{"\"qv-runner\"", "2", "\"compute\""}}) {
        SCOPED_TRACE(row.name);
        // The count is checked before the lookup, since operator[] would insert an empty entry for
        // a missing thread.
        ASSERT_EQ(1u, threads.count(row.name)) << standIn.record();
        const DumpedThread& dumped = threads[row.name];
        EXPECT_EQ(row.state, field(dumped.info, "state"));
        EXPECT_EQ("\"main\"", field(dumped.info, "group"));
        EXPECT_NE("-1", field(dumped.info, "cpuTime"));
        // 5 is Java's normal priority, which a thread has unless it is given or inherits another.
        EXPECT_EQ("5", field(dumped.info, "secondValue")) << "the priority";
        // The header announces the number of frames, so a lost or surplus frame record shows up
        // here.
        EXPECT_EQ(std::to_string(dumped.frames.size()), field(dumped.header, "first"));
        bool fixtureFrame = false;
        for (const std::string& frame : dumped.frames) {
            if (field(frame, "source") == "\"ThreadStates.java\"" && field(frame, "method") == row.method) {
                fixtureFrame = true;
                EXPECT_GT(std::stoi(field(frame, "line")), 0) << frame;
            }
            if (field(frame, "method") == "\"sleep\"") {
                EXPECT_EQ("-1", field(frame, "line")) << "a native frame";
            }
        }
        EXPECT_TRUE(fixtureFrame);
    }
    // Class names arrive as JVM signatures. at(0) throws on an empty stack, which fails the test
    // instead of reading past the vector.
    EXPECT_EQ("\"Ljava/lang/Thread;\"", field(threads["\"qv-sleeper\""].frames.at(0), "className"));
    EXPECT_EQ("\"sleep\"", field(threads["\"qv-sleeper\""].frames.at(0), "method"));
    // Every collected thread has a record now, and none stayed suspended.
    EXPECT_EQ(0, stateOf(jvmti, "qv-runner") & JVMTI_THREAD_STATE_SUSPENDED);
    jthread runner = threadNamed(jvmti, "qv-runner");
    void* stored = nullptr;
    // This must be the environment the dump used: another one would return null for the same
    // thread.
    ASSERT_EQ(JVMTI_ERROR_NONE, jvmti->GetThreadLocalStorage(runner, &stored));
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ("qv-runner", std::string(static_cast<JvmtiThreadData*>(stored)->getThreadName().c_str()));
    EXPECT_EQ("main", std::string(static_cast<JvmtiThreadData*>(stored)->getThreadGroupName().c_str()));
    env->DeleteLocalRef(runner);
}

// Suspension through JVMTI, and through the library's functions when the environment lacks the
// capability; the calling thread always runs on, and resuming leaves nothing suspended.
TEST_F(JvmtiThreadDumpTest, SuspendsTheOtherThreadsThroughJvmtiOrTheLibrary) {
    // Both lookups are checked first because the second round, without the suspend capability,
    // depends on them.
    ASSERT_NE(nullptr, JvmtiThreadSuspender::librarySuspend()) << "JVM_SuspendThread in libjvm.so";
    ASSERT_NE(nullptr, JvmtiThreadSuspender::libraryResume());
    for (bool capability : {true, false}) {
        SCOPED_TRACE(capability ? "SuspendThread" : "JVM_SuspendThread");
        jvmtiEnv* jvmti = environment(capability);
        ASSERT_NE(nullptr, jvmti);
        ASSERT_EQ(0, env->PushLocalFrame(16));
        {
            // Until resumeAll the other Java threads stand still, so nothing in this block may
            // wait for one of them.
            JvmtiThreadSuspender suspender(&agent, jvmti, true);
            suspender.suspendAll(&JvmtiThreadSuspender::suspensionFilter);
            // The five fixture threads alone account for the lower bound; the virtual machine's
            // own threads may raise it.
            EXPECT_GE(suspender.getState(), 5);
            for (const char* name : {"qv-runner", "qv-sleeper", "qv-blocked"}) {
                // Suspension is a bit added to the thread's state, so it can be read on a sleeping
                // or blocked thread as well as on a running one.
                EXPECT_NE(0, stateOf(jvmti, name) & JVMTI_THREAD_STATE_SUSPENDED) << name;
            }
            EXPECT_EQ(0, stateOf(jvmti, "main") & JVMTI_THREAD_STATE_SUSPENDED);
            // The repeated call must not add a second level of suspension: the single resumeAll
            // below has to release everything.
            suspender.suspendAll(&JvmtiThreadSuspender::suspensionFilter);  // nothing while held
            suspender.resumeAll();
            EXPECT_EQ(JvmtiThreadSuspender::NOT_SUSPENDED, suspender.getState());
            EXPECT_EQ(0, stateOf(jvmti, "qv-runner") & JVMTI_THREAD_STATE_SUSPENDED);
        }
        {
            // Left suspended, the destructor resumes; with the flag off nothing is suspended.
            JvmtiThreadSuspender suspender(&agent, jvmti, true);
            suspender.suspendAll(&JvmtiThreadSuspender::suspensionFilter);
        }
        // Checked after the closing brace, because the destructor is what resumes here.
        EXPECT_EQ(0, stateOf(jvmti, "qv-runner") & JVMTI_THREAD_STATE_SUSPENDED);
        JvmtiThreadSuspender off(&agent, jvmti, false);
        off.suspendAll(&JvmtiThreadSuspender::suspensionFilter);
        EXPECT_EQ(0, off.getState());
        EXPECT_EQ(0, stateOf(jvmti, "qv-runner") & JVMTI_THREAD_STATE_SUSPENDED);
        env->PopLocalFrame(nullptr);
    }
}

}  // namespace
