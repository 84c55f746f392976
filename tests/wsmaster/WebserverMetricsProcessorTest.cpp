// ctest-labels: threads
// The web servers' metrics as the collector receives them: the visitor of one sub-agent's stored
// values sends the WebserverMetrics event (80) through a started master to the stand-in, whose
// decoder reads its fields in order; the Apache and Nginx counters go out as differences after
// a baseline, the others as reported; a sub-agent without new values sends nothing; and the
// processor thread triggers at start and after every pass and ends when stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/agent/ClassicTestAgent.h"
#include "support/base/CollectorStandIn.h"
#include "util/AprThread.h"
#include "wsmaster/MasterScene.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverMetricsProcessor.h"

namespace {

using agent::wsmaster::SubAgentMetrics;
using agent::wsmaster::SubAgentRegistry;
using agent::wsmaster::WebserverMetricsProcessor;
using agent::wsmaster::WebserverMetricsProcessorVisitor;
using agent::wsmaster::WebserverMetricsRecord;
using testsupport::CollectorStandIn;
using namespace masterscene;

constexpr int64_t TICKS = 4242;

WebserverMetricsRecord record(uint64_t slaveId, int64_t requests, int64_t traffic) {
    WebserverMetricsRecord r;
    r.slaveId = slaveId;
    r.requests = requests;
    r.traffic = traffic;
    r.idleWorkers = 3;
    r.busyWorkers = 2;
    r.maximumWorkers = 150;
    r.restartTime = 1700000000000000;
    r.currentTime = 1700000060000000;
    r.uptime = 60000000;
    return r;
}

WebserverMetricsRecord nginx(uint64_t slaveId, int64_t requests, int64_t traffic, int32_t accepted, int32_t handled) {
    WebserverMetricsRecord r = record(slaveId, requests, traffic);
    r.activeConnections = 4;
    r.accepted = accepted;
    r.handled = handled;
    r.reading = 1;
    r.writing = 2;
    r.waiting = 3;
    return r;
}

// A started master; sub-agents added to its registry by hand.
class MetricsScene : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scene_.standIn->ready()) << scene_.standIn->output();
        scene_.agent->run();
        ASSERT_TRUE(scene_.agent->isStarted()) << scene_.agent->logText();
    }
    SubAgentRegistry& registry() { return scene_.agent->getSubAgentRegistry(); }
    WebserverMetricsProcessorVisitor visitor(int32_t interval) {
        return WebserverMetricsProcessorVisitor(scene_.agent->getLog(), scene_.agent->getEventSender(), interval,
                                                [] { return TICKS; });
    }
    // Stores r as the report thread would, then one pass of the 10-second thread.
    void store(const WebserverMetricsRecord& r) {
        WebserverMetricsProcessorVisitor unused = visitor(-1);
        registry().updateMetrics(0, r, unused);
    }
    void pass() {
        WebserverMetricsProcessorVisitor v = visitor(10);
        registry().visitAll(v);
    }
    std::vector<std::string> events(int32_t subAgentId) {
        std::vector<std::string> found;
        for (const std::string& e : scene_.standIn->frames("event", "WebserverMetrics")) {
            if (CollectorStandIn::field(e, "subAgentId") == std::to_string(subAgentId)) found.push_back(e);
        }
        return found;
    }
    // Waits for count events of subAgentId, bounded; a marker sub-agent's event shows that
    // nothing else is on its way.
    bool waitForEvents(int32_t subAgentId, size_t count) {
        return scene_.standIn->waitFor(30, [&](const CollectorStandIn&) { return events(subAgentId).size() >= count; });
    }
    // Sends one event of a marker sub-agent after everything before it.
    void flushWithMarker(int32_t markerId) {
        registry().add(markerId, slave(3, static_cast<uint32_t>(markerId)), false, 0);
        store(record(slave(3, static_cast<uint32_t>(markerId)), 1, 1));
        pass();
        ASSERT_TRUE(waitForEvents(markerId, 1)) << scene_.standIn->record();
    }

    Scene scene_;
};

std::string longs(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

TEST_F(MetricsScene, ApacheTakesTheBaselineFirstThenSendsDifferences) {
    const uint64_t apache = slave(8, 1);
    registry().add(11, apache, false, 0);
    store(record(apache, 1000, 50000));
    pass();  // the baseline
    store(record(apache, 1250, 80000));
    pass();
    ASSERT_TRUE(waitForEvents(11, 1)) << scene_.standIn->record();
    const std::string event = events(11).front();
    EXPECT_EQ(CollectorStandIn::field(event, "firstLongs"), "[4242, 60000000, 1700000060000000, 1700000000000000]")
        << event;
    EXPECT_EQ(CollectorStandIn::field(event, "firstInts"), "[2, 3, 150, -1, -1]") << event;
    EXPECT_EQ(CollectorStandIn::field(event, "secondLongs"), longs(250, 30000)) << event;
    EXPECT_EQ(CollectorStandIn::field(event, "secondInts"), "[10, 0, 0, 0, 0, 0, 0]") << event;
    EXPECT_EQ(CollectorStandIn::field(event, "warnings"), "") << event;
    flushWithMarker(99);
    EXPECT_EQ(events(11).size(), 1u) << "the baseline pass sent an event";
}

TEST_F(MetricsScene, IisSendsItsValuesAsReportedAtOnce) {
    const uint64_t iis = slave(3, 2);
    registry().add(12, iis, false, 0);
    store(record(iis, 40, 7000));
    pass();
    ASSERT_TRUE(waitForEvents(12, 1)) << scene_.standIn->record();
    EXPECT_EQ(CollectorStandIn::field(events(12).front(), "secondLongs"), longs(40, 7000));
}

TEST_F(MetricsScene, NginxSendsConnectionDifferencesAndTheIntervalsTraffic) {
    const uint64_t server = slave(13, 3);
    registry().add(13, server, false, 0);
    store(nginx(server, 500, 100, 80, 79));
    pass();  // the baseline
    store(nginx(server, 560, 30, 90, 88));
    store(nginx(server, 570, 20, 95, 94));  // merged: the larger counts, the traffic added up
    pass();
    ASSERT_TRUE(waitForEvents(13, 1)) << scene_.standIn->record();
    const std::string event = events(13).front();
    EXPECT_EQ(CollectorStandIn::field(event, "secondLongs"), longs(70, 50)) << event;
    EXPECT_EQ(CollectorStandIn::field(event, "secondInts"), "[10, 4, 15, 15, 1, 2, 3]") << event;
    // The interval after: only its own traffic, the counts' growth since the last event.
    store(nginx(server, 600, 40, 100, 99));
    pass();
    ASSERT_TRUE(waitForEvents(13, 2)) << scene_.standIn->record();
    const std::string next = events(13).back();
    EXPECT_EQ(CollectorStandIn::field(next, "secondLongs"), longs(30, 40)) << next;
    EXPECT_EQ(CollectorStandIn::field(next, "secondInts"), "[10, 4, 5, 5, 1, 2, 3]") << next;
}

TEST_F(MetricsScene, ASubAgentWithoutNewValuesSendsNothingAndIsLogged) {
    const uint64_t quiet = slave(3, 4);
    registry().add(14, quiet, false, 0);
    store(record(quiet, 5, 5));
    pass();
    ASSERT_TRUE(waitForEvents(14, 1)) << scene_.standIn->record();
    pass();  // nothing arrived since
    flushWithMarker(98);
    EXPECT_EQ(events(14).size(), 1u);
    EXPECT_NE(scene_.agent->logText().find("No webserver metrics arrived for slave agent with id (sub/slave) "
                                           "0000000e/300000004 -- it might be starting or shutting down"),
              std::string::npos)
        << scene_.agent->logText();
}

TEST_F(MetricsScene, ASendAtOnceSubAgentIsVisitedWithItsOwnInterval) {
    const uint64_t eager = slave(3, 5);
    registry().add(15, eager, true, 30);
    store(record(eager, 9, 90));
    ASSERT_TRUE(waitForEvents(15, 1)) << scene_.standIn->record();
    const std::string ints = CollectorStandIn::field(events(15).front(), "secondInts");
    EXPECT_EQ(ints.substr(0, ints.find(',')), "[30");
}

TEST(WebserverMetricsProcessorThread, TriggersAtStartAndAfterEachPassAndEndsWhenStopped) {
    SubAgentRegistry registry(nullptr);
    std::atomic<int> triggers{0};
    // No event sender: the processor only triggers.
    WebserverMetricsProcessor processor(
        10, [&] { triggers.fetch_add(1); }, nullptr, registry, nullptr, nullptr);
    processor.setPeriodMicros(20000);
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "metricsTest");
    util::AprThread thread(&processor, nullptr, pool);
    thread.start(0);
    ASSERT_TRUE(testsupport::waitUntil(30, [&] { return triggers.load() >= 3; }));
    processor.stop();
    thread.join();
    const int after = triggers.load();
    EXPECT_GE(after, 3);
    EXPECT_EQ(triggers.load(), after);
}

}  // namespace
