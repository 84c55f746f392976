// The remote agent's objects as its parts see them: a data collector's address space as the client
// manager sees it, what the agent keeps of each address space beside the model (the handler
// worker's hold on it and the client manager's view), and the agent as its message handlers see it
// (ZHandlerAgent). Each wraps the object it stands for and owns nothing of it.
//
// The entries of the address spaces are kept by the agent's ZMessageRoad (one per address space
// that has a handler worker or is a data collector the client manager saw, dropped when the address
// space is deleted); the readers and processors hold the address spaces themselves and never look
// an entry up. A data collector's address space is held by the client threads whose connections
// speak for it (a reconnecting data collector's old and new connection); it is deleted when the
// last of them lets it go.
//
// Threads: making, finding and dropping entries under ZAddressSpaceTable's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/handler/threading/Reapable.h"
#include "technology/zagent/zos/SubAgentProperties.h"

namespace zagent::listener {
class AbstractClientSocketListenerThread;
}
namespace zagent::protocol::osr::communication {
class InitMessage;
}
namespace zagent::model {
class AddressSpace;
class OsrAddressSpace;
}

namespace zagent {

class ZAgent;

// The client thread an init message arrived through (its reader); null for a pipe listener's.
listener::AbstractClientSocketListenerThread* clientOf(const protocol::osr::communication::InitMessage& message);

// A data collector's address space as the client manager sees it: alive while the mainframe side
// reports its clock within the collector's remote-time watch; dead once the manager said so.
class ZDataCollectorView : public zos::ClientDataCollector {
public:
    explicit ZDataCollectorView(model::OsrAddressSpace* collector) : collector_(collector) {}
    util::String getHostName() const override;
    uint16_t getAsid() const override;
    int32_t getSubAgentId() const override;
    bool isDead() const override { return dead_.load(); }
    void markDead() override { dead_.store(true); }
    bool isAlive(int64_t now) const override;
    bool isBootstrapChannel() const override;
    int64_t getLastMessageTime() const override;
    int64_t getPingInterval() const override;
    void setDisconnected() override;
    model::AddressSpace* getSubAgentBySnaId(const util::String& snaId) override;
    model::AddressSpace* getSubAgentBySubAgentId(int32_t subAgentId) override;
    model::AddressSpace* getSubAgentByHostNameAsid(const util::String& hostName, uint16_t asid) override;
    model::AddressSpace* asAddressSpace() override;
    void logSubAgents() override;
    uint32_t addStatistics(model::ChannelStatistics& sum, bool sendEvents) override;

private:
    model::OsrAddressSpace* collector_;
    std::atomic<bool> dead_{false};
};

// What the agent keeps of one address space: the handler worker's hold on it, whose reaps reach the
// space once it is fully built, and a data collector's view for the client manager.
class ZAddressSpaceEntry : public handler::threading::Reapable {
public:
    explicit ZAddressSpaceEntry(model::AddressSpace* space) : space_(space) {}

    // The reaping of the address space on its handler worker thread.
    void reap(int64_t now) override;
    // The address space is fully built: reap passes reach it from now on, never before.
    void publish() { published_.store(true, std::memory_order_release); }
    // The client manager's view of a data collector, made on first use; null for any other space.
    zos::ClientDataCollector* asDataCollector();

private:
    model::AddressSpace* space_;
    std::once_flag collectorOnce_;
    std::unique_ptr<ZDataCollectorView> collector_;
    std::atomic<bool> published_{false};
};

// The remote agent as its message handlers see it.
class ZHandlerAgent : public handler::HandlerAgent, private zos::SubAgentPropertyHost {
public:
    explicit ZHandlerAgent(ZAgent& agent) : agent_(agent) {}

    agent::Agent* getAgent() override;
    model::AddressSpaceHost* getHost() override;
    util::LogMessageThrottler& getThrottler() override;
    bool isTestMode() override;
    bool isPlaybackMode() override;
    bool isDebugFlag(const char* name) override;
    uint32_t getRoadSettings() override;
    bool writesLog(int32_t level) override;
    // The reader the init came through (its client thread), that thread's host name and its data
    // collector.
    InitOrigin getInitOrigin(const protocol::osr::communication::InitMessage& message) override;
    model::AddressSpace* createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                   const std::string& hostName, uint16_t& collectorAsid) override;
    // The space's id, made from its identity on first use.
    int32_t getSubAgentId(model::AddressSpace& space) override;
    int32_t registerSubAgent(int32_t subAgentId, const util::Properties& properties) override;
    zos::SubAgentIdManager& getSubAgentIdManager() override;
    void buildSubAgentProperties(util::Properties& properties, model::AddressSpace& space,
                                 const protocol::osr::communication::InitMessage& message) override;
    bool hasOutboundProcessor() override;
    void queueEvent(protocol::osr::outbound::BaseEvent* event, void* connection) override;
    bool getClientByAsid(const std::string& host, uint16_t asid, ClientInfo& client) override;
    bool forwardsLogFileRequests() override { return true; }
    void stop() override;
    std::string getLogFileName() override;
    std::string getAgentName() override;
    std::string getLogTimeStamp() override;
    std::string getAgentVersion() override;
    // The agent's own registration of a transformation (HandlerAgent's).
    int32_t registerTransformation(const util::StringParam& className, const util::StringParam& methodName,
                                   const util::ArrayList<agent::CaptureType>* captureTypes,
                                   const std::vector<std::string>& technologyNames) override {
        return HandlerAgent::registerTransformation(className, methodName, captureTypes, technologyNames);
    }
    // The agent's own.
    void logClients() override;
    void setPellinTickCount(int64_t tickCount) override;
    bool fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, AgentLibrary& library) override;
    bool sendBootstrapBlob(void* client, const std::string& blob, std::string& error) override;
    void closeBootstrapClient(void* client) override;
    int32_t getSerialNumber(agent::Chainlet* chainlet, context::CicsContext* context, int32_t methodId) override;
    void logCapturedArgument(int32_t serial, const agent::CapturedArgument& argument,
                             const std::string& messageContext) override;

private:
    // SubAgentPropertyHost.
    util::Log* getLog() override;
    bool findClient(const std::string& host, uint16_t asid, zos::SubAgentClient& client) override;
    int64_t origTickCount(const zos::SubAgentClient& client, int64_t frequency) override;
    int64_t getStartTime() override;
    int64_t getTimeFrequency() override;
    int64_t now() override;
    int32_t getBuildNumber() override;

    ZAgent& agent_;
};

// The agent's entries of its address spaces.
class ZAddressSpaceTable {
public:
    // The entry of space, made on first use; null for null.
    ZAddressSpaceEntry* entryOf(model::AddressSpace* space);
    // The entry of space if it has one (none is made).
    ZAddressSpaceEntry* find(model::AddressSpace* space);
    // The client manager's view of a data collector; null for null.
    zos::ClientDataCollector* viewOf(model::OsrAddressSpace* collector);
    // The entry of an address space that is being deleted, out of the table (null when none).
    std::unique_ptr<ZAddressSpaceEntry> take(model::AddressSpace* space);
    // Drops the entry of an address space that was deleted already.
    void forgetDeleted(model::AddressSpace* space) { take(space).reset(); }
    // One more client thread holds the data collector.
    void hold(model::AddressSpace* collector);
    // One client thread lets the data collector go; true when it was the last (the caller then
    // deletes it). A collector nobody held is the caller's.
    bool letGo(model::AddressSpace* collector);
    int32_t holders(model::AddressSpace* collector);

private:
    std::mutex mutex_;
    std::map<model::AddressSpace*, std::unique_ptr<ZAddressSpaceEntry>> spaces_;
    std::map<model::AddressSpace*, int32_t> holders_;
};

}  // namespace zagent
