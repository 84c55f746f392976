/*
 * Reads one package at a time from the connection's buffer, cuts it into messages and passes those
 * it can read to an event processor. processBlock leads: it binds processor, agent and factories,
 * checks the package header, selects the address space by ASID and walks the messages. Inits,
 * bootstrap requests and messages without a current address space are handled at once by a private
 * fallback processor; the others go to the caller's processor, which may keep them. The current
 * address space outlives a package, so a following one with the same ASID needs no lookup. init()
 * must have made the buffer first.
 */
#include "technology/zagent/protocol/InstrumentationProtocol.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "util/LogMessageThrottler.h"
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::protocol {

namespace {

using protocol::osr::communication::EventId;
using model::AddressSpace;
using processor::Message;
using util::Log;

constexpr int64_t MICROS_PER_MINUTE = 60LL * 1000 * 1000;

std::string pathIdText(const uint8_t* id) {
    char text[24];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X.%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4], id[5],
                  id[6], id[7]);
    return text;
}

}  // namespace

InstrumentationProtocol::InstrumentationProtocol(util::Log* log, uint32_t capacity, processor::ReaderPort* owner)
    : BaseProtocol(log, capacity, owner) {}

InstrumentationProtocol::~InstrumentationProtocol() {
    Log::logAt(log_, Log::INFO, "InstrumentationProtocol[0x%016lX] Event Counter=%" PRIu64, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
               messageCount_);
}

model::OsrAddressSpace* InstrumentationProtocol::dataCollector() const {
    return owner_ == nullptr ? nullptr : owner_->getDataCollector();
}

// Answers 0 when the text is to be held back or no agent is bound yet, otherwise the suppression
// window in microseconds. Callers divide it for the text, so 300000000 prints as 5 minutes.
int64_t InstrumentationProtocol::throttle(const char* id) {
    return agent_ == nullptr ? 0 : agent_->getThrottler().shouldLog(util::String(id));
}

// The ASID has to go with the pointer: readBlockHeader searches only when a package's ASID differs
// from the current one, so zeroing it makes the next package with a non-zero ASID search again.
void InstrumentationProtocol::clearCurrent() {
    currentAddressSpace_ = nullptr;
    currentAsid_ = 0;
}

void InstrumentationProtocol::handOverHeld() {
    // Held batches are posted before this thread handles a message itself, in the order the
    // packages came: an init may replace the address space they belong to.
    if (auto* held = handler::threading::FrameHandOver::openFor(processor_)) held->flush();
}

void InstrumentationProtocol::dispatchPending(processor::AgentEventProcessor* processor) {
    if (currentAddressSpace_ != nullptr && processor != nullptr)
        currentAddressSpace_->dispatchPendingMessages(processor);
}

// An error with code 0 passes on to the caller, while a non-zero code is itself taken as the
// number of bytes consumed and the buffer moves to the package's end. Pending messages are
// dispatched whenever this returns, but not when the error is rethrown.
uint32_t InstrumentationProtocol::processBlock(processor::AgentEventProcessor* processor, uint32_t dumpLength,
                                               uint32_t start) {
    ensureProcessors(processor);
    processor::PackageRecord record;
    uint32_t consumed = 0;
    try {
        readBlockHeader(record, dumpLength, start);
        if (currentAddressSpace_ == nullptr) Log::logAt(log_, Log::FINE, "Could not locate address space[%x].", 0);
        const uint16_t sequence = parse(record);
        Log::logAt(log_, Log::FINE, "Parsing data block, size=%i, seqNumber=%i", static_cast<int>(packageSize_),
                   sequence);
        consumed = processMessages(record, sequence, processor_);
    } catch (const base::InstrumentationProtocolError& error) {
        if (error.getCode() == 0) throw;
        consumed = static_cast<uint32_t>(error.getCode());
        buffer_->setPosition(packageEnd_);
    }
    dispatchPending(processor_);
    return consumed;
}

// Processor, agent and the cached answers about the processor are bound once and kept, so a
// different processor passed later is ignored. The factories are fetched again for each package.
void InstrumentationProtocol::ensureProcessors(processor::AgentEventProcessor* processor) {
    if (processor_ == nullptr) {
        if (processor == nullptr) throw util::ConnectionError("Invalid argument. AgentEventProcessor is NULL.");
        processor_ = processor;
        processorTakesMessages_ = processor->takesMessages();
        rowProcessor_ = processor->asInstrumentationProcessor();
    }
    if (agent_ == nullptr) {
        agent_ = processor_->getService();
        if (agent_ == nullptr) throw util::ConnectionError("Invalid agent specified in agent event processor.");
    }
    if (fallback_ == nullptr) {
        fallback_ = std::make_unique<processor::AgentInstrumentationEventProcessor>(agent_, FALLBACK_CAPACITY, nullptr);
    }
    factories_ = agent_->getMessageFactories();
    defaultFactory_ = factories_ == nullptr ? nullptr : factories_->getDefaultFactory();
}

// Reads a 4-byte size, which counts the whole package, and a 2-byte ASID, then selects the address
// space. The start must not lie beyond the limit, because the available bytes come from an
// unsigned subtraction.
void InstrumentationProtocol::readBlockHeader(processor::PackageRecord& record, uint32_t dumpLength, uint32_t start) {
    agent::communication::AbstractByteBuffer& buffer = *buffer_;
    if (start != 0) buffer.setPosition(start);
    packageStart_ = buffer.position();
    packageEnd_ = packageStart_;
    const uint32_t received = buffer.limit();
    const uint32_t available = received - packageStart_;
    uint32_t size = 0;
    if (available >= 6) {
        // Confines the reads to the six header bytes. A negative size on the wire becomes a huge
        // unsigned number, which the upper bounds refuse.
        buffer.setLimit(packageStart_ + 6);
        size = static_cast<uint32_t>(buffer.getInt());
        record.asid = static_cast<uint16_t>(buffer.getShort());
    }
    if (available < 6 || size < MIN_PACKAGE_SIZE || size > maxPackageSize() || size > available) {
        // The walk cannot trust this size: the reader resynchronises or ends the stream.
        buffer.setLimit(received);
        buffer.setPosition(packageStart_);
        ++corruptPackages_;
        const int64_t window = throttle("USS00007");
        if (window != 0 || Log::isLoggable(log_, Log::FINE)) {
            Log::logAt(log_, Log::WARNING,
                       "Invalid package size: %d, real size: %d. Suppressing this warning for another %i minutes",
                       static_cast<int>(size), static_cast<int>(available),
                       static_cast<int>(window / MICROS_PER_MINUTE));
        }
        // Code 0 makes processBlock rethrow instead of answering a byte count. Limit and position
        // were put back first, so the caller finds the received bytes as before.
        throw base::InstrumentationProtocolError(0, "Invalid package size: %d, real size: %d", static_cast<int>(size),
                                           static_cast<int>(available));
    }
    packageSize_ = size;
    packageEnd_ = packageStart_ + size;
    // Keeps message reads inside this package. The limit stays narrowed when the call succeeds,
    // and the next call takes it as the end of the received bytes, so the caller has to widen it
    // again.
    buffer.setLimit(packageEnd_);

    // A dumpLength of 0 means the whole package. Other values are capped by the bytes received,
    // not by the package size: with size 200, 300 bytes available and dumpLength 500, the dump
    // covers 300 bytes.
    const uint32_t dump = std::min(dumpLength == 0 ? size : dumpLength, available);
    model::OsrAddressSpace* collector = dataCollector();
    if (processor_ != nullptr && collector != nullptr && storage() != nullptr) {
        dumpFile_ = processor_->dumpBlock(dumpFile_, storage() + packageStart_, dump, collector);
    }

    if (record.asid != 0 && record.asid != currentAsid_) {
        Log::logAt(log_, Log::FINE, "Scheduling work, currentAddressSpace=%p, currentASID=%d, newASID=%d",
                   static_cast<void*>(currentAddressSpace_), currentAsid_, record.asid);
        // The old address space is served first, because the switch below drops the pointer to it.
        dispatchPending(processor_);
        // The old address space must not read the new one's messages, whatever the lookup finds.
        currentAddressSpace_ = nullptr;
        currentAsid_ = record.asid;
        lookupAddressSpace();
    } else if (record.asid == 0) {
        clearCurrent();
    }
    ++packageCount_;
}

void InstrumentationProtocol::lookupAddressSpace() {
    model::OsrAddressSpace* collector = dataCollector();
    if (collector == nullptr) return;
    if (currentAsid_ == collector->getAsid()) {
        currentAddressSpace_ = collector;
        return;
    }
    AddressSpace* found = collector->getSubAgentAddressSpace(currentAsid_);
    if (found != nullptr) found->prefetchTransactionLines();
    if (found == nullptr) {
        // The ASID is kept although nothing was found, since an init in this package needs it for
        // its own lookups in registerMessage and handleInit.
        currentAddressSpace_ = nullptr;
        Log::logAt(log_, Log::FINE, "Did not find address space from osr[%i], lookup key[%i]", collector->getAsid(),
                   currentAsid_);
    } else if (!found->isRegistered()) {
        Log::logAt(log_, Log::WARNING,
                   "Found address space[%i] from osr[%i], but it is not registered. Possibly UNINT unload load.",
                   found->getAsid(), collector->getAsid());
        // Clearing the ASID too makes the next package search again instead of holding on to this
        // result.
        clearCurrent();
    } else {
        currentAddressSpace_ = found;
        Log::logAt(log_, Log::FINE, "Found address space[%i] from osr[%i], lookup key[%i]", found->getAsid(),
                   collector->getAsid(), currentAsid_);
    }
}

// Reads the sequence number and path id, which leaves the buffer at the first message. A missing
// collector is accepted, as an init may be about to bring one; a collector marked for deletion
// ends the package by an exception before any message is read.
uint16_t InstrumentationProtocol::parse(processor::PackageRecord& record) {
    const uint16_t sequence = static_cast<uint16_t>(buffer_->getShort());
    buffer_->get(record.pathId, sizeof record.pathId);
    model::OsrAddressSpace* collector = dataCollector();
    if (collector == nullptr) return sequence;
    if (!collector->isDeletable()) {
        collector->touch();
        return sequence;
    }
    Log::logAt(log_, Log::FINER,
               "InstrumentationProtocol::parse, marked for deletion, currentAddressSpace=0x%016" PRIXPTR
               ", getHostNamePid=0%s:%i",
               reinterpret_cast<uintptr_t>(currentAddressSpace_), hostName_.c_str(), currentAsid_);
    currentAddressSpace_ = nullptr;
    throw base::InstrumentationProtocolError("OSR is marked for deletion.");
}

// Without a current address space the walk goes on, since an init or another message readable
// without one may follow. With one, it stops once the state is 0 or the collector is gone or
// marked for deletion, and processMessages steps over the unread bytes.
bool InstrumentationProtocol::hasMoreMessages() {
    ++messageCount_;
    if (buffer_->position() >= packageEnd_) return false;
    if (currentAddressSpace_ == nullptr) return true;
    if (currentAddressSpace_->getState() == 0) return false;
    model::OsrAddressSpace* collector = dataCollector();
    return collector != nullptr && !collector->isDeletable();
}

// Unless an error is thrown, answers the full package size even when the walk stopped early,
// because the caller moves by package and not by message. The agent's running state is tested
// before each message, so a stop takes effect between two of them.
uint32_t InstrumentationProtocol::processMessages(processor::PackageRecord& record, uint16_t sequence,
                                                  processor::AgentEventProcessor* processor) {
    agent::communication::AbstractByteBuffer& buffer = *buffer_;
    int32_t counter = 1;
    bool first = true;
    uint16_t lastEventId = 0;
    bool walkBroken = false;  // a message header that does not fit the package
    // The address space whose message time this package recorded.
    AddressSpace* timed = nullptr;
    try {
        while (agent_ != nullptr && agent_->isRunning() && hasMoreMessages()) {
            messageStart_ = buffer.position();
            const Created created = createMessage(record, lastEventId);
            // An unusable length leaves no way to find the next message, so the walk ends; a
            // message that merely fails to parse is skipped by its length.
            if (created.corrupt) {
                walkBroken = true;
                break;
            }
            lastEventId = created.eventId;
            Message* message = created.message;
            if (message != nullptr) {
                if (agent_->isDebugSequenceNumbers()) {
                    Log::logAt(log_, Log::INFO, "ASID-path[%i-%s] Seq-ctr[%i.%i],ignoreSeqNumber=%s", record.asid,
                               pathIdText(record.pathId).c_str(), sequence, counter, first ? "false" : "true");
                }
                message->setFromPellinAgent(message->getAsid() != receivedAsid_);
                message->setSequenceNumber(sequence);
                // The number belongs to the package, so only the first message created has it
                // checked. In a package numbered 7 with three messages, the first is checked
                // against 7 and the other two carry 7 with the ignore flag set. A message that
                // could not be created does not use up the check.
                message->setIgnoreSequenceNumber(!first);
                first = false;
                if (Log::isLoggable(log_, Log::FINEST)) {
                    Log::logAt(log_, Log::FINEST, "message[%i.%i,%s=%s", sequence, counter, message->toString().c_str(),
                               created.valid ? "valid" : "not valid");
                }
            } else {
                Log::logAt(log_, Log::FINEST, "message[%i.%i,Message not created=%s", sequence, counter,
                           created.valid ? "valid" : "not valid");
            }
            if (message == nullptr) {
                // A region whose init found no collector has no address space to read its
                // messages: each is counted as unsent, as a message read while disconnected is.
                if (!created.valid && record.asid != 0 && !agent_->isServerConnected() &&
                    created.eventId != EventId::UnInit && created.eventId != EventId::TestForSMO) {
                    agent_->countUnsentMessage(created.eventId);
                }
                if (!created.valid && agent_->isActive() && created.eventId != EventId::UnInit &&
                    created.eventId != EventId::TestForSMO) {
                    if (const int64_t window = throttle("USS00011")) {
                        Log::logAt(log_, Log::SEVERE,
                                   "Message[%i-%s] was invalid, possibly due to an uninitialized subagent. "
                                   "Message[msgSeqNumber=%i.msgCounter=%i] Suppressing this warning for another %i "
                                   "minutes",
                                   created.eventId, protocol::osr::communication::getEventName(created.eventId), sequence,
                                   counter, static_cast<int>(window / MICROS_PER_MINUTE));
                    }
                }
                ++counter;
                if (buffer.position() <= messageStart_) buffer.setPosition(messageStart_ + created.wireSize);
                continue;
            }

            // Can change currentAddressSpace_ for an init, so it has to run before the branches
            // below choose a processor.
            registerMessage(*message, created.factory);
            if (Log::isLoggable(log_, Log::FINEST)) {
                Log::logAt(log_, Log::FINEST, "message[%i.%i]=%s", sequence, counter, message->toString().c_str());
            }
            // Copied before the hand-over, because a threaded processor may already have released
            // the message when these values are needed.
            const uint16_t id = created.eventId;
            const bool lengthChecked = message->isLengthChecked();
            bool kept = true;
            if (currentAddressSpace_ == nullptr) {
                handOverHeld();
                fallback_->processEvent(message);
            } else if (id == EventId::Init || id == EventId::BootstrapRequest) {
                Log::logAt(log_, Log::INFO, "INIT/BootStrap for an existing address space. Process inline: %s",
                           message->toString().c_str());
                // registerMessage took the address space off an init, so it is set again for the
                // handler. The message is not queued, as it would then wait on the very address
                // space it may replace.
                model::setSpaceOf(*message, currentAddressSpace_);
                handOverHeld();
                fallback_->processEvent(message);
                clearCurrent();
            } else {
                // A threaded processor owns the message from here on (it may already be handled).
                kept = !processorTakesMessages_;
                processor->processEvent(message);
            }
            if (id == EventId::Init) {
                // Both branches that can take an init use the fallback, so the message is still
                // held here and can be read.
                handleInit(model::spaceOf(*message));
            } else if (id == EventId::UnInit) {
                handleUninit();
            } else if (id == EventId::EndPath && currentAddressSpace_ != nullptr) {
                dispatchPending(processor);
            }
            // One clock read a package for its address space: its messages arrive together.
            if (currentAddressSpace_ != nullptr && currentAddressSpace_ != timed) {
                currentAddressSpace_->touch();
                timed = currentAddressSpace_;
            }
            if (kept) {
                if (created.factory != nullptr) {
                    created.factory->takeBack(message);
                } else {
                    delete message;
                }
            }
            // Comes after the message was given back, because this check can throw and would
            // otherwise leave it unreleased.
            if (lengthChecked) checkMessageLength(id, messageStart_, created.wireSize);
            ++counter;
            // A message that consumed nothing would be read again for ever.
            if (buffer.position() <= messageStart_) buffer.setPosition(messageStart_ + created.wireSize);
        }
    } catch (const base::InstrumentationProtocolError& error) {
        Log::logAt(log_, Log::SEVERE, "InstrumentationProtocolError: %s", error.what());
        throw;
    } catch (const util::ConnectionError& error) {
        Log::logAt(log_, Log::SEVERE, "ConnectionError: %s", error.what());
        throw;
    }
    Log::logAt(log_, Log::FINEST, "Finished parsing message, blocksize=%i", static_cast<int>(packageSize_));
    if (buffer.position() == packageEnd_) return packageSize_;
    // Leftover bytes count as corrupt when a length was unusable, or when agent and address space
    // are both still live and so do not explain the stop. After a shutdown or a cleared address
    // space they are passed over without a warning.
    if (walkBroken || (currentAddressSpace_ != nullptr && currentAddressSpace_->getState() != 0 && agent_ != nullptr &&
                       agent_->isRunning())) {
        ++corruptPackages_;
        const int64_t window = throttle("USS00007");
        if (window != 0 || Log::isLoggable(log_, Log::FINE)) {
            Log::logAt(log_, Log::WARNING,
                       "Length error while parsing blocked message[%i.%i], last messageType=%s. Suppressing this "
                       "warning for another %i minutes",
                       sequence, counter, protocol::osr::communication::getEventName(lastEventId),
                       static_cast<int>(window / MICROS_PER_MINUTE));
        }
    }
    buffer.setPosition(packageEnd_);
    return packageSize_;
}

// Has three outcomes: a message, no message with the buffer moved past what was skipped, or
// corrupt when the length is unusable. The error types caught below become the second outcome, so
// one unreadable message does not end the package.
InstrumentationProtocol::Created InstrumentationProtocol::createMessage(processor::PackageRecord& record,
                                                                        uint16_t previousEventId) {
    agent::communication::AbstractByteBuffer& buffer = *buffer_;
    Created created;
    const uint32_t start = buffer.position();
    if (buffer.remaining() < 4) {
        created.corrupt = true;
        return created;
    }
    created.wireSize = static_cast<uint16_t>(buffer.getShort());
    created.eventId = static_cast<uint16_t>(buffer.getShort());
    // This was only a peek: the factory gets the buffer at the message's first byte.
    buffer.setPosition(start);
    record.wireSize = created.wireSize;
    Log::logAt(log_, Log::FINEST, "InstrumentationProtocol::createMessage[currentAddressSpace=%p.eventId=%i].",
               static_cast<void*>(currentAddressSpace_), created.eventId);
    // The length includes its own 4 header bytes. With a start of 100 and a package end of 140, a
    // length of 48 exceeds the 40 bytes left and is refused.
    if (created.wireSize < 4 || created.wireSize > packageEnd_ - start) {
        created.corrupt = true;
        return created;
    }
    const char* reason = nullptr;
    bool connectionError = false;
    try {
        if (currentAddressSpace_ != nullptr) {
            if (created.eventId != EventId::UnInit && currentAddressSpace_->isSubAgent() && !agent_->isActive()) {
                // The catch below turns this into a skip of this one message. An un-init is
                // exempt, so the current address space can still be cleared while the agent is
                // inactive.
                throw base::InstrumentationProtocolError(
                    "Ignoring an event, due to capture being disabled for this TolvarAgent");
            }
            // Looked up once a package: a factory changes only with an init (handleInit drops it).
            if (factorySpace_ != currentAddressSpace_ || factoryPackage_ != packageCount_) {
                factory_ = factories_ == nullptr
                               ? nullptr
                               : factories_->factoryOfVersion(currentAddressSpace_->getProtocolVersion());
                // The package number is part of the key, so a cached factory serves one package at
                // most.
                factorySpace_ = currentAddressSpace_;
                factoryPackage_ = packageCount_;
                factoryRow_ = factory_ == nullptr ? 0 : protocol::osr::communication::protocolVersionRow(factory_->getVersion());
                if (rowProcessor_ != nullptr && factory_ != nullptr) rowProcessor_->setRowHandler(factoryRow_, factory_->getHandler());
            }
            created.factory = factory_;
            if (created.factory == nullptr) {
                Log::logAt(log_, Log::WARNING, "A message factory was not located for the address space=%s",
                           currentAddressSpace_->toString().c_str());
                throw base::InstrumentationProtocolError("A message factory was not located for the address space.");
            }
            created.message = created.factory->createMessage(record, buffer, false);
            created.valid = true;
        } else if (protocol::osr::communication::isReadWithoutAddressSpace(created.eventId)) {
            created.factory = defaultFactory_;
            if (created.factory == nullptr) {
                throw base::InstrumentationProtocolError("A message factory was not located for the address space.");
            }
            created.message = created.factory->createMessage(record, buffer, true);
            created.valid = true;
        } else if (created.eventId == EventId::TestForSMO) {
            Log::logAt(log_, Log::FINER, "SMO accessibility was tested from address space[%i]", currentAsid_);
            // No message is made, yet valid is set, so processMessages does not report this event
            // as unreadable.
            buffer.setPosition(start + 4);
            created.valid = true;
        } else {
            // Passes over the rest of the package along with this message, so the walk ends at its
            // next check.
            buffer.setPosition(packageEnd_);
        }
        return created;
    } catch (const base::InstrumentationProtocolError& error) {
        const int64_t window = throttle("USS00005");
        if (window != 0 || Log::isLoggable(log_, Log::FINE)) {
            Log::logAt(log_, Log::WARNING, "%s prevEventType=%s. Suppressing this warning for another %i minutes",
                       error.what(), protocol::osr::communication::getEventName(previousEventId),
                       static_cast<int>(window / MICROS_PER_MINUTE));
        }
    } catch (const util::ConnectionError& error) {
        connectionError = true;
        Log::logAt(log_, Log::WARNING, "%s prevEventType=%s.", error.what(),
                   protocol::osr::communication::getEventName(previousEventId));
    } catch (const agent::communication::Buffer::BufferCorruptionException&) {
        reason = "A message body could not be read.";
    }
    if (reason != nullptr && !connectionError) {
        Log::logAt(log_, Log::WARNING, "%s prevEventType=%s.", reason,
                   protocol::osr::communication::getEventName(previousEventId));
    }
    // skipMessage: the header's size is known to lie within the package.
    created.message = nullptr;
    created.valid = false;
    // A failed read may have left the buffer anywhere within the message, so the position is set
    // from the length: a start of 100 and a length of 24 give 124.
    buffer.setPosition(std::min(start + created.wireSize, buffer.limit()));
    return created;
}

void InstrumentationProtocol::registerMessage(Message& message, handler::MessageFactory* factory) {
    // The message carries what the reader resolved: its address space and the handler of the
    // factory that read it, so that neither is looked up again for it.
    model::setSpaceOf(message, currentAddressSpace_,
                      currentAddressSpace_ == nullptr || factory == nullptr ? 0 : factoryRow_);
    switch (message.getType()) {
        case EventId::Init:
            // An init starts without an address space. The agent's lookup below tells
            // processMessages whether one already exists, and handleInit later reads the one the
            // handling left on the message.
            model::setSpaceOf(message, nullptr);
            static_cast<protocol::osr::communication::InitMessage&>(message).setContext(owner_);
            currentAddressSpace_ = agent_->getSubAgentByHostNameAsId(hostName_, currentAsid_);
            break;
        case EventId::BootstrapRequest:
            if (Log::isLoggable(log_, Log::FINE)) {
                Log::logAt(log_, Log::FINE, "Setting bootstrap request listener[%p] for message[%p]=%s",
                           static_cast<void*>(owner_), static_cast<void*>(&message), message.toString().c_str());
            }
            static_cast<protocol::osr::communication::BootstrapRequestMessage&>(message).setContext(owner_);
            break;
        default:
            break;
    }
}

// Must follow the handling of the init, which may have created the address space. The cached
// factory is dropped because an init can change it. If the lookup finds nothing, as when no
// collector is known yet, the message's address space is used, but only if it is itself a data
// collector; the owner is then given that collector.
void InstrumentationProtocol::handleInit(AddressSpace* initSpace) {
    Log::logAt(log_, Log::FINE, "Handled init");
    factorySpace_ = nullptr;
    lookupAddressSpace();
    if (currentAddressSpace_ == nullptr) {
        Log::logAt(log_, Log::FINE, "Could not locate addressSpace[%s:%i].", hostName_.c_str(), currentAsid_);
        if (initSpace != nullptr && initSpace->isDataCollector()) {
            Log::logAt(log_, Log::FINE, "Using addressSpace from the INIT message.");
            currentAddressSpace_ = initSpace;
        }
    }
    if (currentAddressSpace_ != nullptr) {
        Log::logAt(agent_->getLog(), Log::FINE, "currentAddressSpace != null");
        if (model::OsrAddressSpace* collector = model::osrOf(currentAddressSpace_)) {
            if (owner_ != nullptr) owner_->acceptDataCollector(collector);
            Log::logAt(log_, Log::FINE, "Finished registering the osr address space for this PellinAgent.");
        }
    } else if (agent_->isActive()) {
        Log::logAt(log_, Log::SEVERE, "Could not locate a current address space object for: %s:%i", hostName_.c_str(),
                   currentAsid_);
    }
}

// Later messages of the same package are read as if no address space were known, and the next
// package with a non-zero ASID looks one up.
void InstrumentationProtocol::handleUninit() {
    Log::logAt(log_, Log::FINE, "Handled un-init");
    clearCurrent();
    Log::logAt(log_, Log::FINE, "Cleared current addressSpace and currentASID.");
}

// A message starting at 200 with length 48 must end at 248. On a mismatch whose warning is held
// back, the buffer is moved to that end and the walk goes on; otherwise the mismatch is logged and
// thrown, which ends the walk.
void InstrumentationProtocol::checkMessageLength(uint16_t eventId, uint32_t messageStart, uint16_t wireSize) {
    const uint32_t expected = messageStart + wireSize;
    const uint32_t position = buffer_->position();
    if (position == expected) return;
    const int64_t window = throttle("USS00006");
    if (window == 0 && !Log::isLoggable(log_, Log::FINE)) {
        buffer_->setPosition(expected);
        return;
    }
    Log::logAt(log_, Log::WARNING,
               "Length error while parsing event message. Number of bytes read=%d, expected size=%d, eventId=%i. "
               "Suppressing this warning for another %i minutes",
               static_cast<int>(position - messageStart), static_cast<int>(wireSize), eventId,
               static_cast<int>(window / MICROS_PER_MINUTE));
    throw base::InstrumentationProtocolError("Error in the parsing routine, message length is invalid.");
}

std::unique_ptr<agent::communication::AbstractByteBuffer> ByteBufferInstrumentationProtocol::createBuffer() {
    return std::make_unique<agent::communication::ByteBuffer>(capacity_);
}

// The cast holds because createBuffer of this class makes a ByteBuffer; a subclass making another
// kind must replace this method too. Before init() the answer is null.
const uint8_t* ByteBufferInstrumentationProtocol::storage() const {
    auto* buffer = static_cast<agent::communication::ByteBuffer*>(buffer_.get());
    return buffer == nullptr ? nullptr : buffer->array();
}

// Builds the buffer on memory_, which therefore has to be set before init() runs.
std::unique_ptr<agent::communication::AbstractByteBuffer> OverlayByteBufferInstrumentationProtocol::createBuffer() {
    return std::make_unique<agent::communication::OverlayByteBuffer>(capacity_, memory_);
}

}  // namespace zagent::protocol
