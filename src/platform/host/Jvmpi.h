// The profiling interface of Java 1.4 virtual machines as the JVMPI agent uses it: the interface
// table that GetEnv hands out for VERSION_1, the event numbers, and the event record with the
// fields the agent reads. The virtual machines of this platform no longer offer it (their GetEnv
// answers JNI_EVERSION); a virtual machine that does, or a test driver that plays one, fills
// these records.
//
// Contract of the virtual machine side: NotifyEvent is a slot the agent writes and the machine
// calls on the thread that caused the event, possibly several threads at once. RequestEvent
// delivers the requested event synchronously, on the calling thread and before it returns, to
// NotifyEvent with REQUESTED in the type. Raw monitors are re-entrant for their owner. Thread-
// local storage and thread operations are keyed by the thread's JNIEnv. Every pointer inside an
// event record is valid only during the NotifyEvent call.
#pragma once

#include <jni.h>

#include <cstdint>

namespace platform::host::jvmpi {

// The interface version the agent asks GetEnv for.
constexpr jint VERSION_1 = 0x10000001;

// Results of the interface's operations.
constexpr jint SUCCESS = 0;
constexpr jint NOT_AVAILABLE = 1;
constexpr jint FAILURE = -1;

// Set in an event's type when the event answers a RequestEvent.
constexpr jint REQUESTED = 0x10000000;

// Event numbers (the interface's own numbering; 1 to 61).
constexpr jint EVENT_METHOD_ENTRY = 1;
constexpr jint EVENT_OBJECT_ALLOC = 4;
constexpr jint EVENT_THREAD_START = 33;
constexpr jint EVENT_THREAD_END = 34;
constexpr jint EVENT_CLASS_LOAD_HOOK = 35;
constexpr jint EVENT_HEAP_DUMP = 37;
constexpr jint EVENT_CLASS_LOAD = 42;
constexpr jint EVENT_CLASS_UNLOAD = 43;
constexpr jint EVENT_DATA_DUMP_REQUEST = 44;
constexpr jint EVENT_JVM_INIT_DONE = 46;
constexpr jint EVENT_JVM_SHUT_DOWN = 47;
constexpr jint EVENT_OBJECT_DUMP = 50;
constexpr jint EVENT_MONITOR_CONTENDED_ENTER = 54;
constexpr jint EVENT_MONITOR_CONTENDED_ENTERED = 55;
constexpr jint EVENT_MONITOR_CONTENDED_EXIT = 56;
constexpr jint EVENT_MONITOR_WAIT = 57;
constexpr jint EVENT_MONITOR_WAITED = 58;
constexpr jint EVENT_MONITOR_DUMP = 59;
constexpr jint EVENT_GC_START = 60;
constexpr jint EVENT_GC_FINISH = 61;
constexpr jint FIRST_EVENT = 1;
constexpr jint LAST_EVENT = 61;

// Thread status codes; SUSPENDED and INTERRUPTED are flags added to the others.
constexpr jint THREAD_RUNNABLE = 1;
constexpr jint THREAD_MONITOR_WAIT = 2;
constexpr jint THREAD_CONDVAR_WAIT = 3;
constexpr jint THREAD_SUSPENDED = 0x8000;
constexpr jint THREAD_INTERRUPTED = 0x4000;

// Heap-dump levels of the heap-dump request's argument.
constexpr jint HEAP_DUMP_LEVEL_0 = 0;
constexpr jint HEAP_DUMP_LEVEL_1 = 1;
constexpr jint HEAP_DUMP_LEVEL_2 = 2;

// An object as the interface names it: an opaque id, valid while the machine keeps the object
// (between DisableGC and EnableGC, or inside a heap dump).
struct Object;
using ObjectId = Object*;

struct RawMonitorOpaque;
using RawMonitor = RawMonitorOpaque*;

// A method of a loaded class.
struct Method {
    char* name;
    char* signature;
    jint startLine;
    jint endLine;
    jmethodID methodId;
};

// A field of a loaded class.
struct Field {
    char* name;
    char* signature;
};

// One frame of a call trace: line -1 when unknown.
struct CallFrame {
    jint lineNumber;
    jmethodID methodId;
};

// A thread's call trace, top frame first. GetCallTrace fills frames (room for the depth asked)
// and numFrames for envId's thread.
struct CallTrace {
    JNIEnv* envId;
    jint numFrames;
    CallFrame* frames;
};

// The argument of a heap-dump request.
struct HeapDumpArgument {
    jint heapDumpLevel;
};

// The allocation function that the class-load hook gives for replacement class bytes.
using AllocateFunction = void* (*)(unsigned int size);

struct ObjectAllocRecord {
    jint arenaId;
    ObjectId classId;
    jint isArray;
    jint size;
    ObjectId objectId;
};

struct ThreadStartRecord {
    char* threadName;
    char* groupName;
    char* parentName;
    ObjectId threadId;
    JNIEnv* threadEnvId;
};

// The hook sees the bytes before the class is defined; the agent sets newClassData and
// newClassDataLength (bytes from allocate, or the given data to leave the class unchanged).
struct ClassLoadHookRecord {
    unsigned char* classData;
    jint classDataLength;
    unsigned char* newClassData;
    jint newClassDataLength;
    AllocateFunction allocate;
};

// A level-0 heap dump: the records from begin to end (9 bytes each).
struct HeapDumpRecord {
    jint dumpLevel;
    char* begin;
    char* end;
    jint numTraces;
    CallTrace* traces;
};

struct ClassLoadRecord {
    char* className;
    char* sourceName;
    jint numInterfaces;
    jint numMethods;
    Method* methods;
    jint numStaticFields;
    Field* statics;
    jint numInstanceFields;
    Field* instances;
    ObjectId classId;
};

struct ClassUnloadRecord {
    ObjectId classId;
};

// One object's dump record (its first byte is the record type).
struct ObjectDumpRecord {
    jint dataLength;
    char* data;
};

// The monitor dump: its bytes from begin to end, and one call trace and thread status per thread.
struct MonitorDumpRecord {
    char* begin;
    char* end;
    jint numTraces;
    CallTrace* traces;
    jint* threadStatus;
};

struct GcRecord {
    jlong usedObjects;
    jlong usedObjectSpace;
    jlong totalObjectSpace;
};

// An event: its type (the number, with REQUESTED for an answer), the JNIEnv of the thread it
// happened on, and the record of its number.
struct Event {
    jint eventType;
    JNIEnv* envId;
    union {
        ObjectAllocRecord objectAlloc;
        ThreadStartRecord threadStart;
        ClassLoadHookRecord classLoadHook;
        HeapDumpRecord heapDump;
        ClassLoadRecord classLoad;
        ClassUnloadRecord classUnload;
        ObjectDumpRecord objectDump;
        MonitorDumpRecord monitorDump;
        GcRecord gc;
    } u;
};

// The interface table. The agent writes NotifyEvent; every other member belongs to the machine.
struct Interface {
    jint version;
    void (*NotifyEvent)(Event* event);
    // SUCCESS, NOT_AVAILABLE or FAILURE; arg is null for every event the agent enables.
    jint (*EnableEvent)(jint eventType, void* arg);
    jint (*DisableEvent)(jint eventType, void* arg);
    // Delivers eventType to NotifyEvent before it returns (see above); SUCCESS or an error.
    jint (*RequestEvent)(jint eventType, void* arg);
    void (*GetCallTrace)(CallTrace* trace, jint depth);
    jlong (*GetCurrentThreadCpuTime)();
    RawMonitor (*RawMonitorCreate)(char* name);
    void (*RawMonitorEnter)(RawMonitor monitor);
    void (*RawMonitorExit)(RawMonitor monitor);
    // Suspends or resumes the threads of envs; results[i] is 0 for each thread done.
    jint (*SuspendThreadList)(jint count, JNIEnv** envs, jint* results);
    jint (*ResumeThreadList)(jint count, JNIEnv** envs, jint* results);
    void (*ResumeThread)(JNIEnv* env);
    jint (*GetThreadStatus)(JNIEnv* env);
    void (*SetThreadLocalStorage)(JNIEnv* env, void* data);
    void* (*GetThreadLocalStorage)(JNIEnv* env);
    void (*DisableGC)();
    void (*EnableGC)();
    void (*RunGC)();
    ObjectId (*GetThreadObject)(JNIEnv* env);
    ObjectId (*GetMethodClass)(jmethodID method);
    // A local reference to the object; valid while the id is.
    jobject (*jobjectID2jobject)(ObjectId object);
};

}  // namespace platform::host::jvmpi
