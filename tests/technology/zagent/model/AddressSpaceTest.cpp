// The address-space base: its text form, protocol versions and factories, the channel
// statistics and their metrics, the statistics text, pending messages, and the reaping of a
// silent sub-agent and of its contexts with the host's clock.
#include "technology/zagent/model/AddressSpace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "technology/zagent/base/MessageTarget.h"
#include "technology/zagent/base/ZEventType.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace {

using zagent::model::AddressSpace;
using zagent::model::ChannelStatistics;
using testsupport::ModelTestHost;

// Identity setters take EBCDIC bytes, while toString and getSubAgentName answer in readable text.
// Tests that compare a text form therefore expect plain strings, and those that read a field back
// compare with this conversion.
std::string ebcdic(const std::string& text) { return zagent::protocol::osr::StringConv::toEbcdic(text); }

// Gives a CICS region with a full identity, differing between callers only in its ASID. The host
// must outlive the region: destroying a region also removes its entry from the host's worker
// assignments, so each test declares the host first.
std::unique_ptr<AddressSpace> cics(ModelTestHost& host, uint16_t asid) {
    std::unique_ptr<AddressSpace> space(AddressSpace::createAddressSpace(AddressSpace::CICS, &host, asid));
    space->setSmfId(ebcdic("SMF1"));
    space->setJobName(ebcdic("CICSJOB1"));
    // The system id is passed as a pointer and a length, so one local buffer supplies both.
    const std::string sysId = ebcdic("CIC1");
    space->setSysId(sysId.data(), sysId.size());
    return space;
}

// ASIDs 0 and 1 have fixed texts that leave out the identity, although the helper sets it for them
// too. From an ordinary ASID such as 42 the text lists the ids, converted from EBCDIC.
TEST(AddressSpaceTest, TextFormsByAsidAndType) {
    ModelTestHost host;
    EXPECT_EQ(cics(host, 0)->toString(), "ASID[n/a]");
    EXPECT_EQ(cics(host, 1)->toString(), "Bootstrap connection.");
    EXPECT_EQ(cics(host, 42)->toString(), "ASID[42], smfID[SMF1], sysid[CIC1], jobName[CICSJOB1]");
    // A region with an SNA id is named by it. The collector below gets no SNA id, and its name is
    // the SMF id and the job name joined by a dot.
    std::unique_ptr<AddressSpace> region = cics(host, 43);
    region->setSnaId(ebcdic("NETA.CICS1"));
    EXPECT_EQ(region->getSubAgentName(), "NETA.CICS1");
    std::unique_ptr<AddressSpace> collector(AddressSpace::createAddressSpace(AddressSpace::DATA_COLLECTOR, &host, 2));
    collector->setSmfId(ebcdic("SMF1"));
    collector->setJobName(ebcdic("OSRJOB"));
    EXPECT_EQ(collector->getSubAgentName(), "SMF1.OSRJOB");

    struct Row {
        uint8_t type;
        const char* name;
        const char* technology;
        bool created;
    };
    // A type can have a name and still no class: 2, 7 and 8 are named, but the factory answers
    // null for them. 9 and 0 have neither. The technology of the rows that are not created is not
    // compared, since the loop moves on before that check.
    const Row rows[] = {
        {1, "CICS", "CICS", true},          {2, "DB2", "CICS", false},
        {3, "IMS Control Region", "IMS", true}, {4, "Osr", "CICS", true},
        {5, "IMS Application Region", "IMS", true}, {6, "IMS Connect", "IMS", true},
        {7, "TolvarAgent", "CICS", false},  {8, "PellinAgent", "CICS", false},
        {9, "N/A", "CICS", false},          {0, "N/A", "CICS", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(AddressSpace::getSubsystemTypeName(row.type), row.name);
        std::unique_ptr<AddressSpace> space(AddressSpace::createAddressSpace(row.type, &host, 5));
        // This has to be an ASSERT: if a type that should be created came back null, the skip
        // below would hide the checks that follow for that row.
        ASSERT_EQ(space != nullptr, row.created);
        if (space == nullptr) continue;
        EXPECT_EQ(space->getSubsystemType(), row.type);
        EXPECT_STREQ(space->getTechnologyName(), row.technology);
        EXPECT_EQ(space->isSubAgent(), row.type != 4);
    }
}

// The handlers reach a region's pools and fields through these views: each kind answers its own
// class and no other (an IMS region of every kind is an IMS region; only the application region
// is a dependent one).
TEST(AddressSpaceTest, EachKindIsSeenAsItsOwnClassOnly) {
    ModelTestHost host;
    const struct {
        uint8_t type;
        bool cics, ims, dependent, collector;
    } rows[] = {
        {AddressSpace::CICS, true, false, false, false},
        {AddressSpace::IMS_CONTROL_REGION, false, true, false, false},
        {AddressSpace::DATA_COLLECTOR, false, false, false, true},
        {AddressSpace::IMS_APPLICATION_REGION, false, true, true, false},
        {AddressSpace::IMS_CONNECT, false, true, false, false},
    };
    // Only null or not null is compared. The application region is the one row with two views, as
    // it is an IMS region and a dependent one at the same time.
    for (const auto& row : rows) {
        SCOPED_TRACE(AddressSpace::getSubsystemTypeName(row.type));
        std::unique_ptr<AddressSpace> space(AddressSpace::createAddressSpace(row.type, &host, 5));
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(zagent::model::cicsOf(space.get()) != nullptr, row.cics);
        EXPECT_EQ(zagent::model::imsOf(space.get()) != nullptr, row.ims);
        EXPECT_EQ(zagent::model::imsDependentOf(space.get()) != nullptr, row.dependent);
        EXPECT_EQ(zagent::model::osrOf(space.get()) != nullptr, row.collector);
    }
    // Null in gives null out, so a caller can pass on the result of a failed lookup without
    // testing it first.
    EXPECT_EQ(zagent::model::cicsOf(nullptr), nullptr);
    EXPECT_EQ(zagent::model::imsOf(nullptr), nullptr);
    EXPECT_EQ(zagent::model::imsDependentOf(nullptr), nullptr);
}

// A message names its address space by id: a released space's id names nothing, also once its
// successor took the same slot, and ids of live spaces stay apart.
TEST(AddressSpaceTest, AMessageNamesItsAddressSpaceByAnIdThatDiesWithIt) {
    ModelTestHost host;
    zagent::protocol::osr::communication::PingMessage message;
    auto first = cics(host, 7);
    // The third argument is the handler row, which the message keeps beside the id of the space.
    zagent::model::setSpaceOf(message, first.get(), 3);
    EXPECT_EQ(zagent::model::spaceOf(message), first.get());
    EXPECT_EQ(message.getHandlerRow(), 3);
    // The id is copied by value because the space it came from is gone after the next line.
    const auto stale = first->getId();
    first.reset();
    EXPECT_EQ(zagent::model::spaceOf(message), nullptr);
    // The same ASID is used on purpose. The successor gets the old slot back, so the slot alone
    // cannot tell the two apart; the rest of the id must differ, or the message would suddenly
    // name the wrong region.
    auto successor = cics(host, 7);
    EXPECT_EQ(successor->getId().slot, stale.slot) << "the slot given back is taken again";
    EXPECT_NE(successor->getId(), stale);
    EXPECT_EQ(zagent::model::spaceOf(message), nullptr) << "the old id does not name the successor";
    auto other = cics(host, 8);
    EXPECT_NE(other->getId().slot, successor->getId().slot);
    // Leaving out the third argument sets the handler row to 0, so the 3 stored earlier is
    // overwritten and does not stay with the new space.
    zagent::model::setSpaceOf(message, other.get());
    EXPECT_EQ(zagent::model::spaceOf(message), other.get());
    EXPECT_EQ(message.getHandlerRow(), 0) << "an address space set alone has no handler";
    message.reset();
    EXPECT_EQ(zagent::model::spaceOf(message), nullptr);
}

// The numbers in the text and the protocol version are separate results. A text with no numbers in
// it gives 0, 0, 0 and still a usable protocol, 43.
TEST(AddressSpaceTest, VersionTextChoosesItsProtocolVersion) {
    struct Row {
        const char* text;
        int32_t protocol;
        uint16_t major, minor, patch;
    };
    // The protocol is not rounded down to the nearest lower release: "05.01.00" gives 51 and
    // "05.06.00" gives 56, but "05.02.00", which lies between them, gives 43, just as "04.03.00"
    // does.
    const Row rows[] = {
        {"07.02.00", 72, 7, 2, 0}, {"07.01.00", 71, 7, 1, 0}, {"06.03.00", 63, 6, 3, 0},
        {"06.00.00", 60, 6, 0, 0}, {"05.06.00", 56, 5, 6, 0}, {"05.01.00", 51, 5, 1, 0},
        {"05.02.00", 43, 5, 2, 0}, {"04.03.00", 43, 4, 3, 0}, {"x", 43, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row gets its own host and region, so the zeros expected for "x" cannot be hidden by
        // numbers left over from an earlier row.
        ModelTestHost host;
        std::unique_ptr<AddressSpace> space = cics(host, 3);
        space->parseVersion(row.text);
        EXPECT_EQ(space->getProtocolVersion(), row.protocol);
        EXPECT_EQ(space->getMajor(), row.major);
        EXPECT_EQ(space->getMinor(), row.minor);
        EXPECT_EQ(space->getPatch(), row.patch);
    }
}

TEST(AddressSpaceTest, InitMessageCarriesTheIdentity) {
    ModelTestHost host;
    // Everything the message should carry is set on the region before createInitMessage is called.
    // SMF id, job name and system id come from the helper, the rest from the lines below.
    std::unique_ptr<AddressSpace> space = cics(host, 12);
    space->parseVersion("06.03.00");
    space->setCcsid(1047);
    space->setSnaId(ebcdic("NETA.CICS1"));
    space->setVersionText("V1");
    std::unique_ptr<zagent::protocol::osr::communication::MutableInit63Message> init(space->createInitMessage());
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->getVersion(), "06.03.00");
    EXPECT_EQ(init->getSubsystemType(), 1);
    EXPECT_EQ(init->getAsid(), 12);
    EXPECT_EQ(init->getCcsid(), 1047);
    // The system id travels as the message's subsystem. It and the SNA id stay in EBCDIC, while
    // the two version texts are plain.
    EXPECT_EQ(init->getSubsystem(), ebcdic("CIC1"));
    EXPECT_EQ(init->getSnaId(), ebcdic("NETA.CICS1"));
    EXPECT_EQ(init->getAddressSpaceVersion(), "V1");
    // Two calls on the same region must differ: the id is made anew on each call and is not a
    // fixed property of the region.
    EXPECT_NE(space->generateAgentId(), space->generateAgentId());
}

TEST(AddressSpaceTest, MainframeClockIsShiftedOntoTheAgentsClockOnlyWhenAsked) {
    // A host whose clock and shift mode the test can change while the region is in use.
    struct ShiftingHost : ModelTestHost {
        bool isTickShiftMode() override { return shifting; }
        int64_t getAgentTime() override { return agentTime; }
        bool shifting = false;
        int64_t agentTime = 0;
    } host;
    std::unique_ptr<AddressSpace> space = cics(host, 3);
    // The TOD clock of 2026-01-01 00:00:00 UTC: microseconds since 1900 (with the 25 leap
    // seconds) in bits 0 to 51.
    const int64_t micros1970 = 1767225600000000LL;
    // A TOD clock counts microseconds in bit 51, so 12 lower bits remain and the value is shifted
    // left by 12. The shift is done unsigned because about 3.98e15 microseconds times 4096 is
    // roughly 1.63e19, above the largest signed 64-bit number; the converted tick count is
    // therefore negative.
    const auto tod = [](int64_t micros) {
        return static_cast<int64_t>(static_cast<uint64_t>(micros + zagent::protocol::osr::StringConv::TOD_EPOCH_OFFSET) << 12);
    };
    // With the mode off the value comes back as it went in, still in TOD form and not in
    // microseconds.
    EXPECT_EQ(space->convertTickCount(tod(micros1970)), tod(micros1970));
    // The region already exists and has converted one value, so the mode must be asked at
    // conversion and not remembered from creation.
    host.shifting = true;
    host.agentTime = micros1970 + 5000000;  // the agent's clock runs five seconds ahead
    EXPECT_EQ(space->convertTickCount(tod(micros1970)), micros1970 + 5000000);
    // The shift is fixed by the first conversion. The first value set it to 5000000, so a tick
    // 1000 microseconds later gives 5001000 more than micros1970, though the agent's clock has not
    // moved. If the shift were worked out again on each call, the answer would be 5000000 again
    // and time would stand still.
    EXPECT_EQ(space->convertTickCount(tod(micros1970 + 1000)), micros1970 + 5001000);
    EXPECT_TRUE(host.log.contains("setting tick count shift time="));
}

TEST(AddressSpaceTest, ChannelStatisticsCountAndClassify) {
    ChannelStatistics statistics;
    struct Count {
        int32_t id;
        bool attachment;
        bool counted;
    };
    // The id is read together with the attachment flag, since events and attachments have separate
    // number ranges. Six of the eight rows are counted; event 21 and attachment 4 are known to
    // neither method.
    const Count counts[] = {{20, false, true}, {50, false, true}, {52, false, true}, {21, false, false},
                            {1, true, true},   {5, true, true},   {9, true, true},   {4, true, false}};
    for (const Count& row : counts) {
        // The address space asks counts before it takes the statistics' lock.
        EXPECT_EQ(ChannelStatistics::counts(row.id, row.attachment), row.counted) << row.id;
        // Both methods are held to the same column. A caller that asks counts first and skips the
        // rest on false would lose events if count accepted more than counts does.
        EXPECT_EQ(statistics.count(row.id, row.attachment), row.counted) << row.id;
    }
    // Two of the six counted rows share STARTED_PATHS, so the counters group several ids and do
    // not mirror them one to one.
    EXPECT_EQ(statistics.getCounter(ChannelStatistics::STARTED_PATHS), 2);
    EXPECT_EQ(statistics.getCounter(ChannelStatistics::METHOD_ENTRIES), 1);
    EXPECT_EQ(statistics.getCounter(ChannelStatistics::DLI), 1);

    struct Metric {
        uint32_t id;
        uint64_t value;
        bool fromPellin;
        bool stored;
        uint64_t out;
    };
    // The source decides for some ids: 5 is answered false from Pellin and true otherwise, 6 the
    // other way round. The out value is filled in both cases. Ids 21 and 42 are divided by 1024 in
    // whole numbers, so 4096 gives 4 and 1023 gives 0; ids 12 and 40 are divided by 4096000, so
    // 8192000 gives 2.
    const Metric metrics[] = {
        {5, 2048, true, false, 2048},      {5, 77, false, true, 77},       {6, 8192, false, false, 8192},
        {6, 9, true, true, 9},             {21, 4096, false, true, 4},     {42, 1023, false, true, 0},
        {12, 8192000, false, true, 2},     {40, 4096000, false, true, 1},  {41, 3, false, true, 3},
        {49, 2, true, true, 2},            {99, 5, false, true, 5},
    };
    ChannelStatistics collector;
    int64_t now = 1000000;
    for (const Metric& row : metrics) {
        uint64_t out = 0;
        // Each call sees a time one second after the previous one, in microseconds, the first at
        // 2000000, so no two metrics arrive at the same moment.
        EXPECT_EQ(collector.addMetric(row.id, row.value, row.fromPellin, out, now += 1000000), row.stored) << row.id;
        EXPECT_EQ(out, row.out) << row.id;
    }
    // The 2048 can only come from the first row, for which addMetric answered false. A false
    // answer therefore does not mean that the value was thrown away.
    EXPECT_EQ(collector.getByteCount(), 2048u);
    EXPECT_EQ(collector.getCpuTime(), 2u);
    EXPECT_EQ(collector.getLostBufferCount(), 5u);
    EXPECT_TRUE(collector.isDirty());
    // The reset clears the totals but leaves the dirty mark, so statistics that were used once
    // still count as used when all their numbers are zero.
    collector.reset();
    EXPECT_EQ(collector.getByteCount(), 0u);
    EXPECT_TRUE(collector.isDirty());

    // A threshold under the minimum is raised to the minimum instead of being refused; one above
    // it is kept as given.
    collector.setLatencyThreshold(1000);
    EXPECT_EQ(collector.getLatencyThreshold(), ChannelStatistics::MIN_LATENCY_THRESHOLD);
    collector.setLatencyThreshold(60000000);
    EXPECT_EQ(collector.getLatencyThreshold(), 60000000);
    // 2048 bytes over 1000000 microseconds are 2 KB per second. An interval of zero gives a rate
    // of 0, since there is nothing to divide by.
    EXPECT_EQ(ChannelStatistics::computeRate(2048, 1000000), 2u);
    EXPECT_EQ(ChannelStatistics::computeRate(2048, 0), 0u);
}

TEST(AddressSpaceTest, StatisticsTextListsCountedEventsAndAttachments) {
    ModelTestHost host;
    std::unique_ptr<AddressSpace> space = cics(host, 9);
    // The total comes to 3, two for Enter and one for Attachment. The indented line only breaks
    // the attachment line down by type and is not added again, and event 500 appears neither as a
    // line nor in the total.
    space->countEvent(20);
    space->countEvent(20);
    space->countEvent(40);
    space->countAttachment(5);
    space->countEvent(500);
    space->countPush();
    const std::string text = space->getStatistics();
    // The type name is padded to 26 columns behind eight blanks, which lines its colon up with the
    // 30 columns behind four blanks of the main lines. The name must not be longer than 26
    // characters, or the unsigned subtraction wraps around.
    const std::string expected =
        std::string("\nMessage Event Statistics for Address Space[") + space->toString() + "]\n" +
        "    Enter                         : 2\n" + "    Attachment                    : 1\n" +
        "        " + zagent::protocol::osr::communication::getAttachmentTypeName(5) + std::string(26 - std::strlen(
            zagent::protocol::osr::communication::getAttachmentTypeName(5)), ' ') + ": 1\n" +
        "    Total                         : 3\npushMessages: 1, pullMessages: 0";
    EXPECT_EQ(text, expected);
}

TEST(AddressSpaceTest, MetricsGoOutOnlyOnceSomethingWasCounted) {
    ModelTestHost host;
    std::unique_ptr<AddressSpace> space = cics(host, 9);
    space->setSubAgentId(0x77);
    ChannelStatistics out;
    // A fresh region has nothing to report, so nothing is sent even though sending is asked for
    // with true.
    space->provideMetrics(out, true);
    EXPECT_TRUE(host.callsStartingWith("sendMetrics").empty());

    space->getChannelStatistics().count(50, false);
    space->getChannelStatistics().count(20, false);
    space->getChannelStatistics().count(9, true);
    // With false the counts are handed to the out parameter only. They are used up all the same:
    // the path started here is missing from the next message, which shows 0=0.
    space->provideMetrics(out, false);
    EXPECT_EQ(out.getCounter(ChannelStatistics::STARTED_PATHS), 1);
    EXPECT_TRUE(host.callsStartingWith("sendMetrics").empty());

    space->getChannelStatistics().count(20, false);
    // Only the event 20 counted since the last call is left, hence 1=1. The second call sends
    // again with zeros: once a region has counted something, its metrics keep going out. The 119
    // is the sub-agent id 0x77.
    space->provideMetrics(out, true);
    space->provideMetrics(out, true);
    const std::vector<std::string> sent = host.callsStartingWith("sendMetrics");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "sendMetrics(119,1,{0=0;1=1;2=0;3=0;4=0;})");
    EXPECT_EQ(sent[1], "sendMetrics(119,1,{0=0;1=0;2=0;3=0;4=0;})");
}

// The counts of handled messages (countChannel, no lock taken) show in a copy without being
// used up, and go out with the next metrics once.
TEST(AddressSpaceTest, HandledMessagesCountIntoTheCopyAndTheNextMetricsOnce) {
    ModelTestHost host;
    std::unique_ptr<AddressSpace> space = cics(host, 9);
    space->setSubAgentId(0x77);
    struct Counted {
        int32_t id;
        bool attachment;
        bool counts;
    };
    // The choice is the same as that of ChannelStatistics::counts, here made without the lock. An
    // id of -1 is answered false like any other uncounted one, so it must not be used as an index
    // before it is checked.
    const Counted table[] = {{50, false, true}, {52, false, true}, {20, false, true}, {21, false, false},
                             {51, false, false}, {1, true, true},  {5, true, true},   {9, true, true},
                             {4, true, false},  {-1, false, false}};
    for (const Counted& row : table) EXPECT_EQ(space->countChannel(row.id, row.attachment), row.counts) << row.id;
    const ChannelStatistics copy = space->copyChannelStatistics();
    EXPECT_EQ(copy.getCounter(ChannelStatistics::STARTED_PATHS), 2);
    EXPECT_EQ(copy.getCounter(ChannelStatistics::METHOD_ENTRIES), 1);
    EXPECT_TRUE(copy.isDirty());
    EXPECT_EQ(space->copyChannelStatistics().getCounter(ChannelStatistics::STARTED_PATHS), 2) << "a copy takes nothing";
    ChannelStatistics out;
    space->provideMetrics(out, true);
    space->provideMetrics(out, true);
    const std::vector<std::string> sent = host.callsStartingWith("sendMetrics");
    ASSERT_EQ(sent.size(), 2u);
    // The five counters add up to 2+1+1+1+1 = 6, the number of rows marked as counted. Reading two
    // copies beforehand has not lowered them, and the second message shows that sending has.
    EXPECT_EQ(sent[0], "sendMetrics(119,1,{0=2;1=1;2=1;3=1;4=1;})");
    EXPECT_EQ(sent[1], "sendMetrics(119,1,{0=0;1=0;2=0;3=0;4=0;})");
}

// The processor that took messages: its count of them, and the batches posted to a worker (which
// it only counts and deletes) or refused.
struct CountingTarget : zagent::base::MessageTarget {
    bool accepts(const zagent::base::ZEventType*) override { return true; }
    void handleMessage(zagent::base::CommandMessage*) override {}
    // True means the batch was taken over: the messages are deleted here and the vector is
    // emptied. On false the batch is left as it was and the messages still belong to the caller,
    // which has to delete them.
    bool postMessages(void* thread, std::vector<zagent::base::CommandMessage*>& batch) override {
        // A null thread is refused as well, so a region without a worker cannot lose messages into
        // a batch nobody handles.
        if (!accept || thread == nullptr) return false;
        for (zagent::base::CommandMessage* message : batch) delete message;
        posted += batch.size();
        batch.clear();
        return true;
    }
    std::shared_ptr<zagent::base::CommandsInFlight> enterCommand() override { return nullptr; }
    // Not part of the interface: the test calls it itself for each message it hands over, and the
    // code under test calls removePending for those it drops.
    void addPending() { ++pending; }
    void removePending() override { --pending; }
    bool accept = true;
    size_t posted = 0;
    int pending = 0;
};

TEST(AddressSpaceTest, PendingMessagesGoToTheWorkerOrAreDeleted) {
    ModelTestHost host;
    CountingTarget target;
    {
        std::unique_ptr<AddressSpace> without = cics(host, 4);
        // The message can live on the stack because false leaves it with the caller. Where true is
        // expected, below, the messages are allocated, since the region then owns them.
        zagent::protocol::osr::communication::UnInitMessage message;
        EXPECT_FALSE(without->takePendingMessages(&message));
    }
    // Set before the region is created, because the region is already assigned to a worker right
    // after its creation.
    host.withWorkers = true;
    std::unique_ptr<AddressSpace> space = cics(host, 4);
    EXPECT_EQ(host.assigned.count(space.get()), 1u);
    EXPECT_TRUE(space->takePendingMessages(new zagent::protocol::osr::communication::UnInitMessage()));
    EXPECT_TRUE(space->takePendingMessages(new zagent::protocol::osr::communication::UnInitMessage()));
    space->dispatchPendingMessages(&target);
    EXPECT_EQ(target.posted, 2u);
    EXPECT_EQ(space->getPendingCount(), 0u);

    // A refused batch is dropped and logged, not kept for another try: the pending count goes to 0
    // while posted stays at 2.
    target.accept = false;
    EXPECT_TRUE(space->takePendingMessages(new zagent::protocol::osr::communication::UnInitMessage()));
    space->dispatchPendingMessages(&target);
    EXPECT_EQ(target.posted, 2u);
    EXPECT_EQ(space->getPendingCount(), 0u);
    EXPECT_TRUE(host.log.contains("] dropped 1 pending messages: the handler thread did not take them"));
    // This message is still pending when the region is destroyed, so the destructor has to clear
    // it away as well as give up the worker.
    EXPECT_TRUE(space->takePendingMessages(new zagent::protocol::osr::communication::UnInitMessage()));
    space.reset();
    EXPECT_TRUE(host.assigned.empty());
}

// The messages of one address space taken by two connections' processors (a data collector
// that connected again): each batch goes with its own processor, and a message that is dropped
// (refused, or still pending when the address space goes) leaves the count of the processor that
// took it, never another's.
TEST(AddressSpaceTest, PendingMessagesLeaveTheCountOfTheProcessorThatTookThem) {
    struct Row {
        const char* name;
        bool accept;
        bool dispatch;  // else the address space goes with the messages pending
        bool posted;
    };
    const Row rows[] = {
        {"posted", true, true, true},
        {"refused", false, true, false},
        {"pending when the address space goes", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelTestHost host;
        host.withWorkers = true;
        CountingTarget first, second;
        first.accept = second.accept = row.accept;
        std::unique_ptr<AddressSpace> space = cics(host, 4);
        // Two messages are taken through the first processor and one through the second. Each is
        // added to its processor's count before the region takes it, so that a later drop has
        // something to take away.
        for (CountingTarget* processor : {&first, &first, &second}) {
            processor->addPending();
            ASSERT_TRUE(space->takePendingMessages(new zagent::protocol::osr::communication::UnInitMessage(), processor));
        }
        // Only the second processor is passed in, yet the first one's two messages must go to the
        // first: the one recorded with a message wins over the argument.
        if (row.dispatch) space->dispatchPendingMessages(&second);
        if (!row.dispatch) space.reset();
        EXPECT_EQ(row.posted ? 2u : 0u, first.posted);
        EXPECT_EQ(row.posted ? 1u : 0u, second.posted) << "each batch goes with its own processor";
        // Posted messages leave the count on the worker (the double only counts them).
        EXPECT_EQ(row.posted ? 2 : 0, first.pending);
        // If every drop were charged to the processor passed in, the second would end at 1 - 3 =
        // -2 and the first would stay at 2. Both must reach 0.
        EXPECT_EQ(row.posted ? 1 : 0, second.pending);
    }
}

// A silent sub-agent on its own reaper: kept at its time-out, unregistered one microsecond later.
TEST(AddressSpaceTest, SilentSubAgentIsReapedAfterElevenMinutes) {
    struct Row {
        const char* name;
        uint8_t type;
        bool autoImsDisable;
        bool reaped;
        const char* hint;
    };
    // IMS Connect with the switch off stays registered however long it is silent. The CICS row
    // alone expects a hint after the log text; for IMS control the line ends with the blank that
    // follows "unregistered."
    const Row rows[] = {
        {"cics", AddressSpace::CICS, true, true, "Verify that the QVAX transaction is enabled and installed correctly."},
        {"ims control", AddressSpace::IMS_CONTROL_REGION, true, true, ""},
        {"ims connect, tracking off", AddressSpace::IMS_CONNECT, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelTestHost host;
        host.switches["autoimsdisable"] = row.autoImsDisable;
        std::unique_ptr<zagent::model::OsrAddressSpace> collector(new zagent::model::OsrAddressSpace(&host, 2));
        AddressSpace* space = AddressSpace::createAddressSpace(row.type, &host, 30);
        // The cast is unchecked, so the table may only name sub-agent kinds and not the data
        // collector.
        auto* subAgent = static_cast<zagent::model::AbstractSubAgentAddressSpace*>(space);
        subAgent->setDataCollector(collector.get());
        space->setSubAgentId(0x30);
        ASSERT_TRUE(collector->registerSubAgent(space));

        // Exactly at the limit, 660000000 microseconds after creation, the sub-agent is still
        // kept: the comparison is strictly greater. The one microsecond added below tips it over.
        host.clock += AddressSpace::TIMEOUT;
        subAgent->reap(host.clock);
        EXPECT_TRUE(host.callsStartingWith("queueUnInit").empty());
        EXPECT_EQ(collector->getSubAgentCount(), 1u);

        host.clock += 1;
        subAgent->reap(host.clock);
        EXPECT_EQ(host.callsStartingWith("queueUnInit").size(), row.reaped ? 1u : 0u);
        EXPECT_EQ(collector->getSubAgentCount(), row.reaped ? 0u : 1u);
        // The region is read after it was unregistered, so reaping must end its registration
        // without destroying the object.
        EXPECT_EQ(space->isUnregistered(), row.reaped);
        if (row.reaped) {
            EXPECT_TRUE(host.log.hasLineEndingWith(
                "The subagent[" + space->toString() +
                "] is unresponsive for at least 11 minutes so it is being unregistered. " + row.hint));
            // Reaping an unregistered region again must not reach the host at all, otherwise a
            // second un-init would be queued for the same sub-agent.
            const size_t before = host.calls.size();
            subAgent->reap(host.clock);
            EXPECT_EQ(host.calls.size(), before);
        }
    }
}

}  // namespace
