// ThreadInfo (69): i32 thread id; the thread name and its group name as UTF-8 of at most 2048
// characters each (null: length -1).
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class ThreadInfoEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_THREAD_INFO;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        static constexpr int32_t MAX_CHARACTERS = 2048;

        int32_t threadId = 0;
        // Zero-terminated UTF-8; borrowed.
        const char* threadName = nullptr;
        const char* threadGroupName = nullptr;
    };


    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
