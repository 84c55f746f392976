// Path messages and captured values: the program identification of an enter message, packed
// decimals, the refusals of unknown and cut-off value codes, a corrected log level, the tag bytes
// of start linked path by version, and a captured value handed over as a native-kit argument.
#include "technology/zagent/protocol/osr/communication/PathMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
using agent::communication::OverlayByteBuffer;
using zagent::protocol::osr::StringConv;

// The bytes come by value because the overlay buffer needs a writable pointer to them, and the
// callers pass temporaries.
template <typename T>
void readInto(T& message, std::string bytes) {
    OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
    message.read(buffer);
    // A body must be used up to its last byte. A read that miscounts a field fails here even when
    // the fields compared later happen to be right.
    EXPECT_EQ(buffer.remaining(), 0u);
}

const std::string STAMPS(16, '\x01');  // time stamp and CPU time

TEST(PathMessagesTest, EnterIdentifications) {
    struct Case {
        std::string identification;
        std::string shown;
        bool transformation;
    };
    // The first four bytes, high byte first, choose the form. With 1 or 2 the other four are an
    // EBCDIC name of a tp or db program. With 0 they are a transformation id shown in hex, so 00
    // 00 00 1F gives 1F. Otherwise all eight bytes are taken as the name, without its trailing
    // blanks, and the row that starts with 7 shows an empty name.
    const std::vector<Case> cases = {
        {std::string("\x00\x00\x00\x01", 4) + StringConv::toEbcdic("ABC "), "program name=ABC, db=false, tp=true", false},
        {std::string("\x00\x00\x00\x02", 4) + StringConv::toEbcdic("DB01"), "program name=DB01, db=true, tp=false", false},
        {std::string("\x00\x00\x00\x00\x00\x00\x00\x1F", 8), "transformation id=1F", true},
        {StringConv::toEbcdic("PROGRAM1"), "program name=PROGRAM1, db=false, tp=false", false},
        {StringConv::toEbcdic("PGM     "), "program name=PGM, db=false, tp=false", false},
        {std::string("\x00\x00\x00\x07\x00\x00\x00\x09", 8), "program name=, db=false, tp=false", false},
    };
    for (const Case& c : cases) {
        oc::EnterMessage enter;
        // The body is 16 bytes of stamps, a four-byte hop count of 2 and the eight identification
        // bytes, 28 in all.
        readInto(enter, STAMPS + std::string("\x00\x00\x00\x02", 4) + c.identification);
        EXPECT_EQ(enter.isTransformation(), c.transformation);
        const std::string text = enter.toString();
        // The blank in front and the hop count behind pin both ends of the text, so a name that
        // kept its padding would not match.
        EXPECT_NE(text.find(" " + c.shown + " hopCount=2"), std::string::npos) << text;
    }
}

TEST(PathMessagesTest, PackedDecimals) {
    struct Case {
        std::string wire;  // digits, scale, packed bytes
        std::string text;  // "" when it is not a number
    };
    // A number of n digits takes n / 2 + 1 bytes, and the last half byte is the sign: D and B are
    // negative, C and F positive. In the first row 12 34 5D holds the digits 12345 and a minus,
    // and scale 2 makes it -123.45. A scale above the digit count pads with zeros, so 123 with
    // scale 5 is 0.00123. The last row has an A where a digit belongs: it gives no text, yet its
    // bytes are still consumed.
    const std::vector<Case> cases = {
        {std::string("\x05\x02\x12\x34\x5D", 5), "-123.45"},
        {std::string("\x04\x00\x01\x23\x4C", 5), "1234"},
        {std::string("\x03\x05\x12\x3F", 4), "0.00123"},
        {std::string("\x01\x00\x7B", 3), "-7"},
        {std::string("\x03\x01\x1A\x3C", 4), ""},
    };
    for (const Case& c : cases) {
        oc::CaptureType value;
        // Code 0x14 in front makes the value a packed decimal.
        std::string bytes = "\x14" + c.wire;
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        value.read(buffer);
        EXPECT_EQ(buffer.remaining(), 0u);
        EXPECT_EQ(value.getText(), StringConv::toEbcdic(c.text)) << oc::hexText(c.wire);
    }
}

TEST(PathMessagesTest, UnknownAndCutOffValuesAreRefused) {
    struct Case {
        std::string wire;
        std::string text;
    };
    // The remaining count is taken after the bytes already read. An unknown code has used one
    // byte, so 03 41 leaves 1. The packed decimal has also used its digit count and scale: 9
    // digits need 5 bytes and only 1 is left. The string row has used its CCSID (0x0025) and its
    // two-byte length of 9, which leaves 1.
    const std::vector<Case> cases = {
        {"\x03\x41", "Unexpected data type detected: 3, remaining data: 1"},
        {"\x09", "Unexpected data type detected: 9, remaining data: 0"},
        {std::string("\x10\x00\x00", 3), "Unexpected data type detected: 16, remaining data: 2"},
        {"\x16", "Unexpected data type detected: 22, remaining data: 0"},
        {std::string("\x04\x00\x00\x00", 4), "Failed to parse data type: double, remaining data: 3"},
        {"\x07\x01", "Failed to parse data type: int64, remaining data: 1"},
        {std::string("\x14\x09\x00\x12", 4), "Failed to parse data type: bcd, remaining data: 1"},
        {std::string("\x11\x00\x25\x00\x09\xC1", 6),
         "Corrupted string value detected, string size[9] is greater than buffer remaining[1]"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.wire;
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        oc::CaptureType value;
        try {
            value.read(buffer);
            // Reached only when the read returns normally; without it a value wrongly accepted
            // would pass the test in silence.
            ADD_FAILURE() << "accepted " << oc::hexText(c.wire);
        } catch (const util::ConnectionError& error) {
            EXPECT_EQ(error.getCode(), oc::PROTOCOL_ERROR);
            EXPECT_STREQ(error.what(), c.text.c_str());
        }
    }
}

TEST(PathMessagesTest, InvalidLogLevelBecomesSevere) {
    oc::InternalLogMessage log;
    // The level byte is the 9 between the eight-character name and the two-byte text length.
    readInto(log, std::string(8, '\x02') + StringConv::toEbcdic("USS00009") + "\x09" + std::string("\x00\x02", 2) +
                      StringConv::toEbcdic("hi"));
    EXPECT_EQ(log.getLogLevel(), 6);
    // The notice is joined to the sender's text with no blank between them, and the whole message
    // stays in EBCDIC.
    EXPECT_EQ(StringConv::toAscii(log.getMessage()), "hiMessage was sent with an invalid log level. Setting to SEVERE.");
    EXPECT_FALSE(log.isSubAgentMessage());
    EXPECT_FALSE(log.needsCollector());
    log.reset();
    // A reset message has level 8, not the 6 that replaces an invalid level, and keeps none of the
    // earlier text.
    EXPECT_EQ(log.getLogLevel(), 8);
    EXPECT_TRUE(log.getMessage().empty());
}

TEST(PathMessagesTest, StartLinkedPathTagBytesByVersion) {
    const std::string tag = StringConv::toEbcdic("T1");
    const std::string name = std::string("\x00\x01", 2) + StringConv::toEbcdic("N");
    // Flag 0x08 changes how the tag bytes are kept: both versions add a closing zero byte, and
    // version 51 also turns them from EBCDIC into ASCII. Without the flag both keep the bytes as
    // they came.
    for (char flags : {'\x00', '\x08'}) {
        oc::StartLinkedPathMessage v43;
        readInto(v43, std::string(8, '\0') + std::string("\x00\x00\x00\x05", 4) + "\x01" + flags + name + name +
                          std::string("\x00\x02", 2) + tag);
        oc::StartLinkedPath51Message v51;
        // Version 51 has two fields more than version 43: a second four-byte id (6) after the path
        // id, and a CCSID between the two names, where 01 F4 is 500. Read with the wrong class,
        // each field behind them would be shifted.
        readInto(v51, std::string(8, '\0') + std::string("\x00\x00\x00\x05\x00\x00\x00\x06", 8) + "\x01" + flags +
                          name + std::string("\x01\xF4", 2) + name + std::string("\x00\x02", 2) + tag);
        if (flags == 0) {
            EXPECT_EQ(*v43.getTagData(), tag);
            EXPECT_EQ(*v51.getTagData(), tag);
        } else {
            EXPECT_EQ(*v43.getTagData(), tag + '\0');
            EXPECT_EQ(*v51.getTagData(), std::string("T1") + '\0');
        }
        EXPECT_EQ(v43.getCcsid(), 0);
        EXPECT_EQ(v51.getCcsid(), 500);
        EXPECT_EQ(v51.getStartLinkedPathId(), 6u);
    }
    oc::EndPathMessage end;
    // The tag data is a pointer and is null here, so code that handles path messages in general
    // must test it before use.
    EXPECT_EQ(end.getTagData(), nullptr);
    EXPECT_TRUE(end.hasPathId());
}

TEST(PathMessagesTest, CapturedValuesAsNativeArguments) {
    struct Case {
        std::string wire;
        int64_t type;
        int64_t value;  // for text codes: unused
        std::string text;
        int16_t tag;
    };
    // The native type is not always the wire code: the unsigned byte 0x02 goes out as type 8, so
    // FE is 254 and not -2, and the codes 0x11, 0x12 and 0x15 all become 145. A boolean is
    // normalised, 05 to 1, and the single character C1 is converted from EBCDIC to 'A', while
    // longer texts keep their bytes.
    const std::vector<Case> cases = {
        {std::string("\x01\x05", 2), 1, 1, "", 0},
        {std::string("\x02\xFE", 2), 8, 254, "", 0},
        {std::string("\x06\xFF\xFF\xFF\xFE", 5), 6, -2, "", 0},
        {std::string("\x08\x00\x07", 3), 8, 7, "", 0},
        {std::string("\x13\xC1", 2), 19, 'A', "", 0},
        {std::string("\x11\x01\xF4\x00\x02\xC1\xC2", 7), 145, 0, "\xC1\xC2", 500},
        {std::string("\x12\x00\x01\xC1", 4), 145, 0, "\xC1", 1047},
        {std::string("\x15\x00\x02\x00\xFF", 5), 145, 0, std::string("\x00\xFF", 2), 1047},
    };
    for (const Case& c : cases) {
        std::string bytes = c.wire;
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        oc::CaptureType value;
        value.read(buffer);
        // The 1047 is the tag for values that bring no CCSID of their own; the 0x11 value keeps
        // its 500.
        const agent::CapturedArgument argument = value.toNativeValue(1047);
        EXPECT_EQ(argument.type, c.type) << oc::hexText(c.wire);
        if (c.type == 145) {
            // For type 145 the value is the address of a character array. It has to be read by its
            // length, since the byte run 00 FF begins with a zero.
            char* copy = reinterpret_cast<char*>(static_cast<intptr_t>(argument.value));
            EXPECT_EQ(std::string(copy, static_cast<size_t>(argument.length)), c.text);
            EXPECT_EQ(argument.tag, c.tag);
            // The array belongs to whoever receives the argument and must be freed with the array
            // form of delete.
            delete[] copy;
        } else {
            EXPECT_EQ(argument.value, c.value) << oc::hexText(c.wire);
        }
    }
}

TEST(PathMessagesTest, ConnectionPoolRegistrationMasksTheIdAndWritesFiftyTwoBytes) {
    oc::RegisterConnectionPoolMessage message;
    // The 40 characters are blank-padded fields, with a four-byte id before them and a four-byte
    // number behind, 48 bytes in all.
    std::string body = std::string("\xFF\xFF\xFF\xFF", 4) + StringConv::toEbcdic("POOL    DB2AURL     HSTXUSER1   PATH    ") +
                       std::string("\x00\x00\x00\x05", 4);
    readInto(message, body);
    // The top bit is cleared: FFFFFFFF becomes 7FFFFFFF, which is 2147483647.
    EXPECT_EQ(message.getConnectionPoolId(), 2147483647u);
    EXPECT_EQ(StringConv::toAscii(message.getPoolName()), "POOL");
    agent::communication::ByteBuffer out(64);
    EXPECT_EQ(message.serialize(out), 52);
    // The written form is four bytes longer than the body read, so the texts start at offset 8
    // instead of 4.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.array()) + 8, 40), body.substr(4, 40));
}

}  // namespace
