/*
 * Turns events into answers for a caller. A request method enters the raw monitor, asks for the
 * event and lets a small copy function move the stored data into the response; in between, the
 * event handler fills the same members through the store methods. Because those members are shared
 * by all requests, data must be copied or moved out before the monitor is left. Texts and arrays
 * are deep-copied when stored, so that nothing points into the event's own memory afterwards.
 */
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

#include <cstring>

#include "util/Log.h"

namespace technology::java::jvmpi {

namespace jvmpi = platform::host::jvmpi;

namespace {

// Object ids in a dump record: native width and order, right after the type byte.
constexpr jint CLASS_RECORD_LENGTH = 1 + 2 * static_cast<jint>(sizeof(jvmpi::ObjectId));

// Keeps a null text apart from an empty one, so that orDashes can later show dashes for the null
// text only.
std::unique_ptr<util::String> copyOrNull(const char* text) {
    return text != nullptr ? std::make_unique<util::String>(text) : nullptr;
}

util::String orDashes(const std::unique_ptr<util::String>& text) {
    return text != nullptr ? *text : util::String("---");
}

// A null name or signature becomes an empty string, and a null array or a count of 0 or less gives
// an empty list.
std::vector<JvmpiField> copyFields(jint count, const jvmpi::Field* fields) {
    std::vector<JvmpiField> copy;
    if (count <= 0 || fields == nullptr) return copy;
    copy.reserve(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) {
        copy.push_back({util::String(fields[i].name != nullptr ? fields[i].name : ""),
                        util::String(fields[i].signature != nullptr ? fields[i].signature : "")});
    }
    return copy;
}

}  // namespace

// Builds its own call traces whose frame pointers lead into frames_, so a trace stays usable for
// as long as this dump exists.
MonitorDump::MonitorDump(const char* begin, const char* end, jint numTraces, const jvmpi::CallTrace* traces,
                         const jint* threadStates) {
    if (begin != nullptr && end != nullptr && end > begin) bytes_.set(begin, static_cast<uint32_t>(end - begin));
    if (numTraces <= 0 || traces == nullptr) return;
    // The outer vector gets its full size before the loop. Growing it later could move the inner
    // vectors, while traces_ already holds pointers to their data.
    frames_.resize(static_cast<size_t>(numTraces));
    traces_.resize(static_cast<size_t>(numTraces));
    threadStates_.assign(static_cast<size_t>(numTraces), 0);
    for (jint i = 0; i < numTraces; ++i) {
        const jvmpi::CallTrace& source = traces[i];
        if (source.numFrames > 0 && source.frames != nullptr) {
            frames_[i].assign(source.frames, source.frames + source.numFrames);
        }
        traces_[i].envId = source.envId;
        // The count is taken from the copied frames, so a trace with a positive count but a null
        // frame array is stored as 0 frames.
        traces_[i].numFrames = static_cast<jint>(frames_[i].size());
        traces_[i].frames = frames_[i].empty() ? nullptr : frames_[i].data();
        if (threadStates != nullptr) threadStates_[i] = threadStates[i];
    }
}

// Searches linearly. The result points into methods and becomes invalid when that vector is
// changed or the response is destroyed.
const JvmpiMethod* JvmpiClassLoadEventResponse::findMethod(jmethodID method) const {
    for (const JvmpiMethod& m : methods) {
        if (m.methodId == method) return &m;
    }
    return nullptr;
}

// Takes no lock of its own, so it has to run before requests can come from several threads.
bool JvmpiRequestedEvent::createLock(jvmpi::Interface* jvmpi) {
    if (lock_ != nullptr) return true;
    if (jvmpi == nullptr || jvmpi->RawMonitorCreate == nullptr) return false;
    lock_ = jvmpi->RawMonitorCreate(const_cast<char*>(LOCK_NAME));
    return lock_ != nullptr;
}

bool JvmpiRequestedEvent::ask(jvmpi::Interface* jvmpi, void* arg, jint event, const char* name) {
    if (jvmpi == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "can not call %s event! jvmpi is NULL", name);
        return false;
    }
    // Only the monitor dump may go without an argument; for the other events a null object or
    // class id is refused before the virtual machine is asked.
    if (arg == nullptr && event != jvmpi::EVENT_MONITOR_DUMP) {
        util::Log::logAt(log_, util::Log::FINE, "can not call %s event! arg is NULL", name);
        return false;
    }
    if (jvmpi->RequestEvent(event, arg) != jvmpi::SUCCESS) {
        util::Log::logAt(log_, util::Log::WARNING, "%s event did not succeed", name);
        return false;
    }
    return true;
}

// The copy function runs after success and failure alike and is told which it was, so that it can
// also drop stored data when the request failed. It runs while the monitor is still held;
// otherwise another thread's request could overwrite the members first.
template <typename Copy>
bool JvmpiRequestedEvent::request(jvmpi::Interface* jvmpi, void* arg, jint event, const char* name, Copy copy) {
    // Handing the null interface to ask yields its warning and false, without touching the
    // monitor.
    if (jvmpi == nullptr) return ask(nullptr, arg, event, name);
    if (lock_ == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "can not call %s event! lock is NULL", name);
        return false;
    }
    // The destructor leaves the monitor on every way out, including an exception thrown by the
    // copy function.
    struct Monitor {
        jvmpi::Interface* jvmpi;
        jvmpi::RawMonitor lock;
        Monitor(jvmpi::Interface* j, jvmpi::RawMonitor l) : jvmpi(j), lock(l) { jvmpi->RawMonitorEnter(lock); }
        ~Monitor() { jvmpi->RawMonitorExit(lock); }
    } monitor(jvmpi, lock_);
    const bool asked = ask(jvmpi, arg, event, name);
    copy(asked);
    return asked;
}

// The argument is a local variable, which is enough because the event is delivered before
// RequestEvent returns. There is nothing to copy: the heap dump handler works on the agent's
// current heap dump instead.
bool JvmpiRequestedEvent::requestHeapDump(jvmpi::Interface* jvmpi, jint level) {
    jvmpi::HeapDumpArgument argument{level};
    return request(jvmpi, &argument, jvmpi::EVENT_HEAP_DUMP, "heap dump", [](bool) {});
}

bool JvmpiRequestedEvent::requestMonitorDump(jvmpi::Interface* jvmpi, JvmpiMonitorDumpEventResponse& response) {
    return request(jvmpi, nullptr, jvmpi::EVENT_MONITOR_DUMP, "monitor dump", [&](bool asked) {
        if (asked) {
            response.monitorDump = std::move(monitorDump_);
        } else {
            // Drops a dump that may have been stored although the request failed, so that its
            // memory is not held until the next one.
            monitorDump_.reset();
        }
    });
}

// An answer for anything but a class record carries null ids, because storeObjectDump clears them
// first.
bool JvmpiRequestedEvent::requestObjectDump(jvmpi::Interface* jvmpi, jvmpi::ObjectId object,
                                            JvmpiObjectDumpEventResponse& response) {
    return request(jvmpi, object, jvmpi::EVENT_OBJECT_DUMP, "object dump", [&](bool asked) {
        if (!asked) return;
        response.superClassId = superClassId_;
        response.classId = classId_;
        response.recordType = static_cast<uint8_t>(recordType_);
        response.elementResult = elementResult_;
    });
}

bool JvmpiRequestedEvent::requestClassLoad(jvmpi::Interface* jvmpi, jvmpi::ObjectId classId,
                                           JvmpiClassLoadEventResponse& response) {
    return request(jvmpi, classId, jvmpi::EVENT_CLASS_LOAD, "class load", [&](bool asked) {
        if (asked) {
            response.className = orDashes(className_);
            response.sourceName = orDashes(sourceName_);
            // Moves the lists instead of copying them, which is possible because clearClassLoad
            // empties the members right afterwards.
            response.methods = std::move(methods_);
            response.numMethods = numMethods_;
            response.numInterfaces = numInterfaces_;
            response.instances = std::move(instances_);
            response.numInstanceFields = numInstanceFields_;
            response.statics = std::move(statics_);
            response.numStaticFields = numStaticFields_;
        }
        clearClassLoad();
    });
}

bool JvmpiRequestedEvent::requestObjectAlloc(jvmpi::Interface* jvmpi, jvmpi::ObjectId object,
                                             JvmpiObjectAllocEventResponse& response) {
    return request(jvmpi, object, jvmpi::EVENT_OBJECT_ALLOC, "object alloc", [&](bool asked) {
        if (!asked) return;
        response.classId = classId_;
        response.size = size_;
    });
}

bool JvmpiRequestedEvent::requestThreadStart(jvmpi::Interface* jvmpi, jvmpi::ObjectId thread,
                                             JvmpiThreadStartEventResponse& response) {
    return request(jvmpi, thread, jvmpi::EVENT_THREAD_START, "thread start", [&](bool asked) {
        if (asked) {
            response.threadName = orDashes(threadName_);
            response.threadGroupName = orDashes(threadGroupName_);
        }
        // Reset after failure too, so names from one thread cannot show up in the answer for
        // another.
        threadName_.reset();
        threadGroupName_.reset();
    });
}

void JvmpiRequestedEvent::clearClassLoad() {
    className_.reset();
    sourceName_.reset();
    methods_.clear();
    statics_.clear();
    instances_.clear();
    numMethods_ = 0;
    numStaticFields_ = 0;
    numInstanceFields_ = 0;
}

// classId_ is shared with storeObjectDump, so each of the two requests must copy it out before
// another event is asked for.
void JvmpiRequestedEvent::storeObjectAlloc(jvmpi::ObjectId classId, jint size) {
    classId_ = classId;
    size_ = size;
}

void JvmpiRequestedEvent::storeClassLoad(const char* className, const char* sourceName, jint numInterfaces,
                                         jint numMethods, const jvmpi::Method* methods, jint numStaticFields,
                                         const jvmpi::Field* statics, jint numInstanceFields,
                                         const jvmpi::Field* instances) {
    className_ = copyOrNull(className);
    sourceName_ = copyOrNull(sourceName);
    methods_.clear();
    if (numMethods > 0 && methods != nullptr) {
        methods_.reserve(static_cast<size_t>(numMethods));
        for (jint i = 0; i < numMethods; ++i) {
            const jvmpi::Method& m = methods[i];
            methods_.push_back({util::String(m.name != nullptr ? m.name : ""),
                                util::String(m.signature != nullptr ? m.signature : ""), m.startLine, m.endLine,
                                m.methodId});
        }
    }
    // Counts come from the copied lists, not from the arguments: 3 methods with a null array are
    // stored as 0, so the number always matches the list.
    numMethods_ = static_cast<int32_t>(methods_.size());
    numInterfaces_ = numInterfaces;
    statics_ = copyFields(numStaticFields, statics);
    numStaticFields_ = static_cast<int32_t>(statics_.size());
    instances_ = copyFields(numInstanceFields, instances);
    numInstanceFields_ = static_cast<int32_t>(instances_.size());
}

void JvmpiRequestedEvent::storeThreadStart(const char* threadName, const char* groupName) {
    threadName_ = copyOrNull(threadName);
    threadGroupName_ = copyOrNull(groupName);
}

// Clears the earlier answer first, so that a short or empty record does not leave the ids of the
// previous object behind.
void JvmpiRequestedEvent::storeObjectDump(jint dataLength, const char* data) {
    recordType_ = 0;
    classId_ = nullptr;
    superClassId_ = nullptr;
    if (data == nullptr || dataLength <= 0) return;
    // The cast to unsigned keeps bytes from 0x80 upwards from turning negative where char is
    // signed.
    recordType_ = static_cast<uint8_t>(data[0]);
    if (recordType_ == CLASS_RECORD && dataLength >= CLASS_RECORD_LENGTH) {
        // With 8-byte ids the class id fills bytes 1 to 8 and the superclass id bytes 9 to 16.
        // They start at an odd offset, so they are copied bytewise instead of read through a
        // pointer.
        std::memcpy(&classId_, data + 1, sizeof classId_);
        std::memcpy(&superClassId_, data + 1 + sizeof classId_, sizeof superClassId_);
    }
}

void JvmpiRequestedEvent::storeMonitorDump(const char* begin, const char* end, jint numTraces,
                                           const jvmpi::CallTrace* traces, const jint* threadStates) {
    // Replaces and frees any dump still stored; requestMonitorDump then passes ownership to the
    // response.
    monitorDump_ = std::make_unique<MonitorDump>(begin, end, numTraces, traces, threadStates);
}

}  // namespace technology::java::jvmpi
