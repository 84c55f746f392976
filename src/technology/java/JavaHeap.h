// The Java base of the heap-dump producers (the JVMTI dumps, the weak-reference dump): the Java
// heap-dump channel client, and the heap figures read through java.lang.Runtime.
//
// Threads: one dump thread at a time, as Heap; the JNI environment is that thread's.
#pragma once

#include <jni.h>

#include <cstdint>

#include "technology/shared/heap/Heap.h"

namespace technology::java {

class JavaAgent;

class JavaHeap : public technology::shared::heap::Heap {
public:
    // Maximum, total and free heap in bytes; 0 when not read.
    struct HeapUsage {
        int64_t maxHeap = 0;
        int64_t totalHeap = 0;
        int64_t freeHeap = 0;
    };
    // The heap usage and the OS figures: working set, total and used physical memory of the host
    // (-1 each without OS metrics, 0 when the system cannot report them).
    struct MemoryValues {
        HeapUsage heap;
        int64_t workingSet = -1;
        int64_t totalPhysical = -1;
        int64_t usedPhysical = -1;
    };

    // Neither is owned; both outlive the heap. Throws as Heap.
    JavaHeap(JavaAgent* agent, JNIEnv* env);
    ~JavaHeap() override;

    // A new JavaMemDumpClient for the agent and its Java configuration; null without one.
    technology::shared::heap::MemDumpClient* createClient() override;

    // Runtime.getRuntime().maxMemory(), totalMemory(), freeMemory(); a pending Java exception is
    // cleared after each call. A failure is logged at warning; values not read stay 0.
    HeapUsage getHeapUsageValues(JNIEnv* env);
    MemoryValues getMemoryValues(JNIEnv* env);
    // The end record: the current ticks, the heap usage and the working set.
    int32_t sendJavaHeapDumpEnd(const MemoryValues& values);

protected:
    JavaAgent* getJavaAgent() const { return javaAgent_; }
    JNIEnv* getEnv() const { return env_; }

private:
    JavaAgent* javaAgent_;
    JNIEnv* env_;
};

}  // namespace technology::java
