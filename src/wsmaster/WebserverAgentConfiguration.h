// The master's agent configuration: the agent library's options plus "parentpid" and "pipe", and
// the web-server debug flags given as agent options ("debugmoduleNative=true") reaching the
// web-server debug-flag word through WebserverDebugFlagsConnector.
//
// The master's service hands the web-server debug-flag word (technology::ws::WebserverDebugFlags)
// in as WebserverDebugFlagAccess; the tests hand in flags of their own.
//
// Threads: as agent::Configuration.
#pragma once

#include <cstdint>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"

namespace agent::wsmaster {

// The web-server debug-flag word as the master sees it. Any member may be null: a flag that
// cannot be read counts as clear, names are then never web-server flags.
struct WebserverDebugFlagAccess {
    // name lower-cased begins with "debug" and, without a trailing "native", names a row.
    bool (*isKnownFlag)(const char* name) = nullptr;
    // Sets the named row when value is "true" (any case), clears it otherwise.
    void (*setFromOption)(const char* name, const char* value) = nullptr;
    bool (*isSet)(uint64_t mask) = nullptr;

    static constexpr uint64_t DEBUG_REPORT_PROTOCOL = 0x4;
    static constexpr uint64_t DEBUG_SKIPPED_EVENTS = 0x8;
    static constexpr uint64_t DEBUG_TRAFFIC = 0x1000;
    static constexpr uint64_t DEBUG_ENABLE_SUBAGENT_DEREGISTRATION = 0x100;

    bool test(uint64_t mask) const { return isSet != nullptr && isSet(mask); }
};

// Agent debug options that name a web-server flag switch that flag; every other one is an agent
// debug flag.
class WebserverDebugFlagsConnector : public DebugFlags {
public:
    WebserverDebugFlagsConnector(util::Log* log, apr_pool_t* parent, const WebserverDebugFlagAccess& flags)
        : DebugFlags(log, parent), flags_(flags) {}

    bool setOption(const char* name, const char* value, bool flag) override;

private:
    WebserverDebugFlagAccess flags_;
};

class WebserverAgentConfiguration : public Configuration {
public:
    // log is not owned. Throws as Configuration.
    WebserverAgentConfiguration(util::Log* log, const WebserverDebugFlagAccess& flags);
    ~WebserverAgentConfiguration() override;

    // The agent library's options, then "parentpid" (default 0) and "pipe" (default -1).
    void registerOptions(OptionTable& table) override;

    // Before any option is read: the console threshold the options start from.
    void setConsoleLogLevel(int32_t level) { consoleLogLevel_ = level; }
    int64_t getParentPid() const { return parentPid_; }
    int64_t getPipe() const { return pipe_; }
    const WebserverDebugFlagAccess& getWebserverDebugFlags() const { return webserverFlags_; }

private:
    int64_t parentPid_ = 0;
    int64_t pipe_ = -1;
    WebserverDebugFlagAccess webserverFlags_;
};

}  // namespace agent::wsmaster
