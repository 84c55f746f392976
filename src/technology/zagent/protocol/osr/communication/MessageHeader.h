// The base of every inbound mainframe message: the header fields (wire size, ASID, path id and
// the package sequence number), the ids the block reader and the processor set (the owning
// address space, the handler's row, the context's slot), and the virtual operations that route
// and read a message. PathIdMessage is the base of the path-bound messages;
// MessageOfKind gives a class its kind's event id.
//
// Threads: a message object is owned by one reader or worker thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "technology/zagent/base/ZEventType.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"

namespace zagent::protocol::osr::communication {

// An address space as a message names it: its slot in the model's table (0: none) and the
// generation the slot had when the space took it, so that the id of a released space never
// names the one that takes the slot after it.
struct SpaceId {
    uint32_t slot = 0;
    uint32_t generation = 0;
    bool isNone() const { return slot == 0; }
    bool operator==(const SpaceId& other) const { return slot == other.slot && generation == other.generation; }
    bool operator!=(const SpaceId& other) const { return !(*this == other); }
};

class MessageHeader : public base::ZEventType {
public:
    static constexpr size_t PATH_ID_SIZE = 8;
    // The largest wire size the 16-bit size field holds.
    static constexpr int32_t MAX_WIRE_SIZE = 0xFFFF;

    MessageHeader() = default;
    ~MessageHeader() override = default;
    bool isInboundMessage() const final { return true; }

    // "%s[%d], seqNum=%i, size=%d, ASID=%d, pathId=%16s," (the path id in hexadecimal).
    std::string toString() const override;
    // u16 getWireSize (MAX_WIRE_SIZE for a message that carries its own length past it), u16
    // getType; answers 4. A writer checks fitsWireSize first.
    int32_t serialize(Buffer& buffer) override;
    int32_t getType() const override = 0;

    // Clears the header fields; subclasses clear their body too.
    virtual void reset();
    // Reads the body; buffer exceptions and util::ConnectionError PROTOCOL_ERROR propagate.
    virtual void read(Buffer& /*buffer*/) {}
    // The size serialize writes.
    virtual int32_t getWireSize() const { return static_cast<int32_t>(MESSAGE_HEADER_SIZE); }
    // Whether the body holds its own length, so that the size field need not (a log message).
    virtual bool carriesOwnLength() const { return false; }
    // Whether the message can be written: its wire size fits the size field, or it carries its
    // own length.
    bool fitsWireSize() const { return carriesOwnLength() || getWireSize() <= MAX_WIRE_SIZE; }
    virtual bool isInitMessage() const { return false; }
    virtual bool hasPathId() const { return false; }
    virtual bool isSubAgentMessage() const { return true; }
    virtual bool needsCollector() const { return true; }
    // Whether the reader checks that read consumed exactly the wire size.
    virtual bool isLengthChecked() const { return true; }
    // Whether the per-ASID sequence check applies.
    virtual bool isSequenced() const { return true; }
    virtual const char* getEventName() const;

    // Header fields, set by the reader from the message and package headers.
    void setHeader(int32_t wireSize, uint16_t asid, const uint8_t* pathId);
    int32_t getReceivedWireSize() const { return wireSize_; }
    uint16_t getAsid() const { return asid_; }
    const uint8_t* getPathId() const { return pathId_; }
    std::string getPathIdText() const;
    uint16_t getSequenceNumber() const { return sequenceNumber_; }
    void setSequenceNumber(uint16_t number) { sequenceNumber_ = number; }
    bool isFromPellinAgent() const { return fromPellinAgent_; }
    void setFromPellinAgent(bool value) { fromPellinAgent_ = value; }
    bool isIgnoreSequenceNumber() const { return ignoreSequenceNumber_; }
    void setIgnoreSequenceNumber(bool value) { ignoreSequenceNumber_ = value; }

    // The owning address space as the reader resolved it (none: the processor looks it up), with
    // the row in ProtocolVersions.def of the factory that read the message, plus one (0: none; an
    // address space set alone has no handler). Cleared before each read.
    SpaceId getSpaceId() const { return space_; }
    uint8_t getHandlerRow() const { return handlerRow_; }
    void setSpaceId(SpaceId space, uint8_t handlerRow = 0) {
        space_ = space;
        handlerRow_ = handlerRow;
    }
    // The slot of the message's context in its address space's context table, plus one (0: none).
    uint32_t getContextSlot() const { return contextSlot_; }
    void setContextSlot(uint32_t slot) { contextSlot_ = slot; }
    void clearIds();

private:
    int32_t wireSize_ = 0;
    uint16_t asid_ = 0;
    uint8_t pathId_[PATH_ID_SIZE] = {};
    SpaceId space_;
    uint32_t contextSlot_ = 0;
    uint16_t sequenceNumber_ = 0;
    uint8_t handlerRow_ = 0;
    bool fromPellinAgent_ = false;
    bool ignoreSequenceNumber_ = false;
};

// The message a queue entry is, or null: a virtual call where a cast would compare type names.
inline MessageHeader* asMessage(base::CommandMessage* command) {
    return command != nullptr && command->isInboundMessage() ? static_cast<MessageHeader*>(command) : nullptr;
}

class PathIdMessage : public MessageHeader {
public:
    bool hasPathId() const override { return true; }
    // The correlation tag bytes the message carries; null in the base.
    virtual const std::string* getTagData() const { return nullptr; }
};

// A message of one kind over the base that reads its body: EVENT_ID is the kind's event id
// (EventId::Kind) and getType answers it.
template <class Base, int32_t Id>
class MessageOfKind : public Base {
public:
    using Base::Base;
    static constexpr int32_t EVENT_ID = Id;
    int32_t getType() const override { return EVENT_ID; }
};

}  // namespace zagent::protocol::osr::communication
