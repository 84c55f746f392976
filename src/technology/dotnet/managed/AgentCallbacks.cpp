/*
 * Compares callback sets slot by slot, stopping at the first difference; the out-of-line
 * destructor is defined here too.
 */
#include "technology/dotnet/managed/AgentCallbacks.h"

namespace technology::dotnet::managed {

AgentCallbacks::~AgentCallbacks() = default;

bool AgentCallbacks::operator==(const AgentCallbacks& other) const {
    for (int32_t i = 0; i < COUNT; ++i) {
        if (callbacks[i] != other.callbacks[i]) return false;
    }
    return true;
}

}  // namespace technology::dotnet::managed
