// ctest-labels: threads
// The PHP agent's events and samples as report datagrams over loopback UDP to a real master,
// replayed by its chainlet parser and seen at the collector stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/foundation/FrameKey.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/AprPool.h"
#include "wsmaster/LightweightChainletParser.h"
#include "wsmaster/MasterScene.h"

namespace technology::php {
namespace {

using masterscene::field;

// Sends the PHP agent's events and samples as UDP datagrams to a master that the fixture runs, and
// compares the lines that come out on the collector's side. The fixture starts the master,
// registers the sub-agent and opens a pump, whose port the core's report pool sends to. A test
// writes through the event sender, the event writer or the sampling worker, then waits for an
// event found by its name and one identifying field, since delivery is asynchronous. Ids are
// chosen so that this field singles out the event meant.
const char* const SEGMENT = "/srv/qv/conf/quorVanelWebServerSharedMemory";
// Agent and master are given the same revision. The sampling test checks at its end that the
// master's value is still this one, which would not hold had the master met an unknown frame.
constexpr int32_t REVISION = 1700000000;

// Creates a new report for each acquire and deletes it on release, while all reports write to the
// one sink. The pool keeps no list of reports, so whoever acquires one has to release it.
class UdpPool : public ws::ReportPool {
public:
    explicit UdpPool(uint16_t port) : sink_(memory_, nullptr, port) {}
    ws::ReportProtocol* acquire() override { return new ws::ReportProtocol(nullptr, &sink_); }
    void release(ws::ReportProtocol* report) override { delete report; }
    // This has to be the id that SetUp registers with the master; the master maps it to an id of
    // its own, which the fixture keeps in subAgentId.
    uint64_t getSubAgentId() const override { return testsupport::MemoryReportPool::SLAVE_ID; }

private:
    // Declared before sink_, which is constructed from it: members are built in this order and
    // destroyed in reverse, so the pool outlives the sink.
    util::AprPool memory_{static_cast<apr_pool_t*>(nullptr), "PhpMasterRoundTripTest"};
    ws::UdpReportSink sink_;
};

class UdpCore : public testsupport::MemoryCore {
public:
    explicit UdpCore(uint16_t port) : udp(port) { configuration->phpConfig.recoveryRevision.set(REVISION); }
    ws::ReportPool* getReportPool() override { return &udp; }
    UdpPool udp;
};

class PhpMasterRoundTrip : public ::testing::Test {
protected:
    // The order matters: the sub-agent can be registered once the agent has started, and the core
    // needs the port that the pump provides. A failed assertion here makes GoogleTest skip the
    // test body but still run TearDown, where resetting an empty pointer does nothing.
    void SetUp() override {
        scene.agent->run();
        ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
        util::Properties none(nullptr, false);
        subAgentId = scene.agent->registerSubAgent(testsupport::MemoryReportPool::SLAVE_ID, SEGMENT, none);
        ASSERT_NE(subAgentId, -1);
        scene.configuration.setAutosensorRevision(REVISION);
        pump = std::make_unique<masterscene::MasterPump>(*scene.agent);
        core = std::make_unique<UdpCore>(pump->port());
    }
    void TearDown() override {
        // The sending side goes first, then the pump that receives for it. The scene is a plain
        // member and is destroyed later still, after the pump that refers to its agent.
        core.reset();
        pump.reset();
    }

    // Reads the collector's frames anew at each call and keeps those whose field equals the value
    // as text, in the order the frames are listed.
    std::vector<std::string> events(const std::string& name, const std::string& key, const std::string& value) {
        std::vector<std::string> found;
        for (const std::string& line : scene.standIn->frames("event", name)) {
            if (field(line, key.c_str()) == value) found.push_back(line);
        }
        return found;
    }
    // Waits for the first match with a time limit and ignores whether the limit was hit. A timeout
    // shows as an empty string, which callers must check before they read fields from it.
    std::string waitForEvent(const std::string& name, const std::string& key, const std::string& value) {
        scene.standIn->waitFor(30,
                               [&](const testsupport::CollectorStandIn&) { return !events(name, key, value).empty(); });
        const std::vector<std::string> found = events(name, key, value);
        return found.empty() ? std::string() : found.front();
    }

    masterscene::Scene scene;
    std::unique_ptr<masterscene::MasterPump> pump;
    std::unique_ptr<UdpCore> core;
    int32_t subAgentId = -1;
};

TEST_F(PhpMasterRoundTrip, EventsArriveAsTheSamePathValuesAndAttachments) {
    // The next path id is taken from this serial, so the sender's path becomes 7001.
    core->serial = 7001;
    PhpEventSender sender;
    sender.openRequest(*core);
    const int32_t path = sender.getPathId();
    ASSERT_EQ(path, 7001);
    sender.startRootPath(-1, 0, 0, 0);
    static const char cart[] = "cart-42";
    agent::CapturedArgument argument;
    argument.type = agent::CapturedArgument::TYPE_TEXT;
    // A text argument travels as the address of its bytes in a 64-bit integer, with the length
    // beside it. The array therefore has to stay alive until the event is written; the length 7
    // leaves out the terminating zero.
    argument.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(cart));
    argument.length = 7;
    const PhpCapturedValues arguments{argument};
    const int32_t entered = sender.methodEnter("/var/www/cart.php", "Cart", "add", 12, &arguments, "cart api", "PHP");
    agent::CapturedArgument result;
    result.type = agent::CapturedArgument::TYPE_INT64;
    result.value = 99;
    sender.methodExit(entered, nullptr, &result);
    MemUsageAttachment memory(1000, 2000);
    const PhpAttachments attachments{&memory};
    const int32_t root = sender.methodEnterById(PhpEventSender::PSEUDO_ROOT, nullptr, nullptr);
    sender.error(2, "Undefined index", "/var/www/cart.php", 30);
    sender.methodExit(root, &attachments, nullptr);
    sender.endPath();
    // The request is closed before the first wait, because events after the path start are
    // gathered and may not have left the sender earlier.
    sender.closeRequest();

    const std::string tagId = std::to_string(path);
    EXPECT_FALSE(waitForEvent("StartRootPath", "tagId", tagId).empty()) << scene.agent->logText();
    const std::string entry = waitForEvent("MethodEntry", "serialNo", std::to_string(entered));
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(field(entry, "tagId"), tagId);
    // The hop count rises with the path's events: this entry has 1 and its exit has 2.
    EXPECT_EQ(field(entry, "tagHopCount"), "1");
    EXPECT_EQ(field(entry, "arguments"), "[{\"type\": 17, \"tag\": 1209, \"text\": \"cart-42\"}]");
    const std::string exit = waitForEvent("MethodExit", "serialNo", std::to_string(entered));
    ASSERT_FALSE(exit.empty());
    EXPECT_EQ(field(exit, "result"), "{\"type\": 7, \"value\": 99}");
    EXPECT_EQ(field(exit, "tagHopCount"), "2");
    const std::string rootExit = waitForEvent("MethodExit", "serialNo", std::to_string(root));
    ASSERT_FALSE(rootExit.empty());
    EXPECT_EQ(field(rootExit, "attachmentKinds"), "[44]");
    // The two memory figures are written as 32-bit big-endian numbers: 1000 is 000003e8 and 2000
    // is 000007d0.
    EXPECT_EQ(field(rootExit, "attachments"), "\"000003e8000007d0\"");
    const std::string error = waitForEvent("ExceptionWithErrorType", "tagId", tagId);
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(field(error, "errorType"), "2");
    EXPECT_FALSE(waitForEvent("EndPath", "tagId", tagId).empty());
}

// Every other event type, each on a path of its own, arrives with the fields the agent wrote.
TEST_F(PhpMasterRoundTrip, EveryOtherEventTypeArrivesWithItsFields) {
    // A row writes one event on its own path id, then names the event expected at the collector,
    // the field that holds that id and the further fields to compare.
    struct Row {
        const char* name;
        // Given the row's path id.
        std::function<void(PhpEventWriter&, int32_t)> write;
        const char* event;
        // The field holding the row's path id (the method id for the method exception), and more.
        const char* key;
        std::vector<std::pair<const char*, std::string>> fields;
    };
    // The order is previous agent, previous path, previous hop count, root agent, root path. The
    // five values differ, so two swapped fields would show up in the start path row.
    const int32_t linkFields[5] = {17, 42, 3, 18, 41};
    // Opening part of a text as the collector prints it; the rows add the text itself and the
    // closing quote and brace.
    const std::string utf8 = "{\"tag\": 1209, \"text\": \"";
    const std::vector<PhpStackElement> frames{{"Cart", "/var/www/cart.php", "add", 12}};
    const Row rows[] = {
        {"method exception",
         [](PhpEventWriter& w, int32_t path) { w.methodException(path, nullptr, "boom", 5); },
         "MethodException",
         "serialNo",
         {{"result", "{\"type\": 17, \"tag\": 1209, \"text\": \"boom\"}"}, {"tickCount", "5"}, {"cpuTime", "5"}}},
        {"exception",
         [&](PhpEventWriter& w, int32_t) { w.exception("LogicException", "bad", frames, 6); },
         "Exception",
         "tagId",
         {{"methodId", "3"}, {"tickCount", "6"}, {"tagHopCount", "1"}}},
        {"log",
         [](PhpEventWriter& w, int32_t) { w.log(8, 3, "hello", "Zend_Log"); },
         "Log",
         "tagId",
         {{"methodId", "8"}, {"level", "3"}, {"message", utf8 + "hello\"}"}, {"loggerName", utf8 + "Zend_Log\"}"}}},
        {"insert link",
         [](PhpEventWriter& w, int32_t) { w.insertLink(false, 7); },
         "InsertLink",
         "tagId",
         {{"taggingSensorId", "80"}, {"tickCount", "7"}, {"entryTagHopCount", "1"}}},
        {"insert link of a multi handle",
         [](PhpEventWriter& w, int32_t) { w.insertLink(true, 8); },
         "InsertAsyncLink",
         "tagId",
         {{"taggingSensorId", "80"}, {"tickCount", "8"}}},
        {"start path",
         [&](PhpEventWriter& w, int32_t) { w.startPath(9, linkFields); },
         "StartPath",
         "tagId",
         {{"prevAgentId", "17"},
          {"prevTagId", "42"},
          {"prevTagHopCount", "3"},
          {"rootAgentId", "18"},
          {"rootTagId", "41"},
          {"originCode", "80"},
          {"tickCount", "9"}}},
        {"start linked root path",
         [&](PhpEventWriter& w, int32_t) { w.startLinkedRootPath(10, linkFields); },
         "StartLinkedRootPath",
         "tagId",
         {{"prevTagId", "42"}, {"rootTagId", "41"}, {"tickCount", "10"}}},
        {"compile",
         [](PhpEventWriter& w, int32_t) { w.compile("/var/www/cart.php", 11, 12, 1); },
         "CompilationTime",
         "value",
         {{"longs", "[11, 12, 1]"}, {"text", utf8 + "/var/www/cart.php\"}"}}},
    };
    // Counted up before use, so the rows run on 7301, 7302 and so on, and a late event of one row
    // cannot match the next.
    int32_t path = 7300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++path;
        {
            // The inner block destroys the writer before the wait, so a report it still holds is
            // not kept back while the test waits for it.
            PhpEventWriter writer(nullptr, core->udp, path);
            row.write(writer, path);
        }
        const std::string line = waitForEvent(row.event, row.key, std::to_string(path));
        ASSERT_FALSE(line.empty()) << scene.agent->logText();
        for (const auto& expected : row.fields) EXPECT_EQ(field(line, expected.first), expected.second) << line;
    }

    // The pool's texts in the agent's order, its id the master's.
    {
        PhpEventWriter writer(nullptr, core->udp, 7399);
        // Five texts go in after the number and the collector shows six: the fourth one, between
        // the type and the connection string, is empty.
        writer.connectionPool(5, "db.local", "shop", "MySQL", "mysql:host=db.local", "web");
    }
    const std::string pool = waitForEvent("ConnectionPool", "number", "18");
    ASSERT_FALSE(pool.empty());
    EXPECT_EQ(field(pool, "texts"), "[" + utf8 + "db.local\"}, " + utf8 + "shop\"}, " + utf8 + "MySQL\"}, " + utf8 +
                                        "\"}, " + utf8 + "mysql:host=db.local\"}, " + utf8 + "web\"}]");
    EXPECT_EQ(field(pool, "subAgentId"), std::to_string(subAgentId));
}

TEST_F(PhpMasterRoundTrip, SampledStacksBecomeAutosensorEventsWithTheMethodIdsTheNamesGave) {
    autosensor::Factory factory(*core, nullptr);
    factory.setInterval(1000);
    autosensor::SnapShotWorker worker(factory, *core);
    // The first argument returns as the threadId of the Sampling events, which is how this test
    // finds its samples.
    SampledStack* stack = factory.createSampledStack(7101, core->configuration, nullptr, nullptr, nullptr);
    ASSERT_NE(stack, nullptr);
    uint32_t key = 0;
    bool known = false;
    factory.push(stack, "add", "/var/www/cart.php", "Cart", true, &key, &known);
    // Names that are not UTF-8 reach the master repaired; their key is still the agent's.
    uint32_t latinKey = 0;
    bool latinKnown = false;
    // The byte E9 is an accented letter in Latin-1 and not valid UTF-8 here. Take care when
    // changing these names: a hex escape swallows all hex digits after it, so a letter from a to f
    // must not follow directly.
    factory.push(stack, "r\xE9sum\xE9", "/srv/caf\xE9.php", "Caf\xE9", false, &latinKey, &latinKnown);
    // The master's key of the names the agent sends is the agent's key.
    EXPECT_EQ(
        static_cast<uint32_t>(agent::wsmaster::LightweightChainletParser::frameHash("/var/www/cart.php", "Cart::add")),
        key);
    EXPECT_EQ(static_cast<uint32_t>(agent::wsmaster::LightweightChainletParser::frameHash("-", "PHP Execution")),
              ws::frameKey(autosensor::ROOT_FILE, nullptr, autosensor::ROOT_FUNCTION));

    agent::communication::ByteBuffer buffer(autosensor::ENCODE_BUFFER_SIZE);
    // The first round has to describe the frames to the master. In the second they are already
    // known and go by key, so both ways of sending are covered.
    for (int round = 0; round < 2; ++round) {
        factory.takeSnapshots();
        std::unique_ptr<autosensor::Snapshot> snapshot = factory.takeOldest();
        ASSERT_NE(snapshot, nullptr);
        worker.process(*snapshot, buffer);
    }
    EXPECT_TRUE(worker.wasSent(static_cast<int32_t>(key)));
    ASSERT_TRUE(scene.standIn->waitFor(30, [&](const testsupport::CollectorStandIn&) {
        return events("Sampling", "threadId", "7101").size() >= 2;
    })) << scene.agent->logText();
    const std::vector<std::string> samples = events("Sampling", "threadId", "7101");
    // Described and then by key, the same two method ids, both frames traced (negated).
    EXPECT_EQ(field(samples[0], "methodIndices"), field(samples[1], "methodIndices"));
    const std::string announced = waitForEvent("MethodId", "methodName", "{\"tag\": 1209, \"text\": \"Cart::add\"}");
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(field(announced, "className"), "{\"tag\": 1209, \"text\": \"/var/www/cart.php\"}");
    const std::string rootId =
        field(waitForEvent("MethodId", "methodName", "{\"tag\": 1209, \"text\": \"PHP Execution\"}"), "methodId");
    const std::string latinId =
        field(waitForEvent("MethodId", "methodName", "{\"tag\": 1209, \"text\": \"Caf?::r?sum?\"}"), "methodId");
    // Frames run from the root inwards. The root and Cart::add are negated because they are
    // traced; the third was pushed with false and stays positive.
    EXPECT_EQ(field(samples[0], "methodIndices"),
              "[-" + rootId + ", -" + field(announced, "methodId") + ", " + latinId + "]");
    // No frame was unknown to the master: the revision stands.
    EXPECT_EQ(scene.configuration.autosensorRevision(), REVISION);
    // The stack goes back to the factory that created it, while the factory still exists.
    factory.deleteSampledStack(stack);
}

}  // namespace
}  // namespace technology::php
