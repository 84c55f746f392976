// What the process and OS metrics read from the agent that owns them, at every use: the agent
// makes them before its configuration (and so its debug flags) exists. The agent side implements
// it (agent::AgentMetricsOwner); util knows nothing of the agent. Any thread.
#pragma once

#include <apr_pools.h>

namespace util {

class Log;
class TimeProvider;

class MetricsOwner {
public:
    // The debug flags the metrics consult.
    enum DebugFlag { DEBUG_PROCESS_METRICS, DEBUG_OS_PERFORMANCE_COUNTERS, DEBUG_AIX_PROCESS_METRICS };

    virtual ~MetricsOwner() = default;
    virtual apr_pool_t* getPool() = 0;             // the parent of the metrics' pools; may be null
    virtual Log* getLog() = 0;                     // may be null
    virtual TimeProvider* getTimeProvider() = 0;   // may be null
    // False while the agent has no configuration.
    virtual bool isDebugEnabled(DebugFlag flag) = 0;
};

}  // namespace util
