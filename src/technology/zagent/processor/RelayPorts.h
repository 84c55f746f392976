// What the relay's processors ask of the relay: the data channel to the remote agent that the
// proxy event processor frames packages onto, the entry that takes the data collector's blocks,
// and the operations the config-pipe processor calls for the remote agent's events that are
// meant for the relay itself.
//
// Threads: the data-channel operations are called under the proxy event processor's mutex from
// the listener threads and the relay's buffer thread; the event operations from the config-pipe
// processor's queue thread.
#pragma once

#include <cstdint>
#include <string>

namespace zagent::protocol::osr::outbound {
class LogInfoEvent;
}
namespace util {
class Log;
}

namespace zagent::processor {

// Takes one block of the data collector, unparsed.
class BlockForwarder {
public:
    virtual ~BlockForwarder() = default;
    virtual void forwardBlock(const uint8_t* bytes, uint32_t length) = 0;
};

// The relay's data channel to the remote agent.
class ProxyDataChannel {
public:
    virtual ~ProxyDataChannel() = default;
    virtual util::Log* getLog() = 0;
    virtual bool isConnectedToTolvarAgent() = 0;
    // The blocks go to the zIIP-enabled memory object instead of the socket.
    virtual bool isZiipEnabled() = 0;
    // plnbuffersize and plncompressboundary, in bytes.
    virtual uint32_t getBufferSize() = 0;
    virtual uint32_t getCompressBoundary() = 0;
    // Writes every byte under the relay's send lock; raises util::ConnectionError.
    virtual void sendOnDataChannel(const uint8_t* bytes, uint32_t length) = 0;
    // The memory object's status, 0 when sent.
    virtual int32_t sendEventToSmo(const uint8_t* bytes, uint32_t length) = 0;
    // Frames and payload bytes sent, for the relay's statistics.
    virtual void countSent(uint64_t frames, uint64_t bytes) = 0;
    virtual void disconnect() = 0;
};

// The relay's side of the remote agent's outbound events.
class ProxyEventTarget {
public:
    virtual ~ProxyEventTarget() = default;
    virtual void setOsrInitialized(bool initialized) = 0;
    // Stores the collector server id and notifies the relay's connection listener.
    virtual void onServerConnected(uint32_t serverId) = 0;
    // Clears the initialisation mark and the server id.
    virtual void onServerDisconnected() = 0;
    virtual void listLogFiles(bool flag) = 0;
    virtual void sendThreadMapping() = 0;
    virtual void requestRestart() = 0;
    virtual void handleLogInfo(const protocol::osr::outbound::LogInfoEvent& event) = 0;
    // name as received (EBCDIC).
    virtual void sendLogFile(const std::string& name, uint16_t ccsid) = 0;
    virtual void provideTickCount() = 0;
};

}  // namespace zagent::processor
