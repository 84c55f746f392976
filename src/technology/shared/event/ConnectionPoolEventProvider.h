// ConnectionPool (68): i32 0; i32 pool id; i32 kind; six texts as bytes; i32 number; one more text
// as bytes.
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

class ConnectionPoolEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_CONNECTION_POOL;

    using Arguments = agent::communication::event::ConnectionPoolArguments;

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
