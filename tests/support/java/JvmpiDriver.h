// A Java 1.4 virtual machine for the JVMPI agent's tests. It hands JVM_OnLoad a JavaVM whose
// GetEnv answers the JVMPI interface (platform/host/Jvmpi.h) for VERSION_1 and forwards every other
// version, and every other invocation call, to a real JVM (the embedded JDK 17 by default), so
// the agent's JNI runs on that machine. The test sends the machine's events and scripts its
// answers; the driver records what the agent asked of the interface.
//
// One driver at a time: the interface's functions carry no context, so they reach the driver
// through a process-wide pointer that the constructor sets. Scripting (add*, set*) belongs to
// the test's thread and comes before the events that use it; the interface functions may be
// called from any thread (the recorded state has its own mutex). Events are sent on the calling
// thread, with that thread's JNIEnv unless one is given.
#pragma once

#include <jni.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/Jvmpi.h"

namespace testsupport {

class JvmpiDriver {
public:
    // A method of a scripted class; methodId null gets a fresh id.
    struct MethodSpec {
        std::string name;
        std::string signature;
        jint startLine = 0;
        jint endLine = 0;
        jmethodID methodId = nullptr;
    };
    // A class the machine knows: answered to class-load requests by its id, sent by sendClassLoad.
    struct ClassSpec {
        using Fields = std::vector<std::pair<std::string, std::string>>;
        ClassSpec(std::string className, std::string source, std::vector<MethodSpec> classMethods = {},
                  Fields staticFields = {}, Fields instanceFields = {}, jint interfaces = 0)
            : name(std::move(className)),
              sourceName(std::move(source)),
              methods(std::move(classMethods)),
              statics(std::move(staticFields)),
              instances(std::move(instanceFields)),
              numInterfaces(interfaces) {}

        std::string name;
        std::string sourceName;
        std::vector<MethodSpec> methods;
        std::vector<std::pair<std::string, std::string>> statics;    // name, signature
        std::vector<std::pair<std::string, std::string>> instances;  // name, signature
        jint numInterfaces = 0;
    };
    // Answers RequestEvent(eventType, arg): fills reply.u and returns SUCCESS (the driver then
    // delivers reply, typed eventType | REQUESTED, before RequestEvent returns) or an error code,
    // which RequestEvent returns without an event. reply's pointers must stay valid during the
    // delivery only.
    using RequestHandler = std::function<jint(void* arg, platform::host::jvmpi::Event& reply)>;

    // realVm: the machine that answers JNI; null for the embedded JVM.
    explicit JvmpiDriver(JavaVM* realVm = nullptr);
    ~JvmpiDriver();
    JvmpiDriver(const JvmpiDriver&) = delete;
    JvmpiDriver& operator=(const JvmpiDriver&) = delete;

    // The machine the agent is given, and the interface GetEnv hands out.
    JavaVM* vm() { return &vm_; }
    platform::host::jvmpi::Interface* jvmpi() { return &interface_; }
    JavaVM* realVm() const { return real_; }
    // The calling thread's JNIEnv on the real machine (null when not attached).
    JNIEnv* currentEnv() const;

    // False: GetEnv(VERSION_1) answers JNI_EVERSION, as the machines of this platform do.
    void setInterfaceAvailable(bool available) { available_ = available; }
    // A Java 1.4 machine has no JVMTI: GetEnv for a JVMTI version answers JNI_EVERSION unless
    // this is set (the real machine's JVMTI then answers, as on Java 5 and later).
    void setJvmtiAvailable(bool available) { jvmtiAvailable_ = available; }
    // The agent core's JVM_OnLoad with vm() and the options.
    jint load(const std::string& options);

    // What the agent called, in order: "EnableEvent 35", "DisableEvent 47", "RequestEvent 42",
    // "RawMonitorCreate <name>", "RunGC", "DisableGC", "EnableGC", "SuspendThreadList <n>",
    // "ResumeThreadList <n>", "ResumeThread".
    std::vector<std::string> calls() const;
    void clearCalls();
    bool isEnabled(jint eventType) const;

    // Scripted answers: EnableEvent of eventType returns code (and does not enable it);
    // RequestEvent of eventType is answered by handler (none: the driver's own answer below).
    void setEnableResult(jint eventType, jint code);
    void setRequestHandler(jint eventType, RequestHandler handler);
    // A class of the machine, with a new class id; its methods' ids answer GetMethodClass.
    // Class-load requests (42) for that id are answered with its record; for an unknown id
    // RequestEvent returns FAILURE.
    platform::host::jvmpi::ObjectId addClass(const ClassSpec& spec);
    const ClassSpec& classSpec(platform::host::jvmpi::ObjectId classId) const;
    // A Java object under a new id: jobjectID2jobject gives a local reference to it.
    platform::host::jvmpi::ObjectId addObject(jobject object);
    // GetThreadObject's answer for env (default: null); GetThreadStatus's (default RUNNABLE).
    void setThreadObject(JNIEnv* env, platform::host::jvmpi::ObjectId object);
    void setThreadStatus(JNIEnv* env, jint status);
    // GetCurrentThreadCpuTime's answer on every thread (default, and for a negative value: the
    // calling thread's CPU clock).
    void setThreadCpuTime(jlong nanos) { threadCpuTime_.store(nanos); }
    // GetCallTrace's frames for env's thread (default: none).
    void setCallTrace(JNIEnv* env, std::vector<platform::host::jvmpi::CallFrame> frames);
    void* threadLocalStorage(JNIEnv* env) const;
    // Raw monitors created so far.
    int rawMonitorCount() const;

    // Dumps and suspension (heap and thread dumps, sampling). Object ids are the test's own
    // numbers; the records are copied into buffers of exactly their size for each delivery, so
    // that a read past them is caught by the sanitizer.
    // The level-0 dump of heap-dump requests (37; level 0 only, others fail): 9-byte records.
    void setLevel0Dump(const std::vector<std::pair<uint8_t, uint64_t>>& records);
    void setLevel0DumpBytes(std::string bytes);
    // Object-dump requests (50) for id deliver record; other ids fail.
    void setObjectDump(uint64_t id, std::string record);
    // Object-alloc requests (4) for id deliver its class and size; other ids fail.
    void setObjectAlloc(uint64_t id, platform::host::jvmpi::ObjectId classId, jint size);
    // Monitor-dump requests (59) deliver bytes and, per thread, its call trace and status.
    void setMonitorDump(std::string bytes, std::vector<JNIEnv*> threads);
    // Thread-start requests (33) for env's thread object deliver these names.
    void setThreadNames(JNIEnv* env, const std::string& name, const std::string& group);
    // What SuspendThreadList reports for env's thread (default 0: suspended), and what the call
    // itself returns; ResumeThreadList likewise.
    void setSuspendResult(JNIEnv* env, jint code);
    void setSuspendListResult(jint code);
    void setResumeResult(JNIEnv* env, jint code);
    bool isSuspended(JNIEnv* env) const;
    // GetCallTrace calls so far for env's thread.
    int callTraceCount(JNIEnv* env) const;

    // Events. send() delivers the event to NotifyEvent (false while the agent installed none),
    // with the calling thread's env when event.envId is null.
    bool send(platform::host::jvmpi::Event& event);
    bool sendType(jint eventType, JNIEnv* env = nullptr);
    bool sendThreadStart(JNIEnv* env, const char* name, const char* group, const char* parent = nullptr);
    bool sendThreadEnd(JNIEnv* env);
    bool sendGcFinish(jlong usedObjects, jlong usedObjectSpace);
    bool sendClassLoad(platform::host::jvmpi::ObjectId classId);
    bool sendClassUnload(platform::host::jvmpi::ObjectId classId);
    // The class bytes through the class-load hook; the bytes the agent left (the same ones, or
    // those it allocated with the hook's function, which the driver frees).
    std::string sendClassLoadHook(const std::string& bytes);

private:
    struct ClassRecord;
    static JvmpiDriver* current();
    void record(const std::string& call);
    jint request(jint eventType, void* arg);
    jint answerClassLoad(void* arg, platform::host::jvmpi::Event& reply);
    // What the reply of a dump answer points into, kept until the event has been handled.
    struct Delivery {
        std::vector<std::unique_ptr<char[]>> buffers;
        std::vector<std::vector<platform::host::jvmpi::CallFrame>> frames;
        std::vector<platform::host::jvmpi::CallTrace> traces;
        std::vector<jint> states;
        std::string threadName;
        std::string groupName;
    };
    // The scripted dump answers (37, 50, 4, 59, 33): false for another event type; result is
    // SUCCESS or FAILURE.
    bool answerDump(jint eventType, void* arg, platform::host::jvmpi::Event& reply, Delivery& delivery, jint& result);

    // The interface's functions.
    static void notifyUnset(platform::host::jvmpi::Event* event);
    static jint enableEvent(jint eventType, void* arg);
    static jint disableEvent(jint eventType, void* arg);
    static jint requestEvent(jint eventType, void* arg);
    static void getCallTrace(platform::host::jvmpi::CallTrace* trace, jint depth);
    static jlong getCurrentThreadCpuTime();
    static platform::host::jvmpi::RawMonitor rawMonitorCreate(char* name);
    static void rawMonitorEnter(platform::host::jvmpi::RawMonitor monitor);
    static void rawMonitorExit(platform::host::jvmpi::RawMonitor monitor);
    static jint suspendThreadList(jint count, JNIEnv** envs, jint* results);
    static jint resumeThreadList(jint count, JNIEnv** envs, jint* results);
    static void resumeThread(JNIEnv* env);
    static jint getThreadStatus(JNIEnv* env);
    static void setThreadLocalStorage(JNIEnv* env, void* data);
    static void* getThreadLocalStorage(JNIEnv* env);
    static void disableGc();
    static void enableGc();
    static void runGc();
    static platform::host::jvmpi::ObjectId getThreadObject(JNIEnv* env);
    static platform::host::jvmpi::ObjectId getMethodClass(jmethodID method);
    static jobject objectIdToJobject(platform::host::jvmpi::ObjectId object);

    // The invocation interface of vm(): GetEnv answers JVMPI, the rest goes to the real machine.
    static jint JNICALL destroyJavaVm(JavaVM* vm);
    static jint JNICALL attachCurrentThread(JavaVM* vm, void** penv, void* args);
    static jint JNICALL detachCurrentThread(JavaVM* vm);
    static jint JNICALL getEnv(JavaVM* vm, void** penv, jint version);
    static jint JNICALL attachCurrentThreadAsDaemon(JavaVM* vm, void** penv, void* args);

    JavaVM* real_;
    JNIInvokeInterface_ invoke_{};
    JavaVM vm_{};
    platform::host::jvmpi::Interface interface_{};
    bool available_ = true;
    bool jvmtiAvailable_ = false;
    std::atomic<jlong> threadCpuTime_{-1};

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<jint> enabled_;
    std::map<jint, jint> enableResults_;
    std::map<jint, RequestHandler> requestHandlers_;
    std::map<platform::host::jvmpi::ObjectId, std::unique_ptr<ClassRecord>> classes_;
    std::map<jmethodID, platform::host::jvmpi::ObjectId> methodClasses_;
    std::map<platform::host::jvmpi::ObjectId, jobject> objects_;  // global references
    std::map<JNIEnv*, platform::host::jvmpi::ObjectId> threadObjects_;
    std::map<JNIEnv*, jint> threadStatus_;
    std::map<JNIEnv*, std::vector<platform::host::jvmpi::CallFrame>> callTraces_;
    std::map<JNIEnv*, void*> threadLocalStorage_;
    std::vector<std::unique_ptr<std::recursive_mutex>> monitors_;
    std::vector<void*> allocations_;
    uintptr_t nextId_ = 0x1000;
    // Dumps and suspension.
    std::unique_ptr<std::string> level0Dump_;
    std::map<uint64_t, std::string> objectDumps_;
    std::map<uint64_t, std::pair<platform::host::jvmpi::ObjectId, jint>> objectAllocs_;
    std::unique_ptr<std::pair<std::string, std::vector<JNIEnv*>>> monitorDump_;
    std::map<JNIEnv*, std::pair<std::string, std::string>> threadNames_;
    std::map<JNIEnv*, jint> suspendResults_;
    std::map<JNIEnv*, jint> resumeResults_;
    jint suspendListResult_ = platform::host::jvmpi::SUCCESS;
    std::set<JNIEnv*> suspended_;
    std::map<JNIEnv*, int> callTraceCounts_;
};

}  // namespace testsupport
