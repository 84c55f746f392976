// What an event sender is built from besides its channel: the send strategy, the buffer manager
// and the event providers. The agent that owns the sender names the implementation
// (agent::BaseAgent::getEventSenderParts; the shared agents hand in
// technology::shared::StandardEventSenderParts). The sender's constructor calls each operation
// once and owns what it answers; implementations keep no state of a sender and may serve any
// number of them, from any thread.
#pragma once

#include <cstdint>

namespace agent {

class BaseAgent;

namespace communication {

class BufferManager;
class EventProviderSet;
class EventSender;
class SendStrategy;

class EventSenderParts {
public:
    virtual ~EventSenderParts() = default;

    // The strategy that writes the buffer manager's send buffer to sender's channel. Throws
    // std::bad_alloc.
    virtual SendStrategy* createSendStrategy(EventSender* sender) const = 0;
    // agent (not owned, may be null) and strategy (not owned by the manager) outlive the manager.
    // Throws util::AprException or std::bad_alloc.
    virtual BufferManager* createBufferManager(BaseAgent* agent, SendStrategy* strategy, uint32_t technologyType,
                                               uint32_t thresholdPercent, uint32_t chunkSize,
                                               int32_t chunkCount) const = 0;
    // Every provider of the set made; agent (may be null) and sender outlive the set. Throws
    // std::bad_alloc.
    virtual EventProviderSet* createProviders(BaseAgent* agent, EventSender* sender) const = 0;

protected:
    EventSenderParts() = default;
    EventSenderParts(const EventSenderParts&) = default;
    EventSenderParts& operator=(const EventSenderParts&) = default;
};

}  // namespace communication
}  // namespace agent
