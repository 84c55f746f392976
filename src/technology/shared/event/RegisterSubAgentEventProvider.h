// RegisterSubAgent (87): i32 pair count, then key and value texts as bytes, all with the given
// tag. With a property set and a sub-agent id other than -1: ("agent.type", "sub") first unless
// the set has "agent.type", then every property in the set's order, counted and written under the
// set's lock. Otherwise the count 1 and ("agent.type", "sub").
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace util {
class Properties;
}

namespace technology {
namespace shared {
namespace event {

class RegisterSubAgentEventProvider
    : public TypedEventProvider<RegisterSubAgentEventProvider, agent::communication::event::EVENT_REGISTER_SUB_AGENT,
                                agent::communication::event::RegisterSubAgentArguments> {
public:
    void writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);
    // Stores the id for diagnostics; the payload reads the id of its own arguments.
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
