/*
 * Turns calls about one traced path into event records and hands them to the agent's event sender,
 * filling them from the trace tag, the sub-agent id and the caller's values. A path runs from
 * sendStartRootPath or startPath, which set up the tag, through method, exception and link events
 * to endPath, which resets it. The tag is the shared state: it supplies the path's id and sequence
 * numbers, and a refused start marks it, so that the methods asking canSend then send nothing. The
 * replay methods are a second route that sends finished records and leaves the tag alone.
 */
#include "agent/Chainlet.h"

#include <cstring>

#include "agent/Agent.h"
#include "agent/CapturedArgument.h"
#include "agent/LinkId.h"
#include "agent/TraceTag.h"
#include "agent/communication/EventSender.h"
#include "util/TimeProvider.h"

namespace agent {

namespace ev = communication::event;

// The tag is built from the parameters, not from agent_ and subAgentId_: tag_ is declared first,
// so those members are not yet set when its initializer runs.
Chainlet::Chainlet(Agent* agent, const ChainletId* key, int32_t subAgentId)
    : tag_(new TraceTag(agent, subAgentId)), agent_(agent), key_(key), subAgentId_(subAgentId) {}

Chainlet::~Chainlet() { delete tag_; }

void Chainlet::resetTag() { tag_->reset(); }

int32_t Chainlet::getTagId() const { return tag_ != nullptr ? tag_->getTagId() : -1; }

bool Chainlet::isStarted() const { return tag_ != nullptr && tag_->isStarted(); }

bool Chainlet::isDropped() const { return tag_ == nullptr || tag_->isAsyncLink(); }

bool Chainlet::canSend() const { return agent_->canSendEvents() && isStarted() && !isDropped(); }

// The -1 is meant to be handed on: enterMethod given -1 sends nothing and returns -1, and
// exitMethod given that -1 does nothing either, so a caller needs no check of its own between
// them.
int32_t Chainlet::nextSerialNumber() const { return agent_->isCapturing() ? agent_->nextSerialNumber() : -1; }

int64_t Chainlet::now(int64_t timestamp) const { return timestamp != 0 ? timestamp : agent_->getTimestamp(); }

// Unlike now(), this can still end in 0: without a time provider the event carries 0 as its CPU
// time.
int64_t Chainlet::cpuNow(int64_t cpuTime) const {
    if (cpuTime != 0) return cpuTime;
    util::TimeProvider* time = agent_->getTimeProvider();
    return time != nullptr ? time->getThreadCpuTime() : 0;
}

int32_t Chainlet::keyAgentId() const { return key_ != nullptr ? key_->getAgentId() : -1; }

// The length has to be checked here, because fromBinary gets only the pointer and cannot tell
// where the link's bytes end.
bool Chainlet::readBinaryLink(const LinkId& link, TraceTag& tag) {
    // The tag reader takes 30 bytes once the first two announce them.
    if (link.getData() == nullptr || link.getLength() < TraceTag::BINARY_SIZE) return false;
    return tag.fromBinary(link.getData(), true);
}

int32_t Chainlet::sendStartRootPath(int64_t timestamp, int32_t threadId, const util::StringParam& nameText,
                                    const util::StringParam& tagInfo, uint8_t kind, int32_t cross1, int32_t cross2,
                                    int32_t cross3, int32_t cross4) {
    // Checked before a serial number is drawn, so an agent that cannot send neither uses one up
    // nor has the tag changed.
    if (!agent_->canSendEvents()) return -2;
    communication::EventSender* sender = agent_->getEventSender();
    const int32_t serial = agent_->nextSerialNumber();
    // This starts the tag and must come before the record is filled, which reads the tag id from
    // it. The key may ask for a particular id; -1 leaves the choice to the tag.
    tag_->setSerialNumber(serial, keyAgentId());
    ev::StartRootPathArguments arguments;
    arguments.subAgentId = subAgentId_;
    arguments.kind = kind;
    arguments.tagId = tag_->getTagId();
    arguments.value = threadId;
    arguments.tagInfo = tagInfo;
    arguments.text = nameText;
    arguments.tickCount = now(timestamp);
    arguments.cross[0] = cross1;
    arguments.cross[1] = cross2;
    arguments.cross[2] = cross3;
    arguments.cross[3] = cross4;
    if (sender == nullptr || !sender->send(arguments)) {
        // The tag is already started at this point, so it is marked dropped instead. Otherwise
        // isStarted would let later method events out for a path whose start event never went out.
        tag_->setLinkKind(true);
        return -2;
    }
    return serial;
}

int32_t Chainlet::startRootPath(int32_t threadId, const util::StringParam& nameText, const util::StringParam& tagInfo,
                                uint8_t kind, int64_t timestamp) {
    return sendStartRootPath(timestamp, threadId, nameText, tagInfo, kind, -1, -1, -1, -1);
}

void Chainlet::startPathWithText(int32_t threadId, const util::StringParam& text, const util::StringParam* pathText,
                                 bool linked, uint8_t kind, const LinkId* link, int64_t timestamp) {
    // A null parameter, a null text pointer and a length of 0 all count as no path text, and the
    // event then carries text.
    const bool hasPath = pathText != nullptr && pathText->text != nullptr && pathText->length > 0;
    startPath(threadId, hasPath ? *pathText : text, nullptr, linked, kind, link, timestamp);
}

// Sets up the tag from the link, sends one of two start events filled from that tag, and then
// clears the link state the event has used. Without a link the tag is used as it stands, so its
// ids must already be right when this is called.
void Chainlet::startPath(int32_t threadId, const util::StringParam& text, const util::StringParam*, bool linked,
                         uint8_t kind, const LinkId* link, int64_t timestamp) {
    if (!agent_->canSendEvents()) return;
    const int32_t agentId = keyAgentId();
    if (link != nullptr && link->isTag()) {
        TraceTag linkTag(agent_, -1);
        // Checked on a temporary tag, so a link that is too short, comes from a dropped path or
        // holds no tag leaves this chainlet's tag unchanged, and no start event goes out.
        if (!readBinaryLink(*link, linkTag) || linkTag.isAsyncLink() || !linkTag.hasTag()) return;
        tag_->copyFrom(linkTag, agentId);
    } else if (link != nullptr) {
        tag_->continueFromCustomTag(link->getData(), link->getLength(), agentId);
        // Only the linked branch below sends the custom tag, so a custom link takes that branch
        // whatever the caller passed.
        linked = true;
    }
    communication::EventSender* sender = agent_->getEventSender();
    bool sent = false;
    // Takes the base record, so both events get the common fields from one place. It reads the
    // previous and root ids from the tag and so has to run after the link was taken over and
    // before the link ids are replaced below.
    auto fill = [&](ev::StartPathArguments& arguments) {
        arguments.subAgentId = subAgentId_;
        arguments.tagId = tag_->getTagId();
        arguments.prevAgentId = tag_->getLinkField1();
        arguments.prevTagId = tag_->getLinkField2();
        arguments.prevTagHopCount = tag_->getLinkField3();
        arguments.rootAgentId = tag_->getTagField5();
        arguments.rootTagId = tag_->getTagField6();
        arguments.originCode = kind;
        arguments.threadId = threadId;
        arguments.text = text;
        arguments.tickCount = now(timestamp);
    };
    if (linked) {
        ev::StartLinkedRootPathArguments arguments;
        fill(arguments);
        arguments.customTag = tag_->getCustomTag();
        arguments.customTagLength = static_cast<int32_t>(tag_->getCustomTagLength());
        sent = sender != nullptr && sender->send(arguments);
        // Done after the send, because the event reports the custom tag and the previous ids as
        // the tag held them. From here on the tag names itself as its link, and the custom tag is
        // not sent a second time.
        tag_->setCustomTag(nullptr, 0);
        tag_->setLinkIds(tag_->getAgentId(), tag_->getTagId());
    } else {
        ev::StartPathArguments arguments;
        fill(arguments);
        sent = sender != nullptr && sender->send(arguments);
    }
    tag_->setLinkType(0);
    // No sender and a refused event are treated alike: the path counts as dropped until endPath
    // resets the tag.
    if (!sent) tag_->setLinkKind(true);
}

void Chainlet::endPath() {
    if (!isStarted()) return;
    communication::EventSender* sender = agent_->getEventSender();
    // A dropped path gets no end event, since its start was refused. The reset below still happens
    // and clears the mark, so the chainlet can be used for another path.
    if (!isDropped() && sender != nullptr) {
        ev::EndPathArguments arguments;
        arguments.subAgentId = subAgentId_;
        arguments.tagId = tag_->getTagId();
        arguments.skippedEvents = tag_->getCount();
        arguments.flags = 0;
        sender->send(arguments);
    }
    tag_->reset();
}

// Sends the entry under the serial the caller drew beforehand, usually from nextSerialNumber. The
// returned value is what the matching exit call needs, because both events are joined by their
// serialNo.
int32_t Chainlet::enterMethod(int32_t methodId, int32_t serial, const Attachments* extra, const Arguments* arguments,
                              int64_t timestamp, int64_t cpuTime) {
    if (serial < 0 || !canSend()) return -1;
    communication::EventSender* sender = agent_->getEventSender();
    ev::MethodEntryArguments entry;
    entry.subAgentId = subAgentId_;
    entry.methodId = methodId;
    entry.serialNo = serial;
    entry.tickCount = now(timestamp);
    entry.cpuTime = cpuNow(cpuTime);
    entry.arguments = arguments;
    // One bit per argument; a list longer than the mask has bits is sent without values.
    const uint64_t count = arguments != nullptr ? arguments->size() : 0;
    // Three arguments give (1 << 3) - 1 = 7, and an empty or null list gives 0. From 32 arguments
    // on, all 32 bits are set; the cut-off also keeps the shift below the 64 bits where it would
    // be undefined.
    entry.argumentsBitSet = count >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((uint64_t{1} << count) - 1);
    entry.tagId = tag_->getTagId();
    entry.tagHopCount = tag_->nextSequenceNumber();
    entry.attachments = extra;
    // The sequence number was drawn before this, so a refused entry leaves a gap in the path's
    // numbers.
    return sender != nullptr && sender->send(entry) ? serial : -1;
}

void Chainlet::exitMethod(int32_t methodId, const Attachments* extra, const CapturedArgument* returnValue,
                          int64_t timestamp, int64_t cpuTime) {
    if (methodId < 0 || !canSend()) return;
    communication::EventSender* sender = agent_->getEventSender();
    ev::MethodExitArguments exit;
    exit.subAgentId = subAgentId_;
    // Despite its name, methodId goes out as the serial number, so it has to be the value
    // enterMethod returned and not the method id passed to it.
    exit.serialNo = methodId;
    exit.tickCount = now(timestamp);
    exit.cpuTime = cpuNow(cpuTime);
    exit.result = returnValue;
    exit.tagHopCount = tag_->nextSequenceNumber();
    exit.attachments = extra;
    if (sender != nullptr) sender->send(exit);
}

void Chainlet::exitMethodWithException(int32_t methodId, const Attachments* extra,
                                       const util::StringParam* exceptionText, int64_t timestamp, int64_t cpuTime,
                                       int32_t sequence) {
    if (methodId < 0) return;
    if (sequence == -1 && !canSend()) return;
    communication::EventSender* sender = agent_->getEventSender();
    if (sender == nullptr) return;
    // Lives on the stack, and exit.result points to it, so it is declared outside the if block to
    // last until the send below.
    CapturedArgument text;
    if (exceptionText != nullptr) {
        // The type is set without the OWNED_TEXT bit: the text stays the caller's and must remain
        // valid until send returns.
        text.type = CapturedArgument::TYPE_TEXT;
        text.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(exceptionText->text));
        text.length = exceptionText->length;
        text.tag = static_cast<int16_t>(exceptionText->ccsid);
    }
    ev::MethodExceptionArguments exit;
    exit.subAgentId = subAgentId_;
    exit.serialNo = methodId;
    exit.tickCount = now(timestamp);
    exit.cpuTime = cpuNow(cpuTime);
    exit.result = exceptionText != nullptr ? &text : nullptr;
    // A given sequence number is used unchanged and takes nothing from the tag, so the tag's own
    // count does not move.
    exit.tagHopCount = sequence < 0 ? tag_->nextSequenceNumber() : sequence;
    exit.attachments = extra;
    sender->send(exit);
}

void Chainlet::sendException(int32_t number, const util::StringParam& firstText, const util::StringParam& secondText,
                             int64_t) {
    if (!canSend()) return;
    communication::EventSender* sender = agent_->getEventSender();
    ev::ExceptionArguments exception;
    exception.subAgentId = subAgentId_;
    exception.methodId = number;
    exception.tickCount = 0;
    exception.message = firstText;
    exception.className = secondText;
    exception.tagId = tag_->getTagId();
    exception.tagHopCount = tag_->nextSequenceNumber();
    if (sender != nullptr) sender->send(exception);
}

// Picks one of three events. A custom link goes out as its raw bytes with this path's id;
// otherwise async chooses between the two link events, which share their fields.
void Chainlet::insertLink(bool async, int32_t number, const LinkId* link, int64_t timestamp) {
    if (!canSend()) return;
    communication::EventSender* sender = agent_->getEventSender();
    if (sender == nullptr) return;
    const int64_t ticks = now(timestamp);
    if (link != nullptr && !link->isTag()) {
        ev::InsertCustomLinkArguments custom;
        custom.subAgentId = subAgentId_;
        custom.tagId = tag_->getTagId();
        // Advances the tag's sequence, whereas the events further down only read a number.
        custom.entryTagHopCount = tag_->nextSequenceNumber();
        custom.taggingSensorId = static_cast<uint8_t>(number);
        custom.tickCount = ticks;
        custom.linkType = async ? 1 : 0;
        custom.customTag = link->getData();
        custom.tagSize = link->getLength();
        sender->send(custom);
        return;
    }
    int32_t tagId = tag_->getTagId();
    // This is the current number, not the next one, and stands when no link is given. A binary
    // link replaces both id and number with its own.
    int32_t sequence = tag_->getSequenceNumber();
    if (link != nullptr) {
        TraceTag linkTag(agent_, -1);
        if (!readBinaryLink(*link, linkTag) || !linkTag.hasTag()) return;
        tagId = linkTag.getTagId();
        sequence = linkTag.getSequenceNumber();
    }
    auto fill = [&](ev::InsertLinkArguments& arguments) {
        arguments.subAgentId = subAgentId_;
        arguments.tagId = tagId;
        arguments.entryTagHopCount = sequence;
        // Only the low eight bits of number travel, so it should lie in 0 to 255; 257 would go out
        // as 1.
        arguments.taggingSensorId = static_cast<uint8_t>(number);
        arguments.tickCount = ticks;
    };
    if (async) {
        ev::InsertAsyncLinkArguments arguments;
        fill(arguments);
        sender->send(arguments);
    } else {
        ev::InsertLinkArguments arguments;
        fill(arguments);
        sender->send(arguments);
    }
}

// The sender is checked before the sequence number is drawn, so without a sender the tag's
// numbering stays as it was.
void Chainlet::sendDBStatementAggregate(const util::String& statement, int32_t poolId, uint8_t kind,
                                        int32_t blockCount, const StatisticsBlock* blocks, int32_t entryCount,
                                        const ExtraEntry* entries) {
    communication::EventSender* sender = agent_->getEventSender();
    if (sender == nullptr) return;
    ev::DBStatementAggregateArguments arguments;
    arguments.subAgentId = subAgentId_;
    arguments.tagId = tag_->getTagId();
    arguments.sequenceNumber = tag_->nextSequenceNumber();
    arguments.statement = statement;
    arguments.poolId = poolId;
    arguments.kind = kind;
    arguments.blockCount = blockCount;
    arguments.blocks = blocks;
    arguments.entryCount = entryCount;
    arguments.entries = entries;
    sender->send(arguments);
}

// Asks only for a sender and not whether the agent can send events; replayConnectionPool makes
// that check for the same record.
bool Chainlet::sendConnectionPool(const ev::ConnectionPoolArguments& arguments) {
    communication::EventSender* sender = agent_->getEventSender();
    return sender != nullptr && sender->send(arguments);
}

// Writes the sub-agent id into the caller's own record, so the record is changed even when nothing
// is sent afterwards.
template <typename A>
bool Chainlet::replay(A& arguments) {
    arguments.subAgentId = subAgentId_;
    return replayAsGiven(arguments);
}

// Asks the agent alone and not canSend: the record belongs to another path, so it does not matter
// whether this chainlet's tag is started or dropped.
template <typename A>
bool Chainlet::replayAsGiven(const A& arguments) {
    if (!agent_->canSendEvents()) return false;
    communication::EventSender* sender = agent_->getEventSender();
    return sender != nullptr && sender->send(arguments);
}

bool Chainlet::replayMethodEntry(ev::MethodEntryArguments& arguments) { return replay(arguments); }

bool Chainlet::replayMethodExit(ev::MethodExitArguments& arguments) { return replay(arguments); }

bool Chainlet::replayMethodException(ev::MethodExceptionArguments& arguments) { return replay(arguments); }

bool Chainlet::replayLog(ev::LogArguments& arguments) { return replay(arguments); }

bool Chainlet::replayException(ev::ExceptionArguments& arguments) { return replay(arguments); }

bool Chainlet::replayExceptionWithErrorType(ev::ExceptionWithErrorTypeArguments& arguments) {
    return replay(arguments);
}

bool Chainlet::replayInsertLink(ev::InsertLinkArguments& arguments) { return replay(arguments); }

bool Chainlet::replayInsertAsyncLink(ev::InsertAsyncLinkArguments& arguments) { return replay(arguments); }

bool Chainlet::replayStartRootPath(ev::StartRootPathArguments& arguments) { return replay(arguments); }

bool Chainlet::replayStartPath(ev::StartPathArguments& arguments) { return replay(arguments); }

bool Chainlet::replayStartLinkedRootPath(ev::StartLinkedRootPathArguments& arguments) { return replay(arguments); }

bool Chainlet::replayEndPath(ev::EndPathArguments& arguments) { return replay(arguments); }

// The const record rules out replay, which would have to write to it.
bool Chainlet::replayConnectionPool(const ev::ConnectionPoolArguments& arguments) { return replayAsGiven(arguments); }

bool Chainlet::replayCompilationTime(const ev::CompilationTimeArguments& arguments) { return replayAsGiven(arguments); }

// Unlike copyTagString, this neither asks whether the tag is started nor advances the sequence
// number, so repeated calls do not use up numbers.
util::String Chainlet::getTagString() const { return tag_->toText(); }

bool Chainlet::copyTagString(char* buffer, uint64_t size) {
    if (buffer == nullptr || !isStarted()) return false;
    const util::String text = tag_->toText();
    const uint64_t length = static_cast<uint64_t>(text.length());
    // A text of 40 characters needs a size of at least 41 for its terminating zero.
    if (size < length + 1) return false;
    std::memcpy(buffer, text.c_str(), length + 1);
    // Advanced only after a successful copy: the text carries the number from before, the path
    // goes on with a new one, and a buffer that is too small costs no number.
    tag_->nextSequenceNumber();
    return true;
}

}  // namespace agent
