// The Java agent for virtual machines that offer JVMTI: what happens between the virtual machine
// loading the agent library (Agent_OnLoad, or Agent_OnAttach for a late attach) and the agent
// really running, and the start decision over the VMStart, VMInit and ThreadStart events.
//
// There is at most one instance per process: the constructor publishes it (instance), before any
// callback is registered; the destructor clears it. The agent object lives until the process
// ends.
//
// Threads: the load runs on the virtual machine's loading thread (the attach listener for a late
// attach) before any callback; VMStart, VMInit and VMDeath arrive on the virtual machine's
// threads, ThreadStart on each new thread. The start itself is serialised by the Java agent's
// "ShutdownMutex". Every callback catches what it raises.
#pragma once

#include <apr_thread_proc.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "technology/java/ClassRedefiner.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiUtil.h"
#include "util/AprThread.h"
#include "util/Bitset.h"
#include "util/ReadWriteLock.h"

namespace technology::shared::thread {
class Sampling;
}

namespace technology::java::jvmti {

class JvmtiLoadedClasses;

namespace thread {
class JvmtiSamplingImpl;
class JvmtiThread;
}  // namespace thread

class JvmtiAgent : public technology::java::JavaAgent, public technology::java::ClassRedefiner {
public:
    // Instrumentation-disabled reason for a JVMTI major version of 9 or more.
    static constexpr int32_t REASON_UNSUPPORTED_JAVA_VERSION = 17;
    // The agent-starter thread's attach attempts and the pause between them.
    static constexpr int ATTACH_ATTEMPTS = 11;
    static constexpr int64_t ATTACH_RETRY_MICROS = 100000;

    JvmtiAgent();
    ~JvmtiAgent() override;

    // The process's JVMTI agent; null before the first load.
    static JvmtiAgent* getInstance() { return instance_.load(std::memory_order_acquire); }
    // The instance's log, or null: the log of the callbacks' guards.
    static util::Log* instanceLog() {
        JvmtiAgent* agent = getInstance();
        return agent != nullptr ? agent->getLog() : nullptr;
    }

    // The exports' bodies. Load: 0 or -1 (0 at once when an agent exists). Attach: the load with
    // -1 for an existing agent, then the three early events replayed; 0, -1 or GetEnv's error.
    // Unload: joins the agent-starter thread.
    static jint onLoad(JavaVM* vm, const char* options);
    static jint onAttach(JavaVM* vm, const char* options);
    static void onUnload();

    // Creates the joinable "qvagentstarter" thread that attaches itself (at most 11 attempts,
    // 100 ms apart) and starts the agent; throws util::AprException when it cannot be made.
    void agentStarter();

    // The callbacks of the start decision and the shut-down.
    static void JNICALL VMStart(jvmtiEnv* jvmti, JNIEnv* env);
    static void JNICALL VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
    static void JNICALL ThreadStart(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
    static void JNICALL VMDeath(jvmtiEnv* jvmti, JNIEnv* env);

    // Every class the virtual machine loads, redefines or retransforms passes here before it is
    // defined (JvmtiClassFileLoadHook.cpp).
    static void JNICALL ClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                          const char* name, jobject protectionDomain, jint classDataLength,
                                          const unsigned char* classData, jint* newClassDataLength,
                                          unsigned char** newClassData);
    // True when the class has no tag or its tag is one of redefinedClassTags; throws JvmtiError
    // "Error getting tag".
    bool isRedefinedClass(jclass klass);
    // Tags of classes whose redefinition already carries instrumented bytes.
    void addRedefinedClassTag(jlong tag);
    void removeRedefinedClassTag(jlong tag);

    // What the class-file load hook uses (JvmtiClassFileLoadHook.cpp). The two classes whose
    // failure disables instrumentation.
    static constexpr const char* CRITICAL_CLASS_LOADER = "java/lang/ClassLoader";
    static constexpr const char* CRITICAL_CLASS_LOOKUP = "java/lang/invoke/MethodHandles$Lookup";
    static bool isCriticalClass(const char* name);
    // In the live phase, the parsed class's superclass and interfaces loaded (not initialised)
    // through Class.forName in loader, except the preloadSkipClasses and the agent's own
    // classes. Failures are logged; never throws.
    void preloadDependencies(JNIEnv* env, const ByteCodeParser& parsed, jobject loader);
    // "null" for no loader, else "<class>@<hash code> > <parent's description>".
    util::String describeClassLoader(JNIEnv* env, jobject loader);
    bool isPreloadSkipClass(const util::String& name) const { return preloadSkipClasses_.count(name.c_str()) != 0; }

    // Hot sensor placement's redefinition (JvmtiRedefinition.cpp, over JniAgent): the
    // capability, the batches, the marks of the classes being redefined, loaders by id.
    jvmtiError ensureRedefineCapability();
    int32_t redefineClassBatch(JNIEnv* env, RedefinitionBatch& batch, int32_t start, int32_t count) override;
    void markRedefinedClass(jclass klass) override;
    void clearRedefinedClasses() override;
    jobject getClassLoaderForId(int32_t loaderId) override;

    // The thread's data is deleted at its end (JvmtiThreadCallbacks.cpp).
    static void JNICALL ThreadEnd(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);

    // A local reference to the method's declaring class, or null when that class was unloaded;
    // throws JvmtiError "Could not get method declaring class" (JvmtiMethodClassMap.cpp).
    jclass getMethodDeclaringClass(JNIEnv* env, jmethodID method);

    // Capability and event negotiation with the collector, the callback table
    // (JvmtiNegotiation.cpp); the callbacks of class bookkeeping, collections, exceptions, data
    // dumps and resource exhaustion (JvmtiCallbacks.cpp) and the method-to-class map
    // (JvmtiMethodClassMap.cpp).
    // 0; 20014 when the potential or current capabilities cannot be read; or the status of a
    // connection error of the exchange (nothing added then).
    int32_t negotiateCapabilities();
    // 0; -1 when the callbacks cannot be set (nothing enabled); or the status of a connection
    // error of the exchange (no callback registered when the allowed set was not received).
    int32_t negotiateEvents();
    static void JNICALL ClassLoad(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);
    static void JNICALL ClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);
    static void JNICALL ObjectFree(jvmtiEnv* jvmti, jlong tag);
    static void JNICALL GarbageCollectionStart(jvmtiEnv* jvmti);
    static void JNICALL GarbageCollectionFinish(jvmtiEnv* jvmti);
    static void JNICALL Exception(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                                  jobject exception, jmethodID catchMethod, jlocation catchLocation);
    static void JNICALL DataDumpRequest(jvmtiEnv* jvmti);
    static void JNICALL ResourceExhausted(jvmtiEnv* jvmti, JNIEnv* env, jint flags, const void* reserved,
                                          const char* description);
    // Drops the map entries whose class was collected; false when the thread has no JNI
    // environment.
    bool cleanupMethods() override;
    // The method ids of the loaded agent classes become agent method ids.
    void registerAgentClassMethods();
    // A capture that holds the map as a reader for its whole run (the sampler): the lookups of
    // getMethodDeclaringClass on that thread meanwhile do not take the read lock again.
    class MethodClassMapReadHold {
    public:
        explicit MethodClassMapReadHold(JvmtiAgent* agent);
        ~MethodClassMapReadHold();
        MethodClassMapReadHold(const MethodClassMapReadHold&) = delete;
        MethodClassMapReadHold& operator=(const MethodClassMapReadHold&) = delete;

    private:
        JvmtiAgent* agent_;
    };
    // The collector's answers; null before the negotiation received (or defaulted) them.
    const jvmtiCapabilities* getAllowedCapabilities() const { return allowedCapabilities_.get(); }
    const util::Bitset* getAllowedEvents() const { return allowedEvents_.get(); }
    size_t getMethodClassMapSize();

    // Heap dumps, forced collection and the instrumentation switch (JvmtiOperations.cpp).
    // Each dump runs on the calling thread (attached to the virtual machine) under the write
    // lock of "AgentThreadLock"; failures are logged, never thrown.
    void createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t captureValues) override;
    void createSimpleMemoryDump(bool runGarbageCollection) override;
    bool runGarbageCollector() override;
    // Refused (logged) once instrumentation is disabled; otherwise the Java agent's switch, then
    // the recovery information is cleared.
    void setInstrumentationEnabled(int32_t state) override;

    jvmtiEnv* getJvmti() const { return jvmti_; }
    JvmtiLoadedClasses* getJvmtiLoadedClasses() const { return jvmtiLoadedClasses_; }
    ReportedMessageIds& getReportedMessageIds() { return reportedMessageIds_; }

    // The vendor texts the start decision compares with; tests replace the virtual machine's.
    void setVendorOverride(const char* vendor) { vendorOverride_ = vendor != nullptr ? vendor : ""; }

    // Thread data, thread dumps and sampling (JvmtiThreadCallbacks.cpp, JvmtiSamplingOperations.cpp).

    // The sampler and its JVMTI side, made on the first call; then the sampling thread is
    // started (a failure to start it is logged).
    void startSampling() override;
    void stopSampling() override;
    // The calling thread's frames for a stack-trace record: the count, then per frame the
    // sampler's method index and the line, as varints; the count 0 alone after the shut-down
    // began, while the sampler is not active, or after a failure. The event buffer's
    // BufferOverflowException goes to the caller.
    void addStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxDepth,
                       int32_t skipCount) override;
    JavaStackTrace& createStackTrace(JavaStackTrace& frames, JNIEnv* env, int32_t maxDepth, bool skipAgentFrames,
                                     int32_t skipCount) override;
    // Sets the marked flag of the thread's data under the write lock of "AgentThreadLock";
    // nothing for a thread without data.
    void markThreadData(jthread thread);
    // Null before the first startSampling.
    thread::JvmtiSamplingImpl* getSamplingImplementation() const { return samplingImplementation_.get(); }
    thread::JvmtiThread* getJvmtiThread() const { return jvmtiThread_.get(); }
    // Seam for tests and benchmarks that embed a virtual machine: the environment the load
    // would store.
    void setJvmtiForTests(jvmtiEnv* jvmti) {
        jvmti_ = jvmti;
        setJvmtiEnvironment(jvmti);
    }

private:
    // The load sequence; alreadyLoaded is what an existing agent gives.
    static jint load(JavaVM* vm, const char* options, jint alreadyLoaded);
    jint loadSteps(JavaVM* vm, const char* options);
    // The bootstrap class loader's search path extended by the agent classes' directory.
    void setupBootstrapClassLoader();
    // "java.vm.vendor" as the start decision reads it (the override when set).
    util::String startVendor(JNIEnv* env);
    // startAgent on env's thread. A JNI exception is logged at severe: as "Could not start Agent."
    // and the caught-exception line, or with oneLine both in one line.
    void startOn(JNIEnv* env, bool oneLine = false);
    void runAgentStarter();
    // The agent-starter thread's body: runAgentStarter in the guard.
    void agentStarterBody();
    bool debug() const;

    static std::atomic<JvmtiAgent*> instance_;

    ReportedMessageIds reportedMessageIds_;
    jvmtiEnv* jvmti_ = nullptr;
    JvmtiLoadedClasses* jvmtiLoadedClasses_ = nullptr;  // owned by the shared agent
    // The thread whose start starts the agent (a JNI global reference): set, compared and deleted
    // under startThreadLock_, read without it only to skip the lock once it is gone.
    std::mutex startThreadLock_;
    std::atomic<jobject> startThreadRef_{nullptr};
    util::FunctionRunnable agentStarterRunnable_{[this](apr_thread_t*) { agentStarterBody(); }};
    std::unique_ptr<util::AprThread> agentStarterThread_;
    util::String vendorOverride_;
    std::mutex redefinedClassTagsMutex_;
    std::set<jlong> redefinedClassTags_;

    // Negotiation, callbacks and the method-to-class map.
    bool noConnection() const { return getInstrumentationState() == 1; }
    // The instrumentation client to negotiate with; null without a connection.
    JavaInstrumentorClient* negotiationClient() const;
    bool instrumentationDisabled() const { return getInstrumentationState() != 0; }
    void dumpLoadedClassesInformation();
    void dumpClassInformation(jvmtiEnv* jvmti);
    void putPreparedClass(JNIEnv* env, jclass klass);
    std::unique_ptr<jvmtiCapabilities> allowedCapabilities_;
    std::unique_ptr<util::Bitset> allowedEvents_;
    std::unordered_map<jmethodID, jweak> methodClassMap_;
    util::ReadWriteLock methodClassMapLock_;
    std::atomic<int64_t> lastExhaustionHandled_{-1};
    std::atomic<int64_t> lastHeapExhaustion_{-1};
    std::atomic<uint32_t> exhaustionCount_{0};

    // The class-file load hook's state (JvmtiClassFileLoadHook.cpp).
    static std::set<std::string> makePreloadSkipClasses();
    // The hook's body; the callback guards it.
    void classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader, const char* name,
                           jint classDataLength, const unsigned char* classData, jint* newClassDataLength,
                           unsigned char** newClassData);
    void skipNotConnected(const char* name);

    // Classes that loaded untransformed because the instrumentor channel did not answer: by
    // name, the weak references of their loaders (null for the bootstrap loader). Recorded on
    // the loading threads, at most MAX_UNANSWERED; retransformed once the channel answers again
    // (where the virtual machine lets this agent retransform classes).
    static constexpr size_t MAX_UNANSWERED = 100000;
    void recordUnanswered(JNIEnv* env, jobject loader, const util::String& className);
    // The answered hook ("instrumentor" thread): starts a "qvretransformer" for the recorded
    // classes unless one runs (that one runs again at its end).
    void retransformUnanswered();
    // On the retransformer thread: true (and the record gone) when klass was recorded.
    bool takeUnanswered(JNIEnv* env, jclass klass);
    bool canRetransform();
    std::mutex unansweredMutex_;
    std::unordered_map<std::string, std::vector<jweak>> unanswered_;
    size_t unansweredCount_ = 0;
    std::atomic<bool> unansweredOverflowLogged_{false};
    std::atomic<int> retransformCapability_{-1};  // -1 not yet read
    std::atomic<bool> retransformRunning_{false};
    std::atomic<bool> retransformAgain_{false};
    void preload(JNIEnv* env, const util::String& dependency, const util::String& className, jobject loader,
                 const char* debugFormat);
    util::String describeClassLoader(JNIEnv* env, jobject loader, int depth);
    const std::set<std::string> preloadSkipClasses_ = makePreloadSkipClasses();
    std::atomic<bool> excludePatternsLogged_{false};

    // A heap dump of either kind (JvmtiOperations.cpp).
    template <typename Dump>
    void runHeapDump(const char* outOfMemoryText, bool runGarbageCollection, bool captureStrings, bool captureValues);

    // Thread dumps and sampling; the sampler goes before its JVMTI side.
    // The thread's data at its start event, under the read lock of "AgentThreadLock"
    // (JvmtiThreadCallbacks.cpp).
    void createThreadData(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
    std::unique_ptr<thread::JvmtiThread> jvmtiThread_;
    std::unique_ptr<thread::JvmtiSamplingImpl> samplingImplementation_;
    std::unique_ptr<technology::shared::thread::Sampling> sampling_;
};

}  // namespace technology::java::jvmti
