// Clears cached method data after many class unloads: with the option "guardmethods" set, a run
// that finds at least CLEANUP_UNLOADS more unloaded classes than at the last successful clean-up
// asks the agent to clean up.
//
// Threads: runs on the metrics timer thread.
#pragma once

#include <cstdint>

#include "util/Runnable.h"

namespace technology::java {
class JavaAgentAccess;
class JavaConfiguration;
}  // namespace technology::java

namespace technology::java::shared {

class ClassUnloadCleanupTask : public util::Runnable {
public:
    static constexpr int32_t CLEANUP_UNLOADS = 1000;

    // agent and configuration are not owned.
    ClassUnloadCleanupTask(JavaAgentAccess* agent, JavaConfiguration* configuration)
        : agent_(agent), configuration_(configuration) {}

    void* run(apr_thread_t* thread, void* arg) override;

    // The unloaded-class count at the last successful clean-up.
    int32_t getCleanedUnloadCount() const { return cleanedUnloads_; }

private:
    JavaAgentAccess* agent_;
    JavaConfiguration* configuration_;
    int32_t cleanedUnloads_ = 0;
};

}  // namespace technology::java::shared
