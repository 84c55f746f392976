/*
 * Compares the agent's unload count with the one remembered from the last clean-up and triggers
 * another once the gap is wide enough.
 */
#include "technology/java/shared/ClassUnloadCleanupTask.h"

#include "technology/java/JavaAgentAccess.h"
#include "technology/java/JavaConfiguration.h"

namespace technology::java::shared {

void* ClassUnloadCleanupTask::run(apr_thread_t*, void*) {
    if (agent_ == nullptr || configuration_ == nullptr) return nullptr;
    const int32_t unloaded = static_cast<int32_t>(agent_->getUnloadedClassCount());
    // The difference of two 32-bit counts, taken without overflow.
    const int64_t more = static_cast<int64_t>(unloaded) - cleanedUnloads_;
    // From 500, a count of 1499 does nothing and 1500 cleans up; if cleanupMethods returns false,
    // the next run retries.
    if (configuration_->isGuardMethods() && unloaded != cleanedUnloads_ && more >= CLEANUP_UNLOADS &&
        agent_->cleanupMethods()) {
        cleanedUnloads_ = unloaded;
    }
    return nullptr;
}

}  // namespace technology::java::shared
