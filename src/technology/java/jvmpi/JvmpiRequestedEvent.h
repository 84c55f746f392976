// Questions that JVMPI answers only as events, turned into calls: a request enters the record's
// raw monitor, calls RequestEvent, whose event the machine delivers at once on the same thread
// to notifyEvent; that handler stores the event's data in the record (the store* operations,
// called under "AgentDataLock"), and the request copies it into the caller's response before it
// leaves the monitor. One question is answered at a time.
//
// The monitor is created once, by createLock at load; it is re-entrant for its owner, so a
// handler may make further requests (the heap dump asks for object dumps and class loads from
// inside its own event). A request without a monitor fails. Responses belong to the caller.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/Jvmpi.h"
#include "util/Bin.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::java::jvmpi {

// A method of a class-load answer (texts copied).
struct JvmpiMethod {
    util::String name;
    util::String signature;
    jint startLine = 0;
    jint endLine = 0;
    jmethodID methodId = nullptr;
};

// A field of a class-load answer (texts copied).
struct JvmpiField {
    util::String name;
    util::String signature;
};

// A copy of a monitor dump: its bytes, and per thread its call trace (own frames) and status.
class MonitorDump {
public:
    // Negative counts, missing arrays and an end before begin count as empty.
    MonitorDump(const char* begin, const char* end, jint numTraces, const platform::host::jvmpi::CallTrace* traces,
                const jint* threadStates);
    virtual ~MonitorDump() = default;

    const util::Bin& getBytes() const { return bytes_; }
    int32_t getNumTraces() const { return static_cast<int32_t>(traces_.size()); }
    // index in [0, getNumTraces()); the frames belong to the dump.
    const platform::host::jvmpi::CallTrace& getTrace(int32_t index) const { return traces_[index]; }
    jint getThreadState(int32_t index) const { return threadStates_[index]; }

private:
    util::Bin bytes_;
    std::vector<std::vector<platform::host::jvmpi::CallFrame>> frames_;
    std::vector<platform::host::jvmpi::CallTrace> traces_;
    std::vector<jint> threadStates_;
};

class JvmpiEventResponse {
public:
    virtual ~JvmpiEventResponse() = default;
};

class JvmpiObjectAllocEventResponse : public JvmpiEventResponse {
public:
    platform::host::jvmpi::ObjectId classId = nullptr;
    int32_t size = 0;
};

class JvmpiClassLoadEventResponse : public JvmpiEventResponse {
public:
    // The method of that id, or null.
    const JvmpiMethod* findMethod(jmethodID method) const;

    util::String className;
    util::String sourceName;
    std::vector<JvmpiMethod> methods;
    int32_t numMethods = 0;
    int32_t numInterfaces = 0;
    int32_t numStaticFields = 0;
    std::vector<JvmpiField> statics;
    int32_t numInstanceFields = 0;
    std::vector<JvmpiField> instances;
};

class JvmpiThreadStartEventResponse : public JvmpiEventResponse {
public:
    util::String threadGroupName;
    util::String threadName;
};

class JvmpiObjectDumpEventResponse : public JvmpiEventResponse {
public:
    platform::host::jvmpi::ObjectId superClassId = nullptr;
    platform::host::jvmpi::ObjectId classId = nullptr;
    uint8_t recordType = 0;
    int32_t elementResult = 0;
};

class JvmpiMonitorDumpEventResponse : public JvmpiEventResponse {
public:
    std::unique_ptr<MonitorDump> monitorDump;
};

class JvmpiRequestedEvent {
public:
    static constexpr const char* LOCK_NAME = "_QVD_EventRequestDataAccessLock";
    // Object-dump record type of a class; its two ids follow the type byte.
    static constexpr uint8_t CLASS_RECORD = 0x20;

    JvmpiRequestedEvent() = default;
    virtual ~JvmpiRequestedEvent() = default;
    JvmpiRequestedEvent(const JvmpiRequestedEvent&) = delete;
    JvmpiRequestedEvent& operator=(const JvmpiRequestedEvent&) = delete;

    // The agent's log (not owned; may be null).
    void setLog(util::Log* log) { log_ = log; }
    // Creates the raw monitor (once; later calls keep it). False when it cannot be made.
    bool createLock(platform::host::jvmpi::Interface* jvmpi);
    bool hasLock() const { return lock_ != nullptr; }

    // The requests: true when RequestEvent succeeded; the response is filled only then.
    bool requestHeapDump(platform::host::jvmpi::Interface* jvmpi, jint level);
    bool requestMonitorDump(platform::host::jvmpi::Interface* jvmpi, JvmpiMonitorDumpEventResponse& response);
    bool requestObjectDump(platform::host::jvmpi::Interface* jvmpi, platform::host::jvmpi::ObjectId object,
                           JvmpiObjectDumpEventResponse& response);
    bool requestClassLoad(platform::host::jvmpi::Interface* jvmpi, platform::host::jvmpi::ObjectId classId,
                          JvmpiClassLoadEventResponse& response);
    bool requestObjectAlloc(platform::host::jvmpi::Interface* jvmpi, platform::host::jvmpi::ObjectId object,
                            JvmpiObjectAllocEventResponse& response);
    bool requestThreadStart(platform::host::jvmpi::Interface* jvmpi, platform::host::jvmpi::ObjectId thread,
                            JvmpiThreadStartEventResponse& response);

    // What the handlers of the requested events store (the caller holds "AgentDataLock").
    // Throw std::bad_alloc.
    void storeObjectAlloc(platform::host::jvmpi::ObjectId classId, jint size);
    void storeClassLoad(const char* className, const char* sourceName, jint numInterfaces, jint numMethods,
                        const platform::host::jvmpi::Method* methods, jint numStaticFields,
                        const platform::host::jvmpi::Field* statics, jint numInstanceFields,
                        const platform::host::jvmpi::Field* instances);
    void storeThreadStart(const char* threadName, const char* groupName);
    // The record type and, for a class record long enough to hold them, its two ids; 0 without data.
    void storeObjectDump(jint dataLength, const char* data);
    void setElementResult(int32_t result) { elementResult_ = result; }
    void storeMonitorDump(const char* begin, const char* end, jint numTraces, const platform::host::jvmpi::CallTrace* traces,
                          const jint* threadStates);

private:
    // Enters the monitor, asks, runs copy on success, leaves the monitor (also on an exception).
    template <typename Copy>
    bool request(platform::host::jvmpi::Interface* jvmpi, void* arg, jint event, const char* name, Copy copy);
    bool ask(platform::host::jvmpi::Interface* jvmpi, void* arg, jint event, const char* name);
    void clearClassLoad();

    util::Log* log_ = nullptr;
    platform::host::jvmpi::ObjectId classId_ = nullptr;
    int32_t size_ = 0;
    std::unique_ptr<util::String> className_;
    std::unique_ptr<util::String> sourceName_;
    std::vector<JvmpiMethod> methods_;
    int32_t numMethods_ = 0;
    int32_t numInterfaces_ = 0;
    int32_t numStaticFields_ = 0;
    std::vector<JvmpiField> statics_;
    int32_t numInstanceFields_ = 0;
    std::vector<JvmpiField> instances_;
    std::unique_ptr<util::String> threadGroupName_;
    std::unique_ptr<util::String> threadName_;
    platform::host::jvmpi::ObjectId superClassId_ = nullptr;
    int32_t recordType_ = 0;
    int32_t elementResult_ = 0;
    std::unique_ptr<MonitorDump> monitorDump_;
    platform::host::jvmpi::RawMonitor lock_ = nullptr;
};

}  // namespace technology::java::jvmpi
