// Attachment messages: the class of each attachment id by protocol version, the layouts that
// differ between versions, the program-name and pool-id rules, the unit-of-work text, and the
// collector attachments they fill from the pools.
#include "technology/zagent/protocol/osr/communication/Attachments.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/SQLNodeAttachment.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/ConnectionError.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
namespace pool = zagent::protocol::osr::communication::pool;
using agent::communication::OverlayByteBuffer;
using zagent::protocol::osr::StringConv;

// Reads bytes into a new attachment of the id and version; answers the bytes consumed.
uint32_t readAttachment(std::unique_ptr<oc::AttachmentMessage>& out, int version, uint32_t id, std::string bytes) {
    // The unique_ptr takes ownership of what the factory returns and frees any message from an
    // earlier call, so one variable can serve several reads.
    out.reset(oc::newAttachmentMessage(version, id));
    // A version without a class for the id gives null. Zero consumed bytes then makes a size
    // comparison in the caller fail instead of crashing here.
    if (out == nullptr) return 0;
    // The buffer lies over the by-value copy of the bytes, which dies on return. Callers read
    // fields afterwards, so the message must hold its own copies and not pointers into the buffer.
    OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
    out->read(buffer);
    return buffer.position();
}

// A unit of work is 34 bytes on the wire: an 8-byte EBCDIC name, 8 binary bytes, another 8-byte
// name and 10 binary bytes. The explicit lengths keep the binary parts from depending on a
// terminator.
const std::string UOW = StringConv::toEbcdic("ORIGIN01") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                        StringConv::toEbcdic("NAME0002") + std::string("\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19", 10);

// Two kinds of refusal are kept apart: an id that is known but not yet present in a version gives
// null, while an id that is not known at all throws.
TEST(AttachmentsTest, ClassesByVersion) {
    struct Case {
        uint32_t id;
        std::vector<int> none;  // versions without a class for the id
    };
    // An empty list means the id has a class in every version of the loop below. Ids 41 and 42
    // begin with version 56 and id 43 with version 60, so a new version or id must be added to
    // both the table and the loop.
    const std::vector<Case> cases = {{3, {}},         {9, {}},         {12, {}},     {24, {}},
                                     {27, {}},        {41, {43, 51}},  {42, {43, 51}}, {43, {43, 51, 56}},
                                     {1000, {}}};
    for (const Case& c : cases) {
        for (int version : {43, 51, 56, 60, 61, 62, 63, 71, 72}) {
            std::unique_ptr<oc::AttachmentMessage> message(oc::newAttachmentMessage(version, c.id));
            const bool expectNone = std::find(c.none.begin(), c.none.end(), version) != c.none.end();
            // The assertion ends the test on a mismatch and names the id and version, since the
            // loops alone would not tell which pair failed.
            ASSERT_EQ(message == nullptr, expectNone) << c.id << " in " << version;
            if (message != nullptr) {
                EXPECT_EQ(message->getAttachmentId(), c.id);
                // Every attachment shares the message type 40; the attachment id is what tells
                // them apart.
                EXPECT_EQ(message->getType(), 40);
            }
        }
    }
    // Version 60 is the lowest in the table with a class for id 43. Its attachment type, 9, is a
    // separate number from both its id, 43, and its message type, 40.
    std::unique_ptr<oc::AttachmentMessage> dli(oc::newAttachmentMessage(60, 43));
    EXPECT_STREQ(dli->getNodeName(), "DL/I");
    EXPECT_EQ(dli->getAttachmentType(), 9);
    try {
        // The delete frees the object should the factory wrongly return one, and the next line
        // then reports the failure. On the expected path the throw comes first and neither takes
        // effect.
        delete oc::newAttachmentMessage(63, 44);
        ADD_FAILURE() << "accepted attachment id 44";
    } catch (const util::ConnectionError& error) {
        EXPECT_EQ(error.getCode(), oc::PROTOCOL_ERROR);
        EXPECT_STREQ(error.what(), "Invalid attachment id received from Osr. attachmentId=44");
    }
}

TEST(AttachmentsTest, LayoutsThatDifferByVersion) {
    // The long form is 107 bytes: 6 of leading fields, a 48-byte blank name, a 48-byte queue
    // manager name (QMGR and 44 EBCDIC blanks, 0x40) and a 5-byte string with CCSID 0x25 = 37,
    // length 1 and one character, 0xC1.
    const std::string messaging = std::string("\x00\x00\x01\x00\x01\x02", 6) + std::string(48, '\x40') +
                                  StringConv::toEbcdic("QMGR") + std::string(44, '\x40') + std::string("\x00\x25\x00\x01\xC1", 5);
    std::unique_ptr<oc::AttachmentMessage> v43;
    std::unique_ptr<oc::AttachmentMessage> v56;
    // The 04.03 form reads 44 bytes less: its queue manager name is 4 bytes.
    const std::string short43 = messaging.substr(0, 6 + 48 + 4) + std::string("\x00\x25\x00\x01\xC1", 5);
    // The short form is 6 + 48 + 4 + 5 = 63 bytes. Comparing the consumed count with the whole
    // size shows that the trailing string was found at its shifted place.
    EXPECT_EQ(readAttachment(v43, 43, 3, short43), short43.size());
    EXPECT_EQ(readAttachment(v56, 56, 3, messaging), messaging.size());
    EXPECT_EQ(messaging.size() - short43.size(), 44u);
    EXPECT_EQ(static_cast<oc::MessagingNodeOSRAttachment&>(*v43).getQueueManagerName(), StringConv::toEbcdic("QMGR"));
    // The padded 48-byte name comes back as the same four bytes as the unpadded one, so trailing
    // EBCDIC blanks are dropped on reading while the text itself stays in EBCDIC.
    EXPECT_EQ(static_cast<oc::MessagingNodeOSRAttachment&>(*v56).getQueueManagerName(), StringConv::toEbcdic("QMGR"));

    // The record is 62 bytes: 12 of numbers, an 8-byte PSB name, the 34-byte unit of work and an
    // 8-byte transaction code.
    const std::string execution = std::string("\x00\x00\x00\x02\x00\x00\x00\x03\x00\x04\x05\x06", 12) +
                                  StringConv::toEbcdic("PSB1    ") + UOW + StringConv::toEbcdic("TRAN0001");
    std::unique_ptr<oc::AttachmentMessage> e56;
    std::unique_ptr<oc::AttachmentMessage> e63;
    // Version 56 stops after 54 bytes because its form has no transaction code. The same input is
    // given to both versions, so the difference comes from the class and not from the data.
    EXPECT_EQ(readAttachment(e56, 56, 42, execution), execution.size() - 8);
    EXPECT_EQ(readAttachment(e63, 63, 42, execution), execution.size());
    const auto& form63 = static_cast<oc::ImsTranExecutionNodeOSR63Attachment&>(*e63);
    EXPECT_EQ(form63.getTransactionCallType(), 6);
    EXPECT_EQ(StringConv::toAscii(form63.getTranCode()), "TRAN0001");
    // The older form must not show a call type in its text, although the byte holding 6 is among
    // those it consumed.
    EXPECT_EQ(e56->toString().find("transactionCallType"), std::string::npos);

    const std::string counts(16, '\0');
    const std::string program = std::string("\x04\xB8\x00\x03", 4) + "ABC";
    // With the 8 bytes of RDI time the form is 16 + 8 + 7 = 31 bytes; without them, as version 56
    // has it, 23. The program name is a CCSID of 0x04B8 = 1208, a length of 3 and the text.
    const std::string staticSql = counts + std::string(8, '\x01') + program;
    std::unique_ptr<oc::AttachmentMessage> s56;
    std::unique_ptr<oc::AttachmentMessage> s60;
    EXPECT_EQ(readAttachment(s56, 56, 1000, counts + program), staticSql.size() - 8);
    EXPECT_EQ(readAttachment(s60, 60, 1000, staticSql), staticSql.size());
    const auto& form60 = static_cast<oc::StaticSqlNodeOSRAttachment&>(*s60);
    EXPECT_EQ(form60.getRdiTime(), 0x0101010101010101u);
    // The wire says CCSID 1208, yet the getter answers 37: the name is converted on reading and
    // its CCSID changes with it, so the two must be kept in step.
    EXPECT_EQ(form60.getCcsid(), 37) << "a UTF-8 program name is kept in EBCDIC";
    EXPECT_EQ(form60.getSqlProgramName(), StringConv::toEbcdic("ABC"));
    // A version whose form lacks the RDI time must answer zero, not an uninitialized value.
    EXPECT_EQ(static_cast<oc::StaticSqlNodeOSRAttachment&>(*s56).getRdiTime(), 0u);
}

TEST(AttachmentsTest, PoolIdAndBindValueBounds) {
    std::unique_ptr<oc::AttachmentMessage> pooled;
    // A pool id with all bits set comes back as 2147483647, the highest signed 32-bit value, so a
    // reader that treats it as signed never sees a negative id.
    readAttachment(pooled, 63, 24, std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x02", 8) + StringConv::toEbcdic("USER    "));
    EXPECT_EQ(static_cast<oc::ConnectionPoolNodeOSRAttachment&>(*pooled).getConnectionPoolId(), 2147483647u);

    // A count of bind values that the remaining bytes cannot hold is refused before any is read.
    std::unique_ptr<oc::AttachmentMessage> sql;
    // The count claims 2147483647 values while 3 bytes follow it. Without a check against the
    // remaining bytes, the count could drive a huge allocation before the buffer ran out.
    EXPECT_THROW(readAttachment(sql, 63, 12, std::string("\x7F\xFF\xFF\xFF\x00\x00\x01", 7)), util::ConnectionError);
    // The bytes are a count of 1, an empty statement of length 0, then code 6 for a 32-bit integer
    // and its value 5.
    readAttachment(sql, 63, 12, std::string("\x00\x00\x00\x01\x00\x00\x06\x00\x00\x00\x05", 11));
    const auto& values = static_cast<oc::SqlNodeOSRAttachment&>(*sql);
    EXPECT_EQ(values.getBindValue(0).getInt32(), 5);
    // With one value the valid index is 0, so index 1 must throw instead of reading past the list.
    EXPECT_THROW(values.getBindValue(1), util::OutOfRangeException);
}

// The text the collector reads of each kind of bind value: converted from EBCDIC, in UTF-8.
TEST(AttachmentsTest, BindValuesGoOutAsTheirConvertedText) {
    // Numbers are big-endian, so FF FF FF F9 is -7 and 00 2A is 42. Code 0x11 carries a CCSID and
    // a length before its text; code 0x12 has the length alone and its text is taken as EBCDIC. An
    // array goes out as hex digits.
    const struct {
        const char* name;
        std::string wire;  // code byte and value
        const char* text;
    } cases[] = {
        {"int32", std::string("\x06\xFF\xFF\xFF\xF9", 5), "-7"},
        {"int16", std::string("\x08\x00\x2A", 3), "42"},
        {"boolean", std::string("\x01\x01", 2), "true"},
        {"EBCDIC string", std::string("\x11\x00\x25\x00\x03", 5) + StringConv::toEbcdic("Abc"), "Abc"},
        {"UTF-8 string", std::string("\x11\x04\xB8\x00\x03", 5) + "Abc", "Abc"},
        {"string without CCSID", std::string("\x12\x00\x02", 3) + StringConv::toEbcdic("ZL"), "ZL"},
        {"a character above ASCII", std::string("\x12\x00\x01\x51", 4), "\xC2\xA9"},  // EBCDIC 0x51: ©
        {"char", std::string("\x13\xC1", 2), "A"},
        {"array", std::string("\x15\x00\x02\x01\xFE", 5), "01FE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const but the overlay buffer needs writable memory, so each case is read
        // from a copy that outlives the buffer.
        std::string bytes = c.wire;
        OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        oc::CaptureType value;
        value.read(buffer);
        EXPECT_EQ(value.valueText(), c.text);
    }
}

// A dynamic statement from the mainframe reaches the collector converted and then masked: the
// literal compared with a secret column, the value bound in a secret place, and the same in the
// message's log text.
TEST(AttachmentsTest, SqlStatementIsConvertedAndItsSecretsMasked) {
    // The two secrets differ in their last digit, so a search for their common start, zlsecret,
    // finds either one.
    const std::string statement = "SELECT NAME FROM ZLUSERS WHERE PASSWORD = 'zlsecret1' AND PWD = ? AND ID = ?";
    // The statement has 76 characters, so its two-byte length is a zero byte and a single low
    // byte. A statement of 256 characters or more would need a real high byte here. The bound
    // string follows with CCSID 37 and length 9, then the integer 42.
    std::string bytes = std::string("\x00\x00\x00\x02", 4) + std::string(1, '\0') +
                        std::string(1, static_cast<char>(statement.size())) + StringConv::toEbcdic(statement) +
                        std::string("\x11\x00\x25\x00\x09", 5) + StringConv::toEbcdic("zlsecret2") +
                        std::string("\x06\x00\x00\x00\x2A", 5);
    std::unique_ptr<oc::AttachmentMessage> message;
    readAttachment(message, 63, 12, bytes);
    const auto& sql = static_cast<const oc::SqlNodeOSRAttachment&>(*message);
    pool::SqlNodeAttachmentPool sqlPool(nullptr);
    auto* attachment = dynamic_cast<pool::SQLNodePooledAttachment*>(sql.toSqlAttachment(sqlPool, 37));
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(attachment->getStatement().ccsid, 1209);
    // The text is taken by its stated length, not up to a terminator, so the length has to be that
    // of the masked statement.
    const std::string sent(attachment->getStatement().text, static_cast<size_t>(attachment->getStatement().length));
    EXPECT_EQ(sent, "SELECT NAME FROM ZLUSERS WHERE PASSWORD = '***' AND PWD = ? AND ID = ?");
    // The attachment is also serialized, because masking the statement alone would leave a bound
    // secret in the bytes that go out.
    agent::communication::ByteBuffer written(1 << 16);
    attachment->write(written);
    const std::string wire(reinterpret_cast<const char*>(written.array()), written.position());
    EXPECT_EQ(wire.find("zlsecret"), std::string::npos);
    EXPECT_NE(wire.find(std::string("\x00\x03***", 5)), std::string::npos) << "the bound secret, masked";
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the 42
    // would become part of the escape for 2. The integer goes out as two characters behind a
    // two-byte length.
    EXPECT_NE(wire.find(std::string("\x00\x02" "42", 4)), std::string::npos) << "the plain value, converted";
    EXPECT_TRUE(attachment->release());

    const std::string logged = sql.toString();
    EXPECT_EQ(logged.find("zlsecret"), std::string::npos) << logged;
    // The bound secret could also show up as the hex of its EBCDIC bytes, which a search for the
    // plain word would miss.
    EXPECT_EQ(logged.find(oc::hexText(StringConv::toEbcdic("zlsecret2"))), std::string::npos) << logged;
    EXPECT_NE(logged.find("PASSWORD = '***'"), std::string::npos) << logged;
}

TEST(AttachmentsTest, UnitOfWorkText) {
    // The names are converted to readable text and the binary parts written as two hex digits per
    // byte, giving 8 + 16 + 8 + 20 = 52 characters.
    EXPECT_EQ(oc::unitOfWorkText(UOW), "ORIGIN010102030405060708NAME000210111213141516171819");
    EXPECT_EQ(oc::unitOfWorkText(UOW).size(), 52u);
}

TEST(AttachmentsTest, FillsPooledCollectorAttachments) {
    pool::SqlNodeAttachmentPool sqlPool(nullptr);
    pool::ImsTransactionExecutionNodeAttachmentPool executionPool(nullptr);
    pool::DLIDatabaseNodeAttachmentPool dliPool(nullptr);

    std::unique_ptr<oc::AttachmentMessage> sql;
    // The message has three bind values and a one-character statement, 0xC1: the integer 1, the
    // boolean true and the 16-bit integer 2, 17 bytes in all.
    readAttachment(sql, 63, 12,
                   std::string("\x00\x00\x00\x03\x00\x01\xC1\x06\x00\x00\x00\x01\x01\x01\x08\x00\x02", 17));
    // The attachment belongs to its pool and the message merely fills it, so the caller gives it
    // back with release and must not delete it.
    auto* filled = dynamic_cast<pool::SQLNodePooledAttachment*>(sql->toNativeAttachment(sqlPool));
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->getOwner(), &sqlPool);
    EXPECT_EQ(filled->getType(), 12);
    EXPECT_TRUE(filled->release());
    EXPECT_EQ(sqlPool.size(), 1u);
    EXPECT_EQ(sql->toNativeAttachment(sqlPool), filled) << "the released attachment comes back";
    // The comparison above took the attachment out of the pool again, so it needs a release of its
    // own.
    EXPECT_TRUE(filled->release());

    // An attachment asked of a pool of another kind gives none and leaves the pool as it was.
    EXPECT_EQ(sql->toNativeAttachment(dliPool), nullptr);
    EXPECT_EQ(dliPool.size(), 1u);

    std::unique_ptr<oc::AttachmentMessage> execution;
    readAttachment(execution, 63, 42,
                   std::string("\x00\x00\x00\x02\x00\x00\x00\x03\x00\x04\x05\x06", 12) + StringConv::toEbcdic("PSB1    ") +
                       UOW + StringConv::toEbcdic("TRAN0001"));
    auto* ims = dynamic_cast<pool::ImsTransactionExecutionNodePooledAttachment*>(execution->toNativeAttachment(executionPool));
    ASSERT_NE(ims, nullptr);
    // The pooled attachment holds the unit of work as its 52-character text and not as the 34 raw
    // bytes. The names below stay in EBCDIC, with the PSB name cut from 8 bytes to 4.
    EXPECT_EQ(ims->getUnitOfWork(), oc::unitOfWorkText(UOW));
    EXPECT_EQ(ims->getPsbName(), StringConv::toEbcdic("PSB1"));
    EXPECT_EQ(ims->getTransactionCallType(), 6);
    EXPECT_EQ(ims->getTranCode(), StringConv::toEbcdic("TRAN0001"));
    // The 4 comes from the two-byte field 00 04 at offset 8 of the record.
    EXPECT_EQ(ims->getExecutionClass(), 4);
    EXPECT_TRUE(ims->release());

    std::unique_ptr<oc::AttachmentMessage> jdbc;
    readAttachment(jdbc, 63, 9, std::string("\x00\x00\x00\x01", 4));
    // Id 9 has a message class but gives no attachment from this pool. The null needs no release.
    EXPECT_EQ(jdbc->toNativeAttachment(sqlPool), nullptr);

    // This one lives on the stack with no owner, so release has nowhere to return it and says so
    // with false.
    pool::SQLNodePooledAttachment loose;
    EXPECT_FALSE(loose.release()) << "an attachment outside any pool";
}

}  // namespace
