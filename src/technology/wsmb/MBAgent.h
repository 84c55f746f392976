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
#include <memory>

#include "agent/Agent.h"
#include "platform/host/Broker.h"
#include "technology/wsmb/MBConfiguration.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace technology::wsmb {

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
    std::unique_ptr<util::Mutex> lazyInitMutex_;
};

// The process's agent, set by bipInitializeUserExits and cleared by bipTerminateUserExits.
MBAgent* getAgent();

// The bodies of the library's exports.
void initializeUserExits();
void terminateUserExits();

}  // namespace technology::wsmb
