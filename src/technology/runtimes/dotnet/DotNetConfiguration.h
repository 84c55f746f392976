// The .NET agent's configuration: the agent configuration with the .NET options registered after
// the base's (exec, path, cmdline, excludedassemblies, keepdllinmemory, active, and ten settings
// of the managed agent that are only passed on) and the .NET option sets (DotNetAgentOptions,
// DotNetDebugFlags).
//
// Threads: as agent::Configuration (filled by the thread that initialises the profiler).
#pragma once

#include <cstdint>

#include "agent/Configuration.h"
#include "util/String.h"

namespace technology::dotnet {

class ManagedAgentPublisher;

class DotNetConfiguration : public agent::Configuration {
public:
    // log and publisher are not owned (publisher may be null). Throws as agent::Configuration.
    DotNetConfiguration(util::Log* log, const util::String& agentName, ManagedAgentPublisher* publisher);
    ~DotNetConfiguration() override;

    // Where the managed agent's settings go from now on (null: nowhere); not owned.
    void setPublisher(ManagedAgentPublisher* publisher);

    // The base's options, then the .NET options.
    void registerOptions(OptionTable& table) override;

    const util::String& getExec() const { return exec_; }
    const util::String& getPath() const { return path_; }
    const util::String& getCmdline() const { return cmdline_; }
    bool isActive() const { return active_ != 0; }
    const util::String& getExcludedAssemblies() const { return excludedAssemblies_; }
    bool isKeepDllInMemory() const { return keepDllInMemory_ != 0; }

private:
    util::String exec_;
    util::String path_;
    util::String cmdline_;
    uint8_t active_ = 0;
    util::String excludedAssemblies_;
    uint8_t keepDllInMemory_ = 1;
};

}  // namespace technology::dotnet
