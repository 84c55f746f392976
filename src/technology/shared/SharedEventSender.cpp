#include "technology/shared/SharedEventSender.h"

#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"

namespace technology::shared {

SharedEventSender::SharedEventSender(SharedAgent* agent, agent::Configuration* configuration,
                                     agent::communication::SendStrategy* strategy)
    : EventSender(agent, configuration, strategy),
      sharedAgent_(agent),
      samplingStatistics_(new event::SamplingStatisticsEventProvider(agent)) {}

SharedEventSender::~SharedEventSender() = default;

bool SharedEventSender::sendMethodId(const event::MethodIdEventProvider::Arguments& arguments) {
    return sendEvent(methodId_, arguments);
}

bool SharedEventSender::sendThreadInfo(const event::ThreadInfoEventProvider::Arguments& arguments) {
    return sendEvent(threadInfo_, arguments);
}

bool SharedEventSender::sendSampling(const event::SamplingEventProvider::Arguments& arguments) {
    return sendEvent(sampling_, arguments);
}

bool SharedEventSender::sendAmbientSampling(const event::AmbientSamplingEventProvider::Arguments& arguments) {
    return sendEvent(ambientSampling_, arguments);
}

bool SharedEventSender::sendSamplingStatistics(int32_t subAgentId, int64_t value, util::Counter* const* counters) {
    event::SamplingStatisticsEventProvider::Arguments arguments(subAgentId);
    arguments.value = value;
    for (int32_t i = 0; i < event::SamplingStatisticsEventProvider::COUNTERS; ++i) {
        arguments.counters[i] = counters != nullptr ? counters[i] : nullptr;
    }
    std::lock_guard<std::mutex> guard(samplingStatisticsMutex_);
    return sendEvent(*samplingStatistics_, arguments);
}

}  // namespace technology::shared
