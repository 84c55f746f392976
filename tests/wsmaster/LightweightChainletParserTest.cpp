// ctest-labels: threads
// A sub-agent's event block (report record 4, made with the report writer) read back into the
// master's visitor and replayed: every event type reaches the collector stand-in field by field;
// attachment texts are repaired inside their bounds and a layout that leaves its attachment
// refuses the block; connection-pool ids are renumbered per sub-agent up to the map's limit;
// autosensor frames become master method ids; the statistics follow the debug flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/agent/ClassicTestAgent.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/AprPool.h"
#include "util/ConnectionError.h"
#include "util/Properties.h"
#include "wsmaster/LightweightChainletParser.h"
#include "wsmaster/MasterScene.h"
#include "wsmaster/WebserverAgentListener.h"
#include "wsmaster/WebserverAttachments.h"
#include "wsmaster/WebserverEventSender.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

namespace {

using namespace masterscene;
namespace ev = agent::communication::event;
using agent::communication::ByteBuffer;
using agent::wsmaster::LightweightChainletParser;
using agent::wsmaster::LightweightChainletStats;
using agent::wsmaster::WebserverEventSenderRequestVisitorImpl;
using technology::ws::ReportProtocol;

const char* const SEGMENT = "/srv/qv/conf/quorVanelWebServerSharedMemory";
constexpr uint64_t SLAVE = 0x0000000A00C0FFEEULL;
constexpr uint64_t UNKNOWN_SLAVE = 0x0000000A0BADBEEFULL;

// What the sub-agent writes into its block, in the report protocol's byte order.
class EventWriter {
public:
    explicit EventWriter(ByteBuffer& buffer) : buffer_(buffer) {}
    EventWriter& event(int32_t type, uint64_t slaveId = SLAVE) { return i32(type).i64(static_cast<int64_t>(slaveId)); }
    EventWriter& u8(uint8_t value) {
        buffer_.put(value);
        return *this;
    }
    EventWriter& i16(int16_t value) {
        buffer_.putShort(value);
        return *this;
    }
    EventWriter& i32(int32_t value) {
        buffer_.putInt(value);
        return *this;
    }
    EventWriter& i64(int64_t value) {
        buffer_.putLong(value);
        return *this;
    }
    EventWriter& bytes(const std::string& raw) {
        if (!raw.empty()) buffer_.put(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()));
        return *this;
    }
    // Marker 1209, length, bytes.
    EventWriter& text(const std::string& value) {
        return i16(1209).i32(static_cast<int32_t>(value.size())).bytes(value);
    }
    EventWriter& noAttachments() { return i32(0); }
    EventWriter& attachment(int32_t type, const std::string& payload) {
        return i32(type).i32(static_cast<int32_t>(payload.size())).bytes(payload);
    }

private:
    ByteBuffer& buffer_;
};

// Attachment payloads built the same way.
struct Bytes {
    std::string out;
    Bytes& u8(uint8_t value) {
        out.push_back(static_cast<char>(value));
        return *this;
    }
    Bytes& i32(int32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(static_cast<uint32_t>(value) >> shift));
        return *this;
    }
    Bytes& zeros(size_t n) {
        out.append(n, '\0');
        return *this;
    }
    Bytes& marker() {
        out.push_back(static_cast<char>(1209 >> 8));
        out.push_back(static_cast<char>(1209 & 0xFF));
        return *this;
    }
    Bytes& text(const std::string& value) { return marker().i32(static_cast<int32_t>(value.size())).raw(value); }
    Bytes& raw(const std::string& value) {
        out += value;
        return *this;
    }
};

class CaptureSink : public technology::ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        sent.assign(bytes, bytes + size);
        return true;
    }
    std::vector<uint8_t> sent;
};

// The master's sender, which also keeps what the parser handed it.
class RecordingSender : public agent::wsmaster::WebserverEventSender {
public:
    using WebserverEventSender::WebserverEventSender;
    bool sendTyped(int32_t type, ev::EventProvider* provider, const ev::EventArguments& record) override {
        // A full event buffer, played for one tag id's path start: refused and counted.
        if (type == ev::EVENT_START_ROOT_PATH && refusedStart.load() != -1 &&
            static_cast<const ev::StartRootPathArguments&>(record).tagId == refusedStart.load()) {
            refusedStart.store(-1);
            countDiscardedEvent(type);
            return false;
        }
        if (type == ev::EVENT_METHOD_ENTRY) {
            const auto& arguments = static_cast<const ev::MethodEntryArguments&>(record);
            std::lock_guard<std::mutex> guard(mutex);
            entryAttachments.clear();
            for (uint64_t i = 0; arguments.attachments != nullptr && i < arguments.attachments->size(); ++i) {
                auto* attachment = dynamic_cast<agent::wsmaster::IdentityAttachment*>(arguments.attachments->get(i));
                if (attachment == nullptr) continue;
                const std::vector<uint8_t>& b = attachment->getBytes();
                entryAttachments.emplace_back(attachment->getType(), std::string(b.begin(), b.end()));
            }
        } else if (type == ev::EVENT_METHOD_ID) {
            const auto& arguments = static_cast<const ev::MethodIdArguments&>(record);
            std::lock_guard<std::mutex> guard(mutex);
            announced.push_back(std::to_string(arguments.methodId) + " " + arguments.className + " " +
                                arguments.methodName);
        } else if (type == ev::EVENT_SAMPLING) {
            const auto& arguments = static_cast<const ev::SamplingArguments&>(record);
            std::lock_guard<std::mutex> guard(mutex);
            samples.emplace_back(arguments.methodIndices, arguments.methodIndices + arguments.count);
        }
        return WebserverEventSender::sendTyped(type, provider, record);
    }
    std::atomic<int32_t> refusedStart{-1};
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> entryAttachments;
    std::vector<std::string> announced;
    std::vector<std::vector<int32_t>> samples;
};

// The raw JSON of key among the top-level fields of line ("" when absent).
std::string topField(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            if (depth == 1 && line.compare(i, marker.size(), marker) == 0) {
                return CollectorStandIn::field(line.substr(i), key);
            }
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return "";
}

std::string utf8Text(const char* text) { return std::string("{\"tag\": 1209, \"text\": \"") + text + "\"}"; }

// One started master for the suite, one registered sub-agent, one visitor as the report thread's.
class ChainletReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scene = new Scene();
        scene->agent->senderFactory = [](Master& master) {
            sender = new RecordingSender(&master, master.getConfiguration());
            return sender;
        };
        scene->agent->run();
        visitor = new WebserverEventSenderRequestVisitorImpl(scene->agent.get());
    }
    static void TearDownTestSuite() {
        delete visitor;
        visitor = nullptr;
        delete scene;
        scene = nullptr;
        sender = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(scene->agent->isStarted()) << scene->agent->logText();
        setWebserverFlags(0);
        scene->configuration.setAutosensorRevision(-1);
        subAgentId = registered();
    }
    void TearDown() override { setWebserverFlags(0); }

    static int32_t registered() {
        Master& master = *scene->agent;
        int32_t id = master.getSubAgentRegistry().lookup(SLAVE);
        if (id == -1) {
            util::Properties none(nullptr, false);
            id = master.registerSubAgent(SLAVE, SEGMENT, none);
        }
        return id;
    }

    // Writes one block with the sub-agent's writer and has the master read it; the reader's
    // refusal propagates.
    static void sendBlock(const std::function<void(EventWriter&)>& write) { sendBlockTo(*visitor, write); }
    static void sendBlockTo(WebserverEventSenderRequestVisitorImpl& target,
                            const std::function<void(EventWriter&)>& write) {
        CaptureSink sink;
        ReportProtocol writer(nullptr, &sink);
        ByteBuffer* block = writer.beginEventBlock();
        EventWriter events(*block);
        write(events);
        writer.endEventBlock();
        ASSERT_FALSE(sink.sent.empty());
        ReportProtocol reader(nullptr, nullptr);
        std::memcpy(reader.getStorage(), sink.sent.data(), sink.sent.size());
        reader.prepareParse(static_cast<uint32_t>(sink.sent.size()));
        uint32_t remaining = 0;
        reader.parse(&target, &remaining);
        EXPECT_EQ(0u, remaining);
    }

    static std::vector<std::string> eventsWhere(const std::string& name, const std::string& key,
                                                const std::string& value) {
        std::vector<std::string> found;
        for (const std::string& line : scene->standIn->frames("event", name)) {
            if (topField(line, key) == value) found.push_back(line);
        }
        return found;
    }
    // The one event of that name whose key holds value, waited for with a bound of 30 s.
    static std::string waitForEvent(const std::string& name, const std::string& key, const std::string& value) {
        scene->standIn->waitFor(30, [&](const CollectorStandIn&) { return !eventsWhere(name, key, value).empty(); });
        const std::vector<std::string> found = eventsWhere(name, key, value);
        return found.empty() ? std::string() : found.front();
    }

    static Scene* scene;
    static RecordingSender* sender;
    static WebserverEventSenderRequestVisitorImpl* visitor;
    int32_t subAgentId = -1;
};
Scene* ChainletReplay::scene = nullptr;
RecordingSender* ChainletReplay::sender = nullptr;
WebserverEventSenderRequestVisitorImpl* ChainletReplay::visitor = nullptr;

// --- every event type at the collector --------------------------------------------------------------

struct EventCase {
    const char* name;
    std::function<void(EventWriter&)> write;
    const char* event;
    // The field that tells this case's event from the others'.
    const char* key;
    const char* value;
    std::vector<std::pair<const char*, std::string>> fields;
};

void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

const Bytes threeTexts = Bytes().text("plain").text("bad\xff").text("\xc3\xa9t\xc3\xa9");

const EventCase EVENT_CASES[] = {
    {"MethodEntryById",
     [](EventWriter& w) {
         w.event(4).i32(9).i32(301).i32(5001);
         w.i32(1).attachment(5, threeTexts.out);
         w.i32(2).u8(6).i32(42).u8(17).i16(1209).i32(3).bytes("h\xffi");
         w.i64(1111).i64(2222).i32(7);
     },
     "MethodEntry",
     "tagId",
     "5001",
     {{"methodId", "9"},
      {"serialNo", "301"},
      {"tickCount", "1111"},
      {"cpuTime", "2222"},
      {"tagHopCount", "7"},
      {"argumentsBitSet", "3"},
      {"arguments", "[{\"type\": 6, \"value\": 42}, {\"type\": 17, \"tag\": 1209, \"text\": \"h?i\"}]"},
      {"attachmentKinds", "[5]"},
      // The invalid text repaired in place, the valid UTF-8 one kept.
      {"attachments", "\"04b900000005706c61696e04b9000000046261643f04b900000005c3a974c3a9\""}}},
    // An owned-text kind goes as a text; a kind without value bytes as it is, unless its low
    // bits name a valued kind.
    {"MethodEntryArgumentKinds",
     [](EventWriter& w) {
         w.event(4).i32(10).i32(310).i32(5016).noAttachments();
         w.i32(3).u8(128).i16(1209).i32(2).bytes("ok").u8(9).u8(0x86).i64(1).i64(2).i32(3);
     },
     "MethodEntry",
     "tagId",
     "5016",
     {{"methodId", "10"},
      {"argumentsBitSet", "7"},
      {"arguments", "[{\"type\": 17, \"tag\": 1209, \"text\": \"ok\"}, {\"type\": 9}, {\"type\": 0}]"}}},
    {"MethodExit",
     [](EventWriter& w) { w.event(2).i32(302).i32(5002).noAttachments().u8(7).i64(99).i64(3333).i64(4444).i32(8); },
     "MethodExit",
     "serialNo",
     "302",
     {{"result", "{\"type\": 7, \"value\": 99}"}, {"tickCount", "3333"}, {"cpuTime", "4444"}, {"tagHopCount", "8"}}},
    {"MethodException",
     [](EventWriter& w) { w.event(3).i32(303).i32(5003).noAttachments().text("boom\xfe").i64(5555).i64(6666).i32(9); },
     "MethodException",
     "serialNo",
     "303",
     {{"result", "{\"type\": 17, \"tag\": 1209, \"text\": \"boom?\"}"},
      {"tickCount", "5555"},
      {"cpuTime", "6666"},
      {"tagHopCount", "9"}}},
    {"Log",
     [](EventWriter& w) { w.event(20).i32(304).i32(5004).i32(3).text("msg\x80").text("logger").i64(7777).i32(10); },
     "Log",
     "tagId",
     "5004",
     {{"methodId", "304"},
      {"level", "3"},
      {"message", utf8Text("msg?")},
      {"loggerName", utf8Text("logger")},
      {"tickCount", "7777"},
      {"serialNo", "10"}}},
    {"Exception",
     [](EventWriter& w) {
         w.event(27).i32(305).i32(5005).text("Oops\xff").text("MyClass").i32(1);
         w.text("f1").text("f\xff").text("f3").i32(12).i64(8888).i32(11);
     },
     "Exception",
     "tagId",
     "5005",
     {{"methodId", "305"},
      {"message", utf8Text("Oops?")},
      {"className", utf8Text("MyClass")},
      {"frames",
       "[{\"texts\": [" + utf8Text("f1") + ", " + utf8Text("f?") + ", " + utf8Text("f3") + "], \"number\": 12}]"},
      {"tickCount", "8888"},
      {"tagHopCount", "11"}}},
    {"ExceptionWithErrorType",
     [](EventWriter& w) { w.event(28).i32(306).i32(5006).text("E").text("C").i32(0).i64(8889).i32(12).i32(4); },
     "ExceptionWithErrorType",
     "tagId",
     "5006",
     {{"methodId", "306"}, {"frames", "[]"}, {"tagHopCount", "12"}, {"errorType", "4"}}},
    {"InsertLink",
     [](EventWriter& w) { w.event(36).i32(5007).u8(100).i64(9999).i32(2); },
     "InsertLink",
     "tagId",
     "5007",
     {{"entryTagHopCount", "2"}, {"exitTagHopCount", "-1"}, {"taggingSensorId", "100"}, {"tickCount", "9999"}}},
    {"InsertAsyncLink",
     [](EventWriter& w) { w.event(37).i32(5008).u8(101).i64(9998).i32(3); },
     "InsertAsyncLink",
     "tagId",
     "5008",
     {{"entryTagHopCount", "3"}, {"taggingSensorId", "101"}, {"tickCount", "9998"}}},
    {"StartRootPathShort",
     [](EventWriter& w) { w.event(38).i32(5009).i32(12).text("name").text("info").u8(3).i64(1234).i32(-1); },
     "StartRootPath",
     "tagId",
     "5009",
     {{"value", "12"},
      {"text", utf8Text("name")},
      {"tagInfo", utf8Text("info")},
      {"kind", "3"},
      {"tickCount", "1234"},
      {"cross", "[-1]"}}},
    {"StartRootPathCrossed",
     [](EventWriter& w) {
         w.event(38).i32(5010).i32(13).text("n").text("i").u8(4).i64(1235).i32(5).i32(6).i32(7).i32(8);
     },
     "StartRootPath",
     "tagId",
     "5010",
     {{"value", "13"}, {"cross", "[5, 6, 7, 8]"}}},
    {"StartPath",
     [](EventWriter& w) {
         w.event(39).i32(5011).i32(21).i32(22).i32(23).i32(24).i32(25).u8(4).i32(26).text("sp").i64(4321);
     },
     "StartPath",
     "tagId",
     "5011",
     {{"prevAgentId", "21"},
      {"prevTagId", "22"},
      {"prevTagHopCount", "23"},
      {"rootAgentId", "24"},
      {"rootTagId", "25"},
      {"originCode", "4"},
      {"threadId", "26"},
      {"text", utf8Text("sp")},
      {"tickCount", "4321"},
      {"customTag", "\"\""}}},
    {"StartLinkedRootPath",
     [](EventWriter& w) {
         w.event(42).i32(5012).i32(31).i32(32).i32(33).i32(34).i32(35).u8(5).i32(36).text("lr").i64(4322);
     },
     "StartLinkedRootPath",
     "tagId",
     "5012",
     {{"prevAgentId", "31"}, {"rootTagId", "35"}, {"threadId", "36"}, {"text", utf8Text("lr")}, {"tickCount", "4322"}}},
    {"EndPath",
     [](EventWriter& w) { w.event(40).i32(5013); },
     "EndPath",
     "tagId",
     "5013",
     {{"skippedEvents", "0"}, {"flags", "0"}}},
    {"CompilationTime",
     [](EventWriter& w) {
         w.event(83).i32(5015).i64(1).i64(2).i64(3).text(
             "c\xff"
             "c");
     },
     "CompilationTime",
     "value",
     "5015",
     {{"longs", "[1, 2, 3]"}, {"text", utf8Text("c?c")}}},
};

class EventTypes : public ChainletReplay, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventTypes, ReplayReachesTheCollectorFieldByField) {
    const EventCase& c = GetParam();
    sendBlock(c.write);
    const std::string line = waitForEvent(c.event, c.key, c.value);
    ASSERT_FALSE(line.empty()) << c.event << " " << c.key << "=" << c.value;
    EXPECT_EQ(std::to_string(subAgentId), topField(line, "subAgentId")) << line;
    for (const auto& expected : c.fields) EXPECT_EQ(expected.second, topField(line, expected.first)) << line;
}

INSTANTIATE_TEST_SUITE_P(Block, EventTypes, ::testing::ValuesIn(EVENT_CASES),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// A sub-agent's blocks over loopback UDP, through the listener, its queue and the visitor: a
// good block replays, a block with an attachment that overruns itself is dropped and counted.
TEST_F(ChainletReplay, BlocksOverLoopbackThroughTheListener) {
    agent::wsmaster::WebserverAgentListener listener(2000, 50000, scene->agent->getLog(), 0, nullptr, "");
    util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "ChainletReplayTest");
    technology::ws::UdpReportSink sink(memory, nullptr, listener.getPort());
    auto send = [&sink](const std::function<void(EventWriter&)>& write) {
        ReportProtocol writer(nullptr, &sink);
        EventWriter events(*writer.beginEventBlock());
        write(events);
        writer.endEventBlock();
    };
    const std::string overrun = Bytes().text("a").marker().i32(100).raw("b").out;
    send([&overrun](EventWriter& w) {
        w.event(36).i32(6401).u8(1).i64(1).i32(1);
        w.event(4).i32(3).i32(641).i32(6401).i32(1).attachment(5, overrun).i32(0).i64(1).i64(1).i32(1);
    });
    send([](EventWriter& w) {
        w.event(39).i32(6402).i32(1).i32(2).i32(3).i32(4).i32(5).u8(6).i32(7).text("udp").i64(8);
        w.event(4).i32(3).i32(642).i32(6402).i32(1).attachment(5, Bytes().text("x\xff").text("").text("").out);
        w.i32(0).i64(9).i64(10).i32(1);
        w.event(40).i32(6402);
    });
    ASSERT_TRUE(testsupport::waitUntil(30, [&] {
        listener.receive();
        while (listener.getQueueSize() > 0) listener.processNextReport(*visitor);
        return !eventsWhere("EndPath", "tagId", "6402").empty();
    })) << scene->agent->logText();
    EXPECT_EQ(1u, listener.getMalformedCount());
    // The link before the bad attachment went out; the entry with it did not.
    EXPECT_FALSE(eventsWhere("InsertLink", "tagId", "6401").empty());
    EXPECT_TRUE(eventsWhere("MethodEntry", "serialNo", "641").empty());
    const std::vector<std::string> entries = eventsWhere("MethodEntry", "serialNo", "642");
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("6402", topField(entries[0], "tagId"));
    EXPECT_EQ("\"04b900000002783f04b90000000004b900000000\"", topField(entries[0], "attachments"));
    EXPECT_EQ(1u, eventsWhere("StartPath", "tagId", "6402").size());
    EXPECT_NE(std::string::npos, scene->agent->logText().find("Ignoring malformed data retrieved over UDP"));
}

// A block of several events goes out in order, and an end path releases the tag's chainlet.
TEST_F(ChainletReplay, APathReplaysInOrderAndItsChainletGoesAtTheEnd) {
    const uint32_t before = scene->agent->getChainletCount();
    sendBlock([](EventWriter& w) {
        w.event(38).i32(6001).i32(1).text("root").text("").u8(0).i64(100).i32(-1);
        w.event(4).i32(2).i32(61).i32(6001).noAttachments().i32(0).i64(101).i64(0).i32(1);
        w.event(2).i32(61).i32(6001).noAttachments().u8(0).i64(102).i64(0).i32(2);
    });
    EXPECT_EQ(before + 1, scene->agent->getChainletCount());
    sendBlock([](EventWriter& w) { w.event(40).i32(6001); });
    EXPECT_EQ(before, scene->agent->getChainletCount());
    ASSERT_FALSE(waitForEvent("EndPath", "tagId", "6001").empty());
    std::vector<std::string> order;
    for (const std::string& line : scene->standIn->frames("event")) {
        const std::string name = CollectorStandIn::text(topField(line, "event"));
        if ((topField(line, "tagId") == "6001" || topField(line, "serialNo") == "61") && name != "Ping") {
            order.push_back(name);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"StartRootPath", "MethodEntry", "MethodExit", "EndPath"}), order);
}

// One block with two paths interleaved, one tag id used again after its path ended: each path
// replays whole into a chainlet of its own, and every chainlet goes at its path's end.
TEST_F(ChainletReplay, OneBlockReplaysInterleavedPathsAndATagIdUsedAgain) {
    const uint32_t before = scene->agent->getChainletCount();
    sendBlock([](EventWriter& w) {
        w.event(38).i32(6201).i32(1).text("root").text("").u8(0).i64(100).i32(-1);
        w.event(4).i32(2).i32(81).i32(6201).noAttachments().i32(0).i64(101).i64(0).i32(1);
        w.event(38).i32(6202).i32(1).text("root").text("").u8(0).i64(100).i32(-1);
        w.event(4).i32(2).i32(91).i32(6202).noAttachments().i32(0).i64(101).i64(0).i32(1);
        w.event(2).i32(81).i32(6201).noAttachments().u8(0).i64(102).i64(0).i32(2);
        w.event(40).i32(6201);
        w.event(38).i32(6201).i32(1).text("root").text("").u8(0).i64(103).i32(-1);
        w.event(4).i32(2).i32(82).i32(6201).noAttachments().i32(0).i64(104).i64(0).i32(1);
        w.event(2).i32(82).i32(6201).noAttachments().u8(0).i64(105).i64(0).i32(2);
        w.event(40).i32(6201);
        w.event(2).i32(91).i32(6202).noAttachments().u8(0).i64(106).i64(0).i32(2);
        w.event(40).i32(6202);
    });
    ASSERT_FALSE(waitForEvent("EndPath", "tagId", "6202").empty());
    EXPECT_EQ(before, scene->agent->getChainletCount());
    EXPECT_EQ(2u, eventsWhere("EndPath", "tagId", "6201").size());
    EXPECT_EQ(2u, eventsWhere("StartRootPath", "tagId", "6201").size());
    for (const char* serial : {"81", "82", "91"}) {
        EXPECT_EQ(1u, eventsWhere("MethodEntry", "serialNo", serial).size()) << serial;
        EXPECT_EQ(1u, eventsWhere("MethodExit", "serialNo", serial).size()) << serial;
    }
}

// A path whose start the sender refused sends nothing more; the next path of that tag id goes out
// whole again.
TEST_F(ChainletReplay, APathWhoseStartWasRefusedSendsNothingMore) {
    const uint64_t skippedBefore = sender->getDroppedEventCount(ev::EVENT_START_ROOT_PATH);
    const auto path = [](int32_t serial) {
        return [serial](EventWriter& w) {
            w.event(38).i32(6101).i32(1).text("root").text("").u8(0).i64(100).i32(-1);
            w.event(4).i32(2).i32(serial).i32(6101).noAttachments().i32(0).i64(101).i64(0).i32(1);
            w.event(2).i32(serial).i32(6101).noAttachments().u8(0).i64(102).i64(0).i32(2);
            w.event(40).i32(6101);
        };
    };
    sender->refusedStart.store(6101);
    sendBlock(path(71));
    EXPECT_EQ(1u, sender->getDroppedEventCount(ev::EVENT_START_ROOT_PATH) - skippedBefore);
    sendBlock(path(72));
    ASSERT_FALSE(waitForEvent("EndPath", "tagId", "6101").empty());
    EXPECT_TRUE(eventsWhere("MethodEntry", "serialNo", "71").empty());
    EXPECT_TRUE(eventsWhere("MethodExit", "serialNo", "71").empty());
    EXPECT_EQ(1u, eventsWhere("EndPath", "tagId", "6101").size()) << "the refused path sent no end";
    EXPECT_EQ(1u, eventsWhere("MethodEntry", "serialNo", "72").size());
}

// The chainlets of paths that never end (the sub-agent died inside its requests) go once no event
// reached them for the expiry time; a path that goes on keeps its chainlet.
TEST_F(ChainletReplay, ChainletsOfPathsThatNeverEndExpire) {
    int64_t now = 1000;
    WebserverEventSenderRequestVisitorImpl clocked(scene->agent.get(), [&] { return now; });
    const uint32_t before = scene->agent->getChainletCount();
    for (int32_t tag = 6101; tag <= 6103; ++tag) {
        sendBlockTo(clocked, [tag](EventWriter& w) {
            w.event(38).i32(tag).i32(1).text("root").text("").u8(0).i64(100).i32(-1);
        });
    }
    EXPECT_EQ(before + 3, scene->agent->getChainletCount());
    // One path goes on just before the others expire.
    now += LightweightChainletParser::CHAINLET_EXPIRY_NANOS;
    sendBlockTo(clocked, [](EventWriter& w) {
        w.event(4).i32(2).i32(61).i32(6103).noAttachments().i32(0).i64(101).i64(0).i32(1);
    });
    EXPECT_EQ(before + 3, scene->agent->getChainletCount());
    now += WebserverEventSenderRequestVisitorImpl::CLEANUP_INTERVAL_NANOS + 1;
    sendBlockTo(clocked, [](EventWriter& w) { w.event(40).i32(6199); });
    EXPECT_EQ(before + 1, scene->agent->getChainletCount());
    EXPECT_EQ(1u, clocked.getChainletParser().getLiveChainletCount());
    EXPECT_NE(std::string::npos,
              scene->agent->logText().find("Removed 2 chainlets whose paths did not end within 3600 s"));
    sendBlockTo(clocked, [](EventWriter& w) { w.event(40).i32(6103); });
    EXPECT_EQ(before, scene->agent->getChainletCount());
    EXPECT_EQ(0u, clocked.getChainletParser().getLiveChainletCount());
}

// A described method is registered by the master once; its entries carry the master's id.
TEST_F(ChainletReplay, DescribedEntryRegistersTheMethodOnce) {
    auto described = [](int32_t serial, const char* descriptor = "(I)V", int32_t number = 5,
                        const char* external = "ext", const char* className = "Shop\xff",
                        const char* methodName = "checkout") {
        return [=](EventWriter& w) {
            w.event(1).text(className).text(methodName).text(descriptor).i32(number).i32(serial).i32(6101);
            w.noAttachments().i32(0).i64(200).i64(0).i32(1).text(external);
        };
    };
    const uint32_t methods = scene->agent->getMethodCount();
    sendBlock(described(611));
    sendBlock(described(612));
    EXPECT_EQ(methods + 1, scene->agent->getMethodCount());
    const std::string first = waitForEvent("MethodEntry", "serialNo", "611");
    const std::string second = waitForEvent("MethodEntry", "serialNo", "612");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string id = topField(first, "methodId");
    EXPECT_NE("-1", id);
    EXPECT_EQ(id, topField(second, "methodId"));
    const agent::MethodInfo* info = scene->agent->getMethodInfo(std::stoi(id));
    ASSERT_NE(nullptr, info);
    // The class name's byte that is no UTF-8 becomes '?'.
    EXPECT_EQ("Shop?", std::string(info->getSecondText().text, static_cast<size_t>(info->getSecondText().length)));
    EXPECT_EQ("checkout", std::string(info->getFirstText().text, static_cast<size_t>(info->getFirstText().length)));
    // Another descriptor, number or external call is another method, each with an id of its own;
    // so are the same bytes split otherwise between class and method name.
    sendBlock(described(613, "(J)V"));
    sendBlock(described(614, "(I)V", 6));
    sendBlock(described(615, "(I)V", 5, "other"));
    sendBlock(described(616, "(I)V", 5, "ext", "Shop\xff" "c", "heckout"));
    std::set<std::string> ids{id};
    for (const char* serial : {"613", "614", "615", "616"}) {
        const std::string entry = waitForEvent("MethodEntry", "serialNo", serial);
        ASSERT_FALSE(entry.empty()) << serial;
        ids.insert(topField(entry, "methodId"));
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(methods + 5, scene->agent->getMethodCount());
}

// Events of a sub-agent that has not registered: one line, and nothing of the block goes out.
TEST_F(ChainletReplay, UnregisteredSlaveDropsTheWholeBlock) {
    sendBlock([](EventWriter& w) {
        w.event(36, UNKNOWN_SLAVE).i32(6201).u8(1).i64(1).i32(1);
        w.event(36).i32(6202).u8(1).i64(1).i32(1);
    });
    sendBlock([](EventWriter& w) { w.event(36).i32(6203).u8(1).i64(1).i32(1); });
    ASSERT_FALSE(waitForEvent("InsertLink", "tagId", "6203").empty());
    EXPECT_TRUE(eventsWhere("InsertLink", "tagId", "6201").empty());
    EXPECT_TRUE(eventsWhere("InsertLink", "tagId", "6202").empty());
    EXPECT_NE(std::string::npos, scene->agent->logText().find("Discarding events (type = 36) of slave agent a0badbeef "
                                                              "because it is not registered yet"));
}

// An unknown type is logged and reading goes on where it stands.
TEST_F(ChainletReplay, UnknownTypeIsLoggedAndReadingGoesOn) {
    sendBlock([](EventWriter& w) {
        w.event(99);
        w.event(36).i32(6301).u8(1).i64(1).i32(1);
    });
    EXPECT_FALSE(waitForEvent("InsertLink", "tagId", "6301").empty());
    EXPECT_NE(std::string::npos, scene->agent->logText().find("Received unknown event: 99"));
}

// --- attachment repair and its bounds ----------------------------------------------------------------

struct AttachmentCase {
    const char* name;
    int32_t type;
    std::string payload;
    // Empty with refused set: the block is refused.
    std::string expected;
    bool refused;
};

void PrintTo(const AttachmentCase& c, std::ostream* out) { *out << c.name; }

const std::string pairsBad = Bytes().i32(1).text("n\xff").text("v\xfe").out;
const std::string pairsFixed = Bytes().i32(1).text("n?").text("v?").out;
const std::string triple = Bytes().i32(1).text("h\xff").i32(3).text("x").out;
const std::string entryHead =
    Bytes().u8(1).text("a").i32(2).text("b").i32(3).text("c").text("d").text("e").zeros(9).raw(triple).zeros(4).out;
const std::string exitHead = Bytes().zeros(12).raw(triple).raw(triple).text("t\xff").text("u").out;

const AttachmentCase ATTACHMENT_CASES[] = {
    // Only the last list's texts are repaired; the triples keep their bytes.
    {"EntryRepairsItsLastList", 0, entryHead + pairsBad + "tail\xff", entryHead + pairsFixed + "tail\xff", false},
    {"ExitRepairsItsLastList", 1, exitHead + pairsBad, exitHead + pairsFixed, false},
    {"ThreeTextsAllRepaired", 5, Bytes().text("\xff").text("ok").text("\xc3").out,
     Bytes().text("?").text("ok").text("?").out, false},
    {"SqlNamedValues", 12, Bytes().zeros(8).text("sel\xff").i32(1).text("n\xff").text("v").out,
     Bytes().zeros(8).text("sel?").i32(1).text("n?").text("v").out, false},
    {"SqlUnnamedValues", 12, Bytes().zeros(8).text("s").i32(-2).text("\xff").text("b").out,
     Bytes().zeros(8).text("s").i32(-2).text("?").text("b").out, false},
    // What a sub-agent captured goes on with its secrets masked, the lengths following.
    {"EntrySecretsMasked", 0,
     Bytes().u8(1).text("s").i32(2).text("b").i32(3).text("/login").text("user=u&password=PS1&x=1").text("e")
         .zeros(9).i32(2).text("Referer").i32(1).text("http://h/?token=PS2").text("X-ApiKey").i32(1).text("PS3")
         .zeros(4).i32(1).text("db_pwd").text("PS4").out,
     Bytes().u8(1).text("s").i32(2).text("b").i32(3).text("/login").text("user=u&password=***&x=1").text("e")
         .zeros(9).i32(2).text("Referer").i32(1).text("http://h/?token=***").text("X-ApiKey").i32(1).text("***")
         .zeros(4).i32(1).text("db_pwd").text("***").out,
     false},
    {"ExitSecretsMasked", 1,
     Bytes().zeros(12).i32(0).i32(0).text("next=https://a:PS5@h/").text("u").i32(1).text("q").text("apikey=PS6").out,
     Bytes().zeros(12).i32(0).i32(0).text("next=https://a:***@h/").text("u").i32(1).text("q").text("apikey=***").out,
     false},
    {"UnknownTypeUntouched", 30, "\xff\xfe", "\xff\xfe", false},
    {"EmptyAndNegativeLengthsCarryNoBytes", 5, Bytes().text("").marker().i32(-1).text("x\xff").out,
     Bytes().text("").marker().i32(-1).text("x?").out, false},
    // Walks that would leave their attachment.
    {"TextLongerThanAttachment", 5, Bytes().marker().i32(50).raw("abc").out, "", true},
    {"CountBeyondAttachment", 12, Bytes().zeros(8).text("s").i32(1000).out, "", true},
    {"NegativeListCount", 1, Bytes().zeros(12).i32(-1).out, "", true},
    {"EntryCutShort", 0, Bytes().u8(1).text("a").out, "", true},
    {"SqlMinimumCount", 12, Bytes().zeros(8).text("s").i32(INT32_MIN).out, "", true},
};

class AttachmentRepair : public ChainletReplay, public ::testing::WithParamInterface<AttachmentCase> {};

TEST_P(AttachmentRepair, RepairsInsideTheAttachmentOrRefusesTheBlock) {
    const AttachmentCase& c = GetParam();
    auto block = [&c](EventWriter& w) {
        w.event(4).i32(3).i32(701).i32(7001).i32(1).attachment(c.type, c.payload).i32(0).i64(1).i64(1).i32(1);
    };
    if (c.refused) {
        EXPECT_THROW(sendBlock(block), util::ConnectionError);
        return;
    }
    sendBlock(block);
    std::lock_guard<std::mutex> guard(sender->mutex);
    ASSERT_EQ(1u, sender->entryAttachments.size());
    EXPECT_EQ(c.type, sender->entryAttachments[0].first);
    EXPECT_EQ(c.expected, sender->entryAttachments[0].second);
}

INSTANTIATE_TEST_SUITE_P(Block, AttachmentRepair, ::testing::ValuesIn(ATTACHMENT_CASES),
                         [](const ::testing::TestParamInfo<AttachmentCase>& info) { return info.param.name; });

// Lengths and counts of the event itself, each bounded by the block.
struct BoundCase {
    const char* name;
    std::function<void(EventWriter&)> write;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

const BoundCase BOUND_CASES[] = {
    {"AttachmentLengthPastBlock", [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(1).i32(5).i32(4096); }},
    {"NegativeAttachmentLength", [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(1).i32(5).i32(-1); }},
    {"AttachmentTypeOutOfRange", [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(1).i32(64).i32(0); }},
    {"RepeatedAttachmentType",
     [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(2).i32(7).i32(0).i32(7).i32(0).i32(0); }},
    {"AttachmentCountPastBlock", [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(1000); }},
    {"ArgumentCountPastBlock", [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(0).i32(100000); }},
    {"ArgumentTextPastBlock",
     [](EventWriter& w) { w.event(4).i32(1).i32(1).i32(1).i32(0).i32(1).u8(17).i16(1209).i32(1 << 20); }},
    {"ExceptionFramesPastBlock", [](EventWriter& w) { w.event(27).i32(1).i32(1).text("m").text("c").i32(5000); }},
    {"NegativeSampleFrameCount", [](EventWriter& w) { w.event(65).i32(77).i32(1).i64(1).i16(-1); }},
};

class EventBounds : public ChainletReplay, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(EventBounds, BadLengthRefusesTheBlock) {
    scene->configuration.setAutosensorRevision(77);
    EXPECT_THROW(sendBlock(GetParam().write), util::ConnectionError);
}

INSTANTIATE_TEST_SUITE_P(Block, EventBounds, ::testing::ValuesIn(BOUND_CASES),
                         [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// A block that ends inside an event is refused, and the events before it went out.
TEST_F(ChainletReplay, TruncatedEventKeepsWhatCameBefore) {
    EXPECT_THROW(sendBlock([](EventWriter& w) {
                     w.event(36).i32(7101).u8(1).i64(1).i32(1);
                     w.event(36).i32(7102).u8(1);
                 }),
                 util::ConnectionError);
    EXPECT_FALSE(waitForEvent("InsertLink", "tagId", "7101").empty());
    EXPECT_TRUE(eventsWhere("InsertLink", "tagId", "7102").empty());
}

// --- connection pools -------------------------------------------------------------------------------

TEST(ConnectionPoolIds, MapHoldsAtMostItsLimitThenStartsAgain) {
    LightweightChainletParser parser;
    for (int32_t pool = 1; pool <= 1000; ++pool) ASSERT_EQ(pool, parser.mapConnectionPoolId(pool, 3));
    // Known pairs keep their ids; the same pool of another sub-agent is a new pair.
    EXPECT_EQ(17, parser.mapConnectionPoolId(17, 3));
    EXPECT_EQ(1001, parser.mapConnectionPoolId(17, -2));
    EXPECT_EQ(1001u, parser.getConnectionPoolCount());
    EXPECT_EQ(1, parser.mapConnectionPoolId(5000, 3));
    EXPECT_EQ(1u, parser.getConnectionPoolCount());
    EXPECT_EQ(2, parser.mapConnectionPoolId(17, 3));
}

TEST_F(ChainletReplay, ConnectionPoolEventAndAttachmentCarryTheMasterId) {
    sendBlock([](EventWriter& w) {
        w.event(68).i32(7201).i32(0).i32(7).i32(2);
        w.text("s0\xff").text("s1").text("s2").text("s3").text("s4").text("s5").i32(17).text("s6");
    });
    const int32_t mapped = visitor->getChainletParser().mapConnectionPoolId(7, subAgentId);
    const std::string line = waitForEvent("ConnectionPool", "number", "17");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(std::to_string(mapped), topField(line, "poolId"));
    EXPECT_EQ(std::to_string(subAgentId), topField(line, "subAgentId"));
    EXPECT_EQ("2", topField(line, "kind"));
    EXPECT_EQ("[" + utf8Text("s0?") + ", " + utf8Text("s1") + ", " + utf8Text("s2") + ", " + utf8Text("s3") + ", " +
                  utf8Text("s4") + ", " + utf8Text("s5") + "]",
              topField(line, "texts"));
    EXPECT_EQ(utf8Text("s6"), topField(line, "lastText"));

    // The sub-agent's -7 in an attachment becomes the master id, negative, its text repaired.
    const std::string payload = Bytes().i32(-7).i32(0).text("blk\xff").out;
    const std::string expected = Bytes().i32(-mapped).i32(0).text("blk?").out;
    // Pool 8 was never announced: its bytes stay and a warning says so.
    const std::string unknown = Bytes().i32(8).i32(0).out;
    for (const auto& c : {std::make_pair(payload, expected), std::make_pair(unknown, unknown)}) {
        sendBlock([&c](EventWriter& w) {
            w.event(4).i32(3).i32(702).i32(7202).i32(1).attachment(24, c.first).i32(0).i64(1).i64(1).i32(1);
        });
        std::lock_guard<std::mutex> guard(sender->mutex);
        ASSERT_EQ(1u, sender->entryAttachments.size());
        EXPECT_EQ(c.second, sender->entryAttachments[0].second);
    }
    EXPECT_NE(std::string::npos, scene->agent->logText().find("Attachments: no transition entry for connPoolId 8"));
}

// --- autosensor samples -----------------------------------------------------------------------------

TEST(AutosensorHash, SplitsTheMethodNameAtItsDoubleColon) {
    const util::String shop("shop");
    const uint32_t expected =
        961u * shop.hashCode() + 31u * util::String("Cart").hashCode() + util::String("add").hashCode();
    EXPECT_EQ(static_cast<int32_t>(expected), LightweightChainletParser::frameHash(shop, "Cart::add"));
    // A colon with fewer than two characters after it does not split.
    const uint32_t whole = 961u * shop.hashCode() + util::String("add:").hashCode();
    EXPECT_EQ(static_cast<int32_t>(whole), LightweightChainletParser::frameHash(shop, "add:"));
    const uint32_t plain = 961u * shop.hashCode() + util::String("run").hashCode();
    EXPECT_EQ(static_cast<int32_t>(plain), LightweightChainletParser::frameHash(shop, "run"));
}

TEST_F(ChainletReplay, AutosensorFramesBecomeMasterMethodIds) {
    scene->configuration.setAutosensorRevision(500);
    const int32_t hash = LightweightChainletParser::frameHash("shop", "Cart::add");
    size_t samplesBefore = 0;
    {
        std::lock_guard<std::mutex> guard(sender->mutex);
        samplesBefore = sender->samples.size();
    }
    // First described (negated), then by its hash.
    sendBlock([hash](EventWriter& w) {
        w.event(65).i32(500).i32(7301).i64(4444).i16(3);
        w.u8(0x81).text("shop").text("Cart::add");
        w.u8(0x80).text("shop").text("run");
        w.u8(0x00).i32(hash);
    });
    std::vector<int32_t> frames;
    {
        std::lock_guard<std::mutex> guard(sender->mutex);
        ASSERT_EQ(samplesBefore + 1, sender->samples.size());
        frames = sender->samples.back();
    }
    ASSERT_EQ(3u, frames.size());
    EXPECT_LT(frames[0], 0);
    EXPECT_EQ(-frames[0], frames[2]);
    EXPECT_NE(frames[1], frames[2]);
    const std::string line = waitForEvent("Sampling", "threadId", "7301");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ("4444", topField(line, "timeStamp"));
    EXPECT_EQ(
        "[" + std::to_string(frames[0]) + ", " + std::to_string(frames[1]) + ", " + std::to_string(frames[2]) + "]",
        topField(line, "methodIndices"));
    const std::string announced = waitForEvent("MethodId", "methodId", std::to_string(frames[2]));
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ("7", topField(announced, "modifiers"));
    EXPECT_EQ(utf8Text("shop"), topField(announced, "className"));
    EXPECT_EQ(utf8Text("Cart::add"), topField(announced, "methodName"));
    EXPECT_EQ(std::to_string(subAgentId), topField(announced, "subAgentId"));
}

TEST_F(ChainletReplay, AutosensorDiscardsStaleAndUnknownFrames) {
    scene->configuration.setAutosensorRevision(600);
    size_t samplesBefore = 0;
    {
        std::lock_guard<std::mutex> guard(sender->mutex);
        samplesBefore = sender->samples.size();
    }
    // An old revision drops the rest of the block, the link after it too.
    sendBlock([](EventWriter& w) {
        w.event(65).i32(599).i32(7401).i64(1).i16(0);
        w.event(36).i32(7402).u8(1).i64(1).i32(1);
    });
    EXPECT_EQ(600, scene->configuration.autosensorRevision());
    // A hash never described: nothing is sent, and a new revision asks for descriptions again.
    sendBlock([](EventWriter& w) { w.event(65).i32(600).i32(7403).i64(1).i16(1).u8(0).i32(0x5eed); });
    EXPECT_NE(600, scene->configuration.autosensorRevision());
    sendBlock([](EventWriter& w) { w.event(36).i32(7404).u8(1).i64(1).i32(1); });
    ASSERT_FALSE(waitForEvent("InsertLink", "tagId", "7404").empty());
    EXPECT_TRUE(eventsWhere("InsertLink", "tagId", "7402").empty());
    std::lock_guard<std::mutex> guard(sender->mutex);
    EXPECT_EQ(samplesBefore, sender->samples.size());
    const std::string log = scene->agent->logText();
    EXPECT_NE(std::string::npos,
              log.find("Autosensor discarding old stack trace; recovery revisions do not match (599 != 600)"));
    EXPECT_NE(std::string::npos, log.find("no method id recorded for that stack frame"));
}

// --- statistics -------------------------------------------------------------------------------------

TEST_F(ChainletReplay, StatisticsFollowTheDebugFlag) {
    LightweightChainletParser& parser = visitor->getChainletParser();
    auto path = [](int32_t tag, int entries, int exits, bool end) {
        return [=](EventWriter& w) {
            w.event(39).i32(tag).i32(0).i32(0).i32(0).i32(0).i32(0).u8(0).i32(0).text("").i64(1);
            for (int i = 0; i < entries; ++i)
                w.event(4).i32(2).i32(i).i32(tag).noAttachments().i32(0).i64(1).i64(1).i32(1);
            for (int i = 0; i < exits; ++i) w.event(2).i32(i).i32(tag).noAttachments().u8(0).i64(1).i64(1).i32(2);
            if (end) w.event(40).i32(tag);
        };
    };
    sendBlock(path(7501, 2, 1, false));
    EXPECT_FALSE(parser.getStats(7501, nullptr));

    setWebserverFlags(LightweightChainletParser::DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS);
    sendBlock(path(7502, 3, 2, false));
    LightweightChainletStats stats;
    ASSERT_TRUE(parser.getStats(7502, &stats));
    EXPECT_EQ(3, stats.methodEntries);
    EXPECT_EQ(2, stats.methodExits);
    // A second start finds the undeleted statistics and begins them again.
    sendBlock(path(7502, 1, 0, false));
    ASSERT_TRUE(parser.getStats(7502, &stats));
    EXPECT_EQ(1, stats.methodEntries);
    EXPECT_EQ(0, stats.methodExits);
    sendBlock([](EventWriter& w) { w.event(40).i32(7502); });
    EXPECT_FALSE(parser.getStats(7502, nullptr));
    // Entries of a tag without start.
    sendBlock([](EventWriter& w) { w.event(4).i32(2).i32(0).i32(7503).noAttachments().i32(0).i64(1).i64(1).i32(1); });
    const std::string log = scene->agent->logText();
    EXPECT_NE(std::string::npos, log.find("Found undeleted stats"));
    EXPECT_NE(std::string::npos, log.find("MA: tagId 7502 nrOfMethodEntry 1 nrOfMethodExit 0"));
    EXPECT_NE(std::string::npos, log.find("stats missing for tagId 7503"));
    EXPECT_EQ(std::string::npos, log.find("stats missing for tagId 7501"));
}

}  // namespace
