// The .NET agent's debug flags: the native flags of agent::DebugFlags, and the flags whose names
// end in "Dotnet", which belong to the managed agent: stored until the set is applied (when the
// managed agent registers), then handed to it through the publisher.
//
// Threads: as agent::DebugFlags.
#pragma once

#include <atomic>

#include "agent/DebugFlags.h"

namespace technology::dotnet {

class ManagedAgentPublisher;

class DotNetDebugFlags : public agent::DebugFlags {
public:
    // log and publisher are not owned; publisher may be null.
    DotNetDebugFlags(util::Log* log, ManagedAgentPublisher* publisher);
    ~DotNetDebugFlags() override;

    bool setOption(const char* name, const char* value, bool flag) override;
    // Where managed-agent settings go from now on (null: nowhere). Any thread.
    void setPublisher(ManagedAgentPublisher* publisher) { publisher_.store(publisher); }

private:
    std::atomic<ManagedAgentPublisher*> publisher_;
};

}  // namespace technology::dotnet
