// The sub-agent id manager: stale pairs and region ids are unregistered once the client manager
// no longer knows their owners, failed unregistrations are offered again, duplicate ids, and the
// refusal of a manager that was never initialised.
#include "technology/zagent/zos/SubAgentIdManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/Apr.h"
#include "util/Exceptions.h"

namespace {

using zagent::zos::SubAgentIdManager;
using Pair = SubAgentIdManager::OSR_PLN_AGENT_ID;

// The agent: records each unregistration, refuses the ids in refused.
class Agent : public testsupport::ModelTestHost {
public:
    bool unregisterSubAgent(int32_t id) override {
        unregistered.push_back(id);
        return refused.count(id) == 0;
    }
    std::vector<int32_t> unregistered;
    std::set<int32_t> refused;
};

// A data collector with sub-agent id 0x10 that knows one region, 0x107.
class Collector : public zagent::zos::ClientDataCollector {
public:
    explicit Collector(zagent::model::AddressSpaceHost* host) : space(host, 2), region(host, 7) {}
    util::String getHostName() const override { return util::String("zhost"); }
    uint16_t getAsid() const override { return 2; }
    int32_t getSubAgentId() const override { return 0x10; }
    bool isDead() const override { return false; }
    void markDead() override {}
    bool isAlive(int64_t) const override { return true; }
    bool isBootstrapChannel() const override { return false; }
    int64_t getLastMessageTime() const override { return 0; }
    int64_t getPingInterval() const override { return 60000000; }
    void setDisconnected() override {}
    zagent::model::AddressSpace* getSubAgentBySnaId(const util::String&) override { return nullptr; }
    zagent::model::AddressSpace* getSubAgentBySubAgentId(int32_t id) override { return id == 0x107 ? &region : nullptr; }
    zagent::model::AddressSpace* getSubAgentByHostNameAsid(const util::String&, uint16_t) override { return nullptr; }
    zagent::model::AddressSpace* asAddressSpace() override { return &space; }
    void logSubAgents() override {}
    zagent::model::OsrAddressSpace space;
    zagent::model::OsrAddressSpace region;
};

class Client : public zagent::zos::ManagedClient {
public:
    explicit Client(zagent::model::AddressSpaceHost* host) : collector(host) {}
    util::String getName() const override { return util::String("client"); }
    util::String getHostNamePid() const override { return util::String("zhost.1"); }
    util::String getHostName() const override { return util::String("zhost"); }
    uint16_t getAsid() const override { return 2; }
    bool canBeDisconnected() const override { return false; }
    zagent::zos::ClientDataCollector* getOsrAddressSpace() override { return &collector; }
    bool sendEvent(zagent::protocol::osr::outbound::BaseEvent*) override { return false; }
    void terminate() override {}
    void onStop() override {}
    bool isStopped() const override { return false; }
    void shutdown() override {}
    Collector collector;
};

class SubAgentIdManagerTest : public ::testing::Test {
protected:
    SubAgentIdManagerTest() { util::initializeApr(); }
    ~SubAgentIdManagerTest() override {
        clients.unRegisterClient(&client);
        util::terminateApr();
    }

    Agent agent;
    testsupport::LogCapture log;
    // Outlives the manager, whose destructor stops the clients it lists.
    Client client{&agent};
    zagent::zos::ClientManager clients{log.get()};
};

std::list<int32_t> ids(std::initializer_list<int32_t> values) { return std::list<int32_t>(values); }

// An id is due once its own unregistration failed; only due ids whose owner the client manager no
// longer knows are unregistered by the pass, each once.
TEST_F(SubAgentIdManagerTest, UnregistersTheDueIdsTheClientManagerNoLongerKnowsOnceEach) {
    ASSERT_TRUE(clients.registerClient(&client, util::String("zhost.1")));
    ASSERT_TRUE(clients.registerClientAsid(&client, 2));
    SubAgentIdManager manager;
    manager.init(&agent, &clients);
    manager.addPair(0x10, 0x11);  // its data collector is connected
    manager.addPair(0x20, 0x21);
    manager.addPair(0x30, 0x31);  // the second id is refused once
    manager.addPair(0x40, 0x41);  // the first id is refused once: the second is not tried
    manager.addId(0x107);         // a region the collector knows
    manager.addId(0x200);
    manager.addId(0x300);  // refused once
    manager.addId(0x400);  // not due: its owner unregisters it
    for (int32_t id : {0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x40, 0x41, 0x107, 0x200, 0x300, 0x999}) manager.markDue(id);
    agent.refused = {0x31, 0x40, 0x300};

    manager.unregisterStaleIds();
    EXPECT_EQ(std::vector<int32_t>({0x20, 0x21, 0x30, 0x31, 0x40, 0x200, 0x300}), agent.unregistered);
    // Of a pair whose second id was refused only that id is left.
    EXPECT_EQ(std::list<Pair>({{0x10, 0x11}, {0, 0x31}, {0x40, 0x41}}), manager.getPairs());
    EXPECT_EQ(ids({0x107, 0x300, 0x400}), manager.getIds());

    // The connection is lost and the agent accepts every unregistration: an id that went through
    // before is not offered again.
    ASSERT_TRUE(clients.unRegisterClient(&client));
    agent.refused.clear();
    agent.unregistered.clear();
    manager.unregisterStaleIds();
    EXPECT_EQ(std::vector<int32_t>({0x10, 0x11, 0x31, 0x40, 0x41, 0x107, 0x300}), agent.unregistered);
    EXPECT_TRUE(manager.getPairs().empty());
    EXPECT_EQ(ids({0x400}), manager.getIds());

    // Its owner's unregistration went through.
    manager.forget(0x400);
    agent.unregistered.clear();
    manager.unregisterStaleIds();
    EXPECT_TRUE(agent.unregistered.empty());
    EXPECT_TRUE(manager.getIds().empty());
}

TEST_F(SubAgentIdManagerTest, RemoveIdTakesEveryEqualEntry) {
    SubAgentIdManager manager;
    manager.init(&agent, &clients);
    manager.addId(5);
    manager.addId(6);
    manager.addId(5);
    EXPECT_EQ(ids({5, 6, 5}), manager.getIds());
    manager.removeId(5);
    EXPECT_EQ(ids({6}), manager.getIds());
    manager.removeId(9);
    EXPECT_EQ(ids({6}), manager.getIds());
}

// Ids freed in any order, by their owner's removal or by an unregistration, leave the others in
// the order added and can be added again: a freed id is no longer tracked (marking it due does
// nothing), one added again is, and the pass unregisters exactly the due ids it holds.
TEST_F(SubAgentIdManagerTest, IdsFreedInAnyOrderAreReusable) {
    struct Case {
        const char* name;
        std::vector<int32_t> freed;
        bool byForget;
    } const cases[] = {
        {"first to last", {0x101, 0x102, 0x103}, false},
        {"last to first", {0x106, 0x105, 0x104}, true},
        {"scattered", {0x104, 0x101, 0x106, 0x102}, false},
        {"scattered, forgotten", {0x103, 0x106, 0x101}, true},
    };
    const std::vector<int32_t> added = {0x101, 0x102, 0x103, 0x104, 0x105, 0x106};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent.unregistered.clear();
        SubAgentIdManager manager;
        manager.init(&agent, &clients);
        for (int32_t id : added) manager.addId(id);
        manager.addId(c.freed.front());  // a duplicate goes with its value
        for (int32_t id : c.freed) c.byForget ? manager.forget(id) : manager.removeId(id);
        std::list<int32_t> expected;
        for (int32_t id : added) {
            if (std::find(c.freed.begin(), c.freed.end(), id) == c.freed.end()) expected.push_back(id);
        }
        EXPECT_EQ(expected, manager.getIds());

        for (int32_t id : c.freed) manager.markDue(id);  // no longer tracked
        const int32_t again = c.freed.back();
        manager.addId(again);
        manager.markDue(again);
        expected.push_back(again);
        EXPECT_EQ(expected, manager.getIds());

        // No client is registered: every due id is stale.
        manager.unregisterStaleIds();
        EXPECT_EQ(std::vector<int32_t>({again}), agent.unregistered);
        expected.pop_back();
        EXPECT_EQ(expected, manager.getIds());
        for (int32_t id : expected) manager.removeId(id);
        EXPECT_TRUE(manager.getIds().empty());
    }
}

TEST_F(SubAgentIdManagerTest, RefusesToWorkUninitialisedOrWithoutItsPartners) {
    const std::function<void(SubAgentIdManager&)> operations[] = {
        [](SubAgentIdManager& m) { m.addPair(1, 2); },
        [](SubAgentIdManager& m) { m.addId(1); },
        [](SubAgentIdManager& m) { m.removeId(1); },
        [](SubAgentIdManager& m) { m.unregisterStaleIds(); },
    };
    for (const auto& operation : operations) {
        SubAgentIdManager manager;
        EXPECT_THROW(operation(manager), util::IllegalStateException);
    }
    struct Partners {
        zagent::model::AddressSpaceHost* agent;
        zagent::zos::ClientManager* clients;
    } const partial[] = {{nullptr, &clients}, {&agent, nullptr}};
    for (const Partners& p : partial) {
        SubAgentIdManager manager;
        manager.init(p.agent, p.clients);
        manager.addId(1);
        EXPECT_THROW(manager.unregisterStaleIds(), util::IllegalStateException);
        EXPECT_EQ(ids({1}), manager.getIds());
    }
    EXPECT_TRUE(agent.unregistered.empty());
}

}  // namespace
