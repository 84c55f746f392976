/*
 * Writes the start of an outbound message and keeps the state of an inbound one. A reader fills
 * the fields with setHeader before the body is read, and reset returns a message to its initial
 * state for reuse.
 */
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

#include "agent/communication/AbstractByteBuffer.h"

namespace zagent::protocol::osr::communication {

std::string MessageHeader::toString() const {
    const std::string path = getPathIdText();
    return formatText("%s[%d], seqNum=%i, size=%d, ASID=%d, pathId=%*.*s,", getEventName(), getType(),
                      static_cast<int>(sequenceNumber_), wireSize_, static_cast<int>(asid_), 16, 16, path.c_str());
}

int32_t MessageHeader::serialize(Buffer& buffer) {
    const int32_t size = getWireSize();
    // A size of 70000 goes out as 0xFFFF; the cast to int16_t keeps the bits, so 65535 is stored
    // as -1 but written as the same two bytes.
    buffer.putShort(static_cast<int16_t>(size > MAX_WIRE_SIZE ? MAX_WIRE_SIZE : size));
    buffer.putShort(static_cast<int16_t>(getType()));
    return static_cast<int32_t>(MESSAGE_HEADER_SIZE);
}

void MessageHeader::reset() {
    wireSize_ = 0;
    asid_ = 0;
    std::memset(pathId_, 0, sizeof pathId_);
    sequenceNumber_ = 0;
    fromPellinAgent_ = false;
    ignoreSequenceNumber_ = false;
    clearIds();
}

const char* MessageHeader::getEventName() const { return protocol::osr::communication::getEventName(static_cast<uint16_t>(getType())); }

void MessageHeader::setHeader(int32_t wireSize, uint16_t asid, const uint8_t* pathId) {
    wireSize_ = wireSize;
    asid_ = asid;
    if (pathId != nullptr) {
        std::memcpy(pathId_, pathId, PATH_ID_SIZE);
    } else {
        std::memset(pathId_, 0, PATH_ID_SIZE);
    }
    // The ids belong to the previous message, so setSpaceId and setContextSlot must come after
    // setHeader.
    clearIds();
}

std::string MessageHeader::getPathIdText() const {
    return hexText(std::string(reinterpret_cast<const char*>(pathId_), PATH_ID_SIZE));
}

void MessageHeader::clearIds() {
    space_ = SpaceId();
    handlerRow_ = 0;
    contextSlot_ = 0;
}

}  // namespace zagent::protocol::osr::communication
