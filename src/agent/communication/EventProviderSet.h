// The providers an event sender writes its own events with, one per event kind. The sender owns
// the set, reads it from any sending thread and never changes it; the set owns its providers.
// The agent's EventSenderParts makes the set with every pointer set.
#pragma once

namespace agent {
namespace communication {

namespace event {
class EventProvider;
}

class EventProviderSet {
public:
    virtual ~EventProviderSet() = default;

    event::EventProvider* runtimeSuspension = nullptr;
    event::EventProvider* insertLink = nullptr;
    event::EventProvider* insertAsyncLink = nullptr;
    event::EventProvider* insertCustomLink = nullptr;
    event::EventProvider* startRootPath = nullptr;
    event::EventProvider* startPath = nullptr;
    event::EventProvider* startLinkedRootPath = nullptr;
    event::EventProvider* endPath = nullptr;
    event::EventProvider* methodEntry = nullptr;
    event::EventProvider* methodExit = nullptr;
    event::EventProvider* methodException = nullptr;
    event::EventProvider* exception = nullptr;
    event::EventProvider* exceptionWithErrorType = nullptr;
    event::EventProvider* log = nullptr;
    event::EventProvider* connectionPool = nullptr;
    event::EventProvider* agentError = nullptr;
    event::EventProvider* registerSubAgent = nullptr;
    event::EventProvider* unregisterSubAgent = nullptr;
    event::EventProvider* compilationTime = nullptr;
    event::EventProvider* webserverMetrics = nullptr;
    event::EventProvider* cloudDetected = nullptr;
    event::EventProvider* dbStatementAggregate = nullptr;
    event::EventProvider* metrics = nullptr;
    // The two events that end a stream (shut-down, disconnect).
    event::EventProvider* ping = nullptr;
    event::EventProvider* eventSenderEOF = nullptr;

protected:
    EventProviderSet() = default;
    EventProviderSet(const EventProviderSet&) = delete;
    EventProviderSet& operator=(const EventProviderSet&) = delete;
};

}  // namespace communication
}  // namespace agent
