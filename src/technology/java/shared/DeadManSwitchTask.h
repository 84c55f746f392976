// The periodic sign of life of the virtual machine: each run tells the dead-man switch that the
// metrics timer thread, and so the virtual machine, still runs.
//
// Threads: runs on the metrics timer thread.
#pragma once

#include "util/Runnable.h"

namespace technology::shared::event {
class DeadManSwitchEventProvider;
}

namespace technology::java::shared {

class DeadManSwitchTask : public util::Runnable {
public:
    // provider is not owned and may be null (then a run does nothing).
    explicit DeadManSwitchTask(technology::shared::event::DeadManSwitchEventProvider* provider)
        : provider_(provider) {}

    void* run(apr_thread_t* thread, void* arg) override;

private:
    technology::shared::event::DeadManSwitchEventProvider* provider_;
};

}  // namespace technology::java::shared
