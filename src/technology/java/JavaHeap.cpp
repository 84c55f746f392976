/*
 * Supplies heap-dump producers with their channel client and with memory figures, the heap's from
 * Java and the host's from the agent's OS metrics. getMemoryValues gathers both into one
 * structure, which the caller hands to sendJavaHeapDumpEnd to close the dump.
 */
#include "technology/java/JavaHeap.h"

#include <exception>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaMemDumpClient.h"
#include "technology/java/JniUtil.h"
#include "util/Log.h"
#include "util/OSPerformanceMetrics.h"

namespace technology::java {

JavaHeap::JavaHeap(JavaAgent* agent, JNIEnv* env) : Heap(agent), javaAgent_(agent), env_(env) {}

JavaHeap::~JavaHeap() = default;

technology::shared::heap::MemDumpClient* JavaHeap::createClient() {
    JavaConfiguration* configuration = javaAgent_ != nullptr ? javaAgent_->getJavaConfiguration() : nullptr;
    if (configuration == nullptr) return nullptr;
    return new JavaMemDumpClient(javaAgent_, configuration);
}

JavaHeap::HeapUsage JavaHeap::getHeapUsageValues(JNIEnv* env) {
    HeapUsage usage;
    try {
        // The helper returns every result as a 64-bit integer; 'l' marks an object, so the value
        // is cast back to a reference, which the wrapper owns until the end of the try block.
        AutoJniLocalRef<jobject> runtime(
            env, reinterpret_cast<jobject>(static_cast<intptr_t>(JniUtil::callStaticMethod(
                     javaAgent_, env, "java/lang/Runtime", "getRuntime", "()Ljava/lang/Runtime;", 'l'))));
        JniUtil::clearPendingException(env);
        // Targets and method names are paired by index, so both lists must keep the same order.
        // Each figure stands alone: if totalMemory throws, totalHeap stays 0 while the other two
        // are still filled.
        int64_t* const targets[] = {&usage.maxHeap, &usage.totalHeap, &usage.freeHeap};
        const char* const methods[] = {"maxMemory", "totalMemory", "freeMemory"};
        for (int i = 0; i < 3; ++i) {
            const int64_t value = JniUtil::callMethod(javaAgent_, env, runtime.get(), methods[i], "()J", 'j');
            // A value that came with an exception is not a figure.
            if (!JniUtil::clearPendingException(env)) *targets[i] = value;
        }
    } catch (const std::exception& e) {
        JniUtil::clearPendingException(env);
        util::Log::logAt(javaAgent_ != nullptr ? javaAgent_->getLog() : nullptr, util::Log::WARNING,
                         "JavaHeap:getHeapUsageValues(): could not retrieve max/total/free Memory: %s", e.what());
    }
    return usage;
}

JavaHeap::MemoryValues JavaHeap::getMemoryValues(JNIEnv* env) {
    MemoryValues values;
    values.heap = getHeapUsageValues(env);
    util::OSPerformanceMetrics* metrics = javaAgent_ != nullptr ? javaAgent_->getOSPerformanceMetrics() : nullptr;
    // The metrics set all three to 0 when the system cannot report them.
    if (metrics != nullptr) metrics->getMemoryValues(values.workingSet, values.totalPhysical, values.usedPhysical);
    return values;
}

// The host's total and used physical memory are not part of the end record.
int32_t JavaHeap::sendJavaHeapDumpEnd(const MemoryValues& values) {
    return sendHeapDumpEnd(currentTicks(), values.heap.maxHeap, values.heap.totalHeap, values.heap.freeHeap,
                           values.workingSet);
}

}  // namespace technology::java
