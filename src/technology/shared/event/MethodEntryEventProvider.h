// MethodEntry (1): i64 method id; i32 serialNo; i64 tickCount; i64 cpuTime; uv32 argumentsBitSet
// and the captured arguments when the list is not empty and holds as many values as the bit set
// has bits (otherwise uv32 0 alone); i32 tagId; i32 tagHopCount; the attachment set. Traced at
// debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class MethodEntryEventProvider final : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_METHOD_ENTRY;

    using Arguments = agent::communication::event::MethodEntryArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit MethodEntryEventProvider(agent::BaseAgent* agent) : agent_(agent) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }

private:
    agent::BaseAgent* agent_;  // not owned
};

}  // namespace event
}  // namespace shared
}  // namespace technology
