// ConnectionPool (68): i32 0; i32 pool id; i32 kind; six texts as bytes; i32 number; one more text
// as bytes.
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

class ConnectionPoolEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_CONNECTION_POOL;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        static constexpr int TEXTS = 6;

        int32_t poolId = 0;
        int32_t kind = 0;
        util::StringParam texts[TEXTS] = {{nullptr, 0, 367}, {nullptr, 0, 367}, {nullptr, 0, 367},
                                          {nullptr, 0, 367}, {nullptr, 0, 367}, {nullptr, 0, 367}};
        int32_t number = 0;
        util::StringParam lastText{nullptr, 0, 367};
    };


    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
