/*
 * Takes messages decoded from the address spaces and handles them on the calling thread under one
 * mutex, or queues them on their address space for a handler thread. Handling runs in a fixed
 * order: validate the message, find its address space, choose the handler, locate the context,
 * check the sequence number, call the handler's operation, count. A step that refuses the message
 * ends the run and is counted as a refusal. The context carries the state between messages: the
 * expected sequence number, which each accepted sequenced message moves on, and a corrupt mark,
 * which a gap in the numbers sets. The pending count ties the queueing side to stop and drain,
 * which wait for it to reach zero.
 */
#include "technology/zagent/processor/ZEventProcessor.h"

#include <apr_time.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "agent/Chainlet.h"
#include "agent/LinkId.h"
#include "technology/zagent/base/CommandMessage.h"
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/LogMessageThrottler.h"

namespace zagent::processor {

namespace {

using util::Log;

// Turns the throttler's window, held in microseconds, into the minutes of the log texts:
// 300,000,000 / 60,000,000 gives 5.
constexpr int64_t MICROS_PER_MINUTE = 60LL * 1000 * 1000;

using protocol::osr::communication::EventId;
using model::AddressSpace;

// The context key of a path message: its path id, and for a CICS region the sub-agent id.
struct ContextKey {
    // Zero-filled; findContext copies the message's path id in only after checking that it has a
    // byte other than zero.
    uint8_t pathId[Message::PATH_ID_SIZE] = {};
    // Stays 0 for a subsystem type other than 1, and findContext stores it in the context in
    // either case.
    int32_t subAgentId = 0;
    // Decides only whether the sub-agent id is printed; the context look-up itself goes by path id
    // and sequence number.
    bool hasSubAgentId = false;
};

bool isStart(uint16_t id) { return id == EventId::StartPath || id == EventId::StartLinkedPath; }

// A path id of zero bytes only means that the message belongs to no path: findContext then answers
// with a null context, which is not a refusal.
bool hasPathIdBytes(const Message& message) {
    const uint8_t* id = message.getPathId();
    for (size_t i = 0; i < Message::PATH_ID_SIZE; ++i) {
        if (id[i] != 0) return true;
    }
    return false;
}

// The key as log text, high half of each byte first: 0x3F gives 3 from the shift and 15 from the
// mask, so "3F". A sub-agent id of 7 adds ":7" at the end.
std::string hexKey(const ContextKey& key) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t byte : key.pathId) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 15]);
    }
    if (key.hasSubAgentId) out += ":" + std::to_string(key.subAgentId);
    return out;
}

// After an enter (result: the handler's serial number, -1 for none, -2 when filtered): the
// context's captured values and attachments go, and a context left without use is given back.
void releaseUnusedContext(AddressSpace* space, context::CicsContext* context, int32_t result) {
    // A message without a path has no context, so there is nothing to clear or give back.
    if (context == nullptr) return;
    context->clearCapturedArguments();
    context->releaseAttachments();
    // Only -1 gives the context back. A filtered enter (-2) keeps it, as do a rollup and a method
    // depth above 0, where enclosing methods still need it. The captured values and attachments
    // are cleared first, while the context is still held here.
    if (result == -1 && !context->isDb2Rollup() && !context->isDliRollup() && context->getMethodDepth() == 0 &&
        space != nullptr) {
        space->releaseContext(context);
    }
}

// A message of an address space that would have reached the collector: while none is connected
// it is dropped and counted; the others (inits, pings, clock and control messages) are handled,
// so that the address spaces stay known.
bool isForTheCollector(base::ZEventType* event) {
    // A command that is not a message, and a message with address space id 0, both answer false,
    // so neither is dropped for want of a collector.
    Message* message = protocol::osr::communication::asMessage(event);
    return message != nullptr && message->getAsid() != 0 && message->needsCollector();
}

// Does its own check, so a caller may pass whatever it drops: a ping dropped during termination is
// not added to the unsent count.
void countUnsent(AgentPort& agent, base::ZEventType* event) {
    if (isForTheCollector(event)) agent.countUnsentMessage(event->getType());
}

// A handled message or attachment in the address space's counters and its channel statistics.
void countIn(AddressSpace& space, uint16_t id, bool attachment) {
    // Attachment types and event ids are counted separately; the flag tells which of the two id
    // stands for, and the channel statistics need it for the same reason.
    if (attachment) {
        space.countAttachment(id);
    } else {
        space.countEvent(id);
    }
    space.countChannel(id, attachment);
}

// The link of a linked path or an insert link for the chainlet filter: null without a tag (the
// handler reports that) or without bytes.
std::unique_ptr<agent::LinkId> linkOf(handler::MessageHandler& handler, context::CicsContext* context,
                                      protocol::osr::communication::PathIdMessage* message,
                                      const protocol::osr::communication::TagData& tagData) {
    // The two null answers need no handling by the caller beyond choosing NO_LINK. A link built
    // without bytes is freed here on return.
    const std::string* tag = message->getTagData();
    if (tag == nullptr || tag->empty()) return nullptr;
    std::unique_ptr<agent::LinkId> link = handler.buildLinkId(model::spaceOf(*message), message, context, &tagData);
    if (link == nullptr || link->getLength() <= 0) return nullptr;
    return link;
}

// Stands in for a link that could not be built, so the filter gets a non-null link for a linked
// message and null only for the kinds that carry no link.
const agent::LinkId NO_LINK(nullptr, 0, false, false);

}  // namespace

// Activity counts from construction, so a processor that has had no event yet does not look idle
// since time zero.
ZEventProcessor::ZEventProcessor(ReaderPort* owner) : lastActivity_(apr_time_now()), owner_(owner) {}

// Ends the event's life: the caller must hold the last pointer to it. Null is harmless.
void ZEventProcessor::deleteEvent(base::ZEventType* event) { delete event; }

void ZEventProcessor::touch() { setLastActivity(apr_time_now()); }

// Hands a batch to a worker thread and answers whether it was taken. With a null thread the batch
// is left as it is and the messages stay the caller's; on the other ways out the batch is empty
// and its messages are no longer the caller's, even when the answer is false.
bool AgentEventProcessor::postMessages(void* thread, std::vector<base::CommandMessage*>& batch) {
    auto* worker = static_cast<handler::threading::HandlerWorkerThread*>(thread);
    if (worker == nullptr) return false;
    // While a frame is open for this processor the messages are only held in it, so true here
    // means taken over, not yet posted.
    if (auto* frame = handler::threading::FrameHandOver::openFor(this)) {
        frame->hold(worker, batch.begin(), batch.end());
        batch.clear();
        return true;
    }
    // Read before the move, since the vector's size afterwards says nothing about how many
    // messages went.
    const size_t count = batch.size();
    // The command owns the messages from here on; one that is refused takes them with it.
    const bool posted = handler::threading::FrameHandOver::post(worker, std::move(batch), this);
    // A moved-from vector has no defined content, so it is emptied explicitly; pointers left in it
    // could be freed a second time by the caller.
    batch.clear();
    if (!posted) {
        Log::logAt(service_ == nullptr ? nullptr : service_->getLog(), Log::WARNING,
                   "The handler thread refused %i messages; they are dropped.", static_cast<int>(count));
    }
    return posted;
}

// Counts the command in before handing out the counter, so there is no moment when a command holds
// it uncounted. The shared pointer keeps the counter alive for a command that outlasts this
// processor.
std::shared_ptr<base::CommandsInFlight> AgentEventProcessor::enterCommand() {
    commands_->enter();
    return commands_;
}

// Members are initialised in the order the class declares them, not the order of this list, so
// pool_ has to be declared ahead of mutex_, which is made from it. lastReap_ starts at now, which
// puts the first reap a full interval after construction.
AgentEventProcessor::AgentEventProcessor(AgentPort* service, uint32_t capacity, ReaderPort* owner)
    : ZEventProcessor(owner),
      pool_(static_cast<apr_pool_t*>(nullptr), "AgentEventProcessor_memoryPool"),
      service_(service),
      mutex_(pool_.getPool(), "zAgentMutex"),
      capacity_(capacity),
      lastReap_(apr_time_now()) {}

// A yes also restarts the interval, so ask only when ready to reap. The interval must be exceeded,
// not just reached: with a last reap at 1,000,000 and an interval of 500,000 the answer is no at
// 1,500,000 and yes at 1,500,001. Not synchronised itself; processEvent calls it under the mutex.
bool AgentEventProcessor::isReapDue(int64_t now) {
    if (now <= lastReap_ + reapInterval_) return false;
    lastReap_ = now;
    return true;
}

AgentInstrumentationEventProcessor::AgentInstrumentationEventProcessor(AgentPort* agent, uint32_t capacity,
                                                                       ReaderPort* owner)
    : AgentEventProcessor(agent, capacity, owner) {}

// Handles the event on the caller's thread. The mutex is held from the connection check to the end
// of the handler, so callers take turns and no sub-agent is reaped in the middle of a message. The
// event is not deleted here.
void AgentInstrumentationEventProcessor::processEvent(base::ZEventType* event) {
    if (!accepts(event)) return;
    addPending();
    util::AutoLock<util::Mutex> guard(&mutex_);
    AgentPort* agent = getAgent();
    if (agent == nullptr) return;
    if (!agent->isServerConnected() && isForTheCollector(event)) {
        countUnsent(*agent, event);
        return;
    }
    const int64_t now = apr_time_now();
    // Reaping rides on arriving events, at most once per interval, and comes before the event is
    // handled.
    if (isReapDue(now) && getOwner() != nullptr) {
        if (model::OsrAddressSpace* collector = getOwner()->getDataCollector()) {
            collector->reapSubAgents(now, getReapInterval());
        }
    }
    handleMessage(event);
}

// Handles one event under the mutex without the pending count, the early connection check or the
// reaping of processEvent. The connection is still checked, in validateMessage, because it can be
// lost while a message waits.
void AgentInstrumentationEventProcessor::handleEvent(base::ZEventType* event) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    handleMessage(event);
}

// Takes the handling mutex so that a dump does not run in the middle of a message. Carry on with
// the returned file rather than the one passed in; without a service the two are the same.
FILE* AgentInstrumentationEventProcessor::dumpBlock(FILE* file, const uint8_t* bytes, uint32_t length,
                                                    model::OsrAddressSpace* space) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    return getService() == nullptr ? file : getService()->dumpEvents(file, bytes, length, space);
}

// Reaps at once with the caller's time, without asking isReapDue and without moving lastReap_, so
// the next event may reap again.
void AgentInstrumentationEventProcessor::cleanUp(int64_t now) {
    util::AutoLock<util::Mutex> guard(&mutex_);
    if (getAgent() == nullptr || getOwner() == nullptr) return;
    if (model::OsrAddressSpace* collector = getOwner()->getDataCollector()) {
        collector->reapSubAgents(now, getReapInterval());
    }
}

// Answers 0 when the error with this id is to be suppressed, otherwise the length in microseconds
// of the quiet window that starts now. Callers test the value and print it in one go. The agent
// must not be null.
int64_t AgentInstrumentationEventProcessor::throttle(const char* id) {
    return getAgent()->getThrottler().shouldLog(util::String(id));
}

// Both callers hold the mutex already, so it must not be taken here. Acceptance is checked again
// because the processor may have been stopped while the message was queued.
void AgentInstrumentationEventProcessor::handleMessage(base::CommandMessage* command) {
    Message* message = protocol::osr::communication::asMessage(command);
    if (message == nullptr || getAgent() == nullptr) return;
    if (!accepts(message)) return;
    // One message's failure ends that message only. Steps done before the throw stay done: an
    // expected sequence number already moved on is not set back, and countEvent is skipped.
    try {
        handle(*message);
    } catch (const std::exception& error) {
        Log::logAt(getAgent()->getLog(), Log::SEVERE, "AgentInstrumentationEventProcessor::handleMessage: %s",
                   error.what());
    }
}

void AgentInstrumentationEventProcessor::handle(Message& message) {
    Log* log = getAgent()->getLog();
    Log::logAt(log, Log::FINEST, "AgentInstrumentationEventProcessor::processEvent[eventId=%s]",
               message.getEventName());
    if (!validateMessage(message)) return countRefused(message);
    // Two kinds of nothing: an empty optional refuses the message, while a null pointer inside it
    // lets the message go on without an address space. findContext answers the same way.
    const std::optional<AddressSpace*> found = findAddressSpace(message);
    if (!found) return countRefused(message);
    AddressSpace* space = *found;
    if (Log::isLoggable(log, Log::FINEST)) {
        Log::logAt(log, Log::FINEST,
                   "AgentInstrumentationEventProcessor::processEvent AddresssSpace[%p] About to handle the message[%s]",
                   static_cast<void*>(space), message.toString().c_str());
    }
    handler::MessageHandler* handler = findHandler(message, space);
    const std::optional<context::CicsContext*> located = findContext(message, space);
    if (!located) return countRefused(message);
    context::CicsContext* context = *located;
    // Must come before the sequence check, which overwrites the expected number this saves.
    noteEndPath(message, context);
    const std::optional<uint16_t> number = verifySequenceNumber(message, context, space);
    if (!number) return countRefused(message);
    // Without a handler the message is still checked and counted. Leaving earlier would keep the
    // expected number behind, and the next message of the path would be taken for a gap.
    if (handler != nullptr) dispatch(message, *handler, space, context);
    countEvent(message, context, space, *number);
}

// Every refusal is counted, but the log line goes through the throttler under a single id, which
// also supplies the text placed after "dropped".
void AgentInstrumentationEventProcessor::countRefused(Message& message) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    std::string folded;
    if (!getAgent()->getThrottler().passFolded(util::String("ZREFUSED"), folded)) return;
    Log::logAt(getAgent()->getLog(), Log::INFO, "Message[%s] dropped%s", message.toString().c_str(), folded.c_str());
}

// Decides whether the message may be handled at all. Loss of the connection and termination come
// first because only those drops are reported to the agent as unsent.
bool AgentInstrumentationEventProcessor::validateMessage(Message& message) {
    AgentPort* agent = getAgent();
    if (agent->isTerminating() || (!agent->isServerConnected() && isForTheCollector(&message))) {
        countUnsent(*agent, &message);
        return false;
    }
    // While the agent cannot send events, messages that need no collector still pass, so address
    // spaces can go on being initialised and kept alive.
    if (message.getAsid() != 0) return agent->canSendEvents() || !message.needsCollector();
    // Address space id 0 is accepted for an init alone; the warning about other messages is left
    // out for an agent that forwards log file requests.
    if (message.getType() == EventId::Init) return true;
    if (!agent->forwardsLogFileRequests()) {
        Log::logAt(agent->getLog(), Log::WARNING, "Zero is not a valid address space id.");
    }
    return false;
}

// Finds the address space a message is handled for, which need not be the one whose channel
// carried it. Null lets the message go on without one; an empty result refuses it.
std::optional<AddressSpace*> AgentInstrumentationEventProcessor::findAddressSpace(Message& message) {
    AgentPort* agent = getAgent();
    const int32_t id = message.getType();
    if (id == EventId::Init) {
        // An init comes before its address space is known, so the space is looked up by id in the
        // data collector: the owner's, or failing that the message's own space if it is a
        // collector. With neither, the init goes on with a null space.
        model::OsrAddressSpace* collector = getOwner() == nullptr ? nullptr : getOwner()->getDataCollector();
        if (collector == nullptr) collector = model::osrOf(model::spaceOf(message));
        return collector == nullptr ? nullptr : collector->getSubAgentAddressSpace(message.getAsid());
    }
    // A log-file list or request is the agent's own, whichever address space's channel carried it:
    // a relay's list on the channel of an 04.03 data collector would reach a handler that drops it.
    if (id == EventId::ListLogFiles || id == EventId::SendLogFile) return agent->getLoggerAddressSpace();
    if (AddressSpace* owning = model::spaceOf(message)) return owning;
    // A message without an owning space falls to the logger's address space, unless it comes from
    // a sub-agent: its path and numbering mean nothing elsewhere, so it is refused.
    if (!message.isSubAgentMessage()) return agent->getLoggerAddressSpace();
    if (const int64_t window = throttle("USS00008")) {
        Log::logAt(agent->getLog(), Log::SEVERE,
                   "The message does not contain a valid address space. Message=%s. Suppressing this error for "
                   "another %i minutes.",
                   message.toString().c_str(), static_cast<int>(window / MICROS_PER_MINUTE));
    }
    return std::nullopt;
}

// Chooses the handler in three steps: the one noted when the message was read, the one for the
// address space's protocol version, then the default. May return null, which handle allows for.
handler::MessageHandler* AgentInstrumentationEventProcessor::findHandler(Message& message, AddressSpace* space) {
    AgentPort* agent = getAgent();
    const bool init = message.getType() == EventId::Init;
    // The handler of the factory that read the message from its owning address space.
    const uint8_t row = message.getHandlerRow();
    // Rows count from 1 and 0 means none, so row 1 is entry 0 of the table. The ids must match
    // because findAddressSpace may have redirected the message: a log file list moved to the
    // logger's space must not use the handler of the channel it came on.
    if (!init && space != nullptr && row != 0 && row <= ROWS && space->getId() == message.getSpaceId()) {
        if (handler::MessageHandler* carried = rowHandlers_[row - 1].load(std::memory_order_acquire)) return carried;
    }
    // The factories are a look-up of the agent's: made only when needed.
    handler::MessageFactoryList* factories = nullptr;
    // Captures the list by reference so that a look-up made further down is used again here
    // instead of being repeated.
    auto defaultHandler = [agent, &factories] {
        if (factories == nullptr) factories = agent->getMessageFactories();
        handler::MessageFactory* defaultFactory = factories == nullptr ? nullptr : factories->getDefaultFactory();
        return defaultFactory == nullptr ? nullptr : defaultFactory->getHandler();
    };
    if (init || space == nullptr) return defaultHandler();
    factories = agent->getMessageFactories();
    handler::MessageFactory* factory =
        factories == nullptr ? nullptr : factories->factoryOfVersion(space->getProtocolVersion());
    // A space of unknown protocol version is reported but not refused; its messages go to the
    // default handler.
    if (factory == nullptr) {
        Log::logAt(agent->getLog(), Log::SEVERE, "Address Space[%s] does not have a message factory. Message=%s",
                   space->toString().c_str(), message.toString().c_str());
        return defaultHandler();
    }
    handler::MessageHandler* handler = factory->getHandler();
    if (handler == nullptr) {
        Log::logAt(agent->getLog(), Log::SEVERE,
                   "Address Space[%s] message factory does not have a handler. Message=%s", space->toString().c_str(),
                   message.toString().c_str());
        return defaultHandler();
    }
    return handler;
}

// Locates the context of the message's path. Null means that the message needs none and handling
// goes on; an empty result refuses it.
std::optional<context::CicsContext*> AgentInstrumentationEventProcessor::findContext(Message& message,
                                                                                       AddressSpace* space) {
    AgentPort* agent = getAgent();
    Log* log = agent->getLog();
    const uint16_t id = static_cast<uint16_t>(message.getType());
    if (space == nullptr) {
        if (id == EventId::Init) {
            Log::logAt(log, Log::FINER, "Message type[%s] for address space[%i] does not require a context.",
                       message.getEventName(), message.getAsid());
        }
        return nullptr;
    }
    if (!hasPathIdBytes(message)) return nullptr;
    ContextKey key;
    std::memcpy(key.pathId, message.getPathId(), sizeof key.pathId);
    // Subsystem type 1 is the CICS case, the one whose key includes the sub-agent id.
    if (space->getSubsystemType() == 1) {
        key.subAgentId = space->makeSubAgentId();
        key.hasSubAgentId = true;
    }
    // Messages of an unregistered space are refused, silently if the agent is not active or the
    // message is an internal log or control message.
    if (!space->isRegistered()) {
        if (agent->isActive() && id != EventId::InternalLog && id != EventId::Control) {
            if (const int64_t window = throttle("USS00005")) {
                Log::logAt(log, Log::WARNING,
                           "Trying to process a message[%s] for an unregistered address space[%i]. Suppressing this "
                           "warning for another %i minutes",
                           message.getEventName(), space->getAsid(), static_cast<int>(window / MICROS_PER_MINUTE));
            }
        }
        return std::nullopt;
    }
    // The look-up takes the first 8 bytes of the path id in the machine's own byte order. Copying
    // them avoids a misaligned read; PATH_ID_SIZE must not be below 8.
    uint64_t pathId = 0;
    std::memcpy(&pathId, key.pathId, sizeof pathId);
    context::CicsContext* context = space->getContext(pathId, message.getSequenceNumber());
    if (context == nullptr) {
        Log::logAt(log, Log::SEVERE, "Could not locate context[%s] for message[%s]", hexKey(key).c_str(),
                   message.toString().c_str());
        return std::nullopt;
    }
    if (context->isCorrupt()) {
        const bool start = isStart(id);
        // With an active path anything but a start resets the corrupt context; without one only a
        // start or an internal log does. An end path that arrives with no path active is therefore
        // refused and the context stays corrupt.
        const bool resets = context->isPathActive() ? !start : (start || id == EventId::InternalLog);
        if (!resets) return std::nullopt;
        // The corrupt transaction's path goes back to the agent before the context is reused.
        context->resetCorrupt(context->getHost());
        context->setLastActivity(apr_time_now());
    }
    if (Log::isLoggable(log, Log::FINER)) {
        Log::logAt(log, Log::FINER, "Created/located a context for address space[%i], context=%s, sysId=%s",
                   message.getAsid(), context->getContextPath().c_str(), space->getSysId().c_str());
    }
    context->setSubAgentId(key.subAgentId);
    return context;
}

// Keeps the number the path had reached for countEvent to compare with the next start. With 7
// expected when end path 7 arrives, 7 is saved here, and the sequence check then moves the
// expected number to 8.
void AgentInstrumentationEventProcessor::noteEndPath(Message& message, context::CicsContext* context) {
    if (message.getType() != EventId::EndPath || context == nullptr) return;
    context->setPreviousSequenceNumber(context->getExpectedSequenceNumber());
    if (getAgent()->isDebugSequenceNumbers()) {
        Log::logAt(getAgent()->getLog(), Log::INFO, "End path, prevSequenceNumber=%i",
                   context->getPreviousSequenceNumber());
    }
}

// Checks the message's number against the context and moves the expected number on. Returns the
// number to count with, or nothing when the message is refused. Messages that are unsequenced,
// told to ignore the number or without a context pass with the context unchanged.
std::optional<uint16_t> AgentInstrumentationEventProcessor::verifySequenceNumber(Message& message,
                                                                                 context::CicsContext* context,
                                                                                 AddressSpace* space) {
    const uint16_t number = message.getSequenceNumber();
    if (message.isIgnoreSequenceNumber() || context == nullptr || !message.isSequenced()) return number;
    AgentPort* agent = getAgent();
    Log* log = agent->getLog();
    const bool debug = agent->isDebugSequenceNumbers();
    const uint16_t id = static_cast<uint16_t>(message.getType());
    if (debug && space != nullptr) {
        Log::logAt(log, Log::INFO, "verifySequenceNumber(start[%i.%s) - context->seqNbr=%i, msgSeqNbr=%i event=%s",
                   message.getAsid(), context->getContextPath().c_str(), context->getExpectedSequenceNumber(), number,
                   message.getEventName());
    }
    // An init leaves the context's numbering alone and is counted with number 0.
    if (id == EventId::Init) return 0;
    if (context->isCorrupt()) {
        Log::logAt(log, Log::FINE,
                   "Sequence error in a previously corrupted transaction, addressSpace[%s] tranId[%s], task[%s].",
                   space == nullptr ? "" : space->toString().c_str(), context->getTransactionId().c_str(),
                   context->getContextPath().c_str());
        return std::nullopt;
    }
    if (space == nullptr || space->getState() == 0) {
        Log::logAt(log, Log::SEVERE, "Sequence check without a usable address space, message[%s] dropped.",
                   message.toString().c_str());
        return std::nullopt;
    }
    space->touch();
    if (debug) Log::logAt(log, Log::INFO, "About to do seq validation for addr space[%i].", space->getAsid());
    const bool active = context->isPathActive();
    // An active path can take anything but another start. Without one, a start or an internal log
    // is needed, or a number of 0 or 1, which marks the beginning of a sequence.
    const bool startable =
        active ? !isStart(id) : (isStart(id) || id == EventId::InternalLog || number == 0 || number == 1);
    if (startable) {
        const uint16_t expected = context->getExpectedSequenceNumber();
        // These kinds set the numbering instead of following it. With 5 expected, a ping numbered
        // 7 is accepted and makes 8 the next number; another message numbered 7 marks the context
        // corrupt and is refused, and the expected number stays 5.
        const bool resynchronises = id == EventId::Ping || id == EventId::Init || id == EventId::UnInit ||
                                    id == EventId::TestForSMO || id == EventId::StartPath ||
                                    id == EventId::StartLinkedPath || id == EventId::InternalLog ||
                                    id == EventId::BootstrapRequest;
        if (number != expected && !resynchronises) {
            context->setCorrupt(true);
            space->countSequenceError();
            if (const int64_t window = throttle("USS00004")) {
                Log::logAt(log, Log::WARNING,
                           "Sequence error parsing event[%s] in %s, tranId[%s], task[%s]. while parsing blocked "
                           "message[%i], expected sequence number=%i. Suppressing this warning for another %i minutes",
                           message.getEventName(), space->toString().c_str(), context->getTransactionId().c_str(),
                           context->getContextPath().c_str(), number, expected,
                           static_cast<int>(window / MICROS_PER_MINUTE));
            }
            return std::nullopt;
        }
        // The cast makes the number wrap: after 65535 the next expected is 0.
        context->setExpectedSequenceNumber(static_cast<uint16_t>(number + 1));
        if (debug) {
            Log::logAt(log, Log::INFO, "verifySequenceNumber(end  [%i.%s) - context->seqNbr=%i, msgSeqNbr=%i event=%s",
                       message.getAsid(), context->getContextPath().c_str(), context->getExpectedSequenceNumber(), number,
                       message.getEventName());
        }
        return number;
    }
    // A start while a path is still open means that its end was lost. The open path is ended
    // through its host so that it does not stay open, yet the start itself is still refused and
    // the context marked corrupt below.
    if (isStart(id) && context->getPath() != nullptr) {
        if (const int64_t window = throttle("USS00014")) {
            Log::logAt(log, Log::SEVERE,
                       "Forcing an endPath event: addressSpace[%s] tag_id=%d, transId=%s. Suppressing this error for "
                       "another %i minutes.",
                       space->toString().c_str(), context->getPath()->getTagId(), context->getContextPath().c_str(),
                       static_cast<int>(window / MICROS_PER_MINUTE));
        }
        context->getHost()->endPath(context->getPath());
    }
    if (const int64_t window = throttle("USS00013")) {
        Log::logAt(log, Log::SEVERE,
                   "Context was NOT startable for seqNumber=%i, event=%s in transaction, addressSpace[%s] task[%s]. "
                   "Suppressing this error for another %i minutes.",
                   number, message.getEventName(), space->toString().c_str(), context->getContextPath().c_str(),
                   static_cast<int>(window / MICROS_PER_MINUTE));
    }
    context->setCorrupt(true);
    return std::nullopt;
}

// The arguments a kind's handler operation takes (its row's Args), and the address space and the
// context its failure is reported with.
#define Z_CALL_NONE(typed) typed
#define Z_CALL_SPACE(typed) space, typed
#define Z_CALL_PATH(typed) space, context, typed
#define Z_FAILED_NONE nullptr, nullptr
#define Z_FAILED_SPACE space, nullptr
#define Z_FAILED_PATH space, context
// Pastes the row's Args into both the call and the failure report, so the two cannot disagree. The
// lambda uses handler, message, space and context by name, which ties the macro to functions that
// have all four, as dispatch does.
#define Z_GUARDED(Kind, Args, typed)                 \
    handler::guarded(handler, Z_FAILED_##Args, message, \
                     [&] { return handler.handle##Kind##Message(Z_CALL_##Args(typed)); })
// One case per kind of MessageKinds.def with a handler: the message handed over typed as its
// row's class (the factory made it by its event id), along its row's road.
#define Z_ROAD_PLAIN(call, typed) call;
// The filter is asked first. A message it holds back skips the operation but still leaves the
// switch normally, so it counts as handled.
#define Z_ROAD_FILTERED(call, typed) \
    if (agent->passesChainletFilter(message, nullptr)) call;
// The braces keep the link alive through the filter call and free it when the case ends.
#define Z_ROAD_LINKED(call, typed)                                                    \
    {                                                                                 \
        const std::unique_ptr<agent::LinkId> link = linkOf(handler, context, typed, typed->getTag()); \
        if (agent->passesChainletFilter(message, link != nullptr ? link.get() : &NO_LINK)) call; \
    }
// The handler runs while the argument is evaluated, so the context is cleaned up after it. The -2
// of a filtered message still clears the captured values but keeps the context.
#define Z_ROAD_ENTERED(call, typed) \
    releaseUnusedContext(space, context, agent->passesChainletFilter(message, nullptr) ? call : -2);
#define Z_ROAD_UNHANDLED(call, typed)

// The cast is unchecked: a row that names a class other than the one the factory builds for that
// id would read the message as the wrong type.
#define Z_CASE(Kind, Id, Class, Args, Road)                                             \
    case Id: {                                                                          \
        auto* typed = static_cast<protocol::osr::communication::Class*>(&message);      \
        Z_ROAD_##Road(Z_GUARDED(Kind, Args, typed), typed) break;                       \
    }

// Calls the handler operation for the message's kind through a switch generated from the table of
// kinds. An id without a case is logged and not added to the handled count, though countEvent
// still counts it.
void AgentInstrumentationEventProcessor::dispatch(Message& message, handler::MessageHandler& handler,
                                                  AddressSpace* space, context::CicsContext* context) {
    AgentPort* agent = getAgent();
    switch (message.getType()) {
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, Made, Args, Result, Road) \
    Z_IF_HANDLED_##Road(Z_CASE(Kind, Id, Class, Args, Road))
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
        default:
            Log::logAt(agent->getLog(), Log::WARNING, "Unsupported event detected: %s", message.toString().c_str());
            return;
    }
    handled_.fetch_add(1, std::memory_order_relaxed);
}

void AgentInstrumentationEventProcessor::countEvent(Message& message, context::CicsContext* context,
                                                    AddressSpace* space, uint16_t number) {
    const uint16_t id = static_cast<uint16_t>(message.getType());
    // An attachment message is counted twice on purpose: here under its attachment type, and below
    // as an event.
    if (id == EventId::Attachment && space != nullptr) {
        countIn(*space, static_cast<protocol::osr::communication::AttachmentMessage&>(message).getAttachmentType(), true);
    }
    // A start numbered just before the saved end-of-path number sets the expected number back to
    // it: with 7 saved, start 6 gives 6 + 1 = 7. This matters when the sequence check was skipped,
    // since otherwise it has already set 7.
    if (isStart(id) && context != nullptr &&
        static_cast<uint16_t>(number + 1) == context->getPreviousSequenceNumber()) {
        context->setExpectedSequenceNumber(context->getPreviousSequenceNumber());
        if (getAgent()->isDebugSequenceNumbers()) {
            Log::logAt(getAgent()->getLog(), Log::INFO, "Start path, setting seq number: %i",
                       context->getExpectedSequenceNumber());
        }
    }
    if (space != nullptr) countIn(*space, id, false);
}

AgentInstrumentationThreadedEventProcessor::AgentInstrumentationThreadedEventProcessor(AgentPort* agent,
                                                                                       uint32_t capacity,
                                                                                       ReaderPort* owner)
    : AgentInstrumentationEventProcessor(agent, capacity, owner) {}

// Queues the message on its address space and takes over its ownership: one that cannot be queued
// is deleted here, so the caller must not touch the event afterwards. A null space is the sign for
// not queued.
void AgentInstrumentationThreadedEventProcessor::processEvent(base::ZEventType* event) {
    Message* message = protocol::osr::communication::asMessage(event);
    AgentPort* agent = getAgent();
    AddressSpace* space = nullptr;
    if (message != nullptr && accepts(event) && agent != nullptr) {
        // Checked before queueing so that messages for an absent collector do not fill the queues.
        if (!agent->isServerConnected() && isForTheCollector(event)) {
            countUnsent(*agent, event);
        } else if ((space = model::spaceOf(*message)) == nullptr) {
            Log::logAt(agent->getLog(), Log::SEVERE, "Event is not queued, since there is no owning address space.");
        }
    }
    if (space == nullptr) {
        // Nobody else holds a message that is not queued.
        dropped_.fetch_add(1, std::memory_order_relaxed);
        delete event;
        return;
    }
    // Counted before the hand-over, because a worker may be done with the message before
    // takePendingMessages returns.
    addPending();
    space->countPush();
    // Read now because the message may already be gone once it has been handed over.
    const bool dispatch = !message->hasPathId();
    // On false the message is still this method's, so it is deleted and its pending count taken
    // back; otherwise stop would wait for a message that no longer exists.
    if (!space->takePendingMessages(message, this)) {
        Log::logAt(space->getLog(), Log::WARNING, "AddressSpace[%s] has no handler thread: message[%s] dropped",
                   space->toString().c_str(), message->getEventName());
        delete message;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        removePending();
    }
    // A message without a path id has the space's pending messages dispatched at once; one with a
    // path id does not ask for that here.
    if (dispatch) space->dispatchPendingMessages(this);
}

// Waits for the queued messages without closing the processor, looking every 2 ms. Gives up at the
// deadline, when the agent stops running or when stop is called. New events may arrive meanwhile,
// so the answer holds only for the moment it is given.
bool AgentInstrumentationThreadedEventProcessor::drain() {
    AgentPort* agent = getAgent();
    const apr_time_t deadline = apr_time_now() + FLUSH_WAIT;
    while (getPendingCount() > 0 && agent != nullptr && agent->isRunning() && accepting_.load() &&
           apr_time_now() < deadline) {
        apr_sleep(2000);
    }
    return getPendingCount() == 0;
}

void AgentInstrumentationThreadedEventProcessor::stop() {
    // Comes before any waiting: while events were still accepted the pending count might never
    // reach zero.
    accepting_.store(false, std::memory_order_release);
    AgentPort* agent = getAgent();
    if (agent == nullptr) return;
    // The worker threads still hold this processor while they take its queued messages (no
    // longer accepted, they are only counted off), so its owner may delete it only when none
    // is pending: waited for, within a bound, also while the agent shuts down.
    if (!agent->isRunning()) {
        // The agent is going down, so the shorter-named bound for shutdown applies and nothing is
        // logged.
        const apr_time_t deadline = apr_time_now() + SHUTDOWN_FLUSH_WAIT;
        while (getPendingCount() > 0 && apr_time_now() < deadline) apr_sleep(1000);
        return;
    }
    Log::logAt(agent->getLog(), Log::INFO, "Flushing pending events[%i] from the processor.", getPendingCount());
    const apr_time_t deadline = apr_time_now() + FLUSH_WAIT;
    while (getPendingCount() > 0 && agent->isRunning() && apr_time_now() < deadline) apr_sleep(5000);
    // The wait also ends on the deadline or when the agent stops, so a return from stop does not
    // prove that the queue is empty; the pending count does.
    if (getPendingCount() > 0) {
        Log::logAt(agent->getLog(), Log::SEVERE, "%i pending events were not flushed from the processor.",
                   getPendingCount());
        return;
    }
    Log::logAt(agent->getLog(), Log::INFO, "All pending events have been flushed from the processor.");
}

}  // namespace zagent::processor
