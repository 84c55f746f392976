// The event sender of the shared agents (Java, .NET, native kit, host agent): the plain
// EventSender with the sampler's events added, MethodId (66), ThreadInfo (69), Sampling (65),
// AmbientSampling (70) and SamplingStatistics (67). The plain sender answers true for them and
// sends nothing.
//
// Threads: as EventSender. The SamplingStatistics provider's scratch counter serves one write at
// a time, so its sends are serialised; the other four providers keep no state between writes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/communication/EventSender.h"
#include "technology/shared/event/AmbientSamplingEventProvider.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"
#include "technology/shared/event/ThreadInfoEventProvider.h"

namespace technology::shared {

class SharedAgent;

namespace event {
class SamplingStatisticsEventProvider;
}

class SharedEventSender : public agent::communication::EventSender {
public:
    // agent and configuration are not owned and outlive the sender; strategy as EventSender.
    // Throws AprException or std::bad_alloc.
    SharedEventSender(SharedAgent* agent, agent::Configuration* configuration,
                      agent::communication::SendStrategy* strategy = nullptr);
    ~SharedEventSender() override;

    bool sendMethodId(const event::MethodIdEventProvider::Arguments& arguments) override;
    bool sendThreadInfo(const event::ThreadInfoEventProvider::Arguments& arguments) override;
    bool sendSampling(const event::SamplingEventProvider::Arguments& arguments) override;
    bool sendAmbientSampling(const event::AmbientSamplingEventProvider::Arguments& arguments) override;
    bool sendSamplingStatistics(int32_t subAgentId, int64_t value, util::Counter* const* counters) override;

    SharedAgent* getSharedAgent() const { return sharedAgent_; }

private:
    SharedAgent* sharedAgent_;  // not owned
    event::MethodIdEventProvider methodId_;
    event::SamplingEventProvider sampling_;
    event::AmbientSamplingEventProvider ambientSampling_;
    event::ThreadInfoEventProvider threadInfo_;
    std::unique_ptr<event::SamplingStatisticsEventProvider> samplingStatistics_;
    std::mutex samplingStatisticsMutex_;
};

}  // namespace technology::shared
