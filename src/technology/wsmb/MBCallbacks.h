// The callbacks' per-message work: the thread's chainlet opened at the input node, one method
// entry per node the message enters and the matching exit at its completion, the node kinds'
// handlers (NodeKinds.cpp) called at their places, and the path's end at the transaction event.
//
// Threads: the broker's flow threads, any number at once; the node methods are registered under
// NodeMethodTable's mutex, the Throw node's method id is atomic. Callbacks never throw: each ends
// in a catch that logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "agent/DebugFlags.h"
#include "agent/MethodInfo.h"
#include "platform/host/Broker.h"
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/NodeMethodTable.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace technology::wsmb {

class MBAgent;

class MBCallbacks {
public:
    explicit MBCallbacks(MBAgent& agent) : agent_(agent) {}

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

    // The paths counted as skipped while the agent had no event sender go to sender (its next
    // ping carries them); nothing when there are none.
    void handOverSkippedPaths(agent::communication::EventSender& sender);

    // "Exception in <dump name>: <node type> <label> <text>" at severe; node may be null.
    void logCallbackException(const char* dumpName, platform::host::broker::Node* node, const std::exception& e);

    // The route label the node sends to, as a captured argument of its entry. Throws MBException.
    void propagatedComIbmRouteToLabelNodePreEnter(MBChainlet& chainlet, platform::host::broker::Node* node,
                                                  platform::host::broker::Message* localEnvironment);
    // An exception event with the node's message text under the method "ComIbmThrow" (registered
    // once, with an id of the agent's). Throws MBException.
    void propagatedComIbmThrowNodePostEnter(MBChainlet& chainlet, platform::host::broker::Node* node);

    // The node's type id; throws MBException when the type cannot be read.
    int32_t getNodeTypeId(platform::host::broker::Node* node);
    // Registers the node as a method (class: type and flow, method: label; named by the generic
    // API names or by its flow); the id, -1 when the agent could not register it. Throws
    // MBException.
    int32_t getMethodId(platform::host::broker::Node* node, bool isInput, bool generic);
    // The same through the node's record in the chainlet: read from the broker once a thread
    // (a method id the agent could not register is asked for again).
    int32_t nodeTypeId(MBChainlet& chainlet, platform::host::broker::Node* node);
    int32_t nodeMethodId(MBChainlet& chainlet, platform::host::broker::Node* node, bool isInput);
    // The exit of record (normal, or by exception with the broker's exception details) with the
    // chainlet's attachments, which are emptied.
    void sendExitEvent(MBChainlet& chainlet, const MBChainlet::MsgFlowNode& record, bool normal);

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
    // The path chainlet of a propagation or completion (see pathChainlet) and its target node,
    // with the dump a flag asks for in dump; null when the agent cannot send or there is no
    // path. Throws MBException.
    MBChainlet* connectionChainlet(const char* dumpName, const char* callback, int depth,
                                   platform::host::broker::Message* message,
                                   platform::host::broker::Message* localEnvironment,
                                   platform::host::broker::Message* exceptionList,
                                   platform::host::broker::Message* environment,
                                   platform::host::broker::Connection* connection,
                                   platform::host::broker::Node*& target, util::String& dump);
    // Counts a message whose path could not be sent, for the next ping; before the agent's first
    // connection (no event sender yet) until the event sender is made.
    void countSkippedPath();
    // The CPU time of the chainlet's next node event: -1 unless the collector asks for CPU
    // times; a reading younger than the reuse interval is used again.
    int64_t eventCpuTime(MBChainlet& chainlet);
    // Whether node methods are named by the generic API names (debugUseGenericApiWSMBNative).
    bool usesGenericApi() const;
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

    MBAgent& agent_;
    // Paths skipped while there was no event sender, not handed over yet.
    std::atomic<uint64_t> skippedWithoutSender_{0};
    // The Throw node's method id; 0 until it is registered.
    std::atomic<int32_t> exceptionMethodId_{0};
    // The node methods registered so far.
    NodeMethodTable nodeMethods_;
    // The (empty) capture types of every node method.
    util::ArrayList<agent::CaptureType> captureTypes_{1};
};

}  // namespace technology::wsmb
