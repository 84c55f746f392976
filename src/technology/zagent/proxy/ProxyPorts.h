// The parts of the relay that other rooms build, as the relay uses them: the processor that packs
// blocks into the data channel's send buffer, the processor that writes events into the data
// collector's config pipe, the thread that reads the control channel, the listeners' factory and
// the processor that receives the data collector's blocks.
#pragma once

#include <cstdint>

namespace zagent::protocol::osr::outbound {
class BaseEvent;
}
namespace util {
class SocketConnection;
}

namespace zagent::proxy {

class Client;
class ProxyOsrBlockMessageEvent;
class ProxyZosAgent;

// The proxy event processor: copies blocks into its send buffer, which it sends on the relay's
// data channel (sendOnDataChannel) when full or when asked to clean up.
class ProxyBlockSink {
public:
    virtual ~ProxyBlockSink() = default;
    virtual bool accepts() const = 0;
    // Copies the event's bytes; blocks the processor cannot keep are counted by it as dropped.
    virtual void processEvent(const ProxyOsrBlockMessageEvent& event) = 0;
    // Sends what the send buffer holds; a failure throws util::ConnectionError.
    virtual void cleanUp() = 0;
    virtual void terminate() = 0;
    // Blocks the processor dropped (not connected, too large, or in a frame it could not send).
    virtual int64_t getDroppedCount() const { return 0; }
};

// The config-pipe processor: events for the data collector. Both take the event over.
class ConfigPipeSink {
public:
    virtual ~ConfigPipeSink() = default;
    // Opens the config pipe; the relay calls it once at start when it keeps the processor.
    virtual void open() {}
    // Queued for the processor's own thread.
    virtual void processEvent(protocol::osr::outbound::BaseEvent* event) = 0;
    // Written on the calling thread.
    virtual void handleEvent(protocol::osr::outbound::BaseEvent* event) = 0;
    virtual void terminate() = 0;
};

// The control-client listener thread. None of these waits for the reader thread: they are
// called under the relay's connection mutex, which the reader's callbacks may need.
class ControlChannelReader {
public:
    virtual ~ControlChannelReader() = default;
    // Starts reading connection (first call) or switches to the new connection and client.
    virtual void attach(util::SocketConnection* connection, Client* client) = 0;
    virtual void notifyChannelsUp() = 0;
    // Stops reading the current connection, which the relay then closes and deletes.
    virtual void detach() = 0;
    // Ends the reader thread (after the relay's threads have stopped).
    virtual void shutdown() = 0;
};

// Makes the relay's listeners (adding them to the agent); false when none could be made.
class ProxyListenerFactory {
public:
    virtual ~ProxyListenerFactory() = default;
    virtual bool createListeners(ProxyZosAgent& agent) = 0;
};

// The processor of the data collector's blocks, as the heartbeat check sees it.
class BlockActivity {
public:
    virtual ~BlockActivity() = default;
    // Microseconds of the system clock when the latest block arrived (0: none yet).
    virtual int64_t getLastActivityTime() const = 0;
};

}  // namespace zagent::proxy
