// The handlers of the later protocol versions: the 05.01 end path, the 06.00 method names of the MQ and SQL tables,
// the built-in transformations and the time limit on their registration (an injected clock),
// the 8-byte ping echo, the 06.03 log information, the 07.01 metrics and thread mapping of the
// data collector, and the handler of each version number.
#include "technology/zagent/handler/LaterMessageHandlers.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/communication/OverlayByteBuffer.h"
#include "support/agent/ClassicTestAgent.h"
#include "technology/zagent/ClientManager.h"
#include "technology/zagent/SubAgentIdManager.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/model/util/LogMessageThrottler.h"
#include "technology/zagent/model/util/StringConv.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace {

namespace oc = osr::communication;

// The agent with every line it logs kept.
class LoggingAgent : public testsupport::ClassicTestAgent {
public:
    using ClassicTestAgent::ClassicTestAgent;
    using ClassicTestAgent::log;
    void log(int32_t level, const char* format, va_list arguments) override {
        va_list copy;
        va_copy(copy, arguments);
        char text[4096];
        std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_ += std::to_string(level) + "|" + text + "\n";
        }
        ClassicTestAgent::log(level, format, arguments);
    }
    bool logged(const std::string& fragment) {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_.find(fragment) != std::string::npos;
    }
    void forget() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::string lines_;
};

// The model's host that records the contexts ended.
class Host : public testsupport::ModelTestHost {
public:
    void endCorruptContext(model::AbstractSubAgentAddressSpace*, context::CicsContext* context, bool force) override {
        ended.push_back({context, force});
    }
    std::vector<std::pair<context::CicsContext*, bool>> ended;
};

// The remote agent as the handlers see it: registrations counted, each one advancing the host's
// clock by step; queued events kept.
class RemoteAgent : public handler::HandlerAgent {
public:
    RemoteAgent(agent::Agent& agent, testsupport::ModelTestHost& host) : agent_(agent), host_(host), clients_(nullptr) {
        ids_.init(&host_, &clients_);
    }
    agent::Agent* getAgent() override { return &agent_; }
    model::AddressSpaceHost* getHost() override { return &host_; }
    util::LogMessageThrottler& getThrottler() override { return throttler_; }
    bool isTestMode() override { return false; }
    bool isPlaybackMode() override { return playback; }
    bool isDebugFlag(const char* name) override { return debugMetrics && std::strcmp(name, "debugHostMetricsNative") == 0; }
    InitOrigin getInitOrigin(const oc::InitMessage&) override { return InitOrigin(); }
    model::AddressSpace* createAddressSpaceForInit(const oc::InitMessage&, const std::string&, uint16_t&) override {
        return nullptr;
    }
    int32_t getSubAgentId(model::AddressSpace& space) override { return static_cast<int32_t>(space.getSubAgentId()); }
    int32_t registerSubAgent(int32_t id, const util::Properties&) override { return id; }
    qvzagent::zagent::SubAgentIdManager& getSubAgentIdManager() override { return ids_; }
    void buildSubAgentProperties(util::Properties&, model::AddressSpace&, const oc::InitMessage&) override {}
    bool hasOutboundProcessor() override { return true; }
    void queueEvent(osr::outbound::BaseEvent* event, void*) override { events.emplace_back(event); }
    bool getClientByAsid(const std::string&, uint16_t, ClientInfo&) override { return false; }
    bool forwardsLogFileRequests() override { return true; }
    void stop() override {}
    std::string getLogFileName() override { return "agent.log"; }
    std::string getAgentName() override { return "z"; }
    std::string getLogTimeStamp() override { return "2026-12-19 12:00:00"; }
    std::string getAgentVersion() override { return "7.2.0"; }
    int32_t registerTransformation(const util::StringParam&, const util::StringParam& methodName,
                                   const util::ArrayList<agent::CaptureType>*, const std::vector<std::string>&) override {
        host_.clock += step;
        names.emplace_back(methodName.text, methodName.length);
        ccsids.push_back(methodName.ccsid);
        return static_cast<int32_t>(names.size());
    }
    int32_t getSerialNumber(agent::Chainlet*, context::CicsContext*, int32_t) override { return -1; }
    void logCapturedArgument(int32_t, const agent::CapturedArgument&, const std::string&) override {}

    int64_t step = 10;
    bool playback = false;
    bool debugMetrics = false;
    std::vector<std::string> names;
    std::vector<uint16_t> ccsids;
    std::vector<std::unique_ptr<osr::outbound::BaseEvent>> events;

private:
    agent::Agent& agent_;
    testsupport::ModelTestHost& host_;
    util::LogMessageThrottler throttler_;
    qvzagent::ClientManager clients_;
    qvzagent::zagent::SubAgentIdManager ids_;
};

class LaterMessageHandlersTest : public ::testing::Test {
protected:
    LaterMessageHandlersTest() : agent_({}, "z"), remote_(agent_, host_), handler_(&remote_) {}

    std::unique_ptr<model::CicsAddressSpace> region(uint16_t asid) {
        auto space = std::make_unique<model::CicsAddressSpace>(&host_, asid);
        space->parseVersion("06.00.00");
        space->setCcsid(37);
        space->setSubAgentId(0x0A0B0C0D);
        return space;
    }

    LoggingAgent agent_;
    Host host_;
    RemoteAgent remote_;
    handler::Message72Handler handler_;
};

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
        EXPECT_EQ(handler_.getMethodName(nullptr, c.id, name), c.found) << std::hex << c.id;
        EXPECT_EQ(name, c.name) << std::hex << c.id;
    }
    EXPECT_EQ(handler_.getMqRegistrations().size(), 24u);
    EXPECT_EQ(handler_.getSqlRegistrations().size(), 163u);
}

TEST_F(LaterMessageHandlersTest, BuiltInTransformationsAndTheirTimeLimit) {
    const struct {
        const char* name;
        uint16_t asid;
        int64_t step;
        bool playback;
        size_t registered;
        bool slow;
        bool raises;
    } cases[] = {
        {"quick", 2, 10, false, 24 + 163, false, false},
        {"slow on ASID 2 ends the init", 2, 250000, false, 1, true, true},
        {"slow in playback goes on", 2, 250000, true, 24 + 163, true, false},
        {"slow on the bootstrap connection", 1, 250000, false, 24 + 163, false, false},
    };
    for (const auto& c : cases) {
        remote_.names.clear();
        remote_.ccsids.clear();
        remote_.step = c.step;
        remote_.playback = c.playback;
        agent_.forget();
        auto space = region(c.asid);
        if (c.raises) {
            EXPECT_THROW(handler_.registerBuiltInTransformations(space.get()), std::exception) << c.name;
        } else {
            EXPECT_NO_THROW(handler_.registerBuiltInTransformations(space.get())) << c.name;
        }
        EXPECT_EQ(remote_.names.size(), c.registered) << c.name;
        EXPECT_EQ(agent_.logged("Register Transformations are very slow [250000] microseconds."), c.slow) << c.name;
        // The names go in ASCII; the address space keeps its own CCSID afterwards.
        ASSERT_FALSE(remote_.names.empty()) << c.name;
        EXPECT_EQ(remote_.names[0], "MQOPEN") << c.name;
        EXPECT_EQ(remote_.ccsids[0], 367) << c.name;
        EXPECT_EQ(space->getCcsid(), 37) << c.name;
        if (c.registered > 24) {
            EXPECT_EQ(remote_.names[24], "OPEN") << c.name;
        }
    }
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
        std::string body = std::string(1, static_cast<char>(c.data.size() >> 8)) +
                           std::string(1, static_cast<char>(c.data.size())) + c.data;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(body.size()), &body[0]);
        oc::PingMessage ping;
        ping.read(buffer);
        handler_.handlePingMessage(space.get(), &ping);
        ASSERT_EQ(remote_.events.size(), c.echoed ? 1u : 0u) << c.data;
        EXPECT_EQ(agent_.logged("Invalid ping message."), !c.echoed) << c.data;
        if (!c.echoed) continue;
        auto* echo = dynamic_cast<osr::outbound::PingEvent*>(remote_.events[0].get());
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->getData(), c.data);
        EXPECT_EQ(echo->getAsid(), 0x0042);
    }
}

TEST_F(LaterMessageHandlersTest, MetricsAndThreadMappingOfTheDataCollector) {
    remote_.debugMetrics = true;
    model::OsrAddressSpace collector(&host_, 12);
    auto space = region(40);

    qvzagent::zagent::ZAgentThreadMapper pairs;
    pairs.setMapping(0x1000, 30);
    oc::PellinThreadMappingMessage fromCollector(pairs);
    handler_.handleThreadMappingMessage(&collector, &fromCollector);
    EXPECT_TRUE(agent_.logged("Unexpected address space [")) << "not from the mainframe-side agent";
    EXPECT_EQ(collector.lookupThread(0x1000), 0u);
    fromCollector.setFromPellinAgent(true);
    handler_.handleThreadMappingMessage(nullptr, &fromCollector);
    EXPECT_TRUE(agent_.logged("Unexpected null address space - thread mapping msg[asid=0] is ignored. isFromPLN=true"));
    handler_.handleThreadMappingMessage(&collector, &fromCollector);
    EXPECT_EQ(collector.lookupThread(0x1000), 30u);

    oc::MetricMessage metrics({{67, 1234}, {68, 5}, {0x1000, 7}, {0x2000, 8}});
    agent_.forget();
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
    space->setSmfId(util::StringConv::toEbcdic("SMF1"));
    const std::string ebcdicTime = util::StringConv::toEbcdic("2026-12-19 23:00:00");
    oc::LogInfoMessage info(ebcdicTime, util::StringConv::toEbcdic("PLNAGENT"), util::StringConv::toEbcdic("pln.log"));
    handler_.handleLogInfoMessage(&info);
    EXPECT_TRUE(agent_.logged("Log info data[ASID[0], smfID[] PellinAgent logfile=pln.log, PellinAgentName=PLNAGENT, "
                              "PellinAgent TimeStamp=2026-12-19 23:00:00]"));
    info.setAddressSpace(space.get());
    handler_.handleLogInfoMessage(&info);
    EXPECT_TRUE(agent_.logged("Log info data[ASID[66], smfID[SMF1] PellinAgent logfile=pln.log"));
}

TEST_F(LaterMessageHandlersTest, ATestForSmoTouchesTheSpaceAndEndsAContextWithoutOpenFrames) {
    auto space = region(0x0042);
    const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t id;
    std::memcpy(&id, path, sizeof id);
    context::CicsContext* context = space->getContext(id, 0);
    ASSERT_NE(context, nullptr);
    oc::TestForSMOMessage test;
    host_.clock += 5000000;
    handler_.handleTestForSMOMessage(space.get(), nullptr, &test);
    EXPECT_EQ(space->getLastTime(), host_.clock);
    EXPECT_TRUE(host_.ended.empty());
    handler_.handleTestForSMOMessage(space.get(), context, &test);
    ASSERT_EQ(host_.ended.size(), 1u);
    EXPECT_EQ(host_.ended[0].first, context);
    EXPECT_FALSE(host_.ended[0].second);
}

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
        context::CicsContext* context = space->getContext(id, 0);
        ASSERT_NE(context, nullptr) << c.name;
        if (c.withPath) {
            ASSERT_NE(context->getOrCreateChainletId(&host_, path, space.get()), nullptr) << c.name;
        }
        context->setCorrupt(c.corrupt);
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
    model::OsrAddressSpace collector(&host_, 12);
    oc::EndPathMessage end;
    host_.ended.clear();
    handler_.handleEndPathMessage(&collector, nullptr, &end);
    EXPECT_TRUE(agent_.logged("Address space is a Osr. Should not receive any events."));
    EXPECT_TRUE(host_.ended.empty());
}

TEST(NewMessageHandlerTest, EachVersionNumberGetsItsHandler) {
    const struct {
        uint16_t version;
        bool (*is)(handler::Message43Handler*);
    } cases[] = {
        {43, [](handler::Message43Handler* h) { return dynamic_cast<handler::Message51Handler*>(h) == nullptr; }},
        {51, [](handler::Message43Handler* h) {
             return dynamic_cast<handler::Message51Handler*>(h) != nullptr &&
                    dynamic_cast<handler::Message56Handler*>(h) == nullptr;
         }},
        {60, [](handler::Message43Handler* h) {
             return dynamic_cast<handler::Message60Handler*>(h) != nullptr &&
                    dynamic_cast<handler::Message61Handler*>(h) == nullptr;
         }},
        {63, [](handler::Message43Handler* h) {
             return dynamic_cast<handler::Message63Handler*>(h) != nullptr &&
                    dynamic_cast<handler::Message71Handler*>(h) == nullptr;
         }},
        {71, [](handler::Message43Handler* h) {
             return dynamic_cast<handler::Message71Handler*>(h) != nullptr &&
                    dynamic_cast<handler::Message72Handler*>(h) == nullptr;
         }},
        {72, [](handler::Message43Handler* h) { return dynamic_cast<handler::Message72Handler*>(h) != nullptr; }},
        {99, [](handler::Message43Handler* h) { return dynamic_cast<handler::Message51Handler*>(h) == nullptr; }},
    };
    for (const auto& c : cases) {
        std::unique_ptr<handler::Message43Handler> made(handler::newMessageHandler(nullptr, c.version));
        ASSERT_NE(made, nullptr) << c.version;
        EXPECT_TRUE(c.is(made.get())) << c.version;
    }
}

}  // namespace
