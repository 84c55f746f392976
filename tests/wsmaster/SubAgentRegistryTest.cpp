// ctest-labels: threads
// The master's sub-agent registry: the per-technology merge of web-server metrics, lookups that
// refresh a sub-agent's last-seen second, expiry after more than 15 silent seconds (the collector
// told, the configuration's entry removed), send-at-once visits, all on an injected clock while
// other threads look sub-agents up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "wsmaster/SubAgentRegistry.h"

namespace {

using agent::wsmaster::SubAgentMetrics;
using agent::wsmaster::SubAgentRegistry;
using agent::wsmaster::WebserverMetricsRecord;

uint64_t slave(int32_t technology, uint32_t low) { return static_cast<uint64_t>(technology) << 32 | low; }

WebserverMetricsRecord record(uint64_t slaveId, int64_t requests, int64_t traffic, int32_t busy) {
    WebserverMetricsRecord r;
    r.slaveId = slaveId;
    r.requests = requests;
    r.traffic = traffic;
    r.idleWorkers = busy + 1;
    r.busyWorkers = busy;
    r.maximumWorkers = 10;
    r.restartTime = 1000 + requests;
    r.currentTime = 2000 + requests;
    r.uptime = 3000 + requests;
    return r;
}

struct Visit {
    uint64_t slaveId;
    int32_t subAgentId;
    SubAgentMetrics metrics;
    int32_t interval;
};

class RecordingVisitor : public SubAgentRegistry::SubAgentVisitor {
public:
    void visit(uint64_t slaveId, int32_t subAgentId, SubAgentMetrics& metrics, int32_t interval) override {
        visits.push_back({slaveId, subAgentId, metrics, interval});
    }
    std::vector<Visit> visits;
};

class RecordingCallback : public SubAgentRegistry::Callback {
public:
    bool unregisterSubAgent(int32_t subAgentId) override {
        unregistered.push_back(subAgentId);
        return false;  // a collector that refused: the state goes all the same
    }
    uint32_t getQueueSize() override { return 7; }
    // The sub-agent ids removed from the configuration.
    void removeFromConfiguration(int32_t subAgentId) override { removed.push_back(subAgentId); }
    std::vector<int32_t> unregistered;
    std::vector<int32_t> removed;
};

// --- merge --------------------------------------------------------------------------------------

struct MergeCase {
    const char* name;
    int32_t technology;
    int64_t requests[2];
    int64_t traffic[2];
    int32_t busy[2];
    int64_t expectedRequests;
    int64_t expectedTraffic;
    int32_t expectedBusy;
    int32_t expectedIdle;
};

class RegistryMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RegistryMergeTest, TwoRecordsMergeByTechnology) {
    const MergeCase& c = GetParam();
    SubAgentRegistry registry(nullptr);
    const uint64_t id = slave(c.technology, 0x1234);
    registry.add(0x51, id, true, 10);
    RecordingVisitor visitor;
    registry.updateMetrics(0x51, record(id, c.requests[0], c.traffic[0], c.busy[0]), visitor);
    registry.updateMetrics(0x51, record(id, c.requests[1], c.traffic[1], c.busy[1]), visitor);
    ASSERT_EQ(visitor.visits.size(), 2u);
    const Visit& last = visitor.visits.back();
    EXPECT_EQ(last.slaveId, id);
    EXPECT_EQ(last.subAgentId, 0x51);
    EXPECT_EQ(last.interval, 10) << "a send-at-once sub-agent is visited with its own interval";
    EXPECT_EQ(last.metrics.requests, c.expectedRequests);
    EXPECT_EQ(last.metrics.traffic, c.expectedTraffic);
    EXPECT_EQ(last.metrics.busyWorkers, c.expectedBusy);
    EXPECT_EQ(last.metrics.idleWorkers, c.expectedIdle);
    EXPECT_EQ(last.metrics.restartTime, 1000 + c.requests[1]);
    EXPECT_EQ(last.metrics.uptime, 3000 + c.requests[1]);
    EXPECT_TRUE(last.metrics.arrived);
    EXPECT_EQ(last.metrics.furtherValues[0], -1);
}

INSTANTIATE_TEST_SUITE_P(Technologies, RegistryMergeTest,
                         ::testing::Values(
                             // Apache counts are cumulative: the larger one stays; workers are replaced.
                             MergeCase{"Apache", 7, {100, 90}, {5000, 4000}, {3, 2}, 100, 5000, 2, 3},
                             // IIS and PHP report deltas: they add up, a worker count without value counting as 0.
                             MergeCase{"IIS", 1, {100, 90}, {5000, 4000}, {3, 2}, 190, 9000, 5, 7},
                             MergeCase{"PHP", 12, {1, 2}, {10, 20}, {0, 1}, 3, 30, 1, 3},
                             // Nginx: the larger request count, traffic added, workers replaced.
                             MergeCase{"Nginx", 13, {100, 90}, {5000, 4000}, {3, 2}, 100, 9000, 2, 3},
                             // The code fills the id's upper 32 bits: one whose low byte is Apache's
                             // is another technology.
                             MergeCase{"BeyondTheLowByte", 0x107, {100, 90}, {5000, 4000}, {3, 2}, 190, 9000, 5, 7}),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(RegistryMergeTest, NginxConnectionCountsAndUnknownSlaves) {
    testsupport::LogCapture log;
    SubAgentRegistry registry(log.get());
    const uint64_t nginx = slave(13, 1);
    registry.add(1, nginx, true, 5);
    RecordingVisitor visitor;
    WebserverMetricsRecord first = record(nginx, 1, 1, 1);
    first.accepted = 50;
    first.handled = 40;
    first.activeConnections = 9;
    WebserverMetricsRecord second = first;
    second.accepted = 30;
    second.handled = 45;
    second.activeConnections = 4;
    registry.updateMetrics(1, first, visitor);
    registry.updateMetrics(1, second, visitor);
    ASSERT_EQ(visitor.visits.size(), 2u);
    EXPECT_EQ(visitor.visits[1].metrics.accepted, 50);
    EXPECT_EQ(visitor.visits[1].metrics.handled, 45);
    EXPECT_EQ(visitor.visits[1].metrics.activeConnections, 4);

    registry.updateMetrics(0x77, record(slave(7, 9), 1, 1, 1), visitor);
    EXPECT_EQ(visitor.visits.size(), 2u);
    EXPECT_TRUE(
        log.contains("Discarding webserver metrics for slave agent with id (sub/slave) 00000077/700000009 -- "
                     "subagent has unregistered"))
        << log.text();
}

TEST(RegistryVisitTest, VisitAllSkipsSendAtOnceSubAgentsAndAddKeepsTheFirstState) {
    SubAgentRegistry registry(nullptr);
    registry.add(1, slave(7, 1), false, -1);
    registry.add(2, slave(7, 2), true, 30);
    registry.add(3, slave(7, 1), true, 60);  // already held: nothing changes
    RecordingVisitor pass;
    registry.updateMetrics(1, record(slave(7, 1), 5, 5, 1), pass);
    EXPECT_TRUE(pass.visits.empty()) << "accumulated sub-agents wait for the pass";
    registry.visitAll(pass);
    ASSERT_EQ(pass.visits.size(), 1u);
    EXPECT_EQ(pass.visits[0].subAgentId, 1);
    EXPECT_EQ(pass.visits[0].interval, -1);
    EXPECT_EQ(pass.visits[0].metrics.requests, 5);
    EXPECT_EQ(registry.size(), 2u);
}

// --- lookup and expiry ----------------------------------------------------------------------------

// The processes of one server share its slave id: each one's counts are taken by increase on
// their own, a process first seen from what a master acknowledged, a new process under an old pid
// (another token) anew, and what another master acknowledged is not taken again.
TEST(RegistryLossesTest, EachProcessIsTakenOnItsOwn) {
    SubAgentRegistry registry(nullptr);
    constexpr uint64_t SLAVE = 0x700000042ull;
    registry.add(9, SLAVE, false, -1);
    using Losses = SubAgentRegistry::ProcessLosses;
    const struct {
        const char* name;
        Losses losses;
        uint64_t skipped;
        uint64_t discarded;
    } steps[] = {
        {"first process over what was acknowledged", {101, 1, 10, 4, 3, 1}, 7, 3},
        {"a second process", {102, 1, 5, 5, 0, 0}, 5, 5},
        {"the first again, unchanged", {101, 1, 10, 4, 3, 1}, 0, 0},
        {"the second again, unchanged", {102, 1, 5, 5, 0, 0}, 0, 0},
        {"the first grew", {101, 1, 12, 4, 3, 1}, 2, 0},
        {"acknowledged since: nothing again", {101, 1, 12, 4, 12, 4}, 0, 0},
        {"a new process under the first pid", {101, 2, 1, 2, 0, 0}, 1, 2},
        {"an acknowledgement beyond the counts takes them all", {102, 1, 6, 5, 9, 9}, 0, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        uint64_t skipped = 99;
        uint64_t discarded = 99;
        ASSERT_TRUE(registry.takeLosses(SLAVE, step.losses, skipped, discarded));
        EXPECT_EQ(skipped, step.skipped);
        EXPECT_EQ(discarded, step.discarded);
    }
    uint64_t skipped = 0;
    uint64_t discarded = 0;
    EXPECT_FALSE(registry.takeLosses(0x700000043ull, Losses{101, 1, 1, 1, 0, 0}, skipped, discarded));
}

// A sub-agent that expired and registers again under a new id is taken by increase: what the
// master took before the expiry, not yet acknowledged, is not taken a second time.
TEST(RegistryLossesTest, AnExpiredSubAgentThatRegistersAgainIsNotTakenTwice) {
    int64_t micros = 1000000000000;
    SubAgentRegistry registry(nullptr, [&micros] { return micros; });
    constexpr uint64_t SLAVE = 0x700000044ull;
    using Losses = SubAgentRegistry::ProcessLosses;
    registry.add(9, SLAVE, false, -1);
    uint64_t skipped = 0;
    uint64_t discarded = 0;
    ASSERT_TRUE(registry.takeLosses(SLAVE, Losses{101, 7, 208, 3, 200, 0}, skipped, discarded));
    EXPECT_EQ(8u, skipped);
    micros += (SubAgentRegistry::EXPIRY_SECONDS + 1) * 1000000LL;
    RecordingCallback callback;
    ASSERT_EQ(1, registry.expire(callback));
    EXPECT_FALSE(registry.takeLosses(SLAVE, Losses{101, 7, 208, 3, 200, 0}, skipped, discarded));
    registry.add(10, SLAVE, false, -1);
    const struct {
        const char* name;
        Losses losses;
        uint64_t skipped;
    } steps[] = {
        {"the same counts again", {101, 7, 208, 3, 200, 0}, 0},
        {"grown since", {101, 7, 210, 3, 200, 0}, 2},
        {"another process over what was acknowledged", {102, 7, 7, 0, 4, 0}, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(registry.takeLosses(SLAVE, step.losses, skipped, discarded));
        EXPECT_EQ(step.skipped, skipped);
    }
}

TEST(RegistryLookupTest, AllBitsSetAndUnknownSlavesAnswerMinusOne) {
    SubAgentRegistry registry(nullptr);
    registry.add(0x10, slave(8, 1), false, -1);
    EXPECT_EQ(registry.lookup(UINT64_MAX), -1);
    EXPECT_EQ(registry.lookup(slave(8, 2)), -1);
    EXPECT_EQ(registry.lookup(slave(8, 1)), 0x10);
}

// A master that comes back from a stall takes its sub-agents as seen then: the silence it could
// not hear expires none of them, and their taken losses stay.
TEST(RegistryExpiryTest, RefreshedStatesOutliveTheSilenceBeforeTheRefresh) {
    int64_t micros = 1000000000000;
    SubAgentRegistry registry(nullptr, [&micros] { return micros; });
    const uint64_t id = slave(7, 5);
    registry.add(0x51, id, false, -1);
    uint64_t skipped = 0;
    uint64_t discarded = 0;
    ASSERT_TRUE(registry.takeLosses(id, {300, 0, 4, 0, 0, 0}, skipped, discarded));
    micros += 30 * 1000000LL;
    registry.refreshAll();
    RecordingCallback callback;
    EXPECT_EQ(0, registry.expire(callback));
    EXPECT_TRUE(callback.unregistered.empty());
    ASSERT_TRUE(registry.takeLosses(id, {300, 0, 6, 0, 0, 0}, skipped, discarded));
    EXPECT_EQ(2u, skipped) << "the counts taken before the stall stay taken";
    micros += (SubAgentRegistry::EXPIRY_SECONDS + 1) * 1000000LL;
    EXPECT_EQ(1, registry.expire(callback));
}

// The clock stands still unless the test moves it; four threads keep looking the "hot"
// sub-agent up (and merge its metrics) while expiry runs, so that every pass races with them.
TEST(RegistryExpiryTest, SilentForFifteenSecondsStaysSixteenGoesWhileOthersLookUp) {
    std::atomic<int64_t> micros{1000000000000};
    testsupport::LogCapture log;
    SubAgentRegistry registry(log.get(), [&micros] { return micros.load(); });
    const uint64_t cold = slave(7, 1);
    const uint64_t warm = slave(1, 2);
    const uint64_t hot = slave(8, 3);
    registry.add(0xC01D, cold, false, -1);
    registry.add(0x3A53, warm, false, -1);
    registry.add(0x4073, hot, true, 10);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            RecordingVisitor visitor;
            while (!done.load()) {
                registry.lookup(hot);
                registry.lookup(slave(9, 99));
                registry.updateMetrics(0x4073, record(hot, 1, 1, 1), visitor);
                visitor.visits.clear();
            }
        });
    }
    // Waits until a lookup of the hot sub-agent has seen the clock's current second.
    auto hotSeenNow = [&] {
        return testsupport::eventually(
            [&] {
                SubAgentRegistry::SubAgentState state{};
                return registry.getState(hot, state) && state.lastSeen == static_cast<int32_t>(micros.load() / 1000000);
            },
            std::chrono::seconds(10));
    };

    RecordingCallback callback;
    micros += 10 * 1000000;
    EXPECT_EQ(registry.lookup(warm), 0x3A53);  // heard of after 10 s
    micros += 5 * 1000000;                     // the cold one has been silent 15 s
    ASSERT_TRUE(hotSeenNow());
    EXPECT_EQ(registry.expire(callback), 0);
    EXPECT_TRUE(callback.unregistered.empty());

    micros += 1 * 1000000;  // 16 s
    ASSERT_TRUE(hotSeenNow());
    EXPECT_EQ(registry.expire(callback), 1);
    EXPECT_EQ(callback.unregistered, std::vector<int32_t>{0xC01D});
    EXPECT_EQ(callback.removed, std::vector<int32_t>{0xC01D});
    EXPECT_EQ(registry.lookup(cold), -1);
    EXPECT_EQ(registry.lookup(hot), 0x4073);

    micros += 16 * 1000000;  // the warm one was last heard of 22 s ago
    ASSERT_TRUE(hotSeenNow());
    EXPECT_EQ(registry.expire(callback), 1);
    EXPECT_EQ(callback.unregistered, (std::vector<int32_t>{0xC01D, 0x3A53}));
    done.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_TRUE(log.contains("sub agent unregistered with id (sub/slave) 0000c01d/700000001 (UDP queue size: 7)"))
        << log.text();
}

// Publishing the configuration without an expired sub-agent can wait seconds for the segment's
// spinlock: meanwhile the report thread goes on looking sub-agents up.
class ProbingCallback : public RecordingCallback {
public:
    ProbingCallback(SubAgentRegistry& registry, uint64_t other) : registry_(registry), other_(other) {}
    ~ProbingCallback() override {
        if (probe_.joinable()) probe_.join();
    }
    void removeFromConfiguration(int32_t subAgentId) override {
        RecordingCallback::removeFromConfiguration(subAgentId);
        probe_ = std::thread([this] {
            found.store(registry_.lookup(other_));
            answered.store(true);
        });
        answeredWhilePublishing = testsupport::eventually([this] { return answered.load(); }, std::chrono::seconds(10));
    }
    std::atomic<int32_t> found{-1};
    std::atomic<bool> answered{false};
    bool answeredWhilePublishing = false;

private:
    SubAgentRegistry& registry_;
    uint64_t other_;
    std::thread probe_;
};

TEST(RegistryExpiryTest, OthersLookUpWhileTheConfigurationIsPublished) {
    std::atomic<int64_t> micros{1000000000000};
    SubAgentRegistry registry(nullptr, [&micros] { return micros.load(); });
    const uint64_t silent = slave(7, 1);
    const uint64_t talking = slave(7, 2);
    registry.add(0x51, silent, false, -1);
    registry.add(0x52, talking, false, -1);
    micros += 16 * 1000000;
    EXPECT_EQ(registry.lookup(talking), 0x52);
    ProbingCallback callback(registry, talking);
    EXPECT_EQ(registry.expire(callback), 1);
    EXPECT_TRUE(callback.answeredWhilePublishing) << "the lookup waited for the publication";
    EXPECT_EQ(callback.found.load(), 0x52);
    EXPECT_EQ(callback.removed, std::vector<int32_t>{0x51});
    EXPECT_EQ(callback.unregistered, std::vector<int32_t>{0x51});
    EXPECT_EQ(registry.lookup(silent), -1);
}

}  // namespace
