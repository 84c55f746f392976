// ctest-labels: threads
// The data collector's registry under concurrent callers: registering, unregistering, pinging,
// storing and sending metrics and reaping from several threads at once lose no sub-agent (each is
// registered or deletable exactly once) and count every metric; the look-up by ASID that readers
// make without the registry's lock never answers an address space once it was unregistered; the
// counts of handled messages taken while a worker counts them are each sent once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"

namespace {

using zagent::model::AddressSpace;

// The recording host made safe for several threads.
class ThreadSafeHost : public testsupport::ModelTestHost {
public:
    bool sendPing(uint32_t subAgentId, int64_t time) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return ModelTestHost::sendPing(subAgentId, time);
    }
    bool sendMetrics(uint32_t subAgentId, uint8_t type, const zagent::model::MetricMap& metrics) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (type == AddressSpace::DATA_COLLECTOR) {
            auto entry = metrics.find(67);
            if (entry != metrics.end()) lostSent += entry->second;
        }
        return ModelTestHost::sendMetrics(subAgentId, type, metrics);
    }
    bool unregisterSubAgent(int32_t subAgentId) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return ModelTestHost::unregisterSubAgent(subAgentId);
    }
    void queueUnInit(uint16_t asid) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ModelTestHost::queueUnInit(asid);
    }
    void logAsync(int32_t level, const std::string& text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ModelTestHost::logAsync(level, text);
    }
    uint64_t lostSent = 0;

private:
    std::mutex mutex_;
};

TEST(OsrAddressSpaceThreadsTest, ConcurrentCallersKeepTheRegistryWhole) {
    ThreadSafeHost host;
    zagent::model::OsrAddressSpace collector(&host, 2);
    collector.setSubAgentId(0x10);
    constexpr int REGISTRARS = 3;
    constexpr int PER_THREAD = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < REGISTRARS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                AddressSpace* space = new zagent::model::CicsAddressSpace(&host, static_cast<uint16_t>(100 + t * 1000 + i));
                space->setSubAgentId(static_cast<uint32_t>(t * 1000 + i + 1));
                ASSERT_TRUE(collector.registerSubAgent(space));
                ++registered;
                if (i % 2 == 0) {
                    collector.unregisterSubAgent(space, true);
                    ++unregistered;
                }
            }
        });
    }
    uint64_t stored = 0;
    std::thread metrics([&] {
        while (!stop) {
            collector.storeMetric(41, 1, false);
            ++stored;
            if (stored % 3 == 0) collector.sendMetrics(true);
        }
    });
    std::thread reporter([&] {
        while (!stop) collector.storeMetric(12, 4096000, true);
    });
    std::thread finder([&] {
        while (!stop) {
            collector.findSubAgentById(7);
            collector.getSubAgentCount();
            collector.dumpSubAgents();
        }
    });
    for (int t = 0; t < REGISTRARS; ++t) threads[t].join();
    stop = true;
    metrics.join();
    reporter.join();
    finder.join();
    collector.sendMetrics(true);
    EXPECT_EQ(host.lostSent, stored);

    EXPECT_EQ(registered.load(), REGISTRARS * PER_THREAD);
    EXPECT_EQ(collector.getSubAgentCount() + collector.getDeletableCount(),
              static_cast<size_t>(registered.load()));
    EXPECT_EQ(collector.getDeletableCount(), static_cast<size_t>(unregistered.load()));
    collector.pingSubAgents(1);
    EXPECT_EQ(collector.getDeletableCount(), 0u);
    EXPECT_EQ(collector.getSubAgentCount(), static_cast<size_t>(registered - unregistered));
}

// A data collector that reconnects has two connections, each with its own reader thread. Both
// inits set the collector's CPU identity while a region's init on the other reads it for its
// sub-agent's properties: every text read is one that was written, whole.
TEST(OsrAddressSpaceThreadsTest, TwoConnectionsInitsSetTheCpuIdentityWhileRegionsReadIt) {
    ThreadSafeHost host;
    zagent::model::OsrAddressSpace collector(&host, 2);
    const std::vector<std::string> models = {"2964", "a much longer cpu model text than fits in place"};
    collector.setCpuModel(models[0]);
    collector.setLparName(models[0]);
    constexpr int ROUNDS = 2000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (size_t w = 0; w < models.size(); ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < ROUNDS; ++i) {
                collector.setCpuModel(models[w]);
                collector.setCpuSerialNumber(models[1 - w]);
                collector.setLparName(models[w]);
            }
        });
    }
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            for (const std::string& text : {collector.getCpuModel(), collector.getLparName()}) {
                if (text != models[0] && text != models[1]) ++torn;
            }
        }
    });
    for (std::thread& writer : writers) writer.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_NE(collector.getCpuSerialNumber(), "");
}

TEST(OsrAddressSpaceThreadsTest, AnAddressSpaceDeletedWhileReadersLookItUpByAsidIsNeverAnsweredAgain) {
    ThreadSafeHost host;
    zagent::model::OsrAddressSpace collector(&host, 2);
    collector.setSubAgentId(0x10);
    // The table's page edges among them.
    std::vector<uint16_t> asids = {1, 255, 256, 511, 512, 4096, 65535};
    for (uint16_t asid = 1000; asid < 1032; ++asid) asids.push_back(asid);
    constexpr int ROUNDS = 30;
    // Even: the round's address spaces are being registered or are registered; odd: none is.
    std::atomic<int> phase{1};
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (uint16_t asid : asids) {
                    const int before = phase.load();
                    AddressSpace* found = collector.getSubAgentAddressSpace(asid);
                    const int after = phase.load();
                    if (found != nullptr) answered.fetch_add(1);
                    if (before == after && before % 2 == 1 && found != nullptr) wrong.fetch_add(1);
                }
            }
        });
    }
    for (int round = 0; round < ROUNDS; ++round) {
        phase.store(2 * round + 2);
        std::vector<AddressSpace*> spaces;
        for (uint16_t asid : asids) {
            AddressSpace* space = new zagent::model::CicsAddressSpace(&host, asid);
            space->setSubAgentId(static_cast<uint32_t>(asid) + 1);
            EXPECT_TRUE(collector.registerSubAgent(space));
            EXPECT_EQ(collector.getSubAgentAddressSpace(asid), space);
            spaces.push_back(space);
        }
        // The readers look up the live address spaces before they go.
        const int seen = answered.load();
        const bool overlapped = testsupport::eventually([&] { return answered.load() > seen; });
        EXPECT_TRUE(overlapped);
        for (AddressSpace* space : spaces) collector.unregisterSubAgent(space, true);
        for (uint16_t asid : asids) EXPECT_EQ(collector.getSubAgentAddressSpace(asid), nullptr) << asid;
        collector.deleteMarkedSubAgents();
        phase.store(2 * round + 3);
        if (!overlapped) break;
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0) << "an unregistered address space was answered";
    EXPECT_EQ(collector.getDeletableCount(), 0u);
}

}  // namespace

namespace {

// A worker counts handled messages while the metric thread takes the address space's metrics:
// every count goes out once, none is lost between the count and the take.
TEST(OsrAddressSpaceThreadsTest, MessagesCountedWhileTheMetricsAreTakenAreEachSentOnce) {
    ThreadSafeHost host;
    zagent::model::CicsAddressSpace space(&host, 0x21);
    // Within the 16 bits of a counter, however seldom the metrics are taken.
    constexpr int COUNTED = 60000;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < COUNTED; ++i) space.countChannel(i % 2 == 0 ? 50 : 20, false);
        done = true;
    });
    uint64_t paths = 0, entries = 0;
    const auto take = [&] {
        zagent::model::ChannelStatistics out;
        space.provideMetrics(out, false);
        paths += out.getCounter(zagent::model::ChannelStatistics::STARTED_PATHS);
        entries += out.getCounter(zagent::model::ChannelStatistics::METHOD_ENTRIES);
    };
    while (!done) take();
    worker.join();
    take();
    EXPECT_EQ(paths, COUNTED / 2u);
    EXPECT_EQ(entries, COUNTED / 2u);
}

}  // namespace
