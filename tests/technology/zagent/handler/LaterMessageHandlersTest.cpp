// The handlers of the later protocol versions: the 05.01 end path, the 06.00 method names of the MQ and SQL tables,
// the built-in transformations and the time limit on their registration (an injected clock),
// the 8-byte ping echo, the 06.01 control and no-op messages and the mainframe-side agent's log-file
// listing and log file, the 06.02 bootstrap request, the 06.03 log information, the 07.01 metrics and thread mapping of the
// data collector, and the handler of each version number.
#include "technology/zagent/handler/LaterMessageHandlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/communication/OverlayByteBuffer.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/zagent/LoggingAgent.h"
#include "agent/CapturedArgument.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "util/Bin.h"
#include "util/Properties.h"
#include "util/MD5.h"
#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/zos/SubAgentIdManager.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/ZosNodeAttachments.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/event/PooledAttachmentList.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/LogMessageThrottler.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace {

namespace oc = zagent::protocol::osr::communication;

using testsupport::zagent::LoggingAgent;

// The model's host that records the contexts ended.
class Host : public testsupport::ModelTestHost {
public:
    // Records the request and leaves the context alone, so that a test can still compare the
    // pointer afterwards. The second member of the pair is the force flag.
    void endCorruptContext(zagent::model::AbstractSubAgentAddressSpace*, zagent::context::CicsContext* context, bool force) override {
        ended.push_back({context, force});
    }
    // Chainlets of agent (when set), so that a path can be started on them.
    agent::Chainlet* getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) override {
        // The base class is called first in both cases, so the call appears in the host's record
        // whether or not an agent is set.
        agent::Chainlet* recorded = ModelTestHost::getOrCreateChainlet(key, subAgentId);
        if (agent == nullptr) return recorded;
        // The recorded chainlet serves as the key: when the base class returns the same one again,
        // the same real chainlet is handed out instead of a second one. The map owns the real
        // ones, which therefore live as long as the host.
        std::unique_ptr<agent::Chainlet>& slot = started[recorded];
        if (slot == nullptr) slot.reset(new agent::Chainlet(agent, nullptr, subAgentId));
        return slot.get();
    }
    std::vector<std::pair<zagent::context::CicsContext*, bool>> ended;
    agent::Agent* agent = nullptr;
    std::map<agent::Chainlet*, std::unique_ptr<agent::Chainlet>> started;
};

// The remote agent as the handlers see it: registrations counted, each one advancing the host's
// clock by step; queued events kept.
class RemoteAgent : public zagent::handler::HandlerAgent {
public:
    // The id manager is given the addresses of the host and of clients_ in the body, once the
    // members exist. Keep clients_ declared before ids_, so that it is built earlier and destroyed
    // later.
    RemoteAgent(agent::Agent& agent, testsupport::ModelTestHost& host) : agent_(agent), host_(host), clients_(nullptr) {
        ids_.init(&host_, &clients_);
    }
    agent::Agent* getAgent() override { return &agent_; }
    zagent::model::AddressSpaceHost* getHost() override { return &host_; }
    util::LogMessageThrottler& getThrottler() override { return throttler_; }
    bool isTestMode() override { return false; }
    bool isPlaybackMode() override { return playback; }
    // One flag name is answered, and just while debugMetrics is set; the metrics test sets it
    // before it looks for the line logged per metric.
    bool isDebugFlag(const char* name) override { return debugMetrics && std::strcmp(name, "debugHostMetricsNative") == 0; }
    InitOrigin getInitOrigin(const oc::InitMessage&) override { return InitOrigin(); }
    zagent::model::AddressSpace* createAddressSpaceForInit(const oc::InitMessage&, const std::string&, uint16_t&) override {
        return nullptr;
    }
    int32_t getSubAgentId(zagent::model::AddressSpace& space) override { return static_cast<int32_t>(space.getSubAgentId()); }
    int32_t registerSubAgent(int32_t id, const util::Properties&) override { return id; }
    zagent::zos::SubAgentIdManager& getSubAgentIdManager() override { return ids_; }
    void buildSubAgentProperties(util::Properties&, zagent::model::AddressSpace&, const oc::InitMessage&) override {}
    bool hasOutboundProcessor() override { return true; }
    // Takes over the event: the raw pointer goes straight into a unique_ptr, so clearing events
    // deletes it, and a pointer taken from the vector is good until then.
    void queueEvent(zagent::protocol::osr::outbound::BaseEvent* event, void*) override { events.emplace_back(event); }
    bool getClientByAsid(const std::string&, uint16_t, ClientInfo&) override { return false; }
    bool forwardsLogFileRequests() override { return true; }
    void stop() override {}
    std::string getLogFileName() override { return "agent.log"; }
    std::string getAgentName() override { return "z"; }
    std::string getLogTimeStamp() override { return "2026-12-19 12:00:00"; }
    std::string getAgentVersion() override { return "7.2.0"; }
    // Moving the host's clock by step makes a registration look as slow as a test wants without
    // waiting. The id returned is the number of names so far, so ids start at 1 and a positive id
    // tells a registered row from a missing one.
    int32_t registerTransformation(const util::StringParam&, const util::StringParam& methodName,
                                   const util::ArrayList<agent::CaptureType>*, const std::vector<std::string>&) override {
        host_.clock += step;
        names.emplace_back(methodName.text, methodName.length);
        ccsids.push_back(methodName.ccsid);
        return static_cast<int32_t>(names.size());
    }
    int32_t getSerialNumber(agent::Chainlet*, zagent::context::CicsContext*, int32_t) override { return -1; }
    void logCapturedArgument(int32_t, const agent::CapturedArgument&, const std::string&) override {}
    void logClients() override { ++clientLogs; }
    void setPellinTickCount(int64_t tickCount) override { pellinTick = tickCount; }
    // Copies the four values of each entry into tuples, because the entries belong to the caller's
    // list and the tests look at them after the handler has returned.
    void sendLogFileList(const agent::LogFileRequestHandler::FileInfoList& files) override {
        std::vector<Listed> list;
        for (auto it = files.iterator(); it.hasNext();) {
            apr_finfo_t* info = it.next();
            list.emplace_back(info->name, info->ctime, info->mtime, info->size);
        }
        listings.push_back(list);
    }
    // The length is passed along because the bytes hold binary header fields, where a zero byte
    // would otherwise end the string early.
    void wakeMainThread(const util::Bin& file) override {
        logFiles.emplace_back(reinterpret_cast<const char*>(file.getData()), file.getLength());
    }
    // The request is recorded before the outcome is known, and the library is filled in even when
    // false is returned, so a test can tell a request that failed from one that was not made.
    bool fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, AgentLibrary& out) override {
        fetched.push_back({os, arch, apiBits});
        out = library;
        return bootstrapper;
    }
    // A failed write gives its reason in error and records no blob, so an empty blobs list means
    // that nothing reached the client.
    bool sendBootstrapBlob(void*, const std::string& blob, std::string& error) override {
        if (failWrite) {
            error = "Broken pipe";
            return false;
        }
        blobs.push_back(blob);
        return true;
    }
    void closeBootstrapClient(void* client) override { closed.push_back(client); }

    using Listed = std::tuple<std::string, int64_t, int64_t, int64_t>;
    int clientLogs = 0;
    int64_t pellinTick = -1;
    std::vector<std::vector<Listed>> listings;
    std::vector<std::string> logFiles;
    std::vector<std::vector<uint8_t>> fetched;
    bool bootstrapper = true;
    AgentLibrary library;
    bool failWrite = false;
    std::vector<std::string> blobs;
    std::vector<void*> closed;
    // In the unit of the host's clock, which the slow-registration line reports as microseconds.
    int64_t step = 10;
    bool playback = false;
    bool debugMetrics = false;
    std::vector<std::string> names;
    std::vector<uint16_t> ccsids;
    std::vector<std::unique_ptr<zagent::protocol::osr::outbound::BaseEvent>> events;

private:
    agent::Agent& agent_;
    testsupport::ModelTestHost& host_;
    util::LogMessageThrottler throttler_;
    zagent::zos::ClientManager clients_;
    zagent::zos::SubAgentIdManager ids_;
};

class LaterMessageHandlersTest : public ::testing::Test {
protected:
    // The members are built in the order of their declaration, and each is handed the ones before
    // it: agent, host, remote agent, handler. The host gets the agent last, which makes it return
    // real chainlets from then on.
    LaterMessageHandlersTest() : agent_({}, "z"), remote_(agent_, host_), handler_(&remote_) { host_.agent = &agent_; }

    // A CICS region of version 06.00 that talks EBCDIC code page 37. Its sub-agent id is the value
    // PathsAreKeyedByTheirPathNumberOrStartLinkedPathId expects in the second half of the chainlet
    // key, so the two have to change together.
    std::unique_ptr<zagent::model::CicsAddressSpace> region(uint16_t asid) {
        auto space = std::make_unique<zagent::model::CicsAddressSpace>(&host_, asid);
        space->parseVersion("06.00.00");
        space->setCcsid(37);
        space->setSubAgentId(0x0A0B0C0D);
        return space;
    }

    LoggingAgent agent_;
    Host host_;
    RemoteAgent remote_;
    zagent::handler::Message72Handler handler_;
};

// The high byte picks the table, 0xD4 for MQ and 0xC4 for SQL, and for SQL the low part is the
// statement code: 0xC4000395 is code 917, EXCHANGE. An id of a table without such a row empties
// the name, while 3 belongs to neither table and leaves the name as it was.
TEST_F(LaterMessageHandlersTest, MethodIdsAreNamedFromTheMqAndSqlTables) {
    const struct {
        uint32_t id;
        const char* name;  // the output afterwards
        bool found;
    } cases[] = {
        {0xD4000003, "MQGET", true},   {0xD4000001, "MQOPEN", true},   {0xD410000B, "", false},
        {0xD400002C, "MQCB ", true},   {0xC40000E7, "SELECT", true},   {0xC4000003, "OPEN", true},
        {0xC4000395, "EXCHANGE", true}, {0xC4000002, "", false},        {3, "untouched", false},
    };
    for (const auto& c : cases) {
        std::string name = "untouched";
        // The address space is null, so these built-in names have to come from the handler's
        // tables without a look at a space.
        EXPECT_EQ(handler_.getMethodName(nullptr, c.id, name), c.found) << std::hex << c.id;
        EXPECT_EQ(name, c.name) << std::hex << c.id;
    }
    // The same two counts return as 24 + 163 in the registration tests below, where the MQ rows go
    // first.
    EXPECT_EQ(handler_.getMqRegistrations().size(), 24u);
    EXPECT_EQ(handler_.getSqlRegistrations().size(), 163u);
}

// A step of 10 stays within the limit and 250000 goes beyond it. On ASID 2 the first slow row is
// reported and ends the work, so one name is registered; in playback it is reported but all 187
// rows follow; on ASID 1 it is not even reported.
TEST_F(LaterMessageHandlersTest, BuiltInTransformationsAndTheirTimeLimit) {
    const struct {
        const char* name;
        uint16_t asid;
        int64_t step;
        bool playback;
        size_t registered;
        bool slow;
        bool completes;
    } cases[] = {
        {"quick", 2, 10, false, 24 + 163, false, true},
        {"slow on ASID 2 ends the init", 2, 250000, false, 1, true, false},
        {"slow in playback goes on", 2, 250000, true, 24 + 163, true, true},
        {"slow on the bootstrap connection", 1, 250000, false, 24 + 163, false, true},
    };
    for (const auto& c : cases) {
        remote_.names.clear();
        remote_.ccsids.clear();
        remote_.step = c.step;
        remote_.playback = c.playback;
        // Forgets the lines logged so far; otherwise the slow line of one case would still be
        // found in the next.
        agent_.forget();
        // A handler of its own: the first address space of a handler registers the rows with the agent.
        zagent::handler::Message72Handler handler(&remote_);
        auto space = region(c.asid);
        EXPECT_EQ(handler.registerBuiltInTransformations(space.get()), c.completes) << c.name;
        EXPECT_EQ(remote_.names.size(), c.registered) << c.name;
        EXPECT_EQ(agent_.logged("Register Transformations are very slow [250000] microseconds."), c.slow) << c.name;
        // The names go in ASCII; the address space keeps its own CCSID afterwards.
        ASSERT_FALSE(remote_.names.empty()) << c.name;
        EXPECT_EQ(remote_.names[0], "MQOPEN") << c.name;
        // 367 is the CCSID of US-ASCII. The space itself is set to 37, so the check on its CCSID
        // below would fail if the registration left 367 behind.
        EXPECT_EQ(remote_.ccsids[0], 367) << c.name;
        EXPECT_EQ(space->getCcsid(), 37) << c.name;
        // More than 24 names means that the SQL table was reached; its first row, OPEN, then sits
        // at index 24, right after the MQ rows numbered 0 to 23.
        if (c.registered > 24) {
            EXPECT_EQ(remote_.names[24], "OPEN") << c.name;
        }
    }
}

// The agent gives a row the same method id for every address space: the next address spaces of
// the handler register the rows in their own maps without asking the agent again, with those ids
// and names.
TEST_F(LaterMessageHandlersTest, BuiltInTransformationsGoToTheAgentOnceAndToEveryAddressSpace) {
    // A quick step, so that the time limit cannot cut the registration short and leave rows
    // missing from the first space.
    remote_.step = 10;
    auto first = region(2);
    auto second = region(3);
    handler_.registerBuiltInTransformations(first.get());
    ASSERT_EQ(remote_.names.size(), 24u + 163u);
    handler_.registerBuiltInTransformations(second.get());
    EXPECT_EQ(remote_.names.size(), 24u + 163u) << "the second address space asked the agent again";
    struct Row {
        uint32_t key;
        const char* name;
    };
    // Rows from both tables. UNKNOWN has the statement code -1, whose bits are all ones, so its
    // key shows no 0xC4 prefix of its own.
    const Row rows[] = {{0xD4000001u, "MQOPEN"}, {0xD4010001u, "MQDISC"}, {0xC4000004u, "FETCH"},
                        {0xC40003AFu, "TRANSFER OWNERSHIP"}, {0xFFFFFFFFu, "UNKNOWN"}};
    for (const Row& row : rows) {
        const int32_t id = first->findRegisteredMethod(row.key);
        // The first space has to hold a real id, or the comparison below would also succeed if
        // both spaces lacked the row.
        EXPECT_GT(id, 0) << row.name;
        EXPECT_EQ(second->findRegisteredMethod(row.key), id) << row.name;
        EXPECT_EQ(second->getMethodName(row.key), first->getMethodName(row.key)) << row.name;
        EXPECT_EQ(second->getExitMethodName(id), first->getExitMethodName(id)) << row.name;
    }
    EXPECT_EQ(second->getCcsid(), 37);
}

TEST_F(LaterMessageHandlersTest, OnlyAnEightBytePingIsEchoedWithTheAddressSpacesAsid) {
    auto space = region(0x0042);
    const struct {
        std::string data;
        bool echoed;
    } cases[] = {{"ABCDEFGH", true}, {"ABCD", false}, {"ABCDEFGHIJ", false}, {"", false}};
    for (const auto& c : cases) {
        remote_.events.clear();
        agent_.forget();
        // The body of a ping is a two-byte big-endian length and then the data, so ABCD travels as
        // 00 04 and four characters.
        std::string body = std::string(1, static_cast<char>(c.data.size() >> 8)) +
                           std::string(1, static_cast<char>(c.data.size())) + c.data;
        // The buffer is given the address of body's own bytes, which is why body is a named string
        // that lives to the end of the iteration.
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        oc::PingMessage ping;
        ping.read(buffer);
        handler_.handlePingMessage(space.get(), &ping);
        // Stops the test when the count is wrong, because events[0] is read below.
        ASSERT_EQ(remote_.events.size(), c.echoed ? 1u : 0u) << c.data;
        EXPECT_EQ(agent_.logged("Invalid ping message."), !c.echoed) << c.data;
        if (!c.echoed) continue;
        auto* echo = dynamic_cast<zagent::protocol::osr::outbound::PingEvent*>(remote_.events[0].get());
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->getData(), c.data);
        // The ping body holds no ASID, so 0x0042 can come from the address space alone.
        EXPECT_EQ(echo->getAsid(), 0x0042);
    }
}

TEST_F(LaterMessageHandlersTest, MetricsAndThreadMappingOfTheDataCollector) {
    remote_.debugMetrics = true;
    zagent::model::OsrAddressSpace collector(&host_, 12);
    auto space = region(40);

    zagent::base::ZAgentThreadMapper pairs;
    // Thread 0x1000 is mapped to 30, which is the effective id 0x1e in the metric lines below; the
    // metrics part therefore needs this mapping to have been accepted first.
    pairs.setMapping(0x1000, 30);
    oc::PellinThreadMappingMessage fromCollector(pairs);
    handler_.handleThreadMappingMessage(&collector, &fromCollector);
    // Three attempts with the same message: without the flag of the mainframe-side agent it is
    // refused, with the flag but no address space it is ignored, and with both the mapping is
    // stored.
    EXPECT_TRUE(agent_.logged("Unexpected address space [")) << "not from the mainframe-side agent";
    EXPECT_EQ(collector.lookupThread(0x1000), 0u);
    fromCollector.setFromPellinAgent(true);
    handler_.handleThreadMappingMessage(nullptr, &fromCollector);
    EXPECT_TRUE(agent_.logged("Unexpected null address space - thread mapping msg[asid=0] is ignored. isFromPLN=true"));
    handler_.handleThreadMappingMessage(&collector, &fromCollector);
    EXPECT_EQ(collector.lookupThread(0x1000), 30u);

    // One metric for each outcome: 67 is a known id and cached, 68 is not and is ignored, 0x1000
    // is translated to 30 by the mapping and cached, and 0x2000 has no mapping, becomes 0 and is
    // ignored.
    oc::MetricMessage metrics({{67, 1234}, {68, 5}, {0x1000, 7}, {0x2000, 8}});
    agent_.forget();
    // A CICS region may not report metrics: the whole message is dropped before a single metric is
    // looked at.
    handler_.handleMetricMessage(space.get(), &metrics);
    EXPECT_TRUE(agent_.logged("Unexpected address space - metrics message is ignored"));
    handler_.handleMetricMessage(&collector, &metrics);
    EXPECT_EQ(collector.getOsrMetrics().count(67), 1u);
    EXPECT_EQ(collector.getOsrMetrics().count(68), 0u);
    EXPECT_TRUE(agent_.logged("isPellin=0 metricID=0x43 effectiveMetricID=0x43 value=1234 ... cached"));
    EXPECT_TRUE(agent_.logged("isPellin=0 metricID=0x44 effectiveMetricID=0x44 value=5 ... invalid - ignored"));
    EXPECT_TRUE(agent_.logged("isPellin=1 metricID=0x1000 effectiveMetricID=0x1e value=7 ... cached"));
    EXPECT_TRUE(agent_.logged("isPellin=1 metricID=0x2000 effectiveMetricID=0x0 value=8 ... invalid - ignored"));
}

TEST_F(LaterMessageHandlersTest, LogInformationOfTheMainframeSideAgentIsLogged) {
    auto space = region(0x0042);
    space->setSmfId(zagent::protocol::osr::StringConv::toEbcdic("SMF1"));
    const std::string ebcdicTime = zagent::protocol::osr::StringConv::toEbcdic("2026-12-19 23:00:00");
    oc::LogInfoMessage info(ebcdicTime, zagent::protocol::osr::StringConv::toEbcdic("PLNAGENT"), zagent::protocol::osr::StringConv::toEbcdic("pln.log"));
    // No address space is attached to the message yet, so the line shows ASID 0 and an empty SMF
    // id instead of failing. With the region attached below, it shows 66, which is 0x42, and SMF1.
    handler_.handleLogInfoMessage(&info);
    EXPECT_TRUE(agent_.logged("Log info data[ASID[0], smfID[] PellinAgent logfile=pln.log, PellinAgentName=PLNAGENT, "
                              "PellinAgent TimeStamp=2026-12-19 23:00:00]"));
    zagent::model::setSpaceOf(info, space.get());
    handler_.handleLogInfoMessage(&info);
    EXPECT_TRUE(agent_.logged("Log info data[ASID[66], smfID[SMF1] PellinAgent logfile=pln.log"));
}

TEST_F(LaterMessageHandlersTest, ATestForSmoTouchesTheSpaceAndEndsAContextWithoutOpenFrames) {
    auto space = region(0x0042);
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    // The id is copied byte for byte from the path bytes, so it matches them in memory whatever
    // the byte order of the machine.
    std::memcpy(&id, path, sizeof id);
    zagent::context::CicsContext* context = space->getContext(id, 0);
    ASSERT_NE(context, nullptr);
    oc::TestForSMOMessage test;
    // Moves the clock away from the time of the region's creation, so that an equal last time can
    // only come from the message.
    host_.clock += 5000000;
    handler_.handleTestForSMOMessage(space.get(), nullptr, &test);
    EXPECT_EQ(space->getLastTime(), host_.clock);
    // Without a context the space's time is refreshed and nothing is ended.
    EXPECT_TRUE(host_.ended.empty());
    handler_.handleTestForSMOMessage(space.get(), context, &test);
    ASSERT_EQ(host_.ended.size(), 1u);
    EXPECT_EQ(host_.ended[0].first, context);
    // The context is ended without force, which is what a context with no open method entries gets
    // here.
    EXPECT_FALSE(host_.ended[0].second);
}

// Two outcomes are checked apart. The path is ended when there is one and the context is not
// corrupt; the context is handed to endCorruptContext in all three cases, so that a corrupt one
// does not stay behind.
TEST_F(LaterMessageHandlersTest, AnEndPathEndsThePathUnlessTheContextIsCorruptAndAlwaysTheContext) {
    const struct {
        const char* name;
        bool withPath;
        bool corrupt;
        bool pathEnded;
    } cases[] = {
        {"path", true, false, true},
        {"corrupt context", true, true, false},
        {"no path", false, false, false},
    };
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    std::memcpy(&id, path, sizeof id);
    for (const auto& c : cases) {
        auto space = region(0x0042);
        zagent::context::CicsContext* context = space->getContext(id, 0);
        ASSERT_NE(context, nullptr) << c.name;
        if (c.withPath) {
            // Gives the context a path to end. The no-path case skips this, and its end path
            // message must then cause no endPath call.
            ASSERT_NE(context->getOrCreateChainletId(&host_, path, space.get()), nullptr) << c.name;
        }
        context->setCorrupt(c.corrupt);
        // Cleared after the setup, because making the chainlet has itself been recorded as a call.
        host_.calls.clear();
        host_.ended.clear();
        agent_.forget();
        oc::EndPathMessage end;
        end.setHeader(12, 0x0042, path);
        handler_.handleEndPathMessage(space.get(), context, &end);
        EXPECT_EQ(host_.callsStartingWith("endPath").size(), c.pathEnded ? 1u : 0u) << c.name;
        EXPECT_EQ(agent_.logged("The context is corrupted, so no endpath message["), c.corrupt) << c.name;
        ASSERT_EQ(host_.ended.size(), 1u) << c.name;
        EXPECT_EQ(host_.ended[0].first, context) << c.name;
    }

    // The data collector takes no end path.
    zagent::model::OsrAddressSpace collector(&host_, 12);
    oc::EndPathMessage end;
    // The last case left an entry here, which would hide whether the collector's message ended
    // something.
    host_.ended.clear();
    handler_.handleEndPathMessage(&collector, nullptr, &end);
    EXPECT_TRUE(agent_.logged("Address space is a Osr. Should not receive any events."));
    EXPECT_TRUE(host_.ended.empty());
}

// Big-endian bytes of value.
std::string be(uint64_t value, int bytes) {
    // Walks from the highest byte wanted down to the lowest, so be(37, 2) gives 00 25. Higher
    // bytes that do not fit are cut off, and bytes may be at most 8, the width of the value.
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}
// A string field as these messages carry it: a two-byte length and then the text, so T1 in EBCDIC
// becomes 00 02 and two bytes.
std::string shortText(const std::string& text) { return be(text.size(), 2) + text; }

// Runs three cases: a start path and a start linked path of version 04.03, and a start path of
// 06.00. All of them must make exactly one chainlet, and what differs is the key it is made with.
TEST_F(LaterMessageHandlersTest, PathsAreKeyedByTheirPathNumberOrStartLinkedPathId) {
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    std::memcpy(&id, path, sizeof id);
    const uint32_t number = 0x00C0FFEE;
    const std::string threadName = zagent::protocol::osr::StringConv::toEbcdic("T1");
    const std::string pathName = zagent::protocol::osr::StringConv::toEbcdic("PAYR");
    // The path number is the second four-byte field and 0x21 after it comes back as the sensor id.
    // The linked form below has one more zero byte after the 0x21 and two more at the end.
    const std::string startBody = be(0x8000000000001000ull, 8) + be(7, 4) + be(number, 4) + be(0x21, 1) +
                                  shortText(threadName) + be(37, 2) + shortText(pathName);
    const std::string linkedBody = be(0x8000000000001000ull, 8) + be(7, 4) + be(number, 4) + be(0x21, 1) + be(0, 1) +
                                   shortText(threadName) + be(37, 2) + shortText(pathName) + be(0, 2);
    // The key value: the number, then the sub-agent id; a space of version 5 and later keys its
    // chainlets by its path counter and the sub-agent id half.
    uint8_t key[8];
    // Copied in the machine's own byte order, not big-endian as in the message, since the key is
    // compared as it lies in memory.
    std::memcpy(key, &number, 4);
    const uint32_t subAgentId = 0x0A0B0C0D;
    std::memcpy(key + 4, &subAgentId, 4);
    const std::string keyHex = testsupport::ModelTestHost::hex(std::string(reinterpret_cast<const char*>(key), 8));

    for (const auto& version : {std::make_pair(false, "04.03.00"), std::make_pair(true, "04.03.00"),
                                std::make_pair(false, "06.00.00")}) {
        const bool linked = version.first;
        // The second character of the version, the 4 of 04.03.00, decides whether the whole key
        // can be foretold.
        const bool numbered = version.second[1] == '4';
        const std::string name = std::string(linked ? "start linked path " : "start path ") + version.second;
        std::unique_ptr<oc::MessageHeader> message;
        if (linked) {
            // The linked body is laid out for the 51 form of the message; the handler takes it
            // through the base class, hence the cast in handle.
            message = std::make_unique<oc::StartLinkedPath51Message>();
        } else {
            message = std::make_unique<oc::StartPathMessage>();
        }
        std::string body = linked ? linkedBody : startBody;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        message->read(buffer);
        // The body holds no header, so length, ASID and path id are set by hand after the read.
        message->setHeader(static_cast<int32_t>(body.size()), 0x0042, path);
        auto handle = [&](zagent::model::AddressSpace* space, zagent::context::CicsContext* context) {
            if (linked) {
                handler_.handleStartLinkedPathMessage(space, context,
                                                      static_cast<oc::StartLinkedPathMessage*>(message.get()));
            } else {
                handler_.handleStartPathMessage(space, context, static_cast<oc::StartPathMessage*>(message.get()));
            }
        };

        auto space = region(0x0042);
        // Replaces the 06.00.00 that region() has set, before the context is made.
        space->parseVersion(version.second);
        zagent::context::CicsContext* context = space->getContext(id, 0);
        ASSERT_NE(context, nullptr);
        host_.calls.clear();
        handle(space.get(), context);
        const std::vector<std::string> made = host_.callsStartingWith("getOrCreateChainlet(");
        ASSERT_EQ(made.size(), 1u) << name;
        // For 04.03 the full 16 hex digits of the key are expected, opening bracket included. For
        // 06.00 the first half is a counter of the space, so just the last 8 digits, the sub-agent
        // id, are searched for.
        const std::string expected = numbered ? "(" + keyHex + "," : keyHex.substr(8) + ",";
        EXPECT_NE(made[0].find(expected), std::string::npos) << name << ": " << made[0] << " lacks " << expected;
        EXPECT_NE(context->getPath(), nullptr) << name;
        if (!linked) {
            EXPECT_EQ(context->getSensorId(), 0x21) << name;
        }
        // A context that has its chainlet keeps it.
        handle(space.get(), context);
        EXPECT_EQ(host_.callsStartingWith("getOrCreateChainlet(").size(), 1u) << name;

        agent_.forget();
        host_.calls.clear();
        // Neither call may reach the host: a null context is reported as such, and the data
        // collector is refused although a valid context is passed with it.
        handle(space.get(), nullptr);
        EXPECT_TRUE(agent_.logged("a start path message")) << name;
        zagent::model::OsrAddressSpace collector(&host_, 12);
        handle(&collector, context);
        EXPECT_TRUE(agent_.logged("Address space is a Osr. Should not receive any events.")) << name;
        EXPECT_TRUE(host_.callsStartingWith("getOrCreateChainlet(").empty()) << name;
    }
}

TEST_F(LaterMessageHandlersTest, ImsTransactionAttachmentsAreConvertedOrDropped) {
    const std::string code = zagent::protocol::osr::StringConv::toEbcdic("PAYROLL ");
    const std::string psb = zagent::protocol::osr::StringConv::toEbcdic("PSBPAY  ");
    // Thirty-four EBCDIC blanks, 0x40 each, to fill a field of fixed width.
    const std::string uow(34, '\x40');
    // The fields have fixed widths and no lengths: code, terminal and user of 8 bytes each, the 34
    // blanks, two single bytes and a four-byte number, 64 bytes in all. A field of another width
    // would shift those behind it.
    const std::string transaction = code + zagent::protocol::osr::StringConv::toEbcdic("TERM0001") +
                                    zagent::protocol::osr::StringConv::toEbcdic("USER0001") + uow + be(1, 1) + be(2, 1) + be(80, 4);
    const std::string unclean = std::string(8, '\x41') + transaction.substr(8);  // EBCDIC 0x41 is above 0x7F in ASCII
    // The 54 bytes that both execution layouts share. The layout of 06.03 has the transaction code
    // behind them, so the table appends it for that case and leaves it out for 05.06.
    const std::string execution = be(3, 4) + be(4, 4) + be(5, 2) + be(6, 1) + be(7, 1) + psb + uow;
    zagent::handler::Message56Handler handler56(&remote_);
    const struct {
        const char* name;
        zagent::handler::Message43Handler* handler;
        bool execution;
        std::string body;
        bool added;
        // Empty for the 05.06 execution, whose message has no transaction code to convert.
        const char* code;  // the attachment's transaction code afterwards
    } cases[] = {
        {"transaction", &handler_, false, transaction, true, "PAYROLL"},
        {"transaction code not 7-bit clean", &handler_, false, unclean, false, ""},
        {"execution of 06.03", &handler_, true, execution + code, true, "PAYROLL"},
        {"execution of 05.06", &handler56, true, execution, true, ""},
    };
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    std::memcpy(&id, path, sizeof id);
    for (const auto& c : cases) {
        zagent::model::ImsDependentAddressSpace ims(&host_, 0x50);
        ims.parseVersion("06.03.00");
        ims.setCcsid(37);
        zagent::context::CicsContext* context = ims.getContext(id, 0);
        ASSERT_NE(context, nullptr) << c.name;
        std::unique_ptr<oc::AttachmentMessage> message;
        if (!c.execution) {
            message = std::make_unique<oc::ImsTranNodeOSRAttachment>();
        } else if (c.handler == &handler_) {
            // The message class has to match the body: this one expects the trailing transaction
            // code, and the older class below does not. Both are turned into the same kind of
            // attachment.
            message = std::make_unique<oc::ImsTranExecutionNodeOSR63Attachment>();
        } else {
            message = std::make_unique<oc::ImsTranExecutionNodeOSRAttachment>();
        }
        std::string body = c.body;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        message->read(buffer);
        message->setHeader(12, 0x50, path);
        agent_.forget();
        c.handler->handleAttachmentMessage(&ims, context, message.get());
        // The list may not exist at all when nothing was added, so a null list counts as empty.
        const size_t count = context->getAttachments() != nullptr ? context->getAttachments()->size() : 0;
        ASSERT_EQ(count, c.added ? 1u : 0u) << c.name;
        EXPECT_EQ(agent_.logged("Unexpected encoding in "), !c.added) << c.name;
        if (!c.added) continue;
        agent::Attachment* added = context->getAttachments()->get(0);
        if (c.execution) {
            auto* made = dynamic_cast<zagent::protocol::osr::communication::ImsTransactionExecutionNode63Attachment*>(added);
            ASSERT_NE(made, nullptr) << c.name;
            // The field came in as eight bytes with two trailing blanks, which the conversion has
            // removed.
            EXPECT_EQ(made->getPsbName(), "PSBPAY") << c.name;
            EXPECT_EQ(made->getTranCode(), c.code) << c.name;
        } else {
            auto* made = dynamic_cast<zagent::protocol::osr::communication::ImsTransactionNodeAttachment*>(added);
            ASSERT_NE(made, nullptr) << c.name;
            EXPECT_EQ(made->getTranCode(), c.code) << c.name;
            EXPECT_EQ(made->getTerminalName(), "TERM0001") << c.name;
            EXPECT_EQ(made->getUserId(), "USER0001") << c.name;
        }
    }
}

// For the data collector the region id field carries the buffer size in units of 1024000 bytes,
// and its sign tells the kind: 64 is SMO with 65536000 bytes, -512 is a data space whose stored
// size stays negative while the line prints 512M.
TEST_F(LaterMessageHandlersTest, RegistrationPropertiesOfReleaseRegionAndTheDataCollectorsBuffer) {
    oc::MutableInit63Message init;
    init.setAddressSpaceVersion(zagent::protocol::osr::StringConv::toEbcdic("V7R2"));
    const struct {
        const char* name;
        int16_t regionId;
        bool playback;
        int64_t bufferSize;
        bool smo;
        const char* line;
    } cases[] = {
        {"SMO", 64, false, 64 * 1024000LL, true, "] SMO is initialized with size=64M."},
        {"data space", -512, false, -512 * 1024000LL, false, "] dataspace is initialized with size=512M."},
        {"beyond 32 bits", 32000, true, 32000 * 1024000LL, true, "] SMO is initialized with size=32000M."},
    };
    for (const auto& c : cases) {
        remote_.playback = c.playback;
        // In playback the version arrives already readable and must not be converted a second
        // time, so that case supplies plain text.
        init.setAddressSpaceVersion(c.playback ? "V7R2" : zagent::protocol::osr::StringConv::toEbcdic("V7R2"));
        // The field is unsigned, so -512 travels as 0xFE00 and the handler has to read it back as
        // a signed number.
        init.setRegionId(static_cast<uint16_t>(c.regionId));
        zagent::model::OsrAddressSpace collector(&host_, 12);
        util::Properties properties(nullptr, false);
        agent_.forget();
        handler_.fillSubAgentProperties(properties, &collector, init);
        EXPECT_STREQ(properties.getString("mainframe.release", ""), "V7R2") << c.name;
        // The fallback value comes back, which shows that a size was not also published as a
        // region id.
        EXPECT_STREQ(properties.getString("mainframe.regionid", "none"), "none") << c.name;
        EXPECT_EQ(collector.getBufferSize(), c.bufferSize) << c.name;
        EXPECT_EQ(collector.isSmo(), c.smo) << c.name;
        EXPECT_TRUE(agent_.logged(c.line)) << c.name;
    }
    remote_.playback = false;
    init.setAddressSpaceVersion(zagent::protocol::osr::StringConv::toEbcdic("V7R2"));
    // In an IMS region the same field is a true region id: it becomes a property and is stored in
    // the space, with no buffer size involved.
    init.setRegionId(17);
    zagent::model::ImsDependentAddressSpace region(&host_, 0x50);
    util::Properties properties(nullptr, false);
    handler_.fillSubAgentProperties(properties, &region, init);
    EXPECT_STREQ(properties.getString("mainframe.regionid", ""), "17");
    EXPECT_EQ(region.getRegionId(), 17);
}

TEST_F(LaterMessageHandlersTest, StaticSqlCarriesSixArguments) {
    util::ArrayList<agent::CaptureType> types;
    EXPECT_EQ(handler_.addStaticSqlArgumentTypes(types), 6);
    std::vector<int> typeCodes;
    for (size_t i = 0; i < types.size(); ++i) typeCodes.push_back(static_cast<int>(types.get(i)));
    // The order of these codes has to agree with the order of the captured arguments checked
    // below: the code 17 for the first and then 6, 6, 8, 7, 8.
    EXPECT_EQ(typeCodes, (std::vector<int>{17, 6, 6, 8, 7, 8}));

    // Line 12, section 3, no bind values, verb 0x000100E7, RDI time, CCSID 37, the program name.
    std::string body = be(12, 4) + be(3, 4) + be(0, 4) + be(0x000100E7, 4) + be(0x1122334455667788ull, 8) + be(37, 2) +
                       shortText(zagent::protocol::osr::StringConv::toEbcdic("PAYPGM"));
    agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
    oc::StaticSqlNodeOSR60Attachment sql;
    sql.read(buffer);
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    std::memcpy(&id, path, sizeof id);
    for (const bool rollup : {false, true}) {
        auto space = region(0x0042);
        zagent::context::CicsContext* context = space->getContext(id, 0);
        ASSERT_NE(context, nullptr);
        context->setDb2Rollup(rollup);
        // The region is made anew in each round, so the message has to be pointed at the new one
        // before it is used.
        zagent::model::setSpaceOf(sql, space.get());
        handler_.addStaticSqlArguments(context, sql, nullptr, 37);
        const std::vector<agent::CapturedArgument>* arguments = context->getCapturedArgumentList();
        if (rollup) {
            // With rollup on, the statement is to be counted in an aggregate, so no arguments are
            // captured for it.
            EXPECT_TRUE(arguments == nullptr || arguments->empty());
            continue;
        }
        ASSERT_NE(arguments, nullptr);
        std::vector<std::pair<int, int64_t>> got;
        // The mask takes off the top bit of the type, leaving the code that can be compared with
        // the list of types above.
        for (const agent::CapturedArgument& argument : *arguments) got.emplace_back(argument.type & 0x7F, argument.value);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0].first, 17);
        const std::vector<std::pair<int, int64_t>> rest(got.begin() + 1, got.end());
        // The arguments follow their own order, not that of the message: line, section, CCSID,
        // time, verb. Of the verb 0x000100E7 just the low half, 0xE7, is left.
        EXPECT_EQ(rest, (std::vector<std::pair<int, int64_t>>{
                            {6, 12}, {6, 3}, {8, 37}, {7, 0x1122334455667788ll}, {8, 0xE7}}));
    }
}

TEST_F(LaterMessageHandlersTest, DliAttachmentsAndTheirConnectionPools) {
    // Twenty-two bytes of fixed-width fields that come before the database name: 8 for PCB1, 8 for
    // SEGROOT, 2 for the level 01 and 4 for GR. With the 8-byte name and the 2-byte status the
    // body has 32 bytes.
    const std::string fields = zagent::protocol::osr::StringConv::toEbcdic("PCB1    SEGROOT 01GR  ");
    const std::string status = zagent::protocol::osr::StringConv::toEbcdic("GE");
    // Rolled-up calls add no attachments but mark the pool as reported; the others add three
    // attachments. A database call fills the first pool id and a transaction call the second,
    // leaving the other 0. A name that cannot be converted leaves everything untouched.
    const struct {
        const char* name;
        bool rollup;
        bool databaseCall;
        std::string database;  // EBCDIC
        size_t attachments;
        int32_t dbPoolId;
        int32_t dcPoolId;
        bool dbReported;
        bool dcReported;
        const char* line;
    } cases[] = {
        {"rolled-up database call", true, true, zagent::protocol::osr::StringConv::toEbcdic("PAYDB   "), 0, 3, 0, true, false, nullptr},
        {"rolled-up transaction call", true, false, zagent::protocol::osr::StringConv::toEbcdic("PAYDB   "), 0, 0, 2, false, true, nullptr},
        {"database call", false, true, zagent::protocol::osr::StringConv::toEbcdic("PAYDB   "), 3, 3, 0, false, false,
         "Error while registering an IMS DB connection pool for address space="},
        {"transaction call", false, false, zagent::protocol::osr::StringConv::toEbcdic("PAYDB   "), 3, 0, 2, false, false,
         "Error while registering an IMS DC connection pool for address space="},
        {"database name not 7-bit clean", false, true, std::string(8, '\x41'), 0, 0, 0, false, false,
         "Unexpected encoding in "},
    };
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    std::memcpy(&id, path, sizeof id);
    for (const auto& c : cases) {
        zagent::model::ImsDependentAddressSpace region(&host_, 0x50);
        region.parseVersion("06.00.00");
        region.setCcsid(37);
        const std::string stored = zagent::protocol::osr::StringConv::toEbcdic("IMSDB");
        // The region already has one pool before the attachment comes in; the pool ids in the
        // table are those that follow from this start.
        region.registerConnectionPool(stored.data(), static_cast<uint32_t>(stored.size()), 37);
        zagent::context::CicsContext* context = region.getContext(id, 0);
        ASSERT_NE(context, nullptr) << c.name;
        context->setDliRollup(c.rollup);
        context->setDatabaseCall(c.databaseCall);
        // The two flags are kept opposite, so that a case is clearly either a database call or a
        // transaction call.
        context->setProgramCall(!c.databaseCall);
        std::string body = fields + c.database + status;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        oc::DLIDatabaseNodeOSRAttachment dli;
        dli.read(buffer);
        dli.setHeader(12, 0x50, path);
        agent_.forget();
        handler_.handleAttachmentMessage(&region, context, &dli);
        const size_t count = context->getAttachments() != nullptr ? context->getAttachments()->size() : 0;
        EXPECT_EQ(count, c.attachments) << c.name;
        EXPECT_EQ(region.getDliConnectionPoolId(), c.dbPoolId) << c.name;
        EXPECT_EQ(region.getDliDcConnectionPoolId(), c.dcPoolId) << c.name;
        EXPECT_EQ(context->isDliPoolReported(), c.dbReported) << c.name;
        EXPECT_EQ(context->isDliDcPoolReported(), c.dcReported) << c.name;
        if (c.line != nullptr) {
            // The registration with the agent fails in this setup and is logged, yet the pool has
            // its id and the attachments are still added.
            EXPECT_TRUE(agent_.logged(c.line)) << c.name;
        }
        if (c.attachments == 0) continue;
        zagent::protocol::osr::communication::DLIDatabaseNodeAttachment* call = nullptr;
        std::vector<int32_t> types;
        for (size_t i = 0; i < count; ++i) {
            agent::Attachment* added = context->getAttachments()->get(i);
            types.push_back(added->getType());
            if (call == nullptr) call = dynamic_cast<zagent::protocol::osr::communication::DLIDatabaseNodeAttachment*>(added);
        }
        // Sorted because the order in which the three are added is not part of the rule; the
        // expected list has to stay in ascending order of its type values.
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, (std::vector<int32_t>{agent::SQLNodeAttachment::TYPE, agent::ConnectionPoolAttachment::TYPE,
                                               zagent::protocol::osr::communication::DLIDatabaseNodeAttachment::TYPE}))
            << c.name;
        ASSERT_NE(call, nullptr) << c.name;
        EXPECT_EQ(call->getField(zagent::protocol::osr::communication::DLIDatabaseNodeAttachment::DB_NAME), "PAYDB") << c.name;
        EXPECT_EQ(call->getField(zagent::protocol::osr::communication::DLIDatabaseNodeAttachment::STATUS_CODE), "GE") << c.name;
        // The pool is registered once: a second call adds its attachments without registering again.
        agent_.forget();
        handler_.handleAttachmentMessage(&region, context, &dli);
        // Three attachments become six, although the log stays free of a second registration.
        EXPECT_EQ(context->getAttachments()->size(), 2 * c.attachments) << c.name;
        EXPECT_FALSE(agent_.logged("connection pool for address space=")) << c.name;
    }
}

TEST_F(LaterMessageHandlersTest, ControlAndNoopMessages) {
    const struct {
        uint8_t action;
        // Action 2 lists the clients once; 3 and 0 stand for actions that are not known, which are
        // logged and have no other effect.
        int clientLogs;
        bool ignored;
    } cases[] = {{2, 1, false}, {3, 0, true}, {0, 0, true}};
    for (const auto& c : cases) {
        remote_.clientLogs = 0;
        agent_.forget();
        oc::ControlMessage control(c.action);
        handler_.handleControlMessage(nullptr, &control);
        EXPECT_EQ(remote_.clientLogs, c.clientLogs) << int(c.action);
        EXPECT_EQ(agent_.logged("Ignored invalid Control Message action[" + std::to_string(c.action) + "]."), c.ignored)
            << int(c.action);
    }
    oc::NoopMessage noop(0x0123456789ABCDEFull);
    handler_.handleNoopMessage(&noop);
    // The value needs more than 32 bits, so a tick count narrowed on its way would not come out
    // equal.
    EXPECT_EQ(remote_.pellinTick, 0x0123456789ABCDEFll);
}

TEST_F(LaterMessageHandlersTest, TheLogFileListingGoesToThePendingListingWhole) {
    // Entries as the mainframe side writes them: name, created, modified, size.
    auto entry = [](oc::ListLogFilesMessage& m, const char* name, int64_t created, int64_t modified, int64_t size) {
        m.writeString(name);
        m.writeLong(created);
        m.writeLong(modified);
        m.writeLong(size);
    };
    oc::ListLogFilesMessage two;
    // The number of entries comes first, and the handler has to find that many behind it.
    two.writeInt(2);
    entry(two, "pln!ZQV.LOG1", 1000, 2000, 3000);
    entry(two, "pln!ZQV.LOG2", 4000, 5000, 6000);
    handler_.handleListLogFilesMessage(nullptr, &two);
    ASSERT_EQ(remote_.listings.size(), 1u);
    const std::vector<RemoteAgent::Listed> expected = {RemoteAgent::Listed{"pln!ZQV.LOG1", 1000, 2000, 3000},
                                                       RemoteAgent::Listed{"pln!ZQV.LOG2", 4000, 5000, 6000}};
    // The pair of entries arrives as one listing with names and numbers in the order they were
    // sent.
    EXPECT_EQ(remote_.listings[0], expected);
    EXPECT_TRUE(agent_.logged("ListLogFiles Message message received from Pellin, count=2."));

    // A count beyond the entries sent, or a name longer than what follows, drops the listing.
    oc::ListLogFilesMessage shortList;
    // Announces three entries and holds one. The readable entry must not be passed on either,
    // since a partial listing would look complete to whoever waits for it.
    shortList.writeInt(3);
    entry(shortList, "pln!ZQV.LOG1", 1, 2, 3);
    oc::ListLogFilesMessage longName;
    longName.writeInt(1);
    // Writes a string field by hand, CCSID, length and bytes, so that the length can claim
    // 0x7FFFFFFF bytes where three follow.
    longName.writeShort(367);
    longName.writeInt(0x7FFFFFFF);
    longName.write("ZQV", 3);
    for (oc::ListLogFilesMessage* bad : {&shortList, &longName}) {
        remote_.listings.clear();
        agent_.forget();
        handler_.handleListLogFilesMessage(nullptr, bad);
        EXPECT_TRUE(remote_.listings.empty());
        EXPECT_TRUE(agent_.logged("the list is dropped."));
    }
}

TEST_F(LaterMessageHandlersTest, ALogFileIsCheckedAndConvertedBeforeItWakesTheRequest) {
    const std::string text = "ZQV001I started";
    // The file as the mainframe side answers: status, name, created, modified, size, content
    // length, parity word and the EBCDIC content.
    auto file = [&](uint8_t status, int32_t contentLength, bool withContent) {
        auto m = std::make_unique<oc::SendLogFileMessage>();
        // Status 1 marks a usable header and 0 one that could not be converted.
        m->writeByte(status);
        m->writeString("ZQV.LOG");
        m->writeLong(1);
        m->writeLong(2);
        m->writeLong(static_cast<int64_t>(text.size()));
        m->writeInt(contentLength);
        m->writeInt(static_cast<int32_t>(0xAAAAAAAA));
        const std::string ebcdic = zagent::protocol::osr::StringConv::toEbcdic(text);
        if (withContent) m->write(ebcdic.data(), static_cast<uint32_t>(ebcdic.size()));
        return m;
    };
    auto good = file(1, static_cast<int32_t>(text.size()), true);
    // The header is whatever precedes the content, found by cutting the length of the text from
    // the end; this works because EBCDIC and ASCII both take one byte per character here.
    const std::string header = good->getPayload().substr(0, good->getPayload().size() - text.size());
    handler_.handleSendLogFileMessage(nullptr, good.get());
    ASSERT_EQ(remote_.logFiles.size(), 1u);
    // The header bytes reach the waiting request as received, and the content behind them has
    // become ASCII.
    EXPECT_EQ(remote_.logFiles[0], header + text);

    oc::SendLogFileMessage empty;
    auto corrupt = file(0, static_cast<int32_t>(text.size()), true);
    // Ends after the CCSID of the name, so neither the length of the name nor the fields behind it
    // can be read.
    oc::SendLogFileMessage truncated;
    truncated.writeByte(1);
    truncated.writeShort(367);
    oc::SendLogFileMessage nameTooLong;  // the name's length runs past the bytes received
    nameTooLong.writeByte(1);
    nameTooLong.writeShort(37);
    nameTooLong.writeInt(5000);
    nameTooLong.write("ZQV", 3);
    const struct {
        const char* name;
        oc::SendLogFileMessage* message;
        const char* line;
    } cases[] = {
        {"empty", &empty, "Fetching the Pellin log file failed, due to zero length file binary."},
        {"header marked invalid", corrupt.get(), "Fetching the Pellin log file failed, due to an ebcdic-ascii conversion problem."},
        {"header cut short", &truncated, "Fetching the Pellin log file failed, due to an ebcdic-ascii conversion problem."},
        {"name past the bytes", &nameTooLong, "Fetching the Pellin log file failed, due to an ebcdic-ascii conversion problem."},
    };
    for (const auto& c : cases) {
        remote_.logFiles.clear();
        agent_.forget();
        // Lengths that do not fit have to end in a logged line, not in an exception, and no
        // request may be woken with a half-read file.
        EXPECT_NO_THROW(handler_.handleSendLogFileMessage(nullptr, c.message)) << c.name;
        EXPECT_TRUE(remote_.logFiles.empty()) << c.name;
        EXPECT_TRUE(agent_.logged(c.line)) << c.name;
    }
}

TEST_F(LaterMessageHandlersTest, ABootstrapRequestIsAnsweredWithTheDigestAndTheLibrary) {
    // The process id in the name keeps test runs in the same temporary directory from overwriting
    // each other's library.
    const std::string path = ::testing::TempDir() + "later-handlers-" + std::to_string(::getpid()) + "-libqvzagent.so";
    const std::string contents = std::string(300000, 'L') + "end";  // beyond one read chunk
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a handler opens it.
    std::ofstream(path, std::ios::binary) << contents;
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    util::MD5::Context md5;
    ASSERT_TRUE(util::MD5::init(md5) && util::MD5::update(md5, contents.data(), static_cast<int64_t>(contents.size())) &&
                util::MD5::final(md5, digest));
    // The digest is kept as 16 raw bytes, not as hex text; the wrong one in the table has the same
    // length, so that it fails on its value.
    const std::string hash(reinterpret_cast<const char*>(digest), sizeof digest);

    // Its address alone is used, as an opaque client handle that the fake compares and never
    // reads.
    int client = 0;
    const struct {
        const char* name;
        bool withClient;
        bool bootstrapper;
        std::string path;
        std::string hash;
        bool failWrite;
        bool sent;
        const char* line;
    } cases[] = {
        {"answered", true, true, path, hash, false, true, "Bootstrap request from PellinAgent is completed."},
        {"no client", false, true, path, hash, false, false, "No bootstrap client was located, message[4b]="},
        {"no bootstrapper", true, false, path, hash, false, false, "A bootstrapper could not be allocated."},
        {"no library", true, true, "", hash, false, false, "Error while attempting to bootstrap the PellinAgent, status:2."},
        {"unreadable", true, true, path + ".missing", hash, false, false, "while opening the bootstrapped PellinAgent:"},
        {"no digest", true, true, path, "", false, false, "Error while writing the hash for the PellinAgent:"},
        {"other digest", true, true, path, std::string(16, 'x'), false, false, "does not match its digest"},
        {"write fails", true, true, path, hash, true, false, "Exception while handling a bootstrap request message["},
    };
    for (const auto& c : cases) {
        remote_.blobs.clear();
        remote_.closed.clear();
        remote_.fetched.clear();
        remote_.bootstrapper = c.bootstrapper;
        // The leading 2 is the status that shows up as status:2 in the case without a library
        // path.
        remote_.library = {2, c.path, c.hash};
        remote_.failWrite = c.failWrite;
        agent_.forget();
        oc::BootstrapRequestMessage request;
        // Left unset in the case without a client, which is how the handler finds that there is
        // nobody to answer.
        if (c.withClient) request.setContext(static_cast<void*>(&client));
        // As the event processor calls it: a write that raises is reported by the one catch.
        zagent::handler::guarded(handler_, nullptr, nullptr, request,
                                 [&] { handler_.handleBootstrapRequestMessage(&request); });
        EXPECT_TRUE(agent_.logged(c.line)) << c.name;
        // The folded line names the library whose write failed.
        if (c.failWrite) {
            EXPECT_TRUE(agent_.logged("]: Broken pipe while writing the bootstrapped PellinAgent:" + path)) << c.name;
        }
        if (c.sent) {
            // The digest goes first and the whole library second, as two blobs, even though the
            // file takes more than one read.
            EXPECT_EQ(remote_.blobs, (std::vector<std::string>{hash, contents})) << c.name;
        } else {
            // A failure found while checking the library must come before the first write, so not
            // even the digest has been sent.
            EXPECT_TRUE(remote_.blobs.empty()) << c.name;
        }
        // Whatever the outcome, a client that exists is closed exactly once; an exit that skipped
        // this would leave it waiting.
        EXPECT_EQ(remote_.closed, c.withClient ? std::vector<void*>{&client} : std::vector<void*>{}) << c.name;
        // With no client to answer, the library is not even asked for.
        EXPECT_EQ(remote_.fetched.size(), c.withClient ? 1u : 0u) << c.name;
    }
    std::remove(path.c_str());
}

// A handler is pinned down from both sides: it can be cast to its own class but not to the class
// of the next version checked. The lambdas capture nothing, so they convert to the plain function
// pointers of the table.
TEST(NewMessageHandlerTest, EachVersionNumberGetsItsHandler) {
    const struct {
        uint16_t version;
        bool (*is)(zagent::handler::Message43Handler*);
    } cases[] = {
        {43, [](zagent::handler::Message43Handler* h) { return dynamic_cast<zagent::handler::Message51Handler*>(h) == nullptr; }},
        {51, [](zagent::handler::Message43Handler* h) {
             return dynamic_cast<zagent::handler::Message51Handler*>(h) != nullptr &&
                    dynamic_cast<zagent::handler::Message56Handler*>(h) == nullptr;
         }},
        {60, [](zagent::handler::Message43Handler* h) {
             return dynamic_cast<zagent::handler::Message60Handler*>(h) != nullptr &&
                    dynamic_cast<zagent::handler::Message61Handler*>(h) == nullptr;
         }},
        {63, [](zagent::handler::Message43Handler* h) {
             return dynamic_cast<zagent::handler::Message63Handler*>(h) != nullptr &&
                    dynamic_cast<zagent::handler::Message71Handler*>(h) == nullptr;
         }},
        {71, [](zagent::handler::Message43Handler* h) {
             return dynamic_cast<zagent::handler::Message71Handler*>(h) != nullptr &&
                    dynamic_cast<zagent::handler::Message72Handler*>(h) == nullptr;
         }},
        {72, [](zagent::handler::Message43Handler* h) { return dynamic_cast<zagent::handler::Message72Handler*>(h) != nullptr; }},
        {99, [](zagent::handler::Message43Handler* h) { return dynamic_cast<zagent::handler::Message51Handler*>(h) == nullptr; }},
    };
    for (const auto& c : cases) {
        // The handler is made without a remote agent, so making one may not use the agent. The
        // unique_ptr takes over the pointer returned.
        std::unique_ptr<zagent::handler::Message43Handler> made(zagent::handler::newMessageHandler(nullptr, c.version));
        ASSERT_NE(made, nullptr) << c.version;
        EXPECT_TRUE(c.is(made.get())) << c.version;
    }
}

}  // namespace
