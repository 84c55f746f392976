// The message factories: one per protocol version, turning the bytes of one message of a package
// into a message object of the class of its event id (and attachment id) in that version.
//
// Two families. The reused family keeps one object per class and hands it out again for every
// message of that class: an object is valid until the next message of its class is read on the
// same factory, so a reused factory belongs to one reader thread (MessageFactoryList::forReader).
// The queued family makes a new object per message; the caller owns it and several readers may
// share the factory. Each family has its attachment factory for event id 40.
//
// Threads: factories take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>

#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"
#include "technology/zagent/protocol/osr/communication/PackageRecord.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/base/InstrumentationProtocolError.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace zagent::handler {

namespace oc = protocol::osr::communication;

// A refused message raises protocol::InstrumentationProtocolError with status 70024 and code 0
// (the message is skipped, not the package); what the package reader knows of the message being
// read is its PackageRecord (the factory sets the wire size).
using PackageRecord = oc::PackageRecord;

class Message43Handler;
class MessageHandler;

class MessageFactory {
public:
    // handler may be null; it is owned.
    explicit MessageFactory(Message43Handler* handler);
    // Over a handler it does not own.
    explicit MessageFactory(MessageHandler& handler);
    virtual ~MessageFactory();
    MessageFactory(const MessageFactory&) = delete;
    MessageFactory& operator=(const MessageFactory&) = delete;

    // Prepares the factory; called once, when it joins the agent's list.
    virtual void createMessages() = 0;
    // Reads the message header at buffer's position and the body of the message: null for an
    // attachment the version has no class for (nothing more read). Refusals raise
    // protocol::InstrumentationProtocolError (unknown event id; with unregisteredCheck, an event id that needs an
    // address space) or util::ConnectionError (unknown attachment id, a body that fails to read,
    // its text followed by " msgSize=%d, curEventType=%d").
    oc::MessageHeader* createMessage(PackageRecord& record, oc::Buffer& buffer, bool unregisteredCheck);
    // After handling: the reused family resets the object, the queued family leaves it to its owner.
    virtual void releaseMessage(oc::MessageHeader* message) = 0;
    virtual uint16_t getVersion() const = 0;
    virtual bool isQueued() const = 0;

    // Takes back a message its reader still holds after the dispatch (every message not handed to
    // a threaded processor): a queued factory's is deleted, a reused one's kept for its next read.
    void takeBack(oc::MessageHeader* message) {
        if (isQueued()) {
            delete message;
        } else {
            releaseMessage(message);
        }
    }

    // The handler of the messages it reads.
    MessageHandler* getHandler() const { return handler_; }
    // The version's own handler; null over a handler it does not own.
    Message43Handler* getVersionHandler() const { return owned_.get(); }

    // A kind that needs a registered address space (MessageKinds.def) raises
    // protocol::InstrumentationProtocolError with the ASID.
    static void checkRegisteredAddressSpace(uint16_t eventId, uint16_t asid);

protected:
    // The object for eventId (event 40: reads the attachment id); null for an attachment without
    // class. Unknown ids raise protocol::InstrumentationProtocolError.
    virtual oc::MessageHeader* messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) = 0;
    // Gives up an object whose body failed to read.
    virtual void discard(oc::MessageHeader* message) = 0;
    // The classes that do not depend on the version, by event id; null for the others.
    static oc::MessageHeader* newCommonMessage(uint16_t eventId);

private:
    std::unique_ptr<Message43Handler> owned_;
    MessageHandler* handler_;
};

// The attachment ids every version knows, in the order the factories make them.
constexpr std::array<uint32_t, 9> ATTACHMENT_IDS = {3, 9, 12, 24, 27, 41, 42, 43, 1000};

class AttachmentMessageFactory {
public:
    explicit AttachmentMessageFactory(int32_t version) : version_(version) {}
    virtual ~AttachmentMessageFactory() = default;
    AttachmentMessageFactory(const AttachmentMessageFactory&) = delete;
    AttachmentMessageFactory& operator=(const AttachmentMessageFactory&) = delete;

    // One object per attachment id the version has a class for.
    void createAttachments();
    // Reads the u32 attachment id: the stored object or null (a valid id without class); an
    // unknown id raises util::ConnectionError 70024.
    oc::AttachmentMessage* getAttachment(oc::Buffer& buffer);
    int32_t getVersion() const { return version_; }

private:
    int32_t version_;
    std::array<std::unique_ptr<oc::AttachmentMessage>, ATTACHMENT_IDS.size()> attachments_;
};

class QueuedAttachmentMessageFactory {
public:
    explicit QueuedAttachmentMessageFactory(int32_t version) : version_(version) {}
    virtual ~QueuedAttachmentMessageFactory() = default;
    void createAttachments() {}
    // Reads the u32 attachment id: a new object (the caller owns it) or null; an unknown id
    // raises util::ConnectionError 70024.
    oc::AttachmentMessage* getAttachment(oc::Buffer& buffer);
    int32_t getVersion() const { return version_; }

private:
    int32_t version_;
};

class ReusedMessageFactory : public MessageFactory {
public:
    using MessageFactory::MessageFactory;
    // One object of each class, then the version's start linked path, attachment factory and
    // init message.
    void createMessages() override;
    void releaseMessage(oc::MessageHeader* message) override;
    bool isQueued() const override { return false; }

protected:
    virtual oc::MessageHeader* createStartLinkedPathMessage() = 0;
    virtual AttachmentMessageFactory* createAttachmentFactory() = 0;
    virtual oc::MessageHeader* createInitMessage() = 0;
    oc::MessageHeader* messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) override;
    void discard(oc::MessageHeader* message) override;

private:
    static constexpr size_t EVENT_IDS = oc::kinds::ROWS.size();
    std::array<std::unique_ptr<oc::MessageHeader>, EVENT_IDS> messages_;
    std::unique_ptr<AttachmentMessageFactory> attachments_;
};

class QueuedMessageFactory : public MessageFactory {
public:
    using MessageFactory::MessageFactory;
    void createMessages() override;
    void releaseMessage(oc::MessageHeader* /*message*/) override {}
    bool isQueued() const override { return true; }

protected:
    virtual oc::MessageHeader* newInitMessage() = 0;
    virtual oc::MessageHeader* newStartLinkedPathMessage() = 0;
    virtual QueuedAttachmentMessageFactory* createAttachmentFactory() = 0;
    oc::MessageHeader* messageFor(uint16_t eventId, const PackageRecord& record, oc::Buffer& buffer) override;
    void discard(oc::MessageHeader* message) override { delete message; }

private:
    std::unique_ptr<QueuedAttachmentMessageFactory> attachments_;
};

// The classes a protocol version (a row of ProtocolVersions.def) reads with.
template <uint16_t Version>
struct ProtocolVersion;
#define Z_PROTOCOL_VERSION(Number, Text, InitClass, LinkedPathClass, AttachmentSet, ...) \
    template <>                                                                          \
    struct ProtocolVersion<Number> {                                                     \
        using Init = oc::InitClass;                                                      \
        using LinkedPath = oc::LinkedPathClass;                                          \
        static constexpr int32_t ATTACHMENTS = AttachmentSet;                            \
    };
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"

// The factory of a version in each family.
template <uint16_t Version>
class ReusedVersionMessageFactory : public ReusedMessageFactory {
public:
    using ReusedMessageFactory::ReusedMessageFactory;
    uint16_t getVersion() const override { return Version; }

protected:
    oc::MessageHeader* createStartLinkedPathMessage() override {
        return new typename ProtocolVersion<Version>::LinkedPath();
    }
    AttachmentMessageFactory* createAttachmentFactory() override {
        return new AttachmentMessageFactory(ProtocolVersion<Version>::ATTACHMENTS);
    }
    oc::MessageHeader* createInitMessage() override { return new typename ProtocolVersion<Version>::Init(); }
};

template <uint16_t Version>
class QueuedVersionMessageFactory : public QueuedMessageFactory {
public:
    using QueuedMessageFactory::QueuedMessageFactory;
    uint16_t getVersion() const override { return Version; }

protected:
    oc::MessageHeader* newInitMessage() override { return new typename ProtocolVersion<Version>::Init(); }
    oc::MessageHeader* newStartLinkedPathMessage() override {
        return new typename ProtocolVersion<Version>::LinkedPath();
    }
    QueuedAttachmentMessageFactory* createAttachmentFactory() override {
        return new QueuedAttachmentMessageFactory(ProtocolVersion<Version>::ATTACHMENTS);
    }
};

// The factory of version (a row of ProtocolVersions.def) in the queued or the reused family, with
// handler (owned, may be null); null for a version without a row.
MessageFactory* newVersionMessageFactory(uint16_t version, bool queued, Message43Handler* handler);

}  // namespace zagent::handler
