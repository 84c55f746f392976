// What the package reader and the event processors ask of the agent, of the address spaces, of
// their message factories and handlers, and of the transaction contexts. The remote agent and
// the model implement these; the readers and processors know nothing else of them.
//
// Threads: an address space and its contexts are used by the one reader or worker thread that
// handles its messages; the agent's operations may be called from every reader and worker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "technology/zagent/protocol/osr/communication/PackageRecord.h"

namespace zagent::model {
class AddressSpace;
}
namespace util {
class Log;
class LogMessageThrottler;
}
namespace agent::communication {
class AbstractByteBuffer;
}

namespace zagent::processor {

class ZEventProcessor;
class AddressSpacePort;
class TransactionContextPort;

using Message = protocol::osr::communication::MessageHeader;

// The context key of a path message: its path id, and for a CICS region the sub-agent id.
struct ContextKey {
    uint8_t pathId[protocol::osr::communication::MessageHeader::PATH_ID_SIZE] = {};
    int32_t subAgentId = 0;
    bool hasSubAgentId = false;
};

// The handler operations of a protocol version, one per kind of MessageKinds.def with a handler:
// handle<Kind>Message, handed the message as its row's class (and the address space and the
// transaction context as its row's Args say); a failure is logged and answers the default. A version that does
// not know a kind keeps the empty default. handleEnterMessage answers the serial number of the
// node entered, or -1.
#define Z_PORT_PARAMS_NONE(Class) protocol::osr::communication::Class*
#define Z_PORT_PARAMS_SPACE(Class) processor::AddressSpacePort*, protocol::osr::communication::Class*
#define Z_PORT_PARAMS_PATH(Class) \
    processor::AddressSpacePort*, processor::TransactionContextPort*, protocol::osr::communication::Class*
#define Z_PORT_RESULT_NONE void
#define Z_PORT_RESULT_SERIAL int32_t
#define Z_PORT_RESULT_METHOD_ID void
#define Z_PORT_RESULT_SPACE void
#define Z_PORT_DEFAULT_NONE
#define Z_PORT_DEFAULT_SERIAL -1
#define Z_PORT_DEFAULT_METHOD_ID
#define Z_PORT_DEFAULT_SPACE
class MessageHandlerPort {
public:
    virtual ~MessageHandlerPort() = default;
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, Made, Args, Result, Road)                         \
    Z_IF_HANDLED_##Road(virtual Z_PORT_RESULT_##Result handle##Kind##Message(Z_PORT_PARAMS_##Args(Class)) { \
        return Z_PORT_DEFAULT_##Result;                                                                     \
    })
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
    // The link id of a linked-path or insert-link message, built from its tag data.
    virtual std::string buildLinkId(TransactionContextPort*, protocol::osr::communication::PathIdMessage*,
                                    const protocol::osr::communication::TagData&) {
        return std::string();
    }
};

using PackageRecord = protocol::osr::communication::PackageRecord;

class MessageFactoryPort {
public:
    virtual ~MessageFactoryPort() = default;
    // Reads one message at the buffer's position (header and body), within the buffer's
    // limit; null for a kind it makes no object for. Raises protocol::InstrumentationProtocolError
    // for a refusal (70024) and util::ConnectionError for a body that failed to read.
    virtual Message* createMessage(agent::communication::AbstractByteBuffer& buffer, PackageRecord& record,
                                   bool checkUnregistered) = 0;
    // Takes back a message the reader still holds after its dispatch (every message not handed
    // to a threaded processor): a queued factory deletes it, a reused one keeps it for its next
    // read.
    virtual void releaseMessage(Message* message) = 0;
    virtual MessageHandlerPort* getHandler() = 0;
};

class TransactionContextPort {
public:
    virtual ~TransactionContextPort() = default;
    virtual bool isCorrupt() = 0;
    virtual void setCorrupt(bool corrupt) = 0;
    virtual bool isPathActive() = 0;
    // The agent's path of the transaction exists.
    virtual bool hasPath() = 0;
    virtual int32_t getTagId() = 0;
    virtual void endPath() = 0;
    // Gives the path back to the agent's registry.
    virtual void releasePath() = 0;
    virtual uint16_t getExpectedSequenceNumber() = 0;
    virtual void setExpectedSequenceNumber(uint16_t number) = 0;
    virtual uint16_t getPreviousSequenceNumber() = 0;
    virtual void setPreviousSequenceNumber(uint16_t number) = 0;
    // The two aggregation flags, bit 0 and bit 1.
    virtual uint32_t getAggregationFlags() = 0;
    virtual void setAggregationFlags(uint32_t flags) = 0;
    virtual ContextKey getPathKey() = 0;
    virtual void setPathKey(const ContextKey& key) = 0;
    virtual int32_t getSubAgentId() = 0;
    virtual void setSubAgentId(int32_t id) = 0;
    virtual void clear() = 0;
    virtual void reset() = 0;
    virtual void setLastUse(int64_t now) = 0;
    virtual bool isMethodStackEmpty() = 0;
    virtual void clearCapturedArguments() = 0;
    virtual void releaseAttachments() = 0;
    // In ASCII.
    virtual std::string getTransactionId() = 0;
    virtual std::string getPathText() = 0;
};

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
    virtual MessageFactoryPort* getMessageFactory() = 0;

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
    virtual TransactionContextPort* getContext(const ContextKey& key, uint16_t startNumber) = 0;
    virtual void releaseContext(TransactionContextPort* context) = 0;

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
    virtual MessageFactoryPort* getDefaultMessageFactory() = 0;
    virtual AddressSpacePort* getLoggerAddressSpace() = 0;
    virtual AddressSpacePort* getSubAgentByHostNameAsId(const std::string& host, uint16_t asid) = 0;
    virtual int32_t getSubAgentId(AddressSpacePort& space) = 0;
    // The port of a message's owning address space; null for null.
    virtual AddressSpacePort* portOf(model::AddressSpace* space) = 0;
    // Appends bytes to the event dump; answers the dump stream (null when none is open).
    virtual FILE* dumpEvents(FILE* file, const uint8_t* /*bytes*/, uint32_t /*length*/, AddressSpacePort*) {
        return file;
    }
    // Whether the chainlet filter lets a transaction message pass; linkId for 52 and 53.
    virtual bool passesChainletFilter(Message& /*message*/, const std::string* /*linkId*/) { return true; }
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
