// The master's agent configuration: the agent library's options plus "parentpid" and "pipe", and
// the web-server debug flags given as agent options ("debugmoduleNative=true") reaching the
// web-server debug-flag word (technology::ws::WebserverDebugFlags) through
// WebserverDebugFlagsConnector.
//
// Threads: as agent::Configuration.
#pragma once

#include <cstdint>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"

namespace agent::wsmaster {

// Agent debug options that name a web-server flag switch that flag; every other one is an agent
// debug flag.
class WebserverDebugFlagsConnector : public DebugFlags {
public:
    WebserverDebugFlagsConnector(util::Log* log, apr_pool_t* parent) : DebugFlags(log, parent) {}

    bool setOption(const char* name, const char* value, bool flag) override;
};

class WebserverAgentConfiguration : public Configuration {
public:
    // log is not owned. Throws as Configuration.
    explicit WebserverAgentConfiguration(util::Log* log);
    ~WebserverAgentConfiguration() override;

    // The agent library's options, then "parentpid" (default 0) and "pipe" (default -1).
    void registerOptions(OptionTable& table) override;

    // Before any option is read: the console threshold the options start from.
    void setConsoleLogLevel(int32_t level) { consoleLogLevel_ = level; }
    int64_t getParentPid() const { return parentPid_; }
    int64_t getPipe() const { return pipe_; }

private:
    int64_t parentPid_ = 0;
    int64_t pipe_ = -1;
};

}  // namespace agent::wsmaster
