// One .NET heap dump, from its start record to its end record, on the heap-dump channel.
//
// Simple (type 1) and extended (type 2) dumps are gathered from the runtime's reference
// callbacks during one forced collection: the requesting thread sets the type, has the profiler
// force the collection and waits (bounded) until the resumption ends the dump. The suspension
// starts the sending; each object reported adds to its class's statistics (simple) or writes its
// class, fields, object and reference records (extended); roots follow; the resumption writes
// the per-class records (simple) and the end record.
//
// The live-object dump (type 3) is written by the managed agents: a data thread asks the
// controller to publish the request, each agent passes its bytes through and says when it is
// done; the one finish that brings the awaited count to 0 writes the end record. With no agent
// to wait for, the end record follows the start record at once.
//
// Threads: the requesting (controller) thread, the collecting thread while the runtime is
// suspended, the data thread and the managed agents' threads. Owners share the object
// (std::shared_ptr), so a callback or export that holds it keeps it alive. The class details are
// guarded by their own mutex; the awaited count is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/host/Clr.h"
#include "util/AprPool.h"

namespace util {
class Condition;
}

namespace technology::dotnet {
class Profiler;
}
namespace technology::dotnet::managed {
class DotNetController;
}

namespace technology::dotnet::runtime {

namespace clr = platform::host::clr;

class DotNetClassDetails;
class DotNetMemDumpClient;

class DotNetHeap : public std::enable_shared_from_this<DotNetHeap> {
public:
    static constexpr int32_t TYPE_NONE = 0;
    static constexpr int32_t TYPE_SIMPLE = 1;
    static constexpr int32_t TYPE_EXTENDED = 2;
    static constexpr int32_t TYPE_LIVE_OBJECTS = 3;
    // The start record's type byte: '0' + the dump type.
    static constexpr uint8_t START_TYPE_SIMPLE = 49;
    static constexpr uint8_t START_TYPE_EXTENDED = 50;
    static constexpr uint8_t START_TYPE_LIVE_OBJECTS = 51;
    // Root kinds of the root records.
    static constexpr uint8_t ROOT_STACK = 36;
    static constexpr uint8_t ROOT_HANDLE = 40;
    static constexpr uint8_t ROOT_FINALIZER = 41;
    static constexpr uint8_t ROOT_OTHER = 39;
    // The field index of a reference that no field of its class holds.
    static constexpr int32_t NO_FIELD = -1;
    static constexpr int32_t STATUS_GENERAL_ERROR = 20014;
    static constexpr int32_t STATUS_OUT_OF_MEMORY = 12;
    // sendWeakReferencesEnd while other agents are still awaited.
    static constexpr int32_t STATUS_STILL_WAITING = 11;
    // How long a simple or extended request waits for the collection to end the dump.
    static constexpr int64_t DUMP_WAIT_MICROS = 10 * 60 * 1000000LL;

    // profiler is not owned and outlives the dump. Logs (and keeps going) when the condition
    // cannot be made; the dumps then refuse to start.
    explicit DotNetHeap(Profiler* profiler);
    ~DotNetHeap();

    DotNetHeap(const DotNetHeap&) = delete;
    DotNetHeap& operator=(const DotNetHeap&) = delete;

    // On the requesting thread: run one dump with a forced collection; 0 once it ended, 20014
    // when it could not start or did not end within DUMP_WAIT_MICROS.
    int32_t startSimpleDump();
    int32_t startExtendedDump(int32_t captureStrings);

    // The suspension for the forced collection: running, connected, start record. 0 or the
    // failed status.
    int32_t RuntimeSuspendStarted();
    // One live object with its class and the objects it refers to; 0 or 20014 when its class
    // cannot be described.
    int32_t sendObjectReferences(clr::ObjectID objectId, clr::ClassID classId, clr::ULONG count,
                                 const clr::ObjectID* references);
    // One root record per non-null root; 0 or the status of the first failed write.
    int32_t rootReferences(clr::ULONG count, const clr::ObjectID* roots);
    int32_t rootReferences2(clr::ULONG count, const clr::ObjectID* roots, const clr::COR_PRF_GC_ROOT_KIND* kinds);
    // The resumption: simple records (type 1), the end record, the requesting thread woken.
    int32_t RuntimeResumeFinished();

    // On the controller thread: the live-object dump's start record and its data thread, which
    // has controller publish the request. 0, or the failed status (20014 after the start).
    int32_t sendHeapDumpData(managed::DotNetController* controller);
    void setWaitingForCallbacks(uint64_t count);
    // A managed agent's bytes, unchanged; 106 without a connection, 0 for none.
    int32_t writeWeakRefDump(const void* bytes, int64_t length);
    // One agent has finished: 0 when it was the last awaited one (the end record is written),
    // 11 while others are awaited.
    int32_t sendWeakReferencesEnd();

    // Waits for the live-object dump's data thread, if one runs and this is not it.
    void joinDataThread();

    int32_t getDumpType() const { return dumpType_.load(std::memory_order_acquire); }
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

private:
    struct Name;

    int32_t startDump(int32_t type, const char* mapRefusal);
    int32_t connectClient();
    int32_t sendHeapDumpStart(uint8_t type, int64_t timeStamp);
    int32_t sendHeapDumpEnd(int64_t timeStamp);
    int64_t now() const;
    // New class details for classId under name; the caller holds classesMutex_.
    DotNetClassDetails* addClassDetails(clr::ClassID classId, const char* name);
    // The name of classId's type from its module's metadata (nested types with their enclosing
    // types, "+" between); false (logged) when the class cannot be read.
    bool readClassName(clr::ClassID classId, Name& name, bool& isStringClass);
    // The class and field records of every class in classId's chain that this dump has not
    // described yet; adds the layouts to the chain's new class details.
    int32_t describeClassChain(clr::ClassID classId);
    void sendFieldRecords(clr::ClassID classId, clr::IMetaDataImport* import, const clr::COR_FIELD_OFFSET* fields,
                          clr::ULONG count);
    void readStringLayout();
    void sendSimpleHeapDumpData();
    static void runDataThread(std::shared_ptr<DotNetHeap> heap, managed::DotNetController* controller);
    // Writes the end record once; release also has the profiler forget the dump. False when it
    // had ended already.
    bool finishLiveObjectDump(bool release);
    bool isMemDumpDebug() const;
    void logAt(int32_t level, const char* format, ...) const __attribute__((__format__(__printf__, 3, 4)));

    util::AprPool pool_;
    Profiler* profiler_;                       // not owned
    clr::ICorProfilerInfo* info_ = nullptr;    // not owned
    clr::ICorProfilerInfo2* info2_ = nullptr;  // not owned; null on a version-1 runtime
    std::atomic<int32_t> dumpType_{TYPE_NONE};
    std::atomic<bool> running_{false};
    std::unique_ptr<DotNetMemDumpClient> client_;
    std::mutex classesMutex_;
    std::unordered_map<clr::ClassID, std::unique_ptr<DotNetClassDetails>> classes_;  // under classesMutex_
    std::mutex clientMutex_;                                                         // the live-object dump's writers
    std::atomic<uint64_t> waitingForCallbacks_{0};
    std::atomic<bool> ended_{false};
    int32_t captureStrings_ = 0;
    clr::ClassID stringClass_ = 0;
    uint32_t stringLengthOffset_ = 0;
    uint32_t stringBufferOffset_ = 0;
    bool oldRuntimeWarned_ = false;
    std::unique_ptr<util::Condition> condition_;
    std::thread dataThread_;
};

}  // namespace technology::dotnet::runtime
