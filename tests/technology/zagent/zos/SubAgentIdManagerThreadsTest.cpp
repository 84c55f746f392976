// ctest-labels: threads
// The sub-agent id manager while handler workers add and remove ids and the housekeeping task
// unregisters stale ones: no id is lost or unregistered twice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/zos/SubAgentIdManager.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "util/Apr.h"

namespace {

class Agent : public testsupport::ModelTestHost {
public:
    bool unregisterSubAgent(int32_t id) override {
        std::lock_guard<std::mutex> hold(mutex);
        ++unregistered[id];
        return true;
    }
    std::mutex mutex;
    std::map<int32_t, int> unregistered;
};

TEST(SubAgentIdManagerThreadsTest, WorkersAndTheTaskShareTheLists) {
    util::initializeApr();
    {
        Agent agent;
        testsupport::LogCapture log;
        zagent::zos::ClientManager clients(log.get());
        zagent::zos::SubAgentIdManager manager;
        manager.init(&agent, &clients);
        constexpr int WORKERS = 4;
        constexpr int IDS = 300;
        std::atomic<int> running{WORKERS};
        std::vector<std::thread> threads;
        for (int w = 0; w < WORKERS; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < IDS; ++i) {
                    const int32_t id = w * 10000 + i + 1;
                    manager.addId(id);
                    if (i % 3 == 0) manager.addPair(static_cast<uint32_t>(id), static_cast<uint32_t>(id + 5000));
                    // Their own unregistrations failed.
                    manager.markDue(id);
                    manager.markDue(id + 5000);
                    if (i % 2 == 0) manager.removeId(id);
                }
                --running;
            });
        }
        threads.emplace_back([&] {
            while (running.load() > 0) manager.unregisterStaleIds();
        });
        for (std::thread& thread : threads) thread.join();
        manager.unregisterStaleIds();
        EXPECT_TRUE(manager.getIds().empty());
        EXPECT_TRUE(manager.getPairs().empty());
        for (int w = 0; w < WORKERS; ++w) {
            for (int i = 0; i < IDS; ++i) {
                const int32_t id = w * 10000 + i + 1;
                const int times = agent.unregistered.count(id) ? agent.unregistered[id] : 0;
                const int pairs = i % 3 == 0 ? 1 : 0;
                // Every id goes once, in its pair or alone; a removed one without a pair may have
                // gone stale first or not at all.
                if (i % 2 == 0 && pairs == 0) {
                    EXPECT_LE(times, 1) << id;
                } else {
                    EXPECT_EQ(1, times) << id;
                }
                if (pairs != 0) {
                    EXPECT_EQ(1, agent.unregistered[id + 5000]) << id;
                }
            }
        }
    }
    util::terminateApr();
}

}  // namespace
