// CloudDetected (84): a text as bytes; a null text is tag 0 and length -1.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using CloudDetectedEventProvider = PayloadEventProvider<agent::communication::event::EVENT_CLOUD_DETECTED,
                                                        agent::communication::event::CloudDetectedArguments>;
template <>
void CloudDetectedEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
