/*
 * Makes message objects from an event id, by expanding the rows of two .def tables into switch
 * cases. newMessageOfKind answers for kinds with a single class, newMessageOfVersion for the two
 * whose class depends on the protocol version.
 */
#include "technology/zagent/protocol/osr/communication/MessageKinds.h"

#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace zagent::protocol::osr::communication {

namespace {

template <typename Class, bool oneClass>
MessageHeader* newOne() {
    // The branch not taken is never instantiated, so a class chosen by version need not be default
    // constructible here.
    if constexpr (oneClass) {
        return new Class();
    } else {
        return nullptr;
    }
}

constexpr bool ONE = true;
constexpr bool BY_VERSION = false;

}  // namespace

MessageHeader* newMessageOfKind(uint16_t eventId) {
    // Each row becomes a case label, so two rows with the same id fail to compile.
    switch (eventId) {
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, Made, ...) \
    case Id:                                                         \
        return newOne<Class, Made>();
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
        default:
            return nullptr;
    }
}

MessageHeader* newMessageOfVersion(int32_t version, uint16_t eventId) {
    switch (version) {
#define Z_PROTOCOL_VERSION(Number, Text, InitClass, LinkedPathClass, ...)      \
    case Number:                                                               \
        if (eventId == EventId::Init) return new InitClass();                  \
        if (eventId == EventId::StartLinkedPath) return new LinkedPathClass(); \
        return nullptr;
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"
        default:
            return nullptr;
    }
}

}  // namespace zagent::protocol::osr::communication
