// The JVMPI agent's heap dumps: the agent overrides and the heap-dump event's hooks.
#include <new>

#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/heap/JvmpiExtendedHeap.h"
#include "technology/java/jvmpi/heap/JvmpiSimpleHeap.h"
#include "util/Log.h"

namespace technology::java::jvmpi {

namespace {

constexpr const char* SOURCE_FILE = "src\\technology\\java\\jvmpi\\JvmpiAgent";
constexpr const char* SIMPLE_OUT_OF_MEMORY = "Could not create memory dump: Out of memory.";
constexpr const char* EXTENDED_OUT_OF_MEMORY = "createExtendedMemoryDump(): Out of memory.";

// The dump flag, the suspension reason and the current heap dump for one dump, cleared on
// every way out.
class DumpScope {
public:
    // The constructor raises the flag and the destructor takes back both the current heap dump and
    // the flag. Each dump method declares its scope before its try block, so the flag stays up
    // while the catch handlers run and falls on early returns too.
    explicit DumpScope(JvmpiAgent* agent) : agent_(agent) { agent_->setMemoryDumpInProgress(true); }
    ~DumpScope() {
        agent_->setCurrentHeapDump(nullptr);
        agent_->setMemoryDumpInProgress(false);
    }
    DumpScope(const DumpScope&) = delete;
    DumpScope& operator=(const DumpScope&) = delete;

private:
    JvmpiAgent* agent_;
};

}  // namespace

// Optionally runs a collection, then looks up the JNI environment of the calling thread. It never
// returns null: a missing virtual machine, a GetEnv error and a null environment all end in
// JniError, which the std::exception handlers of the dump methods are there to log.
JNIEnv* JvmpiAgent::dumpEnvironment(bool runGarbageCollection) {
    util::Log::logAt(getLog(), util::Log::FINEST, "Get Memory Dump JVMPI");
    if (runGarbageCollection) {
        util::Log::logAt(getLog(), util::Log::INFO, "Run Garbage Collector");
        getJvmpi()->RunGC();
    }
    JavaVM* vm = getJavaVM();
    void* env = nullptr;
    // A null vm is mapped to JNI_ERR, so the single check below covers it together with a failed
    // GetEnv.
    const jint result = vm != nullptr ? vm->GetEnv(&env, JNI_VERSION_1_2) : JNI_ERR;
    if (result != JNI_OK || env == nullptr) throw JniError("GetEnv returned an error");
    return static_cast<JNIEnv*>(env);
}

// The heap object lives on the stack for the length of the request. The virtual machine's events
// reach it through the current heap dump pointer, so that pointer must be set before
// requestHeapDump and cleared before the object goes away.
void JvmpiAgent::createSimpleMemoryDump(bool runGarbageCollection) {
    DumpScope scope(this);
    try {
        JNIEnv* env = dumpEnvironment(runGarbageCollection);
        AutoJniLocalFrame frame(env);
        heap::JvmpiSimpleHeap dump(this, env, getJvmpi());
        // The upcast comes before the pointer is stored because heapDumpEvent and heapElementDump
        // cast it back to JvmpiHeap*, not to the derived type.
        setCurrentHeapDump(static_cast<heap::JvmpiHeap*>(&dump));
        if (!getRequestedEvent().requestHeapDump(getJvmpi(), platform::host::jvmpi::HEAP_DUMP_LEVEL_0)) {
            util::Log::logAt(getLog(), util::Log::FINEST, "Error during call JVMPI Heap Dump");
        }
        setCurrentHeapDump(nullptr);
        // Running out of memory inside the event is read from the abort code, whereas the
        // bad_alloc handler below covers allocations made directly in this method. Both log the
        // same text.
        if (dump.getAbortCode() == heap::JvmpiHeap::ABORT_OUT_OF_MEMORY) {
            util::Log::logAt(getLog(), util::Log::SEVERE, "%s", SIMPLE_OUT_OF_MEMORY);
        }
    } catch (const std::bad_alloc&) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "%s", SIMPLE_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE_FILE, __LINE__,
                         error.what());
    }
}

// Works in two stages: the try block runs the dump and reduces any outcome to an abort code, where
// 0 means success; the rest tells the other side about a failure. The two integer parameters are
// not used.
void JvmpiAgent::createExtendedMemoryDump(bool runGarbageCollection, int32_t, int32_t) {
    DumpScope scope(this);
    // Declared outside the try block so that the object survives an exception and can still be
    // used for abortDump.
    std::unique_ptr<heap::JvmpiExtendedHeap> dump;
    int32_t abortCode = 0;
    try {
        JNIEnv* env = dumpEnvironment(runGarbageCollection);
        AutoJniLocalFrame frame(env);
        dump = std::make_unique<heap::JvmpiExtendedHeap>(this, env, getJvmpi());
        setCurrentHeapDump(static_cast<heap::JvmpiHeap*>(dump.get()));
        if (!getRequestedEvent().requestHeapDump(getJvmpi(), platform::host::jvmpi::HEAP_DUMP_LEVEL_0)) {
            util::Log::logAt(getLog(), util::Log::FINEST, "Error during call JVMPI Heap Dump");
            abortCode = heap::JvmpiHeap::ABORT_REQUEST_FAILED;
        }
        // What ended the dump inside the event (out of memory, another exception), if anything.
        if (abortCode == 0) abortCode = dump->getAbortCode();
        // Only out of memory gets its own message here; other abort codes go on to abortDump
        // without one.
        if (abortCode == heap::JvmpiHeap::ABORT_OUT_OF_MEMORY) {
            util::Log::logAt(getLog(), util::Log::SEVERE, "%s", EXTENDED_OUT_OF_MEMORY);
        }
    } catch (const std::bad_alloc&) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "%s", EXTENDED_OUT_OF_MEMORY);
        abortCode = heap::JvmpiHeap::ABORT_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE_FILE, __LINE__,
                         error.what());
        abortCode = heap::JvmpiHeap::ABORT_REQUEST_FAILED;
    }
    // Detaches the dump from the event hooks before the abort is sent, so a late heap element
    // event finds no current dump.
    setCurrentHeapDump(nullptr);
    if (abortCode == 0) return;
    // The dump is null when the failure came before it was built, for example from
    // dumpEnvironment; then there is no object through which an abort could be sent.
    if (dump == nullptr) {
        util::Log::logAt(getLog(), util::Log::SEVERE,
                         "createExtendedMemoryDump(): MemoryDump failed. Could not notify server with AbortDump.");
        return;
    }
    try {
        dump->abortDump(abortCode);
        dump->deleteClient();
    } catch (const std::exception& error) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE_FILE, __LINE__,
                         error.what());
    }
}

void JvmpiAgent::heapDumpEvent(char* begin, char* end) {
    static_cast<heap::JvmpiHeap*>(getCurrentHeapDump())->HeapDump(begin, end);
}

// Returns 0 when no dump is current.
int32_t JvmpiAgent::heapElementDump(const char* data, jint length) {
    auto* dump = static_cast<heap::JvmpiHeap*>(getCurrentHeapDump());
    return dump != nullptr ? dump->HeapElementDump(data, length) : 0;
}

}  // namespace technology::java::jvmpi
