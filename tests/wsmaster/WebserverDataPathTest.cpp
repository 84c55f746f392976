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

#include "support/agent/ClassicTestAgent.h"
#include "support/base/Gate.h"
#include "support/base/LogCapture.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/Properties.h"
#include "wsmaster/MasterScene.h"
#include "wsmaster/WebserverAgentListener.h"
#include "wsmaster/WebserverEventSender.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

namespace {

using namespace masterscene;
using agent::wsmaster::WebserverAgentListener;
using agent::wsmaster::WebserverEventSenderRequestVisitorImpl;
using technology::ws::ReportProtocol;
using testsupport::waitUntil;

// Given both to registerSubAgent and to the registration record sent over UDP, so the sub-agent
// has the same name whichever way it is registered first.
const char* const SEGMENT = "/srv/qv/conf/quorVanelWebServerSharedMemory";

// The master's sender, which a test can make refuse method exits, or accept path events without
// sending them (for the bulk of a bookkeeping test).
class ControlledSender : public agent::wsmaster::WebserverEventSender {
public:
    using WebserverEventSender::WebserverEventSender;
    bool sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                   const agent::communication::event::EventArguments& arguments) override {
        namespace ev = agent::communication::event;
        switch (type) {
            case ev::EVENT_METHOD_EXIT:
                if (refuseExits.load()) return false;
                return mute.load() || WebserverEventSender::sendTyped(type, provider, arguments);
            case ev::EVENT_START_ROOT_PATH:
            case ev::EVENT_START_PATH:
                if (refuseStarts.load()) return false;
                return mute.load() || WebserverEventSender::sendTyped(type, provider, arguments);
            case ev::EVENT_METHOD_ENTRY:
                if (refuseEntries.load()) return false;
                return mute.load() || WebserverEventSender::sendTyped(type, provider, arguments);
            // These two can be muted but not refused, so a test can refuse an entry or an exit and
            // still see how the path is ended.
            case ev::EVENT_INSERT_LINK:
            case ev::EVENT_END_PATH:
                return mute.load() || WebserverEventSender::sendTyped(type, provider, arguments);
            // Any type not listed above goes out whatever the flags say.
            default:
                return WebserverEventSender::sendTyped(type, provider, arguments);
        }
    }
    std::atomic<bool> refuseStarts{false};
    std::atomic<bool> refuseEntries{false};
    std::atomic<bool> refuseExits{false};
    std::atomic<bool> mute{false};
};

// One started master for the suite, with one registered sub-agent.
class DataPath : public ::testing::Test {
protected:
    // The same id that UdpPool reports, so records written by a request under test are looked up
    // under the id that registered() registers.
    static constexpr uint64_t SLAVE = testsupport::MemoryReportPool::SLAVE_ID;

    static void SetUpTestSuite() {
        scene = new Scene();
        // The factory is set before run(), so the sender the master starts with is this one. The
        // fixture keeps a plain pointer to it for flipping the flags and does not delete it.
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
        // A fatal failure in SetUp makes gtest skip the test body, so a master that did not start
        // is reported with its log and no test runs against it.
        ASSERT_TRUE(scene->agent->isStarted()) << scene->agent->logText();
        sender->refuseStarts.store(false);
        sender->refuseEntries.store(false);
        sender->refuseExits.store(false);
        sender->mute.store(false);
    }

    // Registers the sub-agent on the first call and finds the same id on later ones, so tests can
    // run alone or in any order. The result is still -1 if the registration fails, which is why
    // callers check it.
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
    // Satisfied by count or more events, so it does not notice a duplicate; the tests compare the
    // exact number afterwards.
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
    UdpPool(apr_pool_t* memory, uint16_t port) : sink(memory, nullptr, port) {}
    // Each call makes a new writer on the one shared sink, and the caller must hand it back to
    // release(), which deletes it. The sink is a member, so the writers must not outlive the pool.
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
        agent::communication::ByteBuffer published(1 << 20);
        // The changed configuration is written out, flipped from writing to reading and read back
        // into the same object, which stands for a sub-agent reading what was published. Setting
        // clockMode alone would leave the clock as it was.
        configuration->writeTo(published);
        published.flip();
        configuration->readFrom(published);
        configuration->fixup(&serial, nullptr, nullptr, &requestNumber, nullptr, nullptr, &percentage);
    }
    // This override is what sends the records of the core's requests to the UDP sink.
    technology::ws::ReportPool* getReportPool() override { return &udp; }
    UdpPool udp;
};

TEST_F(DataPath, RequestsOfASubAgentReachTheCollectorAsPaths) {
    // No thread serves this listener; the test itself receives and processes below. It is built
    // before the core, because the core's sink needs the port that getPort() returns.
    WebserverAgentListener listener(2000, 50000, scene->agent->getLog(), 0, nullptr, "");
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get());
    util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "DataPathTest");
    UdpCore core(memory, listener.getPort());
    technology::ws::WebserverDebugFlags::reset();

    // The registration record goes the same way.
    const bool wasRegistered = scene->agent->getSubAgentRegistry().lookup(SLAVE) != -1;
    // Another test may have registered the sub-agent already, as the master is shared. If not,
    // this record must go out ahead of the requests' records: entries of an unregistered sub-agent
    // send nothing.
    if (!wasRegistered) {
        technology::ws::SubAgentProperties properties;
        properties.id = SLAVE;
        properties.name = SEGMENT;
        ReportProtocol writer(nullptr, &core.udp.sink);
        writer.sendSubAgentProperties(properties);
    }
    const int serve = 2;
    // Keeps the requests alive to the end of the test. Declared after core, so they are destroyed
    // before the core they were built on.
    std::vector<std::unique_ptr<testsupport::FieldRequest>> requests;
    for (int i = 0; i < serve; ++i) {
        auto request = std::make_unique<testsupport::FieldRequest>(core, "/shop/item" + std::to_string(i), "id=7");
        request->requestHeaders = {{"Host", "shop.example"}};
        (*request)->startRequest(-1);
        (*request)->captureRequestParameters();
        (*request)->onResponseHeaders();
        (*request)->captureResponse();
        (*request)->finishRequest();
        requests.push_back(std::move(request));
    }
    // The core numbers paths from 100 and requests from 500, so the second request is path 101
    // with serialNo 501.
    const int32_t firstPath = 100;
    // Each round receives, empties the queue through the visitor and then looks for the last
    // path's end. The queue size is asked first because processNextReport can wait on an empty
    // queue, and here that would stall the only thread that fills it.
    ASSERT_TRUE(waitUntil(30, [&] {
        listener.receive();
        while (listener.getQueueSize() > 0) listener.processNextReport(visitor);
        return eventsOf("EndPath", firstPath + serve - 1).size() == 1;
    })) << scene->standIn->record() << scene->agent->logText();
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
        // Exits are picked by serialNo, the request number, and not by tagId as eventsOf does.
        for (const std::string& line : scene->standIn->frames("event", "MethodExit")) {
            if (field(line, "serialNo") == std::to_string(500 + i)) exits.push_back(line);
        }
        ASSERT_EQ(starts.size(), 1u) << scene->standIn->record();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(links.size(), 1u);
        ASSERT_EQ(exits.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        // One path's events in order, all on behalf of the sub-agent.
        const std::vector<std::string> inOrder = {starts[0], entries[0], links[0], exits[0], ends[0]};
        for (size_t k = 0; k < inOrder.size(); ++k) {
            EXPECT_EQ(field(inOrder[k], "subAgentId"), sub) << inOrder[k];
            if (k > 0) {
                EXPECT_LT(std::stoll(field(inOrder[k - 1], "offset")), std::stoll(field(inOrder[k], "offset")));
            }
        }
        // Above zero because UdpCore turned the clock on; an entry with time zero would have sent
        // nothing. The path's start and its method entry must carry the same time.
        const std::string entryTime = field(starts[0], "tickCount");
        EXPECT_GT(std::stoll(entryTime), 0);
        EXPECT_EQ(field(starts[0], "kind"), "100");
        EXPECT_EQ(field(starts[0], "cross"), "[-1]");
        EXPECT_EQ(field(starts[0], "customTag"), "null");

        EXPECT_EQ(field(entries[0], "methodId"), "1");
        EXPECT_EQ(field(entries[0], "serialNo"), std::to_string(500 + i));
        EXPECT_EQ(field(entries[0], "tickCount"), entryTime);
        // The hop count climbs along the path: 1 at the entry, 2 on the entry side of the link, 3
        // at the exit.
        EXPECT_EQ(field(entries[0], "tagHopCount"), "1");
        // The request attachment, and the application's: the sub-agent's default application is
        // end-user monitored.
        EXPECT_EQ(field(entries[0], "attachmentKinds"), "[0, 25]");
        EXPECT_NE(entries[0].find("\"/shop/item" + std::to_string(i) + "\", \"id=7\""), std::string::npos) << entries[0];

        EXPECT_EQ(field(links[0], "entryTagHopCount"), "2");
        EXPECT_EQ(field(links[0], "exitTagHopCount"), "-1");
        EXPECT_EQ(field(links[0], "taggingSensorId"), "100");

        // Equal times are allowed, since a quick request can enter and exit within one tick of the
        // clock.
        EXPECT_GE(std::stoll(field(exits[0], "tickCount")), std::stoll(entryTime));
        EXPECT_EQ(field(exits[0], "tagHopCount"), "3");
        EXPECT_EQ(field(exits[0], "attachmentKinds"), "[1]");
        EXPECT_NE(exits[0].find("\"status\": 200"), std::string::npos) << exits[0];

        EXPECT_EQ(field(ends[0], "skippedEvents"), "0");
        EXPECT_EQ(field(ends[0], "flags"), "0");
    }
    // Both exits took their paths out of the visitor's bookkeeping.
    EXPECT_EQ(visitor.getStartedCount(), 0u);
}

// --- the visitor's decisions ----------------------------------------------------------------------

struct Field {
    // Handed on as it is to the visitor's put call, and together with text it decides which put
    // call that is.
    uint16_t key;
    int64_t value;  // ints and longs
    const char* text = nullptr;  // strings: value is ignored
};

// A record as the reader hands it over: begin, the fields, end.
void entry(WebserverEventSenderRequestVisitorImpl& visitor, uint64_t slave, const std::vector<Field>& fields) {
    visitor.beginWebRequestEntry(slave);
    for (const Field& f : fields) {
        // A text makes the field a string whatever its key: {46, 0, "MT-1"} goes out as a string,
        // {13, 5} as an int. Keys 3 and 17 are longs; a value under any other key is cut to 32
        // bits, so a new long field has to be added to this test.
        if (f.text != nullptr) {
            visitor.putUtf8String(f.key, f.text);
        } else if (f.key == 3 || f.key == 17) {
            visitor.putLong(f.key, f.value);
        } else {
            visitor.putInt(f.key, static_cast<int32_t>(f.value));
        }
    }
    visitor.endWebRequestEntry();
}

// Sends the smallest exit record these tests need. For a path the visitor does not know it sends
// no events but still gives the visitor the chance to clean up, and several tests call it just for
// that.
void exitRecord(WebserverEventSenderRequestVisitorImpl& visitor, uint64_t slave, int32_t path, int32_t number,
                int64_t time) {
    visitor.beginWebRequestExit(slave);
    visitor.putInt(4, path);
    visitor.putInt(52, number);
    visitor.putLong(26, time);
    visitor.putInt(30, 200);
    visitor.endWebRequestExit();
}

// Time stands still until a test adds to now, so expiry and clean-up limits can be hit to the
// nanosecond. The clock holds a pointer to this object, so it must outlive the visitor; the tests
// declare it first.
struct FakeNanos {
    std::atomic<int64_t> now{1000000000000LL};
    WebserverEventSenderRequestVisitorImpl::Clock clock() {
        return [this] { return now.load(); };
    }
};

struct StartCase {
    const char* name;
    std::vector<Field> fields;  // besides path id, request number and entry time
    // Becomes field 3 of the record; zero means that no path is started.
    int64_t entryTime;
    const char* event;  // null: nothing is sent
    // Only the fields listed here are compared. An empty list leaves the row to check the kind of
    // start and the attachments.
    std::vector<std::pair<const char*, std::string>> expected;
    // May be null only where event is null, as it is compared whenever a method entry was sent.
    const char* attachmentKinds;
};

// Feeds every row to one visitor first and then checks what arrived, so a row also shows that
// nothing is left over from the rows before it.
TEST_F(DataPath, TheEntryChoosesHowThePathStarts) {
    const int32_t subAgentId = registered();
    ASSERT_NE(subAgentId, -1) << scene->agent->logText();
    FakeNanos time;
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get(), time.clock());
    // In the second row cross lists fields 112, 13, 12 and 14 in that order: 9, 5, 6, 7. The
    // fourth and fifth rows carry the same tag; field 25 set to 1 turns the plain path into a
    // linked root path. In the last row field 7 is 0, so the text in field 9 adds no attachment.
    // The last row must send events, because the wait below is for its InsertLink.
    const std::vector<StartCase> cases = {
        {"WithoutAgentIdARootPath",
         {{13, 0}, {46, 0, "XT-not-mobile"}},
         5000,
         "StartRootPath",
         {{"kind", "100"}, {"cross", "[-1]"}, {"customTag", "null"}, {"tagInfo", "{\"tag\": 1209, \"text\": \"\"}"}},
         "[0]"},
        {"AForeignServerIdARootPathWithTheTagFields",
         {{13, 5}, {12, 6}, {14, 7}, {112, 9}, {113, 0, "FT-1"}, {5, 0, "load-1"}},
         5001,
         "StartRootPath",
         {{"cross", "[9, 5, 6, 7]"},
          {"customTag", "{\"tag\": 1209, \"text\": \"FT-1\"}"},
          {"tagInfo", "{\"tag\": 1209, \"text\": \"load-1\"}"},
          {"tickCount", "5001"}},
         "[0]"},
        {"EntryTimeZeroSendsNothing", {{13, 0}}, 0, nullptr, {}, nullptr},
        {"AnAsyncTagALinkedRootPath",
         {{13, 5}, {12, 6}, {14, 7}, {16, 8}, {15, 3}, {25, 1}},
         5002,
         "StartLinkedRootPath",
         {{"prevAgentId", "5"}, {"prevTagId", "6"}, {"prevTagHopCount", "7"}, {"rootAgentId", "8"}, {"rootTagId", "3"},
          {"originCode", "100"}, {"threadId", "0"}, {"customTag", "\"\""}},
         "[0]"},
        {"ATagAPathWithTheEndUserApplicationAndMobileAttachments",
         {{13, 5}, {12, 6}, {14, 7}, {16, 8}, {15, 3}, {9, 0, "session"}, {7, 3}, {23, 0, "shop"}, {46, 0, "MT-1"}},
         5003,
         "StartPath",
         {{"prevAgentId", "5"}, {"rootTagId", "3"}, {"tickCount", "5003"}},
         "[0, 21, 25, 26]"},
        {"EndUserDataWithoutItsRequestIdStaysOut",
         {{13, 0}, {9, 0, "session"}, {7, 0}},
         5004,
         "StartRootPath",
         {},
         "[0]"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<Field> fields = cases[i].fields;
        // The row's index gives its path id and request number: row 2, the one with entry time
        // zero, is path 2002 and request 3002.
        fields.push_back({4, static_cast<int64_t>(2000 + i)});
        fields.push_back({52, static_cast<int64_t>(3000 + i)});
        fields.push_back({3, cases[i].entryTime});
        entry(visitor, SLAVE, fields);
        EXPECT_EQ(visitor.isStarted(static_cast<int32_t>(2000 + i)), cases[i].event != nullptr) << cases[i].name;
    }
    // Events arrive in order: once the last row's are there, every earlier row's are too.
    ASSERT_TRUE(waitForEvent("InsertLink", static_cast<int32_t>(2000 + cases.size() - 1)))
        << scene->standIn->record();
    for (size_t i = 0; i < cases.size(); ++i) {
        const StartCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const int32_t path = static_cast<int32_t>(2000 + i);
        // Counted over all three kinds of start, so a path that was started twice in different
        // ways fails too.
        size_t starts = 0;
        for (const char* kind : {"StartRootPath", "StartPath", "StartLinkedRootPath"}) {
            const std::vector<std::string> found = eventsOf(kind, path);
            starts += found.size();
            if (c.event == nullptr || std::string(kind) != c.event) {
                EXPECT_TRUE(found.empty()) << kind;
                continue;
            }
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(field(found[0], "subAgentId"), std::to_string(subAgentId));
            for (const auto& [key, value] : c.expected) EXPECT_EQ(field(found[0], key), value) << key;
        }
        EXPECT_EQ(starts, c.event != nullptr ? 1u : 0u);
        // A started path has exactly one entry and one link, and a path that was not started has
        // neither.
        const std::vector<std::string> entries = eventsOf("MethodEntry", path);
        ASSERT_EQ(entries.size(), c.event != nullptr ? 1u : 0u);
        EXPECT_EQ(eventsOf("InsertLink", path).size(), entries.size());
        if (!entries.empty()) {
            EXPECT_EQ(field(entries[0], "attachmentKinds"), c.attachmentKinds);
        }
    }
}

struct ExitCase {
    const char* name;
    bool started;
    int64_t exitTime;
    // Refuses the method entry but not the start, so the path counts as started all the same.
    bool refuseEntry;
    bool refuseExit;
    // Whether a MethodExit is expected to arrive.
    bool methodExit;
    // The skippedEvents expected in the EndPath, as text.
    const char* endPathSkipped;  // null: no end path
};

TEST_F(DataPath, TheExitEndsOnlyAStartedPath) {
    const int32_t subAgentId = registered();
    ASSERT_NE(subAgentId, -1);
    FakeNanos time;
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get(), time.clock());
    // The first clean-up runs at the first exit; the rows below come within the next 6 s.
    exitRecord(visitor, SLAVE, 1, 1, 1);
    // skippedEvents is 0 for a complete path, 1 when the exit was refused, and 2 when the entry
    // was refused and the exit was therefore held back. With exit time zero the path still moves
    // from started to finished, but no EndPath is sent. The last row must end its path, because
    // the wait below is for that EndPath.
    const std::vector<ExitCase> cases = {
        {"AStartedPathEnds", true, 9000, false, false, true, "0"},
        {"AnUnknownPathSendsNothing", false, 9000, false, false, false, nullptr},
        {"ExitTimeZeroSendsNothingButFinishesThePath", true, 0, false, false, false, nullptr},
        {"ARefusedMethodExitIsMarkedInTheEndPath", true, 9000, false, true, false, "1"},
        // An exit without its entry would break the path: the end counts both.
        {"APathWhoseEntryWasRefusedEndsWithoutAnExit", true, 9000, true, false, false, "2"},
        {"AnotherStartedPathEnds", true, 9001, false, false, true, "0"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const ExitCase& c = cases[i];
        const int32_t path = static_cast<int32_t>(4000 + i);
        // Each refusal is switched on just around the one record it is meant for, so it cannot
        // touch the other half of the path or the next row.
        sender->refuseEntries.store(c.refuseEntry);
        if (c.started) entry(visitor, SLAVE, {{13, 0}, {4, path}, {52, 5000 + static_cast<int64_t>(i)}, {3, 8000}});
        sender->refuseEntries.store(false);
        // Taken between entry and exit, so the differences below are the work of the exit alone:
        // one fewer started and one more finished for a known path, no change for an unknown one.
        const size_t startedBefore = visitor.getStartedCount();
        const size_t finishedBefore = visitor.getFinishedCount();
        sender->refuseExits.store(c.refuseExit);
        exitRecord(visitor, SLAVE, path, 5000 + static_cast<int32_t>(i), c.exitTime);
        sender->refuseExits.store(false);
        EXPECT_FALSE(visitor.isStarted(path)) << c.name;
        EXPECT_EQ(visitor.getStartedCount(), startedBefore - (c.started ? 1 : 0)) << c.name;
        EXPECT_EQ(visitor.getFinishedCount(), finishedBefore + (c.started ? 1 : 0)) << c.name;
    }
    // The rows were sent in order, so once the last end is there, an event missing from an earlier
    // row will not come any more.
    ASSERT_TRUE(waitForEvent("EndPath", static_cast<int32_t>(4000 + cases.size() - 1))) << scene->standIn->record();
    for (size_t i = 0; i < cases.size(); ++i) {
        const ExitCase& c = cases[i];
        SCOPED_TRACE(c.name);
        size_t exits = 0;
        for (const std::string& line : scene->standIn->frames("event", "MethodExit")) {
            if (field(line, "serialNo") == std::to_string(5000 + i)) {
                ++exits;
                EXPECT_EQ(field(line, "tickCount"), std::to_string(c.exitTime));
                EXPECT_EQ(field(line, "subAgentId"), std::to_string(subAgentId));
            }
        }
        EXPECT_EQ(exits, c.methodExit ? 1u : 0u);
        const std::vector<std::string> ends = eventsOf("EndPath", static_cast<int32_t>(4000 + i));
        ASSERT_EQ(ends.size(), c.endPathSkipped != nullptr ? 1u : 0u);
        if (!ends.empty()) {
            EXPECT_EQ(field(ends[0], "skippedEvents"), c.endPathSkipped);
        }
    }
}

// Calls the visitor's proxy methods directly, without listener or queue. The two reports are
// reused for four calls with new tag and sequence numbers: a plain one, one with a refused exit,
// one with a refused start, and a last one that marks the end.
TEST_F(DataPath, AProxiedCallIsAPathOfMethodThirteen) {
    const int32_t subAgentId = registered();
    ASSERT_NE(subAgentId, -1);
    FakeNanos time;
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get(), time.clock());
    technology::ws::ProxyEnterReport enter;
    enter.id = SLAVE;
    enter.start = 7000;
    enter.cpuTime = 11;
    enter.sequenceNumber = 6100;
    enter.tagNumber = 6000;
    // Expected below in decimal as prevAgentId: 0x1234 is 4096 + 512 + 48 + 4 = 4660.
    // requestTagNumber becomes prevTagId, and the two origin fields become rootAgentId and
    // rootTagId.
    enter.subAgentId = 0x1234;
    enter.requestTagNumber = 77;
    enter.originAgentId = 5;
    enter.originTagId = 9;
    visitor.sendProxyEnter(enter);
    EXPECT_TRUE(visitor.isStarted(6000));
    technology::ws::ProxyExitReport exit;
    exit.id = SLAVE;
    exit.end = 7100;
    exit.sequenceNumber = 6100;
    // Must repeat the enter report's tagNumber, by which the visitor finds the started path. The
    // sequence number comes back as the events' serialNo.
    exit.tagNumber = 6000;
    exit.uri = "/backend";
    exit.query = "x=1";
    exit.method = "POST";
    exit.status = 502;
    visitor.sendProxyExit(exit);
    EXPECT_FALSE(visitor.isStarted(6000));

    // A second call whose method exit is refused still ends its path, the exit counted there.
    enter.tagNumber = 6001;
    enter.sequenceNumber = 6101;
    visitor.sendProxyEnter(enter);
    exit.tagNumber = 6001;
    exit.sequenceNumber = 6101;
    sender->refuseExits.store(true);
    visitor.sendProxyExit(exit);
    sender->refuseExits.store(false);
    EXPECT_FALSE(visitor.isStarted(6001));

    // A third whose start is refused is dropped whole: its exit sends nothing.
    enter.tagNumber = 6002;
    enter.sequenceNumber = 6102;
    // Unlike a refused method entry, a refused start leaves no started path behind, so the exit
    // that follows finds nothing to end.
    sender->refuseStarts.store(true);
    visitor.sendProxyEnter(enter);
    sender->refuseStarts.store(false);
    EXPECT_FALSE(visitor.isStarted(6002));
    exit.tagNumber = 6002;
    exit.sequenceNumber = 6102;
    visitor.sendProxyExit(exit);
    // The call after it goes out whole; once its end arrived, nothing of the dropped one can follow.
    enter.tagNumber = 6003;
    enter.sequenceNumber = 6103;
    visitor.sendProxyEnter(enter);
    exit.tagNumber = 6003;
    exit.sequenceNumber = 6103;
    visitor.sendProxyExit(exit);

    ASSERT_TRUE(waitForEvent("EndPath", 6000) && waitForEvent("InsertLink", 6001)) << scene->standIn->record();
    const std::vector<std::string> starts = eventsOf("StartPath", 6000);
    ASSERT_EQ(starts.size(), 1u);
    for (const auto& [key, value] : std::vector<std::pair<const char*, std::string>>{
             {"prevAgentId", "4660"}, {"prevTagId", "77"}, {"prevTagHopCount", "2"}, {"rootAgentId", "5"},
             {"rootTagId", "9"}, {"originCode", "100"}, {"tickCount", "7000"}}) {
        EXPECT_EQ(field(starts[0], key), value) << key;
    }
    const std::vector<std::string> entries = eventsOf("MethodEntry", 6000);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(entries[0], "methodId"), "13");
    EXPECT_EQ(field(entries[0], "serialNo"), "6100");
    EXPECT_EQ(field(entries[0], "cpuTime"), "11");
    EXPECT_EQ(eventsOf("InsertLink", 6000).size(), 1u);
    std::vector<std::string> exits;
    for (const std::string& line : scene->standIn->frames("event", "MethodExit")) {
        if (field(line, "serialNo") == "6100") exits.push_back(line);
    }
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(field(exits[0], "attachmentKinds"), "[28]");
    for (const char* part : {"\"/backend\"", "\"x=1\"", "\"POST\"", "502"}) {
        EXPECT_NE(exits[0].find(part), std::string::npos) << part << "\n" << exits[0];
    }
    EXPECT_EQ(eventsOf("EndPath", 6000).size(), 1u);
    // Path 6003 was sent last. Only after its end can the checks for 6001 read its EndPath without
    // a wait, and the empty results for 6002 be taken as final.
    ASSERT_TRUE(waitForEvent("EndPath", 6003)) << scene->standIn->record();
    ASSERT_EQ(eventsOf("EndPath", 6001).size(), 1u);
    EXPECT_EQ(field(eventsOf("EndPath", 6001)[0], "skippedEvents"), "1");
    EXPECT_EQ(field(eventsOf("EndPath", 6000)[0], "skippedEvents"), "0");
    for (const char* name : {"StartPath", "MethodEntry", "InsertLink", "EndPath"}) {
        EXPECT_TRUE(eventsOf(name, 6002).empty()) << name;
    }
    // Exits are looked up by serialNo, so the dropped call is checked here by its number 6102.
    for (const std::string& line : scene->standIn->frames("event", "MethodExit")) {
        EXPECT_NE(field(line, "serialNo"), "6102");
    }
}

// --- the started paths' bookkeeping --------------------------------------------------------------------

TEST_F(DataPath, TheTenThousandAndFirstFinishedPathForcesACleanUp) {
    ASSERT_NE(registered(), -1);
    sender->mute.store(true);
    FakeNanos time;
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get(), time.clock());
    // The clock does not move after this, so no later clean-up can be due by time; the one below
    // is caused by the number of finished paths.
    exitRecord(visitor, SLAVE, 1, 1, 1);  // the first clean-up
    const int32_t limit = static_cast<int32_t>(WebserverEventSenderRequestVisitorImpl::FINISHED_CLEANUP_THRESHOLD);
    for (int32_t path = 1; path <= limit; ++path) {
        entry(visitor, SLAVE, {{13, 0}, {4, path}, {52, path}, {3, 100}});
        exitRecord(visitor, SLAVE, path, path, 200);
    }
    // Reaching the limit is not enough to clean up. A finished path also keeps its queue entry
    // until then, so both counts stand at the limit.
    EXPECT_EQ(visitor.getFinishedCount(), static_cast<size_t>(limit));
    EXPECT_EQ(visitor.getQueuedCount(), static_cast<size_t>(limit));
    entry(visitor, SLAVE, {{13, 0}, {4, limit + 1}, {52, 1}, {3, 100}});
    entry(visitor, SLAVE, {{13, 0}, {4, limit + 2}, {52, 2}, {3, 100}});
    // This exit makes limit + 1 finished paths, one too many. Of the limit + 2 queue entries the
    // clean-up removes the limit + 1 finished ones, and path limit + 2, still open, is left.
    exitRecord(visitor, SLAVE, limit + 1, 1, 200);
    EXPECT_EQ(visitor.getFinishedCount(), 0u);
    EXPECT_EQ(visitor.getQueuedCount(), 1u) << "the unfinished path stays";
    EXPECT_TRUE(visitor.isStarted(limit + 2));
}

TEST_F(DataPath, APathWhoseExitNeverComesExpiresWithItsQueueEntry) {
    ASSERT_NE(registered(), -1);
    sender->mute.store(true);
    FakeNanos time;
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get(), time.clock());
    // Gets the first clean-up out of the way before the two paths start, so the later ones depend
    // on the clock.
    exitRecord(visitor, SLAVE, 1, 1, 1);
    entry(visitor, SLAVE, {{13, 0}, {4, 10}, {52, 1}, {3, 100}});  // never exits
    entry(visitor, SLAVE, {{13, 0}, {4, 11}, {52, 2}, {3, 100}});  // started again later
    // One nanosecond short of the expiry: a path must be older than the limit to go, and the
    // clean-up at the next exit has to keep both.
    time.now += WebserverEventSenderRequestVisitorImpl::STARTED_EXPIRY_NANOS - 1;
    // A second start of a known path adds a queue entry and does not replace the old one. The
    // queue then holds three entries, for paths 10, 11 and 11, but only two paths are started.
    entry(visitor, SLAVE, {{13, 0}, {4, 11}, {52, 3}, {3, 100}});
    exitRecord(visitor, SLAVE, 99, 99, 200);  // unknown: only the clean-up runs
    EXPECT_TRUE(visitor.isStarted(10)) << "not older than an hour yet";
    EXPECT_EQ(visitor.getQueuedCount(), 3u);

    // Far enough for the next clean-up to be due. The first two entries are now one expiry plus
    // one interval old, about 3606 s, and expire; the second start of path 11 is only some 6 s
    // old.
    time.now += WebserverEventSenderRequestVisitorImpl::CLEANUP_INTERVAL_NANOS + 1;
    exitRecord(visitor, SLAVE, 99, 99, 200);
    EXPECT_FALSE(visitor.isStarted(10));
    EXPECT_TRUE(visitor.isStarted(11)) << "its later start stays";
    EXPECT_EQ(visitor.getStartedCount(), 1u);
    // The old entry of path 11 was removed without taking the path along, because the path had a
    // later start. That start's entry is the one left.
    EXPECT_EQ(visitor.getQueuedCount(), 1u);
}

TEST_F(DataPath, AnUnregisteredSubAgentsRecordsSendNothing) {
    FakeNanos time;
    WebserverEventSenderRequestVisitorImpl visitor(scene->agent.get(), time.clock());
    // An id that no test registers.
    const uint64_t stranger = 0x80000BEEFull;
    entry(visitor, stranger, {{13, 0}, {4, 8000}, {52, 1}, {3, 100}, {23, 0, "shop"}});
    EXPECT_FALSE(visitor.isStarted(8000));
    // Its attachments were reset: a registered sub-agent's next entry does not carry them.
    ASSERT_NE(registered(), -1);
    // Uses the same visitor on purpose: had the stranger's field 23 been kept, this entry would
    // carry more than attachment kind 0. Its arrival also proves that nothing of path 8000 is
    // still on the way.
    entry(visitor, SLAVE, {{13, 0}, {4, 8001}, {52, 2}, {3, 100}});
    ASSERT_TRUE(waitForEvent("MethodEntry", 8001));
    EXPECT_EQ(field(eventsOf("MethodEntry", 8001)[0], "attachmentKinds"), "[0]");
    EXPECT_TRUE(eventsOf("StartRootPath", 8000).empty());
}

// Records as a sub-agent writes them; the last one kept.
class KeptRecords : public technology::ws::ReportSink {
public:
    // Copies the bytes, because they belong to the caller, and replaces the record before. A test
    // can so have a record written once and send the same bytes as often as it likes.
    bool send(const uint8_t* bytes, uint64_t size) override {
        last.assign(bytes, bytes + size);
        return true;
    }
    std::vector<uint8_t> last;
};

// Needs no registration, as HoldingVisitor ignores the id it is given.
constexpr uint64_t SLAVE_OF_FLOOD = 0x800000077ull;

// --- a flood ----------------------------------------------------------------------------------------

// Counts the status records it is given; the first holds the report thread until released.
class HoldingVisitor : public agent::wsmaster::WebserverEventSenderRequestVisitor {
public:
    void sendSubAgentStatus(uint64_t, uint32_t) override {
        // fetch_add returns the count before the call, so only the first record is held. It is
        // already counted while it waits in the gate, which the sum in the flood test relies on.
        if (count.fetch_add(1) == 0) gate.holdInside();
    }
    std::atomic<uint64_t> count{0};
    testsupport::Gate gate;
};

class AtomicReporter : public agent::wsmaster::SkippedEventReporter {
public:
    void report() override { ++count; }
    std::atomic<uint64_t> count{0};
};

// Needs no master: the listener, its queue and two threads are enough. While the first record
// holds the report thread nothing leaves the queue, so the number of dropped datagrams can be
// foretold exactly.
TEST(ListenerFlood, EveryDatagramIsParsedOrCountedAsSkipped) {
    testsupport::LogCapture log;
    AtomicReporter skipped;
    setWebserverFlags(0);
    // The 20 is the most the queue holds before it drops, and the checks below depend on it.
    WebserverAgentListener listener(5, 20, log.get(), 0, &skipped, "");
    HoldingVisitor visitor;
    std::atomic<bool> stop{false};
    // The host's receive loop and the report thread.
    std::thread receiving([&] {
        while (!stop.load()) listener.receive();
    });
    std::thread reporting([&] {
        while (!stop.load()) listener.processNextReport(visitor);
    });

    util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "FloodTest");
    technology::ws::UdpReportSink sink(memory, nullptr, listener.getPort());
    KeptRecords records;
    ReportProtocol writer(nullptr, &records);
    // Written once into records to get the bytes of one status record. The same bytes are then
    // sent again and again, so writer must not be used meanwhile: datagram refers to records.last.
    writer.sendSubAgentStatus(SLAVE_OF_FLOOD, 1);
    const std::vector<uint8_t>& datagram = records.last;
    // One datagram to hold the report thread and twenty bursts of ten.
    const uint64_t sent = 201;
    // Parsed, waiting or dropped: each datagram received must be in one of these. The three
    // numbers are read one after another and may not fit together for a moment, so the sum is
    // polled.
    auto accounted = [&] { return visitor.count.load() + listener.getQueueSize() + listener.getQueue().getDroppedCount(); };
    // The first datagram holds the report thread; the rest come in bursts that stay far below
    // the socket's buffer, so the kernel drops none.
    ASSERT_TRUE(sink.send(datagram.data(), datagram.size()));
    // The bursts must not start before the report thread is held, or it could take some of them
    // off the queue and the exact numbers below would not hold.
    ASSERT_TRUE(visitor.gate.waitUntilInside());
    const uint64_t burst = 10;
    bool caughtUp = true;
    // n is the number sent before the burst: it runs from 1 to 191, and after the last burst 201
    // must be accounted for. The first two bursts fill the queue to 20, and the other eighteen are
    // dropped whole.
    for (uint64_t n = 1; n < sent && caughtUp; n += burst) {
        for (uint64_t k = 0; k < burst; ++k) ASSERT_TRUE(sink.send(datagram.data(), datagram.size()));
        caughtUp = waitUntil(20, [&] { return accounted() == n + burst; });
        EXPECT_LE(listener.getQueueSize(), 20u);
    }
    EXPECT_TRUE(caughtUp) << accounted();
    // Final already, since nothing is sent after this: 201 less the one held and the 20 queued is
    // 180.
    const uint64_t dropped = listener.getQueue().getDroppedCount();
    EXPECT_EQ(listener.getQueueSize(), 20u);
    EXPECT_EQ(dropped, sent - 21) << "one held by the report thread, twenty queued";

    visitor.gate.release();
    // Once released, the report thread parses the 20 queued records after the one it held, 21 in
    // all.
    EXPECT_TRUE(waitUntil(20, [&] { return visitor.count.load() == sent - dropped && listener.getQueueSize() == 0; }));
    // Set before wakeUp(): a report thread woken while stop was still false would go back to
    // waiting, and join() would hang. The receiving thread gets no such call and sees the flag
    // when receive() returns.
    stop.store(true);
    listener.getQueue().wakeUp();
    receiving.join();
    reporting.join();

    EXPECT_EQ(visitor.count.load() + dropped, sent);
    // The reporter is told of each dropped datagram, not once for a run of them.
    EXPECT_EQ(skipped.count.load(), dropped);
    // The log, in contrast, has one line for the queue filling up and one for its emptying,
    // although 180 datagrams were dropped in between.
    EXPECT_EQ(log.countLines("ReportProtocolQueue high watermark reached"), 1) << log.text();
    EXPECT_EQ(log.countLines("ReportProtocolQueue low watermark reached"), 1) << log.text();
    WebserverDebugFlags::reset();
}

}  // namespace
