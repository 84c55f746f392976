// The broker agent's chainlet: one traced message on one flow thread. Besides the agent::Chainlet
// it keeps the stack of flow nodes the message is inside, the attachments and captured arguments
// of the next node event, and the messaging and web-request attachments the node handlers fill.
//
// A flow thread keeps its chainlet from message to message (MBAgent::recycleThreadChainlet):
// recycled, it is as new but for the room its lists and texts already have, and it takes the
// agent's settings again for the next message. It also keeps the nodes the thread met (their type
// and method ids), so that their types and names are read from the broker once per thread: a flow
// thread runs the nodes of one flow, and a message from another input node than the last one
// starts with none known.
//
// Threads: made, used and deleted by the one flow thread whose slot holds it. The node filter is
// copied when it was set since the last copy, under the options' read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/WebRequestAttachment.h"
#include "platform/host/Broker.h"
#include "util/ArrayList.h"
#include "util/PatternList.h"
#include "util/String.h"

namespace technology::wsmb {

class MBAgent;
class MBAgentOptions;

// The entry of a messaging node (the destination a message came from or goes to).
class MessagingNodeEntryAttachment : public agent::MessagingNodeAttachment {
public:
    static constexpr int32_t TYPE = 3;

    int32_t getType() const override { return TYPE; }
};

class MBChainlet : public agent::Chainlet {
public:
    static constexpr uint64_t LIST_CAPACITY = 16;

    // A node entered and not yet exited. A cleared record has serial -1, no text and no
    // attachment.
    struct MsgFlowNode {
        int32_t serialNumber = -1;
        util::String dumpText;
        agent::Attachment* exitAttachment = nullptr;  // not owned

        void clear() {
            serialNumber = -1;
            dumpText = util::String();
            exitAttachment = nullptr;
        }
    };

    // A node this thread met: its type id and its method ids by input and generic API names
    // (methodIndex), -1 where not known yet.
    struct KnownNode {
        const platform::host::broker::Node* node = nullptr;
        int32_t typeId = -1;
        int32_t methodIds[4] = {-1, -1, -1, -1};

        static int methodIndex(bool isInput, bool generic) { return (isInput ? 1 : 0) + (generic ? 2 : 0); }
    };
    static constexpr size_t KNOWN_NODES = 16;

    // key is borrowed (may be null); sub-agent id -1. Takes the agent's settings.
    MBChainlet(MBAgent* agent, const agent::ChainletId* key);
    ~MBChainlet() override;

    // Reads the agent's debug flags and copies its propagate-node filter (when it changed).
    void takeSettings();
    // Back to the state of a new chainlet (no path, empty stack, attachments and arguments); the
    // known nodes stay, and so does the last CPU time reading (it stands for the thread's events
    // within the reuse interval, whichever message they belong to).
    void recycle();
    // A message enters at input: the nodes known from messages of another input node go.
    void enterAt(const platform::host::broker::Node* input);
    // The record of node, made in place of the one met longest ago when there is none.
    KnownNode& knownNode(const platform::host::broker::Node* node);

    // The stack operations never throw: failures are logged at warning.
    void pushMsgFlowNode(const MsgFlowNode& record);
    // Removes the top record; with clearRest also empties what remains (logged).
    void popMsgFlowNode(bool clearRest);
    // The top record, or null on an empty stack.
    MsgFlowNode* topMsgFlowNode();

    util::ArrayList<MsgFlowNode> msgFlowNodes{LIST_CAPACITY};
    bool suppressPropagateNodes = false;
    util::PatternList nodeFilter;
    bool mqRfh2JmsPresent = false;
    bool removeHttpRequestHeaderFolder = false;
    MessagingNodeEntryAttachment entryAttachment;
    agent::MessagingNodeExitAttachment exitAttachment;
    agent::MessagingNodeExitAttachment jmsExitAttachment;
    agent::WebRequestEntryAttachment webRequestEntryAttachment{false};
    // Points at the members above; owns nothing.
    util::ArrayList<agent::Attachment*> attachments{LIST_CAPACITY};
    util::ArrayList<agent::CapturedArgument> capturedArguments{LIST_CAPACITY};
    // The texts captured arguments point at (a deque keeps them in place); emptied with them.
    std::deque<std::u16string> capturedTexts;
    // The text of the message's root path (the input node's handler writes it).
    util::String pathText;
    // The last thread CPU time reading for the node events and when (ticks) it was taken.
    int64_t cpuReadingTicks = 0;
    int64_t cpuTime = -1;

private:
    bool chainletDebug() const;
    MBAgent& mbAgent_;
    const MBAgentOptions* filterSource_ = nullptr;  // the options the filter was copied from
    uint64_t filterRevision_;                        // of the filter copied last
    const platform::host::broker::Node* input_ = nullptr;
    KnownNode knownNodes_[KNOWN_NODES];
    size_t nextKnown_ = 0;  // the slot a new node takes
};

}  // namespace technology::wsmb
