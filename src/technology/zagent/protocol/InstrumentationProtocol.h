// The reader of the mainframe agents' packages: a 16-byte header (u32 size, 16 to 32700 and
// never past the bytes received; u16 ASID; u16 sequence number; 8-byte path id), then messages,
// each read by the message factory of the package's address space and handed to the
// connection's event processor. Messages that cannot go there (no address space; an init or
// bootstrap request for an existing one) go to a plain fallback processor. Nothing is read past
// the package's end; bad packages and messages are skipped with throttled warnings.
//
// Threads: one reader thread per protocol; the processors lock themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/protocol/BaseProtocol.h"

namespace zagent::processor {
class AgentInstrumentationEventProcessor;
}

namespace zagent::protocol {

class InstrumentationProtocol : public BaseProtocol {
public:
    static constexpr uint32_t HEADER_SIZE = 16;
    static constexpr uint32_t MIN_PACKAGE_SIZE = 16;
    static constexpr uint32_t MAX_PACKAGE_SIZE = 32700;
    static constexpr uint32_t FALLBACK_CAPACITY = 100;

    InstrumentationProtocol(util::Log* log, uint32_t capacity, processor::ReaderPort* owner);
    ~InstrumentationProtocol() override;

    uint32_t processBlock(processor::AgentEventProcessor* processor, uint32_t dumpLength, uint32_t start) override;

    uint64_t getMessageCount() const { return messageCount_; }
    // Packages refused at their header (a size out of bounds) or whose messages did not end at
    // the package's end.
    uint64_t getCorruptPackageCount() const { return corruptPackages_; }
    processor::AgentInstrumentationEventProcessor* getFallbackProcessor() const { return fallback_.get(); }

protected:
    // The first byte of the buffer's storage.
    virtual const uint8_t* storage() const = 0;
    // The largest package the walk accepts; a reader of whole log files takes larger ones.
    virtual uint32_t maxPackageSize() const { return MAX_PACKAGE_SIZE; }

private:
    struct Created {
        bool valid = false;
        processor::Message* message = nullptr;
        uint16_t eventId = 0;
        uint16_t wireSize = 0;
        handler::MessageFactory* factory = nullptr;
        // The message header does not fit the package: the rest of the package is unreadable.
        bool corrupt = false;
    };

    void ensureProcessors(processor::AgentEventProcessor* processor);
    void readBlockHeader(processor::PackageRecord& record, uint32_t dumpLength, uint32_t start);
    uint16_t parse(processor::PackageRecord& record);
    uint32_t processMessages(processor::PackageRecord& record, uint16_t sequence,
                             processor::AgentEventProcessor* processor);
    Created createMessage(processor::PackageRecord& record, uint16_t previousEventId);
    // factory: the one that read the message (its handler goes with it).
    void registerMessage(processor::Message& message, handler::MessageFactory* factory);
    void handleInit(model::AddressSpace* initSpace);
    void handleUninit();
    void checkMessageLength(uint16_t eventId, uint32_t messageStart, uint16_t wireSize);
    bool hasMoreMessages();
    void lookupAddressSpace();
    void dispatchPending(processor::AgentEventProcessor* processor);
    // Posts the batches this thread holds for the workers of the frame being walked.
    void handOverHeld();
    void clearCurrent();
    model::OsrAddressSpace* dataCollector() const;
    int64_t throttle(const char* id);

    uint64_t messageCount_ = 0;
    uint64_t corruptPackages_ = 0;
    uint32_t packageStart_ = 0;
    uint32_t packageEnd_ = 0;
    uint32_t packageSize_ = 0;
    uint32_t messageStart_ = 0;
    processor::AgentPort* agent_ = nullptr;
    processor::AgentEventProcessor* processor_ = nullptr;
    std::unique_ptr<processor::AgentInstrumentationEventProcessor> fallback_;
    // The reader's factories and their default, asked for once a package.
    handler::MessageFactoryList* factories_ = nullptr;
    handler::MessageFactory* defaultFactory_ = nullptr;
    // The factory of the current address space in the package being read.
    handler::MessageFactory* factory_ = nullptr;
    model::AddressSpace* factorySpace_ = nullptr;
    uint32_t factoryPackage_ = 0;
    // factory_'s row in ProtocolVersions.def plus one, which its messages carry.
    uint8_t factoryRow_ = 0;
    // The processor that resolves the rows to factory_'s handlers; null when processor_ is none.
    processor::AgentInstrumentationEventProcessor* rowProcessor_ = nullptr;
    // The connection's processor keeps the messages handed to it (a threaded one).
    bool processorTakesMessages_ = false;
};

// Over a buffer of its own of the given capacity.
class ByteBufferInstrumentationProtocol : public InstrumentationProtocol {
public:
    using InstrumentationProtocol::InstrumentationProtocol;

protected:
    std::unique_ptr<agent::communication::AbstractByteBuffer> createBuffer() override;
    const uint8_t* storage() const override;
};

// Over memory the connection provides (not owned), of the given capacity.
class OverlayByteBufferInstrumentationProtocol : public InstrumentationProtocol {
public:
    OverlayByteBufferInstrumentationProtocol(util::Log* log, uint32_t capacity, void* memory,
                                             processor::ReaderPort* owner)
        : InstrumentationProtocol(log, capacity, owner), memory_(memory) {}

protected:
    std::unique_ptr<agent::communication::AbstractByteBuffer> createBuffer() override;
    const uint8_t* storage() const override { return static_cast<const uint8_t*>(memory_); }

private:
    void* memory_;
};

}  // namespace zagent::protocol
