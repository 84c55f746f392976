// The agent options: every setting whose name begins with "option". The set only records names
// and values (BaseAgentOptions); the technology agents read the values they know.
#pragma once

#include <apr_pools.h>

#include "agent/BaseAgentOptions.h"

namespace agent {

class AgentOptions : public BaseAgentOptions {
public:
    explicit AgentOptions(util::Log* log, apr_pool_t* parent = nullptr);
    ~AgentOptions() override;

    // Accepts every name and value; stores nothing itself (the value lives in the current values).
    bool setOption(const char* name, const char* value, bool flag) override;
};

}  // namespace agent
