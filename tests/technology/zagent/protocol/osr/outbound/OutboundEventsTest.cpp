// The wire bytes of every outbound event (header, body, the recorded size), the skip rules of
// sensor properties, the text forms, the list frame's writer and reader (an unknown entry passed
// over by its size, a corrupt size refused), the list's reply hooks and copies, and the
// controller no-op's 8-byte reply.
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"

namespace {

namespace ob = zagent::protocol::osr::outbound;
using agent::communication::ByteBuffer;

// Turns a hex text into bytes, two digits at a time, so that expected frames can be written in
// groups such as "000C 0001". Spaces may stand only between whole pairs, a last single digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Steps back one so that the loop's += 2 moves on by a single character: in "0A 0B"
            // the space at 2 makes i 1, and the next pair starts at 3. For a space at 0 the
            // unsigned i wraps round and the addition brings it to 1.
            --i;
            continue;
        }
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The bytes serialize wrote, after checking that its answer matches them.
std::string written(ob::BaseEvent& event) {
    // Room for the marker byte and the largest event or list frame that these tests write.
    ByteBuffer buffer(1024);
    buffer.put(static_cast<uint8_t>(0xEE));  // the event need not start at 0
    const int32_t size = event.serialize(buffer);
    // The 1 is the marker byte: an event that answers 12 must leave the position at 13. An event
    // that writes nothing must answer 0 and leave it at 1.
    EXPECT_EQ(static_cast<uint32_t>(size) + 1, buffer.position()) << event.toString();
    // Leaves out the marker, so a skipped event gives an empty string, which the round trip test
    // uses to tell which entries the frame lacks.
    return std::string(reinterpret_cast<const char*>(buffer.array()) + 1, buffer.position() - 1);
}

// Sets only the kind and the name; the caller fills the value field that belongs to the kind. Left
// as it is, a TEXT, TEXT_LIST or INTEGER_LIST property has an empty value, which the "empty" cases
// rely on.
ob::SensorProperty property(uint8_t kind, const std::string& name) {
    ob::SensorProperty p;
    p.kind = kind;
    p.name = name;
    return p;
}

std::unique_ptr<ob::BaseEvent> sensorEvent(uint16_t group, const ob::SensorProperty& p) {
    return std::make_unique<ob::SensorPropertyEvent>(group, p);
}

TEST(OutboundEventsTest, WireBytes) {
    // Nine bytes, one more than a ping carries: the expected frames end at 08, so the ninth must
    // not reach the wire.
    const std::string ping("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    ob::SensorProperty textList = property(ob::SensorProperty::TEXT_LIST, "n");
    // Of these four only "a" and "b" go out; the empty text and the one beginning with a backslash
    // are left out. The count on the wire is therefore 2, and the size is 2 + 2 + 1 + 2 + 1 + 2 +
    // 3 + 3 = 16 (0010).
    textList.texts = {"a", "", "b", "\\c"};
    ob::SensorProperty ints = property(ob::SensorProperty::INTEGER_LIST, "n");
    ints.ints = {1};
    ob::SensorProperty boolean = property(ob::SensorProperty::BOOLEAN, "ab");
    boolean.boolValue = true;
    ob::SensorProperty integer = property(ob::SensorProperty::INTEGER, "n");
    integer.intValue = 7;
    ob::SensorProperty text = property(ob::SensorProperty::TEXT, "n");
    text.text = "v";
    ob::SensorProperty backslash = property(ob::SensorProperty::TEXT, "n");
    backslash.text = "\\v";
    ob::SensorProperty onlyEmpty = property(ob::SensorProperty::TEXT_LIST, "n");
    // Neither entry can be sent, and then the whole event is left out instead of being written
    // with a count of 0.
    onlyEmpty.texts = {"", "\\x"};
    // Only the job name is converted here. InitDEvent writes its texts as given, so "SYSA" and
    // "APPL" appear as ASCII bytes in the expected frame, while the padding up to 8 and 17 bytes
    // is the EBCDIC blank 40.
    const std::string job = zagent::protocol::osr::StringConv::toEbcdic("JOB1");

    // One event and its frame. The event is made by a function so that one table can hold
    // different classes; an empty hex means that nothing at all may be written.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<ob::BaseEvent>()> make;
        std::string hex;
    };
    // A frame starts with a two-byte size that counts itself, then the two-byte type: the ping
    // without asid is 2 + 2 + 8 = 12 (000C), and a non-zero asid adds two bytes (000E). For sensor
    // properties the high byte of the type word tells the group and the low byte stays 02. Raw
    // data goes out with no header.
    const std::vector<Case> cases = {
        {"ping without asid", [&] { return std::make_unique<ob::PingEvent>(ping, 0); }, "000C 0001 0102030405060708"},
        {"ping with asid", [&] { return std::make_unique<ob::PingEvent>(ping, 5); }, "000E 0001 0102030405060708 0005"},
        {"initd", [&] { return std::make_unique<ob::InitDEvent>(0x12, job, "SYSA", "APPL", -1, 7, 3); },
         "002A 0005 0012 D1D6C2F140404040 53595341 4150504C40404040404040404040404040 FFFFFFFF 0007 03"},
        {"sensor status", [] { return std::make_unique<ob::INXI_SensorStatusEvent>(0xDDC639EC, 1); },
         "000C 0006 DDC639EC 00000001"},
        {"uninit", [] { return std::make_unique<ob::UnInitEvent>(0x20); }, "0006 0007 0020"},
        {"connect", [] { return std::make_unique<ob::ConnectEvent>(0x12345678); }, "0008 0008 12345678"},
        {"disconnect", [] { return std::make_unique<ob::DisconnectEvent>(); }, "0004 0009"},
        {"ping delay", [] { return std::make_unique<ob::PingDelayEvent>(500); }, "0006 000A 01F4"},
        {"termination", [] { return std::make_unique<ob::TerminationEvent>(3); }, "0006 000C 0003"},
        {"log info", [] { return std::make_unique<ob::LogInfoEvent>("a", "bc", ""); },
         "000D 000D 0001 61 0002 6263 0000"},
        {"list log files", [] { return std::make_unique<ob::ListLogFilesEvent>(367); }, "0006 0060 016F"},
        {"send log file", [] { return std::make_unique<ob::SendLogFileEvent>("ab.lg", 367); },
         "000D 0061 016F 0005 61622E6C67"},
        {"controller noop", [] { return std::make_unique<ob::ControllerNoopEvent>(); }, "0004 0062"},
        {"raw data", [] { return std::make_unique<ob::RawDataEvent>("\x01\x02\x03", 3); }, "010203"},
        {"IMS boolean", [&] { return sensorEvent(ob::IMS_GROUP, boolean); }, "000A 0202 00 0002 6162 01"},
        {"IMS Connect integer", [&] { return sensorEvent(ob::IMS_CONNECT_GROUP, integer); },
         "000C 0302 01 0001 6E 00000007"},
        {"CICS text", [&] { return sensorEvent(ob::CICS_GROUP, text); }, "000B 0002 02 0001 6E 0001 76"},
        {"text list keeps the sendable entries", [&] { return sensorEvent(ob::CICS_GROUP, textList); },
         "0010 0002 03 0001 6E 0002 0001 61 0001 62"},
        {"integer list", [&] { return sensorEvent(ob::IMS_CONTROL_GROUP, ints); },
         "000E 0102 04 0001 6E 0001 00000001"},
        {"text beginning with a backslash", [&] { return sensorEvent(ob::CICS_GROUP, backslash); }, ""},
        {"empty text", [&] { return sensorEvent(ob::CICS_GROUP, property(ob::SensorProperty::TEXT, "n")); }, ""},
        {"text list without sendable entries", [&] { return sensorEvent(ob::CICS_GROUP, onlyEmpty); }, ""},
        {"empty integer list",
         [&] { return sensorEvent(ob::CICS_GROUP, property(ob::SensorProperty::INTEGER_LIST, "n")); }, ""},
        {"unknown kind", [&] { return sensorEvent(ob::CICS_GROUP, property(9, "n")); }, ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ob::BaseEvent> event = c.make();
        // Both sides are compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(zagent::protocol::osr::communication::hexText(fromHex(c.hex)), zagent::protocol::osr::communication::hexText(written(*event))) << c.what;
        // A copy writes the same bytes.
        std::unique_ptr<ob::BaseEvent> copy(static_cast<ob::BaseEvent*>(event->newInstance()));
        EXPECT_EQ(zagent::protocol::osr::communication::hexText(fromHex(c.hex)), zagent::protocol::osr::communication::hexText(written(*copy))) << c.what;
    }
}

// Checks the text of each event, which ones call themselves controller events, and that
// asOutboundEvent gives back the very pointer it got for an outbound event and null for anything
// else.
TEST(OutboundEventsTest, TextsAndFlags) {
    // An event of a type that no class makes.
    struct Untyped : ob::BaseEvent {
        // Overrides nothing, so its text is the fallback of BaseEvent, which names the type
        // number.
        Untyped() : BaseEvent(4) {}
    };
    struct Case {
        std::function<std::unique_ptr<ob::BaseEvent>()> make;
        std::string text;
        bool controller;
    };
    // The sensor status text depends on the id: two of the ids give a name and the status as two
    // lower-case hex digits (0x1F gives 1f), the third gives an empty text. A ping made from two
    // bytes shows the missing six as zeros.
    const std::vector<Case> cases = {
        {[] { return std::make_unique<ob::INXI_SensorStatusEvent>(0xDDC639EC, 1); }, "SENSOR_CICS: 01", false},
        {[] { return std::make_unique<ob::INXI_SensorStatusEvent>(0x6A404A79, 0x1F); }, "SENSOR_IMS: 1f", false},
        {[] { return std::make_unique<ob::INXI_SensorStatusEvent>(0xF6DB2451, 1); }, "", false},
        {[] { return std::make_unique<ob::TerminationEvent>(2); }, "TerminationEvent[2]: SMO is unresponsive.", false},
        {[] { return std::make_unique<ob::ConnectEvent>(0xABCDEF); }, "ABCDEF", false},
        {[] {
             // The fields go in as EBCDIC and come out readable, so toString converts them back.
             // It keeps trailing blanks, and prints the asid in decimal (0x12 gives 18).
             return std::make_unique<ob::InitDEvent>(0x12, zagent::protocol::osr::StringConv::toEbcdic("JOB1    "),
                                                     zagent::protocol::osr::StringConv::toEbcdic("SYSA"),
                                                     zagent::protocol::osr::StringConv::toEbcdic("APPL             "), -1, 7, 3);
         },
         "asid=18, jobname=JOB1    , sysId=SYSA, applId=APPL             , agentId=-1, stale_asid=7, subSystemType=3",
         false},
        {[] { return std::make_unique<ob::DisconnectEvent>(); }, "Disconnect", false},
        {[] { return std::make_unique<Untyped>(); }, "No event type definition available for type=4", false},
        {[] { return std::make_unique<ob::PingEvent>("\x01\x02", 5); }, "asid=5, 0102000000000000", false},
        {[] { return std::make_unique<ob::SendLogFileEvent>("f.log", 367); }, "ccsid[367] fName=f.log", true},
        {[] { return std::make_unique<ob::ListLogFilesEvent>(367); }, "ccsid[367]", true},
        {[] { return std::make_unique<ob::LogInfoEvent>("l", "a", "t"); },
         "logFileName=l, tlvAgentName=a, tlvTimeStamp=t", true},
        {[] { return std::make_unique<ob::ControllerNoopEvent>(); }, "Controller Noop", true},
        {[] { return std::make_unique<ob::RawDataEvent>("\xAB", 1); }, "len=1, buffer=AB", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ob::BaseEvent> event = c.make();
        EXPECT_EQ(c.text, event->toString());
        EXPECT_EQ(c.controller, event->isControllerEvent()) << c.text;
        EXPECT_EQ(ob::asOutboundEvent(event.get()), event.get()) << c.text;
    }
    // An inbound message on the same queue is no outbound event.
    zagent::protocol::osr::communication::PingMessage ping;
    EXPECT_EQ(ob::asOutboundEvent(&ping), nullptr);
    // Null in gives null out, so a caller can pass on a pointer without testing it first.
    EXPECT_EQ(ob::asOutboundEvent(nullptr), nullptr);
    ob::LogInfoEvent info("l", "a", "t");
    // Equality goes by content: two separate objects with the same three texts are equal, and a
    // difference in the last text alone makes them unequal.
    EXPECT_TRUE(info == ob::LogInfoEvent("l", "a", "t"));
    EXPECT_TRUE(info != ob::LogInfoEvent("l", "a", "u"));
}

// Writes a list, reads the frame back and compares the events by text and flags. The makers run
// twice, once to fill the list and once to build the expected events, so the two sides share no
// objects.
TEST(OutboundEventsTest, ListFrameRoundTripCountsTheUnknownEntriesItPassesOver) {
    ob::SensorProperty boolean = property(ob::SensorProperty::BOOLEAN, "on");
    boolean.boolValue = true;
    ob::SensorProperty backslash = property(ob::SensorProperty::TEXT, "n");
    backslash.text = "\\v";
    // Plain pointers, because the events are handed to the list and nothing here deletes them
    // afterwards. There are 18 makers: 17 entries are written and 16 are read back.
    std::vector<std::function<ob::BaseEvent*()>> makers = {
        [] { return new ob::PingEvent("12345678", 5); },
        [] { return new ob::PingEvent("abcdefgh", 0); },
        [] { return new ob::PingDelayEvent(10); },  // not read back: passed over by its size
        [&] { return new ob::SensorPropertyEvent(ob::CICS_GROUP, boolean); },
        [&] { return new ob::SensorPropertyEvent(ob::CICS_GROUP, backslash); },  // writes nothing
        [&] { return new ob::SensorPropertyEvent(ob::IMS_GROUP, boolean); },  // read with its group
        [&] { return new ob::SensorPropertyEvent(ob::IMS_CONNECT_GROUP, boolean); },
        [&] { return new ob::SensorPropertyEvent(ob::IMS_CONTROL_GROUP, boolean); },
        [] {
            // The texts already have their full widths of 8, 4 and 17, so the padding added in
            // writing cannot make the event read back differ from the one made.
            return new ob::InitDEvent(1, zagent::protocol::osr::StringConv::toEbcdic("JOBNAME1"), zagent::protocol::osr::StringConv::toEbcdic("SYS1"),
                                      zagent::protocol::osr::StringConv::toEbcdic("APPLID           "), 42, 2, 1);
        },
        [] { return new ob::INXI_SensorStatusEvent(0x6A404A79, 2); },
        [] { return new ob::UnInitEvent(9); },
        [] { return new ob::ConnectEvent(77); },
        [] { return new ob::DisconnectEvent(); },
        [] { return new ob::TerminationEvent(1); },
        [] { return new ob::LogInfoEvent("file", "agent", "stamp"); },
        [] { return new ob::ListLogFilesEvent(367); },
        [] { return new ob::SendLogFileEvent("f.log", 367); },
        [] { return new ob::ControllerNoopEvent(); },
    };
    ob::ZEventListEvent list;
    for (auto& make : makers) list.addEvent(make());
    ByteBuffer buffer(1024);
    const int32_t size = list.serialize(buffer);
    // Here the buffer starts at 0, so the position is the size itself. The assertion stops the
    // test before a wrong length is used to cut out the frame.
    ASSERT_EQ(static_cast<uint32_t>(size), buffer.position());
    const std::string frame(reinterpret_cast<const char*>(buffer.array()), buffer.position());
    // The list's header has a size and a count where an event has a size and a type. The count is
    // 17 because the backslash text wrote no entry.
    EXPECT_EQ(fromHex(zagent::protocol::osr::communication::formatText("%04X%04X", size, 17)), frame.substr(0, 4));

    ob::ZEventListEvent read(frame.data(), static_cast<uint32_t>(frame.size()));
    std::vector<std::pair<std::string, uint16_t>> expected;
    for (auto& make : makers) {
        std::unique_ptr<ob::BaseEvent> event(make());
        // The two reasons for an event to be missing after reading: type 10 is the ping delay,
        // which was written but is passed over, and an event with no bytes never entered the
        // frame.
        const bool skipped = event->getType() == 10 || written(*event).empty();
        if (skipped) continue;
        // Type 97 is the send log file event. Its name is written as given, but the event read
        // back holds it in EBCDIC, so the expected event is built with the converted name.
        if (event->getType() == 97)
            event = std::make_unique<ob::SendLogFileEvent>(zagent::protocol::osr::StringConv::toEbcdic("f.log"), 367);
        // The text does not have to show the group of a sensor property; comparing the flags as
        // well catches a group lost in reading.
        expected.emplace_back(event->toString(), event->getFlags());
    }
    // Must hold before the loop, which uses the expected indexes on the list that was read.
    ASSERT_EQ(expected.size(), read.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, read.getEvent(i)->toString()) << i;
        EXPECT_EQ(expected[i].second, read.getEvent(i)->getFlags()) << i;
    }
    // The ping delay (type 10), which the list does not read, is counted.
    EXPECT_EQ(1u, read.getSkipped());
    EXPECT_EQ(10, read.getLastSkippedType());
    // The presence of the asid survives the trip: the first ping still takes 2 + 2 + 8 + 2 = 14
    // bytes and the second 12. Both are appended behind the list in the same buffer, as serialize
    // answers only what it added itself.
    EXPECT_EQ(14, static_cast<ob::PingEvent*>(read.getEvent(0))->serialize(buffer));
    EXPECT_EQ(12, static_cast<ob::PingEvent*>(read.getEvent(1))->serialize(buffer));

    // A frame of only an event that writes nothing: count 0, size 4.
    ob::ZEventListEvent empty;
    empty.addEvent(new ob::SensorPropertyEvent(ob::CICS_GROUP, backslash));
    // The count tells the entries written, not the events held: the list has one event, yet the
    // frame is a bare header.
    EXPECT_EQ(fromHex("0004 0000"), written(empty));
}

TEST(OutboundEventsTest, CorruptListFramesAreRefused) {
    // Both frames are 10 bytes with one entry, which starts at offset 4. The first entry claims 2
    // bytes, less than its own size and type take up; the second claims 16 where 6 are left.
    const std::vector<std::string> frames = {
        fromHex("000A 0001 0002 0008 00000000"),  // entry smaller than its header
        fromHex("000A 0001 0010 0008 00000000"),  // entry beyond the frame
    };
    for (const std::string& frame : frames) {
        EXPECT_THROW(ob::ZEventListEvent(frame.data(), static_cast<uint32_t>(frame.size())), util::ConnectionError);
    }
    // The entry's size of 6 covers its header and lies within the bytes given, so the size checks
    // let it through. A connect event then needs four body bytes and finds two, which is why the
    // error comes from the buffer and is of another type.
    const std::string cut = fromHex("0006 0001 0006 0008 0000");  // body cut short
    EXPECT_THROW(ob::ZEventListEvent(cut.data(), static_cast<uint32_t>(cut.size())),
                 agent::communication::Buffer::BufferUnderflowException);
}

// A connection without a socket: receiveExact serves the bytes given at construction, and sends
// report success and drop their data.
class ReplyConnection : public util::Connection {
public:
    explicit ReplyConnection(std::string bytes) : util::Connection(nullptr, 64), bytes_(std::move(bytes)) {}
    apr_status_t sendTo(const char*, apr_size_t*) override { return 0; }
    // Reports success with no bytes; the canned reply can be had only through receiveExact.
    apr_status_t receiveFrom(char*, apr_size_t* n) override {
        *n = 0;
        return 0;
    }
    bool isConnected() override { return true; }
    apr_status_t sendExactOnce(const char*, apr_size_t*) override { return 0; }
    void receiveExact(char* buffer, apr_size_t n, bool) override {
        // Checked before anything is copied, so a short reply leaves both the caller's buffer and
        // the remaining bytes untouched.
        if (n > bytes_.size()) throw util::ConnectionError("short reply");
        std::memcpy(buffer, bytes_.data(), n);
        // Takes the served bytes away so that a further read goes on behind them.
        bytes_.erase(0, n);
    }

private:
    std::string bytes_;
};

// The list passes the reply and urgency questions on to its event when it holds exactly one. The
// test takes lists of none, one and two events, then copies the last.
TEST(OutboundEventsTest, ListReplyHooksAndControllerReply) {
    ob::ZEventListEvent none;
    // With no event to ask, the hooks throw instead of answering false, so a caller has to know
    // that the list is not empty.
    EXPECT_THROW(none.expectsReply(), util::OutOfRangeException);
    EXPECT_THROW(none.isUrgent(), util::OutOfRangeException);
    EXPECT_THROW(none.getReplyEvent(), util::OutOfRangeException);

    ob::ZEventListEvent one;
    // Kept aside to look at the reply later; the pointer is good only as long as the list that
    // holds the event.
    auto* noop = new ob::ControllerNoopEvent();
    one.addEvent(noop);
    EXPECT_TRUE(one.expectsReply());
    EXPECT_TRUE(one.isUrgent());
    // One byte more than the reply needs: the FF must stay unread and not find its way into the
    // value.
    ReplyConnection connection(fromHex("0102030405060708 FF"));
    one.readReply(connection);
    // The first byte received is the most significant one, whatever the byte order of the host.
    EXPECT_EQ(0x0102030405060708ULL, noop->getReply());

    ob::ZEventListEvent two;
    two.addEvent(new ob::ControllerNoopEvent());
    two.addEvent(new ob::ConnectEvent(1));
    // The no-op alone would answer true, as above; a second event in the list turns both answers
    // to false.
    EXPECT_FALSE(two.expectsReply());
    EXPECT_FALSE(two.isUrgent());
    std::unique_ptr<ob::ZEventListEvent> copy(static_cast<ob::ZEventListEvent*>(two.newInstance()));
    ASSERT_EQ(2u, copy->size());
    // The copy has events of its own, so either list can go without taking the other's events
    // along.
    EXPECT_NE(two.getEvent(0), copy->getEvent(0));
    // The texts follow each other with no separator; the final 1 is the connect event's value.
    EXPECT_EQ("EventQueueListEvent: Controller Noop1", copy->toString());
}

}  // namespace
