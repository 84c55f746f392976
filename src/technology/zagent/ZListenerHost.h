// The remote agent as its listeners and client threads see it (listener::ListenerHost): the
// agent's zos side, the agent as the package readers and event processors see it
// (processor::AgentPort), the data collectors the client threads hold, the mainframe side's clock
// reports and replies, the bytes received and the numbering of the protocol dumps.
//
// Threads: any client, listener or reader thread; the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/zos/AbstractZosAgent.h"

namespace zagent::model {
class OsrAddressSpace;
}

namespace zagent {

class ZAgent;

// A data collector as its raw event dump sees it: the ids that name the file, and the init
// records that open it.
class DumpedCollector : public zos::DumpedAddressSpace {
public:
    explicit DumpedCollector(model::OsrAddressSpace& collector) : collector_(collector) {}
    std::string getSystemIdEbcdic() const override;
    std::string getSmfIdEbcdic() const override;
    model::OsrAddressSpace& getCollector() const { return collector_; }

private:
    model::OsrAddressSpace& collector_;
};

class ZListenerHost : public listener::ListenerHost {
public:
    explicit ZListenerHost(ZAgent& agent);
    ~ZListenerHost() override;

    zos::AbstractZosAgent& getZosAgent() override;
    processor::AgentPort& getAgentPort() override { return *port_; }
    zos::ClientDataCollector* asClientDataCollector(model::OsrAddressSpace* space) override;
    void holdDataCollector(model::OsrAddressSpace* space) override;
    void releaseDataCollector(model::OsrAddressSpace* space) override;
    PingTime getLastPingTime() override;
    void addReceivedBytes(uint64_t bytes) override { receivedBytes_.fetch_add(bytes); }
    int32_t nextProtocolDump() override { return protocolDumps_.fetch_add(1); }
    // The mainframe side's answer to a tick-count request.
    void acceptReply(base::ZEventType* reply) override;
    uint64_t getReceivedBytes() const { return receivedBytes_.load(); }

private:
    ZAgent& agent_;
    std::unique_ptr<processor::AgentPort> port_;
    std::atomic<uint64_t> receivedBytes_{0};
    std::atomic<int32_t> protocolDumps_{0};
};

}  // namespace zagent
