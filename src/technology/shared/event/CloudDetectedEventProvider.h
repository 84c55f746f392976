// CloudDetected (84): a text as bytes; a null text is tag 0 and length -1.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/StringParam.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class CloudDetectedEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_CLOUD_DETECTED;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        util::StringParam cloud{nullptr, 0, 0};
    };


    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
