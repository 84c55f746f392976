/*
 * Ties a broker node type or id to a constant row of handler pointers and flags, so a caller can
 * treat node kinds alike and test a pointer for null instead of switching on the type. The two
 * lookups scan the same table and fall back to one extra row, so they answer a valid row for
 * unknown input too. The handlers are thin adapters: each takes the fields it needs from the
 * NodeCall and forwards them to the agent's tags() or callbacks(), or just opens a trace scope.
 * The rows are constants and nothing here keeps state, so the lookups need no lock.
 */
#include "technology/wsmb/NodeKinds.h"

#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBTraceScope.h"

namespace technology::wsmb {

namespace {

// The input handlers share this signature because the row's input pointer has it. pathName only
// goes in; pathText is the non-const reference through which the path text can come back to the
// caller.
void mqInput(MBAgent& agent, const NodeCall& call, const util::String& pathName, util::String& pathText) {
    agent.tags().inputComIbmMQInputNodePreEnter(call.chainlet, call.message, pathName, pathText);
}

void jmsInput(MBAgent& agent, const NodeCall& call, const util::String& pathName, util::String& pathText) {
    agent.tags().inputComIbmJMSClientInputNodePreEnter(call.chainlet, call.message, pathName, pathText);
}

// Serves three rows: SOAPAsyncResponse, SOAPInput and WSInput. Of these the WSInput row alone sets
// ignoresEmptyRequest, so that difference lives in the table and not in this handler.
void soapInput(MBAgent& agent, const NodeCall& call, const util::String& pathName, util::String& pathText) {
    agent.tags().inputComIbmSOAPInputNodePreEnter(call.chainlet, call.message, pathName, pathText);
}

// The handlers of nodes whose event carries nothing of its own: only the trace lines.
void mqGetPreEnter(MBAgent& agent, const NodeCall&) {
    // The scope needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, not when the handler returns.
    MBTraceScope scope(agent, "MBAgent::propagatedComIbmMQGetNodePreEnter");
}

void wsRequestPreExit(MBAgent& agent, const NodeCall&) {
    MBTraceScope scope(agent, "MBAgent::nodeCompletionComIbmWSRequestNodePreExit");
}

void mqOutputPreEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmMQOutputNodePreEnter(call.chainlet, call.message);
}

void mqOutputPostEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmMQOutputNodePostEnter(call.chainlet, call.message);
}

void mqOutput(MBAgent& agent, const NodeCall& call) {
    // Passes the local environment, where the two propagation handlers of the same node pass the
    // message.
    agent.tags().outputComIbmMQOutputNode(call.chainlet, call.localEnvironment);
}

void psServicePreEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmPSServiceNodePreEnter(call.chainlet, call.message);
}

void psServicePostEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmPSServiceNodePostEnter(call.chainlet, call.message);
}

void routeToLabelPreEnter(MBAgent& agent, const NodeCall& call) {
    // Goes to callbacks() and not to tags(), and hands over the node as well as the local
    // environment.
    agent.callbacks().propagatedComIbmRouteToLabelNodePreEnter(call.chainlet, call.node, call.localEnvironment);
}

void jmsOutputPostEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmJMSClientOutputNodePostEnter(call.chainlet, call.message);
}

void jmsOutputPreExit(MBAgent& agent, const NodeCall& call) {
    // Completion works on the local environment; the message was handed over earlier, by
    // jmsOutputPostEnter.
    agent.tags().nodeCompletionComIbmJMSClientOutputNodePreExit(call.chainlet, call.localEnvironment);
}

void asynchronousSoapPostEnter(MBAgent& agent, const NodeCall& call) {
    // The last argument is the only difference from the synchronous handler: false here, true
    // there. The SOAPReply row uses this one too, so a change here affects replies as well as
    // asynchronous requests.
    agent.tags().propagatedComIbmSOAPRequestNodePostEnter(call.chainlet, call.message, call.node, false);
}

void synchronousSoapPostEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmSOAPRequestNodePostEnter(call.chainlet, call.message, call.node, true);
}

void throwPostEnter(MBAgent& agent, const NodeCall& call) {
    agent.callbacks().propagatedComIbmThrowNodePostEnter(call.chainlet, call.node);
}

void wsRequestPostEnter(MBAgent& agent, const NodeCall& call) {
    agent.tags().propagatedComIbmWSRequestNodePostEnter(call.chainlet, call.message);
}

// Shared by the three rows whose preExit is wsRequestPreExit, so a failure is logged under the
// same name for each of them. The handler's trace scope spells the same text; change both
// together.
constexpr const char* WS_REQUEST_PRE_EXIT = "MBAgent::nodeCompletionComIbmWSRequestNodePreExit";

// clang-format off
constexpr NodeKind NODE_KINDS[] = {
    // type, id, api,
    //   input, ignoresEmptyRequest,
    //   preEnterName, preEnter, postEnter,
    //   preExitName, preExit,
    //   outputTraced, output, filtered
    {u"ComIbmJMSClientInputNode", NODE_JMS_CLIENT_INPUT, "JMS",
        jmsInput, false,
        nullptr, nullptr, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmJMSClientOutputNode", NODE_JMS_CLIENT_OUTPUT, "JMS",
        nullptr, false,
        nullptr, nullptr, jmsOutputPostEnter,
        "MBAgent::nodeCompletionComIbmJMSClientOutputNodePreExit", jmsOutputPreExit,
        true, nullptr, false},
    {u"ComIbmMQGetNode", NODE_MQ_GET, "MQSeries",
        nullptr, false,
        "MBAgent::propagatedComIbmMQGetNodePreEnter", mqGetPreEnter, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmMQInputNode", NODE_MQ_INPUT, "MQSeries",
        mqInput, false,
        nullptr, nullptr, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmMQOutputNode", NODE_MQ_OUTPUT, "MQSeries",
        nullptr, false,
        "MBAgent::propagatedComIbmMQOutputNodePreEnter", mqOutputPreEnter, mqOutputPostEnter,
        nullptr, nullptr,
        true, mqOutput, false},
    {u"ComIbmPSServiceNode", NODE_PS_SERVICE, "JMS",
        nullptr, false,
        "MBAgent::propagatedComIbmPSServiceNodePreEnter", psServicePreEnter, psServicePostEnter,
        nullptr, nullptr,
        true, nullptr, false},
    {u"ComIbmRouteToLabelNode", NODE_ROUTE_TO_LABEL, nullptr,
        nullptr, false,
        "MBAgent::propagatedComIbmRouteToLabelNodePreEnter", routeToLabelPreEnter, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmSOAPAsyncRequestNode", NODE_SOAP_ASYNC_REQUEST, nullptr,
        nullptr, false,
        nullptr, nullptr, asynchronousSoapPostEnter,
        WS_REQUEST_PRE_EXIT, wsRequestPreExit,
        true, nullptr, false},
    {u"ComIbmSOAPAsyncResponseNode", NODE_SOAP_ASYNC_RESPONSE, "Web Services",
        soapInput, false,
        nullptr, nullptr, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmSOAPInputNode", NODE_SOAP_INPUT, "Web Services",
        soapInput, false,
        nullptr, nullptr, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmSOAPReplyNode", NODE_SOAP_REPLY, nullptr,
        nullptr, false,
        nullptr, nullptr, asynchronousSoapPostEnter,
        nullptr, nullptr,
        true, nullptr, false},
    {u"ComIbmSOAPRequestNode", NODE_SOAP_REQUEST, nullptr,
        nullptr, false,
        nullptr, nullptr, synchronousSoapPostEnter,
        WS_REQUEST_PRE_EXIT, wsRequestPreExit,
        true, nullptr, false},
    {u"ComIbmThrowNode", NODE_THROW, nullptr,
        nullptr, false,
        nullptr, nullptr, throwPostEnter,
        nullptr, nullptr,
        true, nullptr, false},
    {u"ComIbmWSInputNode", NODE_WS_INPUT, "Web Services",
        soapInput, true,
        nullptr, nullptr, nullptr,
        nullptr, nullptr,
        false, nullptr, false},
    {u"ComIbmWSRequestNode", NODE_WS_REQUEST, nullptr,
        nullptr, false,
        nullptr, nullptr, wsRequestPostEnter,
        WS_REQUEST_PRE_EXIT, wsRequestPreExit,
        true, nullptr, false},
};

// The one row with filtered set, so only nodes without a row of their own can be suppressed or
// left out by label. Its handler pointers are null, and it stays outside NODE_KINDS, so it is
// reached only when a scan finds nothing.
constexpr NodeKind OTHER_NODE_KIND = {u"", NODE_OTHER, nullptr,
    nullptr, false,
    nullptr, nullptr, nullptr,
    nullptr, nullptr,
    false, nullptr, true};
// clang-format on

}  // namespace

// Compares the whole text exactly, including case: "ComIbmMQInputNode" gives the row with mqInput,
// while "ComIbmMQInputNode2" or an empty type gives OTHER_NODE_KIND. The types in the table are
// distinct, so the order of the rows does not matter. The reference points to a constant with
// static lifetime and may be kept.
const NodeKind& nodeKindOfType(std::u16string_view type) {
    for (const NodeKind& kind : NODE_KINDS) {
        if (type == kind.type) return kind;
    }
    return OTHER_NODE_KIND;
}

// The first row with the id wins. A new row therefore needs an id of its own, or the id taken from
// nodeKindOfType would lead back here to a different row.
const NodeKind& nodeKindOfId(int32_t id) {
    for (const NodeKind& kind : NODE_KINDS) {
        if (id == kind.id) return kind;
    }
    return OTHER_NODE_KIND;
}

}  // namespace technology::wsmb
