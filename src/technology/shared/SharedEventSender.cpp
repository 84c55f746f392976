/*
 * Extends the base event sender with the providers for method ids, thread information and
 * sampling, and serialises the sending of sampling statistics. The constructor registers the
 * providers by slot; sendTyped then takes a mutex for the statistics type and leaves the sending
 * itself to the base.
 */
#include "technology/shared/SharedEventSender.h"

#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"

namespace technology::shared {

SharedEventSender::SharedEventSender(SharedAgent* agent, agent::Configuration* configuration,
                                     agent::communication::SendStrategy* strategy)
    : EventSender(agent, configuration, strategy),
      sharedAgent_(agent),
      samplingStatistics_(new event::SamplingStatisticsEventProvider(agent)) {
    using namespace agent::communication::event;
    // The base is given plain pointers to members of this object, so the providers live exactly as
    // long as the sender.
    setProvider(SLOT_METHOD_ID, &methodId_);
    setProvider(SLOT_THREAD_INFO, &threadInfo_);
    setProvider(SLOT_SAMPLING, &sampling_);
    setProvider(SLOT_AMBIENT_SAMPLING, &ambientSampling_);
    setProvider(SLOT_SAMPLING_STATISTICS, samplingStatistics_.get());
    // sendTyped below changes only SamplingStatistics, a type with a rule (hasSendRule).
    takeInlineSends();
}

SharedEventSender::~SharedEventSender() = default;

bool SharedEventSender::sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                                  const agent::communication::event::EventArguments& arguments) {
    if (type != agent::communication::event::EVENT_SAMPLING_STATISTICS) {
        return EventSender::sendTyped(type, provider, arguments);
    }
    // Held until the base's sendTyped returns, so two threads cannot send sampling statistics
    // through this method at once. Other types have left above and do not wait for it.
    std::lock_guard<std::mutex> guard(samplingStatisticsMutex_);
    return EventSender::sendTyped(type, provider, arguments);
}

}  // namespace technology::shared
