// ctest-labels: threads
// The master's data path against the collector stand-in: a sub-agent's entry and exit records,
// over loopback UDP through the listener, the queue and the visitor, become StartRootPath or
// StartPath, MethodEntry of pseudo method 1 and InsertLink, then MethodExit and EndPath; the
// start and exit decisions; the started-path bookkeeping and its clean-up; a flood that the
// queue drops and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/wsmaster/MasterScene.h"
#include "agent/wsmaster/WebserverAgentListener.h"
#include "agent/wsmaster/WebserverEventSender.h"
#include "agent/wsmaster/WebserverEventSenderRequestVisitor.h"
#include "agent/wsreport/ReportProtocol.h"
#include "support/ClassicTestAgent.h"
#include "support/ReportReceiver.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/UdpReportSink.h"
#include "technology/webserver/WebserverDebugFlags.h"
#include "util/Properties.h"

namespace {

using namespace masterscene;
using agent::wsmaster::WebserverAgentListener;
using agent::wsmaster::WebserverEventSenderRequestVisitorImpl;
using technology::ws::ReportProtocol;
using testsupport::waitUntil;

// The same path that FakeHost gives as its shared memory name; the sub-agent is registered under
// it.
const char* const SEGMENT = "/srv/qv/conf/quorVanelWebServerSharedMemory";

// The master's sender, which a test can make refuse method exits, or accept path events without
// sending them (for the bulk of a bookkeeping test).
class ControlledSender : public agent::wsmaster::WebserverEventSender {
public:
    using WebserverEventSender::WebserverEventSender;
    // Refusal is tested first and wins over mute: a refused exit reports failure, a muted event
    // reports success, and neither reaches the collector.
    bool sendMethodExit(const agent::communication::event::MethodExitArguments& arguments) override {
        if (refuseExits.load()) return false;
        return mute.load() || WebserverEventSender::sendMethodExit(arguments);
    }
    bool sendStartRootPath(const agent::communication::event::StartRootPathArguments& arguments) override {
        return mute.load() || WebserverEventSender::sendStartRootPath(arguments);
    }
    bool sendStartPath(const agent::communication::event::StartPathArguments& arguments) override {
        return mute.load() || WebserverEventSender::sendStartPath(arguments);
    }
    bool sendMethodEntry(const agent::communication::event::MethodEntryArguments& arguments) override {
        return mute.load() || WebserverEventSender::sendMethodEntry(arguments);
    }
    bool sendInsertLink(const agent::communication::event::InsertLinkArguments& arguments) override {
        return mute.load() || WebserverEventSender::sendInsertLink(arguments);
    }
    bool sendEndPath(const agent::communication::event::EndPathArguments& arguments) override {
        return mute.load() || WebserverEventSender::sendEndPath(arguments);
    }
    // Both switches outlive a single test because the sender belongs to the suite's one master;
    // SetUp turns them off again.
    std::atomic<bool> refuseExits{false};
    std::atomic<bool> mute{false};
};

// One started master for the suite, with one registered sub-agent.
class DataPath : public ::testing::Test {
protected:
    // The id that UdpPool also gives for its records, so a registry lookup by it finds the
    // sub-agent they come from.
    static constexpr uint64_t SLAVE = testsupport::MemoryReportPool::SLAVE_ID;

    static void SetUpTestSuite() {
        scene = new Scene();
        // Set before run(), because the master asks for its sender as it starts. The static
        // pointer only gives tests access to the switches; the fixture never deletes the sender.
        scene->agent->senderFactory = [](Master& master) {
            sender = new ControlledSender(&master, master.getConfiguration());
            return sender;
        };
        scene->agent->run();
    }
    static void TearDownTestSuite() {
        delete scene;
        scene = nullptr;
        sender = nullptr;
    }
    void SetUp() override {
        // Checked for each test because the suite's set-up does not check the start itself; the
        // master's log goes into the failure message.
        ASSERT_TRUE(scene->agent->isStarted()) << scene->agent->logText();
        sender->refuseExits.store(false);
        sender->mute.store(false);
    }

    static int32_t registered() {
        Master& master = *scene->agent;
        int32_t id = master.getSubAgentRegistry().lookup(SLAVE);
        if (id == -1) {
            util::Properties none(nullptr, false);
            id = master.registerSubAgent(SLAVE, SEGMENT, none);
        }
        return id;
    }
    // The stand-in's events of that name for tagId.
    static std::vector<std::string> eventsOf(const std::string& name, int32_t tagId) {
        std::vector<std::string> found;
        for (const std::string& line : scene->standIn->frames("event", name)) {
            if (field(line, "tagId") == std::to_string(tagId)) found.push_back(line);
        }
        return found;
    }
    static bool waitForEvent(const std::string& name, int32_t tagId, size_t count = 1) {
        return scene->standIn->waitFor(30, [&](const CollectorStandIn&) { return eventsOf(name, tagId).size() >= count; });
    }

    static Scene* scene;
    static ControlledSender* sender;
};
Scene* DataPath::scene = nullptr;
ControlledSender* DataPath::sender = nullptr;

// --- the main road -----------------------------------------------------------------------------------

// A sub-agent whose records go out over loopback UDP, as a server module's do.
class UdpPool : public technology::ws::ReportPool {
public:
    // The port is that of a listener which already exists; reports handed out share this one sink.
    UdpPool(apr_pool_t* memory, uint16_t port) : sink(memory, nullptr, port) {}
    // Each call gives a new report, which has to come back through release to be deleted. The sink
    // must outlive them all.
    ReportProtocol* acquire() override { return new ReportProtocol(nullptr, &sink); }
    void release(ReportProtocol* report) override { delete report; }
    uint64_t getSubAgentId() const override { return testsupport::MemoryReportPool::SLAVE_ID; }
    technology::ws::UdpReportSink sink;
};

class UdpCore : public testsupport::MemoryCore {
public:
    // With a running clock, so that entry and exit carry times.
    UdpCore(apr_pool_t* memory, uint16_t port) : udp(memory, port) {
        // The clock mode takes effect as a sub-agent reads the published configuration.
        configuration->clockMode.set(1);  // the standard timer
        // Writes the configuration out and reads it back so that the new clock mode takes effect.
        // flip turns the buffer from writing to reading and so must stand between the two. fixup
        // follows the read and hands over the addresses of the core's own counters.
        agent::communication::ByteBuffer published(1 << 20);
        configuration->writeTo(published);
        published.flip();
        configuration->readFrom(published);
        configuration->fixup(&serial, nullptr, nullptr, &requestNumber, nullptr, nullptr, &percentage);
    }
    technology::ws::ReportPool* getReportPool() override { return &udp; }
    UdpPool udp;
};

// Plays both sides on one thread: the requests send their datagrams first, then the test pumps the
// listener until the last path has ended at the collector. The listener has to exist before the
// core, which needs its port, and the datagrams wait in its socket until the pumping starts.
TEST_F(DataPath, RequestsOfASubAgentReachTheCollectorAsPaths) {
    WebserverAgentListener listener(2000, 50000, scene->agent->getLog(), 0, nullptr, "",
                                    scene->agent->getWebserverDebugFlags());
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get());
    util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "DataPathTest");
    UdpCore core(memory, listener.getPort());
    technology::ws::WebserverDebugFlags::reset();

    // The registration record goes the same way.
    const bool wasRegistered = scene->agent->getSubAgentRegistry().lookup(SLAVE) != -1;
    // Sent ahead of the requests, so that the master knows the sub-agent when their records
    // arrive. Skipped when the suite's shared master already has it.
    if (!wasRegistered) {
        technology::ws::SubAgentProperties properties;
        properties.id = SLAVE;
        properties.name = SEGMENT;
        ReportProtocol writer(nullptr, &core.udp.sink);
        writer.sendSubAgentProperties(properties);
    }
    const int serve = 2;
    std::vector<std::unique_ptr<testsupport::FieldRequest>> requests;
    for (int i = 0; i < serve; ++i) {
        auto request = std::make_unique<testsupport::FieldRequest>(core, "/shop/item" + std::to_string(i), "id=7");
        request->requestHeaders = {{"Host", "shop.example"}};
        // The calls follow the life of a request: start, parameters, response headers, response,
        // finish. The finished requests stay in the vector, which is destroyed before the core
        // they refer to.
        request->startRequest(-1);
        request->captureRequestParameters();
        request->onResponseHeaders();
        request->captureResponse();
        request->finishRequest();
        requests.push_back(std::move(request));
    }
    // The test counts on the core numbering paths from 100 and serials from 500. With two requests
    // the paths are 100 and 101, the serials 500 and 501, and the wait ends with the EndPath of
    // 101.
    const int32_t firstPath = 100;
    ASSERT_TRUE(waitUntil(30, [&] {
        listener.receive();
        while (listener.getQueueSize() > 0) listener.processNextReport(visitor);
        return eventsOf("EndPath", firstPath + serve - 1).size() == 1;
    })) << scene->standIn->record() << scene->agent->logText();
    // Looked up only now, because on a first registration the id does not exist until the listener
    // has processed that record.
    const int32_t subAgentId = scene->agent->getSubAgentRegistry().lookup(SLAVE);
    ASSERT_NE(subAgentId, -1);

    const std::string sub = std::to_string(subAgentId);
    for (int i = 0; i < serve; ++i) {
        const int32_t path = firstPath + i;
        SCOPED_TRACE(path);
        const std::vector<std::string> starts = eventsOf("StartRootPath", path);
        const std::vector<std::string> entries = eventsOf("MethodEntry", path);
        const std::vector<std::string> links = eventsOf("InsertLink", path);
        const std::vector<std::string> ends = eventsOf("EndPath", path);
        std::vector<std::string> exits;
        for (const std::string& line : scene->standIn->frames("event", "MethodExit")) {
            if (field(line, "serialNo") == std::to_string(500 + i)) exits.push_back(line);
        }
        // These checks stop the test, as the code below reads element 0 of each list; they also
        // rule out doubled events.
        ASSERT_EQ(starts.size(), 1u) << scene->standIn->record();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(links.size(), 1u);
        ASSERT_EQ(exits.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        // One path's events in order, all on behalf of the sub-agent.
        const std::vector<std::string> inOrder = {starts[0], entries[0], links[0], exits[0], ends[0]};
        for (size_t k = 0; k < inOrder.size(); ++k) {
            EXPECT_EQ(field(inOrder[k], "subAgentId"), sub) << inOrder[k];
            // Strictly rising offsets show that the five events of a path were written in this
            // order, even if other events lie between them.
            if (k > 0) EXPECT_LT(std::stoll(field(inOrder[k - 1], "offset")), std::stoll(field(inOrder[k], "offset")));
        }
        // One time serves both StartRootPath and MethodEntry. It is above zero only with a running
        // clock, which UdpCore sets up.
        const std::string entryTime = field(starts[0], "tickCount");
        EXPECT_GT(std::stoll(entryTime), 0);
        EXPECT_EQ(field(starts[0], "kind"), "100");
        EXPECT_EQ(field(starts[0], "cross"), "[-1]");
        EXPECT_EQ(field(starts[0], "customTag"), "null");

        EXPECT_EQ(field(entries[0], "methodId"), "1");
        EXPECT_EQ(field(entries[0], "serialNo"), std::to_string(500 + i));
        EXPECT_EQ(field(entries[0], "tickCount"), entryTime);
        // The hop count runs on through the path: 1 for the entry, 2 for the link, 3 for the exit.
        EXPECT_EQ(field(entries[0], "tagHopCount"), "1");
        EXPECT_EQ(field(entries[0], "attachmentKinds"), "[0]");
        // The URI and the query must arrive as two neighbouring strings, for the first request
        // "/shop/item0" and "id=7".
        EXPECT_NE(entries[0].find("\"/shop/item" + std::to_string(i) + "\", \"id=7\""), std::string::npos) << entries[0];

        EXPECT_EQ(field(links[0], "entryTagHopCount"), "2");
        EXPECT_EQ(field(links[0], "exitTagHopCount"), "-1");
        EXPECT_EQ(field(links[0], "taggingSensorId"), "100");

        // Equal times are allowed, as a request this short can finish within one tick.
        EXPECT_GE(std::stoll(field(exits[0], "tickCount")), std::stoll(entryTime));
        EXPECT_EQ(field(exits[0], "tagHopCount"), "3");
        EXPECT_EQ(field(exits[0], "attachmentKinds"), "[1]");
        EXPECT_NE(exits[0].find("\"status\": 200"), std::string::npos) << exits[0];

        EXPECT_EQ(field(ends[0], "skippedEvents"), "0");
        EXPECT_EQ(field(ends[0], "flags"), "0");
    }
    // Every started path must have been forgotten again once its exit was handled; a remainder
    // here would mean an entry left in the visitor's bookkeeping.
    EXPECT_EQ(visitor.getStartedCount(), 0u);
}

}  // namespace
