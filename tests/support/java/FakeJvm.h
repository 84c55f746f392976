// A virtual machine of our own for the Java agent's threaded parts under ThreadSanitizer, which
// cannot run a real JVM: a JavaVM, one JVMTI environment and a JNIEnv per attached thread, over
// function tables filled from the JDK's jvmti.h and jni.h. It answers the calls the agent makes
// (thread-local storage, tags, threads and their stacks, suspension, system properties, class
// signatures, capabilities and event callbacks, global references, strings and byte arrays);
// every other JVMTI slot returns JVMTI_ERROR_NOT_AVAILABLE and is recorded (unavailable()), and
// every other JNI slot aborts with its name. Java calls (Call*Method*) answer zero or null; class
// and member lookups always succeed.
//
// Threads play the JVM's: JavaThread attaches a new thread, delivers ThreadStart, runs a body and
// delivers ThreadEnd before it detaches, as a JVM does for every Java thread (threads attached
// through the invocation interface start and end the same way). A thread whose end event is
// under way is no longer listed (GetAllThreads, GetAllStackTraces), so a dump never meets a
// thread after its end event. GarbageCollectionStart and Finish come from any thread, attached
// or not, as from a JVM's collection threads. Events go to the
// callbacks the agent set, only while the agent has enabled them.
//
// One machine at a time (the tables carry no context). Every call may come from any thread: the
// machine's state has its own mutex, which is never held while an agent callback runs.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"

namespace testsupport {

class FakeJvm {
public:
    // JVMTI 1.2 by default: the agent treats it as a supported machine.
    static constexpr jint DEFAULT_JVMTI_VERSION = 0x30010200;

    FakeJvm();
    ~FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JavaVM* vm() { return &vm_; }
    jvmtiEnv* jvmti() { return &jvmti_; }

    // Scripting, before the agent uses them.
    void setSystemProperty(const std::string& name, const std::string& value);
    void setPhase(jvmtiPhase phase);
    void setJvmtiVersion(jint version) { version_ = version; }
    // GetThreadLocalStorage that finds a live thread without a value waits this long before it
    // answers (0: not at all), as a loaded machine may.
    void setEmptyStoragePause(std::chrono::microseconds pause) { emptyStoragePause_ = pause.count(); }

    // The calling thread as a Java thread named name (its env; the same env when attached already).
    JNIEnv* attach(const std::string& name);
    void detach();
    // The calling thread's env, null when not attached.
    static JNIEnv* currentEnv();
    // The thread object of an env (a local reference that stays valid).
    jthread threadOf(JNIEnv* env);
    // The methods on the thread's stack, innermost first (a new method each name).
    void setFrames(JNIEnv* env, const std::vector<std::string>& methods);

    // A Java thread: attached and announced (ThreadStart) on its own thread, then body(env), then
    // ThreadEnd and the detach. join() waits for the end; the destructor joins.
    class JavaThread {
    public:
        JavaThread(FakeJvm& jvm, std::string name, std::function<void(JNIEnv*)> body);
        ~JavaThread();
        JavaThread(const JavaThread&) = delete;
        JavaThread& operator=(const JavaThread&) = delete;
        void join();

    private:
        std::thread thread_;
    };

    // Events to the agent's callbacks on the calling thread (false when the callback is unset or
    // the event is not enabled).
    bool sendVmStart(JNIEnv* env);
    bool sendVmInit(JNIEnv* env);
    bool sendThreadStart(JNIEnv* env);
    bool sendThreadEnd(JNIEnv* env);
    bool sendGarbageCollectionStart();
    bool sendGarbageCollectionFinish();
    // The class-file load hook for a class file: the bytes the agent answered (empty when it left
    // the class unchanged); the agent's allocation goes back through Deallocate.
    struct HookResult {
        bool delivered = false;
        std::string newBytes;
    };
    HookResult sendClassFileLoadHook(JNIEnv* env, const std::string& name, const std::string& classFile,
                                     jobject loader = nullptr);
    // A class loaded as a JVM loads one: the class-file load hook, then the class is defined
    // (listed by GetLoadedClasses with the bytes it was defined from), then ClassLoad and
    // ClassPrepare; the class in klass.
    HookResult loadClass(JNIEnv* env, const std::string& name, const std::string& classFile, jclass* klass);
    bool isEnabled(jvmtiEvent event) const;

    // What the machine saw.
    // JVMTI slots called that the machine does not offer, by name.
    std::vector<std::string> unavailable() const;
    // Global references made and not deleted; deletions of references never made.
    int liveGlobalReferences() const;
    int liveThreadGlobalReferences() const;
    std::vector<std::string> referenceErrors() const;
    // Threads whose thread-local storage is set, and the value for a thread.
    int threadsWithLocalStorage() const;
    void* threadLocalStorage(JNIEnv* env) const;
    // JVMTI memory allocated and not deallocated.
    int liveAllocations() const;
    int suspendedThreads() const;
    // Calls of interest, in order: "RetransformClasses <n>", "SuspendThread", "SuspendThreadList <n>",
    // "ResumeThreadList <n>", "ForceGarbageCollection", "AddToBootstrapClassLoaderSearch <path>".
    std::vector<std::string> calls() const;

    // The names of the threads the machine lists as live.
    std::vector<std::string> liveThreadNames() const;
    bool hasLiveThread(const std::string& name) const;
    // Stack captures so far (GetAllStackTraces and GetThreadListStackTraces calls).
    int stackCaptures() const { return stackCaptures_.load(); }

    // A loaded class of the machine ("pkg/Name", made once per name), listed by
    // GetLoadedClasses; RetransformClasses passes its class file (when given) through the
    // class-file load hook as a class being redefined, on the calling thread.
    jclass defineLoadedClass(const std::string& name, jboolean modifiable = JNI_TRUE,
                             const std::string& classFile = "");
    jlong tagOf(jclass klass) const;
    int loadedClassCount() const;

    struct Object;
    struct Method;
    struct Env;

private:
    friend struct Tables;
    static FakeJvm* current();
    Object* make(int kind, const std::string& text);
    Object* classNamed(const std::string& name);
    Method* method(Object* klass, const std::string& name, const std::string& signature);
    void record(const std::string& call);
    HookResult passThroughHook(JNIEnv* env, jclass redefined, const std::string& name, const std::string& classFile,
                               jobject loader);
    // The thread leaves the lists of live threads (a thread whose end event is under way).
    void unlist(Object* thread);
    template <typename Call>
    bool deliver(jvmtiEvent event, Call call);

    JavaVM vm_{};
    JNIInvokeInterface_ invoke_{};
    _jvmtiEnv jvmti_{};
    jvmtiInterface_1_ jvmtiTable_{};
    JNINativeInterface_ jniTable_{};
    std::atomic<jint> version_{DEFAULT_JVMTI_VERSION};
    std::atomic<int64_t> emptyStoragePause_{0};
    std::atomic<int> stackCaptures_{0};

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Object>> objects_;
    std::deque<std::unique_ptr<Method>> methods_;
    std::deque<std::unique_ptr<Env>> envs_;
    std::map<std::string, Object*> classes_;
    std::vector<Object*> loadedClasses_;
    std::map<std::string, std::string> properties_;
    jvmtiPhase phase_ = JVMTI_PHASE_LIVE;
    jvmtiEventCallbacks callbacks_{};
    std::set<jvmtiEvent> enabled_;
    jvmtiCapabilities capabilities_{};
    std::vector<std::string> unavailable_;
    std::multiset<Object*> globals_;
    std::vector<std::string> referenceErrors_;
    std::set<void*> allocations_;
    std::vector<Object*> threads_;  // live ones
    std::vector<std::string> calls_;
    Object* threadGroup_ = nullptr;
};

}  // namespace testsupport
