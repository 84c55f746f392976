// ctest-labels: threads
// The 04.03 message handler: a scripted transaction of a CICS region through a real agent at the
// collector stand-in (the sub-agent registered, the path with its method, return value and
// attachment, its end), the register-transformation table, a sub-agent's init while the agent is
// not active, the data collector's init, the CPU-time conversion, an enter of an unknown
// transformation and an exit with two captured values; DB2 calls rolled up under two methods in turn;
// a messaging attachment's names converted, and one that does not convert ending its method.
#include "technology/zagent/handler/Message43Handler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "agent/Chainlet.h"
#include "agent/LinkId.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/TraceTag.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/zagent/LoggingAgent.h"
#include "support/base/CollectorStandIn.h"
#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/zos/SubAgentIdManager.h"
#include "technology/zagent/zos/SubAgentProperties.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/LogMessageThrottler.h"
#include "technology/zagent/model/RegistrationArray.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "agent/communication/OverlayByteBuffer.h"
#include "util/Counter.h"
#include "util/Properties.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
using zagent::handler::Message43Handler;
using testsupport::ClassicTestAgent;
using testsupport::CollectorStandIn;

// The value fits a positive int32_t, so the casts to the agent's signed ids keep it as 168496141,
// and eventsOf can compare it as decimal text with the subAgentId field of a recorded frame.
constexpr uint32_t SUB_AGENT = 0x0A0B0C0D;
// Shows up in decimal in the keys and log lines about the region, as in "mvs1.40".
constexpr uint16_t REGION_ASID = 40;
constexpr uint16_t COLLECTOR_ASID = 12;
// These eight bytes go into message headers as they stand. The context key is the same bytes
// copied with memcpy into a uint64_t, so its numeric value depends on the host's byte order, while
// the path name the collector records, "1122334455667788", follows the byte order here.
const uint8_t PATH[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Big-endian message bodies.
struct Body {
    // Each wider writer ends up here, and each returns the body itself, so a message is written as
    // one chain in wire order.
    Body& u8(uint8_t value) {
        bytes.push_back(static_cast<char>(value));
        return *this;
    }
    // The high byte goes first whatever the host's byte order: 0x0102 is appended as 01 then 02.
    // u32 and u64 split their value into halves in the same way, so they rest on this one.
    Body& u16(uint16_t value) { return u8(static_cast<uint8_t>(value >> 8)).u8(static_cast<uint8_t>(value)); }
    Body& u32(uint32_t value) { return u16(static_cast<uint16_t>(value >> 16)).u16(static_cast<uint16_t>(value)); }
    Body& u64(uint64_t value) { return u32(static_cast<uint32_t>(value >> 32)).u32(static_cast<uint32_t>(value)); }
    // Appends the bytes without a length. Bytes that contain a zero must come as a std::string
    // built with an explicit size, because a literal converted to std::string ends at its first
    // zero.
    Body& raw(const std::string& text) {
        bytes += text;
        return *this;
    }
    Body& fixed(const std::string& text, size_t n) { return raw((text + std::string(n, ' ')).substr(0, n)); }
    // u16 length and the EBCDIC bytes of an ASCII text.
    Body& text(const std::string& ascii) {
        // The length is that of the ASCII text, which holds because the EBCDIC form has one byte
        // per character: "RUN" is written as 00 03 and three bytes, and an empty text as 00 00
        // alone.
        u16(static_cast<uint16_t>(ascii.size()));
        return raw(zagent::protocol::osr::StringConv::toEbcdic(ascii));
    }
    std::string bytes;
};

// A message of type T read from body, carrying the region's ASID, the path and context.
template <typename T>
std::unique_ptr<T> read(const Body& body, zagent::model::AddressSpace* space, zagent::context::CicsContext* context,
                        uint16_t asid = REGION_ASID) {
    // The body is parsed first, and the header, space and context are set by hand afterwards,
    // since the body holds no header bytes. The buffer gets the address of a local copy that lives
    // until the return. An empty body works as well, because &bytes[0] of an empty std::string is
    // its terminating null.
    std::unique_ptr<T> message(new T());
    std::string bytes = body.bytes;
    agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
    message->read(buffer);
    // The header length counts the body and four bytes more: an exit body of two u64 values is 16
    // bytes long and gives 20. The ASID can differ from the region's, which is how messages of the
    // data collector are made.
    message->setHeader(static_cast<int32_t>(4 + bytes.size()), asid, PATH);
    zagent::model::setSpaceOf(*message, space);
    zagent::model::setContextOf(*message, space, context);
    return message;
}

// Writes the fields in wire order: version, subsystem type, a u16, then fixed-width names without
// length prefixes. A name of another width would shift the fields after it, so the job name is
// brought to eight characters first.
Body initBody(uint8_t subsystemType, const std::string& jobName) {
    Body body;
    body.raw(zagent::protocol::osr::StringConv::toEbcdic("04.03.00")).u8(subsystemType).u16(37);
    // Blanks are appended before the cut, so a short name is padded and a long one is shortened:
    // "CICSA" becomes "CICSA" and three blanks. The scripted transaction finds those blanks again
    // in the mainframe.jobname property at the collector.
    body.raw(zagent::protocol::osr::StringConv::toEbcdic("SYSA")).raw(zagent::protocol::osr::StringConv::toEbcdic((jobName + "        ").substr(0, 8)));
    body.raw(zagent::protocol::osr::StringConv::toEbcdic(std::string(17, 'N'))).raw(zagent::protocol::osr::StringConv::toEbcdic("SMF1"));
    // Fills the rest of the message with zeros, so that together with the four bytes read() adds,
    // the header length is exactly WIRE_SIZE.
    body.bytes.resize(oc::InitMessage::WIRE_SIZE - 4, '\0');
    return body;
}

// The CPU time is fixed at 4096 * 5 clock units, which cpuNanos turns into 20480 * 1000 / 4096 =
// 5000 ns. Exits written with 4096 * 9 become 9000 ns, so a call lasts 4000 ns of CPU time, a
// figure the rollup test relies on.
Body enterBody(uint32_t transformationId, uint64_t tick) {
    return Body().u64(tick).u64(4096 * 5).u32(0).u32(0).u32(transformationId);
}

// The model's host whose chainlets are the real agent's.
class AgentHost : public testsupport::ModelTestHost {
public:
    // Keeps a reference only, so the agent must outlive the host; the fixtures declare the agent
    // first for this.
    explicit AgentHost(agent::Agent& agent) : agent_(agent) {}
    agent::Chainlet* getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) override {
        return agent_.getOrCreateChainlet(key, subAgentId);
    }
    void removeChainlet(const agent::ChainletId& key) override { agent_.removeChainlet(key); }
    // The call is recorded and then passed on to the chainlet, so the path really ends and an
    // agent with a connection can report it.
    void endPath(agent::Chainlet* chainlet) override {
        record("endPath");
        chainlet->endPath();
    }

private:
    agent::Agent& agent_;
};

// The remote agent as the handler sees it: the real agent for log, registries and chainlets,
// everything else recorded.
class TestHandlerAgent : public zagent::handler::HandlerAgent {
public:
    // The throttler reads the clock through a lambda on the member now, which is declared, and so
    // initialised, before throttler_. ids_ gets the addresses of the host and of clients_ only in
    // the body, when the members are all constructed.
    TestHandlerAgent(agent::Agent& agent, zagent::model::AddressSpaceHost& host)
        : agent_(agent), host_(host), throttler_([this] { return now.load(); }), clients_(nullptr) {
        ids_.init(&host_, &clients_);
    }

    agent::Agent* getAgent() override { return &agent_; }
    zagent::model::AddressSpaceHost* getHost() override { return &host_; }
    util::LogMessageThrottler& getThrottler() override { return throttler_; }
    bool isTestMode() override { return false; }
    bool isPlaybackMode() override { return false; }
    // Answers true for one flag name only, and only while debugChainlet is set; other names are
    // off.
    bool isDebugFlag(const char* name) override { return debugChainlet && std::strcmp(name, "debugChainletNXINative") == 0; }
    InitOrigin getInitOrigin(const oc::InitMessage&) override { return origin; }
    zagent::model::AddressSpace* createAddressSpaceForInit(const oc::InitMessage&, const std::string& host,
                                                   uint16_t& collectorAsid) override {
        // The call is recorded, so a test can tell that an init was refused before it got this
        // far. The ASID 99 comes back as the stale ASID of the InitD event in the collector's init
        // test.
        calls.push_back("createAddressSpaceForInit(" + host + ")");
        collectorAsid = 99;
        return initSpace;
    }
    int32_t getSubAgentId(zagent::model::AddressSpace& space) override { return static_cast<int32_t>(space.getSubAgentId()); }
    // The id and the mainframe.type property are recorded in both modes, with an empty type when
    // the property is missing. When live is false the id is echoed, which counts as success, so an
    // init can complete without a connection.
    int32_t registerSubAgent(int32_t id, const util::Properties& properties) override {
        registered.push_back({id, properties.getStringCopy("mainframe.type", "").c_str()});
        return live ? agent_.registerSubAgent(id, &properties, 0) : id;
    }
    zagent::zos::SubAgentIdManager& getSubAgentIdManager() override { return ids_; }
    // Puts in the job name alone, taken from the message's EBCDIC bytes; this is the property the
    // scripted transaction looks for at the collector.
    void buildSubAgentProperties(util::Properties& properties, zagent::model::AddressSpace&, const oc::InitMessage& message) override {
        zagent::zos::putEbcdicProperty(properties, "mainframe.jobname", message.getJobname());
    }
    bool hasOutboundProcessor() override { return true; }
    // Takes ownership of the raw pointer: the event lives in the list until the test ends, and the
    // tests inspect it there by its position.
    void queueEvent(zagent::protocol::osr::outbound::BaseEvent* event, void*) override { events.emplace_back(event); }
    // A frequency of 0 stands for "no client", and found is then left untouched.
    bool getClientByAsid(const std::string&, uint16_t, ClientInfo& found) override {
        if (client.tickFrequency == 0) return false;
        found = client;
        return true;
    }
    // With true here, an uninit of the data collector does not lead to stop(); the uninit test
    // checks that no call was recorded.
    bool forwardsLogFileRequests() override { return true; }
    void stop() override { calls.push_back("stop"); }
    std::string getLogFileName() override { return "agent.log"; }
    std::string getAgentName() override { return "z"; }
    std::string getLogTimeStamp() override { return "2026-12-19 12:00:00"; }
    std::string getAgentVersion() override { return "7.2.0"; }
    // Writes the call as one line that the tests compare whole, for example
    // "registerTransformation(SQL/367,RUN,types=17 6 6 ,techs=DB2 )". The number after the slash
    // is the class name's character set, and each type and technology is followed by a blank, the
    // last one included.
    int32_t registerTransformation(const util::StringParam& className, const util::StringParam& methodName,
                                   const util::ArrayList<agent::CaptureType>* captureTypes,
                                   const std::vector<std::string>& technologyNames) override {
        std::string call = "registerTransformation(" + std::string(className.text, className.length) + "/" +
                           std::to_string(className.ccsid) + "," + std::string(methodName.text, methodName.length) +
                           ",types=";
        // A null list of capture types is allowed and gives an empty "types=".
        for (uint64_t i = 0; captureTypes != nullptr && i < captureTypes->size(); ++i) {
            call += std::to_string(captureTypes->get(i)) + " ";
        }
        call += ",techs=";
        for (const std::string& name : technologyNames) call += name + " ";
        transformations.push_back(call + ")");
        // A live agent goes through the base class and returns a real method id. Otherwise the id
        // is the length of the list after the push, so the first call after a clear answers 1,
        // never 0.
        return live ? HandlerAgent::registerTransformation(className, methodName, captureTypes, technologyNames)
                    : static_cast<int32_t>(transformations.size());
    }
    // Decides whether an enter gets a serial number. A negative method id gets none, a started
    // path hands out its next number, and a path not yet started is started here only if no frame
    // is open, with the result of the start as the serial. A path whose first method was invalid
    // therefore stays without serials until its frames are gone.
    int32_t getSerialNumber(agent::Chainlet* chainlet, zagent::context::CicsContext* context, int32_t methodId) override {
        if (methodId < 0) return -1;
        if (chainlet->isStarted()) return chainlet->nextSerialNumber();
        if (context->getMethodDepth() != 0) return -1;
        return chainlet->startRootPath(0, util::StringParam{"", 0, 367}, util::StringParam{"", 0, 367},
                                       context->getSensorId(), 0);
    }
    // Captured values are dropped here, so the tests see them only through the events and log
    // lines they cause.
    void logCapturedArgument(int32_t, const agent::CapturedArgument&, const std::string&) override {}

    struct Registration {
        int32_t id;
        std::string type;
    };
    // The tests fill this in before an init message, as host name, data collector and a third
    // pointer; the handler takes from it where the init came from.
    InitOrigin origin;
    ClientInfo client;  // none while its frequency is 0
    // Not owned: the fixture holds the space, and it is handed out as if it had just been created.
    zagent::model::AddressSpace* initSpace = nullptr;
    // Switches registerSubAgent and registerTransformation from canned answers to the real agent.
    // The chainlets come from the real agent in both modes.
    bool live = false;
    bool debugChainlet = false;
    std::vector<std::string> calls;
    std::vector<std::string> transformations;
    std::vector<Registration> registered;
    // In the order in which the handler queued them, which the tests rely on when they index the
    // list.
    std::vector<std::unique_ptr<zagent::protocol::osr::outbound::BaseEvent>> events;
    // The throttler's clock (microseconds).
    std::atomic<int64_t> now{1000000};

private:
    agent::Agent& agent_;
    zagent::model::AddressSpaceHost& host_;
    util::LogMessageThrottler throttler_;
    // Declared before ids_, which holds its address, so it is constructed earlier and destroyed
    // later.
    zagent::zos::ClientManager clients_;
    zagent::zos::SubAgentIdManager ids_;
};

using testsupport::zagent::LoggingAgent;

// The search goes on one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa". A fragment that begins a longer line is counted too, which lets the same
// text match a line with and without its folded count.
int countOf(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// An agent that is not connected: not active, events go nowhere, the log is its file.
class Message43HandlerTest : public ::testing::Test {
protected:
    // The global registration array is made before the address spaces and destroyed after them.
    // The region is told its data collector, but the collector does not yet list the region; a
    // test that needs this calls registerSubAgent itself.
    Message43HandlerTest() : agent({}, "z"), host(agent), remote(agent, host), handler(&remote) {
        zagent::model::RegistrationArray::createGlobal();
        region.reset(new zagent::model::CicsAddressSpace(&host, REGION_ASID));
        region->parseVersion("04.03.00");
        region->setCcsid(37);
        region->setSubAgentId(SUB_AGENT);
        collector.reset(new zagent::model::OsrAddressSpace(&host, COLLECTOR_ASID));
        collector->parseVersion("04.03.00");
        collector->setHostName("mvs1");
        region->setDataCollector(collector.get());
    }
    ~Message43HandlerTest() override {
        // The data collector deletes the sub-agents it unregistered.
        collector->unregisterSubAgent(region.release(), true);
        collector.reset();
        zagent::model::RegistrationArray::destroyGlobal();
    }

    // Finds the context of PATH or makes one if the region has none, so calling it changes
    // getContextCount(). memcpy avoids reading the byte array through a pointer of another type.
    // Once a handler has given the context back, the pointer must not be used again.
    zagent::context::CicsContext* context() {
        uint64_t id;
        std::memcpy(&id, PATH, sizeof id);
        return region->getContext(id, 0);
    }

    // The order of these members matters: the host, the remote and the handler refer to the
    // members before them, and destruction runs backwards, so the agent goes last.
    LoggingAgent agent;
    AgentHost host;
    TestHandlerAgent remote;
    Message43Handler handler;
    std::unique_ptr<zagent::model::CicsAddressSpace> region;
    std::unique_ptr<zagent::model::OsrAddressSpace> collector;
};

// The mask selects technologies by bit: 5 is 1 + 4 and gives MQSeries and DL/I, 2 gives DB2 and
// also the capture types 17 6 6, and 0x18 leaves only bit 8, IMSDB2. An empty class name becomes
// "SQL" in character set 367 when the mask names a technology, while with mask 0 it stays empty in
// the region's 37.
TEST_F(Message43HandlerTest, RegisterTransformationMapsTheApiTypeMask) {
    const struct {
        uint32_t mask;
        const char* expected;
    } cases[] = {
        {2, "registerTransformation(SQL/367,RUN,types=17 6 6 ,techs=DB2 )"},
        {5, "registerTransformation(SQL/367,RUN,types=,techs=MQSeries DL/I )"},
        {0, "registerTransformation(/37,RUN,types=,techs=)"},
        // Bits above 8 are ignored; a given class name stays.
        {0x18, "registerTransformation(\xD7\xD9\xD6\xC7/37,RUN,types=,techs=IMSDB2 )"},
    };
    uint32_t transformation = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // Emptying the list makes the expected call the only one, and makes the canned method id
        // start again at 1 for each case.
        remote.transformations.clear();
        const std::string className = c.mask == 0x18 ? "PROG" : "";
        // The transformation id grows with each case, from 0x101 to 0x104, so the lookup in the
        // region below checks this case's mapping and not one left by the case before.
        auto message = read<oc::RegisterTransformationMessage>(
            Body().u32(++transformation).u32(c.mask).text(className).text("RUN"), region.get(), nullptr);
        const int32_t id = handler.handleRegisterTransformationMessage(region.get(), message.get());
        ASSERT_EQ(remote.transformations.size(), 1u);
        // The table spells the method name in ASCII to stay readable; its first "RUN" is swapped
        // for the EBCDIC bytes before the comparison. The 0x18 row already has its class name in
        // EBCDIC, as escapes.
        std::string expected = c.expected;
        // The method name is EBCDIC as received.
        expected.replace(expected.find("RUN"), 3, zagent::protocol::osr::StringConv::toEbcdic("RUN"));
        EXPECT_EQ(remote.transformations[0], expected);
        EXPECT_EQ(region->findRegisteredMethod(transformation), id);
    }
    // The data collector registers nothing.
    remote.transformations.clear();
    // The mask is a valid one, so only the kind of address space can be the reason for the answer
    // 0 and the log line.
    auto message = read<oc::RegisterTransformationMessage>(Body().u32(7).u32(2).text("").text("RUN"), collector.get(),
                                                           nullptr, COLLECTOR_ASID);
    EXPECT_EQ(handler.handleRegisterTransformationMessage(collector.get(), message.get()), 0);
    EXPECT_TRUE(remote.transformations.empty());
    EXPECT_EQ(countOf(agent.lines(), "Address space is a Osr. Should not receive any events."), 1);
}

TEST_F(Message43HandlerTest, SubAgentInitWhileInactiveIsSevereOncePerHostAndAsid) {
    remote.initSpace = region.get();
    remote.origin.dataCollector = collector.get();
    const std::string refused = "could not be registered, since the instrumentor is not active";
    // The repeated host is the point: mvs1 arrives twice and gives one severe line and two fine
    // ones, and mvs2 gives one of each, since what was already warned about is remembered under
    // the host and ASID together.
    for (const char* host : {"mvs1", "mvs1", "mvs2"}) {
        remote.origin.hostName = host;
        auto message = read<oc::InitMessage>(initBody(zagent::model::AddressSpace::CICS, "CICSA"), nullptr, nullptr);
        EXPECT_EQ(handler.handleInitMessage(message.get()), nullptr);
    }
    // Both lists are empty, so the refusal comes before an address space is created or an id is
    // registered.
    EXPECT_TRUE(remote.calls.empty());
    EXPECT_TRUE(remote.registered.empty());
    // The key is the host name, a dot and the ASID in decimal.
    EXPECT_TRUE(handler.isWarned("mvs1.40"));
    EXPECT_TRUE(handler.isWarned("mvs2.40"));
    const std::string log = agent.lines();
    // Severe once per host and ASID, fine every time.
    EXPECT_EQ(countOf(log, "6|The subagent[CICSA-mvs1.40] " + refused), 1) << log;
    EXPECT_EQ(countOf(log, "2|The subagent[CICSA-mvs1.40] " + refused), 2) << log;
    EXPECT_EQ(countOf(log, "6|The subagent[CICSA-mvs2.40] " + refused), 1) << log;
    EXPECT_EQ(countOf(log, "2|The subagent[CICSA-mvs2.40] " + refused), 1) << log;
}

// Although the agent is not active, the data collector's init goes through, unlike a sub-agent's.
// It registers two ids, the collector's own with type "4" and a second one from
// getPellinSubAgentId with type "8", and the id manager keeps the two as a pair.
TEST_F(Message43HandlerTest, CollectorInitRegistersItsIdsAndSendsInitDWithMinusOne) {
    collector->setSubAgentId(0x51);
    remote.initSpace = collector.get();
    remote.origin.hostName = "mvs1";
    auto message = read<oc::InitMessage>(initBody(zagent::model::AddressSpace::DATA_COLLECTOR, "OSR"), nullptr, nullptr,
                                         COLLECTOR_ASID);
    EXPECT_EQ(handler.handleInitMessage(message.get()), collector.get());
    EXPECT_TRUE(collector->isRegistered());
    // The message was read without a space, so finding the collector in it shows that the handler
    // bound the two during the init.
    EXPECT_EQ(zagent::model::spaceOf(*message), collector.get());

    ASSERT_EQ(remote.registered.size(), 2u);
    EXPECT_EQ(remote.registered[0].id, 0x51);
    EXPECT_EQ(remote.registered[0].type, "4");
    const uint32_t pellin = collector->getPellinSubAgentId();
    EXPECT_NE(pellin, 0u);
    EXPECT_EQ(static_cast<uint32_t>(remote.registered[1].id), pellin);
    EXPECT_EQ(remote.registered[1].type, "8");
    const auto pairs = remote.getSubAgentIdManager().getPairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.front().osrId, 0x51u);
    EXPECT_EQ(pairs.front().plnAgentId, pellin);

    // Two events are queued in a fixed order, InitD and then LogInfo. For the collector the agent
    // id in InitD is -1, where a region's init carries the region's own id, as the scripted
    // transaction shows.
    ASSERT_EQ(remote.events.size(), 2u);
    auto* initD = dynamic_cast<zagent::protocol::osr::outbound::InitDEvent*>(remote.events[0].get());
    ASSERT_NE(initD, nullptr);
    EXPECT_EQ(initD->getAgentId(), -1);
    EXPECT_EQ(initD->getStaleAsid(), 99);
    EXPECT_NE(dynamic_cast<zagent::protocol::osr::outbound::LogInfoEvent*>(remote.events[1].get()), nullptr);
}

TEST(Message43HandlerTimes, CpuTimeBecomesNanosecondsWithoutOverflow) {
    // The reference result: the top bit is cleared, and the product is taken in 128 bits before
    // the shift by 12, which divides by 4096. In 64 bits the largest case times 1000 would
    // overflow.
    const auto exact = [](uint64_t stck) {
        return static_cast<int64_t>((static_cast<unsigned __int128>(stck & 0x7FFFFFFFFFFFFFFFULL) * 1000) >> 12);
    };
    // No case may come out as 0 in the reference, because cpuNanos answers 1 there. The last one
    // has only the top bit and 0x1000 set, so it must give 1000, the same as 4096.
    const uint64_t cases[] = {4096, 4096ULL * 1000000, 0x0123456789ABCDEFULL, 0x7FFFFFFFFFFFFFFFULL,
                              0xFFFFFFFFFFFFFFFFULL, 0x8000000000001000ULL};
    for (const uint64_t stck : cases) EXPECT_EQ(Message43Handler::cpuNanos(stck), exact(stck)) << std::hex << stck;
    EXPECT_EQ(Message43Handler::cpuNanos(4096), 1000);
    // Zero (also after the top bit is cleared) becomes 1, as for tick counts.
    EXPECT_EQ(Message43Handler::cpuNanos(0), 1);
    EXPECT_EQ(Message43Handler::cpuNanos(0x8000000000000000ULL), 1);
    // Tick counts get the same treatment without the scaling: the top bit goes, 0x123 stays as it
    // is, and a zero becomes 1.
    EXPECT_EQ(Message43Handler::clientTicks(0x8000000000000000ULL), 1);
    EXPECT_EQ(Message43Handler::clientTicks(0x8000000000000123ULL), 0x123);
}

TEST_F(Message43HandlerTest, UnknownTransformationPushesAnInvalidFrameWithOneThrottledWarning) {
    remote.debugChainlet = true;
    // Two paths enter the same unknown transformation: each pushes a frame of method -1, the
    // warning is written once.
    zagent::context::CicsContext* paths[2];
    // Each round uses its own context, so both enters start at depth 0 and push a frame, while the
    // log line, which prints the id in hexadecimal, is shared and folded.
    for (uint64_t i = 0; i < 2; ++i) {
        paths[i] = region->getContext(0x100 + i, 0);
        ASSERT_NE(paths[i], nullptr);
        auto enter = read<oc::EnterMessage>(enterBody(0x777, 1000), region.get(), paths[i]);
        EXPECT_EQ(handler.handleEnterMessage(region.get(), paths[i], enter.get()), -1);
        ASSERT_EQ(paths[i]->getMethodDepth(), 1u);
        EXPECT_EQ(paths[i]->getMethodEntry(0)->methodId, -1);
        EXPECT_EQ(paths[i]->getMethodEntry(0)->serial, -1);
    }
    std::string log = agent.lines();
    EXPECT_EQ(countOf(log, "5|Could not locate the iNXI method id from the subagent method id[777]"), 1) << log;

    // An enter while a frame is open on a path that never started answers -1 and pushes nothing.
    auto again = read<oc::EnterMessage>(enterBody(0x777, 1001), region.get(), paths[0]);
    EXPECT_EQ(handler.handleEnterMessage(region.get(), paths[0], again.get()), -1);
    EXPECT_EQ(paths[0]->getMethodDepth(), 1u);

    // The exit pops the frame, says why nothing is sent, and the empty context ends.
    ASSERT_EQ(region->getContextCount(), 2u);
    auto exit = read<oc::ExitMessage>(Body().u64(2000).u64(4096), region.get(), paths[0]);
    handler.handleExitMessage(region.get(), paths[0], exit.get());
    log = agent.lines();
    EXPECT_EQ(countOf(log, "does not have a valid method_id: method_id=-1"), 1) << log;
    EXPECT_EQ(region->getContextCount(), 1u);
}

// Null contexts reach each path operation: an enter answers -1, a capture and an exit only log,
// and none of them creates a context on the way, as the final count of 0 shows.
TEST_F(Message43HandlerTest, PathMessagesWithoutContextOrForTheCollectorAreDropped) {
    auto enter = read<oc::EnterMessage>(enterBody(1, 1), region.get(), nullptr);
    EXPECT_EQ(handler.handleEnterMessage(region.get(), nullptr, enter.get()), -1);
    auto capture = read<oc::CaptureMessage>(Body().u8(6).u32(5), region.get(), nullptr);
    handler.handleCaptureMessage(region.get(), nullptr, capture.get());
    auto exit = read<oc::ExitMessage>(Body().u64(1).u64(1), region.get(), nullptr);
    handler.handleExitMessage(region.get(), nullptr, exit.get());
    auto atCollector = read<oc::EnterMessage>(enterBody(1, 1), collector.get(), nullptr, COLLECTOR_ASID);
    EXPECT_EQ(handler.handleEnterMessage(collector.get(), nullptr, atCollector.get()), -1);
    // Used without reading a body, because in this version the handler does nothing with the
    // message but report it as unsupported.
    oc::StartPathMessage start;
    handler.handleStartPathMessage(region.get(), nullptr, &start);
    oc::EndPathMessage end;
    handler.handleEndPathMessage(region.get(), nullptr, &end);

    const std::string log = agent.lines();
    EXPECT_EQ(countOf(log, "No valid context while handling an enter message["), 1) << log;
    EXPECT_EQ(countOf(log, "No valid context while handling a capture message["), 1) << log;
    EXPECT_EQ(countOf(log, "No valid context while handling an exit message["), 1) << log;
    EXPECT_EQ(countOf(log, "Address space is a Osr. Should not receive any events."), 1) << log;
    EXPECT_EQ(countOf(log, "StartPathMessage is not supported in version 4.3 of the USS Agent protocol."), 1);
    EXPECT_EQ(countOf(log, "EndPathMessage is not supported in version 4.3 of the USS Agent protocol."), 1);
    EXPECT_EQ(region->getContextCount(), 0u);
}

// A 04.03 path ends with the exit of its last method; the End Path a region may send after it
// finds a context made for itself, which it gives back, while a context with an open method stays
// for the exit that closes it.
TEST_F(Message43HandlerTest, EndPathGivesBackAContextWithoutAnOpenMethod) {
    // The first case must leave no context behind, so that the second gets a fresh one for the
    // same path id and its count of 1 is its own.
    const struct {
        const char* name;
        bool openMethod;
        size_t contextsAfterEndPath;
    } cases[] = {{"after the last exit", false, 0}, {"with a method open", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zagent::context::CicsContext* path = context();
        ASSERT_NE(path, nullptr);
        // The transformation is not registered, so the enter pushes an invalid frame; even such a
        // frame counts as an open method and keeps the context alive through the End Path.
        if (c.openMethod) {
            auto enter = read<oc::EnterMessage>(enterBody(0x777, 1000), region.get(), path);
            handler.handleEnterMessage(region.get(), path, enter.get());
            ASSERT_EQ(path->getMethodDepth(), 1u);
        }
        auto end = read<oc::EndPathMessage>(Body(), region.get(), path);
        handler.handleEndPathMessage(region.get(), path, end.get());
        EXPECT_EQ(region->getContextCount(), c.contextsAfterEndPath);
        if (c.openMethod) {
            // Closing the last frame is what gives the context back here, since the End Path
            // before it left the context alone.
            auto exit = read<oc::ExitMessage>(Body().u64(2000).u64(4096), region.get(), path);
            handler.handleExitMessage(region.get(), path, exit.get());
            EXPECT_EQ(region->getContextCount(), 0u);
        }
    }
    // Folded: both End Paths came within one window.
    EXPECT_EQ(countOf(agent.lines(), "EndPathMessage is not supported in version 4.3 of the USS Agent protocol."), 1);
}

// Every 04.03 transaction may send a Start and an End Path: a flood of them gives one line a
// window, and the next line says how many were folded.
TEST_F(Message43HandlerTest, UnsupportedPathMessagesFoldIntoOneLineAndItsCount) {
    // Each text has its own window and count: 500 start messages do not use up the one line of the
    // end messages.
    const struct {
        const char* text;
        std::function<void()> handle;
    } cases[] = {
        {"StartPathMessage is not supported in version 4.3 of the USS Agent protocol.",
         [this] {
             oc::StartPathMessage start;
             handler.handleStartPathMessage(region.get(), nullptr, &start);
         }},
        {"EndPathMessage is not supported in version 4.3 of the USS Agent protocol.",
         [this] {
             oc::EndPathMessage end;
             handler.handleEndPathMessage(region.get(), nullptr, &end);
         }},
    };
    constexpr int FLOOD = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (int i = 0; i < FLOOD; ++i) c.handle();
        EXPECT_EQ(countOf(agent.lines(), c.text), 1);
    }
    // One step beyond the interval opens a new window. The clock stands still otherwise, so the
    // flood above cannot cross a window's edge.
    remote.now.fetch_add(util::LogMessageThrottler::DEFAULT_INTERVAL + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.handle();
        const std::string log = agent.lines();
        EXPECT_EQ(countOf(log, c.text), 2) << log;
        // Of the 500 messages the first was written and 499 were folded, and the message after the
        // window reports those 499 without counting itself.
        const std::string folded = " (" + std::to_string(FLOOD - 1) + " more times since the last line)";
        EXPECT_EQ(countOf(log, c.text + folded), 1) << log;
    }
}

TEST_F(Message43HandlerTest, LinkIdsForTheFilter) {
    // A text tag of a trace tag, converted from EBCDIC when it starts with "F".
    const std::string text = "FW1;5;7;8;9;10;11;0";
    // The binary form of the tag is the expected data for both text cases, so the ASCII and the
    // EBCDIC spelling must end in the same bytes.
    uint8_t binary[agent::TraceTag::BINARY_SIZE];
    ASSERT_EQ(agent::TraceTag::parseTagString(text.c_str(), binary, sizeof binary), agent::TraceTag::BINARY_SIZE);
    // Custom tags keep their bytes as received, even when the text flag is set too. A text tag is
    // parsed into the fixed binary form and counts as a standard tag. A malformed or absent tag
    // still gives a link, but an empty one with length 0.
    const struct {
        const char* name;
        uint8_t flags;
        std::string tag;
        int32_t length;
        bool standard;
    } cases[] = {
        {"custom", oc::TagData::CUSTOM_TAG, std::string("\x01\x02\xFE", 3), 3, false},
        {"custom text", oc::TagData::CUSTOM_TAG | oc::TagData::STRING_TAG, "ABC", 3, false},
        {"text tag", oc::TagData::STRING_TAG, text, agent::TraceTag::BINARY_SIZE, true},
        {"EBCDIC text tag", oc::TagData::STRING_TAG, zagent::protocol::osr::StringConv::toEbcdic(text), agent::TraceTag::BINARY_SIZE, true},
        {"malformed text tag", oc::TagData::STRING_TAG, "FW-not-a-tag", 0, false},
        {"no tag", 0, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = read<oc::InsertLinkMessage>(
            Body().u64(1).u8(3).u8(c.flags).u16(static_cast<uint16_t>(c.tag.size())).raw(c.tag), region.get(), nullptr);
        const std::unique_ptr<agent::LinkId> link =
            handler.buildLinkId(region.get(), message.get(), nullptr, &message->getTag());
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->getLength(), c.length);
        EXPECT_EQ(link->isTag(), c.standard);
        // The empty link is tested first because its data is null and must not reach the
        // comparisons below.
        if (c.length == 0) {
            EXPECT_EQ(link->getData(), nullptr);
        } else if (c.standard) {
            EXPECT_EQ(std::memcmp(link->getData(), binary, sizeof binary), 0);
        } else {
            // Three bytes are compared because both custom tags are three bytes long; the data
            // carries no terminating null to rely on.
            EXPECT_EQ(std::string(static_cast<const char*>(link->getData()), 3), c.tag.substr(0, 3));
        }
    }
    std::string log = agent.lines();
    // Counted before the insert-link messages below, which bring a malformed tag of their own.
    EXPECT_EQ(countOf(log, "6|No tag was specified. Message="), 1) << log;
    EXPECT_EQ(countOf(log, "6|nxi: invalid tag received"), 1) << log;

    // The malformed tag on an insert link drops the link without raising: the kind's line, a
    // flood of it as one line.
    zagent::context::CicsContext* path = context();
    // The same message is handled three times at one clock value, so the failures after the first
    // are folded into its line.
    auto insert = read<oc::InsertLinkMessage>(Body().u64(1).u8(3).u8(oc::TagData::STRING_TAG).u16(4).raw("FW-x"),
                                              region.get(), path);
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(handler.handleInsertLinkMessage(region.get(), path, insert.get()));
    log = agent.lines();
    EXPECT_EQ(countOf(log, "6|Exception while handling an Insert Linked Path message["), 1) << log;
    EXPECT_EQ(countOf(log, "The standard tag is malformed."), 1) << log;
}

// A failing operation called guarded, as the event processor calls it: the call answers the
// operation's default and the handler logs the kind's line, a flood of the same failure as that
// one line.
TEST_F(Message43HandlerTest, AGuardedCallReportsAFailingOperationOnce) {
    // Inherits the constructors and replaces one operation by one that throws, so the exception
    // comes from inside the handler's own virtual call.
    class Failing : public Message43Handler {
    public:
        using Message43Handler::Message43Handler;
        int32_t handleEnterMessage(zagent::model::AddressSpace*, zagent::context::CicsContext*,
                                   oc::EnterMessage*) override {
            throw std::runtime_error("no frame");
        }
    };
    Failing failing(&remote);
    auto enter = read<oc::EnterMessage>(enterBody(0x777, 1000), region.get(), context());
    // guarded catches the exception and answers -1, the default of an enter, and the message it is
    // given is the one named in the log line. The null space and context show that the report does
    // not need them.
    const auto call = [&] {
        return zagent::handler::guarded(failing, nullptr, nullptr, *enter,
                                        [&] { return failing.handleEnterMessage(nullptr, nullptr, enter.get()); });
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(), -1);
    std::string log = agent.lines();
    EXPECT_EQ(countOf(log, "6|Exception while handling an enter message["), 1) << log;
    EXPECT_EQ(countOf(log, "]: no frame"), 1) << log;
    // After the window the next failure's line says how many it folded.
    remote.now.fetch_add(util::LogMessageThrottler::DEFAULT_INTERVAL + 1);
    // Three failures came before, one written and two folded, so this fourth one is written with
    // "2 more times".
    EXPECT_EQ(call(), -1);
    log = agent.lines();
    EXPECT_EQ(countOf(log, "]: no frame"), 2) << log;
    EXPECT_EQ(countOf(log, "]: no frame (2 more times since the last line)"), 1) << log;
}

// An attachment the agent has no attachment message for.
class UnknownAttachment : public oc::AttachmentMessage {
public:
    const char* getNodeName() const override { return "Unknown"; }
    uint32_t getAttachmentId() const override { return 5; }
    uint16_t getAttachmentType() const override { return 0; }
    agent::Attachment* toNativeAttachment(oc::pool::AbstractOSRAttachmentPool&) const override { return nullptr; }
};

TEST_F(Message43HandlerTest, AttachmentKindsJdbcIgnoredUnknownRefused) {
    zagent::context::CicsContext* path = context();
    ASSERT_NE(path, nullptr);
    oc::JDBCNodeOSRAttachment jdbc;
    UnknownAttachment unknown;
    oc::SqlNodeOSRAttachment sql;
    // The good attachment comes last, so the test also shows that the ignored and the refused one
    // before it do not stop the path from taking another. One attachment in the end and one error
    // line mean that the JDBC node was skipped without a complaint.
    for (oc::AttachmentMessage* attachment : std::initializer_list<oc::AttachmentMessage*>{&jdbc, &unknown, &sql}) {
        attachment->setHeader(12, REGION_ASID, PATH);
        zagent::model::setSpaceOf(*attachment, region.get());
        zagent::model::setContextOf(*attachment, region.get(), path);
        handler.handleAttachmentMessage(region.get(), path, attachment);
    }
    ASSERT_NE(path->getAttachments(), nullptr);
    EXPECT_EQ(path->getAttachments()->size(), 1u);
    EXPECT_EQ(countOf(agent.lines(), "6|Invalid attachment id. Message: "), 1) << agent.lines();
}

// A 04.03 messaging attachment of the path with the EBCDIC queue name.
std::unique_ptr<oc::MessagingNodeOSRAttachment> messagingOf(const std::string& queue,
                                                            zagent::model::AddressSpace* space,
                                                            zagent::context::CicsContext* context) {
    // The queue field is 48 bytes wide and already EBCDIC, so it is filled with 0x40, the EBCDIC
    // blank. The queue name must not be longer than that, because 48 - size() is unsigned and
    // would wrap round. The caller owns the result.
    auto messaging = std::make_unique<oc::MessagingNodeOSRAttachment>();
    std::string bytes = Body().u32(120).u8(1).u8(2).raw(queue + std::string(48 - queue.size(), '\x40'))
                            .raw(zagent::protocol::osr::StringConv::toEbcdic("QM1 ")).u16(37).text("hello").bytes;
    agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
    messaging->read(buffer);
    messaging->setHeader(12, REGION_ASID, PATH);
    zagent::model::setSpaceOf(*messaging, space);
    zagent::model::setContextOf(*messaging, space, context);
    return messaging;
}

// EBCDIC "PAY", the no-break space 0x41 (Latin-1 0xA0, which does not convert to ASCII), "Q".
const std::string UNCONVERTIBLE_QUEUE =
    zagent::protocol::osr::StringConv::toEbcdic("PAY") + "\x41" + zagent::protocol::osr::StringConv::toEbcdic("Q");

// A messaging attachment reaches the collector with its queue and queue manager names in ASCII;
// a queue name that does not convert is sent with the high bits cleared, warned about, and marks
// the method to exit by exception.
TEST_F(Message43HandlerTest, MessagingAttachmentNamesAreConverted) {
    // In the second name the byte 0x41 becomes 0xA0, which is not ASCII; with its high bit cleared
    // it is 0x20, a blank, so "PAY Q" is sent.
    const struct {
        const char* name;
        std::string queue;  // EBCDIC
        const char* sent;
        bool failed;
    } cases[] = {
        {"plain", zagent::protocol::osr::StringConv::toEbcdic("PAY.REQUEST"), "PAY.REQUEST", false},
        {"not convertible", UNCONVERTIBLE_QUEUE, "PAY Q", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent.forget();
        // Each case has its own path, so the count of one attachment below is not disturbed by the
        // case before.
        zagent::context::CicsContext* path = region->getContext(c.failed ? 0x201 : 0x200, 0);
        ASSERT_NE(path, nullptr);
        // A frame is pushed by hand, without an enter message, because a failed conversion is
        // marked on the current method entry and there has to be one.
        path->pushMethod(path->takeMethodEntry());
        // The message is a temporary that dies at the end of this statement. What the path keeps,
        // and what is checked below, is the agent's own attachment made from it.
        handler.handleAttachmentMessage(region.get(), path, messagingOf(c.queue, region.get(), path).get());
        ASSERT_NE(path->getAttachments(), nullptr);
        ASSERT_EQ(path->getAttachments()->size(), 1u);
        const auto* sent = dynamic_cast<const agent::MessagingNodeExitAttachment*>(path->getAttachments()->get(0));
        ASSERT_NE(sent, nullptr);
        EXPECT_STREQ(sent->getText(0).c_str(), c.sent);
        EXPECT_STREQ(sent->getText(1).c_str(), "QM1");
        // This field is the mark that makes a later normal exit end by exception; the live test
        // with the same queue name follows it to the event.
        EXPECT_EQ(path->getCurrentMethodEntry()->hasAttachment, c.failed);
        EXPECT_EQ(countOf(agent.lines(), " Message queue name conversion failed."), c.failed ? 1 : 0) << agent.lines();
    }
}

// The ping is dropped only when two things meet, a client with the low frequency and a tick that
// begins with 0x4E. Either one alone lets it through, and so does a missing client, which is
// warned about.
TEST_F(Message43HandlerTest, RemoteTimeOfAPlaybackIsIgnoredOnlyForAMainframeTick) {
    const struct {
        int64_t frequency;  // 0: no client
        uint64_t tick;
        bool pings;
    } cases[] = {
        {4096000000LL, 0x4E00000000000010ULL, true},
        {1000000, 0x4E00000000000020ULL, false},
        {1000000, 0x0000000000000030ULL, true},
        {0, 0x4E00000000000040ULL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick);
        remote.client.tickFrequency = c.frequency;
        // Cleared in each round, so a dropped ping shows as 0 and not as the tick of the round
        // before. The ticks differ for the same reason.
        host.pellinPingTime = 0;
        auto message = read<oc::RemoteTimeProviderMessage>(Body().u64(c.tick), collector.get(), nullptr, COLLECTOR_ASID);
        handler.handleRemoteTimeProviderMessage(message.get());
        EXPECT_EQ(host.pellinPingTime, c.pings ? static_cast<int64_t>(c.tick) : 0);
    }
    EXPECT_EQ(countOf(agent.lines(), "5|Failed to locate client for address space: "), 1) << agent.lines();
}

TEST_F(Message43HandlerTest, UninitOfASubAgentUnregistersItFromItsCollector) {
    // The registration and the id are set up directly, since an init message would be refused
    // while the agent is not active.
    ASSERT_TRUE(collector->registerSubAgent(region.get()));
    remote.getSubAgentIdManager().addId(static_cast<int32_t>(SUB_AGENT));
    auto message = read<oc::UnInitMessage>(Body(), region.get(), nullptr);
    handler.handleUnInitMessage(region.get(), message.get());
    // The region is still alive after it was unregistered, so the handler does not delete it; the
    // fixture's destructor does that through the collector.
    EXPECT_TRUE(region->isUnInitReceived());
    EXPECT_EQ(collector->getSubAgentAddressSpace(REGION_ASID), nullptr);
    EXPECT_TRUE(remote.getSubAgentIdManager().getIds().empty());
    ASSERT_EQ(remote.events.size(), 1u);
    EXPECT_NE(dynamic_cast<zagent::protocol::osr::outbound::UnInitEvent*>(remote.events[0].get()), nullptr);

    // The collector's own uninit stops nothing while the agent forwards log-file requests.
    auto own = read<oc::UnInitMessage>(Body(), collector.get(), nullptr, COLLECTOR_ASID);
    handler.handleUnInitMessage(collector.get(), own.get());
    EXPECT_TRUE(remote.calls.empty());
    EXPECT_EQ(countOf(agent.lines(), "2|Osr UNINIT for TolvarAgent."), 1);
}

// The agent on the stand-in: the scripted transaction arrives as events of the sub-agent.
class Message43HandlerLiveTest : public ::testing::Test {
protected:
    Message43HandlerLiveTest()
        : agent({{"collector", "127.0.0.1:" + std::to_string(standIn.port())}}, "z"),
          host(agent),
          remote(agent, host),
          handler(&remote) {
        zagent::model::RegistrationArray::createGlobal();
        // From here on registrations go to the real agent, so the method ids are its own. Set in
        // the constructor, before the first message.
        remote.live = true;
        region.reset(new zagent::model::CicsAddressSpace(&host, REGION_ASID));
        region->parseVersion("04.03.00");
        region->setCcsid(37);
        region->setSubAgentId(SUB_AGENT);
        collector.reset(new zagent::model::OsrAddressSpace(&host, COLLECTOR_ASID));
        collector->setHostName("mvs1");
    }
    ~Message43HandlerLiveTest() override {
        // The data collector deletes the sub-agents it unregistered.
        collector->unregisterSubAgent(region.release(), true);
        collector.reset();
        zagent::model::RegistrationArray::destroyGlobal();
    }

    std::vector<std::string> eventsOf(const char* name) const {
        std::vector<std::string> found;
        for (const std::string& line : standIn.frames("event", name)) {
            if (CollectorStandIn::field(line, "subAgentId") == std::to_string(static_cast<int32_t>(SUB_AGENT))) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Must stay the first member: the agent's configuration in the constructor reads its port, and
    // on destruction the agent goes before the collector it talks to.
    CollectorStandIn standIn;
    ClassicTestAgent agent;
    AgentHost host;
    TestHandlerAgent remote;
    Message43Handler handler;
    std::unique_ptr<zagent::model::CicsAddressSpace> region;
    std::unique_ptr<zagent::model::OsrAddressSpace> collector;
};

TEST_F(Message43HandlerLiveTest, ScriptedTransactionReachesTheCollector) {
    ASSERT_TRUE(standIn.ready());
    // The wait is needed because a sub-agent's init is refused as long as the agent is not active,
    // and connecting goes on in the background after start().
    ASSERT_TRUE(agent.start() && testsupport::waitUntil(10, [this] { return agent.canSendEvents(); }))
        << agent.logText();

    // Init of the region, arriving through its data collector.
    remote.initSpace = region.get();
    remote.origin = {"mvs1", collector.get(), nullptr};
    auto init = read<oc::InitMessage>(initBody(zagent::model::AddressSpace::CICS, "CICSA"), nullptr, nullptr);
    ASSERT_EQ(handler.handleInitMessage(init.get()), region.get());
    EXPECT_TRUE(region->isRegistered());
    EXPECT_EQ(collector->getSubAgentAddressSpace(REGION_ASID), region.get());
    ASSERT_EQ(remote.events.size(), 1u);
    // The cast is to a reference, so an event of another type throws std::bad_cast and fails the
    // test instead of giving a null to dereference.
    EXPECT_EQ(dynamic_cast<zagent::protocol::osr::outbound::InitDEvent&>(*remote.events[0]).getAgentId(), static_cast<int32_t>(SUB_AGENT));

    auto registration =
        read<oc::RegisterTransformationMessage>(Body().u32(0x101).u32(0).text("PAYMENT").text("RUN"), region.get(), nullptr);
    const int32_t methodId = handler.handleRegisterTransformationMessage(region.get(), registration.get());
    ASSERT_GT(methodId, 0) << agent.logText();

    zagent::context::CicsContext* path;
    {
        uint64_t id;
        std::memcpy(&id, PATH, sizeof id);
        path = region->getContext(id, 0);
    }
    ASSERT_NE(path, nullptr);
    auto enter = read<oc::EnterMessage>(enterBody(0x101, 5000), region.get(), path);
    // Kept to be compared with the serialNo the collector records. This first enter also starts
    // the root path, because the chainlet is not started and no frame is open yet.
    const int32_t serial = handler.handleEnterMessage(region.get(), path, enter.get());
    ASSERT_GE(serial, 1) << agent.logText();
    ASSERT_NE(path->getPath(), nullptr);
    EXPECT_TRUE(path->getPath()->isStarted());

    auto capture = read<oc::CaptureMessage>(Body().u8(6).u32(42), region.get(), path);
    handler.handleCaptureMessage(region.get(), path, capture.get());
    oc::SqlNodeOSRAttachment sqlAttachment;
    {
        // Read by hand rather than with read(), since this attachment lives on the stack; the
        // handler only borrows it.
        std::string bytes = Body().u32(0).text("SELECT 1").bytes;
        agent::communication::OverlayByteBuffer buffer(static_cast<uint32_t>(bytes.size()), &bytes[0]);
        sqlAttachment.read(buffer);
        sqlAttachment.setHeader(40, REGION_ASID, PATH);
        zagent::model::setSpaceOf(sqlAttachment, region.get());
        zagent::model::setContextOf(sqlAttachment, region.get(), path);
    }
    handler.handleAttachmentMessage(region.get(), path, &sqlAttachment);
    // A second value: the exit takes the first and warns once.
    auto second = read<oc::CaptureMessage>(Body().u8(6).u32(43), region.get(), path);
    handler.handleCaptureMessage(region.get(), path, second.get());
    // The CPU time 4096 * 9 arrives at the collector as 9000. This exit closes the only method, so
    // the path ends and its context is given back; path must not be used after it.
    auto exit = read<oc::ExitMessage>(Body().u64(6000).u64(4096 * 9), region.get(), path);
    handler.handleExitMessage(region.get(), path, exit.get());
    EXPECT_EQ(region->getContextCount(), 0u);

    // The end of the path is the last event of the transaction, so the checks of the earlier
    // events wait for it.
    ASSERT_TRUE(standIn.waitFor(10, [this](const CollectorStandIn&) { return !eventsOf("EndPath").empty(); }))
        << standIn.record();
    // Exactly one line is required, so a duplicate event fails as surely as a missing one.
    const auto has = [](const std::vector<std::string>& lines, const std::string& fragment) {
        return lines.size() == 1 && lines[0].find(fragment) != std::string::npos;
    };
    // The sub-agent with its properties, the root path named by the region's path, the method
    // with the converted times, its return value (the first captured one) and the SQL attachment.
    EXPECT_TRUE(has(eventsOf("RegisterSubAgent"), "[\"mainframe.jobname\", \"CICSA   \"]")) << standIn.record();
    EXPECT_TRUE(has(eventsOf("StartRootPath"), "\"text\": {\"tag\": 367, \"text\": \"1122334455667788\"}"))
        << standIn.record();
    // Both figures are 5000 by coincidence: the tick count is the message's own, and the CPU time
    // is converted from 4096 * 5.
    EXPECT_TRUE(has(eventsOf("MethodEntry"), "\"methodId\": " + std::to_string(methodId) + ", \"serialNo\": " +
                                                 std::to_string(serial) + ", \"tickCount\": 5000, \"cpuTime\": 5000"))
        << standIn.record();
    const std::vector<std::string> exits = eventsOf("MethodExit");
    EXPECT_TRUE(has(exits, "\"cpuTime\": 9000, \"result\": {\"type\": 6, \"value\": 42}")) << standIn.record();
    EXPECT_TRUE(has(exits, "\"attachmentKinds\": [12]")) << standIn.record();
    const std::string log = agent.logText();
    // The value 43 is the one given up: the result above is 42, and the extra one leaves only this
    // warning.
    EXPECT_EQ(countOf(log, "More than one exit capture argument was cached"), 1) << log;
}

// A program that makes DB2 calls under two methods in turn: each method's normal exit sends the
// calls made inside it as one aggregate, and the second method's calls are rolled up too.
TEST_F(Message43HandlerLiveTest, ANormalExitFlushesItsAggregatesAndRollupGoesOn) {
    ASSERT_TRUE(standIn.ready());
    ASSERT_TRUE(agent.start() && testsupport::waitUntil(10, [this] { return agent.canSendEvents(); }))
        << agent.logText();
    // The sub-agent is registered with the agent directly, without an init message and so without
    // properties; that is enough for its events to be sent.
    agent.registerSubAgent(static_cast<int32_t>(SUB_AGENT), nullptr, 0);
    constexpr uint32_t PROGRAM = 0x301;
    constexpr uint32_t FETCH = 0xC4000004;
    for (const uint32_t transformation : {PROGRAM, FETCH}) {
        auto registration = read<oc::RegisterTransformationMessage>(
            Body().u32(transformation).u32(0).text("PAYMENT").text("RUN"), region.get(), nullptr);
        ASSERT_GT(handler.handleRegisterTransformationMessage(region.get(), registration.get()), 0) << agent.logText();
    }
    uint64_t id;
    std::memcpy(&id, PATH, sizeof id);
    zagent::context::CicsContext* path = region->getContext(id, 0);
    ASSERT_NE(path, nullptr);
    // Rollup is switched on by hand for this context, and it must survive each flush, which is
    // checked after both methods.
    path->setDb2Rollup(true);
    uint64_t tick = 10000;
    auto enter = [&](uint32_t transformation) {
        // The clock moves on by 100 with each enter and each exit, so a call that is entered and
        // left at once lasts exactly 100 ticks.
        auto message = read<oc::EnterMessage>(enterBody(transformation, tick += 100), region.get(), path);
        return handler.handleEnterMessage(region.get(), path, message.get());
    };
    auto exit = [&] {
        auto message = read<oc::ExitMessage>(Body().u64(tick += 100).u64(4096 * 9), region.get(), path);
        handler.handleExitMessage(region.get(), path, message.get());
    };
    // An outer method stays open through the loop, so the path does not end when the first inner
    // method exits.
    ASSERT_GE(enter(PROGRAM), 1) << agent.logText();
    for (int method = 0; method < 2; ++method) {
        SCOPED_TRACE(method);
        ASSERT_GE(enter(PROGRAM), 1) << agent.logText();
        for (int call = 0; call < 2; ++call) {
            // A rolled-up call gets no serial, hence -1, but it still needs its exit. Afterwards
            // the depth is back at 2, the outer and the inner method.
            EXPECT_EQ(enter(FETCH), -1);
            exit();
        }
        EXPECT_EQ(path->getMethodDepth(), 2u);
        // Leaves the inner method. Its two calls go out now as one aggregate, so the number of
        // aggregates grows by one per method.
        exit();
        EXPECT_TRUE(path->isDb2Rollup());
        EXPECT_EQ(host.callsStartingWith("aggregate(").size(), static_cast<size_t>(method + 1)) << agent.logText();
    }
    exit();
    // Each holds its method's two calls of 100 ticks and 4 ms of CPU time.
    for (const std::string& aggregate : host.callsStartingWith("aggregate(")) {
        // The ticks are two calls of 100, in total 200. The CPU time of a call is 9000 - 5000 =
        // 4000 ns, in total 8000. The loop cannot pass on an empty list, because the number of
        // aggregates was checked above.
        EXPECT_NE(aggregate.find(",[2 200 100 100],[2 8000 4000 4000],"), std::string::npos) << aggregate;
    }
}

// A method whose messaging attachment's queue name did not convert exits by exception, the sent
// queue name its message.
TEST_F(Message43HandlerLiveTest, AnUnconvertibleQueueNameEndsItsMethodByException) {
    ASSERT_TRUE(standIn.ready());
    ASSERT_TRUE(agent.start() && testsupport::waitUntil(10, [this] { return agent.canSendEvents(); }))
        << agent.logText();
    agent.registerSubAgent(static_cast<int32_t>(SUB_AGENT), nullptr, 0);
    auto registration =
        read<oc::RegisterTransformationMessage>(Body().u32(0x401).u32(0).text("PAYMENT").text("PUT"), region.get(), nullptr);
    ASSERT_GT(handler.handleRegisterTransformationMessage(region.get(), registration.get()), 0) << agent.logText();
    uint64_t id;
    std::memcpy(&id, PATH, sizeof id);
    zagent::context::CicsContext* path = region->getContext(id, 0);
    ASSERT_NE(path, nullptr);
    auto enter = read<oc::EnterMessage>(enterBody(0x401, 9000), region.get(), path);
    ASSERT_GE(handler.handleEnterMessage(region.get(), path, enter.get()), 1) << agent.logText();
    // The attachment arrives while the method is open, so the failed conversion marks that
    // method's entry.
    handler.handleAttachmentMessage(region.get(), path, messagingOf(UNCONVERTIBLE_QUEUE, region.get(), path).get());
    // An ordinary exit message: only the mark on the entry turns it into a MethodException, and no
    // MethodExit is sent beside it.
    auto exit = read<oc::ExitMessage>(Body().u64(9100).u64(4096 * 9), region.get(), path);
    handler.handleExitMessage(region.get(), path, exit.get());
    ASSERT_TRUE(standIn.waitFor(10, [this](const CollectorStandIn&) { return !eventsOf("MethodException").empty(); }))
        << standIn.record();
    const std::vector<std::string> exceptions = eventsOf("MethodException");
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_NE(exceptions[0].find("\"result\": {\"type\": 17, \"tag\": 367, \"text\": \"PAY Q\"}"), std::string::npos)
        << exceptions[0];
    EXPECT_TRUE(eventsOf("MethodExit").empty());
}

// A path started from a custom tag, a link it inserts and an exit by exception whose message is
// the captured text; a path linked from another collector's tag starts as a root path.
TEST_F(Message43HandlerLiveTest, StatisticsAddUpInTheAgentsCountersOfTheSpace) {
    ASSERT_TRUE(standIn.ready());
    ASSERT_TRUE(agent.start() && testsupport::waitUntil(10, [this] { return agent.canSendEvents(); }))
        << agent.logText();
    remote.initSpace = region.get();
    remote.origin = {"mvs1", collector.get(), nullptr};
    auto init = read<oc::InitMessage>(initBody(zagent::model::AddressSpace::CICS, "CICSA"), nullptr, nullptr);
    ASSERT_EQ(handler.handleInitMessage(init.get()), region.get());

    // Entries: id, count, minimum, maximum, sum.
    auto statistics = [](std::initializer_list<std::array<uint64_t, 5>> entries) {
        Body body;
        body.u16(static_cast<uint16_t>(entries.size()));
        for (const auto& e : entries) body.u16(static_cast<uint16_t>(e[0])).u64(e[1]).u64(e[2]).u64(e[3]).u64(e[4]);
        return body;
    };
    for (int round = 0; round < 2; ++round) {
        auto message = read<oc::StatisticsMessage>(statistics({{5, 3, 10, 40, 70}, {0, 2, 7, 900, 20}}), region.get(),
                                                   nullptr);
        handler.handleStatisticsMessage(region.get(), message.get());
    }
    auto message = read<oc::StatisticsMessage>(statistics({{5, 1, 2, 99, 2}, {6, 0, 1, 1, 1}}), region.get(), nullptr);
    handler.handleStatisticsMessage(region.get(), message.get());

    const util::Counter* five = agent.getCounter(SUB_AGENT, 5);
    ASSERT_NE(five, nullptr);
    // The counter adds up over three messages: the count is 3 + 3 + 1 = 7, the total 70 + 70 + 2 =
    // 142, the minimum falls from 10 to 2 and the maximum rises from 40 to 99.
    EXPECT_EQ(five->getCount(), 7u);
    EXPECT_EQ(five->getTotal(), 142);
    EXPECT_EQ(five->getMinimum(), 2);
    EXPECT_EQ(five->getMaximum(), 99);
    // Counter 0's maximum is the default one, not what the entry says.
    const util::Counter* zero = agent.getCounter(SUB_AGENT, 0);
    ASSERT_NE(zero, nullptr);
    // Two samples in each of two rounds make 4. The 900 that the entries give as the maximum is
    // not taken over.
    EXPECT_EQ(zero->getCount(), 4u);
    EXPECT_EQ(zero->getMinimum(), 7);
    EXPECT_EQ(zero->getMaximum(), 0);
    // An entry without samples leaves its counter as it was.
    const util::Counter* six = agent.getCounter(SUB_AGENT, 6);
    // The counter exists although its entry had a count of 0; the minimum, maximum and sum of such
    // an entry are not applied.
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->getCount(), 0u);

    // The data collector's counters belong to no sub-agent; its counter 0 rises to its buffer size.
    collector->setBufferSize(65536);
    auto fromCollector = read<oc::StatisticsMessage>(statistics({{5, 1, 4, 4, 4}, {0, 1, 3, 9, 3}}), collector.get(),
                                                     nullptr, COLLECTOR_ASID);
    handler.handleStatisticsMessage(collector.get(), fromCollector.get());
    ASSERT_NE(agent.getCounter(-1, 5), nullptr);
    EXPECT_EQ(agent.getCounter(-1, 5)->getTotal(), 4);
    ASSERT_NE(agent.getCounter(-1, 0), nullptr);
    EXPECT_EQ(agent.getCounter(-1, 0)->getMaximum(), 65536);
    // Counter 5 of the region is untouched by the collector's entry with the same number, because
    // the two are kept under different sub-agent ids.
    EXPECT_EQ(five->getCount(), 7u);
}

TEST_F(Message43HandlerLiveTest, LinkedPathInsertLinkAndExitByException) {
    ASSERT_TRUE(standIn.ready());
    ASSERT_TRUE(agent.start() && testsupport::waitUntil(10, [this] { return agent.canSendEvents(); }))
        << agent.logText();
    agent.registerSubAgent(static_cast<int32_t>(SUB_AGENT), nullptr, 0);
    auto registration =
        read<oc::RegisterTransformationMessage>(Body().u32(0x202).u32(0).text("PAYMENT").text("RUN"), region.get(), nullptr);
    const int32_t methodId = handler.handleRegisterTransformationMessage(region.get(), registration.get());
    ASSERT_GT(methodId, 0) << agent.logText();
    uint64_t id;
    std::memcpy(&id, PATH, sizeof id);
    zagent::context::CicsContext* path = region->getContext(id, 0);
    ASSERT_NE(path, nullptr);

    // The tag has no zero byte, so the literal converts with its full length of three.
    const std::string custom = "\x01\x02\xFE";
    auto start = read<oc::StartLinkedPathMessage>(
        Body().u64(7000).u32(0).u8(5).u8(oc::TagData::CUSTOM_TAG).text("THREAD").text("PATHNAME").u16(3).raw(custom),
        region.get(), path);
    // The path is started by this message and not by the first enter. The enter below therefore
    // finds a started path and takes the next serial from it.
    handler.handleStartLinkedPathMessage(region.get(), path, start.get());
    ASSERT_NE(path->getPath(), nullptr);
    EXPECT_TRUE(path->getPath()->isStarted()) << agent.logText();
    EXPECT_EQ(path->getSensorId(), 5);

    auto enter = read<oc::EnterMessage>(enterBody(0x202, 7100), region.get(), path);
    ASSERT_GE(handler.handleEnterMessage(region.get(), path, enter.get()), 1) << agent.logText();
    // The flags combine a custom tag with the asynchronous bit, and the collector sees them as
    // linkType 1 with the tag "aabb"; the 5 before them arrives as the taggingSensorId.
    auto insert = read<oc::InsertLinkMessage>(
        Body().u64(7200).u8(5).u8(oc::TagData::CUSTOM_TAG | oc::TagData::ASYNCHRONOUS).u16(2).raw("\xAA\xBB"),
        region.get(), path);
    handler.handleInsertLinkMessage(region.get(), path, insert.get());
    // A captured text carries its character set, 37, before the length and the bytes. It is held
    // until the exit, which uses it as the message of the exception.
    auto capture = read<oc::CaptureMessage>(Body().u8(17).u16(37).text("ABEND"), region.get(), path);
    handler.handleCaptureMessage(region.get(), path, capture.get());
    auto exit = read<oc::ExitExceptionMessage>(Body().u64(7300).u64(4096), region.get(), path);
    handler.handleExitExceptionMessage(region.get(), path, exit.get());
    EXPECT_EQ(region->getContextCount(), 0u);

    // A text tag of another collector's server starts a root path that carries the tag's numbers.
    zagent::context::CicsContext* foreign = region->getContext(0x0102030405060708ULL, 0);
    ASSERT_NE(foreign, nullptr);
    // Adding 1000 makes the server number differ from the agent's own, so the tag counts as
    // foreign. The collector finds that number and 7, 8 and 9 again in the "cross" field of the
    // root path.
    const std::string tag = "FW1;" + std::to_string(agent.getServerId() + 1000) + ";7;8;9;10;11;0";
    auto linked = read<oc::StartLinkedPathMessage>(Body()
                                                       .u64(8000)
                                                       .u32(0)
                                                       .u8(4)
                                                       .u8(oc::TagData::STRING_TAG)
                                                       .text("THREAD")
                                                       .text("PATHNAME")
                                                       .u16(static_cast<uint16_t>(tag.size()))
                                                       .raw(zagent::protocol::osr::StringConv::toEbcdic(tag)),
                                                   region.get(), foreign);
    handler.handleStartLinkedPathMessage(region.get(), foreign, linked.get());
    EXPECT_TRUE(foreign->isPathStart()) << agent.logText();

    ASSERT_TRUE(standIn.waitFor(10, [this](const CollectorStandIn&) { return !eventsOf("EndPath").empty(); }))
        << standIn.record();
    const auto has = [](const std::vector<std::string>& lines, const std::string& fragment) {
        return lines.size() == 1 && lines[0].find(fragment) != std::string::npos;
    };
    EXPECT_TRUE(has(eventsOf("StartLinkedRootPath"), "\"originCode\": 5,")) << standIn.record();
    // A wait of its own, since this event belongs to the second path and the first path's end says
    // nothing about its arrival.
    ASSERT_TRUE(standIn.waitFor(10, [this](const CollectorStandIn&) { return !eventsOf("StartRootPath").empty(); }))
        << standIn.record();
    EXPECT_TRUE(has(eventsOf("StartRootPath"), "\"kind\": 4,")) << standIn.record();
    EXPECT_TRUE(has(eventsOf("StartRootPath"), "\"tickCount\": 8000, \"cross\": [" +
                                                   std::to_string(agent.getServerId() + 1000) + ", 7, 8, 9]"))
        << standIn.record();
    EXPECT_TRUE(has(eventsOf("StartLinkedRootPath"), "\"tickCount\": 7000, \"customTag\": \"0102fe\"")) << standIn.record();
    EXPECT_TRUE(has(eventsOf("InsertCustomLink"), "\"taggingSensorId\": 5, \"tickCount\": 7200, \"linkType\": 1, "
                                                  "\"customTag\": \"aabb\""))
        << standIn.record();
    // The exception message is the captured text in the region's character set; the class is the
    // method's name with "_Exception".
    const std::string abend = "{\"tag\": 37, \"text\": \"\\\\xc1\\\\xc2\\\\xc5\\\\xd5\\\\xc4\"}";
    EXPECT_TRUE(has(eventsOf("Exception"), "\"methodId\": " + std::to_string(methodId) + ", ")) << standIn.record();
    EXPECT_TRUE(has(eventsOf("Exception"), "\"message\": " + abend + ", \"className\": {\"tag\": 37,"))
        << standIn.record();
    // The exit gives two events, an Exception with message and class name and this MethodException
    // with the text as its result, and no MethodExit.
    EXPECT_TRUE(has(eventsOf("MethodException"), "\"result\": {\"type\": 17, \"tag\": 37, \"text\":")) << standIn.record();
    EXPECT_TRUE(eventsOf("MethodExit").empty());
}

}  // namespace
