/*
 * Hands the "option" prefix to the base and answers true for every setting, refusing none.
 */
#include "agent/AgentOptions.h"

namespace agent {

AgentOptions::AgentOptions(util::Log* log, apr_pool_t* parent)
    : BaseAgentOptions(log, "option", parent) {}

AgentOptions::~AgentOptions() = default;

bool AgentOptions::setOption(const char* /*name*/, const char* /*value*/, bool /*flag*/) {
    return true;
}

}  // namespace agent
