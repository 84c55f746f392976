// What the listeners and their client threads ask of the remote agent beyond the agent base
// (zos::AbstractZosAgent): the agent as its event processors see it, the data collectors'
// address spaces the package reader hands to a connection, the clock of the most recent ping,
// and the counters the client threads keep for the whole agent.
//
// Threads: every operation may be called from the listener thread and from every client thread
// at once; the implementation locks what it shares.
#pragma once

#include <cstdint>

namespace zagent::processor {
class AgentPort;
}
namespace zagent::model {
class OsrAddressSpace;
}
namespace zagent::zos {
class AbstractZosAgent;
class ClientDataCollector;
}
namespace zagent::base {
class ZEventType;
}

namespace zagent::listener {

class ListenerHost {
public:
    virtual ~ListenerHost() = default;

    // The agent whose listeners these are (its log, configuration, client manager, time
    // provider, running and terminating state, tasks, terminate, connect event, removeClient).
    virtual zos::AbstractZosAgent& getZosAgent() = 0;
    // The agent as the client threads' event processors use it.
    virtual processor::AgentPort& getAgentPort() = 0;
    // The client manager's view of a data collector's address space that the package reader
    // handed to a client thread; null when it has none.
    virtual zos::ClientDataCollector* asClientDataCollector(model::OsrAddressSpace* space) = 0;
    // A client thread holds a data collector's address space from holdDataCollector until its
    // releaseDataCollector; the address space ends with the last holder's release.
    virtual void holdDataCollector(model::OsrAddressSpace* space) = 0;
    virtual void releaseDataCollector(model::OsrAddressSpace* space) = 0;
    // The most recent ping time any mainframe-side agent sent, in that agent's ticks (0 for none),
    // and the ticks per second of that agent's clock (0: not known).
    struct PingTime {
        int64_t tickCount = 0;
        int64_t frequency = 0;
    };
    virtual PingTime getLastPingTime() = 0;
    // Adds bytes read on a client channel to the agent's received-bytes total.
    virtual void addReceivedBytes(uint64_t bytes) = 0;
    // Counts one more protocol dump and answers the count before it (atomically).
    virtual int32_t nextProtocolDump() = 0;
    // The reply (type 98) to an outbound event that waited for one; it wakes the caller that
    // waits for it. The reply stays the event's.
    virtual void acceptReply(base::ZEventType* reply) = 0;
};

}  // namespace zagent::listener
