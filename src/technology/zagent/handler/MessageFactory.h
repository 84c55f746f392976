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

class MessageFactory {
public:
    // handler may be null; it is owned.
    explicit MessageFactory(Message43Handler* handler);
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

    Message43Handler* getHandler() const { return handler_.get(); }

    // Event ids a message may have while its address space is not registered: 2, 3, 4, 5, 6, 60,
    // 70, 72, 73, 75 and 76; any other raises protocol::InstrumentationProtocolError with the ASID.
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
    std::unique_ptr<Message43Handler> handler_;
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

class Attachment43MessageFactory : public AttachmentMessageFactory {
public:
    Attachment43MessageFactory() : AttachmentMessageFactory(43) {}
};
class Attachment56MessageFactory : public AttachmentMessageFactory {
public:
    Attachment56MessageFactory() : AttachmentMessageFactory(56) {}
};
class Attachment60MessageFactory : public AttachmentMessageFactory {
public:
    Attachment60MessageFactory() : AttachmentMessageFactory(60) {}
};
class Attachment63MessageFactory : public AttachmentMessageFactory {
public:
    Attachment63MessageFactory() : AttachmentMessageFactory(63) {}
};
class QueuedAttachment43MessageFactory : public QueuedAttachmentMessageFactory {
public:
    QueuedAttachment43MessageFactory() : QueuedAttachmentMessageFactory(43) {}
};
class QueuedAttachment56MessageFactory : public QueuedAttachmentMessageFactory {
public:
    QueuedAttachment56MessageFactory() : QueuedAttachmentMessageFactory(56) {}
};
class QueuedAttachment60MessageFactory : public QueuedAttachmentMessageFactory {
public:
    QueuedAttachment60MessageFactory() : QueuedAttachmentMessageFactory(60) {}
};
class QueuedAttachment63MessageFactory : public QueuedAttachmentMessageFactory {
public:
    QueuedAttachment63MessageFactory() : QueuedAttachmentMessageFactory(63) {}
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
    static constexpr size_t EVENT_IDS = 92;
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

// The version classes: the family class with its version's init message, start linked path
// and attachment factory.
template <uint16_t Version, typename Init, typename LinkedPath, typename Attachments>
class ReusedVersionMessageFactory : public ReusedMessageFactory {
public:
    using ReusedMessageFactory::ReusedMessageFactory;
    uint16_t getVersion() const override { return Version; }

protected:
    oc::MessageHeader* createStartLinkedPathMessage() override { return new LinkedPath(); }
    AttachmentMessageFactory* createAttachmentFactory() override { return new Attachments(); }
    oc::MessageHeader* createInitMessage() override { return new Init(); }
};

template <uint16_t Version, typename Init, typename LinkedPath, typename Attachments>
class QueuedVersionMessageFactory : public QueuedMessageFactory {
public:
    using QueuedMessageFactory::QueuedMessageFactory;
    uint16_t getVersion() const override { return Version; }

protected:
    oc::MessageHeader* newInitMessage() override { return new Init(); }
    oc::MessageHeader* newStartLinkedPathMessage() override { return new LinkedPath(); }
    QueuedAttachmentMessageFactory* createAttachmentFactory() override { return new Attachments(); }
};

using Reused43MessageFactory =
    ReusedVersionMessageFactory<43, oc::InitMessage, oc::StartLinkedPathMessage, Attachment43MessageFactory>;
using Reused51MessageFactory =
    ReusedVersionMessageFactory<51, oc::InitMessage, oc::StartLinkedPath51Message, Attachment43MessageFactory>;
using Reused56MessageFactory =
    ReusedVersionMessageFactory<56, oc::Init56Message, oc::StartLinkedPath51Message, Attachment56MessageFactory>;
using Reused60MessageFactory =
    ReusedVersionMessageFactory<60, oc::Init56Message, oc::StartLinkedPath51Message, Attachment60MessageFactory>;
using Reused61MessageFactory =
    ReusedVersionMessageFactory<61, oc::Init56Message, oc::StartLinkedPath51Message, Attachment60MessageFactory>;
using Reused62MessageFactory =
    ReusedVersionMessageFactory<62, oc::Init56Message, oc::StartLinkedPath51Message, Attachment60MessageFactory>;
using Reused63MessageFactory =
    ReusedVersionMessageFactory<63, oc::Init63Message, oc::StartLinkedPath51Message, Attachment63MessageFactory>;
using Reused71MessageFactory =
    ReusedVersionMessageFactory<71, oc::Init63Message, oc::StartLinkedPath51Message, Attachment63MessageFactory>;
using Reused72MessageFactory =
    ReusedVersionMessageFactory<72, oc::Init63Message, oc::StartLinkedPath51Message, Attachment63MessageFactory>;

using Queued43MessageFactory =
    QueuedVersionMessageFactory<43, oc::InitMessage, oc::StartLinkedPathMessage, QueuedAttachment43MessageFactory>;
using Queued51MessageFactory =
    QueuedVersionMessageFactory<51, oc::InitMessage, oc::StartLinkedPath51Message, QueuedAttachment43MessageFactory>;
using Queued56MessageFactory =
    QueuedVersionMessageFactory<56, oc::Init56Message, oc::StartLinkedPath51Message, QueuedAttachment56MessageFactory>;
using Queued60MessageFactory =
    QueuedVersionMessageFactory<60, oc::Init56Message, oc::StartLinkedPath51Message, QueuedAttachment60MessageFactory>;
using Queued61MessageFactory =
    QueuedVersionMessageFactory<61, oc::Init56Message, oc::StartLinkedPath51Message, QueuedAttachment60MessageFactory>;
using Queued62MessageFactory =
    QueuedVersionMessageFactory<62, oc::Init56Message, oc::StartLinkedPath51Message, QueuedAttachment60MessageFactory>;
using Queued63MessageFactory =
    QueuedVersionMessageFactory<63, oc::Init63Message, oc::StartLinkedPath51Message, QueuedAttachment63MessageFactory>;
using Queued71MessageFactory =
    QueuedVersionMessageFactory<71, oc::Init63Message, oc::StartLinkedPath51Message, QueuedAttachment63MessageFactory>;
using Queued72MessageFactory =
    QueuedVersionMessageFactory<72, oc::Init63Message, oc::StartLinkedPath51Message, QueuedAttachment63MessageFactory>;

}  // namespace zagent::handler
