// OSMetric (49): i64 time stamp; i32 number of bits of the delivered set; the set's bytes, byte 0
// first; then the packed values, raw, in the length the performance source reported. A
// collection that yields no values sends nothing.
//
// Threads: the sender's timer thread only (prepare fills what write reads).
#pragma once

#include <cstdint>

#include "technology/shared/event/TypedEventProvider.h"
#include "util/Runnable.h"

namespace util {
class Bitset;
class OSPerformanceMetrics;
}  // namespace util

namespace technology {
namespace shared {
namespace event {

class OSMetricEventProvider
    : public TypedEventProvider<OSMetricEventProvider, agent::communication::event::EVENT_OS_METRIC>,
      public util::Runnable {
public:
    static constexpr int32_t AREA_SIZE = 2048;

    // agent (debug flags) and source are not owned and may be null (no source: nothing sent).
    OSMetricEventProvider(agent::BaseAgent* agent, util::OSPerformanceMetrics* source);
    ~OSMetricEventProvider() override;

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);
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
