// The operations of the 04.03 handler that follow one transaction through a mainframe region:
// enter and exit, the release of method frames, captured values, attachments, links between
// paths and the mainframe's internal log lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "agent/LinkId.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/TraceTag.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/handler/HandlerText.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"

namespace zagent::handler {

namespace oc = protocol::osr::communication;
namespace pool = protocol::osr::communication::pool;

using namespace text;

namespace {

// 0xC6 is the letter F in EBCDIC, while ASCII has it at 0x46. makeLinkId tests the first byte of a
// text tag against this value to tell which of the two character sets the tag arrived in.
constexpr uint8_t EBCDIC_F = 0xC6;
// Compared with the top byte of a transformation id. An id of 0xC4000005 shifted right by 24 bits
// gives 0xC4, so it is taken as a DB2 call. SQL_STATEMENT_IDS below carries the same byte in
// place, so the two constants have to change together.
constexpr uint8_t TRANSFORMATION_DB2 = 0xC4;
constexpr uint32_t SQL_STATEMENT_IDS = 0xC4000000;
// Both kinds are reported under the class name "DLI". Kind 1 marks the context as a program call
// and kind 2 as a database call. Other kinds are treated as plain programs named by the message.
constexpr int32_t KIND_TRANSACTION_PROGRAM = 1;
constexpr int32_t KIND_DATABASE = 2;

// Each byte becomes two digits, high half first and without separators, so the bytes 0x1F 0xA0
// give "1FA0". A length of zero gives an empty text and data is not read.
std::string hexText(const void* data, size_t length) {
    static const char DIGITS[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// Gathers what the context holds into the list types that the chainlet's enter and exit calls
// take. A context without lists leaves both empty. The attachments are still those of the context,
// so an instance has to be used before the context releases them.
struct EventLists {
    explicit EventLists(const context::CicsContext& context) {
        if (const event::PooledAttachmentList* list = context.getAttachments()) {
            for (size_t i = 0; i < list->size(); ++i) attachments.add(list->get(i));
        }
        if (const std::vector<agent::CapturedArgument>* list = context.getCapturedArgumentList()) {
            for (const agent::CapturedArgument& argument : *list) arguments.add(argument);
        }
    }
    agent::Chainlet::Attachments attachments;
    agent::Chainlet::Arguments arguments;
};

// A context that has no list counts as zero. This and attachmentCount feed trace lines, not
// decisions.
size_t argumentCount(const context::CicsContext& context) {
    const std::vector<agent::CapturedArgument>* list = context.getCapturedArgumentList();
    return list == nullptr ? 0 : list->size();
}

size_t attachmentCount(const context::CicsContext& context) {
    const event::PooledAttachmentList* list = context.getAttachments();
    return list == nullptr ? 0 : list->size();
}

// Thread id and thread name of a path: a CICS region's sixteen digits and path bytes 3 to 6.
int32_t threadOf(model::AddressSpace* space, const uint8_t* pathBytes, std::string& name) {
    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    // An address space that is not a sub-agent has no path format, so the caller gets thread id 0
    // and an empty name, not an error.
    if (subAgent == nullptr) {
        name.clear();
        return 0;
    }
    return subAgent->formatPath(name, pathBytes);
}

// The link id of rule 5 over the message's tag bytes (its text form parsed into binary); the
// bytes live in storage. Null for a text tag that does not parse.
std::unique_ptr<agent::LinkId> makeLinkId(const std::string& tag, const oc::TagData& data, std::string& storage) {
    // The custom flag wins over the text form: a custom tag is passed on byte for byte, even when
    // the message says it is a string.
    const bool custom = (data.flags & oc::TagData::CUSTOM_TAG) != 0;
    if (data.isStringTag() && !custom) {
        std::string text = tag;
        // Conversion has to come before the cut at the NUL and before parsing, since
        // parseTagString is given the ASCII form. A text that does not start with 0xC6 is taken to
        // be ASCII already.
        if (!text.empty() && static_cast<uint8_t>(text[0]) == EBCDIC_F) text = protocol::osr::StringConv::toAscii(text);
        text = untilNul(text);
        // The parser writes straight into this buffer, so it must have its full size beforehand. A
        // negative result means that the text was no valid tag, and storage then holds nothing
        // usable.
        storage.assign(agent::TraceTag::BINARY_SIZE, '\0');
        if (agent::TraceTag::parseTagString(text.c_str(), &storage[0], storage.size()) < 0) return nullptr;
    } else {
        storage = tag;
    }
    // The last argument false means that the link does not own its bytes. The caller must keep
    // storage alive and unchanged for as long as it uses the link.
    return std::unique_ptr<agent::LinkId>(
        new agent::LinkId(storage.data(), static_cast<int32_t>(storage.size()), !custom, false));
}

}  // namespace

// --- tags ---------------------------------------------------------------------------------------

const std::string* Message43Handler::getTag(model::AddressSpace* space, oc::PathIdMessage* message,
                                            context::CicsContext* context) {
    // A null message, a message without tag data and an empty tag all count as a missing tag. They
    // are logged here, so callers simply stop on null and need no log line of their own.
    const std::string* tag = message != nullptr ? message->getTagData() : nullptr;
    if (tag == nullptr || tag->empty()) {
        log(SEVERE, "No tag was specified. Message=%s", messageContext(space, message, context).c_str());
        log(SEVERE, "nxi: invalid tag received");
        return nullptr;
    }
    return tag;
}

// Does not return null. A missing tag, missing tag data or a text tag that does not parse all give
// a link with null data and length 0, so the caller has to look at the length and not at the
// pointer.
std::unique_ptr<agent::LinkId> Message43Handler::buildLinkId(model::AddressSpace* space, oc::PathIdMessage* message,
                                                             context::CicsContext* context,
                                                             const oc::TagData* tagData) {
    const std::string* tag = getTag(space, message, context);
    if (tag != nullptr && tagData != nullptr) {
        std::string storage;
        std::unique_ptr<agent::LinkId> link = makeLinkId(*tag, *tagData, storage);
        // The filter keeps the link beyond this call: a copy that owns its bytes.
        if (link != nullptr) {
            // The first link points into the local storage, which ends with this block. The true
            // in the last argument makes the copy own its bytes.
            return std::unique_ptr<agent::LinkId>(
                new agent::LinkId(link->getData(), link->getLength(), link->isTag(), true));
        }
    }
    return std::unique_ptr<agent::LinkId>(new agent::LinkId(nullptr, 0, false, false));
}

// --- enter --------------------------------------------------------------------------------------

bool Message43Handler::registerArgumentTypes(const std::vector<agent::CapturedArgument>* arguments, int32_t methodId,
                                             std::vector<agent::CaptureType>& captureTypes, model::AddressSpace* space,
                                             Message* message, context::CicsContext* context) {
    // True means that nothing stands in the way: there are no arguments, there is no agent, or the
    // types are already known. Only a registration that the agent refuses gives false, and
    // handleEnterMessage goes on regardless of the result.
    if (arguments == nullptr || arguments->empty() || agent_ == nullptr) return true;
    agent::Agent* agent = agent_->getAgent();
    // The types are registered once per method id. Later enters of the same method stop here, so
    // their argument types are not compared with those registered first.
    if (agent->isSensorMetaDataArgumentsRegistered(methodId)) return true;
    if (isDebugChainlet()) {
        log(INFO, "nxi.Enter Message: Registering argument types for method with id %d (%d arguments)", methodId,
            static_cast<int>(arguments->size()));
    }
    captureTypes.clear();
    util::ArrayList<agent::CaptureType> types;
    for (const agent::CapturedArgument& argument : *arguments) {
        // OWNED_TEXT is a flag about who owns the text and shares the field with the type. It is
        // masked out so that the agent sees the bare type, whether or not the value owns its text.
        const auto type = static_cast<agent::CaptureType>(argument.type & ~agent::CapturedArgument::OWNED_TEXT);
        captureTypes.push_back(type);
        types.add(type);
    }
    if (agent->registerSensorMetaDataArguments(methodId, &types)) return true;
    log(SEVERE, "Error while registering argument types");
    log(SEVERE, "   Message: %s", messageContext(space, message, context).c_str());
    for (size_t i = 0; i < arguments->size(); ++i) {
        log(SEVERE, "Argument type[%i]: %s", static_cast<int>(i), formatCapturedValue((*arguments)[i]).c_str());
    }
    return false;
}

// Finds or starts the path, resolves the method id, sends the enter event and pushes a frame that
// exitMethod later pops. The result is the serial number of the event. It is -1 when no event was
// sent, which includes calls that are merely timed for a rollup.
int32_t Message43Handler::handleEnterMessage(model::AddressSpace* space, context::CicsContext* context,
                                             oc::EnterMessage* message) {
    std::unique_ptr<MethodFrame> frame;
    if (isDataCollectorGuarded(space, message, context)) return -1;
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "an enter message");
        return -1;
    }
    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    if (message == nullptr || subAgent == nullptr || agent_ == nullptr) return -1;

    // A context keeps its chainlet from one message to the next. A new one is requested only when
    // the context has none yet.
    agent::Chainlet* chainlet = context->getPath();
    if (chainlet == nullptr) {
        chainlet = takeChainlet(space, context, message);
        if (chainlet == nullptr) {
            if (isDebugTagging()) {
                log(INFO, "nxi.Start Non-Linked Path:: %s",
                    "new path not started due to path object not being created.");
            }
            return -1;
        }
    }
    const int64_t tick = clientTicks(message->getTimeStamp());
    const int64_t cpu = cpuNanos(message->getCpuTime());
    // An enter without a preceding link starts a root path itself. isPathStart is set by
    // startLinkedPath when it has already announced a root path for a foreign tag, and testing it
    // here keeps a second start from being sent.
    if (!chainlet->isStarted() && !context->isPathStart()) {
        // A root path can begin only at the outermost method. With methods already on the stack
        // the enter is dropped before a frame is taken.
        if (context->getMethodDepth() > 0) return -1;
        std::string threadName;
        const int32_t threadId = threadOf(space, message->getPathId(), threadName);
        context->setSensorId(3);
        chainlet->startRootPath(threadId, param(threadName, AGENT_CCSID), param(std::string(), AGENT_CCSID), 3,
                                space->convertTickCount(tick));
        if (isDebugTagging()) {
            log(INFO, "nxi.Start Non-Linked Root Path: tag_id=%d, tagString=%s, transid=%s", chainlet->getTagId(),
                chainlet->getTagString().c_str(), context->getContextPath().c_str());
        }
    }

    // The unique_ptr owns the frame until pushMethod receives it through release(). The id is
    // reset to 0 so that no value from an earlier use remains.
    frame.reset(context->takeMethodEntry());
    frame->methodId = 0;
    int32_t methodId = 0;
    // Without a transformation id the method is known by name only. The branch below looks the
    // name up and registers it on first sight; the other branch maps an id that was registered
    // earlier.
    if (!message->isTransformation()) {
        const uint16_t ccsid = ccsidOf(space);
        std::string methodName;
        std::string className;
        uint16_t classCcsid = ccsid;
        const auto kind = static_cast<int32_t>(message->getKind());
        const bool dli = kind == KIND_TRANSACTION_PROGRAM || kind == KIND_DATABASE;
        if (dli) {
            if (kind == KIND_DATABASE) {
                context->setDatabaseCall(true);
            } else {
                context->setProgramCall(true);
            }
            // The first four bytes of the program name field are the DL/I function, and they stay
            // in the character set of the address space.
            const std::string function = message->getProgramName().substr(0, 4);
            context->setDliCall(function);
            // Under rollup a call gets no event and no frame here. Its start times are noted, and
            // exitMethod closes it through rollupPendingCalls, which is why that check comes
            // before the stack is touched there.
            if (context->isDliRollup()) {
                context->setDliStartTimes(tick, cpu);
                return -1;
            }
            context->clearCapturedArguments();
            methodName = function;
            className = "DLI";
            // The class name is a literal in the agent's character set while the method name still
            // has that of the address space. Each therefore travels with its own ccsid into
            // registerTransformation.
            classCcsid = AGENT_CCSID;
        } else {
            // A plain program serves as both class and method name. The field is cut to eight
            // bytes and then at the first NUL.
            methodName = untilNul(message->getProgramName().substr(0, 8));
            className = methodName;
        }
        // The sub-agent's own table is asked first, and 0 means that the name is new there. The
        // agent then assigns an id, which is stored under the same bytes and ccsid so that the
        // next enter finds it without another registration.
        methodId = subAgent->registerMethod(methodName.data(), static_cast<uint32_t>(methodName.size()), ccsid);
        if (methodId == 0) {
            std::vector<std::string> technologies;
            technologies.push_back(dli ? apiMappings_.get(2).technologyName : space->getTechnologyName());
            std::vector<agent::CaptureType>& captureTypes = subAgent->getCaptureTypes();
            captureTypes.clear();
            util::ArrayList<agent::CaptureType> types;
            if (const std::vector<agent::CapturedArgument>* arguments = context->getCapturedArgumentList()) {
                for (const agent::CapturedArgument& argument : *arguments) {
                    const auto type =
                        static_cast<agent::CaptureType>(argument.type & ~agent::CapturedArgument::OWNED_TEXT);
                    captureTypes.push_back(type);
                    types.add(type);
                }
            }
            methodId = agent_->registerTransformation(param(className, classCcsid), param(methodName, ccsid), &types,
                                                      technologies);
            subAgent->registerMethodIfAbsent(methodName.data(), static_cast<uint32_t>(methodName.size()), ccsid,
                                             methodId);
        }
        // This compares a prefix, so a longer name that begins with the bytes of lastNodeName_
        // matches too. The size test must come first, as memcmp would otherwise read past the end
        // of a shorter name.
        if (methodName.size() >= static_cast<size_t>(LAST_NODE_NAME_SIZE) &&
            std::memcmp(methodName.data(), lastNodeName_, LAST_NODE_NAME_SIZE) == 0) {
            context->setLastNode(true);
        }
    } else {
        methodId = subAgent->findRegisteredMethod(message->getTransformationId());
        if (methodId == 0) {
            // A negative result means that this warning was written recently and is still held
            // back. Otherwise it is the number of minutes for which it will now be suppressed.
            const int64_t minutes = throttledMinutes("USS00001");
            if (minutes >= 0) {
                log(WARNING,
                    "Could not locate the iNXI method id from the subagent method id[%X], %s. Suppressing this "
                    "error for another %i minutes.",
                    message->getTransformationId(), messageContext(space, message, context).c_str(),
                    static_cast<int>(minutes));
            }
            // The frame is pushed although no event was sent, because the matching exit will pop
            // one. exitMethod recognises the negative method id and drops that exit, which keeps
            // the frames of the enclosing methods in step.
            frame->methodId = -1;
            frame->serial = -1;
            context->pushMethod(frame.release());
            return -1;
        }
        // The argument types are made known before the enter event that carries the arguments.
        registerArgumentTypes(context->getCapturedArgumentList(), methodId, subAgent->getCaptureTypes(), space, message,
                              context);
        // A DB2 call under rollup is treated like a DL/I call: the start times are kept, no frame
        // is pushed, and the exit is absorbed by rollupPendingCalls.
        if ((message->getTransformationId() >> 24) == TRANSFORMATION_DB2 && context->isDb2Rollup()) {
            context->setDb2StartTimes(tick, cpu);
            return -1;
        }
    }

    frame->methodId = methodId;
    frame->serial = agent_->getSerialNumber(chainlet, context, methodId);
    const int64_t converted = space->convertTickCount(tick);
    EventLists lists(*context);
    // enterMethod receives the proposed serial number and returns the one in force. The frame must
    // keep the returned value, since exitMethod uses it to name the event that it closes.
    frame->serial =
        chainlet->enterMethod(methodId, frame->serial, &lists.attachments, &lists.arguments, converted, cpu);
    // Copied out first because release() hands the frame to the context, after which it can no
    // longer be read through this pointer.
    const int32_t serial = frame->serial;
    context->pushMethod(frame.release());
    if (isDebugChainlet()) {
        log(INFO,
            "nxi.enter: tag_id=%d, method_id=%d, serial_no=%d, tick=%lld, tms=%lld, transId=%s %d attachments %d "
            "arguments, subAgentID=%X",
            chainlet->getTagId(), methodId, serial, static_cast<long long>(converted), static_cast<long long>(cpu),
            context->getContextPath().c_str(), static_cast<int>(attachmentCount(*context)),
            static_cast<int>(argumentCount(*context)), static_cast<uint32_t>(context->getSubAgentId()));
    }
    return serial;
}

// --- exit ---------------------------------------------------------------------------------------

void Message43Handler::releaseMethodFrame(model::AddressSpace* space, context::CicsContext* context,
                                          MethodFrame* frame) {
    // Given back before the context itself may end below.
    if (context != nullptr && frame != nullptr) {
        // A frame obtained with takeMethodEntry goes back to the context it came from. Without a
        // context there is nowhere to return it, so it is deleted, which does nothing for a null
        // frame.
        context->giveBackMethodEntry(frame);
    } else {
        delete frame;
    }
    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    // With the last method gone the host is asked to end the context. Callers must therefore treat
    // the context as gone once this method returns.
    if (context != nullptr && context->getMethodDepth() == 0 && subAgent != nullptr && agent_ != nullptr) {
        agent_->getHost()->endCorruptContext(subAgent, context, false);
    }
}

void Message43Handler::handleExitMessage(model::AddressSpace* space, context::CicsContext* context,
                                         oc::ExitMessage* message) {
    exitMethod(space, context, message);
}

void Message43Handler::handleExitExceptionMessage(model::AddressSpace* space, context::CicsContext* context,
                                                  oc::ExitExceptionMessage* message) {
    exitMethod(space, context, message);
}

// Shared by both kinds of exit. Calls that are rolled up are settled first. Otherwise the frame is
// popped, the matching exit event is sent, and the captured values, attachments and frame are
// released. The exits after the rollup check all go through cleanUp, so nothing captured for this
// method reaches the next one.
void Message43Handler::exitMethod(model::AddressSpace* space, context::CicsContext* context,
                                  oc::CpuTimeMessage* message) {
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "an exit message");
        return;
    }
    if (isDataCollectorGuarded(space, message, context)) return;
    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    if (subAgent == nullptr || agent_ == nullptr) return;
    // The message type alone decides between a normal exit and one by exception, since both
    // handlers pass their message on as the common base type.
    const bool byException = message->getType() == oc::ExitExceptionMessage::EVENT_ID;
    const int64_t tick = clientTicks(message->getTimeStamp());
    const int64_t cpu = cpuNanos(message->getCpuTime());

    if (context->isDb2Rollup() || context->isDliRollup()) {
        // True means that this exit belonged to a rolled-up call whose enter pushed no frame. The
        // stack must stay as it is, or the enclosing method would be popped in its place.
        if (context->rollupPendingCalls(tick, cpu, byException)) {
            // A rolled-up call adds no attachment of its own: those held (a transaction's
            // CICS or IMS attachments) belong to the enclosing method and go with its event.
            context->clearCapturedArguments();
            return;
        }
        // The method's own calls go out with it; rollup stays on for the rest of the context.
        context->flushAggregates(context->getCurrentMethodEntry());
    }

    // The order matters: releaseMethodFrame may end the context, so the values and attachments
    // have to be let go before it.
    auto cleanUp = [&](MethodFrame* popped) {
        context->clearCapturedArguments();
        context->releaseAttachments();
        releaseMethodFrame(space, context, popped);
    };
    // An exit without a matching enter has no frame to close. The clean-up still runs, and as the
    // depth is 0 it also asks the host to end the context.
    if (context->getMethodDepth() == 0) {
        if (isDebugChainlet()) {
            log(INFO, "nxi.Null method pointer from Context::pop(), message=%s", message->toString().c_str());
        }
        cleanUp(nullptr);
        return;
    }
    std::unique_ptr<MethodFrame> frame(context->takeMethodEntry());
    // The frame taken above is a holder that pop fills with the method id and serial number of the
    // method that is ending. From here on the depth no longer counts this method.
    context->pop(frame.get());
    // A negative id was pushed by handleEnterMessage when the transformation id was unknown. No
    // enter event exists for it, so no exit event may be sent.
    if (frame->methodId < 0) {
        if (isDebugChainlet()) {
            log(INFO, "nxi.The method that was exiting does not have a valid method_id: method_id=%d, message=%s",
                frame->methodId, message->toString().c_str());
        }
        cleanUp(frame.release());
        return;
    }
    agent::Chainlet* chainlet = context->getPath();
    if (chainlet == nullptr || !chainlet->isStarted()) {
        if (isDebugChainlet()) {
            log(INFO, "nxi.exit: method_id=%d, message=%s, tag not started", frame->methodId,
                message->toString().c_str());
        }
        cleanUp(frame.release());
        return;
    }

    const std::vector<agent::CapturedArgument>* arguments = context->getCapturedArgumentList();
    const agent::CapturedArgument* returnValue = nullptr;
    std::string exceptionText;
    uint16_t exceptionCcsid = AGENT_CCSID;
    // A value captured before an exit is the return value, or the exception when the method ended
    // by one. It is ignored for method id 0, which stands for no registered method.
    if (arguments != nullptr && !arguments->empty() && frame->methodId != 0) {
        if (arguments->size() >= 2) {
            const int64_t minutes = throttledMinutes("USS00002");
            if (minutes >= 0) {
                log(WARNING,
                    "More than one exit capture argument was cached: Message: %s, current method id=%i, "
                    "serial#=%i, stackSize=%i. Suppressing this error for another %i minute.",
                    messageContext(space, message, context).c_str(), frame->methodId, frame->serial,
                    static_cast<int>(context->getMethodDepth()), static_cast<int>(minutes));
            }
        }
        // One value is expected. If several are held, the first one is used and the rest are
        // dropped in cleanUp. The pointer refers into the context's list, so it must not be used
        // after that.
        returnValue = &arguments->front();
        const int32_t type = static_cast<int32_t>(returnValue->type & ~agent::CapturedArgument::OWNED_TEXT);
        if (!byException) {
            if (isDebugChainlet()) {
                log(INFO, "nxi.Exit Message: Registering return type for method with id %d, return type=%d",
                    frame->methodId, type);
            }
            if (!agent_->getAgent()->registerSensorMetaDataReturnType(frame->methodId, type) && isDebugChainlet()) {
                log(INFO, "nxi.Exit Message: Error while registering return type for method with id %d, return type=%d",
                    frame->methodId, type);
            }
        } else {
            exceptionText = formatCapturedValue(*returnValue);
            // A text value keeps the bytes of the address space and so needs its ccsid. Other
            // types were formatted into digits or words here and are in the agent's character set.
            exceptionCcsid = type == agent::CapturedArgument::TYPE_TEXT ? ccsidOf(space) : AGENT_CCSID;
            if (isDebugChainlet()) {
                // This conversion is for the trace line only. The event gets the unconverted text
                // together with its ccsid.
                const std::string shown =
                    exceptionCcsid != AGENT_CCSID ? protocol::osr::StringConv::toAscii(exceptionText) : exceptionText;
                log(INFO, "nxi.Exit Exception Message: created message[ccsid=%d]=%s", exceptionCcsid, shown.c_str());
            }
        }
        if (isDebugChainlet())
            agent_->logCapturedArgument(frame->serial, *returnValue, messageContext(space, message, context));
    }

    const int64_t converted = space->convertTickCount(tick);
    EventLists lists(*context);
    if (byException) {
        // The class name is made up from the method: a name of PAY gives PAY_Exception. It is
        // turned into EBCDIC because it is passed below with the ccsid of the address space.
        const std::string exceptionClass =
            protocol::osr::StringConv::toEbcdic(subAgent->getExitMethodName(frame->methodId) + "_Exception");
        const util::StringParam exceptionMessage = param(exceptionText, exceptionCcsid);
        // The exception is announced first, and the exit event for the same method follows with
        // the same message and time.
        chainlet->sendException(frame->methodId, exceptionMessage, param(exceptionClass, ccsidOf(space)), converted);
        chainlet->exitMethodWithException(frame->serial, &lists.attachments, &exceptionMessage, converted, cpu, -1);
    } else {
        if (agent_->writesLog(FINER)) {
            log(FINER,
                "exit: tag_id=%d, method_id=%d, serial_no=%d, numberOfAttachments=%d, tick=%lld, tms=%lld, transId=%s",
                chainlet->getTagId(), frame->methodId, frame->serial, static_cast<int>(attachmentCount(*context)),
                static_cast<long long>(converted), static_cast<long long>(cpu), context->getContextPath().c_str());
        }
        if (frame->hasAttachment) {
            // A messaging attachment whose queue name did not convert: an exit by exception,
            // with the queue name when the context's first attachment is a messaging one.
            std::string queue;
            const auto* attachments = context->getAttachments();
            if (attachments != nullptr && attachments->size() > 0) {
                const agent::Attachment* first = attachments->get(0);
                // The type is checked before the cast because the list can hold other kinds of
                // attachment. If the first one is something else the queue text stays empty, and
                // the method still exits by exception.
                if (first != nullptr && first->getType() == agent::MessagingNodeExitAttachment::TYPE) {
                    queue = static_cast<const agent::MessagingNodeExitAttachment*>(first)->getText(0).c_str();
                }
            }
            const util::StringParam text = param(queue, AGENT_CCSID);
            chainlet->exitMethodWithException(frame->serial, &lists.attachments, &text, converted, cpu, -1);
        } else {
            chainlet->exitMethod(frame->serial, &lists.attachments, returnValue, converted, cpu);
        }
    }
    // This must stay last. The lists, the return value and the frame used by the events above all
    // belong to what is released here.
    cleanUp(frame.release());
}

// --- capture and attachments --------------------------------------------------------------------

void Message43Handler::handleCaptureMessage(model::AddressSpace* space, context::CicsContext* context,
                                            oc::CaptureMessage* message) {
    if (isDataCollectorGuarded(space, message, context)) return;
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "a capture message");
        return;
    }
    if (message == nullptr) return;
    // A missing or unstarted path is only traced. The value is stored all the same, because
    // captures may arrive before the enter message that starts the path.
    if ((context->getPath() == nullptr || !context->getPath()->isStarted()) && isDebugChainlet()) {
        log(INFO, "nxi.Capture message was received, but there was no chainlet started. Message=%s",
            message->toString().c_str());
    }
    // The value goes into the context's argument list, where the next enter takes it as an
    // argument or the next exit as its return value or exception.
    context->getCapturedArguments(message->getCapture().toNativeValue(ccsidOf(space)));
}

// Turns the message into a pooled attachment and leaves it with the context until an enter or exit
// event carries it. Each attachment is stored along with the pool it came from, so that it can be
// given back there. No event is sent from here.
void Message43Handler::handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                               oc::AttachmentMessage* message) {
    if (isDataCollectorGuarded(space, message, context)) return;
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "an attachment message");
        return;
    }
    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    if (message == nullptr || subAgent == nullptr) return;
    auto trace = [&] {
        if (isDebugChainlet()) log(INFO, "nxi.%s", message->toString().c_str());
    };
    auto add = [&](pool::AbstractOSRAttachmentPool* owner) {
        if (owner == nullptr) return;
        agent::Attachment* pooled = message->toNativeAttachment(*owner);
        if (pooled != nullptr) context->getAttachmentList(pooled, owner);
    };
    switch (message->getAttachmentId()) {
        case oc::MessagingNodeOSRAttachment::ATTACHMENT_ID: {
            const auto* messaging = static_cast<const oc::MessagingNodeOSRAttachment*>(message);
            auto* owner = subAgent->getMessagingPool();
            auto* pooled = pooledOf(*owner, message->toNativeAttachment(*owner));
            // The collector reads both names as UTF-8: a queue name that leaves bytes above
            // 0x7F is sent with their high bits cleared, and its method exits by exception.
            util::String queue(untilNul(protocol::osr::StringConv::toAscii(messaging->getQueueName())).c_str());
            if (!isSevenBitClean(queue.c_str())) {
                log(WARNING, "%s Message queue name conversion failed.",
                    messageContext(space, message, context).c_str());
                // Clearing the top bit turns 0xE9 into 0x69, for instance, so the name is altered
                // but valid UTF-8. The flag set next reaches exitMethod through the frame and
                // makes it choose the exit by exception.
                protocol::osr::StringConv::clearHighBits(queue);
                context->setHasAttachment();
            }
            trace();
            if (pooled == nullptr) break;
            pooled->setText(0, queue.c_str());
            pooled->setText(1, untilNul(protocol::osr::StringConv::toAscii(messaging->getQueueManagerName())).c_str());
            context->getAttachmentList(pooled, owner);
            break;
        }
        // Accepted without effect, so that this known id does not fall into the error branch at
        // the end.
        case oc::JDBCNodeOSRAttachment::ATTACHMENT_ID:
            break;
        case oc::SqlNodeOSRAttachment::ATTACHMENT_ID: {
            trace();
            auto* owner = subAgent->getSqlPool();
            // The statement converted from the address space's character set, then masked.
            const auto* sql = static_cast<const oc::SqlNodeOSRAttachment*>(message);
            auto* pooled = pooledOf(*owner, sql->toSqlAttachment(*owner, ccsidOf(space)));
            if (pooled == nullptr) break;
            context->getAttachmentList(pooled, owner);
            break;
        }
        case oc::ConnectionPoolNodeOSRAttachment::ATTACHMENT_ID:
            // Under DB2 rollup the single calls produce no events of their own, so no attachment
            // is collected for them. The message is still traced.
            if (!context->isDb2Rollup()) add(subAgent->getConnectionPoolPool());
            trace();
            break;
        case oc::CicsTranNodeOSRAttachment::ATTACHMENT_ID: {
            const auto* transaction = static_cast<const oc::CicsTranNodeOSRAttachment*>(message);
            model::CicsAddressSpace* region = model::cicsOf(space);
            const std::string& code = transaction->getTranCode();
            // Set before the region is checked, so the context learns its transaction code even
            // where there is no CICS region to supply an attachment.
            context->setTransactionId(code.data(), static_cast<uint32_t>(code.size()), ccsidOf(space));
            if (isDebugChainlet()) {
                log(INFO, "nxi.%s, sysId=%s", message->toString().c_str(),
                    protocol::osr::StringConv::toAscii(space->getSysId()).c_str());
            }
            if (region == nullptr) break;
            auto* owner = region->getCicsPool();
            auto* pooled = pooledOf(*owner, message->toNativeAttachment(*owner));
            if (pooled == nullptr) break;
            // The collector reads both texts as UTF-8: the region's system id and the code, converted.
            pooled->setSystemId(protocol::osr::StringConv::toAscii(space->getSysId()));
            pooled->setTranCode(protocol::osr::StringConv::toAscii(pooled->getTranCode()));
            context->getAttachmentList(pooled, owner);
            break;
        }
        case oc::StaticSqlNodeOSRAttachment::ATTACHMENT_ID: {
            const auto* sql = static_cast<const oc::StaticSqlNodeOSRAttachment*>(message);
            agent::SQLNodeAttachment* pooled = nullptr;
            // With rollup on, no attachment is taken from the pool and pooled stays null.
            // addStaticSqlArguments is called either way, so the statement still reaches the
            // context.
            if (!context->isDb2Rollup()) {
                auto* owner = subAgent->getStaticSqlPool();
                pooled = pooledOf(*owner, message->toNativeAttachment(*owner));
            }
            // A ccsid of 0 means that the message names none, and the address space's own is used.
            const uint16_t ccsid = sql->getCcsid() != 0 ? sql->getCcsid() : ccsidOf(space);
            addStaticSqlArguments(context, *sql, pooled, ccsid);
            if (isDebugChainlet()) {
                std::string name;
                // The statement's verb under the id its built-in transformation is registered with.
                getMethodName(space, sql->getSqlVerb() | SQL_STATEMENT_IDS, name);
                log(INFO, "nxi.%s transformed to %s", message->toString().c_str(), name.c_str());
            }
            break;
        }
        default:
            log(SEVERE, "Invalid attachment id. Message: %s", messageContext(space, message, context).c_str());
            break;
    }
}

// --- links --------------------------------------------------------------------------------------

void Message43Handler::handleInsertLinkMessage(model::AddressSpace* space, context::CicsContext* context,
                                               oc::InsertLinkMessage* message) {
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "an insert link message");
        return;
    }
    if (isDataCollectorGuarded(space, message, context)) return;
    if (message == nullptr) return;
    // The tag is checked before a chainlet is requested, so a message without one leaves the
    // context as it was.
    const std::string* tag = getTag(space, message, context);
    if (tag == nullptr) return;
    agent::Chainlet* chainlet = takeChainlet(space, context, message);
    if (chainlet == nullptr) {
        log(SEVERE, "Error on creating new Chainlet link");
        return;
    }
    std::string storage;
    std::unique_ptr<agent::LinkId> link = makeLinkId(*tag, message->getTag(), storage);
    // A text tag that does not parse is reported as dropped, and no link is inserted.
    if (link == nullptr) return reportDropped(space, context, message, MALFORMED_TAG);
    context->setSensorId(message->getTag().sensorId);
    const bool async = (message->getTag().flags & oc::TagData::ASYNCHRONOUS) != 0;
    if (isDebugTagging()) {
        if (!link->isTag()) {
            // A custom tag is arbitrary bytes and is shown in hex. A standard tag is printed with
            // its explicit length, so it needs no terminating NUL.
            log(INFO, "nxi.Insert Linked Path: tag_id=%d, msgTag=%s, threadName=%s, customTag=%s", chainlet->getTagId(),
                message->getTag().toString().c_str(), context->getContextPath().c_str(),
                hexText(link->getData(), static_cast<size_t>(link->getLength())).c_str());
        } else {
            log(INFO, "nxi.Insert Linked Path: tag_id=%d, msgTag=%s, threadName=%s, standardTag=[%*.*s], parentTag=%s",
                chainlet->getTagId(), message->getTag().toString().c_str(), context->getContextPath().c_str(),
                link->getLength(), link->getLength(), static_cast<const char*>(link->getData()),
                chainlet->getTagString().c_str());
        }
    }
    // The link still points into storage, which has to live until this call is done.
    chainlet->insertLink(async, message->getTag().sensorId, link.get(),
                         space->convertTickCount(clientTicks(message->getTimeStamp())));
}

void Message43Handler::handleStartLinkedPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                                    oc::StartLinkedPathMessage* message) {
    if (context == nullptr) context = model::contextOf(*message);
    // Without a context the chainlet stays null. startLinkedPath handles that case, so a missing
    // tag is still reported before the start is given up.
    agent::Chainlet* chainlet = context != nullptr ? takeChainlet(space, context, message) : nullptr;
    startLinkedPath(chainlet, space, context, message);
}

void Message43Handler::startLinkedPath(agent::Chainlet* chainlet, model::AddressSpace* space,
                                       context::CicsContext* context, oc::StartLinkedPathMessage* message) {
    if (isDataCollectorGuarded(space, message, context)) return;
    if (message == nullptr || agent_ == nullptr) return;
    const std::string* tag = getTag(space, message, context);
    if (tag == nullptr) return;
    if (chainlet == nullptr || context == nullptr) {
        if (isDebugTagging()) log(INFO, "nxi.Start Linked Path:: %s", "path not started");
        return;
    }
    std::string storage;
    std::unique_ptr<agent::LinkId> link = makeLinkId(*tag, message->getTag(), storage);
    if (link == nullptr) return reportDropped(space, context, message, MALFORMED_TAG);
    const std::string technology = space->getTechnologyName();
    // The technology name stands in as transaction id at the start of the path. A CICS attachment
    // handled later overwrites it with the real code.
    context->setTransactionId(technology.data(), static_cast<uint32_t>(technology.size()), AGENT_CCSID);
    std::string threadName;
    const int32_t threadId = threadOf(space, message->getPathId(), threadName);
    const uint16_t pathCcsid = message->getCcsid() != 0 ? message->getCcsid() : ccsidOf(space);
    const std::string pathName = message->getPathName();
    const bool rootPath = (message->getTag().flags & oc::TagData::ROOT_PATH) != 0;
    const uint8_t sensorId = message->getTag().sensorId;
    context->setSensorId(sensorId);
    const int64_t tick = space->convertTickCount(clientTicks(message->getTimeStamp()));

    // A standard tag at depth 0 is unpacked to see which server issued it. If it stores server 7
    // and this agent belongs to server 9, a root path is started that names server 7 and the tag's
    // other ids. If both are 7, the ordinary linked start below is used. The length test keeps
    // fromBinary from reading a tag that is too short.
    if (link->isTag() && context->getMethodDepth() == 0 && link->getLength() >= agent::TraceTag::BINARY_SIZE) {
        agent::TraceTag foreign(nullptr, -1);
        if (foreign.fromBinary(link->getData(), true) &&
            foreign.getStoredServerId() != agent_->getAgent()->getServerId()) {
            chainlet->sendStartRootPath(tick, threadId, param(threadName, AGENT_CCSID), param(pathName, pathCcsid),
                                        sensorId, foreign.getStoredServerId(), foreign.getAgentId(), foreign.getTagId(),
                                        foreign.getSequenceNumber());
            // Tells handleEnterMessage that the root path has been announced, so that the first
            // enter does not start another one.
            context->setPathStart(true);
            return;
        }
    }
    const util::StringParam pathText = param(pathName, pathCcsid);
    chainlet->startPath(threadId, param(threadName, AGENT_CCSID), &pathText, rootPath, sensorId, link.get(), tick);

    const std::string data = message->getTag().toString();
    // A length below zero is treated as 0, because the cast would otherwise turn -1 into a huge
    // size and hexText would run far past the data.
    const std::string custom = hexText(link->getData(), static_cast<size_t>(link->getLength() > 0 ? link->getLength() : 0));
    // The same line can go out twice under different names: the first pass follows the tagging
    // switch and the second the chainlet switch.
    for (int kit = 0; kit < 2; ++kit) {
        if (kit == 0 ? !isDebugTagging() : !isDebugChainlet()) continue;
        const char* name = kit == 0 ? "Start Linked Path" : "start_server_chainlet";
        if (link->isTag()) {
            log(INFO, "nxi.%s: tag_id=%d, msgTag=%s, threadName=%s, standardTag=[%*.*s], parentTag=%s", name,
                chainlet->getTagId(), data.c_str(), context->getContextPath().c_str(), link->getLength(),
                link->getLength(), static_cast<const char*>(link->getData()), chainlet->getTagString().c_str());
        } else {
            log(INFO, "nxi.%s: tag_id=%d, msgTag=%s, threadName=%s, customTag=%s", name, chainlet->getTagId(),
                data.c_str(), context->getContextPath().c_str(), custom.c_str());
        }
    }
}

// --- internal log -------------------------------------------------------------------------------

void Message43Handler::handleInternalLogMessage(model::AddressSpace* space, context::CicsContext* context,
                                                oc::InternalLogMessage* message) {
    if (message == nullptr || agent_ == nullptr) return;
    int32_t level = message->getLogLevel();
    const std::string id = messageId(message->getMessageId(), level);
    agent::Agent* agent = agent_->getAgent();
    // The collector is the one the address space is attached to, or the space itself when it is a
    // data collector. It stays null if neither applies, and the code below allows for that.
    model::OsrAddressSpace* collector = space != nullptr ? space->getDataCollector() : nullptr;
    if (collector == nullptr && space != nullptr && space->isDataCollector()) {
        collector = model::osrOf(space);
    }
    // While the agent is inactive this message is held back once isWarned knows its key. The key
    // joins host name and address space number, as in "SYSA.42", so the same message from another
    // address space is still logged.
    if (id.compare(0, 8, "ZQVP017S") == 0 && !agent->isActive() && collector != nullptr) {
        char key[320];
        std::snprintf(key, sizeof key, "%s.%i", collector->getHostName().c_str(),
                      static_cast<int16_t>(message->getAsid()));
        if (isWarned(key)) return;
    }
    // Both ids have to match exactly here, unlike the tests by prefix nearby. They are dropped
    // only when the debug flag is on.
    if (agent_->isDebugFlag("debugZosDisableNodeLimitMessagesNative") && (id == "ZQVC010I" || id == "ZQVL001I")) {
        return;
    }
    const std::string text = untilNul(protocol::osr::StringConv::toAscii(message->getMessage()));
    std::string prefix;
    // A known address space describes itself, and the transaction and context path are added
    // unless it is a data collector. Otherwise only the number from the message is available,
    // giving a line such as "ASID[42], smfID[SYSA] - ZQVC010I - text."
    if (space != nullptr && space->getAsid() != 0) {
        prefix = space->toString();
        if (!space->isDataCollector() && context != nullptr) {
            // Messages whose id starts with ZQVP show the fixed name QVAX in place of the
            // context's transaction id.
            const std::string transaction = id.compare(0, 4, "ZQVP") == 0 ? "QVAX" : context->getTransactionId();
            if (!transaction.empty()) prefix += " Transaction[" + transaction + "]";
            prefix += " contextPath[" + context->getContextPath() + "]";
        }
    } else {
        char asid[32];
        std::snprintf(asid, sizeof asid, "ASID[%i]", static_cast<int16_t>(message->getAsid()));
        prefix = asid;
        // A sub-agent is shown with the SMF id of its collector, other spaces with their own.
        // Without an owner, or with an empty id, that part is left out.
        const model::AddressSpace* owner = space != nullptr && space->isSubAgent() ? collector : space;
        if (owner != nullptr && !owner->getSmfId().empty()) {
            prefix += ", smfID[" + untilNul(protocol::osr::StringConv::toAscii(owner->getSmfId())) + "]";
        }
    }
    log(level, "%s - %s - %s.", prefix.c_str(), id.c_str(), text.c_str());

    model::AbstractSubAgentAddressSpace* subAgent = subAgentOf(space);
    // An informational message can leave behind a context with no method on its stack. It is ended
    // here if it is not the current one and the id has one of the three prefixes and ends in I:
    // OSR0123I qualifies, OSR0123W does not. This comes after the log call because the prefix is
    // built from the context.
    if (context != nullptr && subAgent != nullptr && context->getMethodDepth() == 0 &&
        subAgent->getCurrentContext() != context && !id.empty() && id.back() == 'I' &&
        (id.compare(0, 3, "OSR") == 0 || id.compare(0, 4, "ZQVN") == 0 || id.compare(0, 4, "ZQVP") == 0)) {
        agent_->getHost()->endCorruptContext(subAgent, context, false);
    }
}

}  // namespace zagent::handler
