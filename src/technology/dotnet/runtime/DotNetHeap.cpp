/*
 * Sends heap dumps of three kinds through a memory-dump client. For a simple or extended dump,
 * startDump requests a garbage collection and waits on condition_, while the runtime's callbacks
 * connect, handle the objects and roots, and signal the end. A simple dump adds up totals per
 * class and sends them at the end; an extended one sends classes, objects and references as they
 * are met. A live-object dump instead starts a data thread that asks the agents for their data,
 * passes their bytes on and ends when the last agent has reported. classes_ is guarded by
 * classesMutex_, and the live-object stream by clientMutex_.
 */
#include "technology/dotnet/runtime/DotNetHeap.h"

#include <apr_errno.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "agent/DebugFlags.h"
#include "technology/dotnet/AutoCom.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/runtime/DotNetClassDetails.h"
#include "technology/dotnet/runtime/DotNetMemDumpClient.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/OSPerformanceMetrics.h"
#include "util/ThreadStack.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet::runtime {

using namespace platform::host::clr;

namespace {

constexpr ULONG FIELD_NAME_UNITS = 255;
// The name buffers, in bytes with the terminator.
constexpr size_t CLASS_NAME_BYTES = 1024;
constexpr size_t FIELD_NAME_BYTES = 255;
// Field modifiers of the field records.
constexpr int32_t MODIFIER_PUBLIC = 1;
constexpr int32_t MODIFIER_PRIVATE = 2;
constexpr int32_t MODIFIER_PROTECTED = 4;
constexpr int32_t MODIFIER_STATIC = 8;
constexpr int32_t MODIFIER_INIT_ONLY = 0x100;

std::string utf8Of(const WCHAR* units, size_t maxBytes) {
    std::string text = util::utf16ToUtf8(units, -1);
    if (text.size() >= maxBytes) {
        // The cut moves back while it stands on a continuation byte, so no character is split.
        // With maxBytes 255 and a three-byte character at 253 to 255, the cut goes from 254 to 253
        // and the whole character is dropped.
        size_t cut = maxBytes - 1;
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

std::string statusText(int32_t status) {
    char buffer[256];
    apr_strerror(status, buffer, sizeof buffer);
    return buffer;
}

int32_t modifiersOf(DWORD flags) {
    int32_t modifiers = 0;
    // The access bits hold one value out of several and are not separate flags, so they are masked
    // and compared as a whole. Access kinds without a case here give 0. A private static init-only
    // field gives 2 + 8 + 0x100 = 0x10A.
    switch (flags & fdFieldAccessMask) {
        case fdPublic:
            modifiers = MODIFIER_PUBLIC;
            break;
        case fdPrivate:
            modifiers = MODIFIER_PRIVATE;
            break;
        case fdFamily:
            modifiers = MODIFIER_PROTECTED;
            break;
        default:
            break;
    }
    if ((flags & fdStatic) != 0) modifiers += MODIFIER_STATIC;
    if ((flags & fdInitOnly) != 0) modifiers += MODIFIER_INIT_ONLY;
    return modifiers;
}

}  // namespace

// A class name being built: at most CLASS_NAME_BYTES - 1 bytes.
struct DotNetHeap::Name {
    std::string text;
    // Builds nested names from the inside out: with text "Inner", prepending "Outer" gives
    // "Outer+Inner". What exceeds the limit is cut from the end, so the outer names are kept.
    void prepend(const std::string& outer) { text = (outer + "+" + text).substr(0, CLASS_NAME_BYTES - 1); }
    void append(const std::string& suffix) { text = (text + suffix).substr(0, CLASS_NAME_BYTES - 1); }
};

DotNetHeap::DotNetHeap(Profiler* profiler)
    : pool_(static_cast<apr_pool_t*>(nullptr), "DotNetHeap_mp"), profiler_(profiler) {
    info_ = profiler_ != nullptr ? profiler_->getCorProfilerInfo() : nullptr;
    void* second = nullptr;
    // A runtime without this second interface leaves info2_ null; the dump then runs without field
    // layouts, base classes and string values.
    if (info_ != nullptr && info_->QueryInterface(IID_ICorProfilerInfo2, &second) == S_OK && second != nullptr) {
        info2_ = static_cast<ICorProfilerInfo2*>(second);
        info2_->Release();  // the runtime's object outlives the dump
    }
    try {
        // A failure leaves condition_ null and the object usable; startDump checks for that and
        // refuses to run.
        condition_ = std::make_unique<util::Condition>(pool_.getPool());
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Creation of dump creation condition failed: %s", e.what());
    }
}

DotNetHeap::~DotNetHeap() {
    // A std::thread that is still joinable when destroyed terminates the process, so it is joined
    // or detached here. This comes before the client and the classes are freed, because the data
    // thread may still be using the dump.
    if (dataThread_.joinable()) {
        // The data thread may hold the last reference itself; it touches nothing of the dump after.
        if (dataThread_.get_id() == std::this_thread::get_id()) {
            dataThread_.detach();
        } else {
            dataThread_.join();
        }
    }
    if (client_ != nullptr && isMemDumpDebug()) logAt(util::Log::DEBUG, "shutting down client");
    client_.reset();
    classes_.clear();
    // The condition was created from pool_, so it is destroyed here, while the pool member still
    // exists.
    condition_.reset();
}

void DotNetHeap::joinDataThread() {
    // A thread cannot join itself. Called on the data thread, this does nothing and leaves the
    // thread joinable for the destructor to deal with.
    if (dataThread_.joinable() && dataThread_.get_id() != std::this_thread::get_id()) dataThread_.join();
}

bool DotNetHeap::isMemDumpDebug() const {
    if (profiler_ == nullptr) return false;
    agent::Configuration* configuration = profiler_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugMemdumpNative;
}

void DotNetHeap::logAt(int32_t level, const char* format, ...) const {
    util::Log* log = profiler_ != nullptr ? profiler_->getLog() : nullptr;
    // Checked before formatting, so a message of a disabled level costs no formatting.
    if (!util::Log::isLoggable(log, level)) return;
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The finished text is passed as an argument and not as the format, since class names or error
    // texts in it may contain percent signs. Text beyond the buffer is cut.
    log->log(level, "%s", line);
}

int64_t DotNetHeap::now() const {
    util::TimeProvider* time = profiler_ != nullptr ? profiler_->getTimeProvider() : nullptr;
    return time != nullptr ? time->getTicks() : 0;
}

// The caller holds classesMutex_ and has found no entry for classId; an existing one would be
// destroyed and pointers to it left dangling. The returned pointer stays valid while other classes
// are added, because the map holds each object through a unique_ptr.
DotNetClassDetails* DotNetHeap::addClassDetails(ClassID classId, const char* name) {
    auto details = std::make_unique<DotNetClassDetails>();
    details->setName(name, pool_.getPool());
    DotNetClassDetails* added = details.get();
    classes_[classId] = std::move(details);
    return added;
}

// ---------------------------------------------------------------------------------------------
// Channel

int32_t DotNetHeap::connectClient() {
    // Each dump gets a new client, and the previous one is dropped first. If connect fails, the
    // new client stays in client_, so a non-null client_ does not mean that there is a connection;
    // the returned status tells.
    client_.reset();
    try {
        client_ = std::make_unique<DotNetMemDumpClient>(profiler_, profiler_->getDotNetConfiguration());
    } catch (const std::bad_alloc&) {
        logAt(util::Log::SEVERE, "DotNetHeap::connectClient(): Out of memory.");
        return STATUS_OUT_OF_MEMORY;
    }
    logAt(util::Log::INFO, "DotNetHeap::connectClient(): Connecting HeapDump-Writer");
    return client_->connect(agent::Client::REASON_FIRST_CONNECT);
}

int32_t DotNetHeap::sendHeapDumpStart(uint8_t type, int64_t timeStamp) {
    const bool debug = isMemDumpDebug();
    if (debug) logAt(util::Log::DEBUG, "DotNetHeap::sendHeapDumpStart(): Sending HeapDumpStartEvent");
    const int32_t status = client_ != nullptr ? client_->sendStartDump(type, timeStamp, -1)
                                              : agent::communication::RecordClient::STATUS_NOT_CONNECTED;
    if (debug) {
        logAt(util::Log::DEBUG, "DotNetHeap::sendHeapDumpStart(): Sent HeapDumpStartEvent; got Reply: %i",
              static_cast<int>(status));
    }
    if (status != 0) logAt(util::Log::WARNING, "DotNetHeap::sendHeapDumpStart(): Sending \"Start Heap Dump\" failed.");
    return status;
}

int32_t DotNetHeap::sendHeapDumpEnd(int64_t timeStamp) {
    // The two memory values go out as -1 when the profiler has no metrics object, and as 0 when it
    // has one whose values cannot be read.
    int64_t totalPhysical = -1;
    int64_t workingSet = -1;
    if (util::OSPerformanceMetrics* metrics = profiler_->getOSPerformanceMetrics()) {
        int64_t used = 0;
        if (!metrics->getMemoryValues(workingSet, totalPhysical, used)) {
            totalPhysical = 0;
            workingSet = 0;
        }
    }
    const bool debug = isMemDumpDebug();
    if (debug) logAt(util::Log::DEBUG, "DotNetHeap::sendHeapDumpEnd(): Sending HeapDumpEndEvent");
    const int32_t status = client_ != nullptr
                               ? client_->sendEndDump(timeStamp, totalPhysical, -1, workingSet, workingSet)
                               : agent::communication::RecordClient::STATUS_NOT_CONNECTED;
    if (debug) {
        logAt(util::Log::DEBUG, "DotNetHeap::sendHeapDumpEnd(): Sent HeapDumpEndEvent; got Reply: %i",
              static_cast<int>(status));
    }
    if (status != 0) logAt(util::Log::WARNING, "DotNetHeap::sendHeapDumpEnd(): Sending \"End Heap Dump\" failed.");
    return status;
}

// ---------------------------------------------------------------------------------------------
// Simple and extended dumps

int32_t DotNetHeap::startSimpleDump() { return startDump(TYPE_SIMPLE, "apr_pool or HashMap is null. Dump aborted"); }

int32_t DotNetHeap::startExtendedDump(int32_t captureStrings) {
    // Stored before startDump requests the collection, because the object callbacks read it to
    // decide whether string values are sent.
    captureStrings_ = captureStrings;
    return startDump(TYPE_EXTENDED, "apr_pool or apr_hashmap is null. Dump aborted");
}

// Does not walk the heap itself: the garbage collection it requests makes the runtime call
// RuntimeSuspendStarted, the object and root callbacks and RuntimeResumeFinished, which do the
// work. A result of 0 means the end was signalled, not that each record was sent; send failures on
// the way are only logged.
int32_t DotNetHeap::startDump(int32_t type, const char* mapRefusal) {
    if (condition_ == nullptr) {
        logAt(util::Log::SEVERE, "dump creation condition is null, internal error. Dump aborted");
        return STATUS_GENERAL_ERROR;
    }
    if (pool_.getPool() == nullptr) {
        logAt(util::Log::SEVERE, "%s", mapRefusal);
        return STATUS_GENERAL_ERROR;
    }
    running_.store(false, std::memory_order_release);
    // The type must be set before the collection starts, since the callbacks choose from it what
    // to send.
    dumpType_.store(type, std::memory_order_release);
    if (!profiler_->runGarbageCollector()) {
        // RuntimeResumeFinished normally resets the type, but without a collection it cannot be
        // relied on, so it is reset here.
        dumpType_.store(TYPE_NONE, std::memory_order_release);
        return STATUS_GENERAL_ERROR;
    }
    // Waits for the signal that RuntimeResumeFinished gives as its last step. After a timeout the
    // type is left as it is, because the callbacks may still be at work on the dump.
    if (!condition_->waitFor(DUMP_WAIT_MICROS)) {
        logAt(util::Log::WARNING, "DotNetHeap: the heap dump did not end within %d seconds",
              static_cast<int>(DUMP_WAIT_MICROS / 1000000));
        return STATUS_GENERAL_ERROR;
    }
    return 0;
}

int32_t DotNetHeap::RuntimeSuspendStarted() {
    running_.store(true, std::memory_order_release);
    const uint8_t type = getDumpType() == TYPE_SIMPLE ? START_TYPE_SIMPLE : START_TYPE_EXTENDED;
    // The connection and the start record come first, because the object and root callbacks that
    // follow write to client_.
    int32_t status = connectClient();
    if (status == 0) status = sendHeapDumpStart(type, now());
    if (status != 0) {
        logAt(util::Log::WARNING, "DotNetHeap::RuntimeSuspendStarted(): Heapdump run could not start: 0x%x - %s",
              static_cast<unsigned>(status), statusText(status).c_str());
        return status;
    }
    if (isMemDumpDebug()) logAt(util::Log::DEBUG, "DotNetHeap::RuntimeSuspendStarted(): Heapdump run started");
    return 0;
}

int32_t DotNetHeap::RuntimeResumeFinished() {
    // The totals are complete only after the last object callback, so a simple dump sends its
    // class records here, ahead of the end record. An extended dump has already sent its records
    // by now.
    if (getDumpType() == TYPE_SIMPLE) sendSimpleHeapDumpData();
    sendHeapDumpEnd(now());
    dumpType_.store(TYPE_NONE, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    if (isMemDumpDebug()) logAt(util::Log::DEBUG, "DotNetHeap::RuntimeResumeFinished(): Heapdump run finished");
    // Signalled last, so the thread waiting in startDump wakes to a dump type of TYPE_NONE and
    // running_ false.
    if (condition_ != nullptr) condition_->signal();
    return 0;
}

void DotNetHeap::sendSimpleHeapDumpData() {
    // Held during the sends as well, so no class can be added or replaced while the map is being
    // walked.
    std::lock_guard<std::mutex> hold(classesMutex_);
    const bool debug = isMemDumpDebug();
    for (const auto& entry : classes_) {
        DotNetClassDetails* details = entry.second.get();
        if (details == nullptr) {
            logAt(util::Log::FINE, "could not get details hash map element");
            continue;
        }
        const char* name = details->getName() != nullptr ? details->getName() : "";
        if (debug) {
            logAt(util::Log::DEBUG, "SIMPLEDUMPEVENT: %s #%i (%" PRId64 " bytes)", name,
                  static_cast<int>(details->getInstanceCount()), details->getTotalSize());
        }
        const int32_t status = client_ != nullptr ? client_->sendSimpleHeapdumpRecord(name, details->getTotalSize(),
                                                                                      details->getInstanceCount())
                                                  : agent::communication::RecordClient::STATUS_NOT_CONNECTED;
        if (status != 0) {
            const util::ConnectionError error =
                client_ != nullptr ? client_->getLastError() : util::ConnectionError("");
            logAt(util::Log::WARNING, "DotNetHeap::sendSimpleHeapDumpData(): Error while writing Dump - [0x%08x]: %s",
                  static_cast<unsigned>(status), error.getMessage());
            // The first failed send ends the loop, and the remaining classes are not tried. The
            // caller still attempts the end record.
            return;
        }
    }
}

void DotNetHeap::readStringLayout() {
    // The layout query belongs to the second interface. The flag limits this warning to one per
    // dump, as the method is called again for later objects while the offsets are unknown.
    if (info2_ == nullptr) {
        if (!oldRuntimeWarned_) logAt(util::Log::WARNING, "cannot capture string values on a 1.1 CLR");
        oldRuntimeWarned_ = true;
        return;
    }
    ULONG bufferLength = 0;
    ULONG length = 0;
    ULONG buffer = 0;
    const HRESULT result = info2_->GetStringLayout(&bufferLength, &length, &buffer);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "error getting layout of strings, cannot capture string-values: %08X",
              static_cast<unsigned>(result));
        return;
    }
    // An offset of 0 means not read yet, which is what sendObjectReferences tests before it calls
    // here or reads a string. The failure paths above leave both offsets untouched.
    stringLengthOffset_ = length;
    stringBufferOffset_ = buffer;
}

// Looks up the class's type definition in its module's metadata, then puts the enclosing classes
// in front, nearest first. False means that not even the class's own name could be read; a failure
// further out keeps the name built so far and still returns true.
bool DotNetHeap::readClassName(ClassID classId, Name& name, bool& isStringClass) {
    ModuleID module = 0;
    mdToken type = 0;
    HRESULT result = info_->GetClassIDInfo(classId, &module, &type);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "mpICorProfilerInfo->GetClassIDInfo returns %d", static_cast<int>(result));
        return false;
    }
    AutoCom<IMetaDataImport> import;
    if (!import.open(info_, module, ofRead, IID_IMetaDataImport)) {
        logAt(util::Log::WARNING, "Interface MetaDataImport for current module could not be retrieved: %08X",
              static_cast<unsigned>(module));
        return false;
    }
    if (type == 0) return false;
    WCHAR units[Profiler::TYPE_NAME_UNITS];
    ULONG length = 0;
    DWORD flags = 0;
    result = import->GetTypeDefProps(type, units, Profiler::TYPE_NAME_UNITS, &length, &flags, nullptr);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "pModuleImport->GetTypeDefProps returns %d", static_cast<int>(result));
        return false;
    }
    // Guarantees a terminator even when the name filled the whole buffer, since utf8Of reads up to
    // the terminating zero.
    units[Profiler::TYPE_NAME_UNITS - 1] = 0;
    name.text = utf8Of(units, CLASS_NAME_BYTES);
    isStringClass = name.text == "System.String";
    mdToken current = type;
    // The visibility values from tdNestedPublic upwards all mark nested types; the two below it
    // are top-level. GetTypeDefProps overwrites flags with those of the enclosing class, so the
    // loop ends once a top-level class has been put in front.
    while ((flags & tdVisibilityMask) >= tdNestedPublic) {
        mdToken enclosing = 0;
        if (import->GetNestedClassProps(current, &enclosing) != S_OK || enclosing == 0) {
            logAt(util::Log::WARNING, "failed to get enclosing class for %s, using nested class name only",
                  name.text.c_str());
            break;
        }
        if (import->GetTypeDefProps(enclosing, units, Profiler::TYPE_NAME_UNITS, &length, &flags, nullptr) != S_OK) {
            logAt(util::Log::WARNING, "failed to get enclosing class-name for %s, using nested class name only",
                  name.text.c_str());
            break;
        }
        units[Profiler::TYPE_NAME_UNITS - 1] = 0;
        name.prepend(utf8Of(units, CLASS_NAME_BYTES));
        current = enclosing;
    }
    return true;
}

// Handles one object. A class met for the first time is named and registered, and in an extended
// dump also sent. After that a simple dump only counts the object, while an extended one sends its
// record, its references and, if wanted, its string value.
int32_t DotNetHeap::sendObjectReferences(ObjectID objectId, ClassID classId, ULONG count, const ObjectID* references) {
    const int32_t type = getDumpType();
    const bool extended = type == TYPE_EXTENDED;
    if (extended && captureStrings_ != 0 && (stringLengthOffset_ == 0 || stringBufferOffset_ == 0)) {
        readStringLayout();
    }
    ULONG size = 0;
    HRESULT result = info_->GetObjectSize(objectId, &size);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "mpICorProfilerInfo->GetObjectSize returns %08X - %s", static_cast<unsigned>(result),
              statusText(result).c_str());
        // An object of unknown size is still counted or sent, with 0 bytes.
        size = 0;
    }

    DotNetClassDetails* details = nullptr;
    {
        // The lock covers only the lookup. The pointer is used after it is released, which works
        // because the entry stays in the map while the dump runs.
        std::lock_guard<std::mutex> hold(classesMutex_);
        auto found = classes_.find(classId);
        if (found != classes_.end()) details = found->second.get();
    }
    if (details == nullptr) {
        // Arrays are named by their innermost element class.
        ClassID element = classId;
        int depth = 0;
        ULONG largestRank = 0;
        // Peels off one array level per pass until the runtime says the class is no array. For
        // int[][] the passes find int[], then int, and the third ends the loop with depth 2 and
        // largest rank 1.
        for (;;) {
            ClassID inner = 0;
            ULONG rank = 0;
            result = info_->IsArrayClass(element, nullptr, &inner, &rank);
            if (result == S_OK) {
                ++depth;
                largestRank = std::max(largestRank, rank);
                element = inner;
                continue;
            }
            if (result != S_FALSE) {
                logAt(util::Log::WARNING, "mpICorProfilerInfo->IsArrayClass returns %08X - %s",
                      static_cast<unsigned>(result), statusText(result).c_str());
            }
            break;
        }
        Name name;
        bool isString = false;
        if (!readClassName(element, name, isString)) return STATUS_GENERAL_ERROR;
        if (depth > 0) {
            // A rank above 1 is written with one comma fewer than its dimensions, so int[,] with
            // rank 2 gets "[,]". With rank 1 there is one pair of brackets per level, so depth 2
            // gives "[][]".
            if (largestRank != 1) {
                name.append("[" + std::string(largestRank - 1, ',') + "]");
            } else {
                std::string groups;
                for (int i = 0; i < depth; ++i) groups += "[]";
                name.append(groups);
            }
        }
        // The depth test keeps an array of strings from being taken for the string class, since
        // its innermost element has the same name.
        if (isString && depth == 0 && stringClass_ == 0) stringClass_ = classId;
        if (extended) {
            // The class record goes out before the record of its first object, which refers to the
            // class by this id.
            if (client_ != nullptr) client_->sendClassDumpType(static_cast<int64_t>(classId), 0, 0, name.text.c_str());
            if (isMemDumpDebug()) {
                logAt(util::Log::DEBUG, "Heap::sendObjectReferences(): sending Class info for \"%s\"",
                      name.text.c_str());
            }
        }
        {
            std::lock_guard<std::mutex> hold(classesMutex_);
            // Registered before describeClassChain runs, because that method looks the class up in
            // classes_ and would otherwise name and send it a second time.
            details = addClassDetails(classId, name.text.c_str());
        }
        // Strings, arrays and runtimes without the second interface get no field layout; their
        // references are later sent with NO_FIELD.
        if (extended && classId != stringClass_ && depth == 0 && info2_ != nullptr) {
            const int32_t walked = describeClassChain(classId);
            if (walked != 0) return walked;
        }
    }

    // A simple dump needs only totals, so it stops here without sending anything for the object.
    if (type == TYPE_SIMPLE) {
        if (details == nullptr) {
            logAt(util::Log::WARNING, "Heap::sendObjectReferences(): No Classdetais for Class available");
        } else {
            details->addSize(size);
            details->addInstances(1);
        }
        return 0;
    }
    // The records below belong to the extended dump alone; with another type, or without a client,
    // the object is finished here.
    if (!extended || client_ == nullptr) return 0;

    client_->sendObjectDumpType(static_cast<int64_t>(objectId), static_cast<int64_t>(classId),
                                static_cast<int32_t>(size));
    const DotNetClassDetails::FieldLayout* layout = details->getFieldLayout();
    for (ULONG i = 0; i < count; ++i) {
        int32_t index = NO_FIELD;
        if (layout != nullptr) {
            // The runtime gives only the addresses of the referenced objects, so the field is
            // found by comparing each field's content with the address. The first match is used:
            // if two fields hold the same object, both references get the index of the entry that
            // comes first in the list. Without a match the index stays NO_FIELD.
            for (DotNetClassDetails::FieldLayout::Iterator it = layout->iterator(); it.hasNext();) {
                const DotNetClassDetails::FieldEntry& entry = it.next();
                ObjectID held = 0;
                std::memcpy(&held, reinterpret_cast<const uint8_t*>(objectId) + entry.first, sizeof held);
                if (held == references[i]) {
                    index = static_cast<int32_t>(entry.second);
                    break;
                }
            }
        }
        client_->sendObjectReference(0, static_cast<int64_t>(objectId), static_cast<int64_t>(references[i]), index);
    }

    // Both offsets must be known before the object's memory is read through them. An empty string
    // is not sent at all.
    if (captureStrings_ != 0 && classId == stringClass_ && stringLengthOffset_ != 0 && stringBufferOffset_ != 0) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(objectId);
        uint32_t length = 0;
        std::memcpy(&length, bytes + stringLengthOffset_, sizeof length);
        if (length != 0) {
            client_->sendStringValue(static_cast<int64_t>(objectId), length,
                                     reinterpret_cast<const uint16_t*>(bytes + stringBufferOffset_));
        }
    }
    return 0;
}

// Walks from the class up through its bases, giving each class without a layout its own fields and
// those of the bases above it. An error is returned only if a class cannot be identified or named;
// a failed layout or metadata query ends the walk with 0, so the object itself is still sent.
int32_t DotNetHeap::describeClassChain(ClassID classId) {
    // The chain's classes that get their layouts in this walk: those without one so far. A class
    // described by an earlier walk keeps its indexes; its own fields are not sent again.
    std::vector<DotNetClassDetails*> fresh;
    ClassID level = classId;
    while (level != 0) {
        DotNetClassDetails* details = nullptr;
        {
            std::lock_guard<std::mutex> hold(classesMutex_);
            auto found = classes_.find(level);
            if (found != classes_.end()) details = found->second.get();
        }
        // A base class may not have had an object of its own yet, so it is named, sent and
        // registered here.
        if (details == nullptr) {
            ModuleID module = 0;
            mdToken type = 0;
            HRESULT result = info_->GetClassIDInfo(level, &module, &type);
            if (result != S_OK) {
                logAt(util::Log::WARNING, "failed to get class-info: %d", static_cast<int>(result));
                return STATUS_GENERAL_ERROR;
            }
            Name name;
            bool isString = false;
            if (!readClassName(level, name, isString)) {
                logAt(util::Log::WARNING, "failed to get class-properties: %d", static_cast<int>(E_FAIL));
                return STATUS_GENERAL_ERROR;
            }
            if (client_ != nullptr) client_->sendClassDumpType(static_cast<int64_t>(level), 0, 0, name.text.c_str());
            if (isMemDumpDebug()) {
                logAt(util::Log::DEBUG, "DotNetHeap::sendObjectReferences(): sending Class info for \"%s\"",
                      name.text.c_str());
            }
            std::lock_guard<std::mutex> hold(classesMutex_);
            details = addClassDetails(level, name.text.c_str());
        }
        // Must be read before the layout is added below, because addFieldLayout creates the list
        // even for a class without fields.
        const bool isNew = details->getFieldLayout() == nullptr;
        if (isNew) fresh.push_back(details);

        ULONG count = 0;
        // Called first without a buffer to learn the count and then again to fill the array. The
        // result covers only the fields that this level declares itself, which is why the bases
        // have to be visited one by one.
        HRESULT result = info2_->GetClassLayout(level, nullptr, 0, &count, nullptr);
        std::vector<COR_FIELD_OFFSET> fields(count);
        if (result == S_OK && count > 0) result = info2_->GetClassLayout(level, fields.data(), count, &count, nullptr);
        if (result != S_OK) {
            logAt(util::Log::WARNING, "mpICorProfilerInfo->GetClassLayout returns %d", static_cast<int>(result));
            return 0;
        }
        fields.resize(count);
        // Each class below this level inherits these fields, so they are added to all layouts
        // begun in this walk. If a class has two fields and its base three, the class ends with
        // its own at 3 and 4 and the base's at 0 to 2, while the base's own list holds 0 to 2. A
        // base described earlier is therefore still visited, though its own list is not touched.
        for (DotNetClassDetails* each : fresh) each->addFieldLayout(fields.data(), count);

        ModuleID module = 0;
        mdToken type = 0;
        ClassID parent = 0;
        result = info2_->GetClassIDInfo2(level, &module, &type, &parent);
        if (result != S_OK) {
            logAt(util::Log::WARNING, "mpICoreProfiler2->GetClassIDInfo returned %d", static_cast<int>(result));
            return 0;
        }
        // Field records go out once per class, on the walk that first gives it a layout.
        if (isNew) {
            AutoCom<IMetaDataImport> import;
            if (!import.open(info_, module, ofRead, IID_IMetaDataImport)) {
                logAt(util::Log::WARNING, "mpICoreProfiler2->GetModuleMetaData returned %d", static_cast<int>(E_FAIL));
                return 0;
            }
            sendFieldRecords(level, import.get(), fields.data(), count);
        }
        // The top of the chain has no parent, so level becomes 0 and the loop ends.
        level = parent;
    }
    return 0;
}

void DotNetHeap::sendFieldRecords(ClassID classId, IMetaDataImport* import, const COR_FIELD_OFFSET* fields,
                                  ULONG count) {
    if (client_ == nullptr) return;
    // The index sent is the field's position within its own class, without the shift that base
    // classes cause in the layout list. A field whose properties cannot be read is left out, and
    // the others keep their positions.
    for (ULONG i = 0; i < count; ++i) {
        WCHAR units[FIELD_NAME_UNITS];
        ULONG length = 0;
        DWORD flags = 0;
        const HRESULT result =
            import->GetFieldProps(fields[i].ridOfField, nullptr, units, FIELD_NAME_UNITS, &length, &flags);
        if (result != S_OK) {
            logAt(util::Log::WARNING, "IMetaDataImport->GetFieldProps returned %d", static_cast<int>(result));
            continue;
        }
        units[FIELD_NAME_UNITS - 1] = 0;
        const std::string name = utf8Of(units, FIELD_NAME_BYTES);
        client_->sendClassDumpType(static_cast<int64_t>(classId), static_cast<int32_t>(i), name.c_str(), "-", "",
                                   modifiersOf(flags));
    }
}

int32_t DotNetHeap::rootReferences(ULONG count, const ObjectID* roots) {
    for (ULONG i = 0; i < count; ++i) {
        // Empty root slots refer to no object and are skipped.
        if (roots[i] == 0) continue;
        const int32_t status = client_ != nullptr ? client_->sendHeapRoot(ROOT_OTHER, static_cast<int64_t>(roots[i]))
                                                  : agent::communication::RecordClient::STATUS_NOT_CONNECTED;
        if (status != 0) {
            const util::ConnectionError error =
                client_ != nullptr ? client_->getLastError() : util::ConnectionError("");
            logAt(util::Log::WARNING, "DotNetHeap::rootReferences(): Error while sending RootReference [0x%08x]: %s",
                  static_cast<unsigned>(status), error.getMessage());
            return status;
        }
    }
    return 0;
}

int32_t DotNetHeap::rootReferences2(ULONG count, const ObjectID* roots, const COR_PRF_GC_ROOT_KIND* kinds) {
    for (ULONG i = 0; i < count; ++i) {
        if (roots[i] == 0) continue;
        uint8_t kind = ROOT_OTHER;
        // A missing kinds array and kinds without a case here both lead to ROOT_OTHER, so each
        // non-null root is sent whatever its kind.
        switch (kinds != nullptr ? kinds[i] : COR_PRF_GC_ROOT_OTHER) {
            case COR_PRF_GC_ROOT_STACK:
                kind = ROOT_STACK;
                break;
            case COR_PRF_GC_ROOT_FINALIZER:
                kind = ROOT_FINALIZER;
                break;
            case COR_PRF_GC_ROOT_HANDLE:
                kind = ROOT_HANDLE;
                break;
            default:
                break;
        }
        const int32_t status = client_ != nullptr ? client_->sendHeapRoot(kind, static_cast<int64_t>(roots[i]))
                                                  : agent::communication::RecordClient::STATUS_NOT_CONNECTED;
        if (status != 0) {
            const util::ConnectionError error =
                client_ != nullptr ? client_->getLastError() : util::ConnectionError("");
            logAt(util::Log::WARNING, "DotNetHeap::rootReferences2(): Error while sending RootReference [0x%08x]: %s",
                  static_cast<unsigned>(status), error.getMessage());
            // The first failed send ends the loop and its status is handed to the caller; the
            // remaining roots are not tried.
            return status;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Live-object dump

int32_t DotNetHeap::sendHeapDumpData(managed::DotNetController* controller) {
    dumpType_.store(TYPE_LIVE_OBJECTS, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    apr_threadattr_t* attributes = nullptr;
    const apr_status_t created = apr_threadattr_create(&attributes, pool_.getPool());
    if (created != APR_SUCCESS) {
        logAt(util::Log::WARNING, "DotNetHeap::HeapDumpSelective(): error creating thread attributes #0x%x - %s",
              static_cast<unsigned>(created), statusText(created).c_str());
        return STATUS_GENERAL_ERROR;
    }
    int32_t failed = util::applyThreadStackSize(attributes, util::getRequiredThreadStackSize());
    // Connecting and sending the start record happen on the calling thread, before the data thread
    // exists, so the agents' bytes cannot get ahead of the start record.
    if (failed == 0) failed = connectClient();
    if (failed == 0) failed = sendHeapDumpStart(START_TYPE_LIVE_OBJECTS, now());
    if (failed != 0) {
        logAt(util::Log::WARNING, "DotNetHeap::HeapDumpSelective(): the live-object dump could not start: 0x%x - %s",
              static_cast<unsigned>(failed), statusText(failed).c_str());
        return STATUS_GENERAL_ERROR;
    }
    try {
        // The thread shares the dump until it has handed the request to the agents.
        std::shared_ptr<DotNetHeap> self = shared_from_this();
        // The captured shared_ptr keeps the dump alive while the thread runs, even if the other
        // owners let go of it. The lambda is mutable so that self can be moved on into
        // runDataThread.
        dataThread_ = std::thread([self, controller]() mutable {
            util::guardEntry({"DotNetHeap data thread", "src/technology/dotnet/runtime/DotNetHeap.cpp", __LINE__,
                              util::EntrySite::STANDARD_ERROR},
                             util::noLog, [&] { runDataThread(std::move(self), controller); });
        });
    } catch (const std::system_error& e) {
        // The start record has already been sent, so the dump is closed with its end record
        // although no data will follow. The caller learns of the failure from the returned code.
        finishLiveObjectDump(false);
        logAt(util::Log::WARNING, "DotNetHeap::HeapDumpSelective(): error creating thread #0x%x - %s",
              static_cast<unsigned>(e.code().value()), e.what());
        return e.code().value();
    }
    return 0;
}

void DotNetHeap::runDataThread(std::shared_ptr<DotNetHeap> heap, managed::DotNetController* controller) {
    try {
        // The controller reports through this callback how many agents will answer, which is the
        // number of calls to sendWeakReferencesEnd that the dump waits for.
        controller->requestWeakReferenceDump([&heap](uint64_t count) { heap->setWaitingForCallbacks(count); });
        // No agent to wait for: the dump is complete. It stays the profiler's current one until
        // the next request replaces it.
        if (heap->waitingForCallbacks_.load() == 0) heap->finishLiveObjectDump(false);
    } catch (const std::exception& e) {
        // Logged and not passed on, so the reference is still dropped below.
        heap->logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", "src\\technology\\dotnet\\DotNetHeap.cpp",
                    __LINE__, e.what());
    }
    // The last reference may go here; the destructor then detaches this thread.
    heap.reset();
}

void DotNetHeap::setWaitingForCallbacks(uint64_t count) {
    waitingForCallbacks_.store(count);
    if (isMemDumpDebug()) logAt(util::Log::DEBUG, "DotNetHeap::setWaitingForCallbacks: %" PRIu64, count);
}

int32_t DotNetHeap::writeWeakRefDump(const void* bytes, int64_t length) {
    if (length <= 0) return 0;
    std::lock_guard<std::mutex> hold(clientMutex_);
    // ended_ is read under the same lock that finishLiveObjectDump holds while it sends the end
    // record, so no agent's bytes can follow that record.
    if (client_ == nullptr || ended_.load()) return agent::communication::RecordClient::STATUS_NOT_CONNECTED;
    return client_->sendBytes(bytes, static_cast<uint32_t>(length));
}

// Called once for each agent that has finished. With three agents the counter goes from 3 to 2 and
// from 2 to 1, both returning STATUS_STILL_WAITING, and the third call takes it to 0 and ends the
// dump.
int32_t DotNetHeap::sendWeakReferencesEnd() {
    uint64_t waiting = waitingForCallbacks_.load();
    do {
        // A count of 0 can mean that the dump is over or that the number of agents has not been
        // set yet; ended_ tells the two apart. The counter is never lowered below 0, where it
        // would wrap round.
        if (waiting == 0) return ended_.load() ? 0 : STATUS_STILL_WAITING;
    } while (!waitingForCallbacks_.compare_exchange_weak(waiting, waiting - 1));
    // After the exchange, waiting holds the value from before the decrement, so exactly one caller
    // sees 1, even if several agents report at once.
    if (waiting == 1) {
        finishLiveObjectDump(true);
        if (isMemDumpDebug()) logAt(util::Log::DEBUG, "sendWeakReferencesEnd: weakref dump finished");
        return 0;
    }
    if (isMemDumpDebug()) {
        logAt(util::Log::DEBUG,
              "sendWeakReferencesEnd: got response, still waiting for %" PRIu64 " callback(s) from .NET Agent(s)",
              waiting - 1);
    }
    return STATUS_STILL_WAITING;
}

bool DotNetHeap::finishLiveObjectDump(bool release) {
    {
        std::lock_guard<std::mutex> hold(clientMutex_);
        // The last agent's report and the data thread's own check for 0 can both get here. The
        // exchange lets only the first one through, so a single end record is sent.
        if (ended_.exchange(true)) return false;
        sendHeapDumpEnd(now());
        running_.store(false, std::memory_order_release);
    }
    // Done after the block, so clientMutex_ is no longer held when the profiler is told to release
    // this dump.
    if (release && profiler_ != nullptr) profiler_->getRuntimeEvents().releaseHeapDump(this);
    return true;
}

}  // namespace technology::dotnet::runtime
