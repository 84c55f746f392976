// The .NET agent's agent options: every name beginning with "option" is accepted; those ending in
// "Dotnet" belong to the managed agent. Before the set is applied they are only stored; the apply
// (when the managed agent registers) replays them, and from then on each goes to the managed
// agent through the publisher.
//
// Threads: as agent::AgentOptions.
#pragma once

#include <atomic>

#include "agent/AgentOptions.h"

namespace technology::dotnet {

class ManagedAgentPublisher;

// Whether name ends with "Dotnet" (case-sensitive).
bool isManagedAgentName(const char* name);

class DotNetAgentOptions : public agent::AgentOptions {
public:
    // log and publisher are not owned; publisher may be null (a managed-agent setting after the
    // apply is then refused).
    DotNetAgentOptions(util::Log* log, ManagedAgentPublisher* publisher);
    ~DotNetAgentOptions() override;

    bool setOption(const char* name, const char* value, bool flag) override;
    // Where managed-agent settings go from now on (null: nowhere). Any thread.
    void setPublisher(ManagedAgentPublisher* publisher) { publisher_.store(publisher); }

private:
    std::atomic<ManagedAgentPublisher*> publisher_;
};

}  // namespace technology::dotnet
