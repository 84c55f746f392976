// The processors that carry outbound events to the mainframe side. EventProcessor owns the
// "Osr Outbound Processor" queue, whose reader thread hands each event to handleEvent.
// OutboundProcessor serialises an event into its 16 KiB buffer and writes it with one exact send
// to its pipe connection; a connection that is missing or down logs "Update to the Osr failed.
// Connection is probably down.", and every event is deleted whether it went out or not (a failed
// send is logged and closes the pipe, so the events after it meet a connection that is down).
// PipeOutboundProcessor opens the data collector's config pipe by name or descriptor, and keeps
// the events for a named FIFO whose reader (or the FIFO itself) is not there yet until it is;
// ProxyAgentPipeOutboundProcessor is the relay's: it reads the remote agent's raw event lists,
// acts on the events meant for the relay, and forwards the raw bytes unless the list holds a
// controller event. SocketOutboundProcessor hands a copy of each event to one connected
// mainframe-side agent (the client its resolver makes of the event's target) or to all of them.
//
// Threads: producers on any thread call processEvent, sendEvent and enqueueEvent (the queue's
// lock); handleEvent runs on the queue's reader thread. Every concrete destructor stops and joins
// the reader before its members go.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/outbound/ZEventQueue.h"

namespace agent::communication {
class ByteBuffer;
}
namespace zagent::protocol::osr::outbound {
class BaseEvent;
}
namespace util {
class Log;
class PipeConnection;
}

namespace zagent::processor {

class RelayPort;

class EventProcessor : public ZEventProcessor, public protocol::osr::outbound::ZEventQueueProcessor {
public:
    static constexpr const char* QUEUE_NAME = "Osr Outbound Processor";

    // The queue is started at once. service is not owned.
    EventProcessor(zos::AbstractZosAgent* service, uint32_t capacity, ReaderPort* owner);
    ~EventProcessor() override;

    // Takes the event.
    void processEvent(base::ZEventType* event) override;
    // Takes the event; deletes it.
    void handleEvent(base::ZEventType* event) override;
    using ZEventProcessor::cleanUp;
    void stop() override;
    bool accepts(const base::ZEventType* event) override;

    zos::AbstractZosAgent* getService() const { return service_; }
    protocol::osr::outbound::ZEventQueue& getQueue() { return *queue_; }

protected:
    // Stops the queue's reader and waits for it; idempotent.
    void shutdownQueue();
    util::Log* log() const;

    zos::AbstractZosAgent* service_;

private:
    bool acceptsEvent(const base::ZEventType& event) override { return accepts(&event); }
    void cleanUp() override {}

    std::unique_ptr<protocol::osr::outbound::ZEventQueue> queue_;
};

class OutboundProcessor : public EventProcessor, public zos::OutboundChannel {
public:
    static constexpr uint32_t QUEUE_CAPACITY = 1000;
    static constexpr uint32_t SERIALIZATION_BUFFER_SIZE = 16384;

    OutboundProcessor(zos::AbstractZosAgent* service, ReaderPort* owner);
    ~OutboundProcessor() override;

    bool openConnection() override = 0;
    // Serialises and sends the event, then deletes it.
    void handleEvent(base::ZEventType* event) override;
    // Sets the event's target and queues it; takes the event.
    void sendEvent(protocol::osr::outbound::BaseEvent* event, void* target) override;
    // Queues the event alone in an event list addressed to target; takes the event.
    void enqueueEvent(protocol::osr::outbound::BaseEvent* event, void* target);

    util::PipeConnection* getConnection() const { return connection_.get(); }

protected:
    bool isDebugOutbound() const;
    // Takes the event and answers true when it is kept back until the connection can take it.
    virtual bool holdUntilOpen(base::ZEventType* /*event*/) { return false; }
    // Serialises and sends the event, then deletes it.
    void write(base::ZEventType* event);

    std::unique_ptr<util::PipeConnection> connection_;
    std::unique_ptr<agent::communication::ByteBuffer> buffer_;
};

// A named FIFO whose reader (the data collector) is not there yet when it is opened, or that does
// not exist yet in its directory, is opened again on the queue's thread, at each event and every
// REOPEN_INTERVAL while events wait; up to HELD_CAPACITY events wait for it in their order, and a
// full hold drops its oldest, counted and logged. What still waits when the processor goes is
// counted and logged too.
class PipeOutboundProcessor : public OutboundProcessor {
public:
    static constexpr uint32_t PIPE_BUFFER_SIZE = 16384;
    static constexpr uint32_t HELD_CAPACITY = QUEUE_CAPACITY;
    static constexpr int64_t REOPEN_INTERVAL = 1000000;  // microseconds

    // An empty name opens the descriptor handle instead.
    PipeOutboundProcessor(zos::AbstractZosAgent* service, const std::string& pipeName, int64_t pipeHandle,
                          int32_t pipeFlags, ReaderPort* owner = nullptr);
    ~PipeOutboundProcessor() override;

    // Opens the pipe; a pipe that cannot be opened is logged and leaves no connection.
    bool openConnection() override;

    const std::string& getPipeName() const { return pipeName_; }
    // The events waiting for the pipe's reader, and those dropped meanwhile.
    uint32_t getHeldCount() const { return heldCount_.load(); }
    uint64_t getHeldDroppedCount() const { return heldDropped_.load(); }

protected:
    bool holdUntilOpen(base::ZEventType* event) override;

private:
    int64_t getIdleWait() override;
    void idle() override;
    // The name is a FIFO that nobody reads yet, or names nothing yet in a directory that exists.
    bool readerMissing() const;
    bool reopen();
    void writeHeld();

    std::string pipeName_;
    int64_t pipeHandle_;
    int32_t pipeFlags_;
    std::atomic<bool> awaitingReader_{false};
    std::deque<std::unique_ptr<base::ZEventType>> held_;  // the queue's thread only
    std::atomic<uint32_t> heldCount_{0};
    std::atomic<uint64_t> heldDropped_{0};
};

class ProxyAgentPipeOutboundProcessor : public PipeOutboundProcessor {
public:
    // relay is not owned.
    ProxyAgentPipeOutboundProcessor(zos::AbstractZosAgent* service, RelayPort* relay,
                                    const std::string& pipeName, int64_t pipeHandle, int32_t pipeFlags);
    ~ProxyAgentPipeOutboundProcessor() override;

    // A raw event (type 99) is read as an event list whose events the relay acts on; the raw
    // bytes go to the data collector unless the list holds a controller event.
    void handleEvent(base::ZEventType* event) override;
    void handleRelayEvent(protocol::osr::outbound::BaseEvent& event);

private:
    RelayPort* relay_;
};

class SocketOutboundProcessor : public OutboundProcessor {
public:
    // The client an event's target (as the agent's producers set it) stands for.
    using ClientResolver = std::function<zos::ManagedClient*(void* target)>;

    SocketOutboundProcessor(zos::AbstractZosAgent* service, ClientResolver resolver, ReaderPort* owner = nullptr);
    ~SocketOutboundProcessor() override;

    bool openConnection() override { return true; }
    // A copy goes to the event's target client, or to every client without one; deletes the
    // event.
    void handleEvent(base::ZEventType* event) override;

private:
    ClientResolver resolver_;
};

// The remote agent's outbound processor, opened once: the socket variant in socket mode, else the
// config pipe by configpipename or, without a name, by configpipefd, with configpipeflags. None
// (after the severe line) when neither is configured.
std::unique_ptr<OutboundProcessor> openOutboundProcessor(zos::AbstractZosAgent& agent, bool socketMode,
                                                         SocketOutboundProcessor::ClientResolver resolver);

}  // namespace zagent::processor
