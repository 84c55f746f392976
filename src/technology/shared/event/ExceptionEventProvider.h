// Exception (27), and through ExceptionEventProviderWithErrorType (28): i64 method id; i64
// tickCount; the message and the class name as bytes; i32 frame count; per frame three texts as
// bytes and one i32; i32 tagId; i32 tagHopCount. When any of the ten frame arrays is missing while
// frames are announced, every frame is three empty texts (tag 1209) and i32 0. A negative frame
// count is sent as 0.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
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

class ExceptionEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_EXCEPTION;

    using Arguments = agent::communication::event::ExceptionArguments;

    ExceptionEventProvider() : ExceptionEventProvider(EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return type_; }

protected:
    explicit ExceptionEventProvider(int32_t type) : type_(type) {}
    // The payload of type 27 from a.
    static void writeException(agent::communication::EventBuffer& buffer, const Arguments& a);
    const int32_t type_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
