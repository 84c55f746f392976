// Metrics (94): u8 flag; i32 entry count (0 without map); per entry in the map's order i32 id and
// i64 value. Count and entries are read under one hold of the map's lock, so that they agree.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/HashMap.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class MetricsEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_METRICS;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        using Map = util::HashMap<int32_t, int64_t>;

        uint8_t flag = 0;
        // Borrowed; null for none.
        const Map* metrics = nullptr;
    };


    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
