// What the message handlers ask of the remote agent: the agent towards the collector, the
// address-space host, the configuration switches and debug flags, the address spaces of inits,
// the sub-agent registry and id manager, the outbound channel back to the mainframe side, the
// clients' handshakes, and the serial numbers of entered methods. The remote agent implements it;
// tests play it.
//
// Threads: every operation may be called from any reader or handler worker thread; an
// implementation guards its own state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/LogFileRequestHandler.h"
#include "agent/MethodInfo.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "util/ArrayList.h"
#include "util/StringParam.h"

namespace agent {
class Agent;
class Chainlet;
struct CapturedArgument;
}  // namespace agent
namespace zagent::context {
class CicsContext;
}
namespace zagent::model {
class AddressSpace;
class AddressSpaceHost;
class OsrAddressSpace;
}  // namespace zagent::model
namespace zagent::protocol::osr::communication {
class InitMessage;
class MessageHeader;
}
namespace zagent::protocol::osr::outbound {
class BaseEvent;
}
namespace zagent::zos {
class SubAgentIdManager;
}
namespace util {
class Bin;
class LogMessageThrottler;
class Properties;
}  // namespace util

namespace zagent::handler {

class HandlerAgent {
public:
    // Where an init came from: the client's host name, the data collector it arrived through
    // (null for the data collector's own init) and the connection it arrived on (not owned).
    struct InitOrigin {
        std::string hostName;
        model::OsrAddressSpace* dataCollector = nullptr;
        void* connection = nullptr;
    };
    // What a client reported in its handshake.
    struct ClientInfo {
        std::string version;  // the mainframe-side agent's version text, ASCII
        uint16_t asid = 0;
        int64_t tickFrequency = 0;
    };

    virtual ~HandlerAgent() = default;

    // The agent towards the collector: log, registries, chainlets; never null.
    virtual agent::Agent* getAgent() = 0;
    // The host the address spaces and contexts of this agent use (chainlet registry, clock).
    virtual model::AddressSpaceHost* getHost() = 0;
    virtual util::LogMessageThrottler& getThrottler() = 0;
    // The configuration switches "testmode" and "playbackmode", and a debug flag by name.
    virtual bool isTestMode() = 0;
    virtual bool isPlaybackMode() = 0;
    virtual bool isDebugFlag(const char* name) = 0;
    // Whether getAgent()'s log writes lines of level, so that a line's text is built only then;
    // here always (an agent may log its own way).
    virtual bool writesLog(int32_t /*level*/) { return true; }
    // The debug flags of the message road as model::AddressSpaceHost::RoadSetting bits; here read
    // by name each time, the remote agent's from its snapshot.
    virtual uint32_t getRoadSettings() {
        return (isDebugFlag("debugChainletNXINative") ? model::AddressSpaceHost::DEBUG_CHAINLET : 0u) |
               (isDebugFlag("debugTaggingNXINative") ? model::AddressSpaceHost::DEBUG_TAGGING : 0u);
    }

    virtual InitOrigin getInitOrigin(const protocol::osr::communication::InitMessage& message) = 0;
    // The address space of an init (made or found); collectorAsid becomes the ASID under which
    // the data collector knows it. Null when none.
    virtual model::AddressSpace* createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                           const std::string& hostName, uint16_t& collectorAsid) = 0;
    // The sub-agent id of an address space; -1 when none is available yet.
    virtual int32_t getSubAgentId(model::AddressSpace& space) = 0;
    // Registers a sub-agent with the collector; the id in use, or -1.
    virtual int32_t registerSubAgent(int32_t subAgentId, const util::Properties& properties) = 0;
    virtual zos::SubAgentIdManager& getSubAgentIdManager() = 0;
    // Writes the registration properties of space from its init.
    virtual void buildSubAgentProperties(util::Properties& properties, model::AddressSpace& space,
                                         const protocol::osr::communication::InitMessage& message) = 0;

    // The outbound channel to the mainframe side; queueEvent takes the event in every case.
    virtual bool hasOutboundProcessor() = 0;
    virtual void queueEvent(protocol::osr::outbound::BaseEvent* event, void* connection) = 0;
    // The client of host whose data collector has asid; false when there is none.
    virtual bool getClientByAsid(const std::string& host, uint16_t asid, ClientInfo& client) = 0;
    virtual bool forwardsLogFileRequests() = 0;
    virtual void stop() = 0;
    // The agent log's file name and the agent's name, for the log-info event.
    virtual std::string getLogFileName() = 0;
    virtual std::string getAgentName() = 0;
    // The current time in the agent log's time format.
    virtual std::string getLogTimeStamp() = 0;
    // The agent's own "agent.version" (its build information).
    virtual std::string getAgentVersion() = 0;

    // Registers a transformation of the agent itself: class and method name, the capture types
    // of its arguments (may be null) and its technology names. The method id, or -1.
    virtual int32_t registerTransformation(const util::StringParam& className, const util::StringParam& methodName,
                                           const util::ArrayList<agent::CaptureType>* captureTypes,
                                           const std::vector<std::string>& technologyNames) = 0;

    // The serial number for an enter of methodId on the context's chainlet: the chainlet's next
    // one when it is started; otherwise, without open frames, a root path is started with the
    // context's sensor id; -1 for a negative method id.
    virtual int32_t getSerialNumber(agent::Chainlet* chainlet, context::CicsContext* context, int32_t methodId) = 0;
    // A debug trace line of a captured argument.
    virtual void logCapturedArgument(int32_t serial, const agent::CapturedArgument& argument,
                                     const std::string& messageContext) = 0;

    // Logs the sub-agents of every connected data collector; nothing here.
    virtual void logClients() {}
    // The mainframe-side agent's clock tick of its last no-op; ignored here.
    virtual void setPellinTickCount(int64_t /*tickCount*/) {}

    // Hands a copy of the mainframe-side agent's log-file listing to the agent's pending listing
    // (agent::Controller::sendLogFileList); nothing without a controller.
    virtual void sendLogFileList(const agent::LogFileRequestHandler::FileInfoList& files);
    // Hands a fetched log file to the agent's waiting log-file request, waking its thread
    // (agent::Controller::wakeMainThread); nothing without a controller.
    virtual void wakeMainThread(const util::Bin& file);

    // What fetching the agent library for a mainframe-side platform found: the load status, the
    // library's path (empty when none was found) and the digest the bootstrap verified (empty
    // when it holds none).
    struct AgentLibrary {
        int32_t status = 0;
        std::string path;
        std::string hash;
    };
    // Fetches the agent library (native technology, "qvzagent", entry "zagent") for the
    // operating system, architecture and API bits of a bootstrap request, with the local-only
    // switch cleared for the call. False when no bootstrapper could be made; false here.
    virtual bool fetchAgentLibrary(uint8_t /*os*/, uint8_t /*arch*/, uint8_t /*apiBits*/, AgentLibrary& /*library*/) {
        return false;
    }
    // Writes one blob (length, parity word, bytes) to the bootstrap client a request came on.
    // False, with the failure's text in error, when the write fails. Nothing here.
    virtual bool sendBootstrapBlob(void* /*client*/, const std::string& /*blob*/, std::string& /*error*/) {
        return true;
    }
    // Removes the bootstrap client from the client manager and terminates its thread; never throws.
    // Nothing here.
    virtual void closeBootstrapClient(void* /*client*/) {}
};

}  // namespace zagent::handler
