// AmbientSampling (70): the Sampling payload, then one zz32 value.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using AmbientSamplingEventProvider = PayloadEventProvider<agent::communication::event::EVENT_AMBIENT_SAMPLING,
                                                          agent::communication::event::AmbientSamplingArguments>;
template <>
void AmbientSamplingEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
