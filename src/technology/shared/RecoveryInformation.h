// The state the collector hands out over the instrumentation channel and that the agent sends
// back after a reconnect: four numbers, nine byte blocks and four capability sets.
//
// Threads: every operation takes "RecoveryInformationMutex" (re-entrant). A pointer returned by
// getBlock or getCapabilities stays valid only while the caller holds that mutex (getMutex),
// since another thread may replace the block or set meanwhile.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"

namespace util {
class Bin;
class Bitset;
class Mutex;
}  // namespace util

namespace technology::shared {

class RecoveryInformation {
public:
    enum Block {
        AGENT_PEER = 0,
        AGENT_CONFIG_DATA,
        API_STRING_DATA,
        METHOD_RULE_REALTIME_CACHE,
        INSTRUMENTATION,
        CLASS_RULE_CACHE,
        METHOD_RULE_CACHE,
        SENSORS,
        DELEGATION_GROUP_CACHE,
        BLOCK_COUNT
    };

    // Capability kinds: 0 older Java profiling interface, 1 Java virtual machine, 2 .NET
    // profiler, 3 Java virtual-machine event notifications.
    static constexpr int32_t CAPABILITY_KIND_COUNT = 4;
    static constexpr int32_t VALUE_COUNT = 4;

    // The mutex lives in a child pool of parent. Throws AprException or std::bad_alloc.
    explicit RecoveryInformation(apr_pool_t* parent);
    // Deletes the mutex first, then every block and set.
    ~RecoveryInformation();

    RecoveryInformation(const RecoveryInformation&) = delete;
    RecoveryInformation& operator=(const RecoveryInformation&) = delete;

    // "AgentPeer", "AgentConfigData", ...; "unknown" outside the enumeration.
    static const char* getBlockName(Block block);

    // index 0 .. 3; other indexes read 0 and write nothing.
    int32_t getValue(int32_t index) const;
    void setValue(int32_t index, int32_t value);

    // Takes ownership of bin and deletes the block it replaces; a null bin is ignored.
    void setBlock(Block block, util::Bin* bin);
    // The kept block, created empty when none is kept (so that sending always has one).
    util::Bin* getBlock(Block block);
    bool hasBlock(Block block) const;

    util::Bin* getAgentPeer() { return getBlock(AGENT_PEER); }
    void setAgentPeer(util::Bin* bin) { setBlock(AGENT_PEER, bin); }
    util::Bin* getAgentConfigData() { return getBlock(AGENT_CONFIG_DATA); }
    void setAgentConfigData(util::Bin* bin) { setBlock(AGENT_CONFIG_DATA, bin); }
    util::Bin* getApiStringData() { return getBlock(API_STRING_DATA); }
    void setApiStringData(util::Bin* bin) { setBlock(API_STRING_DATA, bin); }
    util::Bin* getMethodRuleRealtimeCache() { return getBlock(METHOD_RULE_REALTIME_CACHE); }
    void setMethodRuleRealtimeCache(util::Bin* bin) { setBlock(METHOD_RULE_REALTIME_CACHE, bin); }
    util::Bin* getInstrumentation() { return getBlock(INSTRUMENTATION); }
    void setInstrumentation(util::Bin* bin) { setBlock(INSTRUMENTATION, bin); }
    util::Bin* getClassRuleCache() { return getBlock(CLASS_RULE_CACHE); }
    void setClassRuleCache(util::Bin* bin) { setBlock(CLASS_RULE_CACHE, bin); }
    util::Bin* getMethodRuleCache() { return getBlock(METHOD_RULE_CACHE); }
    void setMethodRuleCache(util::Bin* bin) { setBlock(METHOD_RULE_CACHE, bin); }
    util::Bin* getSensors() { return getBlock(SENSORS); }
    void setSensors(util::Bin* bin) { setBlock(SENSORS, bin); }
    util::Bin* getDelegationGroupCache() { return getBlock(DELEGATION_GROUP_CACHE); }
    void setDelegationGroupCache(util::Bin* bin) { setBlock(DELEGATION_GROUP_CACHE, bin); }

    // Takes ownership of bitset (null allowed) and deletes the set it replaces. A kind outside
    // 0 .. 3 deletes bitset and keeps nothing.
    void setCapabilities(int32_t kind, util::Bitset* bitset);
    // Null when no set of that kind is kept.
    util::Bitset* getCapabilities(int32_t kind) const;

    // Deletes the ApiStringData, MethodRuleRealtimeCache, ClassRuleCache, MethodRuleCache,
    // Sensors and DelegationGroupCache blocks; keeps AgentPeer, AgentConfigData and
    // Instrumentation.
    void clear();

    util::Mutex* getMutex() const { return mutex_; }

private:
    util::AprPool pool_;
    int32_t values_[VALUE_COUNT] = {0, 0, 0, 0};
    util::Bin* blocks_[BLOCK_COUNT] = {};
    util::Bitset* capabilities_[CAPABILITY_KIND_COUNT] = {};
    util::Mutex* mutex_ = nullptr;
};

}  // namespace technology::shared
