// ctest-labels: threads
// The master against a collector that reads slowly, under the load of several sub-agents that
// send over loopback UDP: the master's event sender runs out of room, and every request reaches
// the collector as a whole path (start, entry, link, exit, end) or is counted as a skipped path,
// never in part, whether it starts a path of its own or continues a caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventSender.h"
#include "support/base/EventBooks.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/AprPool.h"
#include "wsmaster/MasterScene.h"

namespace {

using namespace masterscene;
using technology::ws::ReportProtocol;
using testsupport::waitUntil;

constexpr int SUB_AGENTS = 6;
constexpr int REQUESTS_PER_SUB_AGENT = 4000;
// Datagrams sent and not yet read by the master, at most: the socket's buffer holds them all, so
// that the kernel drops none and every loss is the event sender's.
constexpr int64_t DATAGRAMS_IN_FLIGHT = 256;
constexpr int WAIT_SECONDS = 120;
// Each sub-agent's paths have ids of their own.
constexpr int32_t PATH_IDS_PER_SUB_AGENT = 100000;

// One sub-agent: registers, then sends each request's entry and exit record, never more than
// DATAGRAMS_IN_FLIGHT (over all sub-agents) ahead of the master.
void serve(int index, uint16_t port, const std::string& segment, Master& master, const MasterPump& pump,
           std::atomic<int64_t>& sent, std::atomic<bool>& failed) {
    util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "BackPressureSubAgent");
    technology::ws::UdpReportSink sink(memory, nullptr, port);
    ReportProtocol writer(nullptr, &sink);
    const uint64_t slaveId = slave(8, static_cast<uint32_t>(index + 1));
    technology::ws::SubAgentProperties properties;
    properties.id = slaveId;
    properties.name = segment.c_str();
    sent.fetch_add(1);
    writer.sendSubAgentProperties(properties);
    if (!waitUntil(WAIT_SECONDS, [&]() -> bool { return master.getSubAgentRegistry().lookup(slaveId) != -1; })) {
        failed.store(true);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_SECONDS);
    for (int32_t r = 0; r < REQUESTS_PER_SUB_AGENT; ++r) {
        while (sent.load() - pump.parsed() > DATAGRAMS_IN_FLIGHT) {
            if (std::chrono::steady_clock::now() > deadline) {
                failed.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const int32_t path = (index + 1) * PATH_IDS_PER_SUB_AGENT + r;
        const int64_t time = 1000 + 2 * static_cast<int64_t>(r);
        sent.fetch_add(2);
        writer.beginWebRequestEntry(slaveId);
        // Every other request continues a caller's path (a tag with an agent id): StartPath.
        const bool tagged = r % 2 == 1;
        writer.putInt(13, tagged ? 77 : 0);
        if (tagged) {
            writer.putInt(12, r);
            writer.putInt(14, 1);
            writer.putInt(16, 77);
            writer.putInt(15, r);
        }
        writer.putInt(4, path);
        writer.putInt(52, r);
        writer.putLong(3, time);
        writer.putString(1, "/shop/item");
        writer.endWebRequestEntry();
        writer.beginWebRequestExit(slaveId);
        writer.putInt(4, path);
        writer.putInt(52, r);
        writer.putLong(26, time + 1);
        writer.putInt(30, 200);
        writer.endWebRequestExit();
    }
}

TEST(MasterBackPressure, EveryRequestArrivesAsAWholePathOrIsCountedAsSkipped) {
    CollectorStandIn::Options options;
    // About 200 KB a second: slower than the master sends on any machine that runs the suite.
    options.script = R"({"channels": {"Eventsender": {"readPause": 0.02}}})";
    options.countEvents = true;
    options.maxSeconds = 400;
    // A small pool, so that the slow collector fills it within the load.
    Scene scene(options, {{"buffers", "1000"}});
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    ASSERT_TRUE(scene.standIn->waitFor(WAIT_SECONDS, [](const CollectorStandIn& s) {
        return s.record().find("\"channel\": 102") != std::string::npos;
    }));
    auto* manager = dynamic_cast<technology::shared::FixedSizeBufferManager*>(
        scene.agent->getEventSender()->getBufferManager());
    ASSERT_NE(manager, nullptr);

    int64_t datagrams = 0;
    {
        MasterPump pump(*scene.agent);
        std::atomic<int64_t> sent{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> subAgents;
        for (int i = 0; i < SUB_AGENTS; ++i) {
            subAgents.emplace_back(serve, i, pump.port(), scene.host.sharedMemoryName, std::ref(*scene.agent),
                                   std::cref(pump), std::ref(sent), std::ref(failed));
        }
        for (std::thread& t : subAgents) t.join();
        ASSERT_FALSE(failed.load()) << "the master did not keep up with its sub-agents\n" << scene.agent->logText();
        ASSERT_TRUE(waitUntil(WAIT_SECONDS,
                              [&]() -> bool { return pump.parsed() + static_cast<int64_t>(pump.lost()) >= sent.load(); }));
        datagrams = sent.load();
        ASSERT_EQ(0u, pump.lost()) << "the kernel or the size check lost datagrams: the books cannot close";
        ASSERT_EQ(datagrams, pump.parsed());
    }
    // What the sender holds reaches the slow collector before the master stops, so that the
    // shut-down has only the last counts to tell.
    ASSERT_TRUE(waitUntil(WAIT_SECONDS, [&]() -> bool {
        return static_cast<int64_t>(manager->getFreeChunkCount()) + 64 >= manager->getChunkCount();
    }));
    scene.agent->stop();
    const std::string log = scene.agent->logText();
    ASSERT_TRUE(scene.standIn->waitFor(WAIT_SECONDS, testsupport::eventConnectionEnded)) << scene.standIn->output();

    const testsupport::EventBooks books = testsupport::readEventBooks(scene.standIn.get(), log);
    const CollectorStandIn& collector = *scene.standIn;
    const int64_t roots = testsupport::receivedEvents(collector, "StartRootPath");
    const int64_t continued = testsupport::receivedEvents(collector, "StartPath");
    const int64_t starts = roots + continued;
    const int64_t requests = static_cast<int64_t>(SUB_AGENTS) * REQUESTS_PER_SUB_AGENT;
    SCOPED_TRACE(books.describe());
    EXPECT_GT(books.skippedPaths(), 0) << "the collector never made the master drop a path";
    EXPECT_GT(roots, 0);
    EXPECT_GT(continued, 0);
    // Whole paths: every one started is entered, linked, exited and ended, nothing of a path
    // arrives without its start, and no path stays open.
    for (const char* name : {"MethodEntry", "InsertLink", "MethodExit", "EndPath"}) {
        EXPECT_EQ(starts, testsupport::receivedEvents(collector, name)) << name;
    }
    EXPECT_EQ(0, books.withoutStart);
    EXPECT_EQ(0, books.withoutEnd);
    // Every request is one of them or one skipped path.
    EXPECT_EQ(requests, starts + books.skippedPaths());
}

}  // namespace
