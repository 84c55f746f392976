// Where the .NET settings go once the managed agent has registered: the profiler's controller
// publishes each as a string property to the managed agent. The option sets hold a publisher
// that they do not own.
#pragma once

namespace technology::dotnet {

class ManagedAgentPublisher {
public:
    // Publishes name=value, marked as a debug flag or as an agent option; true when the managed
    // agent took it.
    virtual bool publishSetting(const char* name, const char* value, bool debugFlag) = 0;

protected:
    ~ManagedAgentPublisher() = default;
};

}  // namespace technology::dotnet
