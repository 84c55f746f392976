// The broker's node kinds, one row each: what the five callbacks do for a node of the kind. A
// node type the agent does not know is of the row OTHER_NODE_KIND, whose nodes may be
// suppressed or filtered by label. A new node kind is its row and its handlers.
//
// The handlers throw MBException; the callbacks decide what a failure costs (see MBAgent).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host/Broker.h"
#include "util/String.h"

namespace technology::wsmb {

class MBAgent;
class MBChainlet;

// What a handler of a node event gets: the thread's chainlet, the node and the trees of the
// callback (null where the callback has none).
struct NodeCall {
    MBChainlet& chainlet;
    platform::host::broker::Node* node;
    platform::host::broker::Message* message;
    platform::host::broker::Message* localEnvironment;
};

struct NodeKind {
    std::u16string_view type;  // the broker's node type; empty for the other kinds
    int32_t id;                // the NodeTypeId
    const char* api;           // the API name of its methods; null: none of its own
    // Input: continues the sender's path from the message into pathText; null: a root path.
    void (*input)(MBAgent& agent, const NodeCall& call, const util::String& pathName, util::String& pathText);
    // Input: an empty web request (no attachment) is not traced when the debug flag says so.
    bool ignoresEmptyRequest;
    // Propagation, before the node's entry; its failure is logged under the name and skipped.
    const char* preEnterName;
    void (*preEnter)(MBAgent& agent, const NodeCall& call);
    // Propagation, after the node's entry.
    void (*postEnter)(MBAgent& agent, const NodeCall& call);
    // Completion, before the node's exit; its failure is logged under the name and skipped.
    const char* preExitName;
    void (*preExit)(MBAgent& agent, const NodeCall& call);
    // Output: the node's message-flow line is the plain one (else "ignoring"), after the handler.
    bool outputTraced;
    void (*output)(MBAgent& agent, const NodeCall& call);
    // Nodes of the kind are left out when the chainlet suppresses propagation or its node filter
    // matches their label.
    bool filtered;
};

// The row of a broker node type; the other kinds' row for a type without one.
const NodeKind& nodeKindOfType(std::u16string_view type);
// The row of a NodeTypeId; the other kinds' row for an id without one.
const NodeKind& nodeKindOfId(int32_t id);

}  // namespace technology::wsmb
