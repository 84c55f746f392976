// The JVMTI agent's heap dumps, forced garbage collection, suspension reason and instrumentation
// switch.
#include <jni.h>

#include <exception>
#include <new>

#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/ReadWriteLock.h"

namespace technology::java::jvmti {

namespace {

// Both heap dump entry points go through one template, which raises the in-progress flag, takes
// the agent thread lock exclusively and leaves the work to the dump type given as template
// argument. A scope object releases lock and flag together, so a dump that throws leaves neither
// behind. Collection requests go straight to the JVMTI environment, and the instrumentation switch
// passes to JavaAgent's implementation once the current state permits a change. Exceptions derived
// from std::exception end here as log entries, so callers learn of them through the log, or
// through the false result of a collection request.
constexpr const char* OPERATIONS_SOURCE = "src/technology/java/jvmti/JvmtiOperations.cpp";

// Releases the agent thread lock and clears the dump flag on every way out.
class HeapDumpScope {
public:
    // If taking the lock throws, the object was never constructed and its destructor does not run;
    // runHeapDump then has to clear the flag itself.
    HeapDumpScope(JvmtiAgent& agent, std::atomic<bool>& inProgress) : agent_(agent), inProgress_(inProgress) {
        agent_.lockAgentThreadsExclusive();
    }
    ~HeapDumpScope() {
        // Unlocks before lowering the flag, so this dump never shows the flag as false while it
        // still holds the lock.
        agent_.unlockAgentThreads();
        inProgress_.store(false);
    }
    // A copy would unlock a second time, so the scope cannot be copied.
    HeapDumpScope(const HeapDumpScope&) = delete;
    HeapDumpScope& operator=(const HeapDumpScope&) = delete;

private:
    JvmtiAgent& agent_;
    std::atomic<bool>& inProgress_;
};

}  // namespace

template <typename Dump>
void JvmtiAgent::runHeapDump(const char* outOfMemoryText, bool runGarbageCollection, bool captureStrings,
                             bool captureValues) {
    // Raised before the lock is requested, so the flag already reads true while this thread waits
    // for other holders.
    memoryDumpInProgress_.store(true);
    util::Log::logAt(log_, util::Log::FINEST, "Get Memory Dump JVMTI");
    try {
        HeapDumpScope scope(*this, memoryDumpInProgress_);
        try {
            JNIEnv* env = nullptr;
            JavaVM* vm = getJavaVM();
            // GetEnv does not attach anything: the calling thread must already belong to the
            // virtual machine, otherwise the dump ends in the SEVERE entry below.
            if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK ||
                env == nullptr) {
                throw util::IllegalStateException("GetEnv returned an error");
            }
            // Declared before the dump and therefore destroyed after it, so the frame spans the
            // dump's whole life.
            AutoJniLocalFrame frame(env);
            Dump dump(this, env, jvmti_);
            dump.HeapDump(runGarbageCollection, captureStrings, captureValues);
        } catch (const std::bad_alloc&) {
            // std::bad_alloc is itself a std::exception, so its handler has to come first for the
            // caller's own text to be logged.
            util::Log::logAt(log_, util::Log::SEVERE, "%s", outOfMemoryText);
        } catch (const std::exception& e) {
            util::Log::logAt(log_, util::Log::SEVERE, "Caught exception at %s:%i - %s", OPERATIONS_SOURCE, __LINE__,
                             e.what());
        }
    } catch (const std::exception& e) {
        // The lock could not be taken.
        memoryDumpInProgress_.store(false);
        util::Log::logAt(log_, util::Log::SEVERE, "Caught exception at %s:%i - %s", OPERATIONS_SOURCE, __LINE__,
                         e.what());
    }
}

void JvmtiAgent::createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t captureValues) {
    // Any nonzero setting counts as yes, so -1 captures just as 1 does.
    runHeapDump<heap::JvmtiExtendedHeap>("createExtendedMemoryDump(): Out of memory.", runGarbageCollection,
                                         captureStrings != 0, captureValues != 0);
}

void JvmtiAgent::createSimpleMemoryDump(bool runGarbageCollection) {
    runHeapDump<heap::JvmtiSimpleHeap>("Could not create memory dump: Out of memory.", runGarbageCollection, false,
                                       false);
}

bool JvmtiAgent::runGarbageCollector() {
    util::Log::logAt(log_, util::Log::FINEST, "Run Garbage Collector JVMTI");
    try {
        // A missing environment takes the exception path, giving SEVERE and false; an error
        // returned by JVMTI gives WARNING and false.
        if (jvmti_ == nullptr) throw util::IllegalStateException("JVMTI pointer is NULL");
        const jvmtiError error = jvmti_->ForceGarbageCollection();
        if (error != JVMTI_ERROR_NONE) {
            util::Log::logAt(log_, util::Log::WARNING, "%s",
                             JvmtiError::format(jvmti_, error, "Could not run garbage colletor.").c_str());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Caught exception at %s:%i - %s", OPERATIONS_SOURCE, __LINE__,
                         e.what());
        return false;
    }
}

void JvmtiAgent::setInstrumentationEnabled(int32_t state) {
    try {
        const int32_t current = getInstrumentationState();
        // Only state 0 and the unregistered state accept a change; in any other state the request
        // is dropped and the recovery information stays as it is.
        if (current != 0 && current != INSTRUMENTATION_STATE_UNREGISTERED) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Instrumentation already disabled (state %d), ignoring request to change it",
                             static_cast<int>(current));
            return;
        }
        JavaAgent::setInstrumentationEnabled(state);
        technology::shared::RecoveryInformation* recovery = getRecoveryInformation();
        if (recovery != nullptr) {
            // The recovery information is cleared under its own mutex, and only after the new
            // state has been passed on.
            util::AutoLock<util::Mutex> hold(recovery->getMutex());
            recovery->clear();
        }
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::SEVERE, "Caught exception at %s:%i - %s", OPERATIONS_SOURCE, __LINE__,
                         e.what());
    }
}

}  // namespace technology::java::jvmti
