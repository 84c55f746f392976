/*
 * Turns the broker's user-exit events into nested node entries and exits on a path. An input
 * message gets the thread's chainlet, starts or continues a path and enters the input node; a
 * propagation enters the target node and pushes a record, its completion exits and pops that
 * record, and the transaction event exits the last one, ends the path and recycles the chainlet.
 * These callbacks meet only through the thread's chainlet, so the events of one message have to
 * arrive on one thread. Node types select their handlers through the node kind table, and
 * exceptions are logged rather than passed to the broker.
 */
#include "technology/wsmb/MBCallbacks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/CapturedArgument.h"
#include "agent/Controller.h"
#include "agent/communication/EventSender.h"
#include "platform/Thread.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/MBException.h"
#include "technology/wsmb/MBTraceScope.h"
#include "technology/wsmb/MessageTreeDump.h"
#include "technology/wsmb/NodeKinds.h"
#include "util/CpuConsumption.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::wsmb {

namespace {

constexpr int32_t TEXT_CHARACTERS = 256;
// Marks text held as char16_t, whose length is given in bytes.
constexpr uint16_t WIDE_CODE_PAGE = 1203;
constexpr uint16_t PATH_CODE_PAGE = 1208;
constexpr uint16_t LOCAL_CODE_PAGE = 1209;
constexpr uint8_t ROOT_PATH_KIND = 102;
constexpr size_t DETAILS_SIZE = 256;

// A node's type or attribute into buffer (TEXT_CHARACTERS characters, terminated); throw
// MBException naming the call.
void readNodeType(broker::Node* node, broker::BrokerChar* buffer) {
    // Leaves an empty, terminated text in the buffer in case the call fails before writing to it.
    buffer[0] = 0;
    int32_t rc = 0;
    brokerFunctions().cciGetNodeType(&rc, node, buffer, TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cciGetNodeType");
    // A text that fills the buffer is cut to 255 characters; without the terminator, building a
    // string from the buffer would read past its end.
    buffer[TEXT_CHARACTERS - 1] = 0;
}

void readNodeAttribute(broker::Node* node, const broker::BrokerChar* name, broker::BrokerChar* buffer) {
    buffer[0] = 0;
    int32_t rc = 0;
    brokerFunctions().cciGetNodeAttribute(&rc, node, name, buffer, TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cciGetNodeAttribute");
    buffer[TEXT_CHARACTERS - 1] = 0;
}

// The same as texts of at most 255 characters.
std::u16string nodeTypeText(broker::Node* node) {
    broker::BrokerChar buffer[TEXT_CHARACTERS];
    readNodeType(node, buffer);
    return buffer;
}

std::u16string nodeAttributeText(broker::Node* node, const broker::BrokerChar* name) {
    broker::BrokerChar buffer[TEXT_CHARACTERS];
    readNodeAttribute(node, name, buffer);
    return buffer;
}

// The node form of the broker information: a buffer for the third name (the message flow) only,
// the two node words preset.
void readFlowName(broker::Node* node, broker::BrokerChar* buffer) {
    buffer[0] = 0;
    broker::BrokerInfo info{};
    info.version = broker::BROKER_INFO_VERSION;
    // The first two descriptors stay zeroed, so the flow name is the only text the broker has room
    // to write.
    info.names[2] = {buffer, TEXT_CHARACTERS, 0, 0};
    info.nodeWords[0] = 1;
    info.nodeWords[1] = 5;
    int32_t rc = 0;
    brokerFunctions().cniGetBrokerInfo(&rc, node, &info);
    QV_CHECK_BROKER_CALL(rc, "cniGetBrokerInfo");
    buffer[TEXT_CHARACTERS - 1] = 0;
}

std::u16string flowNameText(broker::Node* node) {
    broker::BrokerChar buffer[TEXT_CHARACTERS];
    readFlowName(node, buffer);
    return buffer;
}

// The same for log lines: empty where unreadable, never throwing.
template <typename Read>
std::string quietly(Read read) {
    // The conversion is inside the try as well as the broker call. logCallbackException depends on
    // this: it runs in catch blocks, where a second exception would leave the callback's own
    // handling.
    try {
        return toLocalText(read().c_str());
    } catch (const std::exception&) {
        return "";
    }
}

// The result points into text, which has to outlive it. The length counts bytes, so the four
// characters of "flow" give 8.
util::StringParam wideParam(const std::u16string& text) {
    return {reinterpret_cast<const char*>(text.c_str()), static_cast<int32_t>(text.size() * sizeof(char16_t)),
            WIDE_CODE_PAGE};
}

// Borrows the text like wideParam, and needs a non-null one because its length is measured here.
util::StringParam localParam(const char* text) {
    return {text, static_cast<int32_t>(std::strlen(text)), LOCAL_CODE_PAGE};
}

// The text is not copied: its address travels as an integer in value, with the length in bytes and
// the code page in tag. It has to stay in place until the event is sent and the argument removed.
agent::CapturedArgument capturedText(const char* text, int32_t length, uint16_t codePage) {
    agent::CapturedArgument argument;
    argument.type = agent::CapturedArgument::TYPE_TEXT;
    argument.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(text));
    argument.length = length;
    argument.tag = static_cast<int16_t>(codePage);
    return argument;
}

agent::CapturedArgument capturedDump(const util::String& dump) {
    return capturedText(dump.c_str(), static_cast<int32_t>(dump.length()), LOCAL_CODE_PAGE);
}

// The captured arguments point at texts of the callback that adds them; they go when it ends
// (unless the chainlet went before).
class CapturedArgumentsScope {
public:
    CapturedArgumentsScope(MBAgent& agent, MBChainlet* chainlet) : agent_(agent), chainlet_(chainlet) {}
    ~CapturedArgumentsScope() {
        // Only the address is compared until the thread's slot is known to hold the same chainlet.
        // Once the callback has released or recycled it the slot is empty, and the destructor
        // returns without touching it.
        if (chainlet_ == nullptr || agent_.getThreadChainlet() != chainlet_) return;
        // The arguments go before the texts they point at.
        chainlet_->capturedArguments.clear();
        chainlet_->capturedTexts.clear();
    }
    CapturedArgumentsScope(const CapturedArgumentsScope&) = delete;
    CapturedArgumentsScope& operator=(const CapturedArgumentsScope&) = delete;

private:
    MBAgent& agent_;
    MBChainlet* chainlet_;
};

// Handed to logFlow as an int and cast back there, because the enum exists only in this file.
enum class FlowLine { PLAIN, IGNORING, DISCARDING, FILTERED };

// Callback depths of the message-flow lines.
constexpr int DEPTH_INPUT = 1;
constexpr int DEPTH_PROPAGATED = 2;
constexpr int DEPTH_OUTPUT = 3;
constexpr int DEPTH_COMPLETION = 4;
constexpr int DEPTH_TRANSACTION = 5;

struct NodeTexts {
    std::string type;
    std::string label;
};

// The node's type and label for log lines; empty where unknown or unreadable.
NodeTexts describeNode(broker::Node* node) {
    NodeTexts texts;
    // A null node gives two empty texts without asking the broker.
    if (node == nullptr) return texts;
    texts.type = quietly([node] { return nodeTypeText(node); });
    texts.label = quietly([node] { return nodeAttributeText(node, u"label"); });
    return texts;
}

}  // namespace

// One dump serves two uses: it is written to the log here when that flag is on, and it is returned
// for the caller to attach to the path, for which the caller tests the path flag itself. With both
// flags off, no message tree is read.
util::String MBCallbacks::dumpIfAsked(const char* dumpName, broker::Node* node, broker::Node* target,
                                      broker::Message* message, broker::Message* localEnvironment,
                                      broker::Message* exceptionList, broker::Message* environment,
                                      broker::Connection* connection) {
    util::String text;
    if (agent_.debugFlags_ == nullptr) return text;
    const bool toLog = agent_.debugFlags_->debugDumpToLogWSMBNative;
    if (!toLog && !agent_.debugFlags_->debugDumpToPathWSMBNative) return text;
    dumpCallbackData(agent_, dumpName, node, target, message, localEnvironment, exceptionList, environment, connection,
                     text);
    if (toLog && util::Log::isLoggable(agent_.log_, util::Log::DEBUG)) agent_.log_->logText(util::Log::DEBUG, text);
    return text;
}

// The node's texts are read without throwing, so this can be called from a catch block even when
// the node caused the failure.
void MBCallbacks::logCallbackException(const char* dumpName, broker::Node* node, const std::exception& e) {
    const NodeTexts texts = describeNode(node);
    agent_.log(util::Log::SEVERE, "Exception in %s: %s %s %s", dumpName, texts.type.c_str(), texts.label.c_str(),
               e.what());
}

util::String MBCallbacks::connectionDump(const char* dumpName, broker::Message* message,
                                         broker::Message* localEnvironment, broker::Message* exceptionList,
                                         broker::Message* environment, broker::Connection* connection,
                                         broker::Node*& target) {
    // Without a dump the source node is not read at all and target stays as it was;
    // connectionChainlet then reads the target itself, so the broker is asked for it once on
    // either route.
    if (agent_.debugFlags_ == nullptr ||
        (!agent_.debugFlags_->debugDumpToLogWSMBNative && !agent_.debugFlags_->debugDumpToPathWSMBNative)) {
        return util::String();
    }
    target = agent_.targetNode(connection);
    return dumpIfAsked(dumpName, agent_.sourceNode(connection), target, message, localEnvironment, exceptionList,
                       environment, connection);
}

// A flag that is on writes nothing unless the agent log is also at debug level. flag may be null,
// which lets callers pass a missing flag set.
bool MBCallbacks::isDebugging(const agent::DebugFlag* flag) {
    return agent_.debugFlags_ != nullptr && flag != nullptr && flag->get() &&
           util::Log::isLoggable(agent_.log_, util::Log::DEBUG);
}

void MBCallbacks::logFlow(int depth, int kind, broker::Node* node, const char* filter) {
    // Tested before the three texts are read, so that with the flag off an event costs no broker
    // calls here.
    if (agent_.debugFlags_ == nullptr || !isDebugging(&agent_.debugFlags_->debugMessageFlowWSMBNative)) return;
    const std::string flow = quietly([node] { return flowNameText(node); });
    const std::string label = quietly([node] { return nodeAttributeText(node, u"label"); });
    const std::string type = quietly([node] { return nodeTypeText(node); });
    // Plain lines are indented by depth: none for input and transaction (1 and 5), two blanks for
    // propagation and completion (2 and 4), four for output (3). The other kinds use six blanks at
    // any depth.
    const char* plainIndent =
        depth == DEPTH_OUTPUT ? "    " : (depth == DEPTH_PROPAGATED || depth == DEPTH_COMPLETION ? "  " : "");
    switch (static_cast<FlowLine>(kind)) {
        case FlowLine::PLAIN:
            agent_.log(util::Log::DEBUG, "%d %s<%s>::<%s>(%s)", depth, plainIndent, flow.c_str(), label.c_str(),
                       type.c_str());
            break;
        case FlowLine::IGNORING:
            agent_.log(util::Log::DEBUG, "%d %signoring <%s>::<%s>(%s)", depth, "      ", flow.c_str(), label.c_str(),
                       type.c_str());
            break;
        case FlowLine::DISCARDING:
            agent_.log(util::Log::DEBUG, "%d %sdiscarding <%s>::<%s>(%s)", depth, "      ", flow.c_str(), label.c_str(),
                       type.c_str());
            break;
        case FlowLine::FILTERED:
            agent_.log(util::Log::DEBUG, "%d %sfiltered <%s>::<%s>(%s) matches '%s'", depth, "      ", flow.c_str(),
                       label.c_str(), type.c_str(), filter != nullptr ? filter : "");
            break;
    }
}

MBChainlet* MBCallbacks::currentChainlet() { return static_cast<MBChainlet*>(agent_.getThreadChainlet()); }

// Finding no chainlet is an ordinary case: the thread's input message was skipped or ignored, and
// its later events are traced and dropped. debugFlags_ must not be null here; the callers return
// earlier when it is.
MBChainlet* MBCallbacks::pathChainlet(const char* callback, int depth, broker::Node* node) {
    MBChainlet* chainlet = currentChainlet();
    if (chainlet != nullptr) return chainlet;
    if (isDebugging(&agent_.debugFlags_->debugChainletWSMBNative)) {
        agent_.log(util::Log::DEBUG, "%s called without a path", callback);
    }
    logFlow(depth, static_cast<int>(FlowLine::IGNORING), node, nullptr);
    return nullptr;
}

// The returned pointer refers to the record on top of the chainlet's stack, so callers have to
// finish with it before they pop.
MBChainlet::MsgFlowNode* MBCallbacks::topNode(MBChainlet& chainlet, const char* callback, const util::String& dump) {
    MBChainlet::MsgFlowNode* top = chainlet.topMsgFlowNode();
    if (top == nullptr) {
        agent_.log(util::Log::WARNING, "MBAgent::%s: tagId %i has no valid serial numbers!", callback,
                   chainlet.getTagId());
        return nullptr;
    }
    // The dump is collected in the node's record because it goes out with the node's exit. Dumps
    // of output and completion events for one record add up in order.
    if (agent_.debugFlags_->debugDumpToPathWSMBNative.get()) top->dumpText.append(dump);
    return top;
}

int32_t MBCallbacks::getNodeTypeId(broker::Node* node) {
    broker::BrokerChar buffer[TEXT_CHARACTERS];
    readNodeType(node, buffer);
    return nodeKindOfType(buffer).id;
}

int32_t MBCallbacks::nodeTypeId(MBChainlet& chainlet, broker::Node* node) {
    if (node == nullptr) return getNodeTypeId(node);
    // The reference leads into the chainlet's own table, so storing the type here spares later
    // events of this node the broker call. A negative value means not read yet; the ids start at
    // 0. If the read throws, the entry stays negative and the next event tries again.
    MBChainlet::KnownNode& known = chainlet.knownNode(node);
    if (known.typeId < 0) known.typeId = getNodeTypeId(node);
    return known.typeId;
}

// The generic form also applies while there are no debug flags.
bool MBCallbacks::usesGenericApi() const {
    return agent_.debugFlags_ == nullptr || agent_.debugFlags_->debugUseGenericApiWSMBNative.get();
}

// The nearer of two caches: the chainlet keeps the ids of its nodes, and getMethodId then consults
// the agent's table. Input or not and generic or not have slots of their own, because each
// combination is registered under a different description.
int32_t MBCallbacks::nodeMethodId(MBChainlet& chainlet, broker::Node* node, bool isInput) {
    const bool generic = usesGenericApi();
    if (node == nullptr) return getMethodId(node, isInput, generic);
    int32_t& known = chainlet.knownNode(node).methodIds[MBChainlet::KnownNode::methodIndex(isInput, generic)];
    // A registration that gave a negative id is not taken as known, so the next event asks again.
    if (known < 0) known = getMethodId(node, isInput, generic);
    return known;
}

int32_t MBCallbacks::getMethodId(broker::Node* node, bool isInput, bool generic) {
    broker::BrokerChar labelBuffer[TEXT_CHARACTERS];
    broker::BrokerChar typeBuffer[TEXT_CHARACTERS];
    broker::BrokerChar flowBuffer[TEXT_CHARACTERS];
    readNodeAttribute(node, u"label", labelBuffer);
    readNodeType(node, typeBuffer);
    readFlowName(node, flowBuffer);
    // A node's method is registered once; later events find its id here.
    const NodeMethodTable::Key key{typeBuffer, labelBuffer, flowBuffer, isInput, generic};
    // The search uses the buffers already filled; the strings below are built only for a node the
    // table does not have.
    const int32_t knownId = nodeMethods_.find(key);
    if (knownId >= 0) return knownId;
    const std::u16string label(labelBuffer);
    const std::u16string type(typeBuffer);
    const std::u16string flow(flowBuffer);
    const char* knownApi = nodeKindOfType(type).api;
    util::StringParam api{nullptr, 0, LOCAL_CODE_PAGE};
    // A type with an API name of its own uses it in both modes. For other types the generic mode
    // supplies "MessageBroker" for an input node and "<api unknown>" elsewhere, while the other
    // mode adds no such name.
    if (knownApi != nullptr) {
        api = localParam(knownApi);
    } else if (generic) {
        api = localParam(isInput ? "MessageBroker" : "<api unknown>");
    }
    const util::StringParam flowText = wideParam(flow);
    // The list holds pointers to the locals above, which therefore have to live until the
    // registration has returned.
    util::ArrayList<const util::StringParam*> apis(2);
    if (!generic) apis.add(&flowText);
    if (api.text != nullptr) apis.add(&api);
    // The flow name is used in one of two places. For type T in flow F, generic mode registers
    // class "T.F" with the API name alone; otherwise the class is "T" and F leads the API list.
    const std::u16string classText = generic ? type + u"." + flow : type;
    const int32_t id =
        agent_.registerTransformation(wideParam(classText), wideParam(label), &captureTypes_, 0, 0, &apis, nullptr);
    // Two threads can both miss the same new node and both register it. The description is equal,
    // so they are given the same id and add the same pair.
    nodeMethods_.add(key, id);
    if (isDebugging(agent_.debugFlags_ != nullptr ? &agent_.debugFlags_->debugChainletWSMBNative : nullptr)) {
        agent_.log(util::Log::DEBUG, "methodId: %d (newly created)", id);
    }
    return id;
}

void MBCallbacks::enterNode(MBChainlet& chainlet, broker::Node* node, bool isInput, int depth) {
    int32_t methodId = -1;
    // A failure leaves methodId at -1 and the callback goes on, so that the record is still pushed
    // below.
    agent_.skipOnFailure("Registering the node", [&] { methodId = nodeMethodId(chainlet, node, isInput); });
    // A method the agent could not register gets no entry; its record holds -1.
    const int32_t serial = methodId < 0
                               ? -1
                               : chainlet.enterMethod(methodId, chainlet.nextSerialNumber(), &chainlet.attachments,
                                                      &chainlet.capturedArguments, 0, eventCpuTime(chainlet));
    logFlow(depth, static_cast<int>(FlowLine::PLAIN), node, nullptr);
    // Done even when no entry was sent; otherwise this node's attachments and arguments would
    // appear on the next one. The arguments go before the texts they point at.
    chainlet.attachments.clear();
    chainlet.capturedArguments.clear();
    chainlet.capturedTexts.clear();
    // Pushed for an unregistered node too. Completion and transaction events pop a record each, so
    // a missing one would shift the later exits to the wrong nodes.
    MBChainlet::MsgFlowNode record;
    record.serialNumber = serial;
    chainlet.pushMsgFlowNode(record);
}

// Sends what the chainlet has gathered in attachments and then empties the list, so attachments
// meant for this exit have to be added before the call. Popping the record is left to the caller.
void MBCallbacks::sendExitEvent(MBChainlet& chainlet, const MBChainlet::MsgFlowNode& record, bool normal) {
    MBTraceScope scope(agent_, "MBAgent::sendExitEvent");
    const bool dumping = agent_.debugFlags_ != nullptr && agent_.debugFlags_->debugDumpToPathWSMBNative.get();
    // Points into the record's text, so the record must stay on the stack until the event has been
    // sent.
    const agent::CapturedArgument dump = capturedDump(record.dumpText);
    if (normal) {
        chainlet.exitMethod(record.serialNumber, &chainlet.attachments, dumping ? &dump : nullptr, 0,
                            eventCpuTime(chainlet));
    } else {
        char details[DETAILS_SIZE] = {};
        formatExceptionDetails(details, sizeof(details));
        if (isDebugging(agent_.debugFlags_ != nullptr ? &agent_.debugFlags_->debugChainletWSMBNative : nullptr)) {
            agent_.log(util::Log::DEBUG, "sendMethodExceptionEvent: %s", details);
        }
        // With path dumps on, the dump takes the place of the exception details in the event; the
        // details then appear only in the debug log. The chosen text is borrowed from the record
        // or from the local buffer.
        const util::StringParam text =
            dumping ? util::StringParam{record.dumpText.c_str(), static_cast<int32_t>(record.dumpText.length()),
                                        LOCAL_CODE_PAGE}
                    : localParam(details);
        chainlet.exitMethodWithException(record.serialNumber, &chainlet.attachments, &text, 0, eventCpuTime(chainlet),
                                         -1);
    }
    chainlet.attachments.clear();
}

void MBCallbacks::propagatedComIbmRouteToLabelNodePreEnter(MBChainlet& chainlet, broker::Node* node,
                                                           broker::Message* localEnvironment) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmRouteToLabelNodePreEnter");
    // Every mode other than "routeToFirst" makes the search begin at the last entry.
    const bool fromLast = nodeAttributeText(node, u"mode") != u"routeToFirst";
    static const ElementPath destinations = {u"Destination", u"RouterList", u"DestinationData"};
    static const ElementPath firstDestination = {u"Destination", u"RouterList", u"DestinationData[1]"};
    broker::Element* data = agent_.findElement(localEnvironment, destinations, false, fromLast, false);
    // The form with an explicit index is tried only when the plain name finds nothing. A tree
    // without a destination list simply adds no argument.
    if (data == nullptr) data = agent_.findElement(localEnvironment, firstDestination, false, fromLast, false);
    if (data == nullptr) return;
    int32_t rc = 0;
    // The label is taken by position, as the first child of the destination entry.
    broker::Element* label = brokerFunctions().cniFirstChild(&rc, data);
    QV_CHECK_BROKER_CALL(rc, "cniFirstChild");
    if (label == nullptr) return;
    broker::BrokerChar buffer[TEXT_CHARACTERS] = {};
    brokerFunctions().cniElementCharacterValue(&rc, label, buffer, TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cniElementCharacterValue");
    buffer[TEXT_CHARACTERS - 1] = 0;
    // Stored in the chainlet because the captured argument only points at its text, and the local
    // buffer is gone when this method returns, before the event is sent.
    chainlet.capturedTexts.emplace_back(buffer);
    const std::u16string& text = chainlet.capturedTexts.back();
    chainlet.capturedArguments.add(capturedText(reinterpret_cast<const char*>(text.c_str()),
                                                static_cast<int32_t>(text.size() * sizeof(char16_t)), WIDE_CODE_PAGE));
}

void MBCallbacks::propagatedComIbmThrowNodePostEnter(MBChainlet& chainlet, broker::Node* node) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmThrowNodePostEnter");
    const std::u16string messageText = nodeAttributeText(node, u"messageText");
    // The method's id is the agent's own: a fixed id would collide with the ids the agent gives
    // the node methods. An equal description registered again answers the id it has, so threads
    // meeting their first Throw node together agree on it.
    int32_t methodId = exceptionMethodId_.load();
    // Zero or less counts as not registered. Only a positive id is stored, so a registration that
    // failed is tried again at the next Throw node.
    if (methodId <= 0) {
        const util::StringParam name = localParam("ComIbmThrow");
        const util::StringParam exception = localParam("Exception");
        util::ArrayList<const util::StringParam*> apis(1);
        apis.add(&exception);
        methodId = agent_.registerTransformation(name, name, &captureTypes_, 0, 0, &apis, nullptr);
        if (methodId > 0) exceptionMethodId_.store(methodId);
    }
    const std::u16string className = u"ComIbmThrowNode";
    // Both texts are locals and are borrowed for the duration of this call.
    chainlet.sendException(methodId, wideParam(messageText), wideParam(className), 0);
}

void MBCallbacks::inputMessageCallback(broker::Message* message, broker::Message* localEnvironment,
                                       broker::Message* exceptionList, broker::Message* environment,
                                       broker::Node* node) {
    const char* const name = "qvInputMessageCallback";
    util::CpuConsumption::ThreadTimer overhead(agent_.getCpuConsumption(), false);
    // The start has a try block of its own. If it throws, the message still reaches the test of
    // canSendNow below and is counted as skipped instead of missing from the count.
    try {
        agent_.lazyInit();
    } catch (const std::exception& e) {
        logCallbackException(name, node, e);
    }
    util::CpuConsumption::ThreadTimer rest(agent_.getCpuConsumption(), false);
    MBTraceScope scope(agent_, "MBAgent::inputMessageCallback");
    const bool chainletDebug =
        isDebugging(agent_.debugFlags_ != nullptr ? &agent_.debugFlags_->debugChainletWSMBNative : nullptr);
    MBChainlet* chainlet = nullptr;
    try {
        util::CpuConsumption* cpu = agent_.getCpuConsumption();
        if (cpu != nullptr && node != nullptr && cpu->isEnabled()) {
            // A flow name that cannot be read costs only the thread's name, not the path.
            agent_.skipOnFailure("Naming the flow thread", [&] {
                cpu->registerCurrentThread(util::String(toLocalText(flowNameText(node).c_str()).c_str()));
            });
        }
        // Made before the test that follows, so a dump to the log works even while no path can be
        // sent.
        const util::String dump =
            dumpIfAsked(name, node, nullptr, message, localEnvironment, exceptionList, environment, nullptr);
        if (!agent_.canSendNow() || agent_.debugFlags_ == nullptr) {
            // A message whose path cannot be sent now (the collector out of reach) is counted for
            // the next ping.
            countSkippedPath();
            return;
        }
        // Paths counted while there was no sender are reported before work on this one begins.
        if (agent::communication::EventSender* sender = agent_.getEventSender()) handOverSkippedPaths(*sender);
        // Left behind when an earlier message on this thread had no transaction event that
        // completed. It is released, so the new message does not continue the old path.
        if (agent::Chainlet* stale = agent_.getThreadChainlet()) {
            if (chainletDebug) agent_.log(util::Log::DEBUG, "Chainlet still on tls: %d", stale->getTagId());
            agent_.releaseThreadChainlet();
        }
        // Can be the chainlet recycled after the thread's previous message, so nothing may rely on
        // its being newly constructed.
        chainlet = static_cast<MBChainlet*>(agent_.getOrCreateThreadChainlet());
        if (chainlet == nullptr) {
            if (chainletDebug) agent_.log(util::Log::DEBUG, "No chainlet was created for inputMessageCallback.");
            logFlow(DEPTH_INPUT, static_cast<int>(FlowLine::IGNORING), node, nullptr);
            countSkippedPath();
            return;
        }
        chainlet->enterAt(node);
        // Empties the captured lists on every way out. When an exception passes, this happens
        // before the catch block below runs, while the chainlet still exists.
        CapturedArgumentsScope captured(agent_, chainlet);
        const util::String pathName;
        util::String& pathText = chainlet->pathText;
        if (agent_.debugFlags_->debugDumpToPathWSMBNative.get()) chainlet->capturedArguments.add(capturedDump(dump));
        // The handlers take what they can from the message; whatever they cannot read costs its
        // tag or attachment, never the path.
        int32_t typeId = NODE_OTHER;
        agent_.skipOnFailure("Reading the input node's type", [&] { typeId = nodeTypeId(*chainlet, node); });
        const NodeKind& kind = nodeKindOfId(typeId);
        if (kind.input != nullptr) kind.input(agent_, {*chainlet, node, message, localEnvironment}, pathName, pathText);
        // The handler may already have started the path from a tag it found in the message. A root
        // path is begun only when it has not, as a second start would cut the message off from its
        // caller's path.
        if (!chainlet->isStarted()) {
            // An empty request is dropped only if the flag is on, the node kind allows it and the
            // handler found nothing to attach. It is left out on purpose, so it is not counted as
            // skipped.
            if (agent_.debugFlags_->debugIgnoreEmptyHTTPRequestsNative.get() && kind.ignoresEmptyRequest &&
                chainlet->attachments.size() == 0) {
                // Cleared first, so that the catch block would not use a chainlet that recycling
                // has already taken out of the thread's slot.
                chainlet = nullptr;
                agent_.recycleThreadChainlet();
                if (chainletDebug) {
                    agent_.log(util::Log::DEBUG,
                               "Ignore empty web request (empty HTTPInputHeader on ComIbmWSInputNode)");
                }
                return;
            }
            if (chainletDebug) agent_.log(util::Log::DEBUG, "Starting new root-path \"%s\"", pathText.c_str());
            const util::StringParam nameText{pathName.c_str(), static_cast<int32_t>(pathName.length()), PATH_CODE_PAGE};
            // An empty path text goes out as a null pointer with length 0, not as a pointer to an
            // empty string.
            const util::StringParam path{pathText.length() > 0 ? pathText.c_str() : nullptr,
                                         static_cast<int32_t>(pathText.length()), PATH_CODE_PAGE};
            chainlet->startRootPath(platform::currentThreadId(), nameText, path, ROOT_PATH_KIND, 0);
        }
        // Comes after the path has been started, since the entry has to belong to one.
        enterNode(*chainlet, node, true, DEPTH_INPUT);
    } catch (const std::exception& e) {
        // What was sent of the path is ended; a path that never started is counted as skipped.
        if (chainlet != nullptr && agent_.getThreadChainlet() == chainlet) {
            if (chainlet->isStarted()) {
                chainlet->endPath();
            } else {
                countSkippedPath();
            }
        }
        // Released and not recycled, so a chainlet that failed halfway is not handed to the next
        // message.
        agent_.releaseThreadChainlet();
        logCallbackException(name, node, e);
    }
}

void MBCallbacks::countSkippedPath() {
    agent::communication::EventSender* sender = agent_.getEventSender();
    if (sender == nullptr) {
        // createEventSender reports what was counted before it ran. If it ran between the look
        // above and this addition, this path would wait for a later hand-over, which the second
        // look avoids.
        skippedWithoutSender_.fetch_add(1, std::memory_order_relaxed);
        // The sender may have come meanwhile: then what it did not take goes to it now.
        sender = agent_.getEventSender();
        if (sender != nullptr) handOverSkippedPaths(*sender);
        return;
    }
    // Earlier paths are reported first, then this one is counted directly at the sender.
    handOverSkippedPaths(*sender);
    sender->countDiscardedEvent(agent::communication::event::EVENT_START_ROOT_PATH);
}

void MBCallbacks::handOverSkippedPaths(agent::communication::EventSender& sender) {
    // A plain load keeps the usual case, with nothing waiting, free of a write to the shared
    // counter.
    if (skippedWithoutSender_.load(std::memory_order_relaxed) == 0) return;
    // Taking and clearing the count is one step, so threads that arrive together do not report the
    // same paths twice: with 5 waiting, one gets 5 and the other 0.
    const uint64_t skipped = skippedWithoutSender_.exchange(0, std::memory_order_relaxed);
    for (uint64_t i = 0; i < skipped; ++i) {
        sender.countDiscardedEvent(agent::communication::event::EVENT_START_ROOT_PATH);
    }
}

// Common start of the propagation and completion callbacks; null means that there is nothing to do
// for this event. target is filled in for the caller as soon as it is known, so that its catch
// block can name the node.
MBChainlet* MBCallbacks::connectionChainlet(const char* dumpName, const char* callback, int depth,
                                            broker::Message* message, broker::Message* localEnvironment,
                                            broker::Message* exceptionList, broker::Message* environment,
                                            broker::Connection* connection, broker::Node*& target, util::String& dump) {
    dump = connectionDump(dumpName, message, localEnvironment, exceptionList, environment, connection, target);
    if (!agent_.canSendNow() || agent_.debugFlags_ == nullptr) return nullptr;
    if (target == nullptr) target = agent_.targetNode(connection);
    return pathChainlet(callback, depth, target);
}

void MBCallbacks::propagatedMessageCallback(broker::Message* message, broker::Message* localEnvironment,
                                            broker::Message* exceptionList, broker::Message* environment,
                                            broker::Connection* connection) {
    const char* const name = "qvPropagatedMessageCallback";
    util::CpuConsumption::ThreadTimer overhead(agent_.getCpuConsumption(), false);
    MBTraceScope scope(agent_, "MBAgent::propagatedMessageCallback");
    broker::Node* target = nullptr;
    try {
        util::String dump;
        MBChainlet* chainlet =
            connectionChainlet(name, "propagatedMessageCallback", DEPTH_PROPAGATED, message, localEnvironment,
                               exceptionList, environment, connection, target, dump);
        if (chainlet == nullptr) return;
        CapturedArgumentsScope captured(agent_, chainlet);
        if (chainlet->removeHttpRequestHeaderFolder) {
            // Cleared before the folder is looked up, so the removal is tried at one propagation
            // only, even if it fails or the folder is absent.
            chainlet->removeHttpRequestHeaderFolder = false;
            if (broker::Element* folder = agent_.findElement(message, httpRequestHeaderPath, false, false, false)) {
                int32_t rc = 0;
                brokerFunctions().cniDetach(&rc, folder);
                QV_CHECK_BROKER_CALL(rc, "cniDetach");
                if (isDebugging(&agent_.debugFlags_->debugDumpToLogWSMBNative)) {
                    agent_.log(util::Log::DEBUG, "detached HTTPRequestHeader folder");
                }
            } else {
                agent_.log(util::Log::WARNING,
                           "removeHTTPRequestHeaderFolder set but no HTTPRequestHeader present [%d]",
                           chainlet->getTagId());
            }
        }
        // Added before enterNode, which sends the captured arguments with the node's entry and
        // then clears them.
        if (agent_.debugFlags_->debugDumpToPathWSMBNative.get()) chainlet->capturedArguments.add(capturedDump(dump));
        const NodeKind& kind = nodeKindOfId(nodeTypeId(*chainlet, target));
        const NodeCall call{*chainlet, target, message, localEnvironment};
        // A handler that fails costs its destination or label, not the node's entry.
        if (kind.preEnter != nullptr) agent_.skipOnFailure(kind.preEnterName, [&] { kind.preEnter(agent_, call); });
        // Leaving here pushes no record. The completion callback asks isLeftOut as well, because a
        // pop for a node without a record would take another node's.
        if (kind.filtered && isLeftOut(*chainlet, target, DEPTH_PROPAGATED)) return;
        enterNode(*chainlet, target, false, DEPTH_PROPAGATED);
        // Runs with the node's entry sent and its record pushed. An exception from here is logged
        // by the catch block and leaves the record in place for the completion.
        if (kind.postEnter != nullptr) kind.postEnter(agent_, call);
    } catch (const std::exception& e) {
        logCallbackException(name, target, e);
    }
}

void MBCallbacks::nodeCompletionCallback(broker::Message* message, broker::Message* localEnvironment,
                                         broker::Message* exceptionList, broker::Message* environment,
                                         broker::Connection* connection, int32_t completionStatus) {
    const char* const name = "qvNodeCompletionCallback";
    util::CpuConsumption::ThreadTimer overhead(agent_.getCpuConsumption(), false);
    MBTraceScope scope(agent_, "MBAgent::nodeCompletionCallback");
    broker::Node* target = nullptr;
    try {
        util::String dump;
        MBChainlet* chainlet =
            connectionChainlet(name, "nodeCompletionCallback", DEPTH_COMPLETION, message, localEnvironment,
                               exceptionList, environment, connection, target, dump);
        if (chainlet == nullptr) return;
        // Null when the stack is empty; there is then neither an exit to send nor a record to pop.
        MBChainlet::MsgFlowNode* top = topNode(*chainlet, "nodeCompletionCallback", dump);
        if (top == nullptr) return;
        const NodeKind& kind = nodeKindOfId(nodeTypeId(*chainlet, target));
        // A destination that cannot be read costs the attachment, not the node's exit.
        if (kind.preExit != nullptr) {
            agent_.skipOnFailure(kind.preExitName, [&] {
                kind.preExit(agent_, {*chainlet, target, message, localEnvironment});
            });
        }
        // The chainlet's own suppression flag, as at the propagation: a node given no entry gets
        // no exit, whatever the flag became meanwhile.
        if (kind.filtered && isLeftOut(*chainlet, target, DEPTH_COMPLETION)) return;
        // Joins whatever the handler above attached, and has to do so before sendExitEvent, which
        // sends the list and clears it.
        if (top->exitAttachment != nullptr) chainlet->attachments.add(top->exitAttachment);
        sendExitEvent(*chainlet, *top, completionStatus == 0);
        logFlow(DEPTH_COMPLETION, static_cast<int>(FlowLine::PLAIN), target, nullptr);
        // Popped last, because top refers to this record until here.
        chainlet->popMsgFlowNode(false);
    } catch (const std::exception& e) {
        logCallbackException(name, target, e);
    }
}

// Sends neither an entry nor an exit. It lets the node kind's handler do its work while the node's
// record is on top of the stack, between its propagation and its completion.
void MBCallbacks::outputMessageCallback(broker::Message* message, broker::Message* localEnvironment,
                                        broker::Message* exceptionList, broker::Message* environment,
                                        broker::Node* node) {
    const char* const name = "qvOutputMessageCallback";
    util::CpuConsumption::ThreadTimer overhead(agent_.getCpuConsumption(), false);
    MBTraceScope scope(agent_, "MBAgent::outputMessageCallback");
    try {
        const util::String dump =
            dumpIfAsked(name, node, nullptr, message, localEnvironment, exceptionList, environment, nullptr);
        if (!agent_.canSendNow() || agent_.debugFlags_ == nullptr) return;
        MBChainlet* chainlet = pathChainlet("outputMessageCallback", DEPTH_OUTPUT, node);
        if (chainlet == nullptr) return;
        MBChainlet::MsgFlowNode* top = topNode(*chainlet, "outputMessageCallback", dump);
        if (top == nullptr) return;
        const NodeKind& kind = nodeKindOfId(nodeTypeId(*chainlet, node));
        if (kind.output != nullptr) kind.output(agent_, {*chainlet, node, message, localEnvironment});
        // IGNORING affects only the trace line; a handler the node kind has was run all the same.
        const FlowLine line = kind.outputTraced ? FlowLine::PLAIN : FlowLine::IGNORING;
        logFlow(DEPTH_OUTPUT, static_cast<int>(line), node, nullptr);
    } catch (const std::exception& e) {
        logCallbackException(name, node, e);
    }
}

void MBCallbacks::transactionEventCallback(int32_t eventType, broker::Message* environment, broker::Node* node) {
    const char* const name = "qvTransactionEventCallback";
    util::CpuConsumption::ThreadTimer overhead(agent_.getCpuConsumption(), false);
    MBTraceScope scope(agent_, "MBAgent::transactionEventCallback");
    try {
        // This event brings no message, local environment or exception list, so a dump can show
        // only the node and the environment.
        const util::String dump = dumpIfAsked(name, node, nullptr, nullptr, nullptr, nullptr, environment, nullptr);
        if (!agent_.canSendNow() || agent_.debugFlags_ == nullptr) return;
        MBChainlet* chainlet = pathChainlet("transactionEventCallback", DEPTH_TRANSACTION, node);
        if (chainlet == nullptr) return;
        // Without a node record there is no exit to send, but the path still ends here rather
        // than at the thread's next input.
        if (MBChainlet::MsgFlowNode* top = topNode(*chainlet, "transactionEventCallback", dump)) {
            // Only a commit counts as a normal end; any other event type exits the node with an
            // exception.
            sendExitEvent(*chainlet, *top, eventType == broker::TRANSACTION_COMMIT);
            logFlow(DEPTH_TRANSACTION, static_cast<int>(FlowLine::PLAIN), node, nullptr);
            chainlet->popMsgFlowNode(true);
        }
        // Read now for the log line below, because the chainlet is reset and parked before that
        // line is written.
        const int32_t tagId = chainlet->getTagId();
        // The path has to be ended while the chainlet still holds it; recycling then empties the
        // thread's slot, so later events without a new input message find no path.
        chainlet->endPath();
        agent_.recycleThreadChainlet();
        if (isDebugging(&agent_.debugFlags_->debugChainletWSMBNative))
            agent_.log(util::Log::DEBUG, "Chainlet %d released", tagId);
    } catch (const std::exception& e) {
        logCallbackException(name, node, e);
    }
}

int64_t MBCallbacks::eventCpuTime(MBChainlet& chainlet) {
    // As the native kit: CPU times only when the collector asks for them, and one reading stands
    // for the events that follow it within the reuse interval.
    agent::Controller* controller = agent_.controller_;
    // -1 stands for no CPU time, here and when there is no time provider.
    if (controller == nullptr || controller->getAgentParameters().captureCpuTimesMode.load() == 0) return -1;
    util::TimeProvider* time = agent_.getTimeProvider();
    if (time == nullptr) return -1;
    const int64_t ticks = time->getTicks();
    // Zero ticks mean that no reading has been taken yet. With an interval of 100, a reading at
    // tick 1000 still serves at 1099 and is renewed at 1100; an interval of 0 renews it for each
    // event. The reading is kept in the chainlet because it is valid only for the chainlet's own
    // thread.
    if (chainlet.cpuReadingTicks == 0 || ticks - chainlet.cpuReadingTicks >= agent_.cpuTimeReuseInterval_) {
        chainlet.cpuTime = time->getThreadCpuTime();
        chainlet.cpuReadingTicks = ticks;
    }
    return chainlet.cpuTime;
}

// Suppression is tested first, which spares reading the node's label for the filter. Each reason
// for leaving a node out has its own trace line.
bool MBCallbacks::isLeftOut(MBChainlet& chainlet, broker::Node* node, int depth) {
    if (chainlet.suppressPropagateNodes) {
        logFlow(depth, static_cast<int>(FlowLine::DISCARDING), node, nullptr);
        return true;
    }
    if (!isFiltered(chainlet, node)) return false;
    logFlow(depth, static_cast<int>(FlowLine::FILTERED), node, chainlet.nodeFilter.getText().c_str());
    return true;
}

bool MBCallbacks::isFiltered(MBChainlet& chainlet, broker::Node* node) {
    // Without patterns the label is not read, so an unused filter costs no broker call per node.
    if (chainlet.nodeFilter.getPatterns().size() == 0) return false;
    // The filter works on local text, so the label is converted before it is compared. A label
    // that cannot be read throws out of here into the calling callback's catch block.
    return chainlet.nodeFilter.matches(util::String(toLocalText(nodeAttributeText(node, u"label").c_str()).c_str()));
}

}  // namespace technology::wsmb
