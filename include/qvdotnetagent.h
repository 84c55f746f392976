/* The .NET exports of libqvagentcore.so. First the COM exports, through which a .NET runtime
   (directly, or through the bootstrap library) loads the profiler as an in-process server: the
   class factory for the profiler's class, and the server's registration. Results are HRESULTs:
   0 (S_OK) on success, negative on failure. The runtime calls them on its start-up thread. Then
   the exports the managed agent calls from its own threads. */
#ifndef QVDOTNETAGENT_H
#define QVDOTNETAGENT_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t: UTF-16 code units */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A class or interface identifier (16 bytes). */
typedef struct QvGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} QvGuid;

/* The profiler's class identifier {5E2B9A71-C4D8-4f06-A913-2D7F6B0E4C95}. */
#define QV_PROFILER_CLSID_INIT {0x5E2B9A71, 0xC4D8, 0x4F06, {0xA9, 0x13, 0x2D, 0x7F, 0x6B, 0x0E, 0x4C, 0x95}}

/* The class factory for clsid, as the interface riid, in *ppv (null on failure):
   CLASS_E_CLASSNOTAVAILABLE (0x80040111) for any class but the profiler's, E_NOINTERFACE
   (0x80004002) for an interface the factory does not have. The caller holds the only reference. */
int32_t DllGetClassObject(const QvGuid* rclsid, const QvGuid* riid, void** ppv);
/* Always S_OK. */
int32_t DllCanUnloadNow(void);
/* Writes the server's five registry keys (removing earlier ones first): S_OK when all five were
   created, else E_UNEXPECTED (0x8000FFFF). The registry lies under QV_REGISTRY_DIR. */
int32_t DllRegisterServer(void);
/* Removes the five keys: S_OK when all five were deleted, else E_UNEXPECTED. */
int32_t DllUnregisterServer(void);

/* The library's process and thread notifications. The library raises them itself: process attach
   when it is loaded, process detach when it is unloaded. When the process ends, the library only
   marks the process as terminating: the agent's threads still run then, so the profiler and the
   portable runtime are left as they are. A host (or a test) may raise them explicitly; a process
   detach with a non-null reserved argument means the process is terminating (the profiler is then
   deleted without its shut-down). For a thread that raised a thread attach the library raises
   the thread detach when the thread ends, unless the thread raised it already. Always returns 1. */
#define QV_DLL_PROCESS_DETACH 0
#define QV_DLL_PROCESS_ATTACH 1
#define QV_DLL_THREAD_ATTACH 2
#define QV_DLL_THREAD_DETACH 3
int32_t DllMain(void* module, uint32_t reason, void* reserved);

/* The managed agent's side. Without a profiler (or before it has an event sender or controller)
   each export does nothing and answers its value for a missing agent: 0, -1 for ids, a null
   handle. Booleans are 0 or 1. Any thread. */

/* Message framing into the agent's event buffers. beginMessage opens a message for an event type
   (null: no buffer free, shutting down, or no agent); the first value written must be the event
   type as a 32-bit integer. The handle belongs to the caller until it passes it to exactly one of
   commitMessage (sends it) or rollbackMessage (gives it back unsent, counted as discarded). A
   write answers 0 when its values were not appended (no further buffer); the message is then to
   be rolled back. Integers are written big-endian; the varints are base-128, low group first,
   the signed ones zigzag-encoded first. The bytes of one call never straddle two buffers, except
   the two halves of writeByte4, writeInt3, writeVarInt3 and writeLong2. */
typedef struct QvMessage QvMessage;
QvMessage* beginMessage(int32_t eventType);
int32_t commitMessage(QvMessage* message, int32_t eventType);
int32_t rollbackMessage(QvMessage* message, int32_t eventType);
int32_t writeByteToNative(QvMessage* message, int32_t value);
int32_t writeByte2ToNative(QvMessage* message, int32_t v1, int32_t v2);
int32_t writeByte3ToNative(QvMessage* message, int32_t v1, int32_t v2, int32_t v3);
int32_t writeByte4ToNative(QvMessage* message, int32_t v1, int32_t v2, int32_t v3, int32_t v4);
int32_t writeShortToNative(QvMessage* message, int32_t value);
int32_t writeIntToNative(QvMessage* message, int32_t value);
int32_t writeInt2ToNative(QvMessage* message, int32_t v1, int32_t v2);
int32_t writeInt3ToNative(QvMessage* message, int32_t v1, int32_t v2, int32_t v3);
int32_t writeVarIntToNative(QvMessage* message, int32_t value);
int32_t writeVarInt2ToNative(QvMessage* message, int32_t v1, int32_t v2);
int32_t writeVarInt3ToNative(QvMessage* message, int32_t v1, int32_t v2, int32_t v3);
int32_t writeVarUIntToNative(QvMessage* message, uint32_t value);
int32_t writeLongToNative(QvMessage* message, int64_t value);
int32_t writeLong2ToNative(QvMessage* message, int64_t v1, int64_t v2);
/* Reserves four bytes in the message: their address, or -1. Needs no profiler. */
int64_t skipInt(QvMessage* message);
/* Stores value big-endian at an address skipInt gave (the message not yet committed); answers
   value. An address of -1 or 0 is left alone. */
int32_t fixupInt(int64_t address, int32_t value);

/* The callbacks through which the agent publishes the collector's settings as numbered
   properties. index is -1 for a property with one value. Texts are UTF-8 copies made with the
   COM task allocator that the callee owns (a null text stays null); arrays and blocks are the
   agent's, valid during the call only. A callback runs on the publishing thread and must not wait
   for another thread that publishes. */
typedef void (*QvStringCallback)(int32_t id, int64_t index, char* text, char* second);
typedef void (*QvSensorCallback)(int32_t id, int64_t index, int32_t kind, char* text1, int32_t value1,
                                 char* text2, int32_t value2, char* text3, int32_t value3);
typedef void (*QvIntCallback)(int32_t id, int64_t index, int32_t value);
typedef void (*QvLongCallback)(int32_t id, int64_t index, int64_t value);
typedef void (*QvBoolCallback)(int32_t id, int64_t index, uint8_t value);
typedef void (*QvIntArrayCallback)(int32_t id, int32_t count, int32_t* values);
typedef void (*QvBlockCallback)(int32_t id, int32_t size, uint8_t* bytes);
/* Registers a set: its id, or -1 when the same seven functions are registered already, one of
   them is null, or there is no agent. The new set, and every set registered before, then
   receive the whole current state. */
int64_t registerCallbacks(QvStringCallback onString, QvSensorCallback onSensor, QvIntCallback onInt,
                          QvLongCallback onLong, QvBoolCallback onBool, QvIntArrayCallback onIntArray,
                          QvBlockCallback onBlock);
/* Removes the set with that id; an unknown id changes nothing. */
void unregisterCallbacks(int32_t id);

/* The agent's state, identity and properties. Without agent each answers its missing value: 0
   for flags and counts, -1 for ids, 8 (off) for log levels. */
int32_t isAgentActiveNative(void);
int32_t getAgentIDNative(void);
/* Copies at most size - 1 bytes of the build property ("agent.version", "build.os.name"),
   always terminated; the length copied, 0 for an unknown name. */
int32_t getNativeProperty(const char* name, char* buffer, int32_t size);
/* Stores and sends count properties, name i with value i. */
void setNativePropertiesNative(int32_t count, const char* const* names, const char* const* values);
int32_t getInstrumentationState(void);
int32_t isEventSenderChannelActive(void);
int32_t getNativeConsoleLogLevel(void);
int32_t getNativeLogfileLogLevel(void);

/* Identifiers. */
/* 1, 2, ... 0x7FFFFFFE, 1, ...; -1 while the collector's capture flag is off; 0 without agent. */
int32_t CreateSerialNoNative(void);
int64_t getInstanceId(void);
int32_t getNextStringCacheID(void);
int32_t getNextNativePoolID(void);
int32_t getNativeNextTagID(void);

/* Clocks and CPU time in nanoseconds; -1 for a thread the runtime never reported. */
int64_t getTickFrequencyNative(void);
int64_t tickCountNative(void);
int64_t getCurrentThreadCpuTimeNative(void);
int64_t getThreadCpuTimeNative(int64_t threadId);
int64_t getGCActivations(void);

/* One line of the agent's log at the level, written as it stands (not a format). */
void dnlog_debug(const char* text);
void dnlog_severe(const char* text);
void dnlog_warning(const char* text);
void dnlog_info(const char* text);
void dnlog_fine(const char* text);
void dnlog_finer(const char* text);
void dnlog_finest(const char* text);

/* Path events; UTF-16 texts are zero-terminated (a null text is empty). 1 when the event was
   written, 0 when no buffer was free or there is no agent. */
int32_t sendStartRootPathEvent(int32_t tagId, const char16_t* tagInfo, uint8_t kind, int32_t value,
                               const char16_t* text, int32_t cross1, int32_t cross2, int32_t cross3, int32_t cross4,
                               const char16_t* customTag);
/* linked 0: a path start; otherwise a linked root path with the custom tag. */
int32_t sendStartPathEvent(int32_t tagId, int32_t prevAgentId, int32_t prevTagId, int32_t prevTagHopCount,
                           int32_t rootAgentId, int32_t rootTagId, uint8_t originCode, int32_t threadId,
                           const void* customTag, int32_t customTagLength, const char16_t* name, int32_t linked);
int32_t sendEndPathEvent(int32_t tagId, int32_t skippedEvents, int32_t flags);
int32_t sendInsertLinkEvent(int32_t tagId, int32_t entryTagHopCount, uint8_t taggingSensorId, int32_t asynchronous);
int32_t sendInsertCustomLinkEvent(int32_t tagId, int32_t entryTagHopCount, uint8_t taggingSensorId, int32_t linkType,
                                  const void* customTag, int32_t tagSize);
int32_t sendExceptionEvent(int32_t methodId, int64_t tickCount, const char16_t* message, const char16_t* className,
                           int32_t tagId, int32_t tagHopCount);
int32_t sendLogEvent(int32_t methodId, int64_t tickCount, const char16_t* message, const char16_t* loggerName,
                     int32_t level, int32_t tagId, int32_t serialNo);

/* Callbacks and notifications. The stored functions are never called by the agent. */
void setShutdownCallbackFunc(void (*callback)(void));
void setTestCallbackFunc(void (*callback)(void));
/* A count of 0 or less forgets the AppDomain. */
void notifyAppDomainSampling(int64_t appDomainId, int32_t count);
int32_t getAppDomainSamplingCount(void);
/* Calls function for every managed thread the runtime reported, in ascending id order. */
void requestThreads(void (*function)(int64_t threadId));

/* Runtime state: 1 while the runtime is suspended, 0 otherwise or without agent. */
int32_t isRuntimeSuspended(void);
/* 1 once a module other than the core library has loaded (the managed agent may start). */
int32_t isManagedAgentInitializationPossible(void);

/* Thread dumps. One managed thread's sample: frames holds five text pointers per frame, of which
   the class name, method name and signature (UTF-8) are read; lockIds, waiterCounts and
   waiterIds hold lockCount entries, waiterIds[i] waiterCounts[i] thread ids. */
void threadDumpSampled(int32_t appDomainId, int32_t threadId, const char* name, const char* group, int32_t index,
                       int32_t state, int64_t time, int32_t frameCount, const char* const* frames, int32_t lockCount,
                       const int64_t* lockIds, const int32_t* waiterCounts, const int64_t* const* waiterIds);
/* The AppDomain's agent has sent every sample of the pending dump. */
void threadDumpSampleDone(int32_t appDomainId);
/* Sends a dump end alone and ends the pending dump. */
void sendThreadDumpSampleFinished(void);

/* Sampling. Texts are zero-terminated UTF-16. A sample record is the 32-bit thread or transaction
   id, the 32-bit thread state, the 32-bit frame count and that many 32-bit method ids, innermost
   frame first. */
/* The method's index for its samples (announced once to the collector with the three texts);
   -1 on failure or without agent. */
int32_t getMethodIndex(int32_t methodId, int32_t value, const char16_t* methodName, const char16_t* signature,
                       const char16_t* className);
/* Forgets the transactions' last stacks. */
void cleanupTransactions(const int32_t* transactionIds, int32_t count);
/* A thread's sample, sent as the change against the one last sent for the thread. */
void threadSampled(const void* sample, int64_t first, int64_t second);
/* A transaction's sample; the first of the three values is not used. */
void transactionSampled(const void* sample, intptr_t unused, intptr_t first, intptr_t second);
/* Announces a thread with its name and group; 1 when it is known afterwards. */
uint8_t registerThread(int32_t threadId, const char16_t* name, const char16_t* group);
/* The end marker of the ambient samples; 1 when sent. */
uint8_t endAmbientSampling(void);

/* Live-object dumps, while one runs: the agent's heap-dump records, passed to the channel
   unchanged, and its end (the last awaited agent's end closes the dump). */
void writeWeakRefDumpToNative(const void* bytes, int64_t length);
void finishWeakRefDumpToNative(void);

#ifdef __cplusplus
}
#endif

#endif
