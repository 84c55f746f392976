// The kind and version rows agree with the classes they name: the processor hands a message to
// its handler as its row's class without a check, so a row whose class reads another event id
// would hand a handler the wrong object.
#include "technology/zagent/protocol/osr/communication/MessageKinds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/communication/OverlayByteBuffer.h"
#include "support/zagent/MessageDecoder.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"

namespace {

namespace oc = zagent::protocol::osr::communication;

// The object a version reads an event id with (the decoder's), an attachment of id 3 for event 40.
std::unique_ptr<oc::MessageHeader> made(int32_t version, uint16_t eventId) {
    std::string attachmentId("\x00\x00\x00\x03", 4);
    agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(attachmentId.size()), &attachmentId[0]);
    return testsupport::zagent::newMessage(version, eventId, buffer);
}

TEST(MessageKindsTest, EveryRowsClassReadsItsEventIdInEveryVersion) {
    for (int32_t version : oc::PROTOCOL_VERSIONS) {
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, Made, ...)                 \
    {                                                                                \
        SCOPED_TRACE(std::string(#Kind) + " in version " + std::to_string(version)); \
        std::unique_ptr<oc::MessageHeader> message = made(version, Id);              \
        ASSERT_NE(message, nullptr);                                                 \
        EXPECT_EQ(message->getType(), Id);                                           \
        EXPECT_NE(dynamic_cast<oc::Class*>(message.get()), nullptr);                 \
    }
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
    }
    EXPECT_EQ(oc::newMessageOfKind(7), nullptr);
    EXPECT_EQ(oc::newMessageOfVersion(70, oc::EventId::Init), nullptr);
}

}  // namespace
