// ctest-labels: threads
// The client manager: the two registration steps and their refusals, two connections under one
// host name and process id, unregistering, the deletion of disconnected clients (and only of
// those that may be deleted), bootstrap clients removed once older than 20 s, events to one and
// to all clients (a send that waits for its peer holding up nothing), clients that stopped pinging,
// and the shut-down that refuses what follows.
#include "technology/zagent/zos/ClientManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Apr.h"

namespace {

using zagent::zos::ClientManager;

// Shared by the fake clients of a test, which hold a reference to it and write to it even from
// their destructors, so it has to outlive every one of them, including those the manager deletes.
struct Record {
    std::set<std::string> deleted;
    std::vector<std::string> calls;  // "<name>:<call>"
    std::vector<std::string> events;  // "<name>:<type>"
};

// Stands in for the data side of a connection. The public fields work both ways: a test sets
// `bootstrap` and `lastMessage` as input, and reads `dead` and `disconnected` to see what the
// manager did. The sub-agent lookups find nothing.
class FakeCollector : public zagent::zos::ClientDataCollector {
public:
    FakeCollector(const char* host, uint16_t asid) : host_(host), asid_(asid) {}
    util::String getHostName() const override { return util::String(host_.c_str()); }
    uint16_t getAsid() const override { return asid_; }
    int32_t getSubAgentId() const override { return -1; }
    bool isDead() const override { return dead; }
    void markDead() override { dead = true; }
    // Times are in microseconds and the limit is inclusive: a last message exactly 60000000 (60 s)
    // old still counts as alive, one microsecond more does not.
    bool isAlive(int64_t now) const override { return now - lastMessage <= 60000000; }
    bool isBootstrapChannel() const override { return bootstrap; }
    int64_t getLastMessageTime() const override { return lastMessage; }
    int64_t getPingInterval() const override { return 60000000; }
    void setDisconnected() override { disconnected = true; }
    zagent::model::AddressSpace* getSubAgentBySnaId(const util::String&) override { return nullptr; }
    zagent::model::AddressSpace* getSubAgentBySubAgentId(int32_t) override { return nullptr; }
    zagent::model::AddressSpace* getSubAgentByHostNameAsid(const util::String&, uint16_t) override { return nullptr; }
    zagent::model::AddressSpace* asAddressSpace() override { return nullptr; }
    void logSubAgents() override {}
    bool dead = false;
    bool bootstrap = false;
    bool disconnected = false;
    int64_t lastMessage = 0;

private:
    std::string host_;
    uint16_t asid_;
};

// Records what the manager does to it instead of talking to a peer. Instances made on the heap
// pass to the manager once it accepts them, and their destructor notes the name, which is how the
// tests observe a deletion.
class FakeClient : public zagent::zos::ManagedClient {
public:
    FakeClient(Record& record, const char* name, const char* host, int pid, uint16_t asid = 0)
        : record_(record), name_(name), host_(host), pid_(pid), asid_(asid) {}
    ~FakeClient() override { record_.deleted.insert(name_); }
    util::String getName() const override { return util::String(name_.c_str()); }
    util::String getHostNamePid() const override { return util::String((host_ + "." + std::to_string(pid_)).c_str()); }
    util::String getHostName() const override { return util::String(host_.c_str()); }
    uint16_t getAsid() const override { return asid_; }
    bool canBeDisconnected() const override { return deletable; }
    // Null unless the test has set a collector, so most tests here run with clients that have no
    // data side.
    zagent::zos::ClientDataCollector* getOsrAddressSpace() override { return collector.get(); }
    // Takes ownership of the event. The type has to be read before the delete, and is recorded as
    // its number, such as "a:10".
    bool sendEvent(zagent::protocol::osr::outbound::BaseEvent* event) override {
        record_.events.push_back(name_ + ":" + std::to_string(event->getType()));
        delete event;
        return true;
    }
    void terminate() override { call("terminate"); }
    void onStop() override { call("onStop"); }
    bool isStopped() const override { return stopped; }
    // Sets `stopped` as a real shut-down would, so `isStopped` answers true from then on. A test
    // can also set the field directly, which leaves no entry in the calls.
    void shutdown() override {
        stopped = true;
        call("shutdown");
    }
    bool hasCommandsInFlight() override { return busy; }
    bool deletable = true;
    bool busy = false;
    bool stopped = false;
    std::unique_ptr<FakeCollector> collector;

private:
    void call(const char* what) { record_.calls.push_back(name_ + ":" + what); }
    Record& record_;
    std::string name_;
    std::string host_;
    int pid_;
    uint16_t asid_;
};

class ClientManagerTest : public ::testing::Test {
protected:
    ClientManagerTest() { util::initializeApr(); }
    // The manager is destroyed by hand because members would otherwise go after this body has run,
    // that is after APR is terminated. Its destructor still deletes registered clients, and these
    // write to `record_`, which is a member and so still exists here.
    ~ClientManagerTest() override {
        manager_.reset();
        util::terminateApr();
    }
    // Returns a bare pointer: the test must either register the client, so that the manager
    // deletes it, or delete it itself.
    FakeClient* client(const char* name, const char* host, int pid, uint16_t asid = 0) {
        return new FakeClient(record_, name, host, pid, asid);
    }

    Record record_;
    testsupport::LogCapture log_;
    // The manager's clock, in microseconds. The lambda below reads it on each call, so a test
    // moves time forward just by adding to it, without sleeping.
    int64_t now_ = 1000000000;
    // Built in a member initialiser, which relies on the declaration order: `log_` has to exist
    // before it is passed on, and `record_` has to be destroyed later than the manager.
    std::unique_ptr<ClientManager> manager_ = [this] {
        auto manager = std::make_unique<ClientManager>(log_.get());
        manager->setClock([this] { return now_; });
        return manager;
    }();
};

TEST_F(ClientManagerTest, RegistrationInTwoSteps) {
    ClientManager& m = *manager_;
    FakeClient* a = client("a", "zhost", 1, 5);
    FakeClient* b = client("b", "zhost", 1, 6);
    // The steps run in order on the same manager, and each relies on the state left by those
    // before it, so they can't be reordered or run singly.
    struct Step {
        const char* name;
        std::function<bool()> call;
        bool result;
        // The two registrations show up in separate bytes: 0x0100 once the host name is
        // registered, 0x0101 once the ASID is too. A refused step leaves the value as it was.
        uint16_t stateOfA;
        const char* logged;  // null: nothing checked
    } const steps[] = {
        {"ASID before host name", [&] { return m.registerClientAsid(a, 5); }, false, 0,
         "failed since the PID for the listener was never registered."},
        {"host name", [&] { return m.registerClient(a, util::String("zhost.1")); }, true, 0x0100,
         "registeredThreadMap::registerClient=true, hostNamePid=zhost.1"},
        {"host name again", [&] { return m.registerClient(a, util::String("zhost.1")); }, false, 0x0100,
         "failed due to listener is already registered."},
        {"ASID", [&] { return m.registerClientAsid(a, 5); }, true, 0x0101, "socketAsidMap::registerClient=true, asid=5"},
        {"ASID again", [&] { return m.registerClientAsid(a, 7); }, false, 0x0101,
         "failed due to listener and asid is already registered."},
        // A second connection under the same text takes the host entry over.
        {"same host name and pid", [&] { return m.registerClient(b, util::String("zhost.1")); }, true, 0x0101, nullptr},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.result, s.call()) << s.name;
        EXPECT_EQ(s.stateOfA, m.getState(a)) << s.name;
        if (s.logged != nullptr) {
            EXPECT_TRUE(log_.contains(s.logged)) << s.name;
        }
    }
    // The refused second ASID registration asked for 7; the first value has to survive it.
    EXPECT_EQ(5, m.getAsid(a));
    EXPECT_EQ(b, m.getClientByHostNamePid(util::String("zhost.1")));
    // Both listeners count although they share one host entry, and that difference, 2 against 1,
    // is what the out-of-sync message reports.
    EXPECT_EQ(2, m.getNumberOfClients());
    EXPECT_TRUE(log_.contains("Client manager out of sync. registeredThreadMap.size[2] != hostSocketMap.size[1]"));
    // b never went through `registerClientAsid`, so it is found by the ASID the client itself
    // reports, together with its host name.
    EXPECT_EQ(b, m.getClientByAsid(util::String("zhost"), 6));
    EXPECT_EQ(nullptr, m.getClientByAsid(util::String("other"), 6));

    // Lives on the stack, so the manager must not list it: a later deletion pass would otherwise
    // delete an object that was never allocated. The disconnected count of 0 below checks this.
    FakeClient stranger(record_, "stranger", "zhost", 9);
    EXPECT_TRUE(m.unRegisterClient(&stranger)) << "an unknown client changes nothing";
    EXPECT_EQ(2, m.getNumberOfClients());
    EXPECT_EQ(0u, m.getDisconnectedCount());

    // Unregistering a leaves b's host entry alone; a is listed, shut down and deleted.
    EXPECT_TRUE(m.unRegisterClient(a));
    EXPECT_EQ(b, m.getClientByHostNamePid(util::String("zhost.1")));
    // An unregistered client reports ASID 0. It is still allocated at this point, because
    // unregistering merely lists it and the deletion is left to the next pass.
    EXPECT_EQ(0, m.getAsid(a));
    EXPECT_EQ(1u, m.getDisconnectedCount());
    m.deleteDisconnectedThreads();
    EXPECT_EQ((std::vector<std::string>{"a:onStop", "a:shutdown"}), record_.calls);
    EXPECT_EQ((std::set<std::string>{"a"}), record_.deleted);
    EXPECT_EQ(1, m.getNumberOfClients());
    // b was never unregistered, so its deletion here shows that the manager's destructor also
    // disposes of clients that are still registered.
    manager_.reset();
    EXPECT_EQ((std::set<std::string>{"a", "b"}), record_.deleted);
}

TEST_F(ClientManagerTest, OnlyDeletableClientsAreDeletedAndForgotten) {
    ClientManager& m = *manager_;
    FakeClient* kept = client("kept", "zhost", 2);
    kept->deletable = false;
    FakeClient* gone = client("gone", "zhost", 3);
    ASSERT_TRUE(m.registerClient(gone, util::String("zhost.3")));
    EXPECT_FALSE(m.addDeadClientListener(nullptr));
    EXPECT_TRUE(log_.contains("could not add dead listener, as listener was null."));
    EXPECT_TRUE(m.addDeadClientListener(kept));
    EXPECT_TRUE(m.addDeadClientListener(gone));
    // Adding a client a second time succeeds but must not list it twice, since a pass working
    // through two entries would delete the same pointer twice.
    EXPECT_TRUE(m.addDeadClientListener(gone));
    EXPECT_EQ(2u, m.getDisconnectedCount()) << "each client is listed once";
    m.deleteDisconnectedThreads();
    EXPECT_EQ((std::set<std::string>{"gone"}), record_.deleted);
    // The deleted client was still registered: it is forgotten, never reached again.
    EXPECT_EQ(nullptr, m.getClientByHostNamePid(util::String("zhost.3")));
    EXPECT_EQ(0, m.getNumberOfClients());
    // With no client left the broadcast still reports success; if the deleted client were still
    // registered, this call would reach freed memory.
    EXPECT_TRUE(m.sendEventToAll(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_TRUE(record_.events.empty());
    // The pass left this client alone because it can't be disconnected, so the test has to free
    // it.
    delete kept;
}

// Disconnecting every client (the mainframe side stopped answering) lists and then deletes the
// clients that can be disconnected; one that cannot (a pipe's, its listener's own) stays
// registered and reachable, neither deleted nor forgotten.
TEST_F(ClientManagerTest, MarkAllDisconnectedKeepsTheClientsThatCannotBeDisconnected) {
    ClientManager& m = *manager_;
    FakeClient* pipe = client("pipe", "zhost", 2, 0x21);
    pipe->deletable = false;
    ASSERT_TRUE(m.registerClient(pipe, util::String("zhost.2")));
    ASSERT_TRUE(m.registerClientAsid(pipe, 0x21));
    ASSERT_TRUE(m.registerClient(client("socket", "zhost", 3), util::String("zhost.3")));
    m.markAllDisconnected();
    // Two clients are registered but one is listed: the pipe is skipped when marking, not merely
    // spared by the deletion pass.
    EXPECT_EQ(1u, m.getDisconnectedCount());
    m.deleteDisconnectedThreads();
    EXPECT_EQ((std::set<std::string>{"socket"}), record_.deleted);
    EXPECT_EQ(1, m.getNumberOfClients());
    EXPECT_EQ(pipe, m.getClientByHostNamePid(util::String("zhost.2")));
    EXPECT_EQ(0x21, m.getAsid(pipe));
    EXPECT_TRUE(m.sendEventToClient(pipe, new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_EQ(std::vector<std::string>({"pipe:" + std::to_string(zagent::protocol::osr::outbound::PingDelayEvent(500).getType())}),
              record_.events);
    // Has to come before the delete, as the manager still has the pipe registered and its
    // destructor would otherwise reach a freed client.
    m.forget(pipe);
    delete pipe;
}

// A client whose handler commands still run past the shut-down's bound is kept listed (logged
// once), never deleted under them; a later pass deletes it once they are done.
TEST_F(ClientManagerTest, AClientWithCommandsInFlightIsDeletedByALaterPass) {
    ClientManager& m = *manager_;
    FakeClient* busy = client("busy", "zhost", 4);
    busy->busy = true;
    ASSERT_TRUE(m.registerClient(busy, util::String("zhost.4")));
    m.unRegisterClient(busy);
    // Several passes, so that the log check below can show that the notice is written once and not
    // on each pass.
    for (int pass = 0; pass < 3; ++pass) {
        m.deleteDisconnectedThreads();
        EXPECT_TRUE(record_.deleted.empty());
        EXPECT_EQ(1u, m.getDisconnectedCount());
    }
    EXPECT_EQ(1, log_.countLines("The Pellin Agent[zhost.4] busy listener is kept until its handler commands finish."));
    busy->busy = false;
    m.deleteDisconnectedThreads();
    EXPECT_EQ((std::set<std::string>{"busy"}), record_.deleted);
    EXPECT_EQ(0u, m.getDisconnectedCount());
}

TEST_F(ClientManagerTest, BootstrapClientsOlderThanTwentySecondsAreRemoved) {
    ClientManager& m = *manager_;
    FakeClient* old = client("old", "boot", 1);
    FakeClient* young = client("young", "boot", 2);
    // Age counts from registration. old is registered at 1000000000 and young at 1005000000, so at
    // 1020000001 their ages are 20000001 and 15000001, and old alone is past the limit of
    // 20000000.
    ASSERT_TRUE(m.registerBootstrapClient(old));
    EXPECT_FALSE(m.registerBootstrapClient(old));
    EXPECT_TRUE(log_.contains("Could not register a bootstrap client[old] since the listener is already registered."));
    now_ += 5000000;
    ASSERT_TRUE(m.registerBootstrapClient(young));
    now_ += 15000001;  // old: 20 s and 1 us; young: 15 s and 1 us
    m.deleteDisconnectedThreads();
    // Removal by age calls `terminate` and then `shutdown`, whereas an unregistered client gets
    // `onStop` and then `shutdown`.
    EXPECT_EQ((std::vector<std::string>{"old:terminate", "old:shutdown"}), record_.calls);
    EXPECT_EQ((std::set<std::string>{"old"}), record_.deleted);
    EXPECT_TRUE(log_.contains("The Pellin Agent[boot.1] old listener is shut down."));
    // At exactly 20 s a client stays.
    now_ += 4999999;
    // The clock now stands at 1025000000, which makes young exactly 20000000 old; the comparison
    // has to be strictly greater for it to stay.
    m.deleteDisconnectedThreads();
    EXPECT_EQ((std::set<std::string>{"old"}), record_.deleted);
    // The shut-down removes the rest, and refuses what comes after.
    m.disconnectAll();
    EXPECT_EQ((std::set<std::string>{"old", "young"}), record_.deleted);
    EXPECT_TRUE(log_.contains("All remaining bootstrap clients have been disconnected and deleted."));
    // On the stack again: a refused registration must not take ownership.
    FakeClient late(record_, "late", "zhost", 4);
    EXPECT_FALSE(m.registerBootstrapClient(&late));
    EXPECT_FALSE(m.registerClient(&late, util::String("zhost.4")));
    EXPECT_FALSE(m.sendEventToAll(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
}

TEST_F(ClientManagerTest, EventsGoToRegisteredClients) {
    ClientManager& m = *manager_;
    FakeClient* a = client("a", "h1", 1);
    FakeClient* b = client("b", "h2", 2);
    ASSERT_TRUE(m.registerClient(a, util::String("h1.1")));
    ASSERT_TRUE(m.registerClient(b, util::String("h2.2")));
    // One event goes in but each fake deletes the event it is handed, so the manager has to give
    // every client an object of its own.
    EXPECT_TRUE(m.sendEventToAll(new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_TRUE(m.sendEventToClient(b, new zagent::protocol::osr::outbound::DisconnectEvent()));
    FakeClient stranger(record_, "stranger", "h3", 3);
    EXPECT_FALSE(m.sendEventToClient(&stranger, new zagent::protocol::osr::outbound::PingDelayEvent(500)));
    EXPECT_TRUE(log_.contains("Trying to send an event to a listener that is not registered."));
    // Type 10 is the ping delay and 9 the disconnect. The broadcast reaches both clients, the
    // single send reaches b alone, and the refused send leaves no entry.
    EXPECT_EQ((std::vector<std::string>{"a:10", "b:10", "b:9"}),
              record_.events);
}

// A client whose send waits for its mainframe-side peer (a write, a reply): the manager is not
// held meanwhile, so the lookups of other threads go on, and forgetting the client (before its
// owner deletes it) waits until the send has ended.
TEST_F(ClientManagerTest, ASendThatWaitsForItsPeerHoldsUpNoLookupAndForgetWaitsItOut) {
    class WaitingClient : public FakeClient {
    public:
        using FakeClient::FakeClient;
        // Marks that the send has begun, then stays inside it until the test sets `open`. It
        // leaves out the event record, which has no lock and would be written from the sender
        // thread.
        bool sendEvent(zagent::protocol::osr::outbound::BaseEvent* event) override {
            delete event;
            entered.store(true);
            testsupport::eventually([&] { return open.load(); });
            ended.store(true);
            return true;
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
        std::atomic<bool> ended{false};
    };
    ClientManager& m = *manager_;
    auto* waiting = new WaitingClient(record_, "a", "zhost", 1, 5);
    ASSERT_TRUE(m.registerClient(waiting, waiting->getHostNamePid()));
    ASSERT_TRUE(m.registerClientAsid(waiting, 5));
    std::thread sender([&] { m.sendEventToAll(new zagent::protocol::osr::outbound::PingDelayEvent(500)); });
    // The lookup may start only once the send is known to be inside the client; if it ran earlier,
    // it would succeed without proving anything.
    ASSERT_TRUE(testsupport::eventually([&] { return waiting->entered.load(); }));
    std::atomic<bool> found{false};
    std::thread lookup([&] { found.store(m.getClientByAsid(util::String("zhost"), 5) == waiting); });
    // `open` is still false here, so a lookup that needed something held by the send could not
    // finish while the send waits.
    EXPECT_TRUE(testsupport::eventually([&] { return found.load(); }, std::chrono::seconds(10)))
        << "a lookup waited for the send";
    std::atomic<bool> endedWhenForgotten{false};
    // Copies `ended` right after `forget` returns. A false value would mean that the owner could
    // delete the client while a send was still using it.
    std::thread forgetter([&] {
        m.forget(waiting);
        endedWhenForgotten.store(waiting->ended.load());
    });
    waiting->open.store(true);
    // All three threads use the client or the manager, so they have to be finished before the
    // checks and the delete below.
    for (std::thread* thread : {&sender, &lookup, &forgetter}) thread->join();
    EXPECT_TRUE(endedWhenForgotten.load());
    EXPECT_EQ(0u, m.getNumberOfClients());
    delete waiting;
}

TEST_F(ClientManagerTest, ClientsThatStoppedPingingAreFound) {
    ClientManager& m = *manager_;
    FakeClient* silent = client("silent", "zhost", 1, 10);
    silent->collector.reset(new FakeCollector("zhost", 10));
    FakeClient* bootstrap = client("boot", "zhost", 2, 11);
    bootstrap->collector.reset(new FakeCollector("zhost", 11));
    bootstrap->collector->bootstrap = true;
    FakeClient* alive = client("alive", "zhost", 3, 12);
    alive->collector.reset(new FakeCollector("zhost", 12));
    for (FakeClient* c : {silent, bootstrap, alive}) {
        c->collector->lastMessage = now_;
        ASSERT_TRUE(m.registerClient(c, c->getHostNamePid()));
    }
    now_ += 30000000;
    alive->collector->lastMessage = now_;
    now_ += 30000001;
    // silent and the bootstrap client last spoke at 1000000000 and the clock is at 1060000001, so
    // both are 60000001 old and over the limit; alive spoke at 1030000000 and is 30000001 old.
    // Clients found dead are returned from the next pass on.
    EXPECT_TRUE(m.getDeadPellinAgents().empty()) << "the first pass marks them dead";
    EXPECT_TRUE(silent->collector->dead && bootstrap->collector->dead);
    EXPECT_FALSE(alive->collector->dead);
    EXPECT_TRUE(silent->collector->disconnected);
    // A bootstrap channel is marked dead like the other, but is neither set disconnected nor
    // terminated.
    EXPECT_FALSE(bootstrap->collector->disconnected);
    EXPECT_EQ((std::vector<std::string>{"silent:terminate"}), record_.calls);
    EXPECT_TRUE(log_.contains("The Pellin Agent[zhost:10] channel is disconnected and has been marked for deletion"));
    EXPECT_TRUE(log_.contains("The Pellin Agent[zhost] bootstrap channel is disconnected."));
    std::vector<zagent::zos::ManagedClient*> dead = m.getDeadPellinAgents();
    EXPECT_EQ(2u, dead.size());
    // Set by hand in place of a shut-down: a dead client that has already stopped is no longer
    // reported.
    silent->stopped = true;
    dead = m.getDeadPellinAgents();
    ASSERT_EQ(1u, dead.size());
    EXPECT_EQ(bootstrap, dead[0]);
}

TEST_F(ClientManagerTest, DisconnectAllWaitsAtMostFivePausesForClients) {
    int pauses = 0;
    // Replaces the pause between checks with a counter, so the test takes no real waiting time and
    // can tell how often the manager waited.
    manager_->setDisconnectPause([&pauses] { ++pauses; });
    FakeClient* stuck = client("stuck", "zhost", 1);
    // It never becomes deletable, so the wait can't end early and the full number of pauses is
    // used up.
    stuck->deletable = false;
    ASSERT_TRUE(manager_->registerClient(stuck, util::String("zhost.1")));
    ASSERT_TRUE(manager_->registerClient(client("done", "zhost", 2), util::String("zhost.2")));
    manager_->disconnectAll();
    EXPECT_EQ(ClientManager::DISCONNECT_WAITS, pauses);
    EXPECT_EQ((std::set<std::string>{"done"}), record_.deleted);
    EXPECT_TRUE(log_.contains("Client listeners registered, but not connected: 2."));
    manager_->disconnectAll();
    EXPECT_EQ(ClientManager::DISCONNECT_WAITS, pauses) << "a second shut-down does nothing";
    // The shut-down gave up on this client without deleting it, so it is still the test's to free.
    delete stuck;
}

}  // namespace
