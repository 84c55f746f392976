// What the buffer manager and its send strategy need of the event channel (the event sender
// implements it).
#pragma once

namespace util {
class Connection;
}

namespace agent {
namespace communication {

class EventChannel {
public:
    virtual ~EventChannel() = default;

    // The channel is connected and may carry events. Any thread.
    virtual bool isReady() = 0;
    // Called on the send thread while the channel is not ready; returns once it is ready again or
    // the sender shuts down (the caller re-tests both).
    virtual void ensureConnected() = 0;
    // Marks the channel not ready and closes its connection unless keepConnection is set.
    virtual void logOff(bool keepConnection, bool sendFinalEvents) = 0;
    // Around every write on the channel's connection.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // The connection events are written to; null while there is none. Not owned.
    virtual util::Connection* getConnection() = 0;
};

}  // namespace communication
}  // namespace agent
