// What the master agent needs of the service that hosts it and of the web-server configuration
// that service publishes in shared memory: WebserverAgentHostImpl and MasterConfiguration hand the
// master these two views of themselves; the tests hand in fakes.
//
// Threads: WebserverConfigurationAccess's changes each take the configuration host's mutex
// themselves and publish once before they return; the master never holds its registry lock or
// any other of its locks in the opposite order.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {
class TimeProvider;
}

namespace agent::wsmaster {

struct WebserverMetricsRecord;

class WebserverConfigurationAccess {
public:
    virtual ~WebserverConfigurationAccess() = default;
    // Writes subAgentId into the entry of slaveId (adding one when there is none) and publishes.
    virtual void assignSubAgentId(uint64_t slaveId, int32_t subAgentId) = 0;
    // Removes the first entry holding subAgentId and publishes.
    virtual void removeSubAgent(int32_t subAgentId) = 0;
    // Stores "Clock mode" and "Clock mode argument" and publishes.
    virtual void setClockMode(int64_t mode, int64_t argument) = 0;
    // Turns capturing off and publishes once.
    virtual void disable() = 0;
    // The clock that master and sub-agents share; null when the configuration has none.
    virtual util::TimeProvider* getTimeProvider() = 0;
    // The autosensor recovery revision of the PHP settings, read under the configuration host's
    // mutex; false (revision untouched) when the configuration has no PHP settings.
    virtual bool getAutosensorRecoveryRevision(int32_t* revision) {
        (void)revision;
        return false;
    }
    // Stores the revision under the mutex and publishes; nothing without PHP settings.
    virtual void setAutosensorRecoveryRevision(int32_t revision) { (void)revision; }
};

class WebserverAgentHost {
public:
    virtual ~WebserverAgentHost() = default;
    // The location of the shared memory the host attached to.
    virtual util::String getSharedMemoryName() = 0;
    // The path of the "qvwsagent.ini" file.
    virtual util::String getConfigurationFilePath() = 0;
    // Cleared by stop.
    virtual bool isRunning() = 0;
    virtual void stop() = 0;
    // Datagrams waiting in the report queue.
    virtual uint32_t getQueueSize() = 0;
    virtual void reportMetricsNow(int32_t subAgentId, const WebserverMetricsRecord& record) = 0;
    // Removes value from the pending shared-counter values; false when it was not pending.
    virtual bool removePendingValue(int64_t value) = 0;
    virtual void addNonPendingValue(int64_t value) = 0;
};

}  // namespace agent::wsmaster
