/*
 * Carries configuration events to the data collector. Callers push events onto a queue, whose
 * reader passes each one to the virtual handleEvent; there it is serialized into a reused buffer
 * and written to a pipe, or copied to socket clients. The pipe variant can hold events back until
 * the pipe has a reader, and the proxy variant first lets the relay act on the entries of a raw
 * event list. Ownership of an event travels with it, and whoever ends its path deletes it. Each
 * destructor stops the queue before its own members go, because the reader uses them without a
 * lock.
 */
#include "technology/zagent/processor/OutboundProcessor.h"

#include <exception>
#include <utility>

#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/Fifo.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/PipeConnection.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/processor/RelayPort.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "technology/zagent/protocol/osr/outbound/OutboundChoice.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Signal.h"

namespace zagent::processor {

namespace {

using protocol::osr::outbound::BaseEvent;
using protocol::osr::outbound::ConnectEvent;
using protocol::osr::outbound::ControllerNoopEvent;
using protocol::osr::outbound::DisconnectEvent;
using protocol::osr::outbound::InitDEvent;
using protocol::osr::outbound::ListLogFilesEvent;
using protocol::osr::outbound::LogInfoEvent;
using protocol::osr::outbound::SendLogFileEvent;
using protocol::osr::outbound::TerminationEvent;
using util::Log;

constexpr uint8_t DATA_COLLECTOR = 4;

std::string ascii(const std::string& ebcdic) { return protocol::osr::StringConv::toAscii(ebcdic); }

}  // namespace

// --- EventProcessor

EventProcessor::EventProcessor(zos::AbstractZosAgent* service, uint32_t capacity, ReaderPort* owner)
    : ZEventProcessor(owner),
      service_(service),
      queue_(std::make_unique<protocol::osr::outbound::ZEventQueue>(service != nullptr ? service->getLog() : nullptr, QUEUE_NAME,
                                                          this, capacity)) {
    // The reader runs from here on, while the derived parts are not yet constructed. Events may be
    // pushed only after the whole object exists, since the virtual handleEvent does not reach the
    // derived class before that.
    queue_->start();
}

EventProcessor::~EventProcessor() { shutdownQueue(); }

// Called by every destructor in the chain, so it must bear repetition: destroying a
// ProxyAgentPipeOutboundProcessor runs it four times. The first call does the work, in the most
// derived destructor, while handleEvent still resolves to that class and its members are alive.
void EventProcessor::shutdownQueue() {
    queue_->terminate();
    queue_->join();
}

util::Log* EventProcessor::log() const { return service_ != nullptr ? service_->getLog() : nullptr; }

// The queue takes the event over; the caller must not use it afterwards.
void EventProcessor::processEvent(base::ZEventType* event) { queue_->push(event); }

void EventProcessor::handleEvent(base::ZEventType* event) { delete event; }

// Does not wait for the reader to finish, unlike shutdownQueue.
void EventProcessor::stop() { queue_->terminate(); }

bool EventProcessor::accepts(const base::ZEventType*) { return queue_->isRunning(); }

// --- OutboundProcessor

OutboundProcessor::OutboundProcessor(zos::AbstractZosAgent* service, ReaderPort* owner)
    : EventProcessor(service, QUEUE_CAPACITY, owner),
      buffer_(std::make_unique<agent::communication::ByteBuffer>(SERIALIZATION_BUFFER_SIZE)) {}

// The reader must be gone before buffer_ and connection_ are destroyed, as write uses both.
OutboundProcessor::~OutboundProcessor() { shutdownQueue(); }

bool OutboundProcessor::isDebugOutbound() const {
    const base::ZConfiguration* configuration = service_ != nullptr ? service_->getConfiguration() : nullptr;
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugPellinOutboundNative;
}

void OutboundProcessor::handleEvent(base::ZEventType* event) {
    // When holdUntilOpen answers true it has taken the event, so it may be neither written nor
    // deleted here.
    if (event == nullptr || holdUntilOpen(event)) return;
    write(event);
}

void OutboundProcessor::write(base::ZEventType* event) {
    // Takes ownership, so the event is deleted on every way out, sent or not.
    std::unique_ptr<base::ZEventType> owned(event);
    if (event == nullptr) return;
    // One buffer serves all events, which works because only one thread writes at a time. Without
    // the clear, this event would follow the bytes of the previous one.
    buffer_->clear();
    try {
        event->serialize(*buffer_);
    } catch (const std::exception& error) {
        // Larger than the buffer (a raw event list from the remote agent can be): not sent.
        Log::logAt(log(), Log::SEVERE, "Outbound event[%s] could not be serialized, it was not sent: %s",
                   event->toString().c_str(), error.what());
        buffer_->clear();
        return;
    }
    const uint32_t n = buffer_->position();
    if (Log::isLoggable(log(), Log::FINEST)) {
        const std::string bytes(reinterpret_cast<const char*>(buffer_->array()), n);
        Log::logAt(log(), Log::FINEST, "Osr Config ByteStream=%s", protocol::osr::communication::hexText(bytes).c_str());
    }
    // An event that finds no open connection is logged and dropped; nothing here keeps it for a
    // retry.
    if (connection_ != nullptr && connection_->isConnected()) {
        if (isDebugOutbound()) {
            Log::logAt(log(), Log::INFO, "OsrOutboundConnection->sendExact, event=%s", event->toString().c_str());
        }
        try {
            // A data collector that closed its end makes the write fail instead of ending the process.
            util::Signal::AutoBlockSigPipe blockSigPipe;
            // A failure costs only this event. The connection object stays, and the next event
            // checks isConnected again.
            connection_->sendExact(buffer_->array(), n);
        } catch (const util::ConnectionError& error) {
            Log::logAt(log(), Log::WARNING, "Update to the Osr failed, msg=%s. The event was not sent.", error.what());
        }
    } else {
        Log::logAt(log(), Log::INFO, "Update to the Osr failed. Connection is probably down.");
    }
    buffer_->clear();
}

void OutboundProcessor::sendEvent(BaseEvent* event, void* target) {
    if (event == nullptr) return;
    // The target has to be set before the push, because the reader may handle and delete the event
    // at once.
    event->setTarget(target);
    processEvent(event);
}

void OutboundProcessor::enqueueEvent(BaseEvent* event, void* target) {
    if (event == nullptr) return;
    auto* list = new protocol::osr::outbound::ZEventListEvent();
    // The target goes on the list, not on the wrapped event, since the list is what passes through
    // the queue and what SocketOutboundProcessor asks for its target.
    list->setTarget(target);
    list->addEvent(event);
    processEvent(list);
}

// --- PipeOutboundProcessor

PipeOutboundProcessor::PipeOutboundProcessor(zos::AbstractZosAgent* service, const std::string& pipeName,
                                             int64_t pipeHandle, int32_t pipeFlags, ReaderPort* owner)
    : OutboundProcessor(service, owner), pipeName_(pipeName), pipeHandle_(pipeHandle), pipeFlags_(pipeFlags) {}

PipeOutboundProcessor::~PipeOutboundProcessor() {
    // Once the queue's reader has ended, nothing else changes held_, so it can be counted here.
    shutdownQueue();
    if (!held_.empty()) {
        heldDropped_ += held_.size();
        Log::logAt(log(), Log::SEVERE,
                   "The config pipe %s never got its reader; %u events for the data collector are dropped.",
                   pipeName_.c_str(), static_cast<unsigned>(held_.size()));
    }
}

// Call this before the first event is pushed, as it sets connection_ from the caller's thread
// without a lock. False does not always mean the pipe is lost: it is also the answer while the
// pipe waits for its reader.
bool PipeOutboundProcessor::openConnection() {
    if (connection_ != nullptr) return true;
    try {
        // A name takes precedence; the handle is used only when the name is empty.
        if (!pipeName_.empty()) {
            connection_ = std::make_unique<util::PipeConnection>(log(), pipeName_.c_str(), -1, PIPE_BUFFER_SIZE,
                                                                 pipeFlags_);
        } else {
            connection_ = std::make_unique<util::PipeConnection>(log(), static_cast<int>(pipeHandle_), -1,
                                                                 PIPE_BUFFER_SIZE, pipeFlags_);
        }
    } catch (const util::ConnectionError& error) {
        Log::logAt(log(), Log::SEVERE, "The config pipe could not be opened: %s", error.what());
        // Only a named pipe without a reader is worth waiting for. After another failure
        // awaitingReader_ stays as it was, events are not held, and write reports each one as not
        // sent.
        if (readerMissing()) {
            awaitingReader_ = true;
            Log::logAt(log(), Log::INFO,
                       "The config pipe %s is opened again once its reader is there; up to %u events wait for it.",
                       pipeName_.c_str(), HELD_CAPACITY);
        }
    }
    return connection_ != nullptr;
}

bool PipeOutboundProcessor::readerMissing() const {
    // A pipe given by handle has no name to open again, so it never counts as missing its reader.
    return !pipeName_.empty() && platform::fifo::lacksReader(pipeName_);
}

bool PipeOutboundProcessor::reopen() {
    // Asked before opening, so that waiting does not log a failed open on each attempt. The reader
    // can still vanish between this check and the open, which the catch below covers.
    if (readerMissing()) return false;
    try {
        connection_ = std::make_unique<util::PipeConnection>(log(), pipeName_.c_str(), -1, PIPE_BUFFER_SIZE, pipeFlags_);
    } catch (const util::ConnectionError& error) {
        Log::logAt(log(), Log::WARNING, "The config pipe could not be opened: %s", error.what());
        return false;
    }
    // Cleared only after the open succeeded; until then each further event or idle pass tries
    // again.
    awaitingReader_ = false;
    Log::logAt(log(), Log::INFO,
               "The config pipe %s has its reader; %u waiting events go to the data collector (%llu were dropped).",
               pipeName_.c_str(), static_cast<unsigned>(held_.size()),
               static_cast<unsigned long long>(heldDropped_.load()));
    return true;
}

// True means the event was taken into held_; false means the caller still owns it and should write
// it now.
bool PipeOutboundProcessor::holdUntilOpen(base::ZEventType* event) {
    if (!awaitingReader_) return false;
    if (connection_ == nullptr && !reopen()) {
        // The oldest event leaves before the new one enters, so held_ never grows beyond
        // HELD_CAPACITY and keeps the latest events.
        if (held_.size() >= HELD_CAPACITY) {
            held_.pop_front();
            ++heldDropped_;
            // One text for every drop: the log folds the repeats into a count.
            Log::logAt(log(), Log::WARNING,
                       "The config pipe has no reader and %u events wait for it; the oldest is dropped.",
                       HELD_CAPACITY);
        }
        held_.emplace_back(event);
        heldCount_ = static_cast<uint32_t>(held_.size());
        return true;
    }
    // The pipe has just opened. The held events go out before the current one, which the caller
    // writes after the false, so the order of arrival is kept.
    writeHeld();
    return false;
}

void PipeOutboundProcessor::writeHeld() {
    while (!held_.empty()) {
        // Released before the pop, since removing the slot would otherwise delete the event that
        // write is about to take over.
        base::ZEventType* event = held_.front().release();
        held_.pop_front();
        heldCount_ = static_cast<uint32_t>(held_.size());
        write(event);
    }
}

// Asks for timed wake-ups only while events are held. With none held, the next event itself
// triggers the reopening through holdUntilOpen.
int64_t PipeOutboundProcessor::getIdleWait() { return awaitingReader_ && !held_.empty() ? REOPEN_INTERVAL : 0; }

void PipeOutboundProcessor::idle() {
    // Without this, held events would stay until another event happened to arrive. The order of
    // the conditions keeps reopen from being tried when there is nothing to send.
    if (awaitingReader_ && !held_.empty() && reopen()) writeHeld();
}

// --- ProxyAgentPipeOutboundProcessor

ProxyAgentPipeOutboundProcessor::ProxyAgentPipeOutboundProcessor(zos::AbstractZosAgent* service,
                                                                 RelayPort* relay, const std::string& pipeName,
                                                                 int64_t pipeHandle, int32_t pipeFlags)
    : PipeOutboundProcessor(service, pipeName, pipeHandle, pipeFlags), relay_(relay) {}

ProxyAgentPipeOutboundProcessor::~ProxyAgentPipeOutboundProcessor() { shutdownQueue(); }

void ProxyAgentPipeOutboundProcessor::handleEvent(base::ZEventType* event) {
    if (event == nullptr) return;
    // The event is already owned here, so a refused one has to be deleted.
    if (!accepts(event)) {
        delete event;
        return;
    }
    // Only raw event lists are looked into; other events go straight on to the pipe.
    if (const auto* raw = protocol::osr::outbound::outboundEventOf<protocol::osr::outbound::RawDataEvent>(event)) {
        const std::string& bytes = raw->getBytes();
        try {
            // The parsed list serves the relay alone. What goes on to the pipe is the original
            // event with its bytes unchanged, including entries the relay could not read.
            protocol::osr::outbound::ZEventListEvent list(bytes.data(), static_cast<uint32_t>(bytes.size()));
            if (list.getSkipped() != 0) {
                // Repeats fold into one line with their count (the log's fault fold).
                Log::logAt(log(), Log::WARNING,
                           "The event list from the TolvarAgent held %u entries of a type the relay does not read "
                           "(type word 0x%04x); they go on to the data collector unread.",
                           list.getSkipped(), list.getLastSkippedType());
            }
            for (size_t i = 0; i < list.size(); ++i) {
                BaseEvent& entry = *list.getEvent(i);
                handleRelayEvent(entry);
                // A controller event ends the whole list. If the second of three entries is one,
                // the first two are handled, the third is not looked at, and none of the bytes
                // reach the pipe.
                if (entry.isControllerEvent()) {
                    delete event;
                    return;
                }
            }
        } catch (const std::exception& error) {
            // The relay cannot look inside; the data collector still gets the bytes as they came.
            Log::logAt(log(), Log::WARNING, "The event list from the TolvarAgent could not be read: %s. len=%i",
                       error.what(), static_cast<int>(bytes.size()));
        }
    }
    OutboundProcessor::handleEvent(event);
}

void ProxyAgentPipeOutboundProcessor::handleRelayEvent(BaseEvent& event) {
    if (isDebugOutbound()) Log::logAt(log(), Log::INFO, "Handling outbound Event=%s", event.toString().c_str());
    if (relay_ == nullptr) return;
    // A failing relay operation must not end the queue's reader.
    try {
        // The casts below rely on getType matching the event's class.
        switch (event.getType()) {
            case InitDEvent::TYPE: {
                const auto& init = static_cast<const InitDEvent&>(event);
                // An init for another subsystem type changes nothing in the relay.
                if (init.getSubSystemType() != DATA_COLLECTOR) break;
                // The flag is set before the log list and the thread mapping are requested, so
                // both run with it already in place.
                relay_->setOsrInitialized(true);
                // The text is read by position: characters 0 to 3 are logged as smfid and the
                // eight from index 9 as the job number. substr throws when the start lies past the
                // end, hence the length check: a text of 9 characters or fewer logs an empty job
                // number.
                const std::string applId = ascii(init.getApplId());
                Log::logAt(log(), Log::INFO,
                           "The PellinAgent has completed the osr initialization for [asid=%i, jobName=%s, sysid=%s, "
                           "jobNumber=%s, smfid=%s].",
                           static_cast<int>(init.getAsid()), ascii(init.getJobname()).c_str(),
                           ascii(init.getSysId()).c_str(), applId.size() > 9 ? applId.substr(9, 8).c_str() : "",
                           applId.substr(0, 4).c_str());
                relay_->listLogFiles(true);
                relay_->sendThreadMapping();
                break;
            }
            case ConnectEvent::TYPE: {
                const uint32_t serverId = static_cast<const ConnectEvent&>(event).getServerId();
                Log::logAt(log(), Log::INFO, "The PellinAgent is connected to the quorvanel server[%i].",
                           static_cast<int>(serverId));
                relay_->onServerConnected(serverId);
                break;
            }
            case DisconnectEvent::TYPE:
                relay_->onServerDisconnected();
                Log::logAt(log(), Log::INFO, "The PellinAgent has been disconnected from the quorvanel server.");
                break;
            case TerminationEvent::TYPE:
                Log::logAt(log(), Log::INFO, "Restart request was sent from the TolvarAgent.");
                relay_->requestRestart();
                break;
            case LogInfoEvent::TYPE:
                relay_->handleLogInfo(static_cast<const LogInfoEvent&>(event));
                break;
            case ListLogFilesEvent::TYPE:
                relay_->listLogFiles(true);
                break;
            case SendLogFileEvent::TYPE: {
                const auto& send = static_cast<const SendLogFileEvent&>(event);
                relay_->sendLogFile(send.getFileName(), send.getCcsid());
                break;
            }
            case ControllerNoopEvent::TYPE:
                Log::logAt(log(), Log::FINE, "CONTROLLER_NOOP received.");
                relay_->provideTickCount();
                break;
            default:
                break;
        }
    } catch (const std::exception& error) {
        // Since the exception ends here, the caller goes on with the next entry and the list can
        // still be forwarded.
        Log::logAt(log(), Log::SEVERE, "Handling outbound Event=%s failed: %s", event.toString().c_str(),
                   error.what());
    }
}

// --- SocketOutboundProcessor

SocketOutboundProcessor::SocketOutboundProcessor(zos::AbstractZosAgent* service, ClientResolver resolver,
                                                 ReaderPort* owner)
    : OutboundProcessor(service, owner), resolver_(std::move(resolver)) {}

SocketOutboundProcessor::~SocketOutboundProcessor() { shutdownQueue(); }

void SocketOutboundProcessor::handleEvent(base::ZEventType* event) {
    // The original is deleted on every way out; the service is given a separate copy.
    std::unique_ptr<base::ZEventType> owned(event);
    const BaseEvent* base = protocol::osr::outbound::asOutboundEvent(event);
    if (base == nullptr || service_ == nullptr) return;
    auto* copy = static_cast<BaseEvent*>(base->newInstance());
    // The target is resolved now, as the event leaves the queue, not when it was pushed. A target
    // without a resolver becomes a null client, while an event with no target goes to all clients.
    if (base->getTarget() != nullptr) {
        service_->sendEventToClient(resolver_ ? resolver_(base->getTarget()) : nullptr, copy);
    } else {
        service_->sendEventToAll(copy);
    }
}

// The result is null when no kind of outbound channel was chosen, so callers must check it.
std::unique_ptr<OutboundProcessor> openOutboundProcessor(zos::AbstractZosAgent& agent, bool socketMode,
                                                         SocketOutboundProcessor::ClientResolver resolver) {
    const base::ZConfiguration* configuration = agent.getConfiguration();
    const char* name = configuration != nullptr ? configuration->getConfigPipeName().c_str() : "";
    const int64_t descriptor = configuration != nullptr ? configuration->getConfigPipeDescriptor() : 0;
    std::unique_ptr<OutboundProcessor> processor;
    switch (protocol::osr::outbound::chooseOutboundProcessor(socketMode, name, descriptor, agent.getLog())) {
        case protocol::osr::outbound::OutboundProcessorKind::SOCKET:
            processor = std::make_unique<SocketOutboundProcessor>(&agent, std::move(resolver));
            break;
        case protocol::osr::outbound::OutboundProcessorKind::PIPE_BY_NAME:
            processor = std::make_unique<PipeOutboundProcessor>(&agent, name, 0, configuration->getConfigPipeOpenMode());
            break;
        case protocol::osr::outbound::OutboundProcessorKind::PIPE_BY_DESCRIPTOR:
            processor =
                std::make_unique<PipeOutboundProcessor>(&agent, "", descriptor, configuration->getConfigPipeOpenMode());
            break;
        case protocol::osr::outbound::OutboundProcessorKind::NONE:
            break;
    }
    // The result is ignored on purpose of the waiting state: a pipe processor whose reader is
    // missing is still returned, and it holds events until the pipe opens.
    if (processor != nullptr) processor->openConnection();
    return processor;
}

}  // namespace zagent::processor
