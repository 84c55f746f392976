// OSMetric (49): i64 time stamp; i32 number of bits of the delivered set; the set's bytes, byte 0
// first; then the packed values, raw, in the length the performance source reported. A
// collection that yields no values sends nothing.
//
// Threads: the sender's timer thread only (prepare fills what write reads).
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/Runnable.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent
namespace util {
class Bitset;
class OSPerformanceMetrics;
}  // namespace util

namespace technology {
namespace shared {
namespace event {

class OSMetricEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_OS_METRIC;
    static constexpr int32_t AREA_SIZE = 2048;

    struct Arguments : agent::communication::event::EventArguments {
        explicit Arguments(int32_t subAgent = -1) : EventArguments(EVENT_TYPE, subAgent) {}
    };

    // agent (debug flags) and source are not owned and may be null (no source: nothing sent).
    OSMetricEventProvider(agent::BaseAgent* agent, util::OSPerformanceMetrics* source);
    ~OSMetricEventProvider() override;

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;

    // Sends unless debugDisableProcessMetrics is set. arg is the agent::communication::EventSender.
    void* run(apr_thread_t* thread, void* arg) override;

private:
    agent::BaseAgent* agent_;             // not owned
    util::OSPerformanceMetrics* source_;  // not owned
    int64_t timeStamp_ = -1;
    uint8_t area_[AREA_SIZE] = {};
    int32_t length_ = 0;
    util::Bitset* delivered_ = nullptr;  // owned
    int32_t deliveredBits_ = 0;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
