// Packages made by the mainframe-side peer (tools/mainframe) for every protocol version: each
// message decodes with the class of its version, consumes exactly its wire size, and shows the
// line the peer expects. Also the init across versions, its refusals, and the writable messages
// written and read back.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"
#include "support/zagent/PeerFixtures.h"
#include "support/zagent/MessageDecoder.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
using testsupport::zagent::decodePackage;

// Shares one set of peer packages among the tests. It is static because gtest makes a new fixture
// object for each test, while the suite's set-up and tear-down run once.
class MessageFixturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures_ = new testsupport::zagent::PeerFixtures("zfixtures"); }
    static void TearDownTestSuite() { delete fixtures_; }

    static std::vector<std::string> lines(int version) { return fixtures_->lines(version); }
    static std::string package(int version) { return fixtures_->package(version); }

    // Owned by the suite: made before the first test and deleted after the last, so it may not be
    // used during static initialization.
    static testsupport::zagent::PeerFixtures* fixtures_;
};

testsupport::zagent::PeerFixtures* MessageFixturesTest::fixtures_ = nullptr;

TEST_F(MessageFixturesTest, EveryMessageOfEveryVersionDecodesAndShowsItsLine) {
    // Checked first, so that a peer that failed to run shows its own output instead of a row of
    // decoding errors.
    ASSERT_EQ(fixtures_->made().exitStatus, 0) << fixtures_->made().output;
    for (int version : {43, 51, 56, 60, 61, 62, 63, 71, 72}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::vector<std::string> expected = lines(version);
        const std::vector<testsupport::zagent::Decoded> decoded = decodePackage(version, package(version));
        ASSERT_FALSE(expected.empty());
        // The sizes must agree before the loop, which uses one index for both lists. The assertion
        // also catches a message that was dropped or split.
        ASSERT_EQ(decoded.size(), expected.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            // A null message means no class was found for the event, and the lines below would
            // dereference it.
            ASSERT_NE(decoded[i].message, nullptr) << "event " << decoded[i].eventId;
            // The text alone could match while the reader took too few or too many bytes, so the
            // consumed length is checked on its own.
            EXPECT_TRUE(decoded[i].lengthOk) << expected[i];
            EXPECT_EQ(decoded[i].message->toString(), expected[i]);
        }
    }
}

// An init message of each version as the peer writes it, with the class of another version.
std::string initOf(const std::string& version) {
    // The body is 66 bytes whatever the version: 8 of version, 1 of type, 2 of CCSID and 33 of
    // names make 44; the address space version and region id bring it to 48, and 18 bytes of
    // machine data to 66. A reader has to stop by itself at the end of its form.
    std::string body = zagent::protocol::osr::StringConv::toEbcdic(version);
    body += '\x01';                  // CICS
    body += std::string("\x00\x25", 2);  // CCSID 37
    body += zagent::protocol::osr::StringConv::toEbcdic("CICAJOB1    NETA.APPL1       SMF1");
    body += zagent::protocol::osr::StringConv::toEbcdic("A1") + std::string("\x00\x09", 2);
    body += zagent::protocol::osr::StringConv::toEbcdic("2964ABC123LPAR01  ");
    return body;
}

TEST_F(MessageFixturesTest, InitConsumesItsVersionsForm) {
    struct Case {
        const char* version;
        int reader;  // the class: 43 InitMessage, 56 Init56Message, 63 Init63Message
        uint32_t consumed;
    };
    // The consumed size is the smaller of what the version carries and what the class can read.
    // 04.03.00 read by the 63 class stops at 44 because the version ends there; 07.01.00 read by
    // the 43 class stops at 44 because the class does.
    const std::vector<Case> cases = {{"04.03.00", 63, 44}, {"05.01.00", 56, 44}, {"05.06.00", 63, 48},
                                     {"06.02.00", 56, 48}, {"06.03.00", 63, 66}, {"07.02.00", 63, 66},
                                     {"07.01.00", 43, 44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::string body = initOf(c.version);
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        std::unique_ptr<oc::InitMessage> message;
        if (c.reader == 63) {
            message = std::make_unique<oc::Init63Message>();
        } else if (c.reader == 56) {
            message = std::make_unique<oc::Init56Message>();
        } else {
            message = std::make_unique<oc::InitMessage>();
        }
        message->read(buffer);
        // The buffer starts behind the 4-byte message header, so adding 4 gives the full size, for
        // example 66 + 4 = 70.
        EXPECT_EQ(buffer.position() + 4, c.consumed + 4);
        EXPECT_EQ(message->getVersion(), c.version);
        // The processor model exists only in the 66-byte form. A shorter read must leave it empty
        // and not pick up the bytes that follow in the buffer.
        EXPECT_EQ(message->getCpuModel().empty(), c.consumed < 66);
        if (c.consumed == 66 && c.reader == 63) {
            // The field is 8 bytes wide, so its two trailing blanks have been dropped.
            EXPECT_EQ(zagent::protocol::osr::StringConv::toAscii(message->getLparName()), "LPAR01");
        }
    }
    // The sizes of fresh messages are the body forms plus the 4-byte header: 44, 48 and 66 become
    // 48, 52 and 70.
    EXPECT_EQ(oc::InitMessage().getWireSize(), 48);
    EXPECT_EQ(oc::Init56Message().getWireSize(), 52);
    EXPECT_EQ(oc::Init63Message().getWireSize(), 70);
}

TEST_F(MessageFixturesTest, InitRefusesUnknownVersionsAndSubsystemTypes) {
    struct Case {
        std::string version;
        char type;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"06.04.00", 1, "ASID[5] is trying to register with an invalid protocol version number: 06.04.00."},
        {"6.3.0.00", 1, "ASID[5] is trying to register with an invalid protocol version number: 6.3.0.00."},
        {"06.03.00", 0, "ASID[5] is trying to register with an invalid subsystem type number: 0, valid range: [1-6]"},
        {"06.03.00", 7, "ASID[5] is trying to register with an invalid subsystem type number: 7, valid range: [1-6]"},
        {"06.03.00", 8, "ASID[5] is trying to register with an invalid subsystem type number: 8, valid range: [1-6]"},
    };
    for (const Case& c : cases) {
        std::string body = initOf(c.version);
        // The subsystem type is the byte right after the 8-character version, so this offset
        // depends on the layout built by initOf.
        body[8] = c.type;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        oc::Init63Message message;
        // The 5 given here is the number that the error texts show as ASID[5].
        message.setHeader(70, 5, nullptr);
        try {
            message.read(buffer);
            // Reached only when read did not throw, which would mean that a bad registration was
            // accepted.
            ADD_FAILURE() << "accepted " << c.version << " type " << static_cast<int>(c.type);
        } catch (const util::ConnectionError& error) {
            EXPECT_EQ(error.getCode(), oc::PROTOCOL_ERROR);
            EXPECT_STREQ(error.what(), c.text.c_str());
        }
    }
}

// Writes a message, reads it back into a fresh object of its class and compares the texts.
template <typename T>
void roundTrip(T& written, int32_t expectedSize) {
    agent::communication::ByteBuffer buffer(4096);
    // The returned size, the buffer position and getWireSize have to agree, since a receiver finds
    // the next message by that size.
    const int32_t size = written.serialize(buffer);
    EXPECT_EQ(size, expectedSize);
    EXPECT_EQ(static_cast<int32_t>(buffer.position()), size);
    EXPECT_EQ(written.getWireSize(), size);
    // Turns the buffer from writing to reading, with its limit at the last byte written.
    buffer.flip();
    // The size and event id are taken off here because read expects to start behind the header.
    const uint16_t wireSize = static_cast<uint16_t>(buffer.getShort());
    const uint16_t eventId = static_cast<uint16_t>(buffer.getShort());
    EXPECT_EQ(wireSize, size);
    EXPECT_EQ(eventId, written.getType());
    T read;
    // Both objects get the same header, so a difference between their texts can only come from the
    // fields.
    read.setHeader(wireSize, 0, nullptr);
    written.setHeader(wireSize, 0, nullptr);
    read.read(buffer);
    // A field written but not read back would leave bytes here even if the texts agreed.
    EXPECT_EQ(buffer.remaining(), 0u);
    EXPECT_EQ(read.toString(), written.toString());
}

TEST_F(MessageFixturesTest, WritableMessagesReadBackAsWritten) {
    oc::MutableInit63Message init;
    init.setVersion("06.03.00");
    init.setSubsystemType(3);
    init.setCcsid(500);
    init.setSubsystem(zagent::protocol::osr::StringConv::toEbcdic("IMSA"));
    init.setJobname(zagent::protocol::osr::StringConv::toEbcdic("IMSJOB  "));
    init.setSnaId(zagent::protocol::osr::StringConv::toEbcdic("NET.IMS          "));
    init.setSmfId(zagent::protocol::osr::StringConv::toEbcdic("SMF2"));
    init.setAddressSpaceVersion(zagent::protocol::osr::StringConv::toEbcdic("B2"));
    init.setRegionId(4);
    init.setCpuModel(zagent::protocol::osr::StringConv::toEbcdic("3906"));
    init.setCpuSerialNumber(zagent::protocol::osr::StringConv::toEbcdic("112233"));
    // The name has 5 characters for a field of 8. The fixed total of 70 bytes shows that serialize
    // fills the rest.
    init.setLparName(zagent::protocol::osr::StringConv::toEbcdic("PROD1"));
    // The type is named because the writable class would otherwise be deduced; the message is read
    // back with the plain reader class.
    roundTrip<oc::Init63Message>(init, 70);
    EXPECT_EQ(oc::MutableInit63Message().getVersion(), "07.02.00");
    // A filled init of an earlier version is written in that version's form, which its reader
    // consumes whole.
    for (const std::pair<const char*, int32_t>& form : {std::pair<const char*, int32_t>{"04.03.00", 48},
                                                         {"05.06.00", 52}, {"06.02.00", 52}, {"06.03.00", 70}}) {
        SCOPED_TRACE(form.first);
        init.setVersion(form.first);
        agent::communication::ByteBuffer buffer(128);
        EXPECT_EQ(init.serialize(buffer), form.second);
        EXPECT_EQ(init.getWireSize(), form.second);
        EXPECT_EQ(static_cast<int32_t>(buffer.position()), form.second);
        buffer.flip();
        EXPECT_EQ(buffer.getShort(), form.second);
        // Skips the event id, so the reader begins at the version.
        buffer.getShort();
        oc::Init63Message read;
        read.read(buffer);
        EXPECT_EQ(buffer.remaining(), 0u);
        EXPECT_EQ(read.getVersion(), form.first);
        // The 48-byte form ends before the region id, so the 4 set above is lost and reads as
        // zero. The longer forms keep it.
        EXPECT_EQ(read.getRegionId(), form.second == 48 ? 0 : 4);
    }

    // The 48- and 52-byte forms write back exactly the bytes they read.
    struct InitCase {
        const char* version;
        size_t bodySize;
    };
    for (const InitCase& c : std::vector<InitCase>{{"04.03.00", 44}, {"05.06.00", 48}}) {
        // The common 66-byte body is cut to the version's own form, so the bytes written can be
        // compared with it whole.
        std::string body = initOf(c.version).substr(0, c.bodySize);
        agent::communication::OverlayByteBuffer in(static_cast<uint32_t>(body.size()), &body[0]);
        std::unique_ptr<oc::InitMessage> message;
        if (c.bodySize == 44) {
            message = std::make_unique<oc::InitMessage>();
        } else {
            message = std::make_unique<oc::Init56Message>();
        }
        message->read(in);
        agent::communication::ByteBuffer out(128);
        EXPECT_EQ(message->serialize(out), static_cast<int32_t>(c.bodySize + 4));
        // Skips the 4 header bytes, which were not part of the input; the next check covers them.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.array()) + 4, c.bodySize), body) << c.version;
        // The header is the two-byte size, 00 30 or 00 34, and the init's event id, 2.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.array()), 4),
                  std::string("\x00", 1) + static_cast<char>(c.bodySize + 4) + std::string("\x00\x02", 2));
    }

    oc::RemoteTimeProviderMessage time(0xC1D2E3F405060708ULL);
    // 4 bytes of header and an 8-byte number, which is large enough to show a lost or reordered
    // half.
    roundTrip(time, 12);
    oc::NoopMessage noop(99);
    roundTrip(noop, 12);
    oc::LogInfoMessage info(zagent::protocol::osr::StringConv::toEbcdic("2026-12-19"), zagent::protocol::osr::StringConv::toEbcdic("PLN"),
                            zagent::protocol::osr::StringConv::toEbcdic("pln.log"));
    // The three texts take 10, 3 and 7 bytes; the first 10 are the header and what goes with the
    // texts.
    roundTrip(info, 10 + 10 + 3 + 7);
    oc::MetricMessage metrics({{7, 1}, {69, 2}, {7, 3}});
    // Of the three pairs given two are kept, ending with (7, 3), so the list is not simply a copy
    // of the input.
    ASSERT_EQ(metrics.getMetrics().size(), 2u);
    EXPECT_EQ(metrics.getMetrics().back(), oc::MetricMessage::Metric(7, 3));
    // The two kept metrics take 12 bytes each, behind 6 bytes for the header and what precedes the
    // list.
    roundTrip(metrics, 6 + 24);
    zagent::base::ZAgentThreadMapper mapper;
    mapper.setMapping(0x100, 70);
    mapper.setMapping(0x200, 71);
    oc::PellinThreadMappingMessage mapping(mapper);
    // Each of the two thread mappings takes 8 bytes.
    roundTrip(mapping, 6 + 16);
    EXPECT_EQ(mapping.getMapper().lookup(0x200), 71u);

    oc::ListLogFilesMessage list;
    list.writeInt(2);
    list.writeString("a.log");
    list.writeLong(-1);
    list.writeShort(3);
    list.writeByte(7);
    list.write("xy", 2);
    // A string goes out as two bytes 01 6F, a four-byte length and its text. The byte 7 is written
    // as 1, so writeByte carries a yes or no and not a number. The literal is broken before a.log
    // because the a would otherwise join the hex escape.
    EXPECT_EQ(list.getPayload(), std::string("\x00\x00\x00\x02\x01\x6F\x00\x00\x00\x05" "a.log"
                                             "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x03\x01xy", 28));
    EXPECT_TRUE(list.isConnected());
    agent::communication::ByteBuffer buffer(256);
    EXPECT_EQ(list.serialize(buffer), 12 + 28);
    buffer.flip();
    // Skips the size and event id; the other 8 of the 12 leading bytes belong to the body and are
    // left for read.
    buffer.skip(4);
    // A different class reads the bytes back, so the two log file messages must keep the same body
    // form.
    oc::SendLogFileMessage read;
    read.read(buffer);
    EXPECT_EQ(read.getPayload(), list.getPayload());
}

// A log file's content goes out in EBCDIC, only as far as the payload holds it; an answer
// without a file, or one cut inside its header, is left alone.
TEST_F(MessageFixturesTest, ALogFilesContentTurnsToEbcdic) {
    // Builds an answer with a present file: the flag, the name, three long numbers, the stated
    // length, another number and the content. The length is passed apart from the content so that
    // the two can disagree.
    const auto answer = [](int32_t length, const std::string& content) {
        auto message = std::make_unique<oc::SendLogFileMessage>();
        message->writeByte(1);
        message->writeString("a.log");
        // The value 0x41 is an ASCII A, so a conversion that strayed into the header would change
        // it to 0xC1 and be noticed.
        for (int i = 0; i < 3; ++i) message->writeLong(0x41);
        message->writeInt(length);
        message->writeInt(0);
        message->write(content.data(), static_cast<uint32_t>(content.size()));
        return message;
    };
    // An answer without content gives the exact header bytes, so the checks below need no fixed
    // offset.
    const std::string header = answer(0, "")->getPayload();
    auto whole = answer(4, "AB\n1");
    whole->convertFileContentToEbcdic();
    // The last 8 header bytes are replaced by the length 4 and a zero, as they were written. Just
    // the content changes: A, B, newline and 1 become C1, C2, 25 and F1.
    EXPECT_EQ(whole->getPayload(), header.substr(0, header.size() - 8) + std::string("\x00\x00\x00\x04\x00\x00\x00\x00", 8) +
                                       "\xC1\xC2\x25\xF1");
    // The stated length is 9 but 2 bytes are held. Following the stated length would run past the
    // end of the payload.
    auto longer = answer(9, "AB");  // claims more than it holds
    longer->convertFileContentToEbcdic();
    EXPECT_EQ(longer->getPayload().substr(header.size()), "\xC1\xC2");

    // The zero flag says there is no file, so the bytes after it are not content and stay ASCII.
    oc::SendLogFileMessage unavailable;
    unavailable.writeByte(0);
    unavailable.write("AB", 2);
    // The payload ends 2 bytes into the three long numbers, so there is no stated length to read
    // and the conversion must stop before looking for one.
    oc::SendLogFileMessage cut;
    cut.writeByte(1);
    cut.writeString("a.log");
    cut.write("AB", 2);
    for (oc::SendLogFileMessage* message : {&unavailable, &cut}) {
        const std::string before = message->getPayload();
        message->convertFileContentToEbcdic();
        EXPECT_EQ(message->getPayload(), before);
    }
}

}  // namespace
