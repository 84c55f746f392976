// The message-broker agent: one agent::Agent per broker process ("WebSphere Message Broker",
// technology type 4, sub-technology "wsmb"), made by bipInitializeUserExits, which registers the
// five user-exit callbacks under "qvwsmbagent" with the agent as their context. The agent reads
// the broker's identity (broker, execution group, queue manager), names its configuration
// ("WebSphere_MB", environment "<queue manager>-<broker>-<execution group>") and connects to the
// collector only on the first input message (lazyInit, under "LazyInitMutex"; a failed start is
// not tried again and the flows go on unmonitored).
//
// Threads: bipInitializeUserExits and bipTerminateUserExits once each, on the broker's loading
// thread; the callbacks on the broker's flow threads, any number at once. Callbacks never throw:
// each ends in a catch that logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/MessagingNodeAttachment.h"
#include "platform/host/Broker.h"
#include "technology/wsmb/MBCallbacks.h"
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/MBConfiguration.h"
#include "technology/wsmb/MBTagTransport.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace technology::wsmb {

// Node type ids (MBCallbacks::getNodeTypeId): the node types the agent handles (their rows in
// NodeKinds.cpp), NODE_OTHER for any other.
enum NodeTypeId : int32_t {
    NODE_JMS_CLIENT_INPUT = 0,
    NODE_JMS_CLIENT_OUTPUT = 1,
    NODE_MQ_GET = 2,
    NODE_MQ_INPUT = 3,
    NODE_MQ_OUTPUT = 4,
    NODE_PS_SERVICE = 5,
    NODE_ROUTE_TO_LABEL = 6,
    NODE_SOAP_ASYNC_REQUEST = 7,
    NODE_SOAP_ASYNC_RESPONSE = 8,
    NODE_SOAP_INPUT = 9,
    NODE_SOAP_REPLY = 10,
    NODE_SOAP_REQUEST = 11,
    NODE_THROW = 12,
    NODE_WS_INPUT = 13,
    NODE_WS_REQUEST = 14,
    NODE_OTHER = 15,
};

class MBAgent : public agent::Agent {
public:
    static constexpr const char* USER_EXIT_NAME = "qvwsmbagent";

    // Reads the work path from MQSI_WORKPATH, else MQSI_REGISTRY, else "". Throws as agent::Agent.
    MBAgent();
    ~MBAgent() override;

    // A new MBChainlet for key (borrowed, may be null); the sub-agent id is always -1. Without a
    // key, the one the thread's last message left when there is one (with the settings taken
    // again).
    agent::Chainlet* createChainlet(const agent::ChainletId* key, int32_t subAgentId) override;
    // Empties the thread's chainlet slot as releaseThreadChainlet does, but keeps the chainlet,
    // recycled, for the thread's next message (deleted when the thread ends or this agent goes).
    void recycleThreadChainlet();
    // A new MBConfiguration over the agent's log.
    agent::Configuration* createConfiguration() override;
    // "Shutting down MBAgent" at info, then agent::Agent's.
    void shutdownChannels() override;
    // agent::Agent's, given the paths counted as skipped before it existed, so that its first ping
    // carries them.
    agent::communication::EventSender* createEventSender() override;

    // Reads the broker information, names the configuration, applies the options from the
    // environment and opens the log file. Throws MBException when the broker call fails.
    void initBrokerInfo();
    // After a failed start-up: the configuration as far as it goes without the broker's
    // identity and the log file opened, so that the lines held so far reach it. Never fails.
    void openLogAfterFailure();
    // Whether the registry files under workPath (null: the agent's own) name the user exit;
    // diagnostics only (logged), never fails.
    bool checkUserExitEnabled(const char* workPath);
    // Starts the agent once (agent::Agent::initialize); a failed start is logged (agent log and
    // broker log) and never tried again.
    void lazyInit();

    // The tag in message headers (MBTagTransport): the forms the agent's callers use.
    platform::host::broker::Element* findElement(platform::host::broker::Message* tree, const ElementPath& path,
                                                 bool create, bool fromLast, bool withParser) {
        return tags_.findElement(tree, path, create, fromLast, withParser);
    }
    void startPathFromTagElement(MBChainlet& chainlet, platform::host::broker::Element* element,
                                 const util::String& pathName, const util::String& pathText, uint8_t kind) {
        tags_.startPathFromTagElement(chainlet, element, pathName, pathText, kind);
    }
    int32_t buildMqLinkId(agent::MessagingNodeAttachment& attachment, uint8_t* buffer,
                          platform::host::broker::Element* messageId, platform::host::broker::Element* correlationId,
                          platform::host::broker::Element* queueManager, platform::host::broker::Element* queue) {
        return tags_.buildMqLinkId(attachment, buffer, messageId, correlationId, queueManager, queue);
    }
    void insertTag(MBChainlet& chainlet, platform::host::broker::Element* element, bool asynchronous, uint8_t kind) {
        tags_.insertTag(chainlet, element, asynchronous, kind);
    }
    void readHttpInputHeader(MBChainlet& chainlet, platform::host::broker::Message* message, util::String& pathText) {
        tags_.readHttpInputHeader(chainlet, message, pathText);
    }
    MBTagTransport& tags() { return tags_; }
    // The callbacks' per-message work (MBCallbacks).
    MBCallbacks& callbacks() { return callbacks_; }

    // Runs step, a part of a callback whose failure costs only its own work (a tag, an
    // attachment, a destination): a failure is logged at warning with what and the callback goes
    // on.
    template <typename Step>
    void skipOnFailure(const char* what, Step&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            log(util::Log::WARNING, "%s failed, skipped: %s", what, e.what());
        }
    }

    // The table registered with the broker.
    static const platform::host::broker::UserExitFunctions& userExitFunctions();

    const char* getBrokerName() const { return brokerName_; }
    const char* getExecutionGroupName() const { return executionGroupName_; }
    const char* getQueueManagerName() const { return queueManagerName_; }
    const util::String& getWorkPath() const { return workPath_; }
    MBConfiguration* getMBConfiguration() const { return configuration_; }
    MBDebugFlags* getDebugFlags() const { return debugFlags_; }
    MBAgentOptions* getOptions() const { return options_; }
    bool isStarted() const { return started_.load(); }
    // Whether paths can be sent now: the start has completed (a flow thread that comes while it
    // runs reads none of what it makes) and agent::Agent::canSendEvents.
    bool canSendNow() { return running_.load(std::memory_order_acquire) && canSendEvents(); }

private:
    friend class MBCallbacks;

    // Reads the connection's source and target node; throws MBException.
    platform::host::broker::Node* sourceNode(platform::host::broker::Connection* connection);
    platform::host::broker::Node* targetNode(platform::host::broker::Connection* connection);

    char brokerName_[256] = {};
    char executionGroupName_[256] = {};
    char queueManagerName_[256] = {};
    MBConfiguration* configuration_ = nullptr;  // owned by agent::Agent
    util::String workPath_;
    MBDebugFlags* debugFlags_ = nullptr;
    MBAgentOptions* options_ = nullptr;
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};  // the start completed
    std::unique_ptr<util::Mutex> lazyInitMutex_;
    // How long, in ticks, one thread CPU time reading stands for the node events after it.
    int64_t cpuTimeReuseInterval_ = 0;
    MBTagTransport tags_{*this};
    MBCallbacks callbacks_{*this};
    const uint64_t number_;  // this agent's among the agents of the process
};

// The process's agent, set by bipInitializeUserExits and cleared by bipTerminateUserExits.
MBAgent* getAgent();

// The bodies of the library's exports.
void initializeUserExits();
void terminateUserExits();

}  // namespace technology::wsmb
