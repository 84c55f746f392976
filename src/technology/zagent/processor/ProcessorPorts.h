// What the package reader and the event processors ask of the agent and of the address spaces.
// The remote agent implements these; the reader calls the message factories, the processors the
// handlers and the transaction contexts, in their own types.
//
// Threads: an address space and its contexts are used by the one reader or worker thread that
// handles its messages; the agent's operations may be called from every reader and worker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/handler/MessageFactory.h"
#include "technology/zagent/handler/MessageHandler.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "technology/zagent/protocol/osr/communication/PackageRecord.h"

namespace zagent::model {
class AddressSpace;
}
namespace util {
class Log;
class LogMessageThrottler;
}

namespace zagent::processor {

class ZEventProcessor;
class AddressSpacePort;

using Message = protocol::osr::communication::MessageHeader;

// The context key of a path message: its path id, and for a CICS region the sub-agent id.
struct ContextKey {
    uint8_t pathId[protocol::osr::communication::MessageHeader::PATH_ID_SIZE] = {};
    int32_t subAgentId = 0;
    bool hasSubAgentId = false;
};

using PackageRecord = protocol::osr::communication::PackageRecord;

// An address space; the data collector's answers the sub-agent part too.
class AddressSpacePort {
public:
    virtual ~AddressSpacePort() = default;
    // The model object the messages carry as their owning address space.
    virtual model::AddressSpace* asModel() = 0;
    virtual uint16_t getAsid() = 0;
    virtual std::string toString() = 0;
    virtual bool isSubAgent() = 0;
    virtual int32_t getState() = 0;
    virtual bool isRegistered() = 0;
    virtual int32_t getSubsystemType() = 0;
    virtual std::string getSystemId() = 0;
    // Null when it has none.
    virtual handler::MessageFactory* getMessageFactory() = 0;

    virtual void recordMessageTime() {}
    virtual void countHandled() {}
    virtual void countQueued() {}
    // The per-event-id statistics (init and uninit seen by the reader).
    virtual void countStatistic(uint16_t /*eventId*/) {}
    // The per-event-id counters and the channel statistics of a handled message.
    virtual void countEvent(uint16_t /*eventId*/) {}
    virtual void countAttachment(uint16_t /*type*/) {}
    virtual void countSequenceError() {}

    // The pending list: queued path messages wait for dispatchPendingMessages, which hands them
    // to the worker of this address space, each with the processor that took it (and whose
    // pending count it leaves once handled or dropped). Takes the message; false when it was
    // dropped (the caller counts it off).
    virtual bool queueMessage(Message* message, ZEventProcessor* processor) = 0;
    virtual void dispatchPendingMessages(ZEventProcessor* processor) = 0;

    // The context of key, created with startNumber as its first number; null when none can be had.
    virtual context::CicsContext* getContext(const ContextKey& key, uint16_t startNumber) = 0;
    virtual void releaseContext(context::CicsContext* context) = 0;

    // The data collector's own address space of a connection.
    virtual bool isDataCollector() { return false; }
    // Data collector only.
    virtual AddressSpacePort* getSubAgentAddressSpace(uint16_t /*asid*/) { return nullptr; }
    virtual bool isMarkedForDeletion() { return false; }
    virtual void noteLastMessage() {}
    virtual void reapSubAgents(int64_t /*now*/, int64_t /*interval*/) {}
};

// The remote agent (or the relay) behind the processors.
class AgentPort {
public:
    virtual ~AgentPort() = default;
    virtual util::Log* getLog() = 0;
    virtual util::LogMessageThrottler& getThrottler() = 0;
    virtual bool isServerConnected() = 0;
    virtual bool isRunning() = 0;
    virtual bool isActive() = 0;
    virtual bool isTerminating() = 0;
    virtual bool canSendEvents() = 0;
    virtual bool forwardsLogFileRequests() = 0;
    // The debug flag debugTolvarSequenceNumbersNative.
    virtual bool isDebugSequenceNumbers() = 0;
    // Queued message factories in use.
    virtual bool isQueuedMode() = 0;
    virtual handler::MessageFactory* getDefaultMessageFactory() = 0;
    virtual AddressSpacePort* getLoggerAddressSpace() = 0;
    virtual AddressSpacePort* getSubAgentByHostNameAsId(const std::string& host, uint16_t asid) = 0;
    virtual int32_t getSubAgentId(AddressSpacePort& space) = 0;
    // The port of a message's owning address space; null for null.
    virtual AddressSpacePort* portOf(model::AddressSpace* space) = 0;
    // Appends bytes to the event dump; answers the dump stream (null when none is open).
    virtual FILE* dumpEvents(FILE* file, const uint8_t* /*bytes*/, uint32_t /*length*/, AddressSpacePort*) {
        return file;
    }
    // Whether the chainlet filter lets a transaction message pass; linkId for 52 and 53 (one without
    // bytes when the message has none).
    virtual bool passesChainletFilter(Message& /*message*/, const agent::LinkId* /*linkId*/) { return true; }
    // A message for the collector dropped while no collector is connected (or at shut-down):
    // counted, so that the collector learns of it from a ping or the shut-down warning.
    virtual void countUnsentMessage(int32_t /*messageType*/) {}
};

// The reader that owns a connection's protocol and processor.
class ReaderPort {
public:
    virtual ~ReaderPort() = default;
    // The data collector of the connection; null before its init.
    virtual AddressSpacePort* getDataCollector() = 0;
    virtual void acceptDataCollector(AddressSpacePort* space) = 0;
};

}  // namespace zagent::processor
