// The broker agent's configuration: agent::Configuration for the library "qvwsmbagent" with the
// broker's debug flags (MBDebugFlags) and agent options (MBAgentOptions) in place of the base
// sets.
//
// MBDebugFlags: the base flags and seven of the broker's own; a value means true when it equals
// "true" ignoring case. MBAgentOptions: every option is accepted, except names ending in
// "WSMBNative": of those only "optionPropagateNodesFilterWSMBNative", the propagate-node filter.
//
// Threads: the flags are read without a lock (agent::DebugFlag). The filter is replaced under the
// write lock of the options' read-write lock (the thread that applies the collector's settings)
// and copied under its read lock (the broker's flow threads).
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/AtomicReadWriteLock.h"
#include "util/PatternList.h"

namespace technology::wsmb {

class MBDebugFlags : public agent::DebugFlags {
public:
    explicit MBDebugFlags(util::Log* log);
    ~MBDebugFlags() override;

    // One of the seven names (exactly): that flag, true. Any other: agent::DebugFlags'.
    bool setOption(const char* name, const char* value, bool flag) override;

    agent::DebugFlag debugDumpToPathWSMBNative{false};
    agent::DebugFlag debugDumpToLogWSMBNative{false};
    agent::DebugFlag debugChainletWSMBNative{false};
    agent::DebugFlag debugIgnoreEmptyHTTPRequestsNative{false};
    agent::DebugFlag debugDisablePropagateNodesMonitoringWSMBNative{false};
    agent::DebugFlag debugMessageFlowWSMBNative{false};
    agent::DebugFlag debugUseGenericApiWSMBNative{true};
};

class MBAgentOptions : public agent::AgentOptions {
public:
    static constexpr const char* PROPAGATE_NODES_FILTER = "optionPropagateNodesFilterWSMBNative";

    explicit MBAgentOptions(util::Log* log);
    ~MBAgentOptions() override;

    // A name not ending in "WSMBNative": the base's (true). The filter option replaces the filter
    // (logged at info) and answers true; any other "WSMBNative" name is refused with a warning.
    bool setOption(const char* name, const char* value, bool flag) override;

    // A copy of the filter, taken under the read lock.
    util::PatternList getPropagateNodesFilter();
    // The filter into filter, unless revision names the one set last already (nothing then, and
    // no lock taken); revision becomes the copy's. Start from NO_FILTER_REVISION.
    static constexpr uint64_t NO_FILTER_REVISION = UINT64_MAX;
    void copyPropagateNodesFilter(util::PatternList& filter, uint64_t& revision);

private:
    util::AtomicReadWriteLock lock_;
    util::PatternList propagateNodesFilter_;
    std::atomic<uint64_t> filterRevision_{0};  // raised under the write lock with each filter set
};

class MBConfiguration : public agent::Configuration {
public:
    explicit MBConfiguration(util::Log* log);
    ~MBConfiguration() override;

    // The environment name (key "environmentname").
    void setEnvironmentName(const util::String& name) { environmentName_ = name; }

    // The sets this configuration made.
    MBDebugFlags* getMBDebugFlags() const;
    MBAgentOptions* getMBAgentOptions() const;
};

}  // namespace technology::wsmb
