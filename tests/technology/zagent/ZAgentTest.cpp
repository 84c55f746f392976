// The remote agent without collector channels: the time stamp it asks of the mainframe side
// (refusals, playback, a late answer, no answer), the outbound events of the capture switch, the
// chainlet percentage rules, the keys and counts of its metric map and its metric thread, and the
// housekeeping tasks that reap a client that fell silent.
// ctest-labels: threads
#include "technology/zagent/ZAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/ZAgentViews.h"
#include "technology/zagent/ZAgentTasks.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/handler/MessageFactory.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "agent/DebugFlags.h"
#include "agent/LinkId.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "util/Apr.h"
#include "util/TimeProvider.h"

namespace {

using zagent::ZAgent;

constexpr int64_t START = 1700000000000000;

// The outbound processor: records the event types and answers a tick-count request through the
// test's hook.
class RecordingOutbound : public zagent::zos::OutboundChannel {
public:
    void sendEvent(zagent::protocol::osr::outbound::BaseEvent* event, void* target) override {
        std::unique_ptr<zagent::protocol::osr::outbound::BaseEvent> owned(event);
        {
            std::lock_guard<std::mutex> lock(mutex);
            types.push_back(event->getType());
            targets.push_back(target);
            // A list: its events as well.
            if (auto* list = dynamic_cast<zagent::protocol::osr::outbound::ZEventListEvent*>(event)) {
                for (size_t i = 0; i < list->size(); ++i) {
                    types.push_back(list->getEvent(i)->getType());
                    auto* property = dynamic_cast<zagent::protocol::osr::outbound::SensorPropertyEvent*>(list->getEvent(i));
                    if (property != nullptr) properties.push_back(property->getProperty());
                    if (property != nullptr) propertyFlags.push_back(property->getFlags());
                }
            }
        }
        if (event->getType() == 98 && onNoop) onNoop();
    }
    std::vector<int32_t> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int32_t> taken;
        taken.swap(types);
        return taken;
    }
    std::mutex mutex;
    std::vector<int32_t> types;
    std::vector<void*> targets;
    std::vector<zagent::protocol::osr::outbound::SensorProperty> properties;
    std::vector<uint16_t> propertyFlags;
    std::function<void()> onNoop;
};

class SilentCollector : public zagent::zos::ClientDataCollector {
public:
    util::String getHostName() const override { return "zhost"; }
    uint16_t getAsid() const override { return 42; }
    int32_t getSubAgentId() const override { return 7; }
    bool isDead() const override { return dead; }
    void markDead() override { dead = true; }
    bool isAlive(int64_t now) const override { return now - lastMessage <= 60000000; }
    bool isBootstrapChannel() const override { return false; }
    int64_t getLastMessageTime() const override { return lastMessage; }
    int64_t getPingInterval() const override { return 60000000; }
    void setDisconnected() override {}
    zagent::model::AddressSpace* getSubAgentBySnaId(const util::String&) override { return nullptr; }
    zagent::model::AddressSpace* getSubAgentBySubAgentId(int32_t) override { return nullptr; }
    zagent::model::AddressSpace* getSubAgentByHostNameAsid(const util::String&, uint16_t) override { return nullptr; }
    zagent::model::AddressSpace* asAddressSpace() override { return own; }
    void logSubAgents() override {}
    uint32_t addStatistics(zagent::model::ChannelStatistics& sum, bool) override {
        zagent::model::ChannelStatistics own;
        own.count(50, false);
        own.count(5, true);
        sum.add(own);
        return 3;
    }
    bool dead = false;
    int64_t lastMessage = START;
    zagent::model::AddressSpace* own = nullptr;  // not owned
};

// A client thread whose shut-down lists it for deletion, as the real ones do when they end.
class FakeClient : public zagent::zos::ManagedClient {
public:
    FakeClient(zagent::zos::ClientManager& manager, std::vector<std::string>& calls, bool& deleted)
        : manager_(manager), calls_(calls), deleted_(deleted) {}
    ~FakeClient() override { deleted_ = true; }
    util::String getName() const override { return "Client Thread"; }
    util::String getHostNamePid() const override { return "zhost.77"; }
    util::String getHostName() const override { return "zhost"; }
    uint16_t getAsid() const override { return 42; }
    bool canBeDisconnected() const override { return deletable || stopped_; }
    zagent::zos::ClientDataCollector* getOsrAddressSpace() override { return &collector; }
    bool sendEvent(zagent::protocol::osr::outbound::BaseEvent* event) override {
        delete event;
        return true;
    }
    void terminate() override { calls_.push_back("terminate"); }
    void onStop() override { calls_.push_back("onStop"); }
    bool isStopped() const override { return stopped_; }
    void shutdown() override {
        calls_.push_back("shutdown");
        stopped_ = true;
        manager_.addDeadClientListener(this);
    }
    SilentCollector collector;
    bool deletable = false;

private:
    zagent::zos::ClientManager& manager_;
    std::vector<std::string>& calls_;
    bool& deleted_;
    bool stopped_ = false;
};

class TestAgent : public ZAgent {
public:
    using ZAgent::ZAgent;
    void markRunning() { setRunning(true); }
};

class ZAgentTest : public ::testing::Test {
protected:
    ZAgentTest() { util::initializeApr(); }
    ~ZAgentTest() override {
        agent_.reset();
        configuration_.reset();
        util::terminateApr();
    }

    void make(std::vector<std::string> options = {}) {
        agent_.reset();
        calls_.clear();
        deleted_ = false;
        options.push_back("zagentnumberofworkerthreads=2");
        // The agent's storage and logs stay in the test's scratch directory.
        options.push_back("storage=" + scratch_.path());
        std::vector<const char*> pointers;
        for (const std::string& option : options) pointers.push_back(option.c_str());
        configuration_.reset(new zagent::base::ZConfiguration(log_.get(), "qvzagent", "qvzagent"));
        configuration_->parseOptions(static_cast<int32_t>(pointers.size()), pointers.data(), false);
        ZAgent::Seams seams;
        seams.clock = [this] { return clock_.fetch_add(step_.load()); };
        seams.pause = [](int64_t) {};
        seams.initializeChannels = false;
        agent_.reset(new TestAgent(nullptr, configuration_.get(), log_.get(), seams));
        outbound_ = new RecordingOutbound();
        agent_->setOutboundChannel(outbound_);
        agent_->getClientManager().setClock([this] { return clock_.load(); });
    }

    testsupport::ScratchDirectory scratch_{"zagent"};
    testsupport::LogCapture log_;
    // What the fake client records; it outlives the agent that may delete the client.
    std::vector<std::string> calls_;
    bool deleted_ = false;
    std::unique_ptr<zagent::base::ZConfiguration> configuration_;
    std::unique_ptr<TestAgent> agent_;
    RecordingOutbound* outbound_ = nullptr;
    std::atomic<int64_t> clock_{START};
    std::atomic<int64_t> step_{0};
};

TEST_F(ZAgentTest, TimestampRefusalsAndPlayback) {
    struct Case {
        const char* name;
        bool playback;
        bool running;
        bool connected;
        bool outbound;
        int64_t answer;
        const char* line;
    } const cases[] = {
        {"not running", false, false, true, true, 0, "Controller NOOP not sent, as agent is not running."},
        {"no collector", false, true, false, true, 0,
         "Controller NOOP not sent, as agent is not connected to the server."},
        {"no outbound processor", false, true, true, false, 0,
         "Controller NOOP not sent, as agent does not have an outbound processor."},
        {"playback answers the clock", true, true, true, true, START, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.playback ? std::vector<std::string>{"playbackmode=true"} : std::vector<std::string>{});
        if (c.running) agent_->markRunning();
        if (c.connected) agent_->getNotifications().onServerId();
        if (!c.outbound) {
            agent_->setOutboundChannel(nullptr);
        } else {
            outbound_->take();
        }
        clock_ = START;
        EXPECT_EQ(c.answer, agent_->getTimestamp());
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.contains(c.line));
        }
        // Playback never asks the mainframe side.
        if (c.outbound) {
            EXPECT_TRUE(outbound_->take().empty());
        }
    }
}

TEST_F(ZAgentTest, TimestampRoundTrip) {
    struct Case {
        const char* name;
        int64_t answerAfter;  // microseconds; 0: no answer
        int64_t expected;
        bool latencyWarning;
        bool fromAnotherThread;  // the client thread answers while the request waits
    } const cases[] = {
        {"prompt answer", 200000, 0x123456789, false, false},
        {"answer after 3.5 s", 3500000, 0x123456789, true, false},
        {"answer from a client thread", 1000, 0x123456789, false, true},
        {"no answer within the time-out", 0, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make({"plnlatencytimeout=10"});
        agent_->markRunning();
        agent_->getNotifications().onServerId();
        auto* client = new FakeClient(agent_->getClientManager(), calls_, deleted_);
        client->deletable = true;
        ASSERT_TRUE(agent_->registerClient(client, client->getHostNamePid()));
        ASSERT_TRUE(agent_->registerClientAsid(client, 42));
        outbound_->take();
        const std::string warning =
            "There is a roundtrip message latency of over 3 seconds between the TolvarAgent and PellinAgent.";
        const int warnings = log_.countLines(warning);
        std::thread answering;
        if (c.fromAnotherThread) {
            outbound_->onNoop = [&] {
                clock_ += c.answerAfter;
                answering = std::thread([&] { agent_->getRemoteClock().setTickCount(0x123456789); });
            };
        } else if (c.answerAfter != 0) {
            outbound_->onNoop = [&] {
                clock_ += c.answerAfter;
                agent_->getRemoteClock().setTickCount(0x123456789);
                // A second answer in the same round is not taken.
                agent_->getRemoteClock().setTickCount(5);
            };
        } else {
            // Every look at the clock moves past the 10 s bound: no real waiting.
            step_ = 11000000;
        }
        EXPECT_EQ(c.expected, agent_->getTimestamp());
        if (answering.joinable()) answering.join();
        step_ = 0;
        EXPECT_EQ(std::vector<int32_t>{98}, outbound_->take());
        EXPECT_EQ(c.latencyWarning ? warnings + 1 : warnings, log_.countLines(warning));
        if (c.expected == -1) {
            EXPECT_TRUE(log_.contains("There is severe latency of over 10 seconds between the TolvarAgent and "
                                      "PellinAgent, so no drift value was reported."));
            EXPECT_TRUE(log_.contains("Verify that your PellinAgent is at least version[7.2.0.1697]"));
            EXPECT_EQ(0u, agent_->getRemoteClock().getLatencyStatistic().getCount());
            // Every client is disconnected, so that the mainframe side reconnects.
            EXPECT_EQ(0, agent_->getNumberOfClients());
            EXPECT_EQ(1u, agent_->getClientManager().getDisconnectedCount());
        } else {
            EXPECT_EQ(1u, agent_->getRemoteClock().getLatencyStatistic().getCount());
            EXPECT_EQ(c.answerAfter, agent_->getRemoteClock().getLatencyStatistic().getMaximum());
            EXPECT_EQ(1, agent_->getNumberOfClients());
        }
        outbound_->onNoop = nullptr;
    }
}

TEST_F(ZAgentTest, TimestampGivesUpWhenTheAgentStops) {
    make({"plnlatencytimeout=3600"});
    agent_->markRunning();
    agent_->getNotifications().onServerId();
    auto* client = new FakeClient(agent_->getClientManager(), calls_, deleted_);
    client->deletable = true;
    ASSERT_TRUE(agent_->registerClient(client, client->getHostNamePid()));
    ASSERT_TRUE(agent_->registerClientAsid(client, 42));
    std::thread stopping;
    outbound_->onNoop = [&] { stopping = std::thread([&] { agent_->terminate(); }); };
    // Without an answer the request would wait an hour; the stop ends it with no value.
    EXPECT_EQ(0, agent_->getTimestamp());
    stopping.join();
    EXPECT_FALSE(log_.contains("There is severe latency"));
    EXPECT_EQ(1, agent_->getNumberOfClients());
    outbound_->onNoop = nullptr;
}

TEST_F(ZAgentTest, MainframeTickCountMovedToNow) {
    make();
    util::TimeProvider* time = agent_->getTimeProvider();
    ASSERT_NE(nullptr, time);
    // Without a chosen timer the agent's frequency is not known: the count is answered as it is.
    if (!time->isSelected()) {
        EXPECT_EQ(1000, agent_->getRemoteClock().origTickCount(1000, 0, 4096000000LL));
    }
    time->select(util::TimeProvider::TIMER_STANDARD, -1);
    const int64_t frequency = static_cast<int64_t>(time->getFrequency());
    ASSERT_GT(frequency, 0);
    // Reported two seconds ago at a mainframe frequency of 4096 ticks per microsecond.
    const int64_t mainframe = 4096000000LL;
    const int64_t moved = agent_->getRemoteClock().origTickCount(1000, time->getTicks() - 2 * frequency, mainframe);
    EXPECT_GE(moved, 1000 + 2 * mainframe);
    EXPECT_LT(moved, 1000 + 3 * mainframe);
}

TEST_F(ZAgentTest, CaptureSwitchSendsOneEventPerChange) {
    make();
    struct Step {
        bool capture;
        std::vector<int32_t> events;  // 8 connect, 9 disconnect
        const char* line;
    } const steps[] = {
        {true, {8}, "ZAgent capturing ............ enabled"},
        {true, {}, nullptr},
        {false, {9}, "ZAgent capturing ............ disabled"},
        {false, {}, nullptr},
        {true, {8}, nullptr},
    };
    outbound_->take();
    for (const Step& step : steps) {
        agent_->getNotifications().onCapture(step.capture);
        EXPECT_EQ(step.events, outbound_->take()) << "capture " << step.capture;
        EXPECT_EQ(step.capture, agent_->getNotifications().isCaptureOn());
        if (step.line != nullptr) {
            EXPECT_TRUE(log_.contains(step.line));
        }
    }
    EXPECT_TRUE(log_.contains("Publishing disconnect message to all the Pellin Agents"));
}

// A client announces its control channel as ManagedClient*: the connect goes to that client
// thread; a client that is no client thread gets none (never everyone's).
TEST_F(ZAgentTest, AConnectAnnouncementGoesToTheClientThreadThatAsks) {
    make();
    zagent::listener::PipeClientSocketListenerThread thread(agent_->getListenerHost());
    FakeClient other(agent_->getClientManager(), calls_, deleted_);
    outbound_->take();
    outbound_->targets.clear();
    agent_->publishConnectEvent(static_cast<zagent::zos::ManagedClient*>(&thread));
    agent_->publishConnectEvent(static_cast<zagent::zos::ManagedClient*>(&other));
    agent_->publishConnectEvent(nullptr);
    EXPECT_EQ((std::vector<int32_t>{8, 8}), outbound_->take());
    EXPECT_EQ((std::vector<void*>{static_cast<zagent::listener::AbstractClientSocketListenerThread*>(&thread), nullptr}),
              outbound_->targets);
}

TEST_F(ZAgentTest, CollectorNotificationsToTheMainframeSide) {
    make();
    outbound_->take();
    struct Case {
        const char* name;
        std::function<void()> notify;
        std::vector<int32_t> events;
        const char* line;
    } const cases[] = {
        {"instrumentation disabled", [&] { agent_->getNotifications().onDisconnect(82); }, {9},
         "The TolvarAgent was disconnected from the collector due to instrumentation disabled.."},
        {"failover", [&] { agent_->getNotifications().onDisconnect(116); }, {9},
         "The TolvarAgent was disconnected from the collector due to a collector failover."},
        {"restart", [&] { agent_->getNotifications().onRestart(); }, {12}, "Agent restart is requested, restarting TolvarAgent"},
        {"list log files", [&] { agent_->getNotifications().onListLogFiles(); }, {96}, nullptr},
        {"a log file name without '!'", [&] { agent_->getNotifications().onSendLogFile("zosevent.dmp"); }, {}, nullptr},
        {"unknown sensor type", [&] { agent_->getNotifications().onSensorStatus(17, 3); }, {11, 6},
         "Sensor state for unknown sensorType received: 17, state: 03"},
        {"CICS sensor", [&] { agent_->getNotifications().onSensorStatus(static_cast<int32_t>(0xDDC639EC), 1); }, {11, 6},
         "SENSOR_CICS ................. 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.notify();
        EXPECT_EQ(c.events, outbound_->take());
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.contains(c.line));
        }
    }
    EXPECT_FALSE(agent_->isServerConnected());
}

TEST_F(ZAgentTest, SensorPropertiesGoOutInEbcdic) {
    make();
    outbound_->take();
    util::TypedLinkedList<agent::CustomSensorProperty> set;
    auto add = [&](const char* name, int32_t type, std::function<void(agent::CustomSensorProperty&)> fill) {
        agent::CustomSensorProperty property;
        property.name = name;
        property.type = type;
        fill(property);
        set.add(property);
    };
    using P = agent::CustomSensorProperty;
    add("DB2.RollupEnabled", P::TYPE_BOOL, [](P& p) { p.setBool(true); });
    add("MaxDepth", P::TYPE_INT, [](P& p) { p.value = 12; });
    add("Prefix", P::TYPE_STRING, [](P& p) { p.strings.add("TX"); });
    add("Programs", P::TYPE_STRING_LIST, [](P&) {});
    add("SubAgents", P::TYPE_INT_LIST, [](P& p) { p.ints.add(0x1234); });

    agent_->getNotifications().onSensorProperties("IMS_SENSOR_PROPERTIES", &set);
    EXPECT_EQ((std::vector<int32_t>{11, 2, 2, 2, 2, 2}), outbound_->take());
    ASSERT_EQ(5u, outbound_->properties.size());
    EXPECT_EQ(zagent::protocol::osr::StringConv::toEbcdic("DB2.RollupEnabled"), outbound_->properties[0].name);
    EXPECT_TRUE(outbound_->properties[0].boolValue);
    EXPECT_EQ(12, outbound_->properties[1].intValue);
    EXPECT_EQ(zagent::protocol::osr::StringConv::toEbcdic("TX"), outbound_->properties[2].text);
    EXPECT_EQ(std::vector<int32_t>{0x1234}, outbound_->properties[4].ints);
    EXPECT_EQ(std::vector<uint16_t>(5, zagent::protocol::osr::outbound::IMS_GROUP), outbound_->propertyFlags);
    for (const char* line : {"SensorProperty: DB2.RollupEnabled = true [bool]", "SensorProperty: MaxDepth = 12 [int32]",
                             "SensorProperty: Prefix = TX [string]", "SensorProperty: Programs contains an empty list.",
                             "SensorProperty: SubAgents[0] = 00001234 [integer from integer list]"}) {
        EXPECT_TRUE(log_.contains(line)) << line;
    }
    // A set of another name is not the mainframe side's.
    agent_->getNotifications().onSensorProperties("JAVA_SENSOR_PROPERTIES", &set);
    EXPECT_TRUE(outbound_->take().empty());
}

TEST_F(ZAgentTest, ChainletPercentageRules) {
    make();
    struct Step {
        int32_t thousandths;
        uint16_t keep;
        const char* line;  // null: nothing logged for this step
    } const steps[] = {
        {50000, 50, "Chainlet (keep) percentage changed from 100% to 50%"},
        {150000, 50, nullptr},  // above 100 %: unchanged
        {-1000, 50, nullptr},   // negative: unchanged
        {50999, 50, nullptr},   // same percentage: no line
        {0, 0, "Chainlet (keep) percentage changed from 50% to 0%"},
        {100000, 100, "Chainlet (keep) percentage changed from 0% to 100%"},
    };
    for (const Step& step : steps) {
        const int before = log_.countLines("Chainlet (keep) percentage changed");
        agent_->getNotifications().onChainletPercentage(step.thousandths);
        EXPECT_EQ(step.keep, zagent::handler::getKeepPercentage()) << step.thousandths;
        EXPECT_EQ(step.line != nullptr ? before + 1 : before, log_.countLines("Chainlet (keep) percentage changed"))
            << step.thousandths;
        if (step.line != nullptr) {
            EXPECT_TRUE(log_.contains(step.line));
        }
    }
}

TEST_F(ZAgentTest, MetricMapKeysAndCounts) {
    make();
    auto* client = new FakeClient(agent_->getClientManager(), calls_, deleted_);
    client->deletable = true;
    ASSERT_TRUE(agent_->registerClient(client, client->getHostNamePid()));
    ASSERT_TRUE(agent_->registerClientAsid(client, 42));
    {
        std::lock_guard<std::mutex> lock(agent_->getMetrics().getChannelStatisticsMutex());
        agent_->getMetrics().getChannelStatistics().count(20, false);
        agent_->getMetrics().getChannelStatistics().count(20, false);
        agent_->getMetrics().getChannelStatistics().count(9, true);
        agent_->getMetrics().getChannelStatistics().count(1, true);
    }
    const zagent::model::MetricMap first = agent_->getMetrics().provideMetrics();
    std::set<uint32_t> keys;
    for (const auto& entry : first) keys.insert(entry.first);
    EXPECT_EQ((std::set<uint32_t>{5, 6, 7, 61, 62, 63, 64, 65, 66}), keys);
    EXPECT_EQ(3u, first.at(61));  // the data collector's sub-agents
    EXPECT_EQ(1u, first.at(62));  // its started path
    EXPECT_EQ(2u, first.at(63));
    EXPECT_EQ(1u, first.at(64));
    EXPECT_EQ(1u, first.at(65));  // its SQL attachment
    EXPECT_EQ(1u, first.at(66));
    // The agent-wide statistics start over; the collector's are its own to keep.
    const zagent::model::MetricMap second = agent_->getMetrics().provideMetrics();
    EXPECT_EQ(0u, second.at(63));
    EXPECT_EQ(0u, second.at(66));
    EXPECT_EQ(1u, second.at(62));
}

TEST_F(ZAgentTest, MetricThreadProvidesEveryPeriod) {
    make({"debugHostMetricsNative=true"});
    zagent::MetricThread thread(agent_->getMetrics(), 20000);
    EXPECT_EQ("Metric Thread", std::string(thread.getName().c_str()));
    EXPECT_EQ(30000000, zagent::MetricThread::PERIOD);
    thread.start();
    EXPECT_TRUE(testsupport::eventually([&] { return agent_->getMetrics().getMetricCount() >= 3; }));
    thread.shutdown();
    EXPECT_TRUE(log_.contains("Subagents metrics: numSubagents=0 numStartPaths=0"));
}

TEST_F(ZAgentTest, HousekeepingReapsASilentClient) {
    make({"transactiontimeout=60"});
    auto* client = new FakeClient(agent_->getClientManager(), calls_, deleted_);
    ASSERT_TRUE(agent_->registerClient(client, client->getHostNamePid()));
    ASSERT_TRUE(agent_->registerClientAsid(client, 42));

    // Pinging: the tasks leave it alone.
    agent_->runTasks();
    EXPECT_TRUE(calls_.empty());
    // Silent for more than its ping interval: the first run terminates it, the next shuts it down
    // and deletes it.
    clock_ += 61000000;
    agent_->runTasks();
    EXPECT_EQ(std::vector<std::string>{"terminate"}, calls_);
    agent_->runTasks();
    ASSERT_LE(3u, calls_.size());
    EXPECT_EQ((std::vector<std::string>{"terminate", "onStop", "shutdown"}),
              std::vector<std::string>(calls_.begin(), calls_.begin() + 3));
    EXPECT_TRUE(log_.contains("The Pellin Agent[zhost.42] Client Thread listener has not responded, so it is being "
                              "shut down."));
    EXPECT_TRUE(log_.contains("The Pellin Agent[zhost.42] Client Thread listener is shut down."));
    EXPECT_TRUE(deleted_);
    EXPECT_EQ(0, agent_->getNumberOfClients());
    // A task added after the first run is refused.
    EXPECT_FALSE(agent_->getTaskManager().addTask(new zagent::DumpStatisticsTask(*agent_)));
}

std::unique_ptr<zagent::protocol::osr::communication::MutableInit63Message> initOf(uint8_t type, uint16_t asid, zagent::model::AddressSpace* parent) {
    std::unique_ptr<zagent::protocol::osr::communication::MutableInit63Message> message(new zagent::protocol::osr::communication::MutableInit63Message());
    message->setHeader(zagent::protocol::osr::communication::Init63Message::WIRE_SIZE, asid, nullptr);
    zagent::model::setSpaceOf(*message, parent);
    message->setVersion("07.02.00");
    message->setSubsystemType(type);
    message->setCcsid(1047);
    message->setSnaId(zagent::protocol::osr::StringConv::toEbcdic(type == zagent::model::AddressSpace::CICS ? "CICSA" : "IMSA"));
    message->setSmfId(zagent::protocol::osr::StringConv::toEbcdic("SMF1"));
    message->setSubsystem(zagent::protocol::osr::StringConv::toEbcdic("SYS1"));
    message->setJobname(zagent::protocol::osr::StringConv::toEbcdic("JOB1"));
    return message;
}

TEST_F(ZAgentTest, AddressSpaceOfAnInitMessage) {
    make();
    std::unique_ptr<zagent::model::OsrAddressSpace> known(new zagent::model::OsrAddressSpace(&agent_->getAddressSpaces(), 42));
    known->setHostName("zhost");
    auto* client = new FakeClient(agent_->getClientManager(), calls_, deleted_);
    client->deletable = true;
    client->collector.own = known.get();
    ASSERT_TRUE(agent_->registerClient(client, client->getHostNamePid()));
    ASSERT_TRUE(agent_->registerClientAsid(client, 42));
    const auto init = initOf;
    // The data collector a client already has is answered again.
    EXPECT_EQ(known.get(), agent_->getAddressSpaces().createAddressSpaceForInit(*init(4, 42, nullptr), "zhost"));
    EXPECT_TRUE(log_.contains("Capture=0 for all subagents owned by this Osr"));
    // One of another host is new.
    std::unique_ptr<zagent::model::AddressSpace> other(agent_->getAddressSpaces().createAddressSpaceForInit(*init(4, 42, nullptr), "yhost"));
    ASSERT_NE(nullptr, other);
    EXPECT_NE(known.get(), other.get());
    EXPECT_TRUE(other->isDataCollector());
    // A region needs its data collector.
    EXPECT_EQ(nullptr, agent_->getAddressSpaces().createAddressSpaceForInit(*init(1, 77, nullptr), "zhost"));
    EXPECT_TRUE(log_.contains("since parent Osr could not be located."));
    std::unique_ptr<zagent::model::AddressSpace> region(agent_->getAddressSpaces().createAddressSpaceForInit(*init(1, 77, known.get()), "zhost"));
    ASSERT_NE(nullptr, region);
    EXPECT_EQ(zagent::model::AddressSpace::CICS, region->getSubsystemType());
    EXPECT_EQ(77, region->getAsid());
    EXPECT_EQ("zhost", region->getHostName());
    // The address spaces go before their host.
    client->collector.own = nullptr;
    region.reset();
    other.reset();
    known.reset();
}

// A data collector's address space held by two client threads (a reconnect, or a log channel of
// the same mainframe-side agent): it ends with the last one that lets it go, never with the first.
TEST_F(ZAgentTest, ADataCollectorEndsWithItsLastHolder) {
    make();
    auto* collector = new zagent::model::OsrAddressSpace(&agent_->getAddressSpaces(), 42);
    agent_->getAddressSpaces().holdDataCollector(collector);
    agent_->getAddressSpaces().holdDataCollector(collector);
    agent_->getAddressSpaces().releaseDataCollector(collector);
    EXPECT_FALSE(log_.contains("Released the osr connection[42]"));
    EXPECT_EQ(1, agent_->getMessageRoad().getSpaceTable().holders(collector));
    agent_->getAddressSpaces().releaseDataCollector(collector);
    EXPECT_TRUE(log_.contains("Released the osr connection[42]"));
    EXPECT_EQ(0, agent_->getMessageRoad().getSpaceTable().holders(collector));
}

// Reap passes over every worker of the agent, at the time in clock, from construction to the end.
struct ReapPasses {
    zagent::handler::threading::HandlerWorkerThreadManager& workers;
    std::atomic<int64_t>& clock;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> passes{0};
    std::thread thread{[this] {
        while (!done.load()) {
            for (uint32_t i = 0; i < workers.getWorkerCount(); ++i) workers.getWorker(i)->reapAll(clock.load());
            passes.fetch_add(1);
        }
    }};
    ~ReapPasses() {
        done.store(true);
        thread.join();
    }
};

// A data collector let go while its handler worker reaps the address spaces it serves: it leaves
// the worker before its destructor starts, so no reap pass calls into a half-destroyed collector
// (a race the thread sanitizer sees whenever a pass ran between its start and its end).
TEST_F(ZAgentTest, ADataCollectorLetGoDuringReapingLeavesItsWorkerFirst) {
    make();
    zagent::handler::threading::HandlerWorkerThreadManager& workers = agent_->getMessageRoad().getWorkerManager();
    ASSERT_EQ(2u, workers.getWorkerCount());
    // The agent's own logger address space is served too.
    const uint32_t loads[] = {workers.getWorker(0)->getLoad(), workers.getWorker(1)->getLoad()};
    for (int round = 0; round < 50; ++round) {
        auto* collector = new zagent::model::OsrAddressSpace(&agent_->getAddressSpaces(), 42);
        ASSERT_NE(nullptr, collector->getHandlerThread());
        const std::string leaves = "AddressSpace[" + collector->toString() + "] unregistered from handler thread";
        agent_->getAddressSpaces().holdDataCollector(collector);
        // Reap passes over both workers from the construction of a collector until its round ends.
        ReapPasses reaper{workers, clock_};
        // At least one whole pass has reaped the collector before it is let go.
        ASSERT_TRUE(testsupport::eventually([&] { return reaper.passes.load() >= 2; })) << round;
        agent_->getAddressSpaces().releaseDataCollector(collector);
        if (round == 0) {
            const std::string text = log_.text();
            const size_t left = text.find(leaves);
            ASSERT_NE(std::string::npos, left);
            EXPECT_LT(left, text.find("Released the osr connection[42]"));
        }
    }
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(loads[i], workers.getWorker(i)->getLoad()) << i;
}

// Address spaces made while reap passes run: a pass reaches one only once it is fully built (a pass
// into a half-built one is a race the thread sanitizer sees), and from then on the passes reap it
// (here: expired, it is unregistered).
TEST_F(ZAgentTest, AnAddressSpaceMadeDuringReapingIsReapedOnceBuilt) {
    make();
    zagent::handler::threading::HandlerWorkerThreadManager& workers = agent_->getMessageRoad().getWorkerManager();
    const uint32_t loads[] = {workers.getWorker(0)->getLoad(), workers.getWorker(1)->getLoad()};
    std::atomic<int64_t> later{START + 24 * 3600 * int64_t{1000000}};
    {
        ReapPasses reaper{workers, later};
        for (int round = 0; round < 50; ++round) {
            std::unique_ptr<zagent::model::AddressSpace> region(zagent::model::AddressSpace::createAddressSpace(
                zagent::model::AddressSpace::CICS, &agent_->getAddressSpaces(), static_cast<uint16_t>(100 + round)));
            ASSERT_NE(nullptr, region);
            ASSERT_NE(nullptr, region->getHandlerThread());
            ASSERT_TRUE(testsupport::eventually([&] { return region->isUnregistered(); })) << round;
            // As its data collector would, it leaves the worker before it is deleted.
            region->unregisterFromHandlerThread();
        }
    }
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(loads[i], workers.getWorker(i)->getLoad()) << i;
}

// Regions made from their inits while reap passes run: a pass reads a region's identity (its reap
// lines name it) only once the init filled it in (a pass between the region's construction and the
// init's fields is a race the thread sanitizer sees), and from then on the passes reap it (here:
// expired, it is unregistered).
TEST_F(ZAgentTest, ARegionMadeFromItsInitDuringReapingIsReapedOnceFilledIn) {
    make();
    zagent::handler::threading::HandlerWorkerThreadManager& workers = agent_->getMessageRoad().getWorkerManager();
    const uint32_t loads[] = {workers.getWorker(0)->getLoad(), workers.getWorker(1)->getLoad()};
    struct NoRegions : zagent::model::SubAgentDirectory {
        zagent::model::AddressSpace* findSubAgent(const std::string&, const std::string&, uint16_t, bool) override {
            return nullptr;
        }
    } directory;
    std::atomic<int64_t> later{START + 24 * 3600 * int64_t{1000000}};
    {
        ReapPasses reaper{workers, later};
        for (int round = 0; round < 50; ++round) {
            const uint16_t asid = static_cast<uint16_t>(100 + round);
            std::unique_ptr<zagent::model::AddressSpace> region(zagent::model::createAddressSpace(
                agent_->getAddressSpaces(), directory, *initOf(zagent::model::AddressSpace::CICS, asid, nullptr), "zhost"));
            ASSERT_NE(nullptr, region);
            ASSERT_NE(nullptr, region->getHandlerThread());
            ASSERT_TRUE(testsupport::eventually([&] { return region->isUnregistered(); })) << round;
            region->unregisterFromHandlerThread();
        }
    }
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(loads[i], workers.getWorker(i)->getLoad()) << i;
}

// A data collector unregisters its sub-agents while their worker reaps them and finds them expired
// (a reap that unregisters them with their collector): each side lets its own lock go before it
// calls into the other, so the two never wait for each other. A deadlock ends the test program.
TEST_F(ZAgentTest, ACollectorUnregisteringSubAgentsItsWorkerReapsDoesNotDeadlock) {
    make();
    zagent::handler::threading::HandlerWorkerThreadManager& workers = agent_->getMessageRoad().getWorkerManager();
    const uint32_t loads[] = {workers.getWorker(0)->getLoad(), workers.getWorker(1)->getLoad()};
    std::atomic<int64_t> later{START + 24 * 3600 * int64_t{1000000}};
    struct Case {
        const char* name;
        std::function<void(zagent::model::OsrAddressSpace&)> unregister;
    };
    const Case cases[] = {
        {"silent sub-agents reaped by the collector", [&](zagent::model::OsrAddressSpace& c) { c.reapSubAgents(later.load(), 1000000); }},
        {"all unregistered by the collector", [](zagent::model::OsrAddressSpace& c) { c.unregisterAll(); }},
    };
    constexpr uint16_t REGIONS = 16;
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            std::unique_ptr<zagent::model::OsrAddressSpace> collector(static_cast<zagent::model::OsrAddressSpace*>(
                zagent::model::AddressSpace::createAddressSpace(zagent::model::AddressSpace::DATA_COLLECTOR, &agent_->getAddressSpaces(), 42)));
            collector->setHostName("zhost");
            for (uint16_t asid = 100; asid < 100 + REGIONS; ++asid) {
                zagent::model::AddressSpace* region =
                    agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::CICS, asid, collector.get()), "zhost");
                ASSERT_NE(nullptr, region);
                ASSERT_TRUE(collector->registerSubAgent(region));
            }
            std::promise<void> finished;
            std::future<void> ended = finished.get_future();
            std::thread both([&] {
                ReapPasses reaper{workers, later};
                c.unregister(*collector);
                finished.set_value();
            });
            if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << c.name << ", round " << round << ": the collector and the worker wait for each other";
                std::fflush(nullptr);
                std::_Exit(1);
            }
            both.join();
            EXPECT_EQ(0u, collector->getSubAgentCount()) << c.name << ", round " << round;
        }
    }
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(loads[i], workers.getWorker(i)->getLoad()) << i;
}

// Two silent IMS control regions that sent their uninit, each served by the worker that does not
// serve its application region: the two workers' reap passes, at once, unregister each control
// region and with it its application region, which leaves the other worker. Neither worker waits
// for the other (while a worker held its lock through its reaps: a hang, and a lock-order
// inversion under the thread sanitizer), and the data collector deletes every region. A hang ends
// the test program.
TEST_F(ZAgentTest, TwoWorkersReapingRegionsThatReleaseEachOthersDoNotWaitForEachOther) {
    namespace zm = zagent::model;
    make();
    zagent::handler::threading::HandlerWorkerThreadManager& workers = agent_->getMessageRoad().getWorkerManager();
    const uint32_t loads[] = {workers.getWorker(0)->getLoad(), workers.getWorker(1)->getLoad()};
    // Made in this order, the regions go to the workers in turn.
    const struct {
        uint8_t type;
        const char* smfId;
    } made[] = {{zm::AddressSpace::IMS_CONTROL_REGION, "SMFA"},
                {zm::AddressSpace::IMS_APPLICATION_REGION, "SMFA"},
                {zm::AddressSpace::IMS_APPLICATION_REGION, "SMFB"},
                {zm::AddressSpace::IMS_CONTROL_REGION, "SMFB"}};
    for (int round = 0; round < 50; ++round) {
        std::unique_ptr<zm::OsrAddressSpace> collector(static_cast<zm::OsrAddressSpace*>(zm::AddressSpace::createAddressSpace(
            zm::AddressSpace::DATA_COLLECTOR, &agent_->getAddressSpaces(), 42)));
        collector->setHostName("zhost");
        std::vector<zm::AddressSpace*> regions;
        for (uint16_t i = 0; i < 4; ++i) {
            auto init = initOf(made[i].type, static_cast<uint16_t>(100 + i), collector.get());
            init->setSmfId(zagent::protocol::osr::StringConv::toEbcdic(made[i].smfId));
            init->setSnaId(zagent::protocol::osr::StringConv::toEbcdic("IMS" + std::to_string(i)));
            zm::AddressSpace* region = agent_->getAddressSpaces().createAddressSpaceForInit(*init, "zhost");
            ASSERT_NE(nullptr, region) << i;
            ASSERT_TRUE(collector->registerSubAgent(region)) << i;
            if (region->isImsControlRegion()) {
                region->setUnInitReceived();
            } else {
                // An application region is never silent here: only its control region lets it go.
                region->setLastTime(INT64_MAX / 2);
            }
            regions.push_back(region);
        }
        ASSERT_NE(regions[0]->getHandlerThread(), regions[1]->getHandlerThread());
        ASSERT_NE(regions[3]->getHandlerThread(), regions[2]->getHandlerThread());
        ASSERT_NE(regions[0]->getHandlerThread(), regions[3]->getHandlerThread());
        ASSERT_EQ(2u, regions[0]->getDependents().size() + regions[3]->getDependents().size());
        workers.reapAll();
        const bool released = testsupport::eventually([&] {
            for (zm::AddressSpace* region : regions) {
                if (!region->isUnregistered()) return false;
            }
            return collector->getDeletableCount() == regions.size();
        });
        if (!released) {
            ADD_FAILURE() << "round " << round << ": the two workers wait for each other";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(0u, collector->getSubAgentCount()) << round;
        collector.reset();
    }
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(loads[i], workers.getWorker(i)->getLoad()) << i;
}

// Outbound events straight to the client threads, as an agent without an outbound processor of
// its own sends them.
class ToTheClients : public zagent::zos::OutboundChannel {
public:
    explicit ToTheClients(zagent::zos::AbstractZosAgent& agent) : agent_(agent) {}
    void sendEvent(zagent::protocol::osr::outbound::BaseEvent* event, void*) override { agent_.sendEventToAll(event); }

private:
    zagent::zos::AbstractZosAgent& agent_;
};

// A data collector that reaps its silent regions, with its uninits going straight to the client
// threads, while the client manager sums the statistics of the collectors its clients hold: the
// manager asks the collector's registry under the manager's map mutex, so the collector does not
// send to the clients under its pool mutex (a lock-order inversion under the thread sanitizer).
TEST_F(ZAgentTest, AReapingCollectorSendsItsUninitsToTheClientsWithoutItsPoolMutex) {
    namespace zm = zagent::model;
    make();
    agent_->setOutboundChannel(new ToTheClients(*agent_));
    std::unique_ptr<zm::OsrAddressSpace> collector(static_cast<zm::OsrAddressSpace*>(
        zm::AddressSpace::createAddressSpace(zm::AddressSpace::DATA_COLLECTOR, &agent_->getAddressSpaces(), 42)));
    collector->setHostName("zhost");
    for (uint16_t asid = 100; asid < 104; ++asid) {
        zm::AddressSpace* region =
            agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zm::AddressSpace::CICS, asid, collector.get()), "zhost");
        ASSERT_NE(nullptr, region);
        ASSERT_TRUE(collector->registerSubAgent(region));
    }
    // The client thread of the collector's connection holds it.
    class CollectorClient : public FakeClient {
    public:
        CollectorClient(zagent::zos::ClientManager& manager, std::vector<std::string>& calls, bool& deleted,
                        zagent::zos::ClientDataCollector* held)
            : FakeClient(manager, calls, deleted), held_(held) {}
        zagent::zos::ClientDataCollector* getOsrAddressSpace() override { return held_; }
        std::atomic<int> sent{0};
        bool sendEvent(zagent::protocol::osr::outbound::BaseEvent* event) override {
            sent.fetch_add(1);
            return FakeClient::sendEvent(event);
        }

    private:
        zagent::zos::ClientDataCollector* held_;
    };
    auto* client = new CollectorClient(agent_->getClientManager(), calls_, deleted_,
                                       agent_->getAddressSpaces().asClientDataCollector(collector.get()));
    client->deletable = true;
    ASSERT_TRUE(agent_->registerClient(client, client->getHostNamePid()));
    ASSERT_TRUE(agent_->registerClientAsid(client, 42));
    uint32_t subAgents = 0;
    agent_->getClientManager().collectStatistics(false, subAgents);
    EXPECT_EQ(4u, subAgents);
    collector->reapSubAgents(START + 24 * 3600 * int64_t{1000000}, 1000000);
    EXPECT_EQ(0u, collector->getSubAgentCount());
    EXPECT_EQ(4, client->sent.load()) << "an uninit for each silent region";
    agent_->getClientManager().forget(client);
    delete client;
}

// A region whose ASID its data collector already knows (its uninit was missed): a CICS region
// replaces the one there, which is unregistered rather than left registered beside it; a second
// IMS region is refused; a data collector there is reset.
TEST_F(ZAgentTest, ARegionAtAKnownAsidReplacesTheOneThereOrIsRefused) {
    make();
    std::unique_ptr<zagent::model::OsrAddressSpace> collector(new zagent::model::OsrAddressSpace(&agent_->getAddressSpaces(), 42));
    collector->setHostName("zhost");
    zagent::model::AddressSpace* first = agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::CICS, 77, collector.get()), "zhost");
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(collector->registerSubAgent(first));  // the data collector's from here on
    std::unique_ptr<zagent::model::AddressSpace> second(
        agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::CICS, 77, collector.get()), "zhost"));
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second.get());
    EXPECT_TRUE(first->isUnregistered());
    EXPECT_EQ(nullptr, collector->getSubAgentAddressSpace(77));
    EXPECT_TRUE(log_.contains("Trying to initialize an initialized CICS address space[77]. UnInit was missed somehow."));
    EXPECT_TRUE(collector->registerSubAgent(second.get()));
    second.release();

    zagent::model::AddressSpace* ims =
        agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::IMS_CONTROL_REGION, 88, collector.get()), "zhost");
    ASSERT_NE(nullptr, ims);
    ASSERT_TRUE(collector->registerSubAgent(ims));
    EXPECT_EQ(nullptr,
              agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::IMS_CONTROL_REGION, 88, collector.get()), "zhost"));
    EXPECT_TRUE(log_.contains("Trying to initialize a second instance of an IMS address space."));
    EXPECT_EQ(ims, collector->getSubAgentAddressSpace(88));

    // A data collector at that ASID is reset (its own region unregistered) and the new region
    // gets no parent.
    auto* inner = static_cast<zagent::model::OsrAddressSpace*>(zagent::model::AddressSpace::createAddressSpace(
        zagent::model::AddressSpace::DATA_COLLECTOR, &agent_->getAddressSpaces(), 99));
    inner->setHostName("zhost");
    ASSERT_TRUE(collector->registerSubAgent(inner));
    zagent::model::AddressSpace* innerRegion =
        agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::CICS, 100, inner), "zhost");
    ASSERT_NE(nullptr, innerRegion);
    ASSERT_TRUE(inner->registerSubAgent(innerRegion));
    auto init = initOf(zagent::model::AddressSpace::CICS, 99, collector.get());
    std::unique_ptr<zagent::model::AddressSpace> orphan(agent_->getAddressSpaces().createAddressSpaceForInit(*init, "zhost"));
    ASSERT_NE(nullptr, orphan);
    EXPECT_TRUE(log_.contains("Trying to initialize an initialized osr address space[99]. Resetting the osr"));
    EXPECT_EQ(0u, inner->getSubAgentCount());
    EXPECT_EQ(inner, collector->getSubAgentAddressSpace(99));
    EXPECT_EQ(nullptr, zagent::model::spaceOf(*init));
    EXPECT_EQ(nullptr, static_cast<zagent::model::AbstractSubAgentAddressSpace&>(*orphan).getDataCollector());
    collector.reset();
}

// The processors use the model's own transaction contexts: the region hands out its context of a
// path, the same one for every message of the path, and takes it back.
TEST_F(ZAgentTest, TheContextOfAPathIsTheRegionsOwn) {
    make();
    std::unique_ptr<zagent::model::OsrAddressSpace> collector(new zagent::model::OsrAddressSpace(&agent_->getAddressSpaces(), 42));
    collector->setHostName("zhost");
    std::unique_ptr<zagent::model::AddressSpace> region(
        agent_->getAddressSpaces().createAddressSpaceForInit(*initOf(zagent::model::AddressSpace::CICS, 77, collector.get()), "zhost"));
    ASSERT_NE(nullptr, region);
    auto& subAgent = static_cast<zagent::model::AbstractSubAgentAddressSpace&>(*region);
    for (uint8_t task = 1; task <= 4; ++task) {
        uint8_t pathBytes[8] = {};
        pathBytes[7] = task;
        uint64_t pathId = 0;
        std::memcpy(&pathId, pathBytes, sizeof pathId);
        zagent::context::CicsContext* context = region->getContext(pathId, 1);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(context, region->getContext(pathId, 2));
        EXPECT_EQ(1u, subAgent.getContextCount());
        region->releaseContext(context);
        EXPECT_EQ(0u, subAgent.getContextCount());
    }
    region.reset();
    collector.reset();
}

// The agent keeps an address space's entry (its worker's hold, a data collector's view) from its
// first use until it is taken out of the table (the space is being deleted); a later use makes a
// new one, and find sees only the entry the table still has.
TEST_F(ZAgentTest, AnAddressSpacesEntryLastsUntilItIsTakenOut) {
    make();
    std::unique_ptr<zagent::model::OsrAddressSpace> collector(new zagent::model::OsrAddressSpace(&agent_->getAddressSpaces(), 42));
    zagent::ZAddressSpaceTable& table = agent_->getMessageRoad().getSpaceTable();
    zagent::ZAddressSpaceEntry* first = table.entryOf(collector.get());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, table.entryOf(collector.get()));
    EXPECT_EQ(first, table.find(collector.get()));
    zagent::zos::ClientDataCollector* view = table.viewOf(collector.get());
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(collector.get(), view->asAddressSpace());
    std::unique_ptr<zagent::ZAddressSpaceEntry> taken = table.take(collector.get());
    EXPECT_EQ(first, taken.get());
    EXPECT_EQ(nullptr, table.find(collector.get()));
    zagent::ZAddressSpaceEntry* second = table.entryOf(collector.get());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(second, table.find(collector.get()));
    table.forgetDeleted(collector.get());
    EXPECT_EQ(nullptr, table.find(collector.get()));
}

// The settings the message road reads for every message come from the agent's snapshot, which
// follows a debug flag switched on or off at run time; the launch switches are read with it.
TEST_F(ZAgentTest, TheRoadSettingsFollowTheDebugFlags) {
    struct Case {
        agent::DebugFlag agent::DebugFlags::*flag;
        uint32_t bit;
        const char* name;
    };
    const Case cases[] = {
        {&agent::DebugFlags::debugChainletNXINative, zagent::model::AddressSpaceHost::DEBUG_CHAINLET, "chainlet"},
        {&agent::DebugFlags::debugTaggingNXINative, zagent::model::AddressSpaceHost::DEBUG_TAGGING, "tagging"},
        {&agent::DebugFlags::debugTolvarSequenceNumbersNative, zagent::model::AddressSpaceHost::DEBUG_SEQUENCE_NUMBERS,
         "sequence numbers"},
    };
    make({"testdliagg=true"});
    zagent::model::AddressSpaceHost& host = agent_->getAddressSpaces();
    EXPECT_EQ(zagent::model::AddressSpaceHost::TEST_DLI_ROLLUP, host.getRoadSettings());
    agent::DebugFlags* flags = configuration_->getDebugFlags();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (flags->*c.flag).set(true);
        EXPECT_EQ(c.bit | zagent::model::AddressSpaceHost::TEST_DLI_ROLLUP, host.getRoadSettings());
        EXPECT_EQ(host.readRoadSettings(), host.getRoadSettings());
        (flags->*c.flag).set(false);
        EXPECT_EQ(zagent::model::AddressSpaceHost::TEST_DLI_ROLLUP, host.getRoadSettings());
    }
}

TEST_F(ZAgentTest, NoSerialNumberWithoutCapture) {
    make();
    zagent::context::CicsContext transaction(&agent_->getAddressSpaces());
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A negative method id, and any id while the agent captures nothing (no collector): no node,
    // and no path is made for it.
    for (int32_t methodId : {-5, 0, 17}) {
        EXPECT_EQ(-1, agent_->getAddressSpaces().getSerialNumber(&transaction, methodId, key, nullptr)) << methodId;
    }
    EXPECT_EQ(nullptr, transaction.getPath());
    EXPECT_EQ(0u, agent_->getChainletCount());
}

TEST_F(ZAgentTest, LogLinesOnAWorkerAndPingsWithoutASender) {
    make();
    agent_->getMessageRoad().queueLogCommand("written by the general worker", util::Log::INFO);
    EXPECT_TRUE(testsupport::eventually([&] { return log_.contains("written by the general worker"); }));
    // Without an event sender nothing is parked.
    agent_->getRemoteClock().scheduleRemotePing(0x1234, 7);
    EXPECT_TRUE(log_.contains("Remote ping event sending later failed, due to no eventSender."));
    EXPECT_EQ(0u, agent_->getRemoteClock().getRemotePingProviders().size());
}

// In the reused family each reader thread (one connection) reads through factories of its own,
// the same ones at every call, and its address spaces take theirs from them; any other thread
// gets the agent's. The queued family's factories are the agent's everywhere. The pooled setting
// without the queued one chooses the queued family on every machine (the queued setting gives way
// to the reused family where the processors the test may run on leave no room for workers).
TEST_F(ZAgentTest, EachReaderReadsThroughItsOwnReusedFactories) {
    struct Family {
        std::vector<std::string> options;
        bool ownPerReader;
    };
    const Family families[] = {{{"zagentqueuedmessagefactory=false"}, true},
                               {{"zagentqueuedmessagefactory=false", "zagentqueuedpooledmessagefactory=true"}, false}};
    for (const Family& family : families) {
        SCOPED_TRACE(family.ownPerReader ? "reused" : "queued");
        make(family.options);
        ASSERT_EQ(!family.ownPerReader, agent_->getMessageRoad().getMessageFactories().isQueued());
        struct Seen {
            zagent::handler::MessageFactory* defaultPort = nullptr;
            zagent::handler::MessageFactory* again = nullptr;
            zagent::handler::MessageFactory* version71 = nullptr;
        };
        // Both readers stay until the checks are done: a reader's factories go with its thread.
        Seen readers[2];
        std::atomic<int> recorded{0};
        std::promise<void> checked;
        std::shared_future<void> done = checked.get_future().share();
        std::vector<std::thread> threads;
        for (Seen& seen : readers) {
            threads.emplace_back([&, done] {
                zagent::processor::AgentPort& port = agent_->getListenerHost().getAgentPort();
                seen.defaultPort = port.getMessageFactories()->getDefaultFactory();
                seen.again = port.getMessageFactories()->getDefaultFactory();
                seen.version71 = port.getMessageFactories()->factoryOfVersion(72);
                recorded.fetch_add(1);
                done.wait();
            });
        }
        const bool bothRecorded = testsupport::eventually([&] { return recorded.load() == 2; }, std::chrono::seconds(10));
        const auto joinAll = [&] {
            checked.set_value();
            for (std::thread& thread : threads) thread.join();
        };
        if (!bothRecorded) joinAll();
        ASSERT_TRUE(bothRecorded);
        zagent::handler::MessageFactory* agents = agent_->getMessageRoad().getMessageFactories().getFactory(71);
        EXPECT_NE(nullptr, agents);
        EXPECT_EQ(agents, agent_->getMessageRoad().getMessageFactories().factoryOfVersion(72));
        for (const Seen& seen : readers) {
            EXPECT_NE(nullptr, seen.defaultPort);
            EXPECT_EQ(seen.defaultPort, seen.again);
            EXPECT_NE(nullptr, seen.version71);
            EXPECT_EQ(family.ownPerReader, seen.version71 != agents);
        }
        EXPECT_EQ(family.ownPerReader, readers[0].defaultPort != readers[1].defaultPort);
        EXPECT_EQ(family.ownPerReader, readers[0].version71 != readers[1].version71);
        joinAll();
    }
}

// A data collector whose init a first reader thread handled, read on by a second connection after
// that thread ended (and its reused factories with it), with no new init: the address space keeps
// only its protocol version, and the second reader reads its messages through factories of its own.
TEST_F(ZAgentTest, ADataCollectorKeptAfterItsFirstReaderEndedIsReadThroughTheNextReadersFactories) {
    make({"zagentqueuedmessagefactory=false"});
    zagent::processor::AgentPort& port = agent_->getListenerHost().getAgentPort();
    zagent::model::AddressSpace* collector = nullptr;
    std::thread first([&] {
        port.getMessageFactories();  // a reader's first package
        collector = agent_->getAddressSpaces().createAddressSpaceForInit(
            *initOf(zagent::model::AddressSpace::DATA_COLLECTOR, 42, nullptr), "zhost");
    });
    first.join();
    ASSERT_NE(nullptr, collector);
    EXPECT_EQ(72, collector->getProtocolVersion());
    // A ping of the data collector: wire size 7, event id 1, one byte of data.
    const uint8_t ping[] = {0x00, 0x07, 0x00, 0x01, 0x00, 0x01, 0x02};
    std::string read;
    std::thread second([&] {
        zagent::handler::MessageFactoryList* own = port.getMessageFactories();
        ASSERT_NE(nullptr, own);
        zagent::handler::MessageFactory* ownDefault = own->getDefaultFactory();
        zagent::handler::MessageFactory* factory = own->factoryOfVersion(collector->getProtocolVersion());
        ASSERT_NE(nullptr, factory);
        EXPECT_EQ(agent_->getMessageRoad().getReaderFactories().getFactory(71), factory);
        EXPECT_NE(nullptr, ownDefault);
        agent::communication::ByteBuffer buffer(sizeof ping);
        buffer.put(ping, sizeof ping);
        buffer.flip();
        zagent::processor::PackageRecord record;
        record.asid = 42;
        record.wireSize = sizeof ping;
        zagent::processor::Message* message = factory->createMessage(record, buffer, false);
        ASSERT_NE(nullptr, message);
        read = message->getEventName();
        factory->takeBack(message);
    });
    second.join();
    EXPECT_EQ("Ping", read);
    agent_->getAddressSpaces().releaseDataCollector(zagent::model::osrOf(collector));
}

// The readers' chainlet filter sees the links of linked paths and insert links: once a path is
// thinned, the path that its insert link's custom tag starts is dropped whole, end included; a
// path linked by another tag is judged on its own.
TEST_F(ZAgentTest, TheChainletFilterFollowsTheCustomTagsOfThinnedPaths) {
    make();
    namespace oc = zagent::protocol::osr::communication;
    const auto text = [](const std::string& value) {
        return std::string{static_cast<char>(value.size() >> 8), static_cast<char>(value.size())} + value;
    };
    const uint8_t customTag = oc::TagData::CUSTOM_TAG;
    // A path's message with its path id: a start linked path or an insert link with tag, or an end.
    const auto message = [&](int32_t event, char path, const std::string& tag) {
        std::unique_ptr<oc::MessageHeader> made;
        std::string body(8, '\0');  // time stamp
        if (event == oc::StartLinkedPathMessage::EVENT_ID) {
            made.reset(new oc::StartLinkedPath51Message());
            body += std::string(8, '\0') + static_cast<char>(5) + static_cast<char>(customTag) + text("T") +
                    std::string("\0\x25", 2) + text("P") + text(tag);
        } else if (event == oc::InsertLinkMessage::EVENT_ID) {
            made.reset(new oc::InsertLinkMessage());
            body += std::string(1, static_cast<char>(5)) + static_cast<char>(customTag) + text(tag);
        } else {
            made.reset(new oc::EndPathMessage());
            body.clear();
        }
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        made->read(buffer);
        const uint8_t pathId[8] = {0, 0, 0, 7, 0, 0, 0, static_cast<uint8_t>(path)};
        made->setHeader(static_cast<int32_t>(body.size() + 4), 0x30, pathId);
        return made;
    };
    zagent::handler::MessageFactory* factory = agent_->getMessageRoad().getMessageFactories().getFactory(71);
    ASSERT_NE(nullptr, factory);
    zagent::handler::MessageHandler& handler = *factory->getHandler();
    zagent::processor::AgentPort& readers = agent_->getListenerHost().getAgentPort();
    const auto passes = [&](int32_t event, char path, const std::string& tag) {
        std::unique_ptr<oc::MessageHeader> made = message(event, path, tag);
        std::unique_ptr<agent::LinkId> link;
        if (event == oc::StartLinkedPathMessage::EVENT_ID) {
            auto* start = static_cast<oc::StartLinkedPathMessage*>(made.get());
            link = handler.buildLinkId(nullptr, start, nullptr, &start->getTag());
        } else if (event == oc::InsertLinkMessage::EVENT_ID) {
            auto* insert = static_cast<oc::InsertLinkMessage*>(made.get());
            link = handler.buildLinkId(nullptr, insert, nullptr, &insert->getTag());
        }
        return readers.passesChainletFilter(*made, link.get());
    };
    // Half the paths whole, judged from the first path on: A passes whole, B is thinned.
    zagent::handler::setKeepPercentage(50000);
    agent_->getMessageRoad().getChainletFilter().getFilter().setMinimumSample(0);
    struct Step {
        int32_t event;
        char path;
        const char* tag;
        bool passes;
    };
    const Step steps[] = {
        {oc::StartLinkedPathMessage::EVENT_ID, 'A', "TA", true}, {oc::StartLinkedPathMessage::EVENT_ID, 'B', "TB", true},
        {oc::InsertLinkMessage::EVENT_ID, 'B', "TC", true},      {oc::StartLinkedPathMessage::EVENT_ID, 'C', "TC", false},
        {oc::EndPathMessage::EVENT_ID, 'C', "", false},          {oc::EndPathMessage::EVENT_ID, 'B', "", true},
        {oc::StartLinkedPathMessage::EVENT_ID, 'D', "TD", true},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.passes, passes(step.event, step.path, step.tag)) << step.event << " of path " << step.path;
    }
    zagent::handler::setKeepPercentage(100000);
}

TEST_F(ZAgentTest, IncludesTheMainframeDumpFiles) {
    make();
    struct Case {
        const char* name;
        bool included;
    } const cases[] = {
        {"qvzagent.prtdmp", true},
        {"zosevent-20260101-000000-SYS1-SMF1.dmp", true},
        {"zosevent.log", false},
        {"other.dmp", false},
    };
    for (const Case& c : cases) {
        apr_finfo_t info{};
        info.name = c.name;
        info.filetype = APR_REG;
        EXPECT_EQ(c.included, agent_->includeLogFile(info)) << c.name;
    }
}

}  // namespace
