// What the relay's processors ask of the relay, the one interface they call it through: the
// entry that takes the data collector's blocks (the off-platform processors), the data channel to
// the remote agent that the proxy event processor frames packages onto, and the operations the
// config-pipe processor calls for the remote agent's events that are meant for the relay itself.
// Each operation does nothing here (a question answers no, 0 or null); the relay overrides them
// all, a test's double the ones its processor calls.
//
// Threads: forwardBlock on the listener threads; the data-channel operations under the proxy
// event processor's mutex from the listener threads and the relay's buffer thread; the event
// operations from the config-pipe processor's queue thread.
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

class RelayPort {
public:
    virtual ~RelayPort() = default;

    // One block of the data collector, unparsed.
    virtual void forwardBlock(const uint8_t* /*bytes*/, uint32_t /*length*/) {}

    // The data channel to the remote agent.
    virtual util::Log* getLog() { return nullptr; }
    virtual bool isConnectedToTolvarAgent() { return false; }
    // The blocks go to the zIIP-enabled memory object instead of the socket.
    virtual bool isZiipEnabled() { return false; }
    // plnbuffersize and plncompressboundary, in bytes.
    virtual uint32_t getBufferSize() { return 0; }
    virtual uint32_t getCompressBoundary() { return 0; }
    // Writes every byte under the relay's send lock; raises util::ConnectionError.
    virtual void sendOnDataChannel(const uint8_t* /*bytes*/, uint32_t /*length*/) {}
    // The memory object's status, 0 when sent.
    virtual int32_t sendEventToSmo(const uint8_t* /*bytes*/, uint32_t /*length*/) { return 0; }
    // Frames and payload bytes sent, for the relay's statistics.
    virtual void countSent(uint64_t /*frames*/, uint64_t /*bytes*/) {}
    virtual void disconnect() {}

    // The remote agent's events for the relay.
    virtual void setOsrInitialized(bool /*initialized*/) {}
    // Stores the collector server id and notifies the relay's connection listener.
    virtual void onServerConnected(uint32_t /*serverId*/) {}
    // Clears the initialisation mark and the server id.
    virtual void onServerDisconnected() {}
    virtual void listLogFiles(bool /*flag*/) {}
    virtual void sendThreadMapping() {}
    virtual void requestRestart() {}
    virtual void handleLogInfo(const protocol::osr::outbound::LogInfoEvent& /*event*/) {}
    // name as received (EBCDIC).
    virtual void sendLogFile(const std::string& /*name*/, uint16_t /*ccsid*/) {}
    virtual void provideTickCount() {}
};

}  // namespace zagent::processor
