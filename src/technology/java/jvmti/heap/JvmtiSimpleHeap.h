// The simple heap dump: one statistics record per loaded class (name, instances, total size),
// also for classes without instances, counted in one pass over the heap with the other threads
// suspended. Dump kind 0x21.
//
// Threads: as JvmtiHeap.
#pragma once

#include "technology/java/jvmti/heap/JvmtiHeap.h"
#include "technology/shared/heap/ClassDetails.h"

namespace util {
class Log;
}

namespace technology::java::jvmti::heap {

class JvmtiSimpleHeap : public JvmtiHeap {
public:
    using JvmtiHeap::JvmtiHeap;
    ~JvmtiSimpleHeap() override;

    // The capture switches do not apply to this dump.
    void HeapDump(bool runGarbageCollection, bool captureStrings = false, bool capturePrimitiveFields = false) override;

private:
    // The log of the heap data points to, for the guard of a callback.
    static util::Log* logOf(void* data);
    static jvmtiIterationControl JNICALL heapObject(jlong classTag, jlong size, jlong* tag, void* data);

    // The dump once the threads are suspended; false when it ended with an abort.
    void dumpSuspended(int64_t startTicks);
    void abortDump(int32_t code, jclass* classes, jint count, const char* message);

    technology::shared::heap::ClassDetails* details_ = nullptr;  // from the pool
    int64_t untaggedClassObjects_ = 0;
};

}  // namespace technology::java::jvmti::heap
