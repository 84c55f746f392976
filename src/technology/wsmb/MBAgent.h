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
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/MBConfiguration.h"
#include "technology/wsmb/MBTagTransport.h"
#include "technology/wsmb/NodeMethodTable.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace technology::wsmb {

// Node type ids (MBAgent::getNodeTypeId): the node types the agent handles (their rows in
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

    // A new MBChainlet for key (borrowed, may be null); the sub-agent id is always -1.
    agent::Chainlet* createChainlet(const agent::ChainletId* key, int32_t subAgentId) override;
    // A new MBConfiguration over the agent's log.
    agent::Configuration* createConfiguration() override;
    // "Shutting down MBAgent" at info, then agent::Agent's.
    void shutdownChannels() override;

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

    // The callbacks behind the function table.
    void inputMessageCallback(platform::host::broker::Message* message,
                              platform::host::broker::Message* localEnvironment,
                              platform::host::broker::Message* exceptionList,
                              platform::host::broker::Message* environment, platform::host::broker::Node* node);
    void transactionEventCallback(int32_t eventType, platform::host::broker::Message* environment,
                                  platform::host::broker::Node* node);
    void propagatedMessageCallback(platform::host::broker::Message* message,
                                   platform::host::broker::Message* localEnvironment,
                                   platform::host::broker::Message* exceptionList,
                                   platform::host::broker::Message* environment,
                                   platform::host::broker::Connection* connection);
    void nodeCompletionCallback(platform::host::broker::Message* message,
                                platform::host::broker::Message* localEnvironment,
                                platform::host::broker::Message* exceptionList,
                                platform::host::broker::Message* environment,
                                platform::host::broker::Connection* connection, int32_t completionStatus);
    void outputMessageCallback(platform::host::broker::Message* message,
                               platform::host::broker::Message* localEnvironment,
                               platform::host::broker::Message* exceptionList,
                               platform::host::broker::Message* environment, platform::host::broker::Node* node);

    // "Exception in <dump name>: <node type> <label> <text>" at severe; node may be null.
    void logCallbackException(const char* dumpName, platform::host::broker::Node* node, const std::exception& e);

    // The route label the node sends to, as a captured argument of its entry. Throws MBException.
    void propagatedComIbmRouteToLabelNodePreEnter(MBChainlet& chainlet, platform::host::broker::Node* node,
                                                  platform::host::broker::Message* localEnvironment);
    // An exception event with the node's message text under the method "ComIbmThrow" (registered
    // once, with an id of the agent's). Throws MBException.
    void propagatedComIbmThrowNodePostEnter(MBChainlet& chainlet, platform::host::broker::Node* node);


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

    // The node's type id; throws MBException when the type cannot be read.
    int32_t getNodeTypeId(platform::host::broker::Node* node);
    // Registers the node as a method (class: type and flow, method: label); the id, -1 when the
    // agent could not register it. Throws MBException.
    int32_t getMethodId(platform::host::broker::Node* node, bool isInput);
    // The exit of record (normal, or by exception with the broker's exception details) with the
    // chainlet's attachments, which are emptied.
    void sendExitEvent(MBChainlet& chainlet, const MBChainlet::MsgFlowNode& record, bool normal);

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

private:
    // The dump of a callback's trees when a dump flag asks for it: logged at debug with
    // debugDumpToLogWSMBNative; the text (empty without a dump flag).
    util::String dumpIfAsked(const char* dumpName, platform::host::broker::Node* node,
                             platform::host::broker::Node* target, platform::host::broker::Message* message,
                             platform::host::broker::Message* localEnvironment,
                             platform::host::broker::Message* exceptionList,
                             platform::host::broker::Message* environment,
                             platform::host::broker::Connection* connection);
    // The dump of a propagation or completion when a dump flag asks for it, target then read
    // (throws MBException); the text (empty without a dump flag).
    util::String connectionDump(const char* dumpName, platform::host::broker::Message* message,
                                platform::host::broker::Message* localEnvironment,
                                platform::host::broker::Message* exceptionList,
                                platform::host::broker::Message* environment,
                                platform::host::broker::Connection* connection, platform::host::broker::Node*& target);
    // Counts a message whose path could not be sent, for the next ping.
    void countSkippedPath();
    // The CPU time of the chainlet's next node event: -1 unless the collector asks for CPU
    // times; a reading younger than the reuse interval is used again.
    int64_t eventCpuTime(MBChainlet& chainlet);
    // Whether flag is set and the log takes debug lines.
    bool isDebugging(const agent::DebugFlag* flag);
    // The message-flow line of kind (plain, ignoring, discarding, filtered) for node at depth,
    // with debugMessageFlowWSMBNative.
    void logFlow(int depth, int kind, platform::host::broker::Node* node, const char* filter);
    MBChainlet* currentChainlet();
    // The thread's chainlet for a callback after the input node; without one, null with the
    // callback's debug and message-flow lines.
    MBChainlet* pathChainlet(const char* callback, int depth, platform::host::broker::Node* node);
    // The chainlet's top node, given the callback's dump when asked; null with a warning when the
    // node stack is empty.
    MBChainlet::MsgFlowNode* topNode(MBChainlet& chainlet, const char* callback, const util::String& dump);
    // Registers node, sends its entry with the chainlet's attachments and captured arguments
    // (then emptied) and pushes its record. Throws MBException.
    void enterNode(MBChainlet& chainlet, platform::host::broker::Node* node, bool isInput, int depth);
    // Whether a node of a filtered kind gets no entry and exit: the chainlet suppresses
    // propagation, or its node filter matches the label; the line for depth is logged. Throws
    // MBException.
    bool isLeftOut(MBChainlet& chainlet, platform::host::broker::Node* node, int depth);
    // Whether node's label matches the chainlet's node filter. Throws MBException.
    bool isFiltered(MBChainlet& chainlet, platform::host::broker::Node* node);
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
    // The Throw node's method id; 0 until it is registered.
    std::atomic<int32_t> exceptionMethodId_{0};
    // How long, in ticks, one thread CPU time reading stands for the node events after it.
    int64_t cpuTimeReuseInterval_ = 0;
    // The node methods registered so far.
    NodeMethodTable nodeMethods_;
    // The (empty) capture types of every node method.
    util::ArrayList<agent::CaptureType> captureTypes_{1};
    std::unique_ptr<util::Mutex> lazyInitMutex_;
    MBTagTransport tags_{*this};
};

// The process's agent, set by bipInitializeUserExits and cleared by bipTerminateUserExits.
MBAgent* getAgent();

// The bodies of the library's exports.
void initializeUserExits();
void terminateUserExits();

}  // namespace technology::wsmb
