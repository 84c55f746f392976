// ctest-labels: threads
// The master agent against the collector stand-in: its thirteen pseudo methods (ids 1 to 13, kept
// over a reconnect; a refused one stops the rest and disables instrumentation with reason 9), the
// property map a sub-agent is registered with, the registration's bound on a silent collector,
// and expiry telling the collector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/agent/TestChannels.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "wsmaster/MasterScene.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgentImpl.h"
#include "wsmaster/WebserverEventSender.h"
#include "wsmaster/WebserverInstrumentorClient.h"

namespace {

using agent::wsmaster::SubAgentRegistry;
using agent::wsmaster::WebserverAgentConfiguration;
using agent::wsmaster::WebserverAgentImpl;
using testsupport::CollectorStandIn;
using testsupport::waitUntil;
using namespace masterscene;

// --- pseudo methods -------------------------------------------------------------------------------

TEST(MasterPseudoMethods, ThirteenMethodsWithIdsOneToThirteenKeptOverAReconnect) {
    Scene scene;
    ASSERT_TRUE(scene.standIn->ready()) << scene.standIn->output();
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    EXPECT_TRUE(scene.agent->isRunning());
    util::String type;
    EXPECT_TRUE(scene.agent->getProperty("agent.type", type));
    EXPECT_STREQ(type.c_str(), "master");
    ASSERT_TRUE(scene.standIn->waitFor(30, [](const CollectorStandIn& s) { return requests(s, "24").size() >= 13; }))
        << scene.standIn->record();
    const std::vector<std::string> described = requests(*scene.standIn, "24");
    ASSERT_EQ(described.size(), 13u) << scene.standIn->record();
    using Client = agent::wsmaster::WebserverInstrumentorClient;
    for (size_t i = 0; i < described.size(); ++i) {
        SCOPED_TRACE(described[i]);
        const Client::PseudoMethod& expected = Client::PSEUDO_METHODS[i];
        EXPECT_EQ(field(described[i], "id"), std::to_string(i + 1));
        EXPECT_EQ(field(described[i], "method"), quoted(expected.method));
        EXPECT_EQ(field(described[i], "source"), quoted(expected.className));
        EXPECT_EQ(field(described[i], "texts"), "[" + quoted(expected.api) + "]");
        EXPECT_EQ(field(described[i], "line"), "-2");
    }
    EXPECT_STREQ(Client::PSEUDO_METHODS[0].method, "Web request");
    EXPECT_STREQ(Client::PSEUDO_METHODS[12].method, "Proxy Request");
    EXPECT_EQ(scene.agent->getInstrumentationState(), 0);

    // The collector restarts on the same port: the reconnected channel describes the thirteen
    // again under their ids, and registering them again adds none.
    const apr_port_t port = scene.standIn->port();
    scene.standIn.reset();
    CollectorStandIn::Options options;
    options.port = port;
    CollectorStandIn second(options);
    ASSERT_TRUE(second.ready()) << second.output();
    ASSERT_TRUE(second.waitFor(60, [](const CollectorStandIn& s) { return requests(s, "24").size() >= 13; }))
        << second.record() << scene.agent->logText();
    ASSERT_TRUE(waitUntil(30, [&] {
        return scene.agent->logText().find("Instrumentation channel: Sending 13 Transformations") != std::string::npos;
    }));
    std::vector<std::string> ids;
    for (const std::string& line : requests(second, "24")) ids.push_back(field(line, "id"));
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    std::vector<std::string> expectedIds;
    for (int i = 1; i <= 13; ++i) expectedIds.push_back(std::to_string(i));
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(scene.agent->getMethodCount(), 13u);
    EXPECT_EQ(scene.agent->getInstrumentationState(), 0);
}

TEST(MasterPseudoMethods, ARefusedFifthStopsTheRestAndDisablesInstrumentation) {
    // The fifth registration is answered long after the socket time-out.
    Scene scene("{\"channels\": {\"Instrumentation\": {\"answerDelays\": {\"24\": [0, 0, 0, 0, 30, 0]}}}}",
                {{"sotimeout", "3"}});
    ASSERT_TRUE(scene.standIn->ready()) << scene.standIn->output();
    scene.agent->run();
    ASSERT_TRUE(waitUntil(60, [&] {
        return scene.agent->logText().find("could not register method(s) => disabling instrumentation") !=
               std::string::npos;
    })) << scene.agent->logText();
    EXPECT_EQ(scene.agent->getInstrumentationState(),
              agent::wsmaster::WebserverInstrumentorClient::REASON_REGISTRATION_FAILED);
    EXPECT_EQ(scene.agent->getMethodCount(), 4u);
    EXPECT_EQ(scene.agent->getMethodInfo(5), nullptr);
    EXPECT_NE(scene.agent->logText().find(
                  "failed to register method (api='PHP include_once', class='', method='include_once')"),
              std::string::npos);
    const std::vector<std::string> described = requests(*scene.standIn, "24");
    EXPECT_GE(described.size(), 5u);
    for (const std::string& line : described) EXPECT_LE(std::stoi(field(line, "id")), 5) << line;
}

// --- sub-agent registration -------------------------------------------------------------------------

TEST(MasterTechnologies, NamesAndTypeCodes) {
    struct Row {
        int32_t code;
        const char* name;
        const char* type;
    } rows[] = {{1, "IIS 7.0", "16"},  {8, "Apache 2.4", "16"}, {12, "PHP 5.6", "-128"}, {13, "Nginx", "16"},
                {15, "Node.js", "32"}, {0, "<unknown>", "16"},  {200, "<unknown>", "16"}};
    for (const Row& row : rows) {
        EXPECT_STREQ(agent::wsmaster::technologyName(row.code), row.name) << row.code;
        EXPECT_STREQ(agent::wsmaster::technologyTypeCode(row.code), row.type) << row.code;
    }
}

struct RegistrationCase {
    const char* name;
    int32_t technology;
    const char* segment;  // the sub-agent's shared memory
    std::vector<std::pair<std::string, std::string>> reported;
    // Expected map entries; a null value: the key is absent.
    std::vector<std::pair<std::string, const char*>> expected;
    bool sendAtOnce;
    int32_t interval;
    const char* logged;  // null: nothing particular
};

const char* const SEGMENT = "/SRV/qv/conf/quorVanelWebServerSharedMemory";  // matches ignoring case

const std::vector<RegistrationCase>& registrationCases() {
    static const std::vector<RegistrationCase> cases = {
        {"SendAtOnceWithoutIntervalIsCleared",
         7,
         SEGMENT,
         {{"subagent.metrics.sendatonce", "1"}},
         {{"subagent.name", "Apache 2.2"},
          {"agent.techtype", "16"},
          {"agent.instrumentationState", "0"},
          {"subagent.metrics.sendatonce", nullptr},
          {"subagent.status", nullptr}},
         false,
         -1,
         "we can not send metrics at once because we did not receive a valid interval from (sub/slave) "},
        {"SendAtOnceWithInterval",
         1,
         SEGMENT,
         {{"subagent.metrics.sendatonce", "1"}, {"subagent.metrics.interval", "10"}},
         {{"subagent.name", "IIS 7.0"}, {"subagent.metrics.interval", "10"}, {"subagent.metrics.sendatonce", nullptr}},
         true,
         10,
         nullptr},
        {"NegativeIntervalIsForwardedButNotKept",
         8,
         SEGMENT,
         {{"subagent.metrics.interval", "-5"}, {"subagent.metrics.sendatonce", "0"}},
         {{"subagent.metrics.interval", "-5"}},
         false,
         -1,
         nullptr},
        {"ReportedNameOverrides",
         12,
         SEGMENT,
         {{"subagent.name", "frontend php"}, {"subagent.status", "2"}},
         {{"subagent.name", "frontend php"}, {"agent.techtype", "-128"}, {"subagent.status", "2"}},
         false,
         -1,
         nullptr},
        {"SecretsAreMaskedBeforeTheyAreSent",
         6,
         SEGMENT,
         {{"proxy.password", "hunter2"}, {"process.commandline", "httpd -k start --token abc -X"}},
         {{"proxy.password", "***"}, {"process.commandline", "httpd -k start --token *** -X"}},
         false,
         -1,
         nullptr},
    };
    return cases;
}

class MasterRegistration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scene = new Scene();
        scene->agent->run();
    }
    static void TearDownTestSuite() {
        delete scene;
        scene = nullptr;
    }
    static Scene* scene;
};
Scene* MasterRegistration::scene = nullptr;

TEST_F(MasterRegistration, PropertyMapFollowsTheReportedProperties) {
    ASSERT_TRUE(scene->agent->isStarted()) << scene->agent->logText();
    Master& master = *scene->agent;
    uint32_t low = 0x10;
    for (const RegistrationCase& c : registrationCases()) {
        SCOPED_TRACE(c.name);
        const uint64_t slaveId = slave(c.technology, low++);
        util::Properties reported(nullptr, false);
        for (const auto& pair : c.reported) reported.put(pair.first.c_str(), pair.second.c_str());
        const int32_t id = master.registerSubAgent(slaveId, c.segment, reported);
        ASSERT_NE(id, -1) << master.logText();
        EXPECT_EQ(master.getSubAgentRegistry().lookup(slaveId), id);
        EXPECT_EQ(scene->configuration.assigned(slaveId), id) << "written into the configuration first";
        SubAgentRegistry::SubAgentState state{};
        ASSERT_TRUE(master.getSubAgentRegistry().getState(slaveId, state));
        EXPECT_EQ(state.sendAtOnce, c.sendAtOnce);
        EXPECT_EQ(state.interval, c.interval);

        agent::SubAgentInfo* info = master.getSubAgentInfo(id);
        ASSERT_NE(info, nullptr);
        const util::Properties& map = *info->getProperties();
        for (const auto& [key, value] : c.expected) {
            const util::Properties::Entry* entry = map.getEntry(key.c_str());
            if (value == nullptr) {
                EXPECT_EQ(entry, nullptr) << key;
            } else {
                ASSERT_NE(entry, nullptr) << key;
                EXPECT_STREQ(entry->value.c_str(), value) << key;
            }
        }
        if (c.logged != nullptr) {
            EXPECT_NE(master.logText().find(c.logged), std::string::npos) << master.logText();
        }
        // The collector is told.
        ASSERT_TRUE(scene->standIn->waitFor(20, [&](const CollectorStandIn& s) {
            for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
                if (field(line, "subAgentId") == std::to_string(id)) return true;
            }
            return false;
        })) << scene->standIn->record();
    }
}

// A sender that does not use the master's segment reaches neither the collector nor the
// configuration nor the registry, and many of them give one line.
TEST_F(MasterRegistration, ASegmentMismatchIsRefusedBeforeTheCollectorHearsOfIt) {
    ASSERT_TRUE(scene->agent->isStarted());
    Master& master = *scene->agent;
    const size_t registeredBefore = scene->standIn->frames("event", "RegisterSubAgent").size();
    const struct {
        const char* name;
        const char* segment;
    } mismatches[] = {{"OtherSegment", "/other/conf/quorVanelWebServerSharedMemory"}, {"EmptySegment", ""}};
    uint32_t low = 0x400;
    for (const auto& c : mismatches) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 50; ++i) {
            const uint64_t slaveId = slave(15, low++);
            util::Properties reported(nullptr, false);
            EXPECT_EQ(master.registerSubAgent(slaveId, c.segment, reported), -1);
            EXPECT_EQ(master.getSubAgentRegistry().lookup(slaveId), -1);
            EXPECT_EQ(scene->configuration.assigned(slaveId), -1);
        }
    }
    const std::string text = master.logText();
    size_t lines = 0;
    for (size_t at = text.find("Rejecting slave agent due to a shared memory mismatch"); at != std::string::npos;
         at = text.find("Rejecting slave agent due to a shared memory mismatch", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("a slave agent (id: f00000400) using /other/conf/quorVanelWebServerSharedMemory is attempting "
                        "registration on a master agent using /srv/qv/conf/quorVanelWebServerSharedMemory"),
              std::string::npos)
        << text;
    // A sub-agent of the segment registers after them; nothing of the refused ones came before it.
    util::Properties none(nullptr, false);
    const int32_t id = master.registerSubAgent(slave(15, 0x7FF), SEGMENT, none);
    ASSERT_NE(id, -1) << master.logText();
    ASSERT_TRUE(scene->standIn->waitFor(20, [&](const CollectorStandIn& s) {
        const std::vector<std::string> lines = s.frames("event", "RegisterSubAgent");
        return !lines.empty() && field(lines.back(), "subAgentId") == std::to_string(id);
    })) << scene->standIn->record();
    EXPECT_EQ(scene->standIn->frames("event", "RegisterSubAgent").size(), registeredBefore + 1);
}

// The records a sub-agent could not send while no master read them reach the pings' counts: at
// registration what no master acknowledged, then each increase; a new process anew.
TEST_F(MasterRegistration, WhatASubAgentCouldNotSendIsCountedOnce) {
    ASSERT_TRUE(scene->agent->isStarted());
    Master& master = *scene->agent;
    agent::communication::EventSender* sender = master.getEventSender();
    ASSERT_NE(sender, nullptr);
    const uint64_t skippedBefore = sender->getDroppedEventCount(38);
    const uint64_t discardedBefore = sender->getDroppedEventCount(1);
    const uint64_t slaveId = slave(7, 0x500);
    util::Properties reported(nullptr, false);
    reported.put("subagent.reports.skippedpaths", "10");
    reported.put("subagent.reports.discarded", "3");
    reported.put("subagent.reports.skippedpaths.acknowledged", "4");
    reported.put("subagent.reports.discarded.acknowledged", "1");
    reported.put("subagent.pid", "4242");
    // Each process's slot of the segment's books, as its core claims it.
    const int32_t slots[] = {scene->configuration.host.claimBooksSlot(4000, 4242, 0),
                             scene->configuration.host.claimBooksSlot(4001, 4242, 77)};
    ASSERT_GE(slots[0], 0);
    ASSERT_GE(slots[1], 0);
    ASSERT_NE(slots[0], slots[1]);
    reported.put("subagent.reports.slot", std::to_string(slots[0]).c_str());
    const int32_t id = master.registerSubAgent(slaveId, SEGMENT, reported);
    ASSERT_NE(id, -1) << master.logText();
    EXPECT_EQ(sender->getDroppedEventCount(38) - skippedBefore, 6u);
    EXPECT_EQ(sender->getDroppedEventCount(1) - discardedBefore, 2u);
    // The collector is not shown the counts as properties.
    agent::SubAgentInfo* info = master.getSubAgentInfo(id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getProperties()->getEntry("subagent.reports.skippedpaths"), nullptr);

    const struct {
        const char* skipped;
        const char* discarded;
        const char* token;  // of the process
        uint64_t skippedTotal;
        uint64_t discardedTotal;
    } keepalives[] = {{"10", "3", "0", 6, 2}, {"15", "3", "0", 11, 2}, {"15", "9", "0", 11, 8}, {"2", "0", "77", 13, 8}};
    for (const auto& k : keepalives) {
        SCOPED_TRACE(k.skipped);
        util::Properties again(nullptr, false);
        again.put("subagent.reports.skippedpaths", k.skipped);
        again.put("subagent.reports.discarded", k.discarded);
        again.put("subagent.reports.process", k.token);
        again.put("subagent.pid", "4242");
        again.put("subagent.reports.slot", std::to_string(slots[k.token[0] == '0' ? 0 : 1]).c_str());
        master.takeSubAgentLosses(slaveId, again);
        EXPECT_EQ(sender->getDroppedEventCount(38) - skippedBefore, k.skippedTotal);
        EXPECT_EQ(sender->getDroppedEventCount(1) - discardedBefore, k.discardedTotal);
    }
    // Once a ping carried them, each process finds what it handed over acknowledged in the
    // segment.
    const auto acknowledged = [&](uint32_t token) {
        uint32_t skipped = 0;
        uint32_t discarded = 0;
        if (!scene->configuration.host.readLossAcknowledgement(slots[token == 0 ? 0 : 1], 4242, token, skipped,
                                                               discarded)) {
            return std::vector<uint32_t>{};
        }
        return std::vector<uint32_t>{skipped, discarded};
    };
    EXPECT_TRUE(waitUntil(60, [&] {
        return acknowledged(0) == std::vector<uint32_t>{15, 9} && acknowledged(77) == std::vector<uint32_t>{2, 0};
    })) << master.logText();
    // One line a minute.
    const std::string text = master.logText();
    const size_t first = text.find(
        "Slave agent 700000500 could not send 6 requests and 2 other report records while "
        "no master read them");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("while no master read them", first + 100), std::string::npos) << text;
}

// The entries a sub-agent process sent that no master handled are counted at its registration; they
// and the loss counts it reports are booked in the segment before a ping that carries their counts
// leaves the master, the entries it hands over once the event sender writes what they committed. A
// master killed at any moment after that ping leaves nothing for the next one to count again.
TEST_F(MasterRegistration, UnhandledEntriesAndLossesAreBookedBeforeThePingThatCountsThem) {
    ASSERT_TRUE(scene->agent->isStarted());
    Master& master = *scene->agent;
    agent::communication::EventSender* sender = master.getEventSender();
    ASSERT_NE(sender, nullptr);
    technology::ws::config::WebserverConfigurationHost& host = scene->configuration.host;
    // Nothing counted before is still on its way.
    ASSERT_TRUE(waitUntil(60, [&] {
        return sender->getDeliveredDropCounts().skippedChainlet >= sender->getCountedDropMark().skippedChainlet;
    }));
    const int32_t slot = host.claimBooksSlot(4343, 4343, 5);
    ASSERT_GE(slot, 0);
    host.writeBooked(slot, 4343, 5, 10);  // by an earlier master
    agent::wsmaster::ReportBooks& books = master.getReportBooks();
    constexpr uint32_t SOCKET = 50001;
    for (int i = 0; i < 3; ++i) books.noteEntry(SOCKET);  // handled here before the registration
    books.setCurrentSource(SOCKET);
    const uint64_t skippedBefore = sender->getDroppedEventCount(38);
    util::Properties reported(nullptr, false);
    reported.put("subagent.pid", "4343");
    reported.put("subagent.reports.process", "5");
    reported.put("subagent.reports.slot", std::to_string(slot).c_str());
    reported.put("subagent.reports.sententries", "20");
    reported.put("subagent.reports.skippedpaths", "2");
    reported.put("subagent.reports.discarded", "0");
    ASSERT_NE(master.registerSubAgent(slave(7, 0x600), SEGMENT, reported), -1) << master.logText();
    const uint64_t countedMark = sender->getCountedDropMark().skippedChainlet;
    EXPECT_EQ(sender->getDroppedEventCount(38) - skippedBefore, 9u) << "7 entries no master handled, 2 not sent";
    // The 7 counted wait for the ping that carries them, which may have been written already.
    uint32_t booked = 0;
    EXPECT_TRUE(host.readBooked(slot, 4343, 5, booked));
    EXPECT_TRUE(booked == 13u || booked == 20u) << booked;
    books.noteEntry(SOCKET);
    // This thread committed the registration's records: the entry is booked once they are written.
    EXPECT_TRUE(waitUntil(60, [&] {
        return host.readBooked(slot, 4343, 5, booked) && (booked == 14u || booked == 21u);
    })) << booked;
    // Once the ping that carries the 9 has left (the collector's end acknowledged it), its books and
    // the losses' acknowledgement were written before it.
    ASSERT_TRUE(waitUntil(60, [&] { return sender->getDeliveredDropCounts().skippedChainlet >= countedMark; }))
        << master.logText();
    uint32_t skipped = 0;
    uint32_t discarded = 0;
    EXPECT_TRUE(host.readLossAcknowledgement(slot, 4343, 5, skipped, discarded));
    EXPECT_EQ(skipped, 2u);
    EXPECT_TRUE(host.readBooked(slot, 4343, 5, booked));
    EXPECT_EQ(booked, 21u);
    // The next master takes the books over and counts none of them again.
    agent::wsmaster::ReportBooks next;
    next.setCurrentSource(SOCKET + 1);
    EXPECT_EQ(next.registration(agent::wsmaster::ReportBooks::Process{4343, 5, slot}, 21, true, booked), 0u);
    EXPECT_NE(master.logText().find("sent 7 requests that no master turned into paths"), std::string::npos)
        << master.logText();
}

// A take is acknowledged in the segment only once the pings that went out carried the sender's
// counts up to its mark, in the order taken.
TEST(MasterLossAcknowledgements, EachTakeIsAcknowledgedOnceItsMarkWasDelivered) {
    testsupport::ScratchDirectory scratch{"qvwsacks"};
    PublishedConfiguration published(scratch);
    agent::wsmaster::LossAcknowledgements acknowledgements(&published.master);
    using Take = agent::wsmaster::LossAcknowledgements::Take;
    const int32_t first = published.host.claimBooksSlot(101, 101, 7);
    const int32_t second = published.host.claimBooksSlot(102, 102, 1);
    acknowledgements.add(Take{first, 101, 7, 10, 3, {5, 20}});
    acknowledgements.add(Take{first, 101, 7, 12, 3, {5, 22}});
    acknowledgements.add(Take{second, 102, 1, 4, 0, {6, 23}});
    const auto read = [&](uint32_t pid, uint32_t token) {
        uint32_t skipped = 0;
        uint32_t discarded = 0;
        if (!published.host.readLossAcknowledgement(pid == 101 ? first : second, pid, token, skipped, discarded)) {
            return std::vector<uint32_t>{};
        }
        return std::vector<uint32_t>{skipped, discarded};
    };
    const struct {
        uint64_t discarded;
        uint64_t skipped;
        std::vector<uint32_t> first;
        std::vector<uint32_t> second;
        size_t pending;
    } deliveries[] = {
        {5, 19, {0, 0}, {0, 0}, 3},
        {5, 21, {10, 3}, {0, 0}, 2},
        {5, 23, {12, 3}, {0, 0}, 1},
        {6, 23, {12, 3}, {4, 0}, 0},
    };
    for (const auto& delivered : deliveries) {
        SCOPED_TRACE(delivered.skipped);
        acknowledgements.onDropCountsDelivered(delivered.discarded, delivered.skipped);
        EXPECT_EQ(read(101, 7), delivered.first);
        EXPECT_EQ(read(102, 1), delivered.second);
        EXPECT_EQ(acknowledgements.pending(), delivered.pending);
    }
    // A ping may take the counts between their count and the take: then the take is acknowledged
    // at once, not with the next ping (after a kill in between, the next master would count them
    // again).
    acknowledgements.add(Take{second, 102, 1, 6, 0, {6, 23}});
    EXPECT_EQ(read(102, 1), (std::vector<uint32_t>{6, 0}));
    EXPECT_EQ(acknowledgements.pending(), 0u);
    acknowledgements.add(Take{second, 102, 1, 7, 0, {6, 24}});
    EXPECT_EQ(read(102, 1), (std::vector<uint32_t>{6, 0}));
    EXPECT_EQ(acknowledgements.pending(), 1u);
}

TEST_F(MasterRegistration, AnIdOfMinusOneIsDrawnAgain) {
    ASSERT_TRUE(scene->agent->isStarted());
    std::vector<uint32_t> candidates{0xFFFFFFFFu, 0x00C0FFEEu};
    size_t next = 0;
    scene->agent->setIdSource([&](uint64_t) { return candidates[next++]; });
    util::Properties none(nullptr, false);
    EXPECT_EQ(scene->agent->registerSubAgent(slave(7, 0x99), SEGMENT, none), 0x00C0FFEE);
    EXPECT_EQ(next, 2u);
    // The same id again is refused by the agent: nothing enters the registry.
    next = 1;
    EXPECT_EQ(scene->agent->registerSubAgent(slave(7, 0x9A), SEGMENT, none), -1);
    EXPECT_EQ(scene->agent->getSubAgentRegistry().lookup(slave(7, 0x9A)), -1);
    EXPECT_NE(scene->agent->logText().find("failed to register new slave agent with id (sub/slave) 00c0ffee/70000009a"),
              std::string::npos);
    scene->agent->setIdSource(nullptr);
}

// A collector that leaves a request on the instrumentation channel unanswered holds a
// registration up for at most the channel's request bound (200 ms), not for the socket's time-out
// (20 s here) or the answer's delay (30 s); the upper bound here leaves a loaded machine (and
// ThreadSanitizer) room and still tells the bound from the time-out.
TEST(MasterSilentCollector, ARegistrationDoesNotWaitForAnUnansweredRequest) {
    // The thirteen pseudo methods are answered at once, the fourteenth registration never in time.
    Scene scene(
        "{\"channels\": {\"Instrumentation\": {\"answerDelays\": {\"24\": "
        "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30]}}}}",
        {{"sotimeout", "20"}});
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    ASSERT_TRUE(waitUntil(30, [&] { return scene.agent->getMethodCount() == 13; }));
    const util::StringParam className{"Late", 4, 1209};
    const util::StringParam method{"late", 4, 1209};
    std::atomic<int32_t> lateId{0};
    std::thread waiting(
        [&] { lateId.store(scene.agent->registerTransformation(className, method, nullptr, 0, 1, nullptr, nullptr)); });
    // The request is out: the channel waits for its answer, holding the channel.
    const bool delayed = scene.standIn->waitFor(20, [](const CollectorStandIn& s) {
        for (const std::string& line : requests(s, "24")) {
            if (!field(line, "answerDelay").empty()) return true;
        }
        return false;
    });
    util::Properties none(nullptr, false);
    const auto before = std::chrono::steady_clock::now();
    const int32_t id = scene.agent->registerSubAgent(slave(8, 0x77), SEGMENT, none);
    const auto elapsed = std::chrono::steady_clock::now() - before;
    waiting.join();
    ASSERT_TRUE(delayed) << scene.standIn->record();
    EXPECT_EQ(lateId.load(), -1);
    EXPECT_NE(id, -1) << scene.agent->logText();
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(scene.agent->getSubAgentRegistry().lookup(slave(8, 0x77)), id);
}

TEST(MasterWithoutConnection, RegistrationIsRefusedAndNothingWritten) {
    testsupport::ScratchDirectory scratch("qvwsmaster");
    testsupport::EmptyEnvironment environment;
    FakeHost host;
    PublishedConfiguration configuration(scratch);
    Master master(scratch, environment, {{"collector", "127.0.0.1:1"}}, &host, &configuration.master);
    // The configuration's "info" gave way to the log's thresholds.
    EXPECT_EQ(master.getConfiguration()->getFileLogLevel(), util::Log::FINEST);
    EXPECT_EQ(master.getConfiguration()->getConsoleLogLevel(), util::Log::NONE);
    util::Properties none(nullptr, false);
    EXPECT_EQ(master.registerSubAgent(slave(7, 1), SEGMENT, none), -1);

    EXPECT_FALSE(configuration.master.hasSubAgentRecords());
    EXPECT_EQ(master.getSubAgentRegistry().size(), 0u);
    // Timer flags 0 select every timer and are published as clock mode 63.
    master.calibrateTimeProvider(0, -1);
    EXPECT_EQ(configuration.clockMode(), 63);
    EXPECT_EQ(configuration.clockArgument(), -1);
    EXPECT_STREQ(master.getConfigurationFilePath().c_str(), "/srv/qv/conf/qvwsagent.ini");
    // Metrics go to the service for known sub-agents only; skipped-event values only with their flag.
    master.getSubAgentRegistry().add(0x42, slave(7, 2), false, -1);
    agent::wsmaster::WebserverMetricsRecord metrics;
    metrics.slaveId = slave(7, 2);
    master.processWebserverMetrics(metrics);
    metrics.slaveId = slave(7, 3);
    master.processWebserverMetrics(metrics);
    EXPECT_EQ(host.reported, (std::vector<std::pair<int32_t, uint64_t>>{{0x42, slave(7, 2)}}));
    master.recordSkippedEvents(41);
    EXPECT_TRUE(host.removed.empty());
    setWebserverFlags(WebserverDebugFlags::DEBUG_SKIPPED_EVENTS);
    master.recordSkippedEvents(41);
    master.recordSkippedEvents(43);
    setWebserverFlags(0);
    EXPECT_EQ(host.removed, std::vector<int64_t>{41});
    EXPECT_EQ(host.nonPending, std::vector<int64_t>{43});
    master.requestRestart();
    EXPECT_TRUE(master.isRestartRequested());
    EXPECT_FALSE(host.running.load());
    EXPECT_FALSE(master.isRunning());
}

// However many senders pass the segment check, the master registers at most MAX_SUB_AGENTS; the
// refusals beyond give one line.
TEST(MasterCapacity, RegistrationsStopAtTheCap) {
    Scene scene;
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    util::Properties none(nullptr, false);
    // Registered up to one below the cap without the collector's traffic; the last one as any.
    for (uint32_t i = 0; i + 1 < WebserverAgentImpl::MAX_SUB_AGENTS; ++i) {
        scene.agent->getSubAgentRegistry().add(static_cast<int32_t>(0x1000 + i), slave(8, 0x1000 + i), false, -1);
    }
    ASSERT_NE(scene.agent->registerSubAgent(slave(8, 0x8FFF), SEGMENT, none), -1) << scene.agent->logText();
    for (uint32_t i = 0; i < 10; ++i) {
        const uint64_t slaveId = slave(8, 0x9000 + i);
        EXPECT_EQ(scene.agent->registerSubAgent(slaveId, SEGMENT, none), -1);
        EXPECT_EQ(scene.agent->getSubAgentRegistry().lookup(slaveId), -1);
    }
    EXPECT_EQ(scene.agent->getSubAgentRegistry().size(), WebserverAgentImpl::MAX_SUB_AGENTS);
    const std::string text = scene.agent->logText();
    const std::string refusal = "slave agents are registered, the most this master takes";
    const size_t first = text.find(refusal);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(refusal, first + 1), std::string::npos);
}

// --- expiry -----------------------------------------------------------------------------------------

TEST(MasterExpiry, OnlyWithTheFlagASilentSubAgentIsUnregisteredAtTheCollector) {
    std::atomic<int64_t> micros{2000000000000};
    Scene scene("", {}, [&micros] { return micros.load(); });
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    util::Properties none(nullptr, false);
    const int32_t id = scene.agent->registerSubAgent(slave(6, 5), SEGMENT, none);
    ASSERT_NE(id, -1);
    micros += 16 * 1000000;
    setWebserverFlags(0);
    EXPECT_EQ(scene.agent->expireSubAgents(), 0);
    EXPECT_TRUE(scene.configuration.holdsSubAgentId(id));
    setWebserverFlags(WebserverDebugFlags::DEBUG_ENABLE_SUBAGENT_DEREGISTRATION);
    EXPECT_EQ(scene.agent->expireSubAgents(), 1);
    setWebserverFlags(0);
    EXPECT_EQ(scene.agent->getSubAgentRegistry().lookup(slave(6, 5)), -1);
    EXPECT_FALSE(scene.configuration.holdsSubAgentId(id));
    EXPECT_TRUE(scene.standIn->waitFor(20, [&](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("event", "UnregisterSubAgent")) {
            if (field(line, "subAgentId") == std::to_string(id)) return true;
        }
        return false;
    })) << scene.standIn->record();
    // stop ends the started state once and disables the published configuration.
    scene.agent->stop();
    EXPECT_FALSE(scene.agent->isStarted());
    EXPECT_TRUE(scene.configuration.disabled());
}

// An event channel that refuses every UnregisterSubAgent.
class RefusingUnregister : public agent::wsmaster::WebserverEventSender {
public:
    using WebserverEventSender::WebserverEventSender;
    bool sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                   const agent::communication::event::EventArguments& arguments) override {
        if (type == agent::communication::event::EVENT_UNREGISTER_SUB_AGENT) return false;
        return WebserverEventSender::sendTyped(type, provider, arguments);
    }
};

// A refused unregistration drops the agent's record anyway: a reconnect re-registers only the
// sub-agent's new id, never the old one beside it.
TEST(MasterExpiry, ARefusedUnregistrationLeavesNoRecordBehind) {
    std::atomic<int64_t> micros{2000000000000};
    Scene scene("", {}, [&micros] { return micros.load(); });
    scene.agent->senderFactory = [](Master& master) {
        return new RefusingUnregister(&master, master.getConfiguration());
    };
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    util::Properties none(nullptr, false);
    const uint32_t records = scene.agent->getSubAgentCount();
    const int32_t old = scene.agent->registerSubAgent(slave(6, 7), SEGMENT, none);
    ASSERT_NE(old, -1);
    ASSERT_NE(scene.agent->getSubAgentInfo(old), nullptr);
    micros += 16 * 1000000;
    setWebserverFlags(WebserverDebugFlags::DEBUG_ENABLE_SUBAGENT_DEREGISTRATION);
    EXPECT_EQ(scene.agent->expireSubAgents(), 1);
    setWebserverFlags(0);
    EXPECT_EQ(scene.agent->getSubAgentInfo(old), nullptr);
    const int32_t renewed = scene.agent->registerSubAgent(slave(6, 7), SEGMENT, none);
    ASSERT_NE(renewed, -1);
    EXPECT_NE(renewed, old);
    EXPECT_EQ(scene.agent->getSubAgentCount(), records + 1);
}

}  // namespace
