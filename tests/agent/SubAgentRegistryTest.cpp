// ctest-labels: threads
// The classic agent's sub-agent registry: ids the collector gives or the agent draws (never one
// already taken), registration while the collector is away and its retry, unregistration,
// counters reported as statistics events once per timer tick (a test clock) and reset by each
// report, and a connection pool registered again by its next attachment after a reconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/Chainlet.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/base/CollectorStandIn.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/Counter.h"
#include "util/Properties.h"

namespace {

using testsupport::ClassicTestAgent;
using testsupport::waitUntil;
using testsupport::CollectorStandIn;

std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

std::unique_ptr<util::Properties> properties(const char* name) {
    std::unique_ptr<util::Properties> set(new util::Properties(nullptr, true));
    set->put("agent.name", name);
    return set;
}

// Timer ticks on request: each wait of a timer thread returns (a tick) once for every tick()
// since that thread's previous tick, and otherwise waits for the sender's real signal, as the
// shut-down gives it.
class TickingClock : public agent::communication::EventSender::TimerClock {
public:
    int64_t now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return ticks_ * 10000000;
    }
    bool waitFor(util::Condition& condition, int64_t) override {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                int& done = done_[&condition];
                if (done < ticks_) {
                    ++done;
                    return false;
                }
            }
            if (condition.waitFor(20000)) return true;
        }
    }
    void tick() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++ticks_;
    }

private:
    std::mutex mutex_;
    // Ticks each thread (by its condition) has run.
    std::map<util::Condition*, int> done_;
    int ticks_ = 0;
};

testsupport::OptionList at(apr_port_t port) { return {{"collector", "127.0.0.1:" + std::to_string(port)}}; }

// --- ids ------------------------------------------------------------------------------------------

// Without the collector an asked id is kept and -1 draws one: the draw, or the next free id above
// it when a record has it, wrapping at 32767. Each is kept as not registered and logged as such.
TEST(SubAgentIds, FallbackIdsNeverCollide) {
    struct Case {
        const char* name;
        std::vector<int32_t> taken;
        int32_t drawn;
        int32_t expected;
    } cases[] = {
        {"free draw", {}, 17, 17},
        {"draw taken", {17}, 17, 18},
        {"run of taken ids", {17, 18, 19}, 17, 20},
        {"wraps past the top", {32767, 0}, 32767, 1},
        {"draw beyond the range folds into it", {}, 32768 + 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassicTestAgent agent(testsupport::OptionList{{"collector", "127.0.0.1:1"}});
        ASSERT_NE(agent.getConfiguration(), nullptr);
        ASSERT_EQ(agent.openLogFile(), 0);
        const auto props = properties("worker");
        for (int32_t id : c.taken) ASSERT_EQ(agent.registerSubAgent(id, props.get(), 0), id);
        agent.setRandomSource([&c] { return c.drawn; });
        EXPECT_EQ(agent.registerSubAgent(-1, props.get(), 0), c.expected);
        const agent::SubAgentInfo* info = agent.getSubAgentInfo(c.expected);
        ASSERT_NE(info, nullptr);
        EXPECT_FALSE(info->isRegistered());
        ASSERT_NE(info->getProperties(), nullptr);
        EXPECT_EQ(agent.getSubAgentCount(), c.taken.size() + 2) << "the agent's own entry besides";
        const std::string log = agent.logText();
        EXPECT_EQ(log.find("New subAgent registered successfully"), std::string::npos) << log;
        EXPECT_NE(log.find("not accepted by the collector"), std::string::npos) << log;
    }
}

TEST(SubAgentIds, SecondRegistrationOfAnIdIsRefusedAndKeepsTheFirst) {
    ClassicTestAgent agent(testsupport::OptionList{{"collector", "127.0.0.1:1"}});
    ASSERT_NE(agent.getConfiguration(), nullptr);
    ASSERT_EQ(agent.openLogFile(), 0);
    const auto first = properties("first");
    const auto second = properties("second");
    ASSERT_EQ(agent.registerSubAgent(5, first.get(), 0), 5);
    EXPECT_EQ(agent.registerSubAgent(5, second.get(), 0), -1);
    EXPECT_EQ(agent.getSubAgentInfo(5)->getProperties()->getStringCopy("agent.name", ""), util::String("first"));
    EXPECT_NE(agent.logText().find("Trying to register a subAgent[00000005] that is already registered."),
              std::string::npos);
    // Nothing can be sent without the event channel: the record stays.
    EXPECT_FALSE(agent.unregisterSubAgent(5));
    EXPECT_NE(agent.getSubAgentInfo(5), nullptr);
    EXPECT_NE(agent.logText().find("Failed to remove subAgent 00000005: The event channel may be disconnected."),
              std::string::npos);
}

TEST(SubAgentIds, CountersBelongToKnownSubAgents) {
    ClassicTestAgent agent(testsupport::OptionList{{"collector", "127.0.0.1:1"}});
    ASSERT_NE(agent.getConfiguration(), nullptr);
    ASSERT_EQ(agent.openLogFile(), 0);
    const auto props = properties("worker");
    ASSERT_EQ(agent.registerSubAgent(3, props.get(), 0), 3);
    util::Counter* counter = agent.registerCounter(3, 11);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(agent.registerCounter(3, 11), counter) << "one counter per id";
    EXPECT_EQ(agent.getCounter(3, 11), counter);
    EXPECT_EQ(agent.registerCounter(4, 11), nullptr);
    agent.unregisterCounter(3, 11);
    EXPECT_EQ(agent.getCounter(3, 11), nullptr);
    agent.unregisterCounter(4, 11);
    const util::StringParam none{nullptr, 0, 1209};
    const util::StringParam texts[6] = {none, none, none, none, none, none};
    EXPECT_FALSE(agent.registerConnectionPool(9, 1, texts, 2, none, 3)) << "cannot send events";
    const std::string log = agent.logText();
    EXPECT_NE(log.find("Registration of counter id 11 for non-registered subagent 00000004"), std::string::npos);
    EXPECT_NE(log.find("Unregistration of counter id 11 for non-registered subagent 00000004"), std::string::npos);
}

// --- with the collector -------------------------------------------------------------------------

struct Connected {
    explicit Connected(apr_port_t port = 0, const std::string& script = "") {
        CollectorStandIn::Options options;
        options.port = port;
        options.script = script;
        standIn.reset(new CollectorStandIn(options));
        agent.reset(new ClassicTestAgent(at(standIn->port()), "z"));
        agent->prepareEventSender = [this](agent::communication::EventSender& sender) { sender.setTimerClock(&clock); };
        started = standIn->ready() && agent->start() && waitUntil(10, [this] { return agent->canSendEvents(); });
    }
    // The agent goes before the clock its timer threads use.
    ~Connected() { agent.reset(); }

    TickingClock clock;
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<ClassicTestAgent> agent;
    bool started = false;
};

// The events of one name the stand-in decoded for a sub-agent.
std::vector<std::string> eventsFor(const CollectorStandIn& s, const char* name, int32_t subAgentId) {
    std::vector<std::string> found;
    for (const std::string& line : s.frames("event", name)) {
        if (field(line, "subAgentId") == std::to_string(subAgentId)) found.push_back(line);
    }
    return found;
}

std::vector<std::string> registrations(const CollectorStandIn& s, int32_t subAgentId) {
    return eventsFor(s, "RegisterSubAgent", subAgentId);
}

// One sub-agent registers while the collector answers, one while it is away; the second is sent
// when the collector is back. An id given by the owner goes out as the event, then unregisters.
TEST(SubAgentRegistry, RegistrationWhileTheCollectorIsAwayIsRetried) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent->logText();
    ClassicTestAgent& agent = *c.agent;
    const apr_port_t port = c.standIn->port();
    const auto first = properties("first");
    const auto second = properties("second");
    const auto owned = properties("owned");

    const int32_t firstId = agent.registerSubAgent(-1, first.get(), 0);
    EXPECT_EQ(firstId, 256) << "the collector's id";
    ASSERT_NE(agent.getSubAgentInfo(firstId), nullptr);
    EXPECT_TRUE(agent.getSubAgentInfo(firstId)->isRegistered());
    EXPECT_EQ(agent.registerSubAgent(0x500, owned.get(), 0), 0x500);
    EXPECT_TRUE(agent.getSubAgentInfo(0x500)->isRegistered());
    ASSERT_TRUE(c.standIn->waitFor(10, [](const CollectorStandIn& s) { return !registrations(s, 0x500).empty(); }));
    EXPECT_NE(registrations(*c.standIn, 0x500)[0].find("[\"agent.name\", \"owned\"]"), std::string::npos);

    c.standIn.reset();
    ASSERT_TRUE(waitUntil(20, [&] { return !agent.isActive(); })) << agent.logText();
    // The draw hits the first sub-agent's id: the next one is taken.
    agent.setRandomSource([firstId] { return firstId; });
    const int32_t secondId = agent.registerSubAgent(-1, second.get(), 0);
    EXPECT_EQ(secondId, firstId + 1);
    EXPECT_FALSE(agent.getSubAgentInfo(secondId)->isRegistered());

    CollectorStandIn::Options options;
    options.port = port;
    CollectorStandIn back(options);
    ASSERT_TRUE(back.ready()) << back.output();
    ASSERT_TRUE(waitUntil(60, [&] { return agent.canSendEvents(); })) << agent.logText();
    // The registration task (one tick) or the recovery after the reconnect sends it.
    ASSERT_TRUE(waitUntil(20, [&] {
        c.clock.tick();
        return !registrations(back, secondId).empty();
    })) << back.record() << agent.logText();
    EXPECT_NE(registrations(back, secondId)[0].find("[\"agent.name\", \"second\"]"), std::string::npos);
    {
        util::AutoLock<util::Mutex> guard(agent.getSubAgents()->getMutex());
        EXPECT_TRUE(agent.getSubAgentInfo(secondId)->isRegistered());
    }

    EXPECT_TRUE(agent.unregisterSubAgent(0x500));
    EXPECT_EQ(agent.getSubAgentInfo(0x500), nullptr);
    EXPECT_TRUE(agent.unregisterSubAgent(0x999)) << "an unknown id is forced out";
    ASSERT_TRUE(back.waitFor(10, [](const CollectorStandIn& s) { return s.frames("event", "UnregisterSubAgent").size() >= 2; }));
    std::vector<std::string> ids;
    for (const std::string& line : back.frames("event", "UnregisterSubAgent")) ids.push_back(field(line, "subAgentId"));
    EXPECT_EQ(ids, (std::vector<std::string>{std::to_string(0x500), std::to_string(0x999)}));
    EXPECT_NE(agent.logText().find("Tried a force to remove subagent 00000999"), std::string::npos);
}

// The collector answers no sub-agent registration on the first instrumentation connection:
// registerSubAgent returns within its bound with an id of the agent's own, and the sub-agent
// reaches the collector once it answers again.
TEST(SubAgentRegistry, UnansweredRegistrationReturnsWithinTheBoundAndReachesTheCollectorLater) {
    // The bound is 200 ms; the margin covers a loaded machine, far below the socket time-out.
    constexpr double BOUND_SECONDS = 1.5;
    Connected c(0, R"({"channels": {"Instrumentation": [{"answerDelays": {"34": 60}}, {}]}})");
    ASSERT_TRUE(c.started) << c.agent->logText();
    ClassicTestAgent& agent = *c.agent;
    const auto props = properties("silent");
    agent.setRandomSource([] { return 0x77; });
    const auto start = std::chrono::steady_clock::now();
    const int32_t id = agent.registerSubAgent(-1, props.get(), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, BOUND_SECONDS);
    EXPECT_EQ(id, 0x77) << "a drawn id";
    ASSERT_NE(agent.getSubAgentInfo(id), nullptr);
    EXPECT_TRUE(c.standIn->waitFor(10, [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("request")) {
            if (field(line, "request") == "34" && !field(line, "answerDelay").empty()) return true;
        }
        return false;
    })) << "the request met the silent collector";
    // The registration task (a tick) or the recovery after the reconnect sends it.
    ASSERT_TRUE(waitUntil(60, [&] {
        c.clock.tick();
        return !registrations(*c.standIn, id).empty();
    })) << c.standIn->record() << agent.logText();
    EXPECT_NE(registrations(*c.standIn, id)[0].find("[\"agent.name\", \"silent\"]"), std::string::npos);
}

// A registration event that finds no free buffer leaves the sub-agent unregistered; the next
// timer tick sends it again.
TEST(SubAgentRegistry, RefusedRegistrationIsSentAgainByTheNextTick) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent->logText();
    ClassicTestAgent& agent = *c.agent;
    auto* manager =
        static_cast<technology::shared::FixedSizeBufferManager*>(agent.getEventSender()->getBufferManager());
    const auto props = properties("late");
    std::vector<agent::communication::EventBuffer*> held;
    while (agent::communication::EventBuffer* buffer = manager->acquire(87)) held.push_back(buffer);
    EXPECT_EQ(agent.registerSubAgent(0x42, props.get(), 0), 0x42);
    for (agent::communication::EventBuffer* buffer : held) manager->release(buffer);
    {
        util::AutoLock<util::Mutex> guard(agent.getSubAgents()->getMutex());
        EXPECT_FALSE(agent.getSubAgentInfo(0x42)->isRegistered());
    }
    EXPECT_NE(agent.logText().find("New subAgent 00000042 not accepted by the collector"), std::string::npos);
    ASSERT_TRUE(waitUntil(20, [&] {
        c.clock.tick();
        return !registrations(*c.standIn, 0x42).empty();
    })) << c.standIn->record();
    ASSERT_TRUE(waitUntil(5, [&] {
        util::AutoLock<util::Mutex> guard(agent.getSubAgents()->getMutex());
        return agent.getSubAgentInfo(0x42)->isRegistered();
    }));
    EXPECT_NE(agent.logText().find("SubAgent 00000042 reregistered successfully"), std::string::npos);
}

std::vector<std::string> statistics(const CollectorStandIn& s, int32_t subAgentId) {
    return eventsFor(s, "SubAgentStatistics", subAgentId);
}

// Each tick reports every counter of a sub-agent that has one, with the samples since the last
// report; a sub-agent whose counters all went reports nothing.
TEST(SubAgentStatistics, EachTickReportsTheSamplesSinceTheLastOne) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent->logText();
    ClassicTestAgent& agent = *c.agent;
    const auto props = properties("worker");
    ASSERT_EQ(agent.registerSubAgent(7, props.get(), 0), 7);
    ASSERT_EQ(agent.registerSubAgent(8, props.get(), 0), 8);
    util::Counter* sampled = agent.registerCounter(7, 1);
    ASSERT_NE(agent.registerCounter(7, 2), nullptr);
    ASSERT_NE(sampled, nullptr);
    ASSERT_NE(agent.registerCounter(8, 1), nullptr);
    agent.unregisterCounter(8, 1);

    const struct {
        std::vector<int64_t> samples;
        const char* counter;
    } ticks[] = {
        {{5, 6}, "{\"id\": 1, \"count\": 2, \"total\": 11, \"minimum\": 5, \"maximum\": 6}"},
        {{9}, "{\"id\": 1, \"count\": 1, \"total\": 9, \"minimum\": 9, \"maximum\": 9}"},
        {{}, "{\"id\": 1, \"count\": 0}"},
    };
    size_t n = 0;
    for (const auto& tick : ticks) {
        ++n;
        for (int64_t sample : tick.samples) sampled->add(sample);
        c.clock.tick();
        ASSERT_TRUE(c.standIn->waitFor(10, [n](const CollectorStandIn& s) { return statistics(s, 7).size() >= n; }))
            << "tick " << n << c.standIn->record();
        const std::string line = statistics(*c.standIn, 7)[n - 1];
        EXPECT_NE(line.find(tick.counter), std::string::npos) << line;
        EXPECT_NE(line.find("{\"id\": 2, \"count\": 0}"), std::string::npos) << "no samples: id and count" << line;
    }
    EXPECT_TRUE(statistics(*c.standIn, 8).empty());
    EXPECT_EQ(registrations(*c.standIn, 7).size(), 1u) << "the retry leaves a registered sub-agent alone";
}

std::vector<std::string> pools(const CollectorStandIn& s) { return s.frames("event", "ConnectionPool"); }

// A registered connection pool is sent again, once, by the first attachment written after its
// sub-agent was registered anew.
TEST(SubAgentRegistry, ConnectionPoolIsRegisteredAgainByItsNextAttachment) {
    Connected c;
    ASSERT_TRUE(c.started) << c.agent->logText();
    ClassicTestAgent& agent = *c.agent;
    const auto props = properties("worker");
    ASSERT_EQ(agent.registerSubAgent(7, props.get(), 0), 7);
    const util::StringParam url{"jdbc:db", 7, 1209};
    const util::StringParam none{nullptr, 0, 1209};
    const util::StringParam texts[6] = {url, none, none, none, none, none};
    EXPECT_TRUE(agent.registerConnectionPool(9, 2, texts, 3, none, 7));
    EXPECT_TRUE(agent.registerConnectionPool(9, 2, texts, 5, none, 7)) << "replaces the first";
    EXPECT_TRUE(agent.registerConnectionPool(4, 2, texts, 3, none, 99)) << "an unknown sub-agent's is sent";
    ASSERT_NE(agent.getConnectionPool(7, 9), nullptr);
    EXPECT_EQ(agent.getConnectionPool(7, 9)->number, 5);
    EXPECT_EQ(agent.getConnectionPools(7)->size(), 1u);
    EXPECT_EQ(agent.getConnectionPool(99, 4), nullptr);

    // Registered anew (as after a reconnect): the pool is due again.
    {
        util::AutoLock<util::Mutex> guard(agent.getSubAgents()->getMutex());
        agent.getSubAgentInfo(7)->reregister(*agent.getEventSender(), 0, agent.getLog());
    }
    EXPECT_EQ(agent.getConnectionPool(7, 9)->sent, 0);
    agent::Chainlet* chainlet = agent.getOrCreateThreadChainlet();
    ASSERT_NE(chainlet, nullptr);
    ASSERT_GE(chainlet->startRootPath(1, url, none, 0, 0), 1);
    agent::ConnectionPoolAttachment attachment;
    attachment.setPoolId(9);
    attachment.setAgent(&agent, 7);
    agent::communication::event::EventPayload::Attachments list;
    list.add(&attachment);
    for (int i = 0; i < 2; ++i) EXPECT_GE(chainlet->enterMethod(1, 1, &list, nullptr, 0, 1), 0);
    chainlet->endPath();
    agent.releaseThreadChainlet();

    ASSERT_TRUE(c.standIn->waitFor(10, [](const CollectorStandIn& s) { return !s.frames("event", "EndPath").empty(); }));
    const std::vector<std::string> sent = pools(*c.standIn);
    ASSERT_EQ(sent.size(), 4u) << c.standIn->record();
    EXPECT_EQ(field(sent[2], "subAgentId"), "99");
    // The stored registration goes out again, with what it was given last.
    EXPECT_EQ(field(sent[3], "subAgentId"), "7");
    EXPECT_EQ(field(sent[3], "poolId"), "9");
    EXPECT_EQ(field(sent[3], "number"), "5");
    EXPECT_NE(sent[3].find("\"text\": \"jdbc:db\""), std::string::npos);
    EXPECT_EQ(agent.getConnectionPool(7, 9)->sent, 1);
    const std::string log = agent.logText();
    EXPECT_NE(log.find("Reregistering connection pool 9 on SubAgent 00000007"), std::string::npos);
    EXPECT_NE(log.find("Registration of connection pool id 4 for non-registered subagent 00000063"),
              std::string::npos);
}

}  // namespace
