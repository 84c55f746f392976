/*
 * Counts instances and bytes per class in one heap walk and sends the totals to the collector.
 * HeapDump settles the collection and the suspension, then dumpSuspended tags the listed classes
 * with their position plus one. During the walk heapObject turns that id back into a slot of
 * details_, and the records are later read from the same slots in list order. The ids, classCount_
 * and details_ must therefore be in place before the walk starts. Cleanup comes last, because it
 * clears the pool that holds details_ and deletes the client.
 */
#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"

#include <apr_pools.h>

#include <cinttypes>
#include <exception>
#include <new>

#include "agent/BaseAgent.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/ConnectionError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::java::jvmti::heap {

namespace {

constexpr const char* SIMPLE_HEAP_SOURCE = "src/technology/java/jvmti/heap/JvmtiSimpleHeap.cpp";
constexpr const char* SIMPLE_HEAP_CLASSES_TAG = "JvmtiSimpleHeap::HeapDump(): loaded classes tag";

}  // namespace

JvmtiSimpleHeap::~JvmtiSimpleHeap() = default;

void JvmtiSimpleHeap::HeapDump(bool runGarbageCollection, bool, bool) {
    const int64_t startTicks = currentTicks();
    jvmtiEnv* jvmti = getJvmti();
    try {
        if (jvmti == nullptr) {
            // The client has to be connected before the abort record can go out, and cleanup
            // deletes it again afterwards.
            connectClient();
            sendAbortDump(ABORT_NO_JVMTI);
            cleanup(getEnv(), nullptr, 0);
            logAt(util::Log::WARNING, "JvmtiSimpleHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL");
            return;
        }
        // The collection is requested while the other threads still run. Its result is not
        // checked, so the dump goes on either way.
        if (runGarbageCollection) {
            logAt(util::Log::INFO, "Run Garbage Collector");
            jvmti->ForceGarbageCollection();
        }
        // Declared outside the inner try so that it outlives that block and keeps the threads
        // stopped through dumpSuspended.
        std::unique_ptr<agent::thread::ThreadSuspender> suspended;
        try {
            suspended = suspendOtherThreads();
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "JvmtiSimpleHeap::HeapDump(): %s", e.what());
            connectClient();
            sendAbortDump(ABORT_SUSPEND_FAILED);
            cleanup(getEnv(), nullptr, 0);
            return;
        }
        // The threads are resumed when suspended goes, after the dump's last record and clean-up.
        dumpSuspended(startTicks);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SIMPLE_HEAP_SOURCE, __LINE__, e.what());
        cleanup(getEnv(), nullptr, 0);
    }
}

// The record goes first because cleanup deletes the client. A null message means that the caller
// has already logged the reason.
void JvmtiSimpleHeap::abortDump(int32_t code, jclass* classes, jint count, const char* message) {
    sendAbortDump(code);
    // Ids left in the tags would hide the classes from the loaded-classes registry's lookups.
    clearClassIds(classes, count, SIMPLE_HEAP_CLASSES_TAG);
    cleanup(getEnv(), classes, count);
    if (message != nullptr) logAt(util::Log::WARNING, "%s", message);
}

void JvmtiSimpleHeap::dumpSuspended(int64_t startTicks) {
    jvmtiEnv* jvmti = getJvmti();
    JNIEnv* env = getEnv();
    // Both are declared outside the try so that the handler at the end can still clear the ids and
    // release the list.
    jclass* classes = nullptr;
    jint count = 0;
    try {
        if (jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) {
            abortDump(ABORT_JVMTI_FAILED, nullptr, 0, "JvmtiSimpleHeap::HeapDump(): Could not get loaded classes");
            return;
        }
        classCount_ = count;
        // An empty class list still asks for one element, so the request is never for zero bytes.
        void* table = apr_pcalloc(getPool(), sizeof(technology::shared::heap::ClassDetails) *
                                                 static_cast<size_t>(count > 0 ? count : 1));
        if (table == nullptr) {
            abortDump(ABORT_OUT_OF_MEMORY, classes, count,
                      "JvmtiSimpleHeap::HeapDump(): OutOfMemory Error - details array cannot be allocated!");
            return;
        }
        details_ = static_cast<technology::shared::heap::ClassDetails*>(table);
        // The pool hands out raw zeroed memory, so each element is constructed in place. Clearing
        // the pool later frees the memory without running destructors.
        for (jint i = 0; i < count; ++i) new (&details_[i]) technology::shared::heap::ClassDetails();

        for (jint i = 0; i < count; ++i) {
            jlong tag = 0;
            // A class whose tag cannot be read gets no id in this dump, but its record is still
            // sent.
            if (jvmti->GetTag(classes[i], &tag) != JVMTI_ERROR_NONE) continue;
            // Id 0 means no id, hence the plus one: the class at index 0 gets id 1 and is counted
            // in details_[0]. withId keeps the tag's other bits.
            if (jvmti->SetTag(classes[i], withId(tag, i + 1)) != JVMTI_ERROR_NONE) {
                abortDump(ABORT_JVMTI_FAILED, classes, count, SIMPLE_HEAP_CLASSES_TAG);
                return;
            }
        }
        logAt(util::Log::FINEST, "JvmtiSimpleHeap::HeapDump(): tagged %li classes - starting IterateOverHeap",
              static_cast<long>(count));

        untaggedClassObjects_ = 0;
        // The filter takes tagged and untagged objects alike, so an object's own tag does not
        // matter. Passing this as the data pointer lets the static callback reach the counters.
        if (jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &heapObject, this) != JVMTI_ERROR_NONE) {
            abortDump(ABORT_JVMTI_FAILED, classes, count, "JvmtiSimpleHeap::HeapDump(): Could not iterate over the heap");
            return;
        }
        // The callback has already logged the first such object, so a total is worth a line only
        // from two upwards.
        if (untaggedClassObjects_ > 1) {
            logAt(util::Log::WARNING, "JvmtiSimpleHeap::heapObject(): %" PRId64 " objects of untagged classes",
                  untaggedClassObjects_);
        }

        logAt(util::Log::FINEST, "JvmtiSimpleHeap::HeapDump(): Get Memory Dump number of loaded classes: %d",
              static_cast<int>(count));
        // The connection is made only once the counts are complete. Without it no abort record can
        // be sent, so the ids and resources are released directly instead of through abortDump.
        if (connectClient() != 0) {
            clearClassIds(classes, count, SIMPLE_HEAP_CLASSES_TAG);
            cleanup(env, classes, count);
            logAt(util::Log::WARNING, "JvmtiSimpleHeap::HeapDump(): Could not connect to the server");
            return;
        }
        if (sendHeapDumpStart(DUMP_KIND_TOOL_SIMPLE, startTicks, NO_COUNT) != 0) {
            abortDump(ABORT_JVMTI_FAILED, classes, count, "JvmtiSimpleHeap::HeapDump(): Failed to send startHeapDump Command.");
            return;
        }

        for (jint i = 0; i < count; ++i) {
            char* signature = nullptr;
            const jvmtiError error = jvmti->GetClassSignature(classes[i], &signature, nullptr);
            if (error != JVMTI_ERROR_NONE) {
                logAt(util::Log::WARNING, "JvmtiSimpleHeap::HeapDump(): Could not get signature for class: %" PRIu64,
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(classes[i])));
                // With a null signature the record carries "---" as its name, and deallocate below
                // has nothing to do. The class is still reported.
                signature = nullptr;
            } else if (signature == nullptr) {
                logAt(util::Log::WARNING, "JvmtiSimpleHeap::HeapDump(): NULL pointer error GetClassSignature");
            }
            const technology::shared::heap::ClassDetails& details = details_[i];
            const int32_t status = getClient()->sendSimpleHeapdumpRecord(signature != nullptr ? signature : "---",
                                                                         details.getTotalSize(),
                                                                         details.getInstanceCount());
            // Released before the status is examined, so a failed send does not leak the string.
            deallocate(signature);
            if (status != 0) {
                // The error has to be read before abortDump, whose cleanup deletes the client.
                const util::ConnectionError error = getClient()->getLastError();
                logAt(util::Log::WARNING, "JvmtiSimpleHeap::HeapDump(): Failed to write Heapdump - %s", error.what());
                abortDump(ABORT_JVMTI_FAILED, classes, count, nullptr);
                return;
            }
            // The id goes as soon as its record is out. If a later class aborts the dump,
            // clearClassIds runs over the whole list again and skips the ones already cleared.
            clearClassIds(&classes[i], 1, SIMPLE_HEAP_CLASSES_TAG);
        }

        logAt(util::Log::INFO, "Finished writing Heapdump");
        sendJavaHeapDumpEnd(getMemoryValues(env));
        cleanup(env, classes, count);
        logAt(util::Log::FINE, "JvmtiSimpleHeap::HeapDump(): Sent EndHeapDump to Server");
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SIMPLE_HEAP_SOURCE, __LINE__, e.what());
        // When the exception came before the class list was obtained, classes is null: this call
        // returns at once and cleanup still clears the pool and deletes the client.
        clearClassIds(classes, count, SIMPLE_HEAP_CLASSES_TAG);
        cleanup(env, classes, count);
    }
}

// Runs inside the heap iteration, where JVMTI forbids callbacks to use JNI and most JVMTI
// functions. It therefore only reads the tag it is given and updates counters.
jvmtiIterationControl JNICALL JvmtiSimpleHeap::heapObject(jlong classTag, jlong size, jlong*, void* data) {
    auto* heap = static_cast<JvmtiSimpleHeap*>(data);
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiSimpleHeap::heapObject", SIMPLE_HEAP_SOURCE, __LINE__}, [data] { return logOf(data); },
        JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            const int32_t id = idOf(classTag);
            // The id is checked before it becomes an index. With classCount_ 3, id 3 selects
            // details_[2] and id 4 is refused. A tag that holds only bits outside the id range
            // yields id 0 and is refused as well.
            if (classTag == 0 || id < 1 || id > heap->classCount_) {
                if (heap->untaggedClassObjects_++ == 0) {
                    heap->logAt(util::Log::WARNING, "JvmtiSimpleHeap::heapObject(): Untagged Class found");
                }
                return JVMTI_ITERATION_CONTINUE;
            }
            technology::shared::heap::ClassDetails& details = heap->details_[id - 1];
            details.addInstances(1);
            // The instance is already counted at this point. Leaving out a negative size keeps it
            // from lowering the class's total.
            if (size < 0) {
                heap->logAt(util::Log::WARNING, "VM reported negative size of %" PRId64, static_cast<int64_t>(size));
            } else {
                details.addSize(size);
            }
            return JVMTI_ITERATION_CONTINUE;
        });
}

// Static because the callback has only the untyped data pointer, which must be the heap that was
// passed to IterateOverHeap.
util::Log* JvmtiSimpleHeap::logOf(void* data) {
    agent::BaseAgent* agent = static_cast<JvmtiSimpleHeap*>(data)->getAgent();
    return agent != nullptr ? agent->getLog() : nullptr;
}

}  // namespace technology::java::jvmti::heap
