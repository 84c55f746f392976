/*
 * Builds the parts an event sender is assembled from: its send strategy, its buffer manager and
 * its set of event providers. The provider set is generated from the QV_EVENT_TYPES table, so a
 * row there decides whether a provider is made, which class it has and which slot it fills.
 * Provider classes are found by pasting the row's name, and makeProvider adapts to their different
 * constructors. The factory methods keep no pointer to what they return, so the caller has to take
 * it over.
 */
#include "technology/shared/StandardEventSenderParts.h"

#include <memory>
#include <type_traits>

#include "agent/communication/EventProviderSet.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "technology/shared/event/AgentErrorEventProvider.h"
#include "technology/shared/event/CloudDetectedEventProvider.h"
#include "technology/shared/event/CompilationTimeEventProvider.h"
#include "technology/shared/event/ConnectionPoolEventProvider.h"
#include "technology/shared/event/DBStatementAggregateEventProvider.h"
#include "technology/shared/event/EndPathEventProvider.h"
#include "technology/shared/event/EventSenderEOFEventProvider.h"
#include "technology/shared/event/ExceptionEventProvider.h"
#include "technology/shared/event/ExceptionEventProviderWithErrorType.h"
#include "technology/shared/event/InsertAsyncLinkEventProvider.h"
#include "technology/shared/event/InsertCustomLinkEventProvider.h"
#include "technology/shared/event/InsertLinkEventProvider.h"
#include "technology/shared/event/LogEventProvider.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExceptionEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "technology/shared/event/MetricsEventProvider.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/RegisterSubAgentEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionEventProvider.h"
#include "technology/shared/event/StartLinkedRootPathEventProvider.h"
#include "technology/shared/event/StartPathEventProvider.h"
#include "technology/shared/event/StartRootPathEventProvider.h"
#include "technology/shared/event/UnregisterSubAgentEventProvider.h"
#include "technology/shared/event/WebserverMetricsEventProvider.h"

namespace technology::shared {

namespace event {
// The one provider not named Name##EventProvider.
using ExceptionWithErrorTypeEventProvider = ExceptionEventProviderWithErrorType;
}  // namespace event

namespace {

// A provider made with what its constructor takes: the agent and the sender, the agent, or
// nothing.
template <typename Provider>
std::unique_ptr<agent::communication::event::EventProvider> makeProvider(agent::BaseAgent* agent,
                                                                         agent::communication::EventSender* sender) {
    // The order of the tests matters: a provider that accepts both the agent and the sender must
    // match here, or it would be built without its sender. One that takes neither form falls
    // through to the last branch and fails to compile there unless it has a default constructor.
    if constexpr (std::is_constructible_v<Provider, agent::BaseAgent*, agent::communication::EventSender*>) {
        return std::make_unique<Provider>(agent, sender);
    } else if constexpr (std::is_constructible_v<Provider, agent::BaseAgent*>) {
        return std::make_unique<Provider>(agent);
    } else {
        return std::make_unique<Provider>();
    }
}

// Owns one provider for each SENDER row of EventTypes.h and points its slot at it.
struct StandardProviders : agent::communication::EventProviderSet {
    // Expands the event table into one assignment per row whose route belongs in this set. The
    // static_assert ties each provider's Arguments type to the record of its row, so a mismatch
    // stops the build instead of misreading the arguments at run time. If one provider's
    // constructor throws, those already placed in owned are destroyed with it.
    StandardProviders(agent::BaseAgent* agent, agent::communication::EventSender* sender) {
        using namespace agent::communication::event;
// clang-format off
#define QV_STANDARD_PROVIDER(name, id, number, route)                                                  \
    QV_EVENT_IN_SET_##route(                                                                           \
        static_assert(std::is_same_v<event::name##EventProvider::Arguments, name##Arguments>,          \
                      "the provider of " #name " reads its row's record");                             \
        owned[SLOT_##id] = makeProvider<event::name##EventProvider>(agent, sender);                    \
        set(SLOT_##id, owned[SLOT_##id].get());)
        QV_EVENT_TYPES(QV_STANDARD_PROVIDER)
#undef QV_STANDARD_PROVIDER
        // clang-format on
    }

    // Indexed by the same SLOT_ constants as the base's slots; entries of rows not in this set
    // stay null. This array is destroyed before the EventProviderSet base, so the base's
    // destructor must not use the providers its slots point at.
    std::unique_ptr<agent::communication::event::EventProvider> owned[agent::communication::event::PROVIDER_SLOTS];
};

}  // namespace

// Needs only the sender, so it can run before createBufferManager, which takes a strategy as an
// argument.
agent::communication::SendStrategy* StandardEventSenderParts::createSendStrategy(
    agent::communication::EventSender* sender) const {
    return new NonBlockingSendStrategy(sender);
}

// technologyType, thresholdPercent and chunkSize share the type uint32_t, so swapping two of them
// at a call still compiles; keep their order the same here, in the base declaration and in the
// manager's constructor.
agent::communication::BufferManager* StandardEventSenderParts::createBufferManager(
    agent::BaseAgent* agent, agent::communication::SendStrategy* strategy, uint32_t technologyType,
    uint32_t thresholdPercent, uint32_t chunkSize, int32_t chunkCount) const {
    return new FixedSizeBufferManager(agent, strategy, technologyType, thresholdPercent, chunkSize, chunkCount);
}

// Makes a full new set at each call, so two senders never share provider objects made here. An
// exception while the set is being built frees it and reaches the caller.
agent::communication::EventProviderSet* StandardEventSenderParts::createProviders(
    agent::BaseAgent* agent, agent::communication::EventSender* sender) const {
    return new StandardProviders(agent, sender);
}

}  // namespace technology::shared
