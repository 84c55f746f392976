/*
 * Gives listeners, client threads and package readers their view of the agent, mostly by passing
 * calls on to the part responsible. ZListenerHost serves the listener side and owns a ZAgentPort,
 * which serves the readers and processors. Data collector calls go to the address spaces, filter
 * and factory calls to the message road, and clock reports and replies to the remote clock.
 */
#include "technology/zagent/ZListenerHost.h"

#include "agent/LinkId.h"
#include "technology/zagent/ZAddressSpaces.h"
#include "technology/zagent/ZAgent.h"
#include "technology/zagent/ZMessageRoad.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace zagent {

namespace {

// The agent as the package readers and event processors see it.
class ZAgentPort : public processor::AgentPort {
public:
    // The address spaces and the message road are asked for once, here, so the agent must have
    // both before it builds its ZListenerHost.
    explicit ZAgentPort(ZAgent& agent)
        : agent_(agent), spaces_(agent.getAddressSpaces()), road_(agent.getMessageRoad()) {}
    util::Log* getLog() override { return agent_.getLog(); }
    util::LogMessageThrottler& getThrottler() override { return agent_.getThrottler(); }
    bool isServerConnected() override { return agent_.isServerConnected(); }
    bool isRunning() override { return agent_.isRunning(); }
    bool isActive() override { return agent_.isActive(); }
    bool isTerminating() override { return agent_.isTerminating(); }
    bool canSendEvents() override { return agent_.canSendEvents(); }
    bool forwardsLogFileRequests() override { return agent_.forwardsLogFileRequests(); }
    bool isDebugSequenceNumbers() override {
        return spaces_.hasRoadSetting(model::AddressSpaceHost::DEBUG_SEQUENCE_NUMBERS);
    }
    void countUnsentMessage(int32_t messageType) override { agent_.countUnsentMessage(messageType); }
    bool isQueuedMode() override { return road_.getMessageFactories().isQueued(); }
    // The answer depends on the calling thread: the shared list in queued mode, otherwise a list
    // belonging to that thread. The pointer should not be passed on to another thread.
    handler::MessageFactoryList* getMessageFactories() override { return &road_.getReaderFactories(); }
    model::AddressSpace* getLoggerAddressSpace() override { return spaces_.getLoggerAddressSpace(); }
    // An address space already known under host name and ASID, across the data collectors.
    model::AddressSpace* getSubAgentByHostNameAsId(const std::string& host, uint16_t asid) override {
        return agent_.getClientManager().getSubAgentByHostNameAsId(util::String(host.c_str()), asid);
    }
    bool passesChainletFilter(processor::Message& message, const agent::LinkId* linkId) override {
        return road_.getChainletFilter().accept(&message, linkId);
    }
    // Only a data collector's connection is dumped; its blocks go to the agent's dump file.
    FILE* dumpEvents(FILE* file, const uint8_t* bytes, uint32_t length, model::OsrAddressSpace* collector) override {
        if (collector == nullptr) return file;
        DumpedCollector dumped(*collector);
        // The qualified name calls the base class's dumpEvents directly, without virtual dispatch.
        // The wrapper is a local object, so it is valid only during this call.
        return agent_.AbstractZosAgent::dumpEvents(file, bytes, length, &dumped);
    }

private:
    ZAgent& agent_;
    ZAddressSpaces& spaces_;
    ZMessageRoad& road_;
};

}  // namespace

// Handed on as the collector holds it; no conversion takes place here.
std::string DumpedCollector::getSystemIdEbcdic() const { return collector_.getSysId(); }

std::string DumpedCollector::getSmfIdEbcdic() const { return collector_.getSmfId(); }

ZListenerHost::ZListenerHost(ZAgent& agent) : agent_(agent), port_(new ZAgentPort(agent)) {}

ZListenerHost::~ZListenerHost() = default;

zos::AbstractZosAgent& ZListenerHost::getZosAgent() { return agent_; }

zos::ClientDataCollector* ZListenerHost::asClientDataCollector(model::OsrAddressSpace* space) {
    return agent_.getAddressSpaces().asClientDataCollector(space);
}

void ZListenerHost::holdDataCollector(model::OsrAddressSpace* space) {
    agent_.getAddressSpaces().holdDataCollector(space);
}

void ZListenerHost::releaseDataCollector(model::OsrAddressSpace* space) {
    agent_.getAddressSpaces().releaseDataCollector(space);
}

listener::ListenerHost::PingTime ZListenerHost::getLastPingTime() {
    PingTime ping;
    // The clock fills both fields through its arguments, and the pair goes back to the caller by
    // value.
    agent_.getRemoteClock().getLastPingTime(ping.tickCount, ping.frequency);
    return ping;
}

void ZListenerHost::acceptReply(base::ZEventType* reply) {
    // The listeners hand over the reply in the base type; only the noop's carries a tick count.
    auto* noop = dynamic_cast<protocol::osr::outbound::ControllerNoopEvent*>(reply);
    // For a null reply or one of another type the cast gives null and the clock stays untouched.
    // The reply is not deleted here; it stays with the caller.
    if (noop != nullptr) agent_.getRemoteClock().setTickCount(static_cast<int64_t>(noop->getReply()));
}

}  // namespace zagent
