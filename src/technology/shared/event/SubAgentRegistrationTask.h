// The periodic retry of every sub-agent registration the collector did not accept: sends
// RegisterSubAgent again for each record that is not registered (see SubAgentInfo::reregister).
//
// Threads: the sender's timer thread; the walk holds the agent's sub-agent map mutex.
#pragma once

#include "util/Runnable.h"

namespace agent {
class Agent;
}

namespace technology {
namespace shared {
namespace event {

class SubAgentRegistrationTask : public util::Runnable {
public:
    // agent is not owned and outlives the task.
    explicit SubAgentRegistrationTask(agent::Agent* agent) : agent_(agent) {}

    // arg is the agent::communication::EventSender running this task (null: nothing sent).
    void* run(apr_thread_t* thread, void* arg) override;

private:
    agent::Agent* agent_;  // not owned
};

}  // namespace event
}  // namespace shared
}  // namespace technology
