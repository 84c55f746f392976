// The event sender of the shared agents (Java, .NET, native kit, host agent): the plain
// EventSender with the sampler's events added, MethodId (66), ThreadInfo (69), Sampling (65),
// AmbientSampling (70) and SamplingStatistics (67), the TECHNOLOGY rows of EventTypes.h: it
// places their providers in their slots. The plain sender answers true for them and sends
// nothing.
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

    SharedAgent* getSharedAgent() const { return sharedAgent_; }

protected:
    // Serialises the SamplingStatistics sends; the rest as the base.
    bool sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                   const agent::communication::event::EventArguments& arguments) override;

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
