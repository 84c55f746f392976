// The agent's side of util::MetricsOwner: its pool, log, time provider and debug flags.
#pragma once

#include <memory>

#include "util/MetricsOwner.h"

namespace agent {

class BaseAgent;

class AgentMetricsOwner : public util::MetricsOwner {
public:
    // agent is not owned and outlives this object.
    explicit AgentMetricsOwner(BaseAgent* agent) : agent_(agent) {}
    // A new owner over agent; null for a null agent. Throws std::bad_alloc.
    static std::unique_ptr<util::MetricsOwner> of(BaseAgent* agent);

    apr_pool_t* getPool() override;
    util::Log* getLog() override;
    util::TimeProvider* getTimeProvider() override;
    bool isDebugEnabled(DebugFlag flag) override;

private:
    BaseAgent* agent_;
};

}  // namespace agent
