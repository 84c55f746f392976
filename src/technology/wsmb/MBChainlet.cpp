/*
 * Keeps the per-message state of one flow thread and reuses it for the next message. The
 * constructor and takeSettings copy what the agent's debug flags and options say at that moment,
 * so later changes reach the chainlet at its next takeSettings. Between messages recycle empties
 * the state but leaves those settings alone, which is why takeSettings has to follow for fresh
 * ones. Node records go through push, top and pop as a stack, and the node cache depends on
 * enterAt being told the message's input node.
 */
#include "technology/wsmb/MBChainlet.h"

#include <exception>

#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBConfiguration.h"
#include "util/Log.h"

namespace technology::wsmb {

namespace {

// The flag is tested first, so the log level is not asked for while the flag is off.
bool debugLoggable(MBAgent& agent, bool flag) { return flag && util::Log::isLoggable(agent.getLog(), util::Log::DEBUG); }

}  // namespace

// The agent is dereferenced here and must not be null. The filter revision has to be set before
// takeSettings runs, because it decides whether the first filter copy takes place.
MBChainlet::MBChainlet(MBAgent* agent, const agent::ChainletId* key)
    : agent::Chainlet(agent, key, -1), mbAgent_(*agent), filterRevision_(MBAgentOptions::NO_FILTER_REVISION) {
    takeSettings();
}

// Without debug flags nothing is suppressed and nothing is logged. Without options the node filter
// ends up empty.
void MBChainlet::takeSettings() {
    MBDebugFlags* flags = mbAgent_.getDebugFlags();
    const bool flowDebug = flags != nullptr && debugLoggable(mbAgent_, flags->debugMessageFlowWSMBNative);
    suppressPropagateNodes = flags != nullptr && flags->debugDisablePropagateNodesMonitoringWSMBNative;
    if (suppressPropagateNodes && flowDebug) {
        mbAgent_.log(util::Log::DEBUG,
                     "Suppress propagate node monitoring in current message flow (identified by threadID)");
    }
    MBAgentOptions* options = mbAgent_.getOptions();
    // Revisions count separately in each options object. If the old and the new object both stand
    // at revision 3, comparing numbers alone would keep the old filter, so a change of object
    // forces a copy.
    if (options != filterSource_) {
        // Another options object: its revisions are not those of the filter held.
        filterSource_ = options;
        filterRevision_ = MBAgentOptions::NO_FILTER_REVISION;
        nodeFilter = util::PatternList();
    }
    if (options != nullptr) {
        // Returns at once when the revision is unchanged, so calling this for each message is
        // cheap.
        options->copyPropagateNodesFilter(nodeFilter, filterRevision_);
        if (flowDebug) {
            mbAgent_.log(util::Log::DEBUG, "Applying node filter %s to current message flow (identified by threadID)",
                         nodeFilter.toString(false).c_str());
        }
    }
}

void MBChainlet::recycle() {
    resetTag();
    // Clearing the records first drops their texts and their unowned attachment pointers, whatever
    // the list does with its slots.
    for (uint64_t i = 0; i < msgFlowNodes.size(); ++i) msgFlowNodes.get(i).clear();
    msgFlowNodes.clear();
    mqRfh2JmsPresent = false;
    removeHttpRequestHeaderFolder = false;
    entryAttachment.reset();
    exitAttachment.reset();
    jmsExitAttachment.reset();
    webRequestEntryAttachment.reset();
    // These pointers refer to the attachment members just reset, so none may carry over into the
    // next message.
    attachments.clear();
    // The arguments point into capturedTexts and therefore go before the texts do.
    capturedArguments.clear();
    capturedTexts.clear();
    pathText.clear();
}

// Nodes are told apart by address. The same input as last time keeps the cache and its write
// position.
void MBChainlet::enterAt(const platform::host::broker::Node* input) {
    if (input == input_) return;
    input_ = input;
    for (KnownNode& known : knownNodes_) known = KnownNode();
    nextKnown_ = 0;
}

// A hit does not renew a node's place. With 16 slots filled, the 17th distinct node overwrites
// slot 0, even if that node was used a moment ago. The reference stays usable, but a later call or
// enterAt can give its slot to another node.
MBChainlet::KnownNode& MBChainlet::knownNode(const platform::host::broker::Node* node) {
    for (KnownNode& known : knownNodes_) {
        if (known.node == node) return known;
    }
    KnownNode& slot = knownNodes_[nextKnown_];
    nextKnown_ = (nextKnown_ + 1) % KNOWN_NODES;
    // Wipes the ids of the node that held the slot, which would otherwise be taken for the new
    // node's.
    slot = KnownNode();
    slot.node = node;
    return slot;
}

MBChainlet::~MBChainlet() = default;

// Asked afresh at each stack operation, so switching the flag takes effect in the middle of a
// message.
bool MBChainlet::chainletDebug() const {
    MBDebugFlags* flags = mbAgent_.getDebugFlags();
    return flags != nullptr && debugLoggable(mbAgent_, flags->debugChainletWSMBNative);
}

void MBChainlet::pushMsgFlowNode(const MsgFlowNode& record) {
    const char* const name = "MBChainlet::pushMsgFlowNode";
    try {
        msgFlowNodes.add(record);
        if (chainletDebug()) mbAgent_.log(util::Log::DEBUG, "%s: node serialNo %d [%d]", name, record.serialNumber, getTagId());
    } catch (const std::exception& e) {
        mbAgent_.log(util::Log::WARNING, "%s: Failed to push node from empty stack [%d] - %s", name, getTagId(),
                     e.what());
    }
}

void MBChainlet::popMsgFlowNode(bool clearRest) {
    const char* const name = "MBChainlet::popMsgFlowNode";
    try {
        // An empty stack is turned into an exception so that it ends in the same warning as a
        // failure of the list.
        if (msgFlowNodes.size() == 0) throw util::OutOfRangeException();
        // Read before the removal, since the log line below still needs it.
        const int32_t serial = msgFlowNodes.get(msgFlowNodes.size() - 1).serialNumber;
        msgFlowNodes.removeLast();
        if (chainletDebug()) mbAgent_.log(util::Log::DEBUG, "%s: node serialNo %d [%d]", name, serial, getTagId());
    } catch (const std::exception& e) {
        mbAgent_.log(util::Log::WARNING, "%s: Failed to pop node from empty stack [%d] - %s", name, getTagId(),
                     e.what());
    }
    // Also reached after a failed pop. An empty stack has nothing left to clear, so it returns
    // here.
    if (!clearRest || msgFlowNodes.size() == 0) return;
    try {
        mbAgent_.log(util::Log::WARNING, "Clearing remaining %d nodes [%d]", static_cast<int>(msgFlowNodes.size()),
                     getTagId());
        for (uint64_t i = 0; i < msgFlowNodes.size(); ++i) msgFlowNodes.get(i).clear();
        msgFlowNodes.clear();
    } catch (const std::exception& e) {
        mbAgent_.log(util::Log::WARNING, "%s: Failed to clear remaining nodes from stack [%d] - %s", name, getTagId(),
                     e.what());
    }
}

// The result points at the record inside the list, so changes through it stay on the stack. Do not
// hold it across a later push, pop or recycle.
MBChainlet::MsgFlowNode* MBChainlet::topMsgFlowNode() {
    const char* const name = "MBChainlet::topMsgFlowNode";
    try {
        if (msgFlowNodes.size() == 0) throw util::OutOfRangeException();
        MsgFlowNode& top = msgFlowNodes.get(msgFlowNodes.size() - 1);
        if (chainletDebug()) mbAgent_.log(util::Log::DEBUG, "%s: node serialNo %d [%d]", name, top.serialNumber, getTagId());
        return &top;
    } catch (const std::exception& e) {
        mbAgent_.log(util::Log::WARNING, "%s: Failed to read top node from empty stack [%d] - %s", name, getTagId(),
                     e.what());
        return nullptr;
    }
}

}  // namespace technology::wsmb
