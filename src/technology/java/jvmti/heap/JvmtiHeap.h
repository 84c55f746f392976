// The JVMTI heap dumps' common part: the ids a dump keeps in the JVMTI object tags, the abort
// codes, the suspension of the other threads for the dump, and the clean-up.
//
// Tag ids: a dump uses bits 31-60 of a 64-bit tag (the other bits belong to the loaded-classes
// registry and are never changed). Id 0 means no id; ids 1 .. class count are classes, higher
// ones class loaders and other objects.
//
// Threads: one dump on one thread (the controller's, or a thread reporting resource
// exhaustion), with that thread's JNI environment; the JVMTI callbacks run on it too.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

#include "agent/thread/ThreadSuspender.h"
#include "technology/java/JavaHeap.h"

namespace technology::java::jvmti::heap {

class JvmtiHeap : public technology::java::JavaHeap {
public:
    static constexpr uint64_t ID_BITS = 0x1FFFFFFF80000000ULL;
    static constexpr int ID_SHIFT = 31;
    static constexpr int64_t MAX_ID = 0x3FFFFFFF;

    // Abort codes of the abort record.
    static constexpr int32_t ABORT_JVMTI_FAILED = 1;
    static constexpr int32_t ABORT_OUT_OF_MEMORY = 2;
    static constexpr int32_t ABORT_TOO_MANY_OBJECTS = 3;
    static constexpr int32_t ABORT_SUSPEND_FAILED = 4;
    static constexpr int32_t ABORT_NO_JVMTI = 5;

    static jlong withId(jlong tag, int64_t id) {
        return static_cast<jlong>((static_cast<uint64_t>(tag) & ~ID_BITS) |
                                  ((static_cast<uint64_t>(id) & MAX_ID) << ID_SHIFT));
    }
    static int32_t idOf(jlong tag) { return static_cast<int32_t>((static_cast<uint64_t>(tag) >> ID_SHIFT) & MAX_ID); }
    static jlong withoutId(jlong tag) { return static_cast<jlong>(static_cast<uint64_t>(tag) & ~ID_BITS); }

    // None is owned; jvmti null means the virtual machine offers no JVMTI.
    JvmtiHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti);
    ~JvmtiHeap() override;

    // The dump, its records framed on the heap-dump channel; failures are logged and reported
    // to the collector with the abort record, never thrown.
    virtual void HeapDump(bool runGarbageCollection, bool captureStrings, bool capturePrimitiveFields) = 0;

    int32_t getClassCount() const { return classCount_; }

protected:
    // Suspends every other thread but "JIT Compilation Thread" of the group "system", through
    // a suspender of the agent's thread implementation, until the returned object goes. Throws
    // std::exception with the reason when it cannot (also without a thread implementation).
    virtual std::unique_ptr<agent::thread::ThreadSuspender> suspendOtherThreads();

    // Releases JVMTI memory; a failure is logged at warning.
    void deallocate(void* memory);
    // Clears the pool, deletes the classes' local references, releases the list, deletes the
    // client. Null classes are skipped.
    void cleanup(JNIEnv* env, jclass* classes, jint count);
    // The id bits of every listed class cleared; failures are logged at finest with message.
    void clearClassIds(jclass* classes, jint count, const char* message);
    // The JVMTI failure as the agent's JVMTI error text, at warning.
    void logJvmtiError(jvmtiError error, const char* message);
    void logAt(int32_t level, const char* format, ...) const __attribute__((__format__(__printf__, 3, 4)));
    bool isLoggable(int32_t level) const;

    jvmtiEnv* getJvmti() const { return jvmti_; }
    // The environment the heap's JVMTI calls go to from now on.
    void setJvmti(jvmtiEnv* jvmti) { jvmti_ = jvmti; }

    int32_t nextClassId_ = 1;
    int32_t nextObjectId_ = 0;
    int32_t classCount_ = 0;

private:
    jvmtiEnv* jvmti_;
};

}  // namespace technology::java::jvmti::heap
