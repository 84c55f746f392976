// Reads the messages of mainframe packages as the remote agent's readers see them: the class of
// each event id (and attachment id) by protocol version, its header fields from the package, its
// body, and whether it consumed exactly its wire size. For the tests and the fuzz target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace testsupport::zagent {

namespace oc = ::zagent::protocol::osr::communication;

// The message object for an event id in a version; null for an id without a class (or an
// attachment id the version has none for). Reads the attachment id of event 40 from buffer.
inline std::unique_ptr<oc::MessageHeader> newMessage(int32_t version, uint16_t eventId, oc::Buffer& buffer) {
    switch (eventId) {
        case 1: return std::make_unique<oc::PingMessage>();
        case 2:
            if (version >= 63) return std::make_unique<oc::Init63Message>();
            if (version >= 56) return std::make_unique<oc::Init56Message>();
            return std::make_unique<oc::InitMessage>();
        case 3: return std::make_unique<oc::UnInitMessage>();
        case 4: return std::make_unique<oc::StatisticsMessage>();
        case 5: return std::make_unique<oc::TestForSMOMessage>();
        case 6: return std::make_unique<oc::ControlMessage>();
        case 10: return std::make_unique<oc::RegisterTransformationMessage>();
        case 11: return std::make_unique<oc::RegisterConnectionPoolMessage>();
        case 20: return std::make_unique<oc::EnterMessage>();
        case 21: return std::make_unique<oc::ExitMessage>();
        case 22: return std::make_unique<oc::ExitExceptionMessage>();
        case 30: return std::make_unique<oc::CaptureMessage>();
        case 40: {
            const uint32_t id = static_cast<uint32_t>(buffer.getInt());
            return std::unique_ptr<oc::MessageHeader>(oc::newAttachmentMessage(version, id));
        }
        case 50: return std::make_unique<oc::StartPathMessage>();
        case 51: return std::make_unique<oc::EndPathMessage>();
        case 52:
            if (version == 43) return std::make_unique<oc::StartLinkedPathMessage>();
            return std::make_unique<oc::StartLinkedPath51Message>();
        case 53: return std::make_unique<oc::InsertLinkMessage>();
        case 60: return std::make_unique<oc::InternalLogMessage>();
        case 70: return std::make_unique<oc::RemoteTimeProviderMessage>();
        case 72: return std::make_unique<oc::ListLogFilesMessage>();
        case 73: return std::make_unique<oc::SendLogFileMessage>();
        case 74: return std::make_unique<oc::NoopMessage>();
        case 75: return std::make_unique<oc::BootstrapRequestMessage>();
        case 76: return std::make_unique<oc::LogInfoMessage>();
        case 80: return std::make_unique<oc::MetricMessage>();
        case 81: return std::make_unique<oc::PellinThreadMappingMessage>();
        case 90: return std::make_unique<oc::LogMessage>();
        case 91: return std::make_unique<oc::ExceptionMessage>();
        default: return nullptr;
    }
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
