#include "technology/zagent/handler/MessageFactory.h"

#include <cstdarg>
#include <cstdio>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "util/ConnectionError.h"

namespace zagent::handler {

MessageFactory::MessageFactory(Message43Handler* handler) : handler_(handler) {}

MessageFactory::~MessageFactory() = default;

void MessageFactory::checkRegisteredAddressSpace(uint16_t eventId, uint16_t asid) {
    switch (eventId) {
        case 2: case 3: case 4: case 5: case 6: case 60: case 70: case 72: case 73: case 75: case 76: return;
        default:
            throw base::InstrumentationProtocolError(oc::PROTOCOL_ERROR,
                                       "Trying to process a message for an unregistered address space. %i",
                                       static_cast<int>(static_cast<int16_t>(asid)));
    }
}

oc::MessageHeader* MessageFactory::newCommonMessage(uint16_t eventId) {
    switch (eventId) {
        case 1: return new oc::PingMessage();
        case 3: return new oc::UnInitMessage();
        case 4: return new oc::StatisticsMessage();
        case 5: return new oc::TestForSMOMessage();
        case 6: return new oc::ControlMessage();
        case 10: return new oc::RegisterTransformationMessage();
        case 11: return new oc::RegisterConnectionPoolMessage();
        case 20: return new oc::EnterMessage();
        case 21: return new oc::ExitMessage();
        case 22: return new oc::ExitExceptionMessage();
        case 30: return new oc::CaptureMessage();
        case 50: return new oc::StartPathMessage();
        case 51: return new oc::EndPathMessage();
        case 53: return new oc::InsertLinkMessage();
        case 60: return new oc::InternalLogMessage();
        case 70: return new oc::RemoteTimeProviderMessage();
        case 72: return new oc::ListLogFilesMessage();
        case 73: return new oc::SendLogFileMessage();
        case 74: return new oc::NoopMessage();
        case 75: return new oc::BootstrapRequestMessage();
        case 76: return new oc::LogInfoMessage();
        case 80: return new oc::MetricMessage();
        case 81: return new oc::PellinThreadMappingMessage();
        case 90: return new oc::LogMessage();
        case 91: return new oc::ExceptionMessage();
        default: return nullptr;
    }
}

oc::MessageHeader* MessageFactory::createMessage(PackageRecord& record, oc::Buffer& buffer, bool unregisteredCheck) {
    record.wireSize = static_cast<uint16_t>(buffer.getShort());
    const uint16_t eventId = static_cast<uint16_t>(buffer.getShort());
    if (unregisteredCheck) checkRegisteredAddressSpace(eventId, record.asid);
    oc::MessageHeader* message = messageFor(eventId, record, buffer);
    if (message == nullptr) return nullptr;
    // A reused object may still hold the fields of the message read before.
    message->reset();
    message->setHeader(record.wireSize, record.asid, record.pathId);
    try {
        message->read(buffer);
    } catch (const util::ConnectionError& error) {
        const util::ConnectionError raised(error.getCode(), "%s msgSize=%d, curEventType=%d", error.what(),
                                           static_cast<int>(record.wireSize), static_cast<int>(eventId));
        discard(message);
        throw raised;
    } catch (...) {
        discard(message);
        throw;
    }
    return message;
}

namespace {

size_t attachmentSlot(uint32_t attachmentId) {
    for (size_t i = 0; i < ATTACHMENT_IDS.size(); ++i) {
        if (ATTACHMENT_IDS[i] == attachmentId) return i;
    }
    throw util::ConnectionError(oc::PROTOCOL_ERROR, "Invalid attachment id received from Osr. attachmentId=%i",
                                static_cast<int>(attachmentId));
}

}  // namespace

void AttachmentMessageFactory::createAttachments() {
    for (size_t i = 0; i < ATTACHMENT_IDS.size(); ++i) {
        attachments_[i].reset(oc::newAttachmentMessage(version_, ATTACHMENT_IDS[i]));
    }
}

oc::AttachmentMessage* AttachmentMessageFactory::getAttachment(oc::Buffer& buffer) {
    return attachments_[attachmentSlot(static_cast<uint32_t>(buffer.getInt()))].get();
}

oc::AttachmentMessage* QueuedAttachmentMessageFactory::getAttachment(oc::Buffer& buffer) {
    const uint32_t attachmentId = static_cast<uint32_t>(buffer.getInt());
    attachmentSlot(attachmentId);
    return oc::newAttachmentMessage(version_, attachmentId);
}

void ReusedMessageFactory::createMessages() {
    for (size_t id = 0; id < EVENT_IDS; ++id) messages_[id].reset(newCommonMessage(static_cast<uint16_t>(id)));
    messages_[oc::StartLinkedPathMessage::EVENT_ID].reset(createStartLinkedPathMessage());
    attachments_.reset(createAttachmentFactory());
    messages_[oc::InitMessage::EVENT_ID].reset(createInitMessage());
    attachments_->createAttachments();
}

void ReusedMessageFactory::releaseMessage(oc::MessageHeader* message) {
    if (message != nullptr) message->reset();
}

oc::MessageHeader* ReusedMessageFactory::messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) {
    if (eventId == oc::AttachmentMessage::EVENT_ID && attachments_ != nullptr) return attachments_->getAttachment(buffer);
    if (eventId < EVENT_IDS && messages_[eventId] != nullptr) return messages_[eventId].get();
    throw base::InstrumentationProtocolError(oc::PROTOCOL_ERROR,
                               "ReusedMessageFactory: Invalid protocol eventId received from Osr, ASID[%i], eventId=%i",
                               static_cast<int>(record.asid), static_cast<int>(eventId));
}

void ReusedMessageFactory::discard(oc::MessageHeader* message) { message->reset(); }

void QueuedMessageFactory::createMessages() { attachments_.reset(createAttachmentFactory()); }

oc::MessageHeader* QueuedMessageFactory::messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) {
    oc::MessageHeader* message = nullptr;
    if (eventId == oc::AttachmentMessage::EVENT_ID && attachments_ != nullptr) return attachments_->getAttachment(buffer);
    if (eventId == oc::InitMessage::EVENT_ID) {
        message = newInitMessage();
    } else if (eventId == oc::StartLinkedPathMessage::EVENT_ID) {
        message = newStartLinkedPathMessage();
    } else {
        message = newCommonMessage(eventId);
    }
    if (message != nullptr) return message;
    throw base::InstrumentationProtocolError(oc::PROTOCOL_ERROR,
                               "QueuedMessageFactory: Invalid protocol eventId received from Osr, ASID[%i], eventId=%i",
                               static_cast<int>(record.asid), static_cast<int>(eventId));
}

}  // namespace zagent::handler
