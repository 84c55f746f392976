// The Java agent for virtual machines of the Java 1.4 generation, which offer the profiling
// interface of platform/host/Jvmpi.h instead of JVMTI. The machine enters it through JVM_OnLoad; from
// then on every event reaches the agent through notifyEvent, which dispatches by event number to
// the handlers below. Compared with the JVMTI agent it negotiates only the events it may enable
// (one bitset exchange of kind 0), receives class bytes without name or loader, and reports the
// events it enabled at the machine's initialisation.
//
// There is at most one instance per process: the constructor publishes it (getInstance), the
// destructor clears it. The agent lives until the process ends; tests delete it.
//
// Threads: JVM_OnLoad runs on the machine's loading thread. notifyEvent runs on the thread that
// caused the event, possibly several at once; a requested event arrives nested inside the
// RequestEvent of the requesting thread. The handlers serialise on "AgentDataLock" (re-entrant);
// thread start and end change the thread-data list under "AgentThreadLock" held for writing.
// Nothing escapes notifyEvent.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Jvmpi.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaStackFrame.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

namespace util {
class Bitset;
}
namespace agent::communication {
class EventBuffer;
}
namespace technology::shared::thread {
class Sampling;
}

namespace technology::java::jvmpi {

class JvmpiLoadedClasses;
namespace thread {
class JvmpiThread;
class JvmpiThreadData;
class JvmpiSamplingImpl;
}

// An error of the JVMPI agent with one message text.
class JvmpiError : public std::exception {
public:
    explicit JvmpiError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class JvmpiAgent : public technology::java::JavaAgent {
public:
    // The bitsets of the event negotiation: bits 1 to 61 of 64.
    static constexpr int32_t EVENT_SET_SIZE = 64;
    // Capability kind of the JVMPI events in the exchange with the collector.
    static constexpr uint8_t EVENT_KIND = 0;
    // GC-start reason.
    static constexpr int32_t REASON_GC = 2;
    // The time provider's thread-time mode of the operating system's per-thread clock.
    static constexpr int32_t THREAD_TIME_MODE_OS = 5;

    JvmpiAgent();
    ~JvmpiAgent() override;

    // The process's JVMPI agent; null before the first load.
    static JvmpiAgent* getInstance() { return instance_.load(std::memory_order_acquire); }

    // The export's body: 0 on success and when an agent exists, -1 on failure.
    static jint onLoad(JavaVM* vm, const char* options);
    // The interface's NotifyEvent.
    static void notifyEvent(platform::host::jvmpi::Event* event);

    // Overrides, in slot order.
    bool runGarbageCollector() override;
    void setInstrumentationEnabled(int32_t state) override;

    // The event handlers, called by notifyEvent with the event record's fields.
    void Event_ObjectAlloc(JNIEnv* env, bool requested, jint arenaId, platform::host::jvmpi::ObjectId classId, jint isArray,
                           jint size);
    void Event_ThreadStart(JNIEnv* env, bool requested, const char* threadName, const char* groupName,
                           const char* parentName, platform::host::jvmpi::ObjectId threadId, JNIEnv* threadEnv);
    void Event_ThreadEnd(JNIEnv* env);
    void Event_ClassLoadHook(JNIEnv* env, const unsigned char* classData, jint classDataLength,
                             unsigned char** newClassData, jint* newClassDataLength,
                             platform::host::jvmpi::AllocateFunction allocate);
    void Event_HeapDump(JNIEnv* env, bool requested, jint dumpLevel, char* begin, char* end);
    void Event_ClassLoad(JNIEnv* env, bool requested, const char* className, const char* sourceName, jint numInterfaces,
                         jint numMethods, const platform::host::jvmpi::Method* methods, jint numStaticFields,
                         const platform::host::jvmpi::Field* statics, jint numInstanceFields,
                         const platform::host::jvmpi::Field* instances);
    void Event_ClassUnload(JNIEnv* env, platform::host::jvmpi::ObjectId classId);
    void Event_JVMInitDone(JNIEnv* env);
    void Event_JVMShutDown(JNIEnv* env);
    void Event_ObjectDump(JNIEnv* env, bool requested, jint dataLength, const char* data);
    void Event_MonitorDump(JNIEnv* env, bool requested, const char* begin, const char* end, jint numTraces,
                           const platform::host::jvmpi::CallTrace* traces, const jint* threadStatus);
    void Event_GCStart(JNIEnv* env);
    void Event_GCFinish(JNIEnv* env, jlong usedObjects, jlong usedObjectSpace);

    // The machine checks: GC times (may switch the option gctimes to 0), sampling safety and
    // class-unload tracking. env may be null where the check obtains its own.
    bool isGcTimesRecordingDisabled(JNIEnv* env);
    bool isSamplingUnsafe();
    bool isClassUnloadTrackingDisabled(JNIEnv* env);

    platform::host::jvmpi::Interface* getJvmpi() const { return jvmpi_; }
    // Null until the negotiation has it.
    const util::Bitset* getAllowedEvents() const { return allowedEvents_.get(); }
    JvmpiLoadedClasses* getJvmpiLoadedClasses() const { return loadedClasses_; }
    JvmpiRequestedEvent& getRequestedEvent() { return requestedEvent_; }
    void setMemoryDumpInProgress(bool running) { memoryDumpInProgress_.store(running); }
    // One entry per live Java thread; read and changed under "AgentThreadLock".
    std::vector<thread::JvmpiThreadData*>& getThreadDataList() { return threadDataList_; }

    // The system property texts that the machine checks read; tests replace the machine's.
    // A property given here with a null value counts as missing.
    void setPropertyOverride(const char* name, const char* value);

    // Thread dumps, sampling and stack traces (JvmpiOperations.cpp).
    // Makes the thread implementation and sets it as the agent's (the last load step).
    void installThreadImplementation();
    // The first successful call makes the sampler (not on a machine where sampling is unsafe,
    // which is checked again next time); every call starts its thread.
    void startSampling() override;
    void stopSampling() override;
    // The calling thread's frames for an event: the count, then per frame the method index and
    // the line, as varints; the count 0 alone while shutting down, while the sampler does not
    // run (or the machine is unsafe for sampling, checked once) and after a failure other than
    // the buffer's overflow, which is passed on.
    void addStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t frameLimit,
                       int32_t skipCount) override;
    JavaStackTrace& createStackTrace(JavaStackTrace& frames, JNIEnv* env, int32_t frameLimit, bool skipAgentFrames,
                                     int32_t skipCount) override;

    // Heap dumps (JvmpiHeapDumps.cpp): each runs inside the requested heap-dump event; the
    // extended dump's capture switches are not used under JVMPI.
    void createSimpleMemoryDump(bool runGarbageCollection) override;
    void createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t captureValues) override;

private:
    jint loadSteps(JavaVM* vm, const char* options);
    // Asks the collector for the allowed events when registration connected the channel;
    // false when that exchange failed.
    bool negotiateEvents(bool registered);
    // Enables an allowed event (its bit set in enabled) or says why not: a refusal with its code
    // at failureLevel, an event not allowed at warning (notAvailable may be null: nothing said).
    void enableEvent(jint number, int32_t failureLevel, const char* failed, const char* notAvailable,
                     util::Bitset& enabled);
    void dispatch(platform::host::jvmpi::Event& event);
    // A copy of the property (the override when set); null when missing.
    std::unique_ptr<char[]> property(JNIEnv* env, const char* name);
    JNIEnv* currentEnv(jint version);
    void logCaught(int line, const char* what);
    void logOutOfMemory(const char* handler);
    bool debug() const;

    static std::atomic<JvmpiAgent*> instance_;

    std::unique_ptr<util::Bitset> allowedEvents_;
    JvmpiLoadedClasses* loadedClasses_ = nullptr;  // owned by the shared agent
    JvmpiRequestedEvent requestedEvent_;
    std::vector<thread::JvmpiThreadData*> threadDataList_;
    platform::host::jvmpi::Interface* jvmpi_ = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> propertyOverrides_;

    // Heap dumps: the dumping thread's environment (the collection run first when asked); throws
    // JniError without one. The current heap dump's processing of the level-0 dump and of one
    // object-dump record, called by the two requested events.
    JNIEnv* dumpEnvironment(bool runGarbageCollection);
    void heapDumpEvent(char* begin, char* end);
    int32_t heapElementDump(const char* data, jint length);

    // Thread dumps and sampling.
    bool isSamplingRunning();
    void stopAndDeleteSampling();
    std::unique_ptr<thread::JvmpiThread> threadImplementation_;
    std::unique_ptr<thread::JvmpiSamplingImpl> samplingImpl_;
    std::unique_ptr<technology::shared::thread::Sampling> sampling_;  // uses samplingImpl_
    std::atomic<int32_t> samplingUnsafe_{-1};                          // -1 until checked
};

}  // namespace technology::java::jvmpi
