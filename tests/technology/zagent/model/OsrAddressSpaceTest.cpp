// The data collector's registry: one entry per ASID, found by ASID and by sub-agent id, IMS
// application regions parked until their control region registers and unregistered with it, the
// ping fan-out, the metrics it forwards, the reaping of silent sub-agents, the init records of an
// event dump, and the clean-up.
#include "technology/zagent/model/OsrAddressSpace.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace {

using zagent::model::AddressSpace;
using zagent::model::OsrAddressSpace;
using testsupport::ModelTestHost;

// Gives each test a collector at ASID 2 with the sub-agent ids 0x10 for itself and 0x11 for the
// Pellin agent, on a recording host whose clock the test moves. Tests build sub-agents with make,
// hand them to registerSubAgent and then check the look-ups, the log and the host's recorded
// texts. An accepted address space belongs to the registry, while a refused one stays with the
// test. Unregistering only marks an address space as deletable; it is deleted by a later ping or
// clean-up, so pointers stay readable until then.
class OsrAddressSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        collector.reset(new OsrAddressSpace(&host, 2));
        collector->setSubAgentId(0x10);
        collector->setPellinSubAgentId(0x11);
        // Drops calls recorded during the set-up, so that a test compares only what it caused
        // itself.
        host.calls.clear();
    }

    // A sub-agent of the collector (owned by the registry once registered).
    AddressSpace* make(uint8_t type, uint16_t asid, const std::string& smf = "SMF1", const std::string& sys = "IMS1") {
        AddressSpace* space = AddressSpace::createAddressSpace(type, &host, asid);
        // The ids are handed over in EBCDIC, but the IMS key that the log shows is readable text:
        // SMF1, IMS1 and host mvs1 give SMF1.IMS1@mvs1. Regions made with the same three texts
        // therefore belong together.
        space->setSmfId(zagent::protocol::osr::StringConv::toEbcdic(smf));
        const std::string sysId = zagent::protocol::osr::StringConv::toEbcdic(sys);
        space->setSysId(sysId.data(), sysId.size());
        space->setHostName("mvs1");
        // ASID 5 gets 0x105, which the recorded texts show in decimal as 261; the collector's own
        // 0x10 and 0x11 appear as 16 and 17.
        space->setSubAgentId(0x100u + asid);
        // The cast is unchecked, so make may only be used for types that derive from
        // AbstractSubAgentAddressSpace.
        static_cast<zagent::model::AbstractSubAgentAddressSpace*>(space)->setDataCollector(collector.get());
        return space;
    }

    // Declared before the collector so that it is destroyed after it: the collector keeps a
    // pointer to the host.
    ModelTestHost host;
    std::unique_ptr<OsrAddressSpace> collector;
};

TEST_F(OsrAddressSpaceTest, SameAsidTwiceKeepsTheFirst) {
    AddressSpace* first = make(AddressSpace::CICS, 7);
    // Held by the test because the registry refuses it and does not take it over; first is handed
    // over as a plain pointer.
    std::unique_ptr<AddressSpace> second(make(AddressSpace::CICS, 7));
    EXPECT_TRUE(collector->registerSubAgent(first));
    EXPECT_FALSE(collector->registerSubAgent(second.get()));
    EXPECT_FALSE(collector->registerSubAgent(nullptr));
    EXPECT_EQ(collector->getSubAgentAddressSpace(7), first);
    EXPECT_EQ(collector->findSubAgentById(0x107), first);
    EXPECT_EQ(collector->findSubAgentByHostAndAsid("mvs1", 7), first);
    // The ASID alone does not decide: 7 is taken on mvs1, yet the same number on mvs2 finds
    // nothing.
    EXPECT_EQ(collector->findSubAgentByHostAndAsid("mvs2", 7), nullptr);
    EXPECT_TRUE(host.log.contains("rc=false"));
    EXPECT_TRUE(host.log.contains("Attempting to register a NULL subagent"));
}

TEST_F(OsrAddressSpaceTest, ASubAgentIsFoundByItsIdOfNowUntilItIsUnregistered) {
    AddressSpace* kept = make(AddressSpace::CICS, 7);  // 0x107 from its registration on
    AddressSpace* late = make(AddressSpace::CICS, 8);
    // Replaces the 0x108 that make gave, so the address space is registered without a usable id.
    late->setSubAgentId(0);  // its id comes after the registration
    AddressSpace* changed = make(AddressSpace::CICS, 9);
    for (AddressSpace* space : {kept, late, changed}) ASSERT_TRUE(collector->registerSubAgent(space));
    late->setSubAgentId(0x555);
    changed->setSubAgentId(0x999);
    const struct {
        uint32_t id;
        AddressSpace* found;
    } rows[] = {{0x107, kept}, {0x555, late}, {0x999, changed}, {0x109, nullptr}, {0x108, nullptr}, {0, nullptr}};
    for (const auto& row : rows) EXPECT_EQ(collector->findSubAgentById(row.id), row.found) << std::hex << row.id;
    collector->unregisterSubAgent(kept, true);
    EXPECT_EQ(collector->findSubAgentById(0x107), nullptr);
    // Removing one sub-agent leaves the others reachable by their current ids.
    EXPECT_EQ(collector->findSubAgentById(0x555), late);
}

// The lookups by host and ASID and by SNA id are indexes: they follow every registration,
// unregistration and registration again, and a refused registration leaves them unchanged.
TEST_F(OsrAddressSpaceTest, LookupsByHostAsidAndSnaIdFollowTheRegistry) {
    const auto region = [this](uint16_t asid, const std::string& sna) {
        AddressSpace* space = make(AddressSpace::CICS, asid);
        space->setSnaId(sna);
        return space;
    };
    AddressSpace* a = region(7, "NET.A");
    AddressSpace* b = region(8, "NET.B");
    // With two holders of one SNA id the lower ASID answers: a at 7 hides c at 9 until a is
    // unregistered.
    AddressSpace* c = region(9, "NET.A");  // the SNA id of a, at a higher ASID
    // A second object for ASID 7, since the registry deletes a some time after its unregistration.
    AddressSpace* again = region(7, "NET.A");
    // Takes ASID 8, which b holds, with an SNA id of its own; if the refusal left a trace in the
    // SNA index, NET.R would be found.
    std::unique_ptr<AddressSpace> refused(region(8, "NET.R"));
    struct Step {
        // One change and the answers expected after it, by ASID 7, 8 and 9 and then by NET.A and
        // NET.B.
        const char* what;
        std::function<void()> change;
        AddressSpace* at7;
        AddressSpace* at8;
        AddressSpace* at9;
        AddressSpace* netA;
        AddressSpace* netB;
    };
    // The steps build on each other, so their order matters. When ASID 7 is registered again,
    // NET.A moves back from c to the newcomer although c was there first: the ASID decides, not
    // the order of registration.
    const Step steps[] = {
        {"registered", [&] { for (AddressSpace* s : {a, b, c}) ASSERT_TRUE(collector->registerSubAgent(s)); },
         a, b, c, a, b},
        {"refused at a taken ASID", [&] { EXPECT_FALSE(collector->registerSubAgent(refused.get())); }, a, b, c, a, b},
        {"a unregistered", [&] { collector->unregisterSubAgent(a, true); }, nullptr, b, c, c, b},
        {"b unregistered", [&] { collector->unregisterSubAgent(b, true); }, nullptr, nullptr, c, c, nullptr},
        {"ASID 7 registered again", [&] { ASSERT_TRUE(collector->registerSubAgent(again)); }, again, nullptr, c,
         again, nullptr},
        {"c unregistered", [&] { collector->unregisterSubAgent(c, true); }, again, nullptr, nullptr, again, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // An ASSERT inside a step's lambda leaves only that lambda, so the look-ups below still
        // run and report under the step's name.
        step.change();
        EXPECT_EQ(collector->findSubAgentByHostAndAsid("mvs1", 7), step.at7);
        EXPECT_EQ(collector->findSubAgentByHostAndAsid("mvs1", 8), step.at8);
        EXPECT_EQ(collector->findSubAgentByHostAndAsid("mvs1", 9), step.at9);
        EXPECT_EQ(collector->findSubAgentByHostAndAsid("mvs2", 7), nullptr);
        EXPECT_EQ(collector->findSubAgentBySnaId("NET.A"), step.netA);
        EXPECT_EQ(collector->findSubAgentBySnaId("NET.B"), step.netB);
        EXPECT_EQ(collector->findSubAgentBySnaId("NET.R"), nullptr);
    }
}

TEST_F(OsrAddressSpaceTest, ApplicationRegionBeforeItsControlRegionIsParkedThenMerged) {
    AddressSpace* application = make(AddressSpace::IMS_APPLICATION_REGION, 21);
    // The other SMF id makes its key SMF2.IMS1@mvs1, so the control region registered below does
    // not claim it.
    AddressSpace* other = make(AddressSpace::IMS_APPLICATION_REGION, 22, "SMF2");
    ASSERT_TRUE(collector->registerSubAgent(application));
    ASSERT_TRUE(collector->registerSubAgent(other));
    EXPECT_EQ(collector->getPendingImsCount(), 2u);
    EXPECT_TRUE(host.log.contains("The owning IMS Control key[SMF1.IMS1@mvs1] not yet registered"));

    AddressSpace* control = make(AddressSpace::IMS_CONTROL_REGION, 20);
    // Matches the key of ASID 21 and takes it out of the parked set, which drops from 2 to 1; ASID
    // 22 goes on waiting.
    ASSERT_TRUE(collector->registerSubAgent(control));
    EXPECT_TRUE(collector->isImsControlTracked("SMF1.IMS1@mvs1"));
    EXPECT_EQ(collector->getPendingImsCount(), 1u);
    EXPECT_EQ(control->getDependents(), AddressSpace::Dependents{application});

    AddressSpace* late = make(AddressSpace::IMS_APPLICATION_REGION, 23);
    // Its control region is already known, so it is attached at once and never parked.
    ASSERT_TRUE(collector->registerSubAgent(late));
    EXPECT_EQ(control->getDependents(), (AddressSpace::Dependents{application, late}));

    // A busy control region keeps its application regions alive.
    host.clock += 5000000;
    // Passes the new time on to the dependents, 21 and 23. The parked region 22 has no control
    // region and keeps its old time.
    control->touch(true);
    EXPECT_EQ(application->getLastTime(), host.clock);
    EXPECT_EQ(late->getLastTime(), host.clock);
    EXPECT_NE(other->getLastTime(), host.clock);

    // The control region's uninit unregisters its applications, each with an uninit event.
    control->setUnInitReceived();
    EXPECT_TRUE(collector->unregisterSubAgent(control, true));
    const std::vector<std::string> uninits = host.callsStartingWith("queueUnInit");
    // One each for 21 and 23. The control region's own uninit was marked as received, so none is
    // queued for it.
    ASSERT_EQ(uninits.size(), 2u);
    EXPECT_EQ(collector->getSubAgentCount(), 1u);
    EXPECT_EQ(collector->getSubAgentAddressSpace(22), other);
    EXPECT_FALSE(collector->isImsControlTracked("SMF1.IMS1@mvs1"));
    // Regions 20, 21 and 23 are unregistered but not deleted yet, which is why application can
    // still be asked on the next line.
    EXPECT_EQ(collector->getDeletableCount(), 3u);
    EXPECT_TRUE(application->isDeletable());

    // The parked region that leaves before any control region came leaves the parked set.
    EXPECT_TRUE(collector->unregisterSubAgent(other, true));
    EXPECT_EQ(collector->getPendingImsCount(), 0u);
    // The ping also deletes what is marked, by now four address spaces with ASID 22. The local
    // pointers to them must not be used after this.
    collector->pingSubAgents(1);
    EXPECT_EQ(collector->getDeletableCount(), 0u);
}

TEST_F(OsrAddressSpaceTest, PingGoesToTheCollectorThePellinAgentAndEverySubAgent) {
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::CICS, 5)));
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::CICS, 6)));
    // A failed ping is followed by a scheduled remote ping, so the four attempts below must bring
    // four schedules.
    host.pingsSucceed = false;
    collector->pingSubAgents(4711);
    EXPECT_EQ(host.pellinPingTime, 4711);
    // The collector comes first, then the Pellin agent, then the sub-agents by ascending ASID.
    EXPECT_EQ(host.callsStartingWith("sendPing"),
              (std::vector<std::string>{"sendPing(16,4711)", "sendPing(17,4711)", "sendPing(261,4711)",
                                        "sendPing(262,4711)"}));
    EXPECT_EQ(host.callsStartingWith("scheduleRemotePing").size(), 4u);

    host.calls.clear();
    collector->setDisconnected(true);
    collector->pingSubAgents(4712);
    // A disconnected collector still takes over the Pellin ping time, but it makes no recorded
    // call.
    EXPECT_EQ(host.pellinPingTime, 4712);
    EXPECT_TRUE(host.calls.empty());

    collector->setDisconnected(false);
    host.eventSender = false;
    collector->pingSubAgents(4713);
    EXPECT_TRUE(host.callsStartingWith("sendPing").empty());
    EXPECT_TRUE(host.log.contains("There is no eventSender available."));
}

TEST_F(OsrAddressSpaceTest, MetricsWithAndWithoutData) {
    AddressSpace* region = make(AddressSpace::CICS, 5);
    ASSERT_TRUE(collector->registerSubAgent(region));
    // Counts one started path, which is the 1 expected in the total below.
    region->getChannelStatistics().count(50, false);

    // Nothing received: no metrics event, not even for the sub-agents; their counts still add up.
    zagent::model::ChannelStatistics total = collector->sendMetrics(true);
    EXPECT_TRUE(host.callsStartingWith("sendMetrics").empty());
    // The total is handed back to the caller even though no event went out.
    EXPECT_EQ(total.getCounter(zagent::model::ChannelStatistics::STARTED_PATHS), 1);

    // The CPU value counts 4096 units per microsecond, so 4096 * 3000000 is 3 s.
    collector->storeMetric(6, 4096ull * 3000000u, false);  // 3 s of CPU at the first report
    host.clock += 10000000;
    collector->storeMetric(6, 4096ull * 1000000u, false);  // 1 s more ten seconds later
    // Comes out twice, under its own key 41 and under 67, both with the value 3.
    collector->storeMetric(41, 3, false);
    collector->storeMetric(21, 2048, false);
    // The last argument selects the map: true stores for the Pellin agent, which goes out under id
    // 17, false for the collector under id 16.
    collector->storeMetric(5, 1024 * 20, true);
    collector->storeMetric(30, 9, true);
    collector->sendMetrics(true);
    const std::vector<std::string> sent = host.callsStartingWith("sendMetrics");
    // One event each for the collector, the Pellin agent and the region.
    ASSERT_EQ(sent.size(), 3u);
    // 4 s of CPU over 10 s: 40 %; 20 KB over 10 s: 2 KB/s; the region's counters were sent before.
    EXPECT_EQ(sent[0], "sendMetrics(16,4,{6=40;21=2;41=3;67=3;})");
    EXPECT_EQ(sent[1], "sendMetrics(17,8,{5=2;30=9;})");
    EXPECT_EQ(sent[2], "sendMetrics(261,1,{0=0;1=0;2=0;3=0;4=0;})");
    // Sending leaves two entries in the collector's map, so the emptying checked below has
    // something to remove.
    EXPECT_EQ(collector->getOsrMetrics().size(), 2u);

    // Without an event sender both maps are emptied.
    host.calls.clear();
    // Puts a value into the Pellin map, so that neither map is empty when the sender is missing.
    collector->storeMetric(30, 1, true);
    collector->sendMetrics(false);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(collector->getOsrMetrics().empty());
}

TEST_F(OsrAddressSpaceTest, SilentSubAgentIsUnregisteredOneMicrosecondAfterItsTimeOut) {
    AddressSpace* quiet = make(AddressSpace::CICS, 5, "SMF1", "CIC1");
    AddressSpace* busy = make(AddressSpace::IMS_CONNECT, 6);
    ASSERT_TRUE(collector->registerSubAgent(quiet));
    ASSERT_TRUE(collector->registerSubAgent(busy));
    const int64_t start = host.clock;
    // Silence of exactly TIMEOUT is still allowed; only a longer one leads to the unregistration.
    // The time is passed as an argument, so the host's clock stays where it is.
    collector->reapSubAgents(start + AddressSpace::TIMEOUT, 60000000);
    EXPECT_EQ(collector->getSubAgentCount(), 2u);

    // Leaves busy silent for TIMEOUT + 1 - 1000 microseconds at the next call, below the limit,
    // while quiet is one microsecond over it.
    busy->setLastTime(start + 1000);
    collector->reapSubAgents(start + AddressSpace::TIMEOUT + 1, 60000000);
    EXPECT_EQ(collector->getSubAgentCount(), 1u);
    EXPECT_EQ(collector->getSubAgentAddressSpace(6), busy);
    EXPECT_EQ(host.callsStartingWith("queueUnInit"), std::vector<std::string>{"queueUnInit(5)"});
    // Unregistered with the collector once.
    EXPECT_EQ(host.callsStartingWith("unregisterSubAgent").size(), 1u);
    EXPECT_TRUE(host.log.hasLineEndingWith(
        "The subagent[" + quiet->toString() +
        "] is unresponsive for at least 11 minutes so it is being unregistered by the asid cleanup. Verify that the "
        "QVAX transaction is enabled and installed correctly."));
    // Marked but not deleted, so quiet->toString() could still be called for the expected log text
    // above.
    EXPECT_EQ(collector->getDeletableCount(), 1u);

    collector->setDisconnected(true);
    // Ten time-outs would be far too long for busy, but nothing is reaped while the collector is
    // disconnected.
    collector->reapSubAgents(start + 10 * AddressSpace::TIMEOUT, 60000000);
    EXPECT_EQ(collector->getSubAgentCount(), 1u);
}

// The contexts of a sub-agent with a handler worker thread are reaped there, never from the
// collector's reaper; those of a sub-agent without one are reaped by the collector.
TEST_F(OsrAddressSpaceTest, CollectorReapsOnlyContextsWithoutAWorker) {
    auto* without = static_cast<zagent::model::AbstractSubAgentAddressSpace*>(make(AddressSpace::CICS, 5));
    // Has to stand between the two make calls: the first sub-agent gets no handler thread, the
    // second one does.
    host.withWorkers = true;
    auto* with = static_cast<zagent::model::AbstractSubAgentAddressSpace*>(make(AddressSpace::CICS, 6));
    ASSERT_NE(with->getHandlerThread(), nullptr);
    ASSERT_TRUE(collector->registerSubAgent(without));
    ASSERT_TRUE(collector->registerSubAgent(with));
    // A corrupt context can be reaped regardless of its age, so the test need not move the clock.
    without->getContext(1, 0)->setCorrupt(true);
    with->getContext(1, 0)->setCorrupt(true);
    collector->reapSubAgents(host.clock, 60000000);
    EXPECT_EQ(without->getContextCount(), 0u);
    EXPECT_EQ(with->getContextCount(), 1u);
    // Reaps directly, in place of the worker, and shows that the context was only skipped before
    // and could have been reaped.
    with->reap(host.clock);
    EXPECT_EQ(with->getContextCount(), 0u);
}

TEST_F(OsrAddressSpaceTest, InitRecordsOfTheCollectorAndItsSubAgents) {
    collector->parseVersion("07.02.00");
    collector->setCpuModel("2964");
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::CICS, 5)));
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::CICS, 6)));
    zagent::model::ConnectionPoolRecord pool;
    pool.poolId = 0x21;
    pool.texts[0] = zagent::protocol::osr::StringConv::toEbcdic("POOL1");
    pool.texts[1] = zagent::protocol::osr::StringConv::toEbcdic("DB01");
    pool.maxThreads = 12;
    // The pools are looked up by sub-agent id, so only ASID 5 with id 0x105 has one; ASID 6 adds
    // just its init.
    host.connectionPools[0x105] = {pool};
    // The host ignores the file and collects the bytes in dumps, so null will do.
    collector->writeInitRecords(nullptr);
    // The collector's init, then for each sub-agent its init and its pools.
    ASSERT_EQ(host.dumps.size(), 4u);
    // Each record is a 16-byte header and a body: 70 bytes for an init, which makes 86, and 52 for
    // a pool, which makes 68.
    const size_t sizes[] = {16 + 70, 16 + 70, 16 + 52, 16 + 70};
    const uint8_t asids[] = {2, 5, 5, 6};
    for (size_t i = 0; i < host.dumps.size(); ++i) {
        const std::string& record = host.dumps[i];
        ASSERT_EQ(record.size(), sizes[i]) << i;
        // Compares only the low byte of the stored length, which is enough as both sizes are below
        // 256; byte 5 is likewise the low byte of the ASID.
        EXPECT_EQ(static_cast<uint8_t>(record[3]), sizes[i]) << i;
        EXPECT_EQ(static_cast<uint8_t>(record[5]), asids[i]) << i;
    }
    // The collector's record reads back as the init it stands for.
    const std::string& own = host.dumps[0];
    agent::communication::ByteBuffer buffer(static_cast<uint32_t>(own.size()));
    // The message starts 4 bytes after the 16-byte header, so 66 of the 86 bytes are copied.
    buffer.put(reinterpret_cast<const uint8_t*>(own.data()) + 20, static_cast<uint32_t>(own.size() - 20));
    // Switches the buffer from writing to reading: without it, read would start behind the copied
    // bytes.
    buffer.flip();
    zagent::protocol::osr::communication::Init63Message read;
    read.read(buffer);
    EXPECT_EQ(read.getVersion(), "07.02.00");
    EXPECT_EQ(read.getSubsystemType(), AddressSpace::DATA_COLLECTOR);
    EXPECT_EQ(read.getCpuModel(), "2964");
    const std::string& poolRecord = host.dumps[2];
    EXPECT_EQ(static_cast<uint8_t>(poolRecord[16 + 3]), 11);  // event id
    EXPECT_EQ(static_cast<uint8_t>(poolRecord[16 + 7]), 0x21);
    // The name field is 8 bytes wide and filled up with EBCDIC blanks, 0x40, so the five letters
    // of POOL1 are followed by three of them.
    EXPECT_EQ(poolRecord.substr(16 + 8, 8), zagent::protocol::osr::StringConv::toEbcdic("POOL1") + std::string(3, '\x40'));
    EXPECT_EQ(static_cast<uint8_t>(poolRecord.back()), 12);
}

TEST_F(OsrAddressSpaceTest, CleanUpUnregistersAndDeletesEverySubAgent) {
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::CICS, 5)));
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::IMS_CONTROL_REGION, 6)));
    // Belongs to the control region at ASID 6 and goes when that one is unregistered, yet its id
    // 263 may be reported only once.
    ASSERT_TRUE(collector->registerSubAgent(make(AddressSpace::IMS_APPLICATION_REGION, 7)));
    collector->setDisconnected(true);
    collector->cleanUp();
    EXPECT_EQ(collector->getSubAgentCount(), 0u);
    // The clean-up deletes the marked address spaces itself; no ping is needed afterwards.
    EXPECT_EQ(collector->getDeletableCount(), 0u);
    // The sub-agents leave first, by ascending ASID, then the collector with 16 and the Pellin
    // agent with 17. Being disconnected does not suppress these calls.
    EXPECT_EQ(host.callsStartingWith("unregisterSubAgent"),
              (std::vector<std::string>{"unregisterSubAgent(261)", "unregisterSubAgent(262)",
                                        "unregisterSubAgent(263)", "unregisterSubAgent(16)",
                                        "unregisterSubAgent(17)"}));
}

}  // namespace
