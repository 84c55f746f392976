#include "technology/shared/StandardEventSenderParts.h"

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

namespace {

// Owns one provider per event kind and points the set at each.
struct StandardProviders : agent::communication::EventProviderSet {
    StandardProviders(agent::BaseAgent* agent, agent::communication::EventSender* sender)
        : insertLinkProvider(agent),
          insertAsyncLinkProvider(agent),
          insertCustomLinkProvider(agent),
          startRootPathProvider(agent),
          startPathProvider(agent),
          startLinkedRootPathProvider(agent),
          endPathProvider(agent),
          methodEntryProvider(agent),
          methodExitProvider(agent),
          methodExceptionProvider(agent),
          pingProvider(agent, sender) {
        runtimeSuspension = &runtimeSuspensionProvider;
        insertLink = &insertLinkProvider;
        insertAsyncLink = &insertAsyncLinkProvider;
        insertCustomLink = &insertCustomLinkProvider;
        startRootPath = &startRootPathProvider;
        startPath = &startPathProvider;
        startLinkedRootPath = &startLinkedRootPathProvider;
        endPath = &endPathProvider;
        methodEntry = &methodEntryProvider;
        methodExit = &methodExitProvider;
        methodException = &methodExceptionProvider;
        exception = &exceptionProvider;
        exceptionWithErrorType = &exceptionWithErrorTypeProvider;
        log = &logProvider;
        connectionPool = &connectionPoolProvider;
        agentError = &agentErrorProvider;
        registerSubAgent = &registerSubAgentProvider;
        unregisterSubAgent = &unregisterSubAgentProvider;
        compilationTime = &compilationTimeProvider;
        webserverMetrics = &webserverMetricsProvider;
        cloudDetected = &cloudDetectedProvider;
        dbStatementAggregate = &dbStatementAggregateProvider;
        metrics = &metricsProvider;
        ping = &pingProvider;
        eventSenderEOF = &eventSenderEOFProvider;
    }

    event::RuntimeSuspensionEventProvider runtimeSuspensionProvider;
    event::InsertLinkEventProvider insertLinkProvider;
    event::InsertAsyncLinkEventProvider insertAsyncLinkProvider;
    event::InsertCustomLinkEventProvider insertCustomLinkProvider;
    event::StartRootPathEventProvider startRootPathProvider;
    event::StartPathEventProvider startPathProvider;
    event::StartLinkedRootPathEventProvider startLinkedRootPathProvider;
    event::EndPathEventProvider endPathProvider;
    event::MethodEntryEventProvider methodEntryProvider;
    event::MethodExitEventProvider methodExitProvider;
    event::MethodExceptionEventProvider methodExceptionProvider;
    event::ExceptionEventProvider exceptionProvider;
    event::ExceptionEventProviderWithErrorType exceptionWithErrorTypeProvider;
    event::LogEventProvider logProvider;
    event::ConnectionPoolEventProvider connectionPoolProvider;
    event::AgentErrorEventProvider agentErrorProvider;
    event::RegisterSubAgentEventProvider registerSubAgentProvider;
    event::UnregisterSubAgentEventProvider unregisterSubAgentProvider;
    event::CompilationTimeEventProvider compilationTimeProvider;
    event::WebserverMetricsEventProvider webserverMetricsProvider;
    event::CloudDetectedEventProvider cloudDetectedProvider;
    event::DBStatementAggregateEventProvider dbStatementAggregateProvider;
    event::MetricsEventProvider metricsProvider;
    event::PingEventProvider pingProvider;
    event::EventSenderEOFEventProvider eventSenderEOFProvider;
};

}  // namespace

agent::communication::SendStrategy* StandardEventSenderParts::createSendStrategy(
    agent::communication::EventSender* sender) const {
    return new NonBlockingSendStrategy(sender);
}

agent::communication::BufferManager* StandardEventSenderParts::createBufferManager(
    agent::BaseAgent* agent, agent::communication::SendStrategy* strategy, uint32_t technologyType,
    uint32_t thresholdPercent, uint32_t chunkSize, int32_t chunkCount) const {
    return new FixedSizeBufferManager(agent, strategy, technologyType, thresholdPercent, chunkSize, chunkCount);
}

agent::communication::EventProviderSet* StandardEventSenderParts::createProviders(
    agent::BaseAgent* agent, agent::communication::EventSender* sender) const {
    return new StandardProviders(agent, sender);
}

}  // namespace technology::shared
