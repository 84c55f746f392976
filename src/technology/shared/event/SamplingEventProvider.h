// Sampling (65), and through AmbientSamplingEventProvider AmbientSampling (70): i32 thread id; u8
// thread state; i64 time stamp; i16 first frame; i16 count; when count is above 0, count method
// indices as zz32 (a null index array is sent as count 0).
#pragma once

#include <cstdint>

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

class SamplingEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_SAMPLING;

    using Arguments = agent::communication::event::SamplingArguments;

    SamplingEventProvider() : SamplingEventProvider(EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return type_; }

protected:
    explicit SamplingEventProvider(int32_t type) : type_(type) {}
    static void writeSampling(agent::communication::EventBuffer& buffer, const Arguments& a);
    const int32_t type_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
