/*
 * Turns the bytes of one message into a filled object: createMessage reads the size and event id,
 * asks the family's messageFor for an object, resets it, sets its header and lets it read the
 * body. The families differ behind messageFor and discard: one looks up stored objects, the other
 * allocates new ones. createMessages has to run before the first read, since it fills what
 * messageFor looks in. newVersionMessageFactory picks the concrete class for a version number.
 */
#include "technology/zagent/handler/MessageFactory.h"

#include <cstdarg>
#include <cstdio>

#include "agent/communication/AbstractByteBuffer.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "util/ConnectionError.h"

namespace zagent::handler {

MessageFactory::MessageFactory(Message43Handler* handler) : owned_(handler), handler_(handler) {}

MessageFactory::MessageFactory(MessageHandler& handler) : handler_(&handler) {}

// Defined here because the header only declares Message43Handler, and destroying the unique_ptr to
// it needs the complete type.
MessageFactory::~MessageFactory() = default;

void MessageFactory::checkRegisteredAddressSpace(uint16_t eventId, uint16_t asid) {
    if (!oc::needsRegisteredAddressSpace(eventId)) return;
    // The ASID is printed as a signed 16-bit number, so 0xFFFF appears as -1.
    throw base::InstrumentationProtocolError(oc::PROTOCOL_ERROR,
                                             "Trying to process a message for an unregistered address space. %i",
                                             static_cast<int>(static_cast<int16_t>(asid)));
}

oc::MessageHeader* MessageFactory::newCommonMessage(uint16_t eventId) { return oc::newMessageOfKind(eventId); }

oc::MessageHeader* MessageFactory::createMessage(PackageRecord& record, oc::Buffer& buffer, bool unregisteredCheck) {
    // The order of the two reads is the wire order. The size is stored before anything can be
    // refused, so the record holds it even when this call throws.
    record.wireSize = static_cast<uint16_t>(buffer.getShort());
    const uint16_t eventId = static_cast<uint16_t>(buffer.getShort());
    if (unregisteredCheck) checkRegisteredAddressSpace(eventId, record.asid);
    oc::MessageHeader* message = messageFor(eventId, record, buffer);
    if (message == nullptr) return nullptr;
    // A reused object may still hold the fields of the message read before.
    message->reset();
    // Follows the reset, so that the reset cannot undo the header values.
    message->setHeader(record.wireSize, record.asid, record.pathId);
    try {
        message->read(buffer);
    } catch (const util::ConnectionError& error) {
        // Keeps the code and puts the size and event id behind the original text, so a body that
        // fails with "x" in a 20-byte message of event 5 reports "x msgSize=20, curEventType=5".
        const util::ConnectionError raised(error.getCode(), "%s msgSize=%d, curEventType=%d", error.what(),
                                           static_cast<int>(record.wireSize), static_cast<int>(eventId));
        discard(message);
        throw raised;
    } catch (...) {
        // Other exceptions keep their type and text; the object is still given up, or the queued
        // family would leak it.
        discard(message);
        throw;
    }
    return message;
}

namespace {

// Position of an id in ATTACHMENT_IDS, which is also its index in attachments_: 12 gives 2, 1000
// gives 8, and 13 throws.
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
    // Called only for its exception: it separates an unknown id, which throws, from a known id
    // without a class, which gives null below.
    attachmentSlot(attachmentId);
    return oc::newAttachmentMessage(version_, attachmentId);
}

void ReusedMessageFactory::createMessages() {
    // Ids whose class depends on the version get null here; the steps below fill in those the
    // version supplies.
    for (size_t id = 0; id < EVENT_IDS; ++id) messages_[id].reset(newCommonMessage(static_cast<uint16_t>(id)));
    messages_[oc::StartLinkedPathMessage::EVENT_ID].reset(createStartLinkedPathMessage());
    attachments_.reset(createAttachmentFactory());
    messages_[oc::InitMessage::EVENT_ID].reset(createInitMessage());
    // Until this runs the attachment slots are null, and createMessage would take every known
    // attachment for one without a class.
    attachments_->createAttachments();
}

// Null is accepted because createMessage can return it.
void ReusedMessageFactory::releaseMessage(oc::MessageHeader* message) {
    if (message != nullptr) message->reset();
}

oc::MessageHeader* ReusedMessageFactory::messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) {
    if (eventId == oc::AttachmentMessage::EVENT_ID && attachments_ != nullptr) return attachments_->getAttachment(buffer);
    // The range test comes first because the event id is read from the wire and would otherwise
    // index past the table.
    if (eventId < EVENT_IDS && messages_[eventId] != nullptr) return messages_[eventId].get();
    throw base::InstrumentationProtocolError(oc::PROTOCOL_ERROR,
                               "ReusedMessageFactory: Invalid protocol eventId received from Osr, ASID[%i], eventId=%i",
                               static_cast<int>(record.asid), static_cast<int>(eventId));
}

// The object stays in the table for the next message of its class, so it is cleared and not
// deleted.
void ReusedMessageFactory::discard(oc::MessageHeader* message) { message->reset(); }

void QueuedMessageFactory::createMessages() { attachments_.reset(createAttachmentFactory()); }

oc::MessageHeader* QueuedMessageFactory::messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) {
    oc::MessageHeader* message = nullptr;
    // Null from here is passed on as an attachment without a class, whereas null from the branches
    // below ends in the exception.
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

MessageFactory* newVersionMessageFactory(uint16_t version, bool queued, Message43Handler* handler) {
    switch (version) {
// Expands each row of the included list into one case of this switch, so a new row adds its
// version here without further edits.
#define Z_PROTOCOL_VERSION(Number, ...)                                      \
    case Number:                                                             \
        if (queued) return new QueuedVersionMessageFactory<Number>(handler); \
        return new ReusedVersionMessageFactory<Number>(handler);
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"
        default:
            // Ownership of the handler passes with the call whatever the result, so it is freed
            // here when no factory takes it. A null handler is fine.
            delete handler;
            return nullptr;
    }
}

}  // namespace zagent::handler
