// Log (20): i64 method id; i64 tickCount; i32 0 and the message as bytes; i32 0 and the logger
// name as bytes; i32 level; i32 tagId; i32 serialNo.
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

class LogEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_LOG;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        int64_t methodId = 0;
        int64_t tickCount = 0;
        // Each with its own tag; a null text is sent as null (length -1).
        util::StringParam message{nullptr, 0, 367};
        util::StringParam loggerName{nullptr, 0, 367};
        int32_t level = 0;
        int32_t tagId = 0;
        int32_t serialNo = 0;
    };


    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
