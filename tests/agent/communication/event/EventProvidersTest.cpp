// The payload of every provider, byte for byte, and the same records read back by the collector
// stand-in's decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/Attachment.h"
#include "agent/CapturedArgument.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/WriteBuffer.h"
#include "support/agent/EventBytes.h"
#include "support/agent/MetricsTestAgent.h"
#include "support/base/ScratchDirectory.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/event/AgentErrorEventProvider.h"
#include "technology/shared/event/AmbientSamplingEventProvider.h"
#include "technology/shared/event/CloudDetectedEventProvider.h"
#include "technology/shared/event/CompilationTimeEventProvider.h"
#include "technology/shared/event/ConnectionPoolEventProvider.h"
#include "technology/shared/event/DBStatementAggregateEventProvider.h"
#include "technology/shared/event/EndPathEventProvider.h"
#include "technology/shared/event/EventSenderEOFEventProvider.h"
#include "technology/shared/event/ExceptionEventProvider.h"
#include "technology/shared/event/ExceptionEventProviderWithErrorType.h"
#include "technology/shared/event/InsertAsyncLinkEventProvider.h"
#include "technology/shared/event/InsertCustomLinkEventProvider.h"
#include "technology/shared/event/InsertLinkEventProvider.h"
#include "technology/shared/event/LogEventProvider.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExceptionEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/MetricsEventProvider.h"
#include "technology/shared/event/RegisterSubAgentEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/StartLinkedRootPathEventProvider.h"
#include "technology/shared/event/StartPathEventProvider.h"
#include "technology/shared/event/StartRootPathEventProvider.h"
#include "technology/shared/event/ThreadInfoEventProvider.h"
#include "technology/shared/event/UnregisterSubAgentEventProvider.h"
#include "technology/shared/event/WebserverMetricsEventProvider.h"
#include "util/HashMap.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace {

using agent::CapturedArgument;
using agent::communication::Buffer;
using agent::communication::EventBuffer;
using agent::communication::EventChunk;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;
using agent::communication::event::EventProvider;
using technology::shared::FixedSizeBufferManager;
using namespace technology::shared::event;
using B = testsupport::EventBytes;
using testsupport::Bytes;

// Expected bytes, spelled field by field.

Bytes record(int type, const B& payload) { return testsupport::eventRecord(type, payload); }

// Writes one byte when asked to write itself.
class ByteAttachment : public agent::Attachment {
public:
    // The type selects the bit that announces the attachment in the record's mask, and the byte is
    // its whole content. Distinct bytes per attachment therefore show in which order the provider
    // called write.
    ByteAttachment(int32_t type, uint8_t byte) : type_(type), byte_(byte) {}
    int32_t getType() const override { return type_; }
    void write(agent::communication::WriteBuffer& buffer) override { buffer.put(byte_); }
    void reset() override {}

private:
    int32_t type_;
    uint8_t byte_;
};

// Builds one captured value. The 64-bit value field holds a number, the raw bits of a
// floating-point number, or the address of a text, depending on the type. Length and tag matter
// for texts, so the other rows leave them at 0.
CapturedArgument captured(int64_t type, int64_t value, int32_t length = 0, int16_t tag = 0) {
    CapturedArgument a;
    a.type = type;
    a.value = value;
    a.length = length;
    a.tag = tag;
    return a;
}

// Text arguments travel as a plain address in the 64-bit value. The pointed-to characters are not
// kept alive by it, so they have to exist until the record has been written.
int64_t address(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// A null text keeps its null pointer with length 0, which stays distinct from "" on the wire: the
// expected records spell the two differently. The terminator is not counted, so "msg" has length
// 3.
util::StringParam param(const char* text, uint16_t tag) {
    return util::StringParam{text, text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0, tag};
}

// An agent for time and debug flags, and a pool of chunks without send thread.
class Env {
public:
    // The default chunk of 96 bytes is small enough that longer records spill into a second chunk,
    // so the table also exercises writes across a chunk border. Tests that need a roomy or an
    // easily exhausted pool pass their own sizes.
    explicit Env(uint32_t chunkSize = 96, int32_t chunks = 64)
        : manager(nullptr, nullptr, 4, 100, chunkSize, chunks) {}

    // The record the event sender would commit: type word, payload, stamped length.
    Bytes emit(EventProvider& provider, const EventArguments& arguments) {
        // The arguments are passed by base reference, so the provider sees the full derived
        // record. The chunks come from this Env's own pool, and the returned bytes are an
        // independent value to compare or write to a file.
        return testsupport::writtenRecord(manager, provider, arguments);
    }

    // Providers that take an agent are built with a pointer to this one, so they must not be used
    // after the Env is gone.
    testsupport::MetricsTestAgent agent;
    FixedSizeBufferManager manager;
};

// One row serves two tests: the golden test compares the bytes from write with expected, and the
// round trip sends the same bytes through the decoder and compares json. A change in a payload
// therefore has to be entered in both columns.
struct ProviderCase {
    const char* name;
    std::function<Bytes(Env&)> write;
    Bytes expected;
    // The decoder's JSON for the record, keys sorted, without offset and length; null where the
    // row checks only the fragment below.
    const char* json;
    // Read when json is null, so a row must set at least one of the two; searching for a null
    // fragment would be undefined.
    const char* jsonFragment = nullptr;
};

// The arrays are columns, not frames: array k holds the k-th text of each frame. Frame 0 is
// therefore a, c, e with number 10, and frame 1 is b, d, f with number 20.
const char* const kFrameTexts0[] = {"a", "b"};
const char* const kFrameTexts1[] = {"c", "d"};
const char* const kFrameTexts2[] = {"e", "f"};
const int32_t kFrameLengths[] = {1, 1};
const uint16_t kFrameTags[] = {1209, 1209};
const int32_t kFrameNumbers[] = {10, 20};

// Fills two complete frames. Rows that test incomplete stacks call this first and then overwrite
// single fields, so the order of those assignments matters.
void fillFrames(ExceptionEventProvider::Arguments& a) {
    a.frameCount = 2;
    a.frameTexts[0] = kFrameTexts0;
    a.frameTexts[1] = kFrameTexts1;
    a.frameTexts[2] = kFrameTexts2;
    // All six texts are one byte long and carry the same tag, so the three columns can share one
    // length array and one tag array.
    for (int k = 0; k < 3; ++k) {
        a.frameTextLengths[k] = kFrameLengths;
        a.frameTextTags[k] = kFrameTags;
    }
    a.frameNumbers = kFrameNumbers;
}

const uint8_t kCustomTag[] = {0xAB, 0xCD, 0xEF};
// Chosen for the variable-length encoding of the sampling events, where the sign moves into the
// lowest bit: 0 becomes 0, -1 becomes 1, and 64 becomes 128, which needs two bytes, 80 01, because
// each byte carries seven bits.
const int32_t kIndices[] = {0, -1, 64};

// The table is a function-local static because gtest reads it while registering the parameterized
// tests, before main. The first call builds it, and later calls, such as those of the round trip,
// see the same rows in the same order. The lambdas capture nothing, so each run depends on the Env
// it is given.
const std::vector<ProviderCase>& cases() {
    static const std::vector<ProviderCase> rows = {
        {"methodEntryEveryCapturedType",
         [](Env& e) {
             // Eleven arguments, one per type handled here, with a bit set of eleven ones. Each
             // value is written in the width of its type after a type byte: type 2 takes one byte,
             // type 3 two, type 6 four and type 7 eight.
             util::ArrayList<CapturedArgument> args;
             args.add(captured(1, 1));
             // 0xFE comes back as 254, not -2, so this one-byte type is read unsigned.
             args.add(captured(2, 0xFE));
             args.add(captured(3, 0x20AC));
             // The value is the bit pattern of the double 1.5, copied as eight bytes without any
             // conversion. The next line does the same in four bytes with the float 2.5.
             args.add(captured(4, 0x3FF8000000000000));
             args.add(captured(5, 0x40200000));
             args.add(captured(6, -2));
             args.add(captured(7, int64_t{1} << 32));
             // A negative value is cut to its low two bytes, FFFD, and the decoder extends the
             // sign again to give -3.
             args.add(captured(8, -3));
             // The OWNED_TEXT flag is combined with the type in memory but must not reach the
             // record: the expected type byte is a plain 17, followed by tag, length and the two
             // characters.
             args.add(captured(17 | CapturedArgument::OWNED_TEXT, address("hi"), 2, 1209));
             args.add(captured(19, 'A'));
             // Type 9 is written as its type byte alone. The value 12345 appears nowhere in the
             // expected bytes, so a writer that added it would shift all following fields.
             args.add(captured(9, 12345));
             // Types 0 and 3 set bits 0 and 3 of the mask, giving 9. Both types are below 31, so
             // one mask word is enough, and the contents AA and BB follow it without lengths.
             ByteAttachment first(0, 0xAA), second(3, 0xBB);
             util::ArrayList<agent::Attachment*> attachments;
             attachments.add(&first);
             attachments.add(&second);
             MethodEntryEventProvider p(&e.agent);
             MethodEntryEventProvider::Arguments a;
             a.methodId = 0x0102030405060708;
             a.serialNo = 7;
             a.tickCount = 16;
             a.cpuTime = 32;
             a.arguments = &args;
             // The bit set is written with seven bits per byte, lowest first: 0x7FF gives FF
             // (seven ones plus the continuation bit) and then 0F for the remaining four ones.
             a.argumentsBitSet = 0x7FF;
             a.tagId = 9;
             a.tagHopCount = 3;
             a.attachments = &attachments;
             return e.emit(p, a);
         },
         record(1, B().i64(0x0102030405060708).i32(7).i64(16).i64(32).hex("FF0F")
                       .hex("0101 02FE 0320AC 043FF8000000000000 0540200000 06FFFFFFFE 070000000100000000 08FFFD")
                       .u8(17).text(1209, "hi").hex("1341 09")
                       .i32(9).i32(3).i32(9).hex("AABB")),
         R"({"arguments":[{"type":1,"value":1},{"type":2,"value":254},{"type":3,"value":8364},{"type":4,"value":1.5},{"type":5,"value":2.5},{"type":6,"value":-2},{"type":7,"value":4294967296},{"type":8,"value":-3},{"tag":1209,"text":"hi","type":17},{"type":19,"value":65},{"type":9}],"argumentsBitSet":2047,"attachmentKinds":[0,3],"attachments":"aabb","cpuTime":32,"event":"MethodEntry","methodId":72623859790382856,"serialNo":7,"tagHopCount":3,"tagId":9,"tickCount":16,"type":1})"},
        {"methodEntryArgumentsNotMatchingBitSet",
         [](Env& e) {
             // Two arguments are offered, but the bit set announces three. The writer then drops
             // both and writes a bit set of 0, so the reader never expects values that are not
             // there. The tag fields after them keep their values and places.
             util::ArrayList<CapturedArgument> args;
             args.add(captured(6, 5));
             args.add(captured(6, 6));
             MethodEntryEventProvider p(&e.agent);
             MethodEntryEventProvider::Arguments a;
             a.methodId = 1;
             a.serialNo = 2;
             a.tickCount = 3;
             a.cpuTime = 4;
             a.arguments = &args;
             a.argumentsBitSet = 0x7;
             a.tagId = 7;
             a.tagHopCount = 8;
             return e.emit(p, a);
         },
         record(1, B().i64(1).i32(2).i64(3).i64(4).u8(0).i32(7).i32(8).i32(0)),
         R"({"arguments":[],"argumentsBitSet":0,"attachmentKinds":[],"cpuTime":4,"event":"MethodEntry","methodId":1,"serialNo":2,"tagHopCount":8,"tagId":7,"tickCount":3,"type":1})"},
        {"methodExitResultAndTwoWordMask",
         [](Env& e) {
             // The type byte written is 06, so the high bit of 0x86 does not reach the record. The
             // value follows as four bytes, 0x01020304, which the decoder prints as 16909060.
             CapturedArgument result = captured(0x86, 0x01020304);
             // Type 40 does not fit the first mask word. That word then carries just its top bit,
             // announcing a second word, and type 40 becomes bit 40 - 32 = 8 there, hence
             // 00000100.
             ByteAttachment high(40, 0xCC);
             util::ArrayList<agent::Attachment*> attachments;
             attachments.add(&high);
             MethodExitEventProvider p(&e.agent);
             MethodExitEventProvider::Arguments a;
             a.serialNo = 11;
             a.tickCount = 12;
             a.cpuTime = 13;
             a.result = &result;
             a.tagHopCount = 14;
             a.attachments = &attachments;
             return e.emit(p, a);
         },
         record(2, B().i32(11).i64(12).i64(13).hex("06 01020304").i32(14).hex("80000000 00000100 CC")),
         R"({"attachmentKinds":[40],"attachments":"cc","cpuTime":13,"event":"MethodExit","result":{"type":6,"value":16909060},"serialNo":11,"tagHopCount":14,"tickCount":12,"type":2})"},
        {"methodExitTypeZeroResultAndKind63",
         [](Env& e) {
             // A result of type 0 writes the type byte and nothing else, so the 99 is lost on
             // purpose and the record looks the same as one without a result.
             CapturedArgument result = captured(0, 99);
             // 63 is the highest attachment type: bit 31 of the second word. Type 1 sets bit 1 of
             // the first word next to the continuation bit, giving 80000002. The contents follow
             // in list order, DD before EE, although the decoder lists the kinds in ascending
             // order.
             ByteAttachment top(63, 0xDD), low(1, 0xEE);
             util::ArrayList<agent::Attachment*> attachments;
             attachments.add(&top);
             attachments.add(&low);
             MethodExitEventProvider p(&e.agent);
             MethodExitEventProvider::Arguments a;
             a.serialNo = 1;
             a.tickCount = 2;
             a.cpuTime = 3;
             a.result = &result;
             a.tagHopCount = 4;
             a.attachments = &attachments;
             return e.emit(p, a);
         },
         record(2, B().i32(1).i64(2).i64(3).u8(0).i32(4).hex("80000002 80000000 DDEE")),
         R"({"attachmentKinds":[1,63],"attachments":"ddee","cpuTime":3,"event":"MethodExit","result":{"type":0},"serialNo":1,"tagHopCount":4,"tickCount":2,"type":2})"},
        {"methodExceptionWithoutResult",
         [](Env& e) {
             // Neither a result nor an attachment list is set. Both leave a trace in the payload:
             // a zero type byte for the result and a zero mask for the attachments, so the layout
             // stays that of a method exit.
             MethodExceptionEventProvider p(&e.agent);
             MethodExceptionEventProvider::Arguments a;
             a.serialNo = 1;
             a.tickCount = 2;
             a.cpuTime = 3;
             a.tagHopCount = 4;
             return e.emit(p, a);
         },
         record(3, B().i32(1).i64(2).i64(3).u8(0).i32(4).i32(0)),
         R"({"attachmentKinds":[],"cpuTime":3,"event":"MethodException","result":{"type":0},"serialNo":1,"tagHopCount":4,"tickCount":2,"type":3})"},
        {"log",
         [](Env& e) {
             // The expected record has a zero int before the message and another before the logger
             // name. The decoder's JSON shows neither, so the byte comparison is the one check
             // that covers them.
             LogEventProvider p;
             LogEventProvider::Arguments a;
             a.methodId = 5;
             a.tickCount = 6;
             a.message = param("msg", 1209);
             // A null text still carries its tag, 367, and the decoder reports it as null rather
             // than as an empty string.
             a.loggerName = param(nullptr, 367);
             a.level = 4;
             a.tagId = 8;
             a.serialNo = 9;
             return e.emit(p, a);
         },
         record(20, B().i64(5).i64(6).i32(0).text(1209, "msg").i32(0).text(367, nullptr).i32(4).i32(8).i32(9)),
         R"({"event":"Log","level":4,"loggerName":{"tag":367,"text":null},"message":{"tag":1209,"text":"msg"},"methodId":5,"serialNo":9,"tagId":8,"tickCount":6,"type":20})"},
        {"exceptionWithFrames",
         [](Env& e) {
             // The columns set by fillFrames come out frame by frame: three texts and a number for
             // the first frame, then the same for the second. The frame count of 2 stands in front
             // of them, and the tag fields close the record.
             ExceptionEventProvider p;
             ExceptionEventProvider::Arguments a;
             a.methodId = 1;
             a.tickCount = 2;
             a.message = param("boom", 1209);
             a.className = param("E", 367);
             fillFrames(a);
             a.tagId = 3;
             a.tagHopCount = 4;
             return e.emit(p, a);
         },
         record(27, B().i64(1).i64(2).text(1209, "boom").text(367, "E").i32(2)
                        .text(1209, "a").text(1209, "c").text(1209, "e").i32(10)
                        .text(1209, "b").text(1209, "d").text(1209, "f").i32(20).i32(3).i32(4)),
         R"({"className":{"tag":367,"text":"E"},"event":"Exception","frames":[{"number":10,"texts":[{"tag":1209,"text":"a"},{"tag":1209,"text":"c"},{"tag":1209,"text":"e"}]},{"number":20,"texts":[{"tag":1209,"text":"b"},{"tag":1209,"text":"d"},{"tag":1209,"text":"f"}]}],"message":{"tag":1209,"text":"boom"},"methodId":1,"tagHopCount":4,"tagId":3,"tickCount":2,"type":27})"},
        {"exceptionFrameArrayMissing",
         [](Env& e) {
             ExceptionEventProvider p;
             ExceptionEventProvider::Arguments a;
             a.methodId = 1;
             a.tickCount = 2;
             a.message = param("boom", 1209);
             a.className = param("E", 367);
             fillFrames(a);
             // The count is lowered to 1 and one of the arrays is taken away. The frame is still
             // announced and written, but with three empty texts and number 0, so the reader finds
             // as many frames as the count says. One missing array blanks the texts as well,
             // although their own arrays are present.
             a.frameCount = 1;
             a.frameNumbers = nullptr;
             a.tagId = 3;
             a.tagHopCount = 4;
             return e.emit(p, a);
         },
         record(27, B().i64(1).i64(2).text(1209, "boom").text(367, "E").i32(1)
                        .text(1209, "").text(1209, "").text(1209, "").i32(0).i32(3).i32(4)),
         R"({"className":{"tag":367,"text":"E"},"event":"Exception","frames":[{"number":0,"texts":[{"tag":1209,"text":""},{"tag":1209,"text":""},{"tag":1209,"text":""}]}],"message":{"tag":1209,"text":"boom"},"methodId":1,"tagHopCount":4,"tagId":3,"tickCount":2,"type":27})"},
        {"exceptionWithErrorTypeWithoutStack",
         [](Env& e) {
             // This record has the layout of the plain exception event with the error type added
             // as the last int, under its own event type 28. No frames are set, so the count is 0
             // and the tag fields follow at once.
             ExceptionEventProviderWithErrorType p;
             ExceptionEventProviderWithErrorType::Arguments a;
             a.methodId = 1;
             a.tickCount = 2;
             a.message = param(nullptr, 367);
             a.className = param("E", 367);
             a.tagId = 3;
             a.tagHopCount = 4;
             // 12 is written after tagHopCount, at the very end of the payload.
             a.errorType = 12;
             return e.emit(p, a);
         },
         record(28, B().i64(1).i64(2).text(367, nullptr).text(367, "E").i32(0).i32(3).i32(4).i32(12)),
         R"({"className":{"tag":367,"text":"E"},"errorType":12,"event":"ExceptionWithErrorType","frames":[],"message":{"tag":367,"text":null},"methodId":1,"tagHopCount":4,"tagId":3,"tickCount":2,"type":28})"},
        {"insertLink",
         [](Env& e) {
             InsertLinkEventProvider p(&e.agent);
             InsertLinkEventProvider::Arguments a;
             a.tagId = 1;
             a.entryTagHopCount = 2;
             a.exitTagHopCount = 3;
             // The tagging sensor id takes a single byte in the record, between the hop counts and
             // the eight-byte tick count.
             a.taggingSensorId = 4;
             // The linking and path rows of the table set a tick count other than 0, because a
             // zero would be replaced by the current ticks and the expected bytes could not be
             // fixed.
             a.tickCount = 5;
             return e.emit(p, a);
         },
         record(36, B().i32(1).i32(2).i32(3).u8(4).i64(5)),
         R"({"entryTagHopCount":2,"event":"InsertLink","exitTagHopCount":3,"tagId":1,"taggingSensorId":4,"tickCount":5,"type":36})"},
        {"insertAsyncLinkWithoutExitHopCount",
         [](Env& e) {
             InsertAsyncLinkEventProvider p(&e.agent);
             InsertAsyncLinkEventProvider::Arguments a;
             // The exit hop count is left alone, and the record shows -1 in its place. The field
             // is always there, so the layout equals that of the plain link event, whose row sets
             // 3.
             a.tagId = 1;
             a.entryTagHopCount = 2;
             a.taggingSensorId = 4;
             a.tickCount = 5;
             return e.emit(p, a);
         },
         record(37, B().i32(1).i32(2).i32(-1).u8(4).i64(5)),
         R"({"entryTagHopCount":2,"event":"InsertAsyncLink","exitTagHopCount":-1,"tagId":1,"taggingSensorId":4,"tickCount":5,"type":37})"},
        {"insertCustomLink",
         [](Env& e) {
             InsertCustomLinkEventProvider p(&e.agent);
             InsertCustomLinkEventProvider::Arguments a;
             a.tagId = 1;
             a.entryTagHopCount = 2;
             a.taggingSensorId = 3;
             a.tickCount = 4;
             a.linkType = 5;
             // The tag bytes come last, after their own length as an int, and are copied raw
             // without a charset tag.
             a.customTag = kCustomTag;
             a.tagSize = 3;
             return e.emit(p, a);
         },
         record(72, B().i32(1).i32(2).i32(-1).u8(3).i64(4).i32(5).i32(3).hex("ABCDEF")),
         R"({"customTag":"abcdef","entryTagHopCount":2,"event":"InsertCustomLink","exitTagHopCount":-1,"linkType":5,"tagId":1,"taggingSensorId":3,"tickCount":4,"type":72})"},
        {"startRootPathFull",
         [](Env& e) {
             StartRootPathEventProvider p(&e.agent);
             StartRootPathEventProvider::Arguments a;
             // Each field gets its own value, so two swapped fields would change the bytes. The
             // kind takes one byte, and the two texts stand before the tick count.
             a.kind = 7;
             a.tagId = 1;
             a.value = 2;
             a.tagInfo = param("ti", 1209);
             a.text = param("tx", 1209);
             a.tickCount = 3;
             // With real values here, all four ints are written. Compare the short form in the
             // next row, where the group shrinks to one int.
             a.cross[0] = 4;
             a.cross[1] = 5;
             a.cross[2] = 6;
             a.cross[3] = 7;
             // A text as custom tag is written as the marker byte 1, then tag, length and
             // characters, like the other texts of the record.
             a.customTagKind = StartRootPathEventProvider::Arguments::CUSTOM_TAG_TEXT;
             a.customTag = "ct";
             a.customTagLength = 2;
             a.customTagTag = 1209;
             return e.emit(p, a);
         },
         record(38, B().u8(7).i32(1).i32(2).text(1209, "ti").text(1209, "tx").i64(3).i32(4).i32(5).i32(6).i32(7)
                        .u8(1).text(1209, "ct")),
         R"({"cross":[4,5,6,7],"customTag":{"tag":1209,"text":"ct"},"event":"StartRootPath","kind":7,"tagId":1,"tagInfo":{"tag":1209,"text":"ti"},"text":{"tag":1209,"text":"tx"},"tickCount":3,"type":38,"value":2})"},
        {"startRootPathShortForm",
         [](Env& e) {
             // With nothing but tag id and tick count set, the cross group is a single -1 instead
             // of four ints, and the custom tag is a single zero byte. The two texts default to
             // empty ones with tag 367, not to null.
             StartRootPathEventProvider p(&e.agent);
             StartRootPathEventProvider::Arguments a;
             a.tagId = 1;
             a.tickCount = 3;
             return e.emit(p, a);
         },
         record(38, B().u8(0).i32(1).i32(0).text(367, "").text(367, "").i64(3).i32(-1).u8(0)),
         R"({"cross":[-1],"customTag":null,"event":"StartRootPath","kind":0,"tagId":1,"tagInfo":{"tag":367,"text":""},"text":{"tag":367,"text":""},"tickCount":3,"type":38,"value":0})"},
        {"startRootPathTextTagWithoutCharset",
         [](Env& e) {
             StartRootPathEventProvider p(&e.agent);
             StartRootPathEventProvider::Arguments a;
             a.tagId = 1;
             a.tickCount = 3;
             a.customTagKind = StartRootPathEventProvider::Arguments::CUSTOM_TAG_TEXT;
             a.customTag = "xy";
             a.customTagLength = 2;
             // The text kind is requested, but without a charset tag the characters cannot be
             // labelled. They go out as raw bytes instead: marker 2, an int length and 78 79. The
             // decoder accordingly shows hex digits rather than a text.
             a.customTagTag = 0;
             return e.emit(p, a);
         },
         record(38, B().u8(0).i32(1).i32(0).text(367, "").text(367, "").i64(3).i32(-1).u8(2).i32(2).hex("7879")),
         R"({"cross":[-1],"customTag":{"raw":"7879"},"event":"StartRootPath","kind":0,"tagId":1,"tagInfo":{"tag":367,"text":""},"text":{"tag":367,"text":""},"tickCount":3,"type":38,"value":0})"},
        {"startPath",
         [](Env& e) {
             StartPathEventProvider p(&e.agent);
             StartPathEventProvider::Arguments a;
             a.tagId = 1;
             // The two agent ids differ from each other and from the tag ids, so an exchange of
             // the previous and the root half of the record is noticed.
             a.prevAgentId = 10;
             a.prevTagId = 2;
             a.prevTagHopCount = 3;
             a.rootAgentId = 11;
             a.rootTagId = 4;
             a.originCode = 5;
             a.threadId = 6;
             a.text = param("n", 1209);
             a.tickCount = 7;
             a.customTag = kCustomTag;
             // The array has three bytes, but the length says two, so the third byte EF must not
             // appear in the record.
             a.customTagLength = 2;
             return e.emit(p, a);
         },
         record(39, B().i32(1).i32(10).i32(2).i32(3).i32(11).i32(4).u8(5).i32(6).text(1209, "n").i64(7).i32(2)
                        .hex("ABCD")),
         R"({"customTag":"abcd","event":"StartPath","originCode":5,"prevAgentId":10,"prevTagHopCount":3,"prevTagId":2,"rootAgentId":11,"rootTagId":4,"tagId":1,"text":{"tag":1209,"text":"n"},"threadId":6,"tickCount":7,"type":39})"},
        {"startLinkedRootPathWithoutCustomTag",
         [](Env& e) {
             // The same layout as the start of a path, under type 42. Two defaults show here: the
             // text is null, with tag 367, where the root path event has an empty one, and an
             // absent custom tag is written as length 0.
             StartLinkedRootPathEventProvider p(&e.agent);
             StartLinkedRootPathEventProvider::Arguments a;
             a.tagId = 1;
             a.prevAgentId = 10;
             a.prevTagId = 2;
             a.prevTagHopCount = 3;
             a.rootAgentId = 11;
             a.rootTagId = 4;
             a.originCode = 5;
             a.threadId = 6;
             a.tickCount = 7;
             return e.emit(p, a);
         },
         record(42, B().i32(1).i32(10).i32(2).i32(3).i32(11).i32(4).u8(5).i32(6).text(367, nullptr).i64(7).i32(0)),
         R"({"customTag":"","event":"StartLinkedRootPath","originCode":5,"prevAgentId":10,"prevTagHopCount":3,"prevTagId":2,"rootAgentId":11,"rootTagId":4,"tagId":1,"text":{"tag":367,"text":null},"threadId":6,"tickCount":7,"type":42})"},
        {"endPath",
         [](Env& e) {
             EndPathEventProvider p(&e.agent);
             EndPathEventProvider::Arguments a;
             a.tagId = 1;
             a.skippedEvents = 2;
             // The payload is three plain ints in the order tag id, skipped events, flags.
             a.flags = 3;
             return e.emit(p, a);
         },
         record(40, B().i32(1).i32(2).i32(3)),
         R"({"event":"EndPath","flags":3,"skippedEvents":2,"tagId":1,"type":40})"},
        {"runtimeSuspensionEndBeforeStart",
         [](Env& e) {
             RuntimeSuspensionEventProvider p;
             RuntimeSuspensionEventProvider::Arguments a;
             a.start = 100;
             // The end lies before the start. The writer raises it to the start, so the record
             // says 100 and 100 and the suspension has length zero instead of a negative one.
             a.end = 50;
             a.reason = 2;
             return e.emit(p, a);
         },
         record(55, B().i64(100).i64(100).u8(2)),
         R"({"end":100,"event":"RuntimeSuspension","reason":2,"start":100,"type":55})"},
        {"eventSenderEOF",
         [](Env& e) {
             // The event has no payload. The record still goes through emit, so it carries the
             // type word and the length that the decoder needs to step over it.
             EventSenderEOFEventProvider p;
             return e.emit(p, EventSenderEOFEventProvider::Arguments());
         },
         record(64, B()), R"({"event":"EventSenderEOF","type":64})"},
        {"sampling",
         [](Env& e) {
             SamplingEventProvider p;
             SamplingEventProvider::Arguments a;
             a.threadId = 1;
             a.threadState = 2;
             a.timeStamp = 3;
             // The first frame and the count take two bytes each, unlike the int fields they are
             // set from.
             a.firstFrame = 4;
             a.count = 3;
             // The count of 3 decides how many entries are read from the array, and the three
             // indices take four bytes: 00, 01 and 80 01.
             a.methodIndices = kIndices;
             return e.emit(p, a);
         },
         record(65, B().i32(1).u8(2).i64(3).i16(4).i16(3).hex("00 01 8001")),
         R"({"event":"Sampling","firstFrame":4,"methodIndices":[0,-1,64],"threadId":1,"threadState":2,"timeStamp":3,"type":65})"},
        {"ambientSamplingEnd",
         [](Env& e) {
             AmbientSamplingEventProvider p;
             AmbientSamplingEventProvider::Arguments a;
             a.threadId = -1;
             // No indices are given, so the count is 0 and the value follows directly. It uses the
             // same signed encoding as the indices: -2 becomes 3, a single byte.
             a.value = -2;
             return e.emit(p, a);
         },
         record(70, B().i32(-1).u8(0).i64(0).i16(0).i16(0).hex("03")),
         R"({"event":"AmbientSampling","firstFrame":0,"methodIndices":[],"threadId":-1,"threadState":0,"timeStamp":0,"type":70,"value":-2})"},
        {"methodId",
         [](Env& e) {
             MethodIdEventProvider p;
             MethodIdEventProvider::Arguments a;
             // The method id is a four-byte int here, while the method entry and log events write
             // eight bytes for the field of the same name.
             a.methodId = 1;
             a.modifiers = 9;
             a.methodName = "run";
             a.signature = "()V";
             a.className = "T";
             return e.emit(p, a);
         },
         record(66, B().i32(1).i32(9).text(1209, "run").text(1209, "()V").text(1209, "T")),
         R"({"className":{"tag":1209,"text":"T"},"event":"MethodId","methodId":1,"methodName":{"tag":1209,"text":"run"},"modifiers":9,"signature":{"tag":1209,"text":"()V"},"type":66})"},
        {"connectionPool",
         [](Env& e) {
             ConnectionPoolEventProvider p;
             ConnectionPoolEventProvider::Arguments a;
             a.poolId = 1;
             a.kind = 2;
             a.texts[0] = param("a", 1209);
             // The six texts mix a null, an empty one and both tags, because each is written on
             // its own terms: null and "" keep their difference and every text its own tag. The
             // leading zero int of the record is not shown by the decoder.
             a.texts[1] = param(nullptr, 367);
             a.texts[2] = param("", 1209);
             a.texts[3] = param("b", 367);
             a.texts[4] = param("c", 1209);
             a.texts[5] = param("d", 1209);
             a.number = 3;
             // The last text is apart from the other six, since the number is written between
             // them.
             a.lastText = param("e", 1209);
             return e.emit(p, a);
         },
         record(68, B().i32(0).i32(1).i32(2).text(1209, "a").text(367, nullptr).text(1209, "").text(367, "b")
                        .text(1209, "c").text(1209, "d").i32(3).text(1209, "e")),
         R"({"event":"ConnectionPool","kind":2,"lastText":{"tag":1209,"text":"e"},"number":3,"poolId":1,"texts":[{"tag":1209,"text":"a"},{"tag":367,"text":null},{"tag":1209,"text":""},{"tag":367,"text":"b"},{"tag":1209,"text":"c"},{"tag":1209,"text":"d"}],"type":68})"},
        {"threadInfoWithoutGroup",
         [](Env& e) {
             ThreadInfoEventProvider p;
             ThreadInfoEventProvider::Arguments a;
             a.threadId = 5;
             // The group name stays null and is written as a null text with tag 1209, so the
             // reader finds two texts in either case.
             a.threadName = "main";
             return e.emit(p, a);
         },
         record(69, B().i32(5).text(1209, "main").text(1209, nullptr)),
         R"({"event":"ThreadInfo","threadGroupName":{"tag":1209,"text":null},"threadId":5,"threadName":{"tag":1209,"text":"main"},"type":69})"},
        {"agentErrorNonAscii",
         [](Env& e) {
             AgentErrorEventProvider p;
             AgentErrorEventProvider::Arguments a;
             a.status = 1;
             a.level = 2;
             // E9 is not an ASCII character. The message goes out with tag 367 and a question mark
             // in its place, so the length stays at four bytes.
             a.message = util::String("caf\xE9");
             return e.emit(p, a);
         },
         record(76, B().i32(1).i32(2).text(367, "caf?")),
         R"({"event":"AgentError","level":2,"message":{"tag":367,"text":"caf?"},"status":1,"type":76})"},
        {"unregisterSubAgent",
         [](Env& e) {
             UnregisterSubAgentEventProvider p;
             // Like the end-of-sending event, this one consists of the type alone; its arguments
             // are passed just to satisfy the write call.
             return e.emit(p, UnregisterSubAgentEventProvider::Arguments());
         },
         record(77, B()), R"({"event":"UnregisterSubAgent","type":77})"},
        {"webserverMetrics",
         [](Env& e) {
             WebserverMetricsEventProvider p;
             WebserverMetricsEventProvider::Arguments a;
             // The four loops number the 18 fields from 1 to 18 in the order of the payload: longs
             // 1 to 4, ints 5 to 9, longs 10 and 11, ints 12 to 18. A misplaced or wrongly sized
             // field breaks the sequence.
             for (int i = 0; i < 4; ++i) a.firstLongs[i] = 1 + i;
             for (int i = 0; i < 5; ++i) a.firstInts[i] = 5 + i;
             for (int i = 0; i < 2; ++i) a.secondLongs[i] = 10 + i;
             for (int i = 0; i < 7; ++i) a.secondInts[i] = 12 + i;
             return e.emit(p, a);
         },
         record(80, B().i64(1).i64(2).i64(3).i64(4).i32(5).i32(6).i32(7).i32(8).i32(9).i64(10).i64(11)
                        .i32(12).i32(13).i32(14).i32(15).i32(16).i32(17).i32(18)),
         R"({"event":"WebserverMetrics","firstInts":[5,6,7,8,9],"firstLongs":[1,2,3,4],"secondInts":[12,13,14,15,16,17,18],"secondLongs":[10,11],"type":80})"},
        {"dbStatementAggregate",
         [](Env& e) {
             using A = DBStatementAggregateEventProvider::Arguments;
             // The first number of a block decides how many of its three values are written: none
             // for 0, one for 1, all three for 2. The nines mark values that must stay out, so
             // finding a 9 among them would mean that the selection failed.
             const A::StatisticsBlock blocks[] = {{0, {9, 9, 9}}, {1, {10, 9, 9}}, {2, {20, 21, 22}}};
             // An entry follows the same idea with two forms: 0 is written alone, and 1 is
             // followed by a long and two ints.
             const A::ExtraEntry entries[] = {{0, 9, 9, 9}, {1, 30, 31, 32}};
             DBStatementAggregateEventProvider p;
             A a;
             a.tagId = 1;
             a.sequenceNumber = 2;
             a.statement = util::String("select");
             a.poolId = 3;
             a.kind = 4;
             // The counts bound the loops over the arrays but are not written themselves, and the
             // expected bytes go straight from the fixed fields to the first block. The decoder
             // leaves the two lists as one run of hex digits.
             a.blockCount = 3;
             a.blocks = blocks;
             a.entryCount = 2;
             a.entries = entries;
             return e.emit(p, a);
         },
         record(82, B().i32(1).i32(2).i32(0).text(1209, "select").i32(3).u8(4).u8(0)
                        .i32(0).i32(1).i64(10).i32(2).i64(20).i64(21).i64(22)
                        .i32(0).i32(1).i64(30).i32(31).i32(32)),
         R"({"event":"DBStatementAggregate","kind":4,"lists":"0000000000000001000000000000000a000000020000000000000014000000000000001500000000000000160000000000000001000000000000001e0000001f00000020","poolId":3,"sequenceNumber":2,"statement":{"tag":1209,"text":"select"},"tagId":1,"type":82})"},
        {"compilationTime",
         [](Env& e) {
             CompilationTimeEventProvider p;
             CompilationTimeEventProvider::Arguments a;
             a.value = 1;
             // One int, then the three longs, then the text; all values differ, so the order is
             // checked too.
             a.longs[0] = 2;
             a.longs[1] = 3;
             a.longs[2] = 4;
             a.text = param("jit", 367);
             return e.emit(p, a);
         },
         record(83, B().i32(1).i64(2).i64(3).i64(4).text(367, "jit")),
         R"({"event":"CompilationTime","longs":[2,3,4],"text":{"tag":367,"text":"jit"},"type":83,"value":1})"},
        {"cloudDetected",
         [](Env& e) {
             CloudDetectedEventProvider p;
             CloudDetectedEventProvider::Arguments a;
             a.cloud = param("AWS", 1209);
             return e.emit(p, a);
         },
         record(84, B().text(1209, "AWS")), R"({"cloud":{"tag":1209,"text":"AWS"},"event":"CloudDetected","type":84})"},
        {"cloudDetectedNull",
         [](Env& e) {
             CloudDetectedEventProvider p;
             // Arguments left as constructed give a null text whose tag is 0, in contrast to other
             // events whose unset texts carry 367.
             return e.emit(p, CloudDetectedEventProvider::Arguments());
         },
         record(84, B().text(0, nullptr)), R"({"cloud":{"tag":0,"text":null},"event":"CloudDetected","type":84})"},
        {"registerSubAgentAddsType",
         [](Env& e) {
             util::Properties properties(e.agent.getPool(), true);
             // The properties lack an agent type, so the writer puts ("agent.type", "sub") in
             // front and counts it: one property becomes a count of 2.
             properties.put("k", "v");
             RegisterSubAgentEventProvider p;
             RegisterSubAgentEventProvider::Arguments a;
             // The id does not appear in the payload. Its presence selects the full form with the
             // properties; see the row without an id.
             a.subAgentId = 5;
             a.properties = &properties;
             return e.emit(p, a);
         },
         record(87, B().i32(2).text(1209, "agent.type").text(1209, "sub").text(1209, "k").text(1209, "v")),
         R"({"event":"RegisterSubAgent","properties":[["agent.type","sub"],["k","v"]],"type":87})"},
        {"registerSubAgentKeepsItsType",
         [](Env& e) {
             util::Properties properties(e.agent.getPool(), false);
             // The caller's own agent type wins. Nothing is added, and the count stays at 1.
             properties.put("agent.type", "x");
             RegisterSubAgentEventProvider p;
             RegisterSubAgentEventProvider::Arguments a;
             a.subAgentId = 5;
             a.properties = &properties;
             return e.emit(p, a);
         },
         record(87, B().i32(1).text(1209, "agent.type").text(1209, "x")),
         R"({"event":"RegisterSubAgent","properties":[["agent.type","x"]],"type":87})"},
        {"registerSubAgentWithoutId",
         [](Env& e) {
             util::Properties properties(e.agent.getPool(), false);
             properties.put("k", "v");
             RegisterSubAgentEventProvider p;
             RegisterSubAgentEventProvider::Arguments a;
             // Properties are given but no sub-agent id. The record then shrinks to the agent type
             // alone, and ("k", "v") is left out.
             a.properties = &properties;
             // The tag applies to the key and the value alike.
             a.tag = 367;
             return e.emit(p, a);
         },
         record(87, B().i32(1).text(367, "agent.type").text(367, "sub")),
         R"({"event":"RegisterSubAgent","properties":[["agent.type","sub"]],"type":87})"},
        {"metricsWithoutMap",
         [](Env& e) {
             MetricsEventProvider p;
             MetricsEventProvider::Arguments a;
             // Without a map the count is written as 0, so an empty list reaches the reader. The
             // flag takes one byte.
             a.flag = 3;
             return e.emit(p, a);
         },
         record(94, B().u8(3).i32(0)), R"({"event":"Metrics","flag":3,"metrics":[],"type":94})"},
        {"metricsOneEntry",
         [](Env& e) {
             MetricsEventProvider::Arguments::Map map(e.agent.getPool(), true, "metrics");
             // The value does not fit into 32 bits, which shows that values are written as eight
             // bytes while keys take four.
             map.put(7, int64_t{1} << 40);
             MetricsEventProvider p;
             MetricsEventProvider::Arguments a;
             a.flag = 1;
             a.metrics = &map;
             return e.emit(p, a);
         },
         record(94, B().u8(1).i32(1).i32(7).i64(int64_t{1} << 40)),
         R"({"event":"Metrics","flag":1,"metrics":[[7,1099511627776]],"type":94})"},
        {"insertCustomLinkWithoutTagBytes",
         [](Env& e) {
             InsertCustomLinkEventProvider p(&e.agent);
             InsertCustomLinkEventProvider::Arguments a;
             a.tagId = 1;
             a.tickCount = 4;
             // The size claims five bytes, but no tag pointer is set. The size is written as 0, so
             // the reader does not wait for bytes and the writer does not touch the null pointer.
             a.tagSize = 5;
             return e.emit(p, a);
         },
         record(72, B().i32(1).i32(0).i32(-1).u8(0).i64(4).i32(0).i32(0)),
         R"({"customTag":"","entryTagHopCount":0,"event":"InsertCustomLink","exitTagHopCount":-1,"linkType":0,"tagId":1,"taggingSensorId":0,"tickCount":4,"type":72})"},
        {"startPathLongCustomTagAcrossChunks",
         [](Env& e) {
             // 200 bytes exceed two chunks of 96 bytes, so the tag is split over several chunks
             // and has to come out as one unbroken run. Each byte is 0x55, which is why 400 digits
             // 5 spell it in the expected record. The JSON would be as long, so the row checks a
             // fragment of it.
             static const std::vector<uint8_t> tag(200, 0x55);
             StartPathEventProvider p(&e.agent);
             StartPathEventProvider::Arguments a;
             a.tagId = 1;
             a.tickCount = 7;
             a.customTag = tag.data();
             a.customTagLength = 200;
             return e.emit(p, a);
         },
         record(39, B().i32(1).i32(0).i32(0).i32(0).i32(0).i32(0).u8(0).i32(0).text(367, nullptr).i64(7).i32(200)
                        .hex(std::string(400, '5').c_str())),
         nullptr, "\"customTag\":\"5555555555"},
        {"samplingWithoutIndexArray",
         [](Env& e) {
             SamplingEventProvider p;
             SamplingEventProvider::Arguments a;
             a.threadId = 1;
             // The count says three, but there is no array to read. The record carries a count of
             // 0, so count and contents agree.
             a.count = 3;
             return e.emit(p, a);
         },
         record(65, B().i32(1).u8(0).i64(0).i16(0).i16(0)),
         R"({"event":"Sampling","firstFrame":0,"methodIndices":[],"threadId":1,"threadState":0,"timeStamp":0,"type":65})"},
        {"exceptionNegativeFrameCount",
         [](Env& e) {
             ExceptionEventProvider p;
             ExceptionEventProvider::Arguments a;
             a.message = param("m", 1209);
             a.className = param("E", 1209);
             // A negative count is treated as no frames. Written as it stands it would reach the
             // reader as a bogus number of frames.
             a.frameCount = -4;
             return e.emit(p, a);
         },
         record(27, B().i64(0).i64(0).text(1209, "m").text(1209, "E").i32(0).i32(0).i32(0)),
         R"({"className":{"tag":1209,"text":"E"},"event":"Exception","frames":[],"message":{"tag":1209,"text":"m"},"methodId":0,"tagHopCount":0,"tagId":0,"tickCount":0,"type":27})"},
        {"attachmentsWithoutValidTypeLeftOut",
         [](Env& e) {
             // Valid types run from 0 to 63, the bits of the two mask words. 70 and -1 have no
             // bit, and the null entry has no type at all, so each is skipped: the mask is 0, and
             // neither 11 nor 22 shows up in the record.
             ByteAttachment outOfRange(70, 0x11), negative(-1, 0x22);
             util::ArrayList<agent::Attachment*> attachments;
             attachments.add(&outOfRange);
             attachments.add(nullptr);
             attachments.add(&negative);
             MethodExitEventProvider p(&e.agent);
             MethodExitEventProvider::Arguments a;
             a.attachments = &attachments;
             return e.emit(p, a);
         },
         record(2, B().i32(0).i64(0).i64(0).u8(0).i32(0).i32(0)),
         R"({"attachmentKinds":[],"cpuTime":0,"event":"MethodExit","result":{"type":0},"serialNo":0,"tagHopCount":0,"tickCount":0,"type":2})"},
    };
    return rows;
}

// The chunk lengths of a record written with 96-byte chunks: a raw run continues in the next chunk.
TEST(ProviderChunkTest, LongCustomTagSpreadsOverChunks) {
    Env env;
    static const uint8_t tag[200] = {};
    StartPathEventProvider p(&env.agent);
    StartPathEventProvider::Arguments a;
    a.customTag = tag;
    a.customTagLength = 200;
    a.tickCount = 1;
    // The buffer is acquired by hand instead of through emit, because emit returns joined bytes
    // and hides where the chunks end.
    EventBuffer* buffer = env.manager.acquire(p.getEventType());
    ASSERT_NE(nullptr, buffer);
    // The type word goes in before the payload and belongs to the first chunk's length; it is the
    // leading 4 in the sum below.
    buffer->putInt(p.getEventType());
    ASSERT_TRUE(p.write(*buffer, a));
    std::vector<uint32_t> lengths;
    // The acquired buffer is itself the first chunk, so the walk starts there. It has to happen
    // before release, which gives the chunks back to the pool.
    for (const EventChunk* c = buffer; c != nullptr; c = c->next()) lengths.push_back(c->length());
    env.manager.release(buffer);
    // 4 + 24 + 1 + 4 + 6 + 8 + 4 = 51 bytes of fields, then 45 + 96 + 59 tag bytes.
    EXPECT_EQ((std::vector<uint32_t>{96, 96, 59}), lengths);
}

class ProviderGoldenTest : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderGoldenTest, WritesTheExactRecord) {
    // A fresh Env for each row keeps flags, pool and agent state of one case away from the next.
    Env env;
    EXPECT_EQ(GetParam().expected, GetParam().write(env));
}

// The row's name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryEventType, ProviderGoldenTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ProviderCase>& info) { return info.param.name; });

using testsupport::withoutFraming;

// Every record of the table through the stand-in's decoder, in one file.
TEST(ProviderRoundTripTest, TheCollectorStandInDecodesEveryRecord) {
    // The directory object must live until the decoder has read the file, so it is declared
    // outside the block that writes.
    testsupport::ScratchDirectory directory("qvevents");
    const std::string file = directory.file("records.bin");
    {
        // The inner block closes the stream before the file is decoded; otherwise the last records
        // could still sit in its buffer.
        std::ofstream out(file, std::ios::binary);
        // The records are written back to back without a separator. The decoder therefore has to
        // find each start from the length of the record before it, and one wrong length would
        // upset all rows after it.
        for (const ProviderCase& row : cases()) {
            Env env;
            const Bytes bytes = row.write(env);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    int status = 0;
    const std::vector<std::string> lines = testsupport::decodeRecordFile(file, status);
    ASSERT_EQ(0, status);
    // One line per record is required before the loop, since line i is compared with row i and a
    // short result would be read past its end.
    ASSERT_EQ(cases().size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (cases()[i].json != nullptr) {
            // Offset and length are removed first, because the offset depends on the rows before
            // this one and would change with each row inserted above.
            EXPECT_EQ(cases()[i].json, withoutFraming(lines[i])) << cases()[i].name;
        } else {
            EXPECT_NE(std::string::npos, lines[i].find(cases()[i].jsonFragment)) << cases()[i].name << ": " << lines[i];
            // The fragment alone could also occur in a line that reports a problem, so the row
            // additionally demands that no error key is present.
            EXPECT_EQ(std::string::npos, lines[i].find("\"error\"")) << cases()[i].name << ": " << lines[i];
        }
    }
}

// A record made for another type is refused before anything is written.
TEST(ProviderArgumentsTest, ForeignRecordIsRefusedUnwritten) {
    Env env;
    MethodExitEventProvider exitProvider(&env.agent);
    MethodExceptionEventProvider exceptionProvider(&env.agent);
    InsertAsyncLinkEventProvider asyncProvider(&env.agent);
    ExceptionEventProviderWithErrorType errorTypeProvider;
    MetricsEventProvider metricsProvider;
    // The arguments are held by value as the base class, so initializing a row cuts the derived
    // fields off. A provider has to refuse by what the base holds; reading a field of its own
    // record first would run past the object.
    struct Row {
        const char* name;
        EventProvider& provider;
        EventArguments arguments;
    } rows[] = {
        {"exitGivenExceptionRecord", exitProvider, MethodExceptionEventProvider::Arguments()},
        {"exceptionGivenExitRecord", exceptionProvider, MethodExitEventProvider::Arguments()},
        {"asyncLinkGivenLinkRecord", asyncProvider, InsertLinkEventProvider::Arguments()},
        // The shorter record of type 27 must not be read as one with an error type.
        {"errorTypeGivenExceptionRecord", errorTypeProvider, ExceptionEventProvider::Arguments()},
        {"metricsGivenPlainRecord", metricsProvider, EventArguments(agent::communication::event::EVENT_LOG)},
    };
    for (Row& row : rows) {
        // The number passed here is not the type of the provider under test. No type word is put
        // into the buffer either, so any length other than 0 comes from the provider.
        EventBuffer* buffer = env.manager.acquire(1);
        ASSERT_NE(nullptr, buffer);
        EXPECT_FALSE(row.provider.write(*buffer, row.arguments)) << row.name;
        // The false result alone would not show a partly written payload. The length proves that
        // the check comes before the first field.
        EXPECT_EQ(0u, buffer->totalLength()) << row.name;
        env.manager.release(buffer);
    }
}

// Captured text arguments of every agent leave through the method events: byte texts go with
// their secrets masked, a UTF-16 text and the other values as they are.
TEST(ProviderArgumentsTest, SecretsInTextArgumentsAreMasked) {
    // The record is longer than 96 bytes, so large chunks keep it in one piece and the test stays
    // about masking alone.
    Env env(4096, 16);
    // The arguments store just the addresses of these strings, so they must stay unchanged and
    // alive until emit returns.
    const std::string url = "/login?user=ann&password=ARGSECRET1&x=1";
    const std::string dsn = "host=db password=ARGSECRET2 dbname=shop";
    const std::string plain = "no secret here";
    const char16_t wide[] = u"pwd=w";
    util::ArrayList<CapturedArgument> args;
    // In a query string the masking ends at the next ampersand, so x=1 survives. In the connection
    // string of the next argument it ends at the blank before dbname. The lengths written are
    // those of the masked texts, since *** is shorter than the original value.
    args.add(captured(17, address(url.data()), static_cast<int32_t>(url.size()), 1209));
    args.add(captured(17, address(dsn.data()), static_cast<int32_t>(dsn.size()), 367));
    args.add(captured(17, address(plain.data()), static_cast<int32_t>(plain.size()), 1209));
    // Ten bytes are five UTF-16 units without the terminator. The text goes out as it lies in
    // memory, low byte first on this platform, behind tag 04B1 (1201) and length 0A.
    args.add(captured(17, address(wide), 10, 1201));
    MethodEntryEventProvider p(&env.agent);
    MethodEntryEventProvider::Arguments a;
    a.methodId = 1;
    a.serialNo = 2;
    a.tickCount = 3;
    a.cpuTime = 4;
    a.arguments = &args;
    // Four ones for four arguments; a mismatch would make the provider drop them all and leave
    // nothing to examine.
    a.argumentsBitSet = 0xF;
    a.tagId = 5;
    a.tagHopCount = 6;
    const Bytes written = env.emit(p, a);
    const Bytes expected = record(1, B().i64(1).i32(2).i64(3).i64(4).hex("0F")
                                         .u8(17).text(1209, "/login?user=ann&password=***&x=1")
                                         .u8(17).text(367, "host=db password=*** dbname=shop")
                                         .u8(17).text(1209, "no secret here")
                                         .u8(17).hex("04B1 0000000A").hex("7000 7700 6400 3D00 7700")
                                         .i32(5).i32(6).i32(0));
    EXPECT_EQ(expected, written);
}

// A tick count of 0 becomes the agent's current ticks for the linking and path events only.
TEST(ProviderTickCountTest, ZeroBecomesNowWhereTheLinkAndPathEventsSayIt) {
    Env env;
    InsertLinkEventProvider link(&env.agent);
    InsertCustomLinkEventProvider customLink(&env.agent);
    StartRootPathEventProvider rootPath(&env.agent);
    StartLinkedRootPathEventProvider linkedRootPath(&env.agent);
    LogEventProvider logProvider;
    InsertLinkEventProvider::Arguments linkArguments;
    InsertCustomLinkEventProvider::Arguments customArguments;
    StartRootPathEventProvider::Arguments rootArguments;
    StartLinkedRootPathEventProvider::Arguments linkedArguments;
    LogEventProvider::Arguments logArguments;
    // The arguments are references here, not copies, so the providers see the complete derived
    // records, whose tick count is left at its default.
    struct Row {
        const char* name;
        EventProvider& provider;
        const EventArguments& arguments;
        // Each offset is the 4-byte type word plus the fields in front of the ticks. For the link
        // events these are three ints and a byte, 13. For the root path they are 9 bytes and two
        // empty texts of 6 each. For the linked root path they are seven ints, a byte and a null
        // text, 29 + 6.
        size_t tickOffset;  // in the record
        bool replaced;
    } rows[] = {
        {"insertLink", link, linkArguments, 4 + 13, true},
        {"insertCustomLink", customLink, customArguments, 4 + 13, true},
        {"startRootPath", rootPath, rootArguments, 4 + 9 + 12, true},
        {"startLinkedRootPath", linkedRootPath, linkedArguments, 4 + 29 + 6, true},
        {"logKeepsZero", logProvider, logArguments, 4 + 8, false},
    };
    for (const Row& row : rows) {
        // The clock is read on both sides of the write, so the replaced value can be bounded
        // without knowing it exactly.
        const int64_t before = env.agent.getTimeProvider()->getTicks();
        const Bytes bytes = env.emit(row.provider, row.arguments);
        const int64_t after = env.agent.getTimeProvider()->getTicks();
        // Guards the indexing below: a record that is too short ends the test instead of being
        // read past its end.
        ASSERT_GE(bytes.size(), row.tickOffset + 8) << row.name;
        int64_t ticks = 0;
        // Rebuilds the big-endian number, highest byte first.
        for (size_t i = 0; i < 8; ++i) ticks = (ticks << 8) | bytes[row.tickOffset + i];
        if (row.replaced) {
            EXPECT_GE(ticks, before) << row.name;
            EXPECT_LE(ticks, after) << row.name;
            // The bounds alone would accept a 0 if the clock itself still stood at 0 before the
            // write.
            EXPECT_NE(0, ticks) << row.name;
        } else {
            EXPECT_EQ(0, ticks) << row.name;
        }
    }
}

// Invalid UTF-8 and an exhausted pool reach the caller as the buffer exceptions it turns into a
// dropped event.
TEST(ProviderFailureTest, BufferExceptionsReachTheCaller) {
    {
        Env env;
        MethodIdEventProvider p;
        MethodIdEventProvider::Arguments a;
        a.methodName = "ok";
        // C3 opens a two-byte UTF-8 sequence, and the string ends right after it, so the
        // continuation byte is missing.
        a.signature = "\xC3";
        EventBuffer* buffer = env.manager.acquire(p.getEventType());
        ASSERT_NE(nullptr, buffer);
        // A plain try block is used instead of EXPECT_THROW because the message is compared as
        // well. ADD_FAILURE catches the case where write returns normally, and an exception of
        // another type would fail the test by leaving it.
        try {
            p.write(*buffer, a);
            ADD_FAILURE() << "no exception for invalid UTF-8";
        } catch (const Buffer::UTFDataFormatException& e) {
            EXPECT_STREQ("illegal utf8 encoding of 2 bytes character", e.what());
        }
        // An exception leaves the buffer with its caller, partly filled. The caller has to release
        // it, just as after a successful write.
        env.manager.release(buffer);
    }
    {
        // Two chunks of 96 bytes hold 192 bytes in all, too few for 500 tag bytes. The pool runs
        // dry in the middle of the tag, and the write ends with the overflow exception instead of
        // a shortened record.
        Env env(96, 2);
        static const uint8_t tag[500] = {};
        InsertCustomLinkEventProvider p(&env.agent);
        InsertCustomLinkEventProvider::Arguments a;
        a.tickCount = 1;
        a.customTag = tag;
        a.tagSize = 500;
        EventBuffer* buffer = env.manager.acquire(p.getEventType());
        ASSERT_NE(nullptr, buffer);
        EXPECT_THROW(p.write(*buffer, a), Buffer::BufferOverflowException);
        env.manager.release(buffer);
    }
}

// The payload follows the id of its own send even when another send prepared in between.
TEST(RegisterSubAgentTest, PayloadUsesTheIdOfItsOwnSend) {
    Env env;
    util::Properties properties(env.agent.getPool(), true);
    properties.put("k", "v");
    RegisterSubAgentEventProvider p;
    RegisterSubAgentEventProvider::Arguments mine;
    mine.subAgentId = 5;
    mine.properties = &properties;
    // This record keeps its default id, so it stands for a send without a sub-agent.
    RegisterSubAgentEventProvider::Arguments other;
    ASSERT_TRUE(p.prepare(mine.subAgentId, mine));
    // Preparing stores the id in the provider, so the second call overwrites the 5 of the first.
    // The check for -1 confirms that the provider's state now belongs to the other send.
    ASSERT_TRUE(p.prepare(other.subAgentId, other));
    EXPECT_EQ(-1, p.getSubAgentId());
    EventBuffer* buffer = env.manager.acquire(p.getEventType());
    ASSERT_NE(nullptr, buffer);
    // The write is given the first record. It must take the id from there: if it used the
    // provider's -1, it would choose the short form and drop ("k", "v").
    ASSERT_TRUE(p.write(*buffer, mine));
    // Count 2, ("agent.type", "sub") and ("k", "v"); the short form would end after "sub".
    EXPECT_EQ(4u + (6 + 10) + (6 + 3) + 2 * (6 + 1), buffer->totalLength());
    env.manager.release(buffer);
}

// With debugEventsNative the writers log what they wrote, in the system's own words.
TEST(ProviderTraceTest, DebugFlagLogsTheWrittenEvent) {
    Env env;
    // The flag is switched on before any provider writes, and it belongs to this Env's agent, so
    // the other tests stay quiet.
    env.agent.flags().debugEventsNative.set(true);
    InsertCustomLinkEventProvider customLink(&env.agent);
    InsertCustomLinkEventProvider::Arguments custom;
    // The sub-agent id is not part of the written payload, but the log line shows it, as eight hex
    // digits. Where it is left at its default the line shows 0xffffffff.
    custom.subAgentId = 0x1A;
    custom.tagId = 1;
    custom.entryTagHopCount = 2;
    custom.taggingSensorId = 3;
    // A tick count beyond 32 bits, 8589934592, shows that the line prints the full 64-bit value.
    custom.tickCount = int64_t{1} << 33;
    custom.linkType = 5;
    custom.customTag = kCustomTag;
    custom.tagSize = 3;
    StartLinkedRootPathEventProvider linked(&env.agent);
    StartLinkedRootPathEventProvider::Arguments path;
    path.tagId = 1;
    path.prevAgentId = 0xAB;
    // Agent ids are logged in hex and tag ids in decimal, so 0xAB appears as 0x000000ab and -1 as
    // 0xffffffff.
    path.rootAgentId = -1;
    path.tickCount = 9;
    MethodExceptionEventProvider exception(&env.agent);
    MethodExceptionEventProvider::Arguments exit;
    exit.serialNo = 4;
    exit.tickCount = 5;
    exit.cpuTime = 6;
    EndPathEventProvider end(&env.agent);
    EndPathEventProvider::Arguments endArguments;
    endArguments.tagId = 7;
    endArguments.flags = 0x10;
    struct Row {
        const char* name;
        EventProvider& provider;
        const EventArguments& arguments;
        const char* line;
    } rows[] = {
        {"insertCustomLink", customLink, custom,
         "add InsertCustomLink event: subAgentId = 0x0000001a, tagId = 1, entryTagHopCount = 2, exitTagHopCount = -1, "
         "taggingSensorId = 3, tickCount = 8589934592, linkType = 5, customTag=0xabcdef, tagSize=3"},
        {"startLinkedRootPath", linked, path,
         "add StartLinkedRootPath event: subAgentId = 0xffffffff, tagId = 1, prevAgentId = 0x000000ab, prevTagId = 0, "
         "prevTagHopCount = 0, rootAgentId = 0xffffffff, rootTagId = 0, tickCount = 9, customTag=0x, tagSize=0"},
        {"methodException", exception, exit,
         "add MethodException event: subAgentId = 0xffffffff, serialNo = 4, tagHopCount = 0, tickCount = 5, cpuTime = 6"},
        {"endPath", end, endArguments,
         "add EndPath event: subAgentId = 0xffffffff, tagId = 7, skipped events = 0, flags = 0x00000010"},
    };
    for (const Row& row : rows) {
        // The returned bytes are ignored; what counts is the line the provider logs during the
        // write.
        env.emit(row.provider, row.arguments);
        EXPECT_TRUE(env.agent.capture().contains(row.line)) << row.name << "\n" << env.agent.capture().text();
    }
    env.agent.flags().debugEventsNative.set(false);
    EndPathEventProvider::Arguments quiet;
    // The captured text still holds the lines of the loop, including one for an end of path. The
    // tag id 99 occurs in none of them, so finding it would mean that this write was logged with
    // the flag off.
    quiet.tagId = 99;
    env.emit(end, quiet);
    EXPECT_FALSE(env.agent.capture().contains("tagId = 99"));
}

}  // namespace
