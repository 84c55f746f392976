// What the master agent needs of the service that runs it: WebserverAgentHostImpl owns the agent
// and hands it this view of itself. The agent's tests build the agent without a service (the
// service makes and starts its own agent) and hand in a stand-in.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent::wsmaster {

struct WebserverMetricsRecord;

class MasterService {
public:
    virtual ~MasterService() = default;
    // The location of the shared memory the service attached to.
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
