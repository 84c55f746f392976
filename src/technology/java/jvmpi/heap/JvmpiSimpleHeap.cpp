/*
 * Turns a level-0 heap dump into totals per class and sends them over the client. The walk asks
 * the virtual machine for the size and class of each non-null object and adds them to one of three
 * tallies: plain objects, object arrays or primitive arrays. The client is connected only when
 * counting is done. The tallies are members that nothing here clears, so one instance serves one
 * dump.
 */
#include "technology/java/jvmpi/heap/JvmpiSimpleHeap.h"

#include <apr.h>

#include <new>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/JvmpiBasicTypes.h"
#include "technology/java/jvmpi/heap/JvmpiLevel0Dump.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

namespace technology::java::jvmpi::heap {

namespace {

constexpr const char* SOURCE_FILE = "src\\technology\\java\\jvmpi\\heap\\JvmpiSimpleHeap";

// Primitive-array names by JVMPI type 4 to 11, and the order in which they are sent.
constexpr const char* PRIMITIVE_NAMES[] = {"[Z", "[C", "[F", "[D", "[B", "[S", "[I", "[J"};
// The entries are JVMPI types, and JVMPI_BOOLEAN (4) is subtracted to reach a slot: JVMPI_CHAR is
// 5 and selects slot 1, "[C".
constexpr uint8_t SEND_ORDER[] = {JVMPI_CHAR, JVMPI_BOOLEAN, JVMPI_FLOAT, JVMPI_DOUBLE,
                                  JVMPI_BYTE, JVMPI_SHORT,   JVMPI_INT,   JVMPI_LONG};

}  // namespace

JvmpiSimpleHeap::JvmpiSimpleHeap(JvmpiAgent* agent, JNIEnv* env, platform::host::jvmpi::Interface* jvmpi)
    : JvmpiHeap(agent, env, jvmpi) {}

JvmpiSimpleHeap::~JvmpiSimpleHeap() = default;

// The name is requested only for the first object of a class; later ones cost a map lookup. The
// request comes before emplace, so a class whose name cannot be had leaves no unnamed entry and is
// asked for again with its next object.
bool JvmpiSimpleHeap::count(DetailsMap& map, platform::host::jvmpi::ObjectId classId, const char* prefix, int32_t size) {
    auto found = map.find(classId);
    if (found == map.end()) {
        JvmpiClassLoadEventResponse response;
        if (!getJvmpiAgent()->getRequestedEvent().requestClassLoad(getJvmpi(), classId, response)) return false;
        const util::String name = util::String(prefix) + response.className;
        found = map.emplace(classId, technology::shared::heap::ClassDetails()).first;
        found->second.setName(name.c_str(), getPool());
        util::Log::logAt(getJvmpiAgent()->getLog(), util::Log::FINE, "JVMPISimpleHeap::HeapDump(): class: %s",
                         name.c_str());
    }
    found->second.addSize(size);
    found->second.addInstances(1);
    return true;
}

bool JvmpiSimpleHeap::sendMap(const DetailsMap& map) {
    // Records go out in the order of the class ids, not of names or sizes.
    for (const auto& entry : map) {
        const technology::shared::heap::ClassDetails& details = entry.second;
        if (getClient()->sendSimpleHeapdumpRecord(details.getName(), details.getTotalSize(),
                                                  details.getInstanceCount()) != 0) {
            util::Log::logAt(getJvmpiAgent()->getLog(), util::Log::WARNING,
                             "JVMPISimpleHeap::HeapDump(): Error while writing Dump - %s", lastErrorText().c_str());
            return false;
        }
    }
    return true;
}

void JvmpiSimpleHeap::HeapDump(char* begin, char* end) {
    util::Log* log = getJvmpiAgent()->getLog();
    try {
        // Taken first and sent later in the start record, so it marks the beginning of the walk
        // and not of the sending.
        const int64_t t0 = currentTicks();
        if (!isDumpUsable("JvmpiSimpleHeap", begin, end)) return;
        // The records are walked in the order the machine wrote them: no position is looked up
        // here, so the block needs no sort.
        const JvmpiLevel0Dump dump(begin, end);
        // The other threads stay stopped as long as this object lives. It also resumes them when
        // an exception leaves the block.
        std::unique_ptr<thread::JvmpiThreadSuspender> suspender = suspendOrGiveUp("JvmpiSimpleHeap");
        if (suspender == nullptr) return;
        for (size_t i = 0; i < primitiveDetails_.size(); ++i)
            primitiveDetails_[i].setName(PRIMITIVE_NAMES[i], getPool());

        JvmpiRequestedEvent& requests = getJvmpiAgent()->getRequestedEvent();
        for (int32_t i = 0; i < dump.recordCount(); ++i) {
            const uint64_t id = dump.idAt(i);
            if (id == 0) {
                util::Log::logAt(log, util::Log::FINE, "JvmpiSimpleHeap::HeapDump(): Memory Dump object is NULL");
                continue;
            }
            JvmpiObjectAllocEventResponse alloc;
            // An object the machine gives no data for is left out of the totals, and the walk goes
            // on.
            if (!requests.requestObjectAlloc(
                    getJvmpi(), reinterpret_cast<platform::host::jvmpi::ObjectId>(static_cast<uintptr_t>(id)), alloc)) {
                continue;
            }
            const uint8_t type = dump.typeAt(i);
            if (type == JVMPI_NORMAL_OBJECT || type == JVMPI_CLASS) {
                if (alloc.classId == nullptr) {
                    util::Log::logAt(log, util::Log::FINE,
                                     "JVMPISimpleHeap::HeapDump(): can not call class load event! arg is NULL");
                    continue;
                }
                // For an object array the class id is that of the element class, so the prefix
                // tells the array apart: elements of class Foo are listed as "[Foo".
                count(type == JVMPI_CLASS ? objectArrayDetails_ : objectDetails_, alloc.classId,
                      type == JVMPI_CLASS ? "[" : "", alloc.size);
            } else if (type >= JVMPI_BOOLEAN && type <= JVMPI_LONG) {
                // A primitive array has no class to look up; its type alone picks the slot, as
                // type 10 (int) goes to slot 6, "[I".
                primitiveDetails_[type - JVMPI_BOOLEAN].addSize(alloc.size);
                primitiveDetails_[type - JVMPI_BOOLEAN].addInstances(1);
            } else {
                util::Log::logAt(log, util::Log::WARNING, "JVMPISimpleHeap::HeapDump(): Unknown type %d", type);
            }
        }
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiSimpleHeap::HeapDump(): hash map objectDetails size %" APR_UINT64_T_FMT,
                         static_cast<apr_uint64_t>(objectDetails_.size()));
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiSimpleHeap::HeapDump(): hash map objectArrayDetails size %" APR_UINT64_T_FMT,
                         static_cast<apr_uint64_t>(objectArrayDetails_.size()));
        util::Log::logAt(log, util::Log::INFO, "Finished Heapwalk, begin send");

        if (connectClient() != 0) {
            // The threads are resumed first, so they do not stay stopped through the logging and
            // the disconnect.
            suspender.reset();
            util::Log::logAt(log, util::Log::SEVERE, "JvmpiSimpleHeap::HeapDump(): Cannot connect HeapDump-Writer");
            deleteClient();
            return;
        }
        util::Log::logAt(log, util::Log::FINE, "JvmpiSimpleHeap::HeapDump(): connected native Heap-Dump channel");
        if (sendHeapDumpStart(DUMP_KIND_PROFILER_SIMPLE, t0, NO_COUNT) != 0) {
            suspender.reset();
            util::Log::logAt(log, util::Log::WARNING, "JvmpiSimpleHeap::HeapDump(): %s", lastErrorText().c_str());
            // The abort record goes out over the client, so the client is deleted only afterwards.
            abortDump(ABORT_START_FAILED);
            deleteClient();
            return;
        }
        for (uint8_t type : SEND_ORDER) {
            const technology::shared::heap::ClassDetails& details = primitiveDetails_[type - JVMPI_BOOLEAN];
            if (details.getInstanceCount() > 0) {
                getClient()->sendSimpleHeapdumpRecord(details.getName(), details.getTotalSize(),
                                                      details.getInstanceCount());
            }
        }
        sendMap(objectDetails_);
        sendMap(objectArrayDetails_);
        // The threads are still suspended while the end record is sent; they resume when the
        // suspender goes out of scope.
        finishDump();
    } catch (const std::bad_alloc&) {
        // The agent's dump operation reports it; the simple dump sends no abort for it.
        setAbortCode(ABORT_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE_FILE, __LINE__, error.what());
    }
}

}  // namespace technology::java::jvmpi::heap
