// The broker agent's chainlet: one traced message on one flow thread. Besides the agent::Chainlet
// it keeps the stack of flow nodes the message is inside, the attachments and captured arguments
// of the next node event, and the messaging and web-request attachments the node handlers fill.
//
// Threads: made, used and deleted by the one flow thread whose slot holds it. The node filter is
// copied at construction under the options' read lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/WebRequestAttachment.h"
#include "util/ArrayList.h"
#include "util/PatternList.h"
#include "util/String.h"

namespace technology::wsmb {

class MBAgent;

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

    // key is borrowed (may be null); sub-agent id -1. Reads the agent's debug flags and copies
    // its propagate-node filter.
    MBChainlet(MBAgent* agent, const agent::ChainletId* key);
    ~MBChainlet() override;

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
    // The last thread CPU time reading for the node events and when (ticks) it was taken.
    int64_t cpuReadingTicks = 0;
    int64_t cpuTime = -1;

private:
    bool chainletDebug() const;
    MBAgent& mbAgent_;
};

}  // namespace technology::wsmb
