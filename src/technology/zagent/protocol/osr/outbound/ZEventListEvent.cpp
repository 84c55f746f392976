/*
 * Packs several outbound events into one frame and unpacks such a frame again. Reading takes the
 * list header, then each entry's size and type word, lets readEntry build the matching event from
 * the body, and moves on to the entry's declared end. Writing runs each event's own serialize and
 * fills in count and size afterwards. Questions about replies and urgency go through first, which
 * demands at least one event.
 */
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"

#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"

namespace zagent::protocol::osr::outbound {

namespace {

constexpr uint32_t HEADER_SIZE = 4;

// A type word of 0x0302 splits into type 2 and flags 0x0300, the IMS_CONNECT_GROUP of a sensor
// property.
constexpr uint16_t TYPE_BITS = 0x00FF;

// The type word is the event type in its low byte and the event's flags (a sensor property's
// group) in its high byte.
BaseEvent* readEntry(Buffer& buffer, uint16_t typeWord, uint16_t size) {
    switch (typeWord & TYPE_BITS) {
        case 1:
            // A ping takes 14 bytes with the ASID (4 header, 8 data, 2 ASID) and 12 without, so
            // the size tells the two forms apart.
            return new PingEvent(buffer, size == 14);
        case 2:
            return new SensorPropertyEvent(buffer, static_cast<uint16_t>(typeWord & ~TYPE_BITS));
        case 5:
            return new InitDEvent(buffer);
        case 6:
            return new INXI_SensorStatusEvent(buffer);
        case 7:
            return new UnInitEvent(buffer);
        case 8:
            return new ConnectEvent(buffer);
        case 9:
            return new DisconnectEvent();
        case 12:
            return new TerminationEvent(buffer);
        case 13:
            return new LogInfoEvent(buffer);
        case 96:
            return new ListLogFilesEvent(buffer);
        case 97:
            return new SendLogFileEvent(buffer);
        case 98:
            return new ControllerNoopEvent();
        // Types 10, 11 and 99 end here too, so a ping delay, a nested list or raw data inside a
        // frame is passed over.
        default:
            return nullptr;
    }
}

}  // namespace

ZEventListEvent::ZEventListEvent(const void* bytes, uint32_t length) : BaseEvent(TYPE) {
    agent::communication::OverlayByteBuffer buffer(length, const_cast<void*>(bytes));
    buffer.getShort();  // frame size, not used
    const uint16_t count = static_cast<uint16_t>(buffer.getShort());
    for (uint16_t i = 0; i < count; ++i) {
        const uint32_t start = buffer.position();
        const uint16_t size = static_cast<uint16_t>(buffer.getShort());
        const uint16_t typeWord = static_cast<uint16_t>(buffer.getShort());
        // The entry's 4 header bytes are already consumed, hence the added HEADER_SIZE: with 8
        // bytes remaining, a size of 12 fits and 13 is refused.
        if (size < HEADER_SIZE || size > buffer.remaining() + HEADER_SIZE) {
            throw util::ConnectionError(protocol::osr::communication::PROTOCOL_ERROR,
                                        "Corrupted event list entry: size=%u, type=%u at offset %u", size, typeWord,
                                        start);
        }
        std::unique_ptr<BaseEvent> event(readEntry(buffer, typeWord, size));
        // Every entry ends where its size says, whether its body was read or passed over.
        buffer.setPosition(start + size);
        if (event) {
            events_.push_back(std::move(event));
        } else {
            ++skipped_;
            lastSkippedType_ = typeWord;
        }
    }
}

void ZEventListEvent::addEvent(BaseEvent* event) {
    if (event != nullptr) events_.emplace_back(event);
}

base::ZEventType* ZEventListEvent::newInstance() const {
    auto* copy = new ZEventListEvent();
    // The copy gets its own clone of each event, as both lists delete what they hold; the skip
    // counters start again at 0.
    for (const auto& event : events_) copy->addEvent(static_cast<BaseEvent*>(event->newInstance()));
    return copy;
}

std::string ZEventListEvent::toString() const {
    std::string text = "EventQueueListEvent: ";
    for (const auto& event : events_) text += event->toString();
    return text;
}

int32_t ZEventListEvent::serialize(Buffer& buffer) {
    const uint32_t sizePosition = buffer.position();
    buffer.skip(2);
    const uint32_t countPosition = buffer.position();
    // Holds the place of the count, since events that answer 0 are known only after the loop.
    buffer.putShort(static_cast<int16_t>(events_.size()));
    int32_t size = static_cast<int32_t>(HEADER_SIZE);
    uint16_t written = 0;
    for (const auto& event : events_) {
        const int32_t bytes = event->serialize(buffer);
        if (bytes > 0) {
            ++written;
            size += bytes;
        }
    }
    // Pings of 12 and 14 bytes plus a property with an empty text give count 2 and size 4 + 12 +
    // 14 = 30.
    buffer.putShort(countPosition, static_cast<int16_t>(written));
    buffer.putShort(sizePosition, static_cast<int16_t>(size & 0xFFFF));
    return size;
}

BaseEvent& ZEventListEvent::first() const {
    if (events_.empty()) throw util::OutOfRangeException();
    return *events_.front();
}

void ZEventListEvent::readReply(util::Connection& connection) {
    // Asked before the size test, so that an empty list raises instead of silently doing nothing.
    BaseEvent& event = first();
    if (events_.size() == 1) event.readReply(connection);
}

bool ZEventListEvent::expectsReply() const {
    const BaseEvent& event = first();
    return events_.size() == 1 && event.expectsReply();
}

bool ZEventListEvent::isUrgent() const {
    const BaseEvent& event = first();
    return events_.size() == 1 && event.isUrgent();
}

base::ZEventType* ZEventListEvent::getReplyEvent() {
    BaseEvent& event = first();
    return events_.size() == 1 ? event.getReplyEvent() : nullptr;
}

}  // namespace zagent::protocol::osr::outbound
