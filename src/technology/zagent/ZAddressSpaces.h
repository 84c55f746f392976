// The remote agent's address spaces: the host the address spaces of the mainframe side ask things
// of (model::AddressSpaceHost; what it asks of the message road goes on to ZMessageRoad), the
// address space an init message registers, the data collectors held by the client threads that
// speak for them, the sub-agent ids and the logger address space that stands for the agent itself.
//
// Threads: the host operations from any handler worker, reader or client-manager thread; the
// data collectors' holders under the address-space table's mutex; the road settings' snapshot is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/zos/SubAgentIdManager.h"

namespace util {
class Log;
}
namespace zagent::base {
class ZConfiguration;
}
namespace zagent::protocol::osr::communication {
class InitMessage;
}
namespace zagent::model {
class OsrAddressSpace;
}
namespace zagent::zos {
class ClientDataCollector;
}

namespace zagent {

class ZAgent;
class ZMessageRoad;

class ZAddressSpaces : public model::AddressSpaceHost {
public:
    ZAddressSpaces(ZAgent& agent, ZMessageRoad& road);
    ~ZAddressSpaces() override;

    // Start: the sub-agent ids and the logger address space; stop: the logger address space
    // cleaned up.
    void createSpaces();
    void cleanUpLoggerSpace();

    // The address space an init message registers: for a data collector the one a client of its
    // host and ASID already has (the connection the init came through then holds it too), else
    // a new one (a stale CICS or IMS Connect registration replaced, a region at an ASID its
    // data collector knows replacing the one it knows, a second IMS region refused, a region
    // without its data collector refused); null when refused.
    model::AddressSpace* createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                   const std::string& hostName);
    // The serial number of the node a method entry starts in context: the started path's next
    // one; at depth 0 a path is made for the capture record's key and space and started as a
    // root path. -1 for a negative method id, while not capturing, or when no path can be had.
    int32_t getSerialNumber(context::CicsContext* context, int32_t methodId, const uint8_t* key,
                            model::AddressSpace* space);
    // The data collectors the client threads hold: one more holder, one less (the last deletes it
    // with its sub-agents), and the client manager's view of one.
    void holdDataCollector(model::OsrAddressSpace* space);
    void releaseDataCollector(model::OsrAddressSpace* space);
    zos::ClientDataCollector* asClientDataCollector(model::OsrAddressSpace* space);
    model::AddressSpace* getLoggerAddressSpace() const { return loggerSpace_.get(); }
    zos::SubAgentIdManager& getSubAgentIdManager() { return subAgentIds_; }

    // AddressSpaceHost.
    util::Log* getLog() override;
    int64_t now() override;
    bool getBoolean(const char* key, bool defaultValue) override;
    int32_t getTransactionTimeout() override;
    bool isDebugFlag(const char* name) override;
    // A snapshot of the bits, taken anew whenever the settings version moved.
    uint32_t getRoadSettings() override;
    agent::Chainlet* getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) override;
    void removeChainlet(const agent::ChainletId& key) override;
    void endPath(agent::Chainlet* chainlet) override;
    void sendDBStatementAggregate(agent::Chainlet* chainlet, const std::string& name, int32_t poolId, uint8_t kind,
                                  int32_t blockCount, const agent::Chainlet::StatisticsBlock* blocks,
                                  int32_t entryCount, const agent::Chainlet::ExtraEntry* entries) override;
    bool sendConnectionPool(agent::Chainlet* chainlet,
                            const agent::communication::event::ConnectionPoolArguments& arguments) override;
    bool unregisterSubAgent(int32_t subAgentId) override;
    void queueUnInit(uint16_t asid) override;
    void logAsync(int32_t level, const std::string& text) override;
    bool hasEventSender() override;
    bool sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const model::MetricMap& metrics) override;
    bool sendPing(uint32_t subAgentId, int64_t time) override;
    // Parks a ping with the mainframe tick count time for subAgentId at the event sender.
    void scheduleRemotePing(int64_t time, uint32_t subAgentId) override;
    bool isTestOrPlaybackMode() override;
    bool isPlnSimMode() override;
    void setPellinPingTime(int64_t tickCount, int64_t frequency) override;
    // Writes the bytes to the open dump file; a null file stays null.
    void* appendEventDump(void* file, const std::string& bytes) override;
    // The message road's (ZMessageRoad).
    void* assignHandlerThread(model::AddressSpace* space) override;
    void releaseHandlerThread(model::AddressSpace* space, void* thread) override;
    void awaitReapPasses(void* thread) override;
    void publishAddressSpace(model::AddressSpace* space) override;

private:
    bool replaceSubAgentAt(const protocol::osr::communication::InitMessage& message);

    ZAgent& agent_;
    ZMessageRoad& road_;
    util::Log* log_;
    base::ZConfiguration* configuration_;
    // The settings version (high half) and the road settings of it (low half).
    std::atomic<uint64_t> roadSettings_{0};
    zos::SubAgentIdManager subAgentIds_;
    std::unique_ptr<model::AddressSpace> loggerSpace_;
};

}  // namespace zagent
