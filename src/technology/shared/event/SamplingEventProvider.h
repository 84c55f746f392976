// Sampling (65), and through AmbientSamplingEventProvider AmbientSampling (70): i32 thread id; u8
// thread state; i64 time stamp; i16 first frame; i16 count; when count is above 0, count method
// indices as zz32 (a null index array is sent as count 0).
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using SamplingEventProvider =
    PayloadEventProvider<agent::communication::event::EVENT_SAMPLING, agent::communication::event::SamplingArguments>;
template <>
void SamplingEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
