// Reads the messages of mainframe packages as the remote agent's readers see them: the class of
// each event id (and attachment id) by protocol version (the rows of MessageKinds.def and
// ProtocolVersions.def), its header fields from the package, its
// body, and whether it consumed exactly its wire size. For the tests and the fuzz target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/MessageKinds.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace testsupport::zagent {

namespace oc = ::zagent::protocol::osr::communication;

// The message object for an event id in a version; null for an id without a class (or an
// attachment id the version has none for). Reads the attachment id of event 40 from buffer.
inline std::unique_ptr<oc::MessageHeader> newMessage(int32_t version, uint16_t eventId, oc::Buffer& buffer) {
    if (eventId == oc::EventId::Attachment) {
        const uint32_t id = static_cast<uint32_t>(buffer.getInt());
        return std::unique_ptr<oc::MessageHeader>(oc::newAttachmentMessage(version, id));
    }
    std::unique_ptr<oc::MessageHeader> message(oc::newMessageOfVersion(version, eventId));
    if (message == nullptr) message.reset(oc::newMessageOfKind(eventId));
    return message;
}

struct Decoded {
    std::unique_ptr<oc::MessageHeader> message;  // null when no class was made
    uint16_t eventId = 0;
    bool lengthOk = false;  // consumed exactly the wire size (or is not length checked)
};

// The messages of one package (header included in bytes). Exceptions of the readers propagate.
// A message without a class, or one that did not consume its wire size, is skipped by its wire
// size; a wire size below 4 or beyond the package ends the walk.
inline std::vector<Decoded> decodePackage(int32_t version, const std::string& bytes) {
    std::vector<Decoded> out;
    std::string copy(bytes);
    agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(copy.size()), &copy[0]);
    const uint32_t size = static_cast<uint32_t>(buffer.getInt());
    const uint16_t asid = static_cast<uint16_t>(buffer.getShort());
    const uint16_t sequence = static_cast<uint16_t>(buffer.getShort());
    uint8_t pathId[8];
    buffer.get(pathId, 8);
    const uint32_t end = size < copy.size() ? size : static_cast<uint32_t>(copy.size());
    buffer.setLimit(end);
    while (buffer.remaining() >= 4) {
        const uint32_t start = buffer.position();
        const uint16_t wireSize = static_cast<uint16_t>(buffer.getShort());
        const uint16_t eventId = static_cast<uint16_t>(buffer.getShort());
        if (wireSize < 4 || start + wireSize > end) break;
        Decoded decoded;
        decoded.eventId = eventId;
        decoded.message = newMessage(version, eventId, buffer);
        if (decoded.message != nullptr) {
            decoded.message->reset();
            decoded.message->setHeader(wireSize, asid, pathId);
            decoded.message->setSequenceNumber(sequence);
            decoded.message->read(buffer);
            decoded.lengthOk = !decoded.message->isLengthChecked() || buffer.position() == start + wireSize;
        }
        buffer.setPosition(start + wireSize);
        out.push_back(std::move(decoded));
    }
    return out;
}

}  // namespace testsupport::zagent
