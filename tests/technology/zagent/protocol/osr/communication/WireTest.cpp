// The text encodings of the message bodies (trimming of fixed and short texts, the refusals of a
// length beyond the buffer and of a byte run beyond its staging area, each with the position
// unchanged), the name tables, the protocol versions and the tag-data text.
#include "technology/zagent/protocol/osr/communication/Wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/communication/OverlayByteBuffer.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
using agent::communication::OverlayByteBuffer;

TEST(WireTest, ShortAndFixedTextsAreTrimmed) {
    struct Case {
        std::string wire;
        bool shortText;  // else fixed text(4)
        // Used by the fixed-text rows only; readShortText takes no such choice.
        bool trim;
        std::string kept;
    };
    // The byte 40 is the EBCDIC blank, and a short text has a two-byte length in front. Only
    // trailing blanks go, so C1 40 C2 40 keeps the inner one. A text of nothing but blanks is not
    // trimmed to empty: the short form keeps one blank, the fixed form all four.
    const std::vector<Case> cases = {
        {std::string("\x00\x03\xC1\x40\x40", 5), true, true, "\xC1"},
        {std::string("\x00\x03\x40\x40\x40", 5), true, true, "\x40"},
        {std::string("\x00\x00", 2), true, true, ""},
        {std::string("\x00\x04\xC1\x40\xC2\x40", 6), true, true, "\xC1\x40\xC2"},
        {"\xC1\xC2\x40\x40", false, true, "\xC1\xC2"},
        {"\x40\x40\x40\x40", false, true, "\x40\x40\x40\x40"},
        {"\xC1\xC2\x40\x40", false, false, "\xC1\xC2\x40\x40"},
    };
    for (const Case& c : cases) {
        // The extra byte behind the text would show up in the result or the position if a read
        // went too far.
        std::string bytes = c.wire + "\x99";
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        const std::string kept = c.shortText ? oc::readShortText(buffer) : oc::readFixedText(buffer, 4, c.trim);
        EXPECT_EQ(kept, c.kept) << oc::hexText(c.wire);
        EXPECT_EQ(buffer.position(), c.wire.size()) << "the position advances by the full length";
    }
}

TEST(WireTest, LengthsBeyondTheBufferAreRefusedWithThePositionUnchanged) {
    struct Case {
        std::string wire;
        int kind;  // 0 short text, 1 text of length 9, 2 CCSID text, 3 byte run
        std::string text;
    };
    // The remaining count excludes the length field: 00 05 C1 C2 reports 2. The CCSID text has a
    // two-byte CCSID and a four-byte length, so one byte of its seven is left. For kind 1 the
    // length comes from the caller and nothing is read before the check.
    const std::vector<Case> cases = {
        {std::string("\x00\x05\xC1\xC2", 4), 0,
         "Corrupted string value detected, string size[5] is greater than buffer remaining[2]"},
        {std::string("\xC1\xC2", 2), 1, "Corrupted string value detected, string size[9] is greater than buffer remaining[2]"},
        {std::string("\x00\x25\x00\x00\x00\x09\xC1", 7), 2,
         "Corrupted string value detected, string size[9] is greater than buffer remaining[1]"},
        {std::string("\x00\x03\x01", 3), 3, "Corrupted string value detected, string size[3] is greater than buffer remaining[1]"},
    };
    for (const Case& c : cases) {
        // The byte in front puts the start at position 1, so that a reader which went back to 0
        // instead of to its own start would be caught.
        std::string bytes = "\x11" + c.wire;
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        buffer.skip(1);
        try {
            switch (c.kind) {
                case 0: oc::readShortText(buffer); break;
                case 1: oc::readText(buffer, 9); break;
                case 2: oc::readCcsidText(buffer); break;
                default: oc::readByteRun(buffer); break;
            }
            ADD_FAILURE() << "accepted " << oc::hexText(c.wire);
        } catch (const util::ConnectionError& error) {
            EXPECT_EQ(error.getCode(), oc::PROTOCOL_ERROR);
            EXPECT_STREQ(error.what(), c.text.c_str());
        }
        // The length bytes, and the CCSID where there is one, are given back as well.
        EXPECT_EQ(buffer.position(), 1u);
    }
}

TEST(WireTest, ByteRunsBeyondTheStagingAreaAreRefusedWithALogLine) {
    testsupport::LogCapture log;
    // readByteRun is given only a buffer, so the log has to be in place through the global
    // converter before the first refusal.
    zagent::protocol::osr::StringConv::createGlobal(log.get());
    // The lengths are the last one accepted, the first one refused and the largest that two bytes
    // can hold.
    for (uint32_t length : {oc::BYTE_RUN_CAPACITY, oc::BYTE_RUN_CAPACITY + 1, 65535u}) {
        // The whole run is present in the buffer, so a refusal can only come from the staging
        // limit and not from a cut-off run. The length goes in high byte first: 32705 is 7F C1.
        std::string bytes(2 + length, '\x5A');
        bytes[0] = static_cast<char>(length >> 8);
        bytes[1] = static_cast<char>(length & 0xFF);
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        if (length <= oc::BYTE_RUN_CAPACITY) {
            EXPECT_EQ(oc::readByteRun(buffer).size(), length);
            continue;
        }
        try {
            oc::readByteRun(buffer);
            ADD_FAILURE() << "accepted a run of " << length;
        } catch (const util::ConnectionError& error) {
            EXPECT_EQ(error.getCode(), oc::PROTOCOL_ERROR);
        }
        EXPECT_EQ(buffer.position(), 0u);
        EXPECT_TRUE(log.contains("Refusing a byte run of " + std::to_string(length) +
                                 " bytes, longer than its staging area of 32704 bytes"));
    }
    // The global converter was given this test's log and must be gone before the log is destroyed
    // at the end of the test.
    zagent::protocol::osr::StringConv::destroyGlobal();
}

TEST(WireTest, NameTablesAndVersions) {
    EXPECT_STREQ(oc::getEventName(1), "Ping");
    EXPECT_STREQ(oc::getEventName(81), "Thread Map");
    // An id without a name gives an empty text and not null; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(oc::getEventName(73), "");
    EXPECT_STREQ(oc::getEventName(99), "");
    EXPECT_STREQ(oc::SendLogFileMessage().getEventName(), "Send Log File");
    EXPECT_STREQ(oc::NoopMessage().getEventName(), "Controller NOOP");
    EXPECT_STREQ(oc::getAttachmentTypeName(9), "DLI");
    EXPECT_STREQ(oc::getAttachmentTypeName(10), "");

    // The whole text has to match a known version. 06.04.00 and 07.03.00 lie next to known ones
    // and still give 0, as do 04.03.01, which differs in its last digit, and 0403.000, which has
    // the right digits but a dot out of place.
    const std::vector<std::pair<std::string, int>> versions = {
        {"04.03.00", 43}, {"05.01.00", 51}, {"05.06.00", 56}, {"06.00.00", 60}, {"06.01.00", 61},
        {"06.02.00", 62}, {"06.03.00", 63}, {"07.01.00", 71}, {"07.02.00", 72}, {"06.04.00", 0},
        {"07.03.00", 0},  {"04.03.01", 0},  {"0403.000", 0}};
    for (const auto& v : versions) EXPECT_EQ(oc::protocolVersionNumber(v.first.data(), 8), v.second) << v.first;
    // The length counts too: the first five characters of a known version are not enough.
    EXPECT_EQ(oc::protocolVersionNumber("04.03", 5), 0);
}

TEST(WireTest, TagDataText) {
    // The first byte is the sensor id, shown in hex. The second, 0D, has the low bits 1101: three
    // are set for the three flags shown as true, and one is clear for customTag.
    std::string bytes("\x2A\x0D", 2);
    OverlayByteBuffer buffer(2, &bytes[0]);
    oc::TagData tag;
    tag.read(buffer);
    EXPECT_EQ(tag.toString(), "tag data[sensorId=2a, asynch=true, customTag=false, rootPath=true, stringTag=true]");
}

}  // namespace
