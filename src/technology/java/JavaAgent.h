// The common part of the Java agents (JVMTI and JVMPI): a shared agent of technology type 1 that
// holds everything that does not depend on the profiling interface: the Java configuration, the
// registration with the collector, the Java-side agent classes (defined in the virtual machine,
// their natives registered, BootstrapAgent's fields set, options and flags published), the
// controller and the event sender with their providers, the class exclusions and the class
// transformation call, and the ordered shut-down.
//
// There is at most one Java agent in a process: the constructor makes it the current Java agent
// (getCurrent), the destructor clears that pointer. The natives and the interface agents' callbacks
// reach the agent through it.
//
// Threads: the interface agent drives start-up on its loading thread (initConfiguration,
// checkJvmVersion, registerWithCollector, defineAgentClasses, startAgent); startAgent and
// shutdown are serialised by "ShutdownMutex" and shutdown runs once. isExcluded and
// setExclusions take "excludeLock", the agent method ids "agentMethodIdsLock"; transformClass
// runs on any class-loading thread. The out-of-memory counter is changed by any thread that
// builds a JniException from an OutOfMemoryError and read and reset by the instrumentation
// client's ping. The class counters are plain integers (see the interface agents).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "technology/java/JavaAgentAccess.h"
#include "technology/java/JniCache.h"
#include "technology/java/JavaNatives.h"
#include "technology/java/JavaStackFrame.h"
#include "technology/shared/SharedAgent.h"
#include "util/Bin.h"
#include "util/HashMap.h"
#include "util/HashSet.h"
#include "util/String.h"

namespace util {
class Properties;
class Mutex;
class NonReentrantAtomicLock;
class ReadWriteLock;
}  // namespace util

namespace agent {
class DebugFlags;
namespace communication {
class EventBuffer;
class MetricBrowseClient;
}
}  // namespace agent

namespace technology::shared {
class ClassInfo;
namespace event {
class RuntimeSuspensionStatisticsEventProvider;
}
}  // namespace technology::shared

namespace technology::java {

class ByteCodeParser;
class JavaConfiguration;
class JavaHeap;
class JavaInstrumentorClient;

namespace shared {
class ClassUnloadCleanupTask;
class DeadManSwitchTask;
class MetricsTask;
}  // namespace shared

class JavaAgent : public technology::shared::SharedAgent, public JavaAgentAccess {
public:
    static constexpr const char* AGENT_OPTIONS_CLASS = "com/quorvanel/diagnostics/agent/AgentOptions";
    static constexpr const char* DEBUG_FLAGS_CLASS = "com/quorvanel/diagnostics/agent/DebugFlags";
    static constexpr const char* BOOTSTRAP_AGENT_CLASS = "com/quorvanel/diagnostics/agent/BootstrapAgent";
    static constexpr const char* AGENT_CLASS = "com/quorvanel/diagnostics/agent/Agent";
    static constexpr const char* INTROSPECTION_CLASS = "com/quorvanel/diagnostics/agent/introspection/Introspection";
    static constexpr const char* AGENT_PACKAGE = "com/quorvanel/diagnostics/agent/";
    static constexpr const char* AGENT_SIGNATURE_PREFIX = "Lcom/quorvanel/diagnostics/agent/";
    static constexpr const char* THREAD_GROUP_NAME = "quorvanel";
    static constexpr const char* DEFINE_SOURCE_NAME = "quorVanel";

    // Interface kinds.
    static constexpr int32_t INTERFACE_JVMPI = 1;
    static constexpr int32_t INTERFACE_JVMTI = 2;
    // VM generations: Java 1.4 class, Java 5 and later.
    static constexpr int32_t VM_GENERATION_14 = 1;
    static constexpr int32_t VM_GENERATION_5 = 2;
    static constexpr jint JVMTI_VERSION_CHECKED = 0x30010000;
    // Suspension reason while a thread dump runs.
    static constexpr int32_t REASON_THREAD_DUMP = 9;
    static constexpr int32_t REASON_HEAP_DUMP = 10;
    // Results of the collector's TransformClass that transformClass tells apart.
    static constexpr int32_t TRANSFORM_NOT_SENT = 11;
    static constexpr int32_t TRANSFORM_NONE = 70015;
    // Registration waits, microseconds.
    static constexpr int64_t RETRY_WAIT = 500000;
    static constexpr int64_t RETRY_WAIT_NO_CHANNEL = 5000000;
    // Heap preallocation: the largest block tried, the step down and the part given back.
    static constexpr uint64_t PREALLOCATION_START = 0x78000000;
    static constexpr uint64_t PREALLOCATION_STEP = 0x8000000;
    static constexpr uint64_t PREALLOCATION_RESERVE = 0x4000000;

    // Allocation modes of transformClass: the given function (JVMPI), JVMTI Allocate.
    static constexpr int32_t ALLOCATE_WITH_FUNCTION = 0;
    static constexpr int32_t ALLOCATE_WITH_JVMTI = 1;
    using AllocateFunction = void* (*)(unsigned int size);

    // The registration loop's clock (microseconds) and sleep; tests give their own.
    using Clock = std::function<int64_t()>;
    using Sleep = std::function<void(int64_t micros)>;

    // Technology type 1, the agent's own log. Throws as SharedAgent.
    JavaAgent();
    // Shuts down (once), then deletes the channels, the configuration and the locks.
    ~JavaAgent() override;

    // Overrides of the shared agent, in slot order.

    // The JavaEnvironment, made on the first call.
    technology::shared::Environment* getEnvironment() override;
    agent::InstrumentorClient* getInstrumentorClient() override;
    // A JavaEventSender for this agent and its configuration (null without configuration).
    agent::communication::EventSender* createEventSender() override;
    // While a heap dump runs: reason 10, else while a thread dump runs: reason 9 (either stored
    // when reason is not null) and true; otherwise the shared agent's answer.
    bool getSuspensionReason(int32_t* reason) override;
    // With the agent classes defined, Agent.instrumentationEnabled becomes false on the Java
    // side; then the base operation; last the loaded-classes registry is emptied.
    void setInstrumentationEnabled(int32_t state) override;
    // The shared agent's start-up lines for "Java", then the Java lines (options string,
    // printed options, disabled features, transformation warnings).
    void logStartupInfo(const char* options) override;
    using SharedAgent::shutdown;

    // Virtual operations added after the shared agent's.

    // A new client for the current Java agent and its configuration (not stored).
    virtual JavaInstrumentorClient* createJavaInstrumentorClient();
    // A new JavaController for this agent and its configuration (not stored).
    virtual agent::Controller* createJavaController();
    bool cleanupMethods() override { return true; }
    // The calling thread's frames for a stack-trace record (the natives' putStackTrace): here the
    // count 0 alone; the interface agents write the frames.
    virtual void addStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxDepth,
                               int32_t skipCount);
    // The calling thread's frames, top first, below the agent's own when asked and skipCount
    // more; here frames emptied.
    virtual JavaStackTrace& createStackTrace(JavaStackTrace& frames, JNIEnv* env, int32_t maxDepth,
                                             bool skipAgentFrames, int32_t skipCount);
    // Lets the Java side read its deprecated system properties: the static
    // AgentOptions.initAgentOptionsWithDeprecatedSystemProperties()V. env may be null: it is then
    // obtained for the calling thread (and stored in env). Failures are logged, never thrown.
    virtual void initAgentOptions(JNIEnv*& env);
    // Publishes one option (debugFlag false: to AgentOptions) or debug flag (true: to DebugFlags)
    // through the class's static publishAgentOption(String, String). env as above. False when
    // the call raised a Java exception or no environment could be had (logged).
    virtual bool readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag);

    // Start-up and shut-down, in the order the interface agents call them.

    // Stores kind, makes the configuration, parses the option string (null counts as empty),
    // sets up the log thresholds, the timer and the locks. 0, or -1 when the options are
    // rejected (nothing more is made then).
    int32_t initConfiguration(int32_t kind, JavaVM* vm, const char* optionString);
    // Start-up lines "Process ID", "JVM name", "JVM vendor", "JVM info" and "Platform".
    void logProcessId();
    void logJvmInfo(JNIEnv* env, jvmtiEnv* jvmti);
    void logPlatform(JNIEnv* env, jvmtiEnv* jvmti);
    // VM_GENERATION_14 or VM_GENERATION_5; throws util::UnsupportedVMVersionError.
    int32_t checkJvmVersion(JavaVM* vm);
    // The generation of a JVM of this vendor (may be null) and "java.vm.version".
    static int32_t vmGenerationOf(const char* vendor, const char* version);
    // With properties: the configured agent name decorated by the detected application server,
    // every character but letters, digits and "_-.[]" replaced by '_'.
    void applyEnvironmentAgentName(util::Properties* properties);
    // A copy of the system property through JVMTI, else through JNI; null when neither has it.
    std::unique_ptr<char[]> getSystemProperty(JNIEnv* env, jvmtiEnv* jvmti, const char* name);
    // The same through the JVMTI agent's environment.
    std::unique_ptr<char[]> getSystemProperty(JNIEnv* env, const char* name) override {
        return getSystemProperty(env, getJvmtiEnvironment(), name);
    }
    // Takes ownership of the client made by createJavaInstrumentorClient.
    void setJavaInstrumentorClient(JavaInstrumentorClient* client);
    JavaInstrumentorClient* getJavaInstrumentorClient() const { return javaInstrumentorClient_.get(); }
    // Registration on the instrumentation channel within the wait budget, then the agent
    // classes. True when both succeeded; false is logged (the caller disables instrumentation).
    bool registerWithCollector();
    // The instrumentation channel's reconnect thread.
    void startBackgroundMonitoring();
    // Under "ShutdownMutex": the Java side (with the agent classes defined), the thread group,
    // sampling, controller, event sender, and the initialized flag. Failures are logged.
    void startAgent(JNIEnv* env);
    bool startController();
    bool startEventSender();
    // Once, under "ShutdownMutex": monitoring, sampling, controller, event sender, log-off, metrics.
    void shutdown();
    bool isShutDown() const { return shutDown_.load(); }

    // The agent classes.

    // Defines the client's first list in the bootstrap loader in passes; true when all were
    // defined. The list is dropped afterwards.
    bool defineAgentClasses(JNIEnv* env);
    // One definition; the result is seen through the pending exception.
    void defineClass(JNIEnv* env, const char* name, jobject loader, const uint8_t* bytes, int32_t length);
    // One definition in loader with the failure classified and logged; never throws for it.
    void defineAgentClass(JNIEnv* env, jobject loader, const util::String& name, const uint8_t* bytes,
                          int32_t length);
    // From the agent class cache; "Agent class '%s' cannot be found" when it holds no such class.
    void defineCachedAgentClass(JNIEnv* env, jobject loader, const char* name);
    // Keeps a copy unless the name is cached already (then false and nothing changes).
    bool cacheAgentClass(const util::String& name, const util::Bin& bytes);
    // The natives of the five classes; a missing class throws std::runtime_error (logged).
    void registerNatives(JNIEnv* env);
    void setBootstrapAgentProperties(JNIEnv* env);
    void defineDebugOptions(JNIEnv* env);
    // The "quorvanel" thread group as a global reference; throws on a JNI failure.
    jobject createAgentThreadGroup(JNIEnv* env);
    jobject getAgentThreadGroup() const override { return agentThreadGroup_; }
    static bool isAgentClassName(const char* name);
    static bool isAgentClassSignature(const char* signature);
    bool areAgentClassesDefined() const override { return agentClassesDefined_.load(); }
    void setAgentClassesDefined(bool defined) { agentClassesDefined_.store(defined); }

    // Exclusion and transformation.

    // Names in internal form; interfaces may be null when count is 0.
    bool isExcluded(const util::String& name, const util::String& superclass, int32_t interfaceCount,
                    const util::String* interfaces);
    // Adds an exact internal class name (a constant: it is not copied) that is never transformed.
    void addExcludedClassName(const char* name);
    // Appends "type:pattern;..." pairs ('.' read as '/') to the configured exclusion list.
    void setExclusions(const char* text) override;
    // The configured exclusion list as (type, pattern) pairs in order, copied under the lock that
    // setExclusions appends under. Throws std::bad_alloc.
    std::vector<std::pair<util::String, util::String>> copyExclusions();
    // The collector's transformation of the parsed class. Null for an untransformed class that
    // is not recorded (shut down, not sent, an error); otherwise a new record (caller owns it)
    // and, when the collector transformed it, the new bytes allocated as mode says.
    // *unanswered (when given) tells whether the class went untransformed because the channel
    // did not answer in time. Throws std::bad_alloc when the new bytes cannot be allocated.
    technology::shared::ClassInfo* transformClass(int32_t classLoaderId, int32_t* newLength, uint8_t** newBytes,
                                                  AllocateFunction allocate, jvmtiEnv* jvmti, int32_t allocationMode,
                                                  const ByteCodeParser& parsed,
                                                  std::unique_ptr<util::ArrayList<util::String>>* additionalClasses,
                                                  int32_t* extraLength, std::unique_ptr<uint8_t[]>* extraClass,
                                                  bool* unanswered = nullptr);
    void addAgentMethodId(jmethodID method);
    bool isAgentMethodId(jmethodID method);

    // Accessors and counters.

    // The current Java agent; null when none exists.
    static JavaAgent* getCurrent();

    // The Java configuration; null until it is stored. setJavaConfiguration takes ownership (the
    // previous one is deleted) and makes it the base agent's configuration too.
    JavaConfiguration* getJavaConfiguration() const { return javaConfiguration_.get(); }
    void setJavaConfiguration(JavaConfiguration* configuration);

    // Not owned; null until the interface agent stores it at load.
    JavaVM* getJavaVM() const override { return javaVM_; }
    void setJavaVM(JavaVM* vm) { javaVM_ = vm; }
    // The JVMTI agent's environment and the JVMPI agent's CPU clock, stored by the interface
    // agent at load, before initConfiguration chooses the timer; null without.
    jvmtiEnv* getJvmtiEnvironment() const override { return jvmti_.load(); }
    void setJvmtiEnvironment(jvmtiEnv* jvmti) { jvmti_.store(jvmti); }
    JvmpiThreadCpuTime getJvmpiThreadCpuTime() const override { return jvmpiThreadCpuTime_.load(); }
    void setJvmpiThreadCpuTime(JvmpiThreadCpuTime clock) { jvmpiThreadCpuTime_.store(clock); }
    // The virtual machine is Azul's Zing: vendor "Azul Systems, Inc." and a name beginning with
    // "Zing", read once through JVMTI (false, and read again later, when that fails).
    bool isZingVm() const override;

    JniCache& getJniCache() { return jniCache_; }

    // Out-of-memory errors met as JniExceptions since the last reset.
    int32_t getOutOfMemoryCount() const { return outOfMemoryCount_.load(std::memory_order_relaxed); }
    void setOutOfMemoryCount(int32_t count) { outOfMemoryCount_.store(count, std::memory_order_relaxed); }
    void incrementOutOfMemoryCount() { outOfMemoryCount_.fetch_add(1, std::memory_order_relaxed); }
    // The count, reset to 0 in the same step.
    int32_t takeOutOfMemoryCount() { return outOfMemoryCount_.exchange(0, std::memory_order_relaxed); }

    int32_t getInterfaceKind() const { return interfaceKind_; }
    int64_t getStartTicks() const { return startTicks_; }
    void setStartTicks(int64_t ticks) { startTicks_ = ticks; }
    void classLoaded() { ++loadedClasses_; ++totalLoadedClasses_; }
    void classUnloaded() { --loadedClasses_; ++unloadedClasses_; }
    int32_t getLoadedClassCount() const { return loadedClasses_; }
    int64_t getUnloadedClassCount() const override { return unloadedClasses_; }
    int64_t getTotalLoadedClassCount() const { return totalLoadedClasses_; }
    void setThreadDumpRunning(bool running) { threadDumpRunning_.store(running); }
    bool isMemoryDumpInProgress() const { return memoryDumpInProgress_.load(); }
    int32_t getVmGeneration() const { return vmGeneration_; }
    void setVmGeneration(int32_t generation) { vmGeneration_ = generation; }
    // The vendor property the interface agent read (copied); null when none.
    const char* getVmVendor() const { return vmVendor_.isEmpty() ? nullptr : vmVendor_.c_str(); }
    void setVmVendor(const char* vendor) { vmVendor_ = vendor != nullptr ? vendor : ""; }
    void setVerboseClassLoading(bool on) { verboseClassLoading_ = on; }
    void setTraceClassLoading(bool on) { traceClassLoading_ = on; }
    bool isProblematicVmOption() const { return problematicVmOption_; }
    void setProblematicVmOption(bool on) { problematicVmOption_ = on; }
    // True the first time only (the once-per-process warnings).
    bool markClassUnloadWarningGiven() { return !classUnloadWarningGiven_.exchange(true); }
    bool markNotConnectedWarningGiven() { return !notConnectedWarningGiven_.exchange(true); }
    bool markParallelGcWarningGiven() { return !parallelGcWarningGiven_.exchange(true); }
    // The channel's state, read without its socket mutex.
    bool isInstrumentorConnected();
    void lockAgentThreadsExclusive();
    void lockAgentThreads();
    void unlockAgentThreads();
    util::ReadWriteLock* getAgentThreadLock() const { return agentThreadLock_; }
    util::Mutex* getAgentDataLock() const { return agentDataLock_; }
    void* getCurrentHeapDump() const { return currentHeapDump_; }
    void setCurrentHeapDump(void* dump) { currentHeapDump_ = dump; }
    technology::shared::event::RuntimeSuspensionStatisticsEventProvider* getRuntimeSuspensionStatistics() const {
        return runtimeSuspensionStatistics_;
    }
    // A copy of bin becomes the recovery information's API-string block (an empty bin: nothing).
    void storeApiStringData(const util::Bin& bin);

    // Weak-reference dumps, thread dumps and metric browsing (JavaDumps.cpp). The Java side's
    // natives call the weak-reference and browse operations on its own threads; the controller
    // calls the others.

    // Opens the weak-reference dump (start record sent); false while one is open. At most one
    // is open; a mutex guards it, so that a concurrent second start is refused too.
    bool startWeakRefDump(JNIEnv* env);
    // Bytes the Java side encoded, passed through unchanged; refused (logged) without an open
    // dump or for a length above 0xFFFFFFFF.
    void writeWeakRefDump(const void* bytes, uint64_t length);
    // The end record, then the dump is closed; logged without an open dump.
    void finishWeakRefDump(JNIEnv* env);
    bool isWeakRefDumpOpen();
    // On the calling (attached) thread, under the write lock of "AgentThreadLock".
    void createThreadDump(bool flag) override;
    // Kinds 0 and 1 open the browse session and ask the Java side to browse (metricBrowse);
    // other kinds are the base's. A second session while one is open is refused.
    void browseMetrics(int32_t kind) override { metricBrowse(kind); }
    void metricBrowse(int32_t kind);
    void cancelBrowseMetrics() override;
    // The Java side's answers within a session, each under "MetricBrowseClientMutex". Outside a
    // session they send nothing and answer a failure: 106 (start), false (data).
    int32_t sendStartMetricBrowse(int32_t value, int32_t count);
    bool sendMetricBrowseData(const void* bytes, int32_t length);
    // End and abort close the session.
    void sendEndMetricBrowse();
    void sendAbortMetricBrowse(uint8_t reason);
    bool isMetricBrowseOpen();
    // 500 on Azul's Zing (logged), else 200.
    int32_t prepareMemoryDump() override;

    // Seams for tests: the registration clock, and the native tables registerNatives uses
    // (null restores the natives of the agent classes).
    void setRegistrationClock(Clock clock, Sleep sleep);
    void setNativeClassTables(const NativeClassTable* tables, int count);

protected:
    // Set by the interface's heap dumps while one runs.
    std::atomic<bool> memoryDumpInProgress_{false};

private:
    // Calls the static method name "()V" or "(Ljava/lang/String;Ljava/lang/String;)V" of
    // className; logs "[AgentOptions] Unable to invoke %s.%s%s: %s" on failure.
    bool invokeOptionsMethod(JNIEnv*& env, const char* className, const char* method, const char* name,
                             const char* value);
    void addBuiltInExclusions();
    // The preallocated block (null when none was wanted or none could be had).
    void* preallocateHeap();
    int32_t connectUntil(int64_t deadline);
    void logAt(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
    void startLine(const char* label, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
    // The system property, or "N/A".
    std::string propertyOrNotAvailable(JNIEnv* env, jvmtiEnv* jvmti, const char* name);
    // Null without configuration.
    const agent::DebugFlags* getDebugFlags() const;
    bool isDebugJavaAgent() const;
    // Before code from the collector is installed: over a channel without TLS, the warning that
    // the collector is not authenticated, once per agent.
    void noteCodeFromCollector();

    // Fields in declaration order.
    int32_t interfaceKind_ = 0;
    int64_t startTicks_ = 0;
    int32_t loadedClasses_ = 0;
    int64_t unloadedClasses_ = 0;
    int64_t totalLoadedClasses_ = 0;
    std::atomic<bool> threadDumpRunning_{false};
    std::atomic<int32_t> outOfMemoryCount_{0};
    util::Mutex* metricBrowseMutex_ = nullptr;
    void* currentHeapDump_ = nullptr;  // not owned
    util::ReadWriteLock* agentThreadLock_ = nullptr;
    jobject agentThreadGroup_ = nullptr;  // JNI global reference
    std::unique_ptr<util::HashMap<util::String, util::Bin>> agentClassCache_;
    std::unique_ptr<util::NonReentrantAtomicLock> methodIdLock_;
    std::unique_ptr<util::HashSet<jmethodID>> agentMethodIds_;
    std::atomic<bool> shutDown_{false};
    util::Mutex* agentDataLock_ = nullptr;
    util::Mutex* shutdownMutex_ = nullptr;
    technology::shared::event::RuntimeSuspensionStatisticsEventProvider* runtimeSuspensionStatistics_ = nullptr;
    std::unique_ptr<util::HashSet<const char*>> excludedClassNames_;
    std::unique_ptr<util::HashSet<const char*>> excludedSuperclasses_;
    std::unique_ptr<util::HashSet<const char*>> excludedInterfaces_;
    std::unique_ptr<util::NonReentrantAtomicLock> excludeLock_;
    int32_t vmGeneration_ = VM_GENERATION_14;
    JavaVM* javaVM_ = nullptr;
    JniCache jniCache_;
    std::atomic<bool> agentClassesDefined_{false};
    bool problematicVmOption_ = false;
    std::atomic<bool> parallelGcWarningGiven_{false};
    std::unique_ptr<JavaInstrumentorClient> javaInstrumentorClient_;
    std::atomic<bool> classUnloadWarningGiven_{false};
    std::atomic<bool> notConnectedWarningGiven_{false};
    std::unique_ptr<JavaConfiguration> javaConfiguration_;
    bool verboseClassLoading_ = false;
    bool traceClassLoading_ = false;
    util::String vmVendor_;
    std::atomic<bool> unauthenticatedCodeWarningGiven_{false};
    std::atomic<jvmtiEnv*> jvmti_{nullptr};  // not owned
    std::atomic<JvmpiThreadCpuTime> jvmpiThreadCpuTime_{nullptr};
    mutable std::atomic<int32_t> zingVm_{-1};  // -1 until determined
    std::mutex environmentMutex_;
    // The Java event sender's tasks (made with the agent classes); they outlive the sender's
    // metrics timer, which the shut-down stops.
    std::unique_ptr<shared::MetricsTask> metricsTask_;
    std::unique_ptr<shared::ClassUnloadCleanupTask> classUnloadCleanupTask_;
    std::unique_ptr<shared::DeadManSwitchTask> deadManSwitchTask_;
    // The open weak-reference dump and metric browse session (JavaDumps.cpp).
    std::unique_ptr<JavaHeap> weakRefHeap_;
    std::mutex weakRefMutex_;
    std::unique_ptr<agent::communication::MetricBrowseClient> metricBrowseClient_;

    Clock clock_;
    Sleep sleep_;
    const NativeClassTable* nativeTables_ = nullptr;
    int nativeTableCount_ = 0;
};

}  // namespace technology::java
