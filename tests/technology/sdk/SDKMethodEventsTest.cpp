// The kit's method events: the value records and the argument mask as tables, the log levels,
// and a root path through the 0x60300 table against the collector stand-in, checked byte for
// byte (tick counts and CPU times are taken from the decoded events).
// ctest-labels: threads
#include <gtest/gtest.h>

#include <qvnxi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/CapturedArgument.h"
#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/communication/event/EventProvider.h"
#include "platform/Thread.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "technology/sdk/NativeKitFixture.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKFunctionTable.h"
#include "technology/sdk/SDKMethodEvents.h"

namespace {

using agent::CapturedArgument;
using technology::sdk::SDKMethodEvents;
using testsupport::CollectorStandIn;
using namespace nativekit;
namespace ev = agent::communication::event;

// Checks how the kit turns native calls into collector events, first through the static
// conversions of SDKMethodEvents and then through the function table a kit client uses. A traced
// call takes a method id, draws a serial number, captures values under that serial, enters and
// exits; a serial drawn with 1 as last argument may start a root path, and the exit of that root
// call ends it. The event tests release the kit before they read the recorded stream, and compare
// it with the numbers the calls returned. The last tests run the same sequence on several threads,
// while flags change or while a registration is pending. This function supplies cleared value
// records for all of them.
NxiValue value(int32_t type) {
    NxiValue v;
    // Clears the whole record, including the union bytes a test does not set. Length and charset
    // stay 0 as well, which the conversion treats as not given.
    memset(&v, 0, sizeof(v));
    v.type = type;
    return v;
}

// Below 32 values the mask has one low bit per value, (1 << n) - 1, so 3 gives 7. From 32 on it
// stays at all ones, because shifting a 32-bit number by 32 is undefined. UINT64_MAX would show a
// count cut down to a narrower type.
TEST(SDKMethodEventsTest, ArgumentMaskSaturatesFrom32Values) {
    struct Case {
        const char* name;
        uint64_t count;
        uint32_t mask;
    } cases[] = {
        {"none", 0, 0},
        {"one", 1, 1},
        {"three", 3, 7},
        {"thirty-one", 31, 0x7FFFFFFF},
        {"thirty-two", 32, 0xFFFFFFFF},
        {"forty", 40, 0xFFFFFFFF},
        {"huge", UINT64_MAX, 0xFFFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(c.mask, SDKMethodEvents::argumentMask(c.count)) << c.name;
}

TEST(SDKMethodEventsTest, ValueRecordsBecomeCapturedValues) {
    const char* text = "abc";
    struct Case {
        const char* name;
        NxiValue record;
        int64_t type;
        int64_t value;
    };
    std::vector<Case> cases;
    // v is reused for every row. Each row starts from a freshly cleared record and is copied into
    // the table, so later changes do not reach earlier rows.
    NxiValue v = value(NXI_CAPTURE_BOOLEAN);
    v.value.boolean_value = 5;
    cases.push_back({"boolean 5 is true", v, CapturedArgument::TYPE_BOOLEAN, 1});
    v = value(NXI_CAPTURE_BOOLEAN);
    cases.push_back({"boolean 0 is false", v, CapturedArgument::TYPE_BOOLEAN, 0});
    v = value(NXI_CAPTURE_WCHAR);
    // 0xABCD has its top bit set, so the expected value also shows that the character is widened
    // without a sign.
    v.value.int32_value = 0x1234ABCD;  // only the low 16 bits are the character
    cases.push_back({"wide character is 16 bits", v, CapturedArgument::TYPE_WCHAR, 0xABCD});
    v = value(NXI_CAPTURE_INT16);
    // As 16 bits this is 0xFFFE. Widened to 64 bits it must stay -2 and not become 65534.
    v.value.int16_value = -2;
    cases.push_back({"int16 keeps its sign", v, CapturedArgument::TYPE_INT16, -2});
    v = value(NXI_CAPTURE_BYTE);
    v.value.byte_value = -1;
    cases.push_back({"byte keeps its sign", v, CapturedArgument::TYPE_BYTE, -1});
    v = value(NXI_CAPTURE_INT64);
    // Cut to 32 bits this would become 0x23456789.
    v.value.int64_value = INT64_C(0x123456789);
    cases.push_back({"int64 above 2^32", v, CapturedArgument::TYPE_INT64, INT64_C(0x123456789)});
    v = value(NXI_CAPTURE_FLOAT);
    // 1.5 has sign 0, exponent 127 and the top mantissa bit set: 0x3F800000 + 0x400000 =
    // 0x3FC00000. The number is not converted to an integer, which would give 1.
    v.value.float_value = 1.5f;
    cases.push_back({"float as its bit pattern", v, CapturedArgument::TYPE_FLOAT, 0x3FC00000});
    v = value(9);
    // The 77 must not leak through: a record of unknown type yields value 0 along with TYPE_NONE.
    v.value.int64_value = 77;
    cases.push_back({"unknown type is none", v, CapturedArgument::TYPE_NONE, 0});
    v = value(NXI_CAPTURE_STRING);
    v.value.string_value = text;
    // Only the address is carried, so the text has to stay alive for as long as the captured
    // argument is used.
    cases.push_back({"text keeps the pointer", v, CapturedArgument::TYPE_TEXT, reinterpret_cast<intptr_t>(text)});
    for (const Case& c : cases) {
        const CapturedArgument a = SDKMethodEvents::toCapturedArgument(c.record);
        EXPECT_EQ(c.type, a.type) << c.name;
        EXPECT_EQ(c.value, a.value) << c.name;
    }

    v = value(NXI_CAPTURE_STRING);
    v.value.string_value = text;
    // Shorter than "abc", so that a length measured from the text would give 3 and fail.
    v.length = 2;
    CapturedArgument a = SDKMethodEvents::toCapturedArgument(v);
    EXPECT_EQ(2, a.length);
    EXPECT_EQ(367, a.tag) << "character set 0 stands for 367";
    v.charset = NXI_CHARSET_UTF8;
    a = SDKMethodEvents::toCapturedArgument(v);
    EXPECT_EQ(NXI_CHARSET_UTF8, a.tag);
}

TEST(SDKMethodEventsTest, LogClampsTheLevelAndNeedsNoCollector) {
    Kit kit("127.0.0.1:1", "0");
    ASSERT_NE(nullptr, kit.table);
    // Levels outside the range are clamped, not dropped: 12 comes out as debug and -3 as finest.
    kit.table->log(kit.table->agent, "line at twelve", 12);
    kit.table->log(kit.table->agent, "line at minus three", -3);
    // A null message has no expected line; the call only has to return. The null agent below must
    // leave nothing in the log.
    kit.table->log(kit.table->agent, nullptr, 4);
    kit.table->log(nullptr, "never written", 4);
    kit.release();
    const std::string log = kit.logText();
    // Returns the part of the log line in front of the message, so a level name is looked for only
    // in that line's own prefix. A missing message gives an empty string, and the level check then
    // fails.
    auto lineOf = [&log](const std::string& message) {
        const size_t at = log.find(message);
        if (at == std::string::npos) return std::string();
        const size_t begin = log.rfind('\n', at);
        return log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
    };
    EXPECT_NE(std::string::npos, lineOf("line at twelve").find("debug")) << log;
    EXPECT_NE(std::string::npos, lineOf("line at minus three").find("finest")) << log;
    EXPECT_EQ(std::string::npos, log.find("never written"));
}

// A root path: StartRootPath, MethodEntry with three captured values, a nested call that takes
// a serial number without an event, MethodExit and EndPath, byte for byte; then a second path of
// the same method, whose types are not registered again.
TEST(SDKMethodEventsTest, RootPathReachesTheCollectorByteForByte) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    // The debug flag makes the kit write the capture lines that are searched near the end of this
    // test.
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10", {"debugChainletNXINative=true"});
    ASSERT_NE(nullptr, kit.table);
    NxiFunctionTable60300* t = kit.table;
    NxiAgentHandle a = t->agent;

    const int32_t id = t->get_method_id(a, "handle", "server.c", 42, "HTTP", 0);
    ASSERT_GT(id, 0);
    // The last argument says whether the call may start a root path. With 0 and no path running
    // there is nothing to attach to, so the call is skipped with -1.
    EXPECT_EQ(-1, t->get_serial_no(a, id, 0)) << "no path yet, none started";
    const int32_t serial = t->get_serial_no(a, id, 1);
    ASSERT_GT(serial, 0);
    // With a path running, the same argument starts nothing and only draws the next serial. This
    // serial is never entered, so it must leave no entry in the stream.
    EXPECT_EQ(serial + 1, t->get_serial_no(a, id, 1)) << "the path is started: no second root path";

    NxiValue number = value(NXI_CAPTURE_INT32);
    number.value.int32_value = 7;
    NxiValue text = value(NXI_CAPTURE_STRING);
    text.value.string_value = "abcdef";
    // Cuts "abcdef" to "abc", both in the event and in the log line.
    text.length = 3;
    NxiValue flag = value(NXI_CAPTURE_BOOLEAN);
    flag.value.boolean_value = 5;
    // Values are collected under the serial before the entry is sent, and the order of these calls
    // is their order in the event. A value captured after enter would come too late for it.
    t->capture(a, serial, &number);
    t->capture(a, serial, &text);
    t->capture(a, serial, &flag);
    t->capture(a, -1, &number);  // a skipped call captures nothing
    EXPECT_EQ(serial, t->enter(a, id, serial));
    EXPECT_EQ(-1, t->enter(a, id, -1));
    // The exit of the root call also ends the path, so one call yields both MethodExit and
    // EndPath. The serial is worthless afterwards, as the next line shows.
    t->exit(a, id, serial);
    EXPECT_EQ(-1, t->enter(a, id, serial)) << "the path has ended";
    // A second root path of the same method registers no types again; inside it an exception,
    // a log record and a nested call that ends with an exception; it ends at a test node.
    const int32_t second = t->get_serial_no(a, id, 1);
    ASSERT_GT(second, serial);
    t->capture(a, second, &number);
    EXPECT_EQ(second, t->enter(a, id, second));
    // Text, length and character set travel together: 4 cuts the message to "boom", and its UTF-8
    // set appears as tag 1209 while the ASCII class name carries 367.
    t->exception_throw_explicit(a, id, "boom and more", 4, NXI_CHARSET_UTF8, "Error", 5, NXI_CHARSET_ASCII);
    // The logger name is cut to 3 characters, "kit". The warning level arrives at the collector as
    // 5.
    t->custom_log_explicit(a, id, "logged", 6, NXI_CHARSET_ASCII, NXI_LOG_WARNING, "kit.logger", 3, NXI_CHARSET_ASCII);
    // Passing 0 works here, unlike at the start of the test, because the second path is already
    // running.
    const int32_t nested = t->get_serial_no(a, id, 0);
    EXPECT_EQ(nested, t->enter(a, id, nested));
    t->exit_exception(a, id, nested, "failed");
    t->exit_test_node(a, id, second, "first", "second", nullptr);
    // Read on the thread that made the calls, because StartRootPath carries that thread's id.
    const int32_t thread = platform::currentThreadId();
    // The stream is read only after the release, when the kit has no more events to send.
    kit.release();

    const Stream path = streamOf(standIn).only(
        {ev::EVENT_START_ROOT_PATH, ev::EVENT_METHOD_ENTRY, ev::EVENT_METHOD_EXIT, ev::EVENT_END_PATH});
    // Nine records: start, entry, exit and end of the first path, then start, two entries, one
    // exit and end of the second. The nested call ends with a MethodException, which this filter
    // leaves out.
    ASSERT_EQ(9u, path.records.size()) << standIn.record();
    const std::string& root = path.decoded[0];
    // Taken from the start event and reused in the expected entry and end, which ties the three
    // records to the same path.
    const int64_t tagId = numberOf(root, "tagId");
    // 016f is 367 in hexadecimal, the default character set, and the zero length behind it makes
    // an empty text.
    EXPECT_EQ(record(ev::EVENT_START_ROOT_PATH, u8(102) + i32(tagId) + i32(thread) + "016f" + i32(0) + "016f" + i32(0) +
                                                    i64(numberOf(root, "tickCount")) + i32(-1) + u8(0)),
              path.records[0])
        << root;
    const std::string& entry = path.decoded[1];
    // 07 is the mask for three values. They follow as type and content: 6 with 7, 17 with
    // character set, length 3 and "abc", and 1 with 1, the boolean 5 reduced to true. Had the
    // capture under serial -1 counted, the mask would be 0F.
    EXPECT_EQ(
        record(ev::EVENT_METHOD_ENTRY, i64(id) + i32(serial) + i64(numberOf(entry, "tickCount")) +
                                           i64(numberOf(entry, "cpuTime")) + "07" + u8(6) + i32(7) + u8(17) + "016f" +
                                           i32(3) + hexOf("abc") + u8(1) + u8(1) + i32(tagId) + i32(1) + i32(0)),
        path.records[1])
        << entry;
    const std::string& exit = path.decoded[2];
    EXPECT_EQ(record(ev::EVENT_METHOD_EXIT, i32(serial) + i64(numberOf(exit, "tickCount")) +
                                                i64(numberOf(exit, "cpuTime")) + u8(0) + i32(2) + i32(0)),
              path.records[2])
        << exit;
    EXPECT_EQ(record(ev::EVENT_END_PATH, i32(tagId) + i32(0) + i32(0)), path.records[3]) << path.decoded[3];

    // The second path: its exit carries the test node.
    EXPECT_EQ(ev::EVENT_START_ROOT_PATH, numberOf(path.decoded[4], "type"));
    // Index 7 is the root call's exit: 4 to 6 are the second start, its entry and the nested
    // entry.
    const std::string& testNode = path.decoded[7];
    EXPECT_EQ(ev::EVENT_METHOD_EXIT, numberOf(testNode, "type")) << testNode;
    EXPECT_EQ("[22]", CollectorStandIn::field(testNode, "attachmentKinds")) << testNode;
    EXPECT_EQ(ev::EVENT_END_PATH, numberOf(path.decoded[8], "type"));
    const Stream inside = streamOf(standIn).only({ev::EVENT_EXCEPTION, ev::EVENT_LOG, ev::EVENT_METHOD_EXCEPTION});
    ASSERT_EQ(3u, inside.decoded.size()) << standIn.record();
    EXPECT_EQ("{\"tag\": 1209, \"text\": \"boom\"}", CollectorStandIn::field(inside.decoded[0], "message"));
    EXPECT_EQ("{\"tag\": 367, \"text\": \"Error\"}", CollectorStandIn::field(inside.decoded[0], "className"));
    EXPECT_EQ("{\"tag\": 367, \"text\": \"kit\"}", CollectorStandIn::field(inside.decoded[1], "loggerName"));
    EXPECT_EQ("5", CollectorStandIn::field(inside.decoded[1], "level"));
    EXPECT_EQ("{\"type\": 17, \"tag\": 367, \"text\": \"failed\"}",
              CollectorStandIn::field(inside.decoded[2], "result"));
    for (const std::string& e : inside.decoded) EXPECT_EQ("", CollectorStandIn::field(e, "warnings")) << e;

    // The capture line shows a text of explicit length no further than that length.
    EXPECT_NE(std::string::npos, kit.logText().find("arg.type=string, value=\"abc\"")) << kit.logText();

    // The first entry and exit registered the argument and return types, once.
    const std::vector<std::string> arguments = standIn.frames("request");
    std::vector<std::string> registrations;
    for (const std::string& r : arguments) {
        const std::string kind = CollectorStandIn::field(r, "request");
        if (kind == "29" || kind == "30")
            registrations.push_back(kind + ":" + CollectorStandIn::field(r, kind == "29" ? "types" : "type"));
    }
    // The first entry fixes the method's argument types as integer, text and boolean. The second
    // path enters with one value and the nested call with none, yet neither registers anything
    // again.
    EXPECT_EQ((std::vector<std::string>{"29:[6, 17, 1]", "30:0"}), registrations) << standIn.record();
}

// Threads tracing at the same time each keep their own path: every path has its own tag id,
// and its entry, exit and end carry it.
// A captured text holding a connection text reaches the collector and the capture debug line
// with its password masked, the rest as it came.
TEST(SDKMethodEventsTest, ACapturedSecretReachesTheCollectorAndTheLogMasked) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10", {"debugChainletNXINative=true"});
    ASSERT_NE(nullptr, kit.table);
    NxiFunctionTable60300* t = kit.table;
    const int32_t id = t->get_method_id(t->agent, "connect", "db.c", 7, "DB", 0);
    const int32_t serial = t->get_serial_no(t->agent, id, 1);
    ASSERT_GT(serial, 0);
    NxiValue text = value(NXI_CAPTURE_STRING);
    const char* captured = "jdbc:postgresql://db/shop?user=app&password=KSECRET1&ssl=true";
    text.value.string_value = captured;
    // The explicit length covers the whole text. Masking shortens it, so the length sent has to
    // follow the masked text and not this number.
    text.length = static_cast<int32_t>(std::strlen(captured));
    t->capture(t->agent, serial, &text);
    t->enter(t->agent, id, serial);
    t->exit(t->agent, id, serial);
    kit.release();

    const Stream stream = streamOf(standIn).only({ev::EVENT_METHOD_ENTRY});
    ASSERT_EQ(1u, stream.decoded.size()) << standIn.record();
    // Masking replaces the password's value up to the next ampersand; the user before it and the
    // ssl option behind it stay.
    EXPECT_NE(std::string::npos,
              stream.decoded[0].find("\"text\": \"jdbc:postgresql://db/shop?user=app&password=***&ssl=true\""))
        << stream.decoded[0];
    // Searches the whole record and not only the entry event, so the password may not turn up in
    // any other frame either.
    EXPECT_EQ(std::string::npos, standIn.record().find("KSECRET1")) << standIn.record();
    EXPECT_NE(std::string::npos, kit.logText().find("password=***&ssl=true")) << kit.logText();
    EXPECT_EQ(std::string::npos, kit.logText().find("KSECRET1")) << kit.logText();
}

// Four threads run 25 root paths each through one table and one method id. The current path must
// therefore belong to the thread: if it were shared, a thread would find a path already running
// and start none of its own.
TEST(SDKMethodEventsTest, ConcurrentThreadsKeepTheirPathsApart) {
    constexpr int THREADS = 4;
    constexpr int PATHS = 25;
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10");
    ASSERT_NE(nullptr, kit.table);
    NxiFunctionTable60300* t = kit.table;
    const int32_t id = t->get_method_id(t->agent, "work", "worker.c", 1, "JOB", 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([t, id] {
            for (int p = 0; p < PATHS; ++p) {
                const int32_t serial = t->get_serial_no(t->agent, id, 1);
                NxiValue v = value(NXI_CAPTURE_INT32);
                v.value.int32_value = p;
                t->capture(t->agent, serial, &v);
                t->enter(t->agent, id, serial);
                t->exit(t->agent, id, serial);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    kit.release();

    const Stream stream = streamOf(standIn).only(
        {ev::EVENT_START_ROOT_PATH, ev::EVENT_METHOD_ENTRY, ev::EVENT_METHOD_EXIT, ev::EVENT_END_PATH});
    // Each path yields a start, an entry, an exit and an end: 4 * 4 * 25 = 400 events.
    ASSERT_EQ(static_cast<size_t>(4 * THREADS * PATHS), stream.decoded.size());
    std::set<int64_t> started;
    std::set<int64_t> ended;
    std::set<int64_t> serials;
    for (const std::string& e : stream.decoded) {
        const int64_t type = numberOf(e, "type");
        if (type == ev::EVENT_START_ROOT_PATH) started.insert(numberOf(e, "tagId"));
        if (type == ev::EVENT_END_PATH) ended.insert(numberOf(e, "tagId"));
        if (type == ev::EVENT_METHOD_ENTRY) {
            serials.insert(numberOf(e, "serialNo"));
            EXPECT_EQ("1", CollectorStandIn::field(e, "tagHopCount")) << e;
            // The threads' events interleave in the stream, but within a path the start must come
            // first. The loop checks this by looking up the tag id among the starts seen so far.
            EXPECT_EQ(1u, started.count(numberOf(e, "tagId"))) << "entry before its path started: " << e;
        }
    }
    EXPECT_EQ(static_cast<size_t>(THREADS * PATHS), started.size()) << "tag ids are not unique";
    // Every path that started has ended, and no end names an unknown path.
    EXPECT_EQ(started, ended);
    EXPECT_EQ(static_cast<size_t>(THREADS * PATHS), serials.size()) << "serial numbers are not unique";
}

// The kit reads its activity and debug flags from a snapshot; threads that are already running
// must see every change of them, in either direction.
TEST(SDKMethodEventsTest, RunningThreadsFollowActivityAndDebugFlagChanges) {
    constexpr int THREADS = 3;
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10");
    ASSERT_NE(nullptr, kit.table);
    NxiFunctionTable60300* t = kit.table;
    // The handle in the table leads to the agent behind it, which gives the test access to
    // switches that a kit client does not have.
    technology::sdk::SDKAgent* agent = technology::sdk::SDKFunctionTable::agentOf(t->agent);
    ASSERT_NE(nullptr, agent->getController());
    agent::AgentParameters& parameters = agent->getController()->getAgentParameters();
    agent::DebugFlags* flags = agent->getSDKConfiguration()->getDebugFlags();
    const int32_t id = t->get_method_id(t->agent, "follow", "follow.c", 1, "JOB", 0);

    // Per thread: 1 while its last get_serial_no found the agent active, 0 while it did not.
    std::array<std::atomic<int>, THREADS> active{};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // Neither of the two states, so the first wait for 1 succeeds only after each thread has
        // completed a round of its own.
        active[i].store(-1);
        threads.emplace_back([t, id, i, &active, &stop] {
            while (!stop.load()) {
                // -1 only while inactive (-2: the path's start found no buffer, still active).
                const int32_t serial = t->get_serial_no(t->agent, id, 1);
                // While the agent is inactive the serial is -1. enter and exit take it and do
                // nothing, so the loop needs no branch.
                t->enter(t->agent, id, serial);
                t->exit(t->agent, id, serial);
                active[i].store(serial != -1 ? 1 : 0);
                // Paced, so that the stand-in keeps up with the records.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Polls until all threads report the state at the same time. One thread stuck on an old
    // snapshot is enough to make it fail.
    auto allThreads = [&active](int state) {
        return testsupport::eventually([&] {
            for (const std::atomic<int>& a : active) {
                if (a.load() != state) return false;
            }
            return true;
        });
    };
    // From the first thread on, this test uses EXPECT and not ASSERT. An early return would
    // destroy joinable threads, which ends the whole process.
    EXPECT_TRUE(allThreads(1));

    struct Switch {
        const char* name;
        std::function<void(bool)> set;
    };
    const Switch switches[] = {
        {"the collector's capture flag", [&](bool on) { parameters.capture.store(on); }},
        {"the sensor-capturing byte", [&](bool on) { agent->setSensorCapturing(on); }},
    };
    // Each switch goes off and on again before the next one is tried, because either of them alone
    // makes the agent inactive.
    for (const Switch& change : switches) {
        change.set(false);
        EXPECT_TRUE(allThreads(0)) << change.name << " off: a thread still finds the agent active";
        change.set(true);
        EXPECT_TRUE(allThreads(1)) << change.name << " on: a thread still finds the agent inactive";
    }

    const std::string line = "nxi.enter: method_id=" + std::to_string(id);
    // Must hold before the flag is set; otherwise an older line would satisfy the wait below
    // without the threads having seen the change.
    EXPECT_EQ(std::string::npos, kit.logText().find(line));
    flags->debugChainletNXINative.set(true);
    EXPECT_TRUE(testsupport::eventually([&] { return kit.logText().find(line) != std::string::npos; }))
        << "debugChainletNXINative set while the threads run writes no chainlet line";
    flags->debugChainletNXINative.set(false);
    // The event writers' own trace flag, read through the agent's snapshot as well.
    const std::string trace = "add MethodEntry event: subAgentId = 0xffffffff";
    EXPECT_EQ(std::string::npos, kit.logText().find(trace));
    flags->debugEventsNative.set(true);
    EXPECT_TRUE(testsupport::eventually([&] { return kit.logText().find(trace) != std::string::npos; }))
        << "debugEventsNative set while the threads run writes no event trace";
    flags->debugEventsNative.set(false);

    // Must come before the joins, since the loops end on nothing else. The threads also refer to
    // active and stop, which are locals of this test.
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

namespace {

// get_method_id waits for the collector's answer to a new method while it holds the
// transformation lock; the events of methods already known must not wait with it.
TEST(SDKMethodEventsTest, KnownMethodsDoNotWaitForALateRegistrationAnswer) {
    constexpr double DELAY_SECONDS = 3;
    constexpr int PATHS = 200;
    // Delays by order of request: the first method registration is answered at once, the second
    // after 3 seconds. "known" must therefore be registered before "late".
    CollectorStandIn standIn(R"({"channels": {"101": {"answerDelays": {"24": [0, 3]}}}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10");
    ASSERT_NE(nullptr, kit.table);
    NxiFunctionTable60300* t = kit.table;
    const int32_t known = t->get_method_id(t->agent, "known", "kit.c", 1, "JOB", 0);
    ASSERT_EQ(1, known);
    // The first path registers the method's argument and return types.
    const int32_t first = t->get_serial_no(t->agent, known, 1);
    t->enter(t->agent, known, first);
    t->exit(t->agent, known, first);

    std::atomic<bool> registered{false};
    // A plain integer is enough: the thread writes it once and the test reads it only after the
    // join.
    int32_t late = 0;
    std::thread registering([&] {
        late = t->get_method_id(t->agent, "late", "kit.c", 2, "JOB", 0);
        registered = true;
    });
    // The stand-in records the request before it sleeps on its answer.
    for (int i = 0; i < 500 && standIn.record().find("answerDelay") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(std::string::npos, standIn.record().find("answerDelay"));

    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < PATHS; ++p) {
        const int32_t serial = t->get_serial_no(t->agent, known, 1);
        ASSERT_GT(serial, 0);
        EXPECT_EQ(serial, t->enter(t->agent, known, serial));
        t->exit(t->agent, known, serial);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Shows that the registration was still open after the last path. Without this, a fast loop
    // would prove nothing about waiting.
    EXPECT_FALSE(registered.load()) << "the registration was answered before the paths ended";
    // Half the delay, 1.5 seconds for 200 paths, leaves room for a slow machine and still lies
    // well below one full wait.
    EXPECT_LT(seconds, DELAY_SECONDS / 2) << "the paths waited for the registration's answer";
    registering.join();
    EXPECT_EQ(2, late);
    kit.release();

    const Stream stream = streamOf(standIn).only({ev::EVENT_METHOD_ENTRY, ev::EVENT_METHOD_EXIT});
    // One entry and one exit for each of the 200 measured paths and the first one: 2 * 201 = 402.
    EXPECT_EQ(static_cast<size_t>(2 * (PATHS + 1)), stream.decoded.size());
}

}  // namespace
