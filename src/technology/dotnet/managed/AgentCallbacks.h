// One managed agent's set of callbacks: the seven functions it registers, in the order of the
// registration's arguments, and the id the controller gives the set (-1 until then). Two sets are
// equal when their seven functions are; the id is not compared.
#pragma once

#include <cstdint>

namespace technology::dotnet::managed {

class AgentCallbacks {
public:
    // A callback as stored; the controller casts each to its own signature.
    using Function = void (*)();
    static constexpr int32_t COUNT = 7;

    AgentCallbacks() = default;
    AgentCallbacks(const AgentCallbacks& other) = default;
    AgentCallbacks& operator=(const AgentCallbacks& other) = default;
    virtual ~AgentCallbacks();

    bool operator==(const AgentCallbacks& other) const;
    bool operator!=(const AgentCallbacks& other) const { return !(*this == other); }

    int32_t id = -1;
    Function callbacks[COUNT] = {};
};

}  // namespace technology::dotnet::managed
