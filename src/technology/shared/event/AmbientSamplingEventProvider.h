// AmbientSampling (70): the Sampling payload, then one zz32 value.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/SamplingEventProvider.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class AmbientSamplingEventProvider : public SamplingEventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_AMBIENT_SAMPLING;

    using Arguments = agent::communication::event::AmbientSamplingArguments;

    AmbientSamplingEventProvider() : SamplingEventProvider(EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
