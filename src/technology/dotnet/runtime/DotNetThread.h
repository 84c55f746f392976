// The .NET agent's thread interface: thread dumps and samples come from the managed agents, so
// it collects nothing itself and has no per-thread records.
#pragma once

#include "agent/thread/Thread.h"

namespace agent {
class BaseAgent;
}

namespace technology::dotnet::runtime {

class DotNetThread : public agent::thread::Thread {
public:
    // agent is not owned.
    explicit DotNetThread(agent::BaseAgent* agent) : agent_(agent) {}
    ~DotNetThread() override = default;

    void collectThreads(void* context, bool flag) override;
    int32_t getThreadCount() override;
    agent::thread::ThreadData* getCurrentThreadData() override;

    agent::BaseAgent* getAgent() const { return agent_; }

private:
    agent::BaseAgent* agent_;
};

}  // namespace technology::dotnet::runtime
