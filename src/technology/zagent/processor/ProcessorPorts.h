// What the package reader and the event processors ask of the agent and of the connection whose
// packages they read. The remote agent implements these; the reader and the processors hold the
// address spaces and call the message factories, the handlers and the transaction contexts in
// their own types.
//
// Threads: an address space and its contexts are used by the one reader or worker thread that
// handles its messages; the agent's operations may be called from every reader and worker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/handler/MessageFactory.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "technology/zagent/handler/MessageHandler.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "technology/zagent/protocol/osr/communication/PackageRecord.h"

namespace zagent::model {
class AddressSpace;
class OsrAddressSpace;
}
namespace util {
class Log;
class LogMessageThrottler;
}

namespace zagent::processor {

using Message = protocol::osr::communication::MessageHeader;

using PackageRecord = protocol::osr::communication::PackageRecord;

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
    // The factories the calling reader thread reads through (its own in the reused family); the
    // reader resolves an address space's by its version (MessageFactoryList::factoryOfVersion).
    // Null for an agent that reads no messages.
    virtual handler::MessageFactoryList* getMessageFactories() = 0;
    virtual model::AddressSpace* getLoggerAddressSpace() = 0;
    virtual model::AddressSpace* getSubAgentByHostNameAsId(const std::string& host, uint16_t asid) = 0;
    // Appends a data collector's bytes to the event dump; answers the dump stream (null when none
    // is open).
    virtual FILE* dumpEvents(FILE* file, const uint8_t* /*bytes*/, uint32_t /*length*/, model::OsrAddressSpace*) {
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
    virtual model::OsrAddressSpace* getDataCollector() = 0;
    virtual void acceptDataCollector(model::OsrAddressSpace* space) = 0;
};

}  // namespace zagent::processor
