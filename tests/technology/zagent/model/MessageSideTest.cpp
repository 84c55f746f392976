// The init-message operations: address spaces created with their ids, versions and factories, a
// stale CICS registration replaced, a second IMS registration refused; the end of a corrupt
// context; the captured-argument descriptions and the handlers' log prefix.
#include "technology/zagent/model/MessageSide.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace {

using zagent::model::AddressSpace;
using testsupport::ModelTestHost;
namespace oc = zagent::protocol::osr::communication;

std::string ebcdic(const std::string& text) { return zagent::protocol::osr::StringConv::toEbcdic(text); }

// The client manager over the collectors of the test.
class Directory : public zagent::model::SubAgentDirectory {
public:
    // The ASID compared is the collector's, not the one of the region looked for, and anyAsid
    // switches that comparison off. A matching collector without the SNA id does not end the
    // search; the next one is tried, and null comes back only after the last.
    AddressSpace* findSubAgent(const std::string& snaId, const std::string& host, uint16_t asid,
                               bool anyAsid) override {
        for (zagent::model::OsrAddressSpace* collector : collectors) {
            if (collector->getHostName() != host || (!anyAsid && collector->getAsid() != asid)) continue;
            if (AddressSpace* found = collector->findSubAgentBySnaId(snaId)) return found;
        }
        return nullptr;
    }
    // Plain pointers, not owned. The fixture declares the directory after the collector, so the
    // directory is destroyed first.
    std::vector<zagent::model::OsrAddressSpace*> collectors;
};

// A message built by init names the collector it came through, and registerInit turns it into a
// region and registers it with that collector. A later init can then find the earlier region
// through the directory.
class MessageSideTest : public ::testing::Test {
protected:
    // The host name must be the "mvs1" that registerInit passes on. With another name the
    // directory would skip this collector, and a region with the same SNA id would go unnoticed.
    void SetUp() override {
        collector.reset(new zagent::model::OsrAddressSpace(&host, 2));
        collector->setHostName("mvs1");
        directory.collectors.push_back(collector.get());
    }

    std::unique_ptr<oc::MutableInit63Message> init(uint8_t type, uint16_t asid, const std::string& sna,
                                                   const char* version = "07.02.00") {
        std::unique_ptr<oc::MutableInit63Message> message(new oc::MutableInit63Message());
        message->setHeader(oc::Init63Message::WIRE_SIZE, asid, nullptr);
        // The space named here is the collector, since the region that the message announces does
        // not exist yet.
        zagent::model::setSpaceOf(*message, collector.get());
        message->setVersion(version);
        message->setSubsystemType(type);
        message->setCcsid(1047);
        message->setSnaId(ebcdic(sna));
        message->setSmfId(ebcdic("SMF1"));
        message->setSubsystem(ebcdic("SYS1"));
        message->setJobname(ebcdic("JOB1"));
        message->setAddressSpaceVersion("V7");
        return message;
    }

    // Creates and registers the address space of an init message; null when refused.
    AddressSpace* registerInit(const oc::InitMessage& message) {
        AddressSpace* space = zagent::model::createAddressSpace(host, directory, message, "mvs1");
        if (space != nullptr) {
            // An EXPECT is needed because the method returns a value, and the fatal ASSERT macros
            // can only be used in functions returning void.
            EXPECT_TRUE(collector->registerSubAgent(space));
        }
        return space;
    }

    ModelTestHost host;
    std::unique_ptr<zagent::model::OsrAddressSpace> collector;
    Directory directory;
};

TEST_F(MessageSideTest, InitCreatesTheAddressSpaceOfItsSubsystem) {
    struct Row {
        const char* name;
        uint8_t type;
        const char* version;
        int32_t protocol;
        const char* versionText;
    };
    // The message always carries "V7", but IMS Connect reports "N/A" as its version text. Names
    // double as SNA ids and differ from row to row, so no row is taken for a repeat of an earlier
    // one.
    const Row rows[] = {
        {"cics 7.2", AddressSpace::CICS, "07.02.00", 72, "V7"},
        {"ims control 6.3", AddressSpace::IMS_CONTROL_REGION, "06.03.00", 63, "V7"},
        {"ims application 5.6", AddressSpace::IMS_APPLICATION_REGION, "05.06.00", 56, "V7"},
        {"ims connect 5.1", AddressSpace::IMS_CONNECT, "05.01.00", 51, "N/A"},
    };
    uint16_t asid = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, because the check below compares the whole list and would also see
        // the regions published before.
        host.published.clear();
        std::unique_ptr<oc::MutableInit63Message> message = init(row.type, ++asid, row.name, row.version);
        AddressSpace* space = registerInit(*message);
        ASSERT_NE(space, nullptr);
        // Published once, with its identity filled: a reap pass on its worker reads it from then on.
        EXPECT_EQ(host.published, std::vector<std::string>{ebcdic(row.name) + "@mvs1"});
        EXPECT_EQ(space->getSubsystemType(), row.type);
        EXPECT_EQ(space->getAsid(), asid);
        EXPECT_EQ(space->getCcsid(), 1047);
        EXPECT_EQ(space->getSnaId(), ebcdic(row.name));
        EXPECT_EQ(space->getSysId(), ebcdic("SYS1"));
        EXPECT_EQ(space->getHostName(), "mvs1");
        EXPECT_EQ(space->getDataCollector(), collector.get());
        EXPECT_NE(space->getSubAgentId(), 0u);
        EXPECT_EQ(space->getProtocolVersion(), row.protocol);
        EXPECT_EQ(space->getVersionText(), row.versionText);
    }
    // Type 2 has a name but no class, so creation fails with a log line and null instead of an
    // address space without a kind.
    std::unique_ptr<oc::MutableInit63Message> unknown = init(2, 30, "DB2");
    EXPECT_EQ(zagent::model::createAddressSpace(host, directory, *unknown, "mvs1"), nullptr);
    EXPECT_TRUE(host.log.contains("Could not create address space for message:"));
    // A null region gives -1, which cannot be mistaken for the id of a registered one in the log
    // or in a call.
    EXPECT_EQ(zagent::model::getSubAgentId(nullptr), -1);
}

TEST_F(MessageSideTest, StaleCicsInitReplacesTheOldRegionSecondImsInitIsRefused) {
    AddressSpace* old = registerInit(*init(AddressSpace::CICS, 11, "NETA.CICS1"));
    ASSERT_NE(old, nullptr);
    const uint32_t oldId = old->getSubAgentId();
    // Forgets the calls of the first registration, so the list compared below holds only what the
    // replacement caused.
    host.calls.clear();
    // The stale region: same SNA id through the same collector (its host and ASID).
    AddressSpace* renewed = registerInit(*init(AddressSpace::CICS, 12, "NETA.CICS1"));
    ASSERT_NE(renewed, nullptr);
    EXPECT_TRUE(host.log.contains("Trying to initialize a stale subagent address space based on snaID"));
    EXPECT_EQ(collector->getSubAgentAddressSpace(11), nullptr);
    EXPECT_EQ(collector->getSubAgentAddressSpace(12), renewed);
    // The old region is still read here, so being replaced must unregister it without destroying
    // it at once.
    EXPECT_TRUE(old->isUnregistered());
    // The host writes the id as a signed 32-bit number, so the unsigned id is cast the same way;
    // one with its top bit set would otherwise not match.
    EXPECT_EQ(host.callsStartingWith("unregisterSubAgent"),
              std::vector<std::string>{"unregisterSubAgent(" + std::to_string(static_cast<int32_t>(oldId)) + ")"});

    // IMS goes the other way from CICS: the region that came first stays, and the newcomer is
    // refused even with a different ASID.
    AddressSpace* control = registerInit(*init(AddressSpace::IMS_CONTROL_REGION, 20, "NETA.IMS1"));
    ASSERT_NE(control, nullptr);
    std::unique_ptr<oc::MutableInit63Message> second = init(AddressSpace::IMS_CONTROL_REGION, 21, "NETA.IMS1");
    // The question can be asked without creating anything, and createAddressSpace refuses by
    // itself too, so a caller that forgets to ask does not get a second region.
    EXPECT_TRUE(zagent::model::isInitBlocked(host, directory, *second));
    EXPECT_EQ(zagent::model::createAddressSpace(host, directory, *second, "mvs1"), nullptr);
    EXPECT_TRUE(host.log.contains("Trying to initialize a second instance of an IMS address space."));
    EXPECT_EQ(collector->getSubAgentAddressSpace(20), control);

    // The collector's own init is never refused.
    std::unique_ptr<oc::MutableInit63Message> own = init(AddressSpace::DATA_COLLECTOR, 3, "NETA.IMS1");
    // Held in a unique_ptr because this collector is not registered anywhere, so the test has to
    // delete it.
    std::unique_ptr<AddressSpace> second_collector(zagent::model::createAddressSpace(host, directory, *own, "mvs1"));
    EXPECT_NE(second_collector, nullptr);
}

TEST_F(MessageSideTest, CorruptContextEndsWithoutEndPathUnlessForced) {
    struct Row {
        const char* name;
        bool corrupt;
        bool force;
        bool ended;
    };
    // The end of the path is sent unless the context is corrupt, and force overrides that. The
    // other clean-up is expected to be the same in all three rows.
    const Row rows[] = {{"clean", false, false, true},
                        {"corrupt", true, false, false},
                        {"corrupt, forced", true, true, true}};
    zagent::model::CicsAddressSpace region(&host, 40);
    region.parseVersion("07.02.00");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host.calls.clear();
        // The same token is used in each pass. The previous pass leaves no context behind, so a
        // corrupt mark cannot carry over into the next row.
        zagent::context::CicsContext* context = region.getContext(0x1234, 0);
        const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // A chainlet is started first, so that there is something to end and to remove.
        ModelTestHost::start(context->getOrCreateChainletId(&host, key, &region));
        context->setCorrupt(row.corrupt);
        // The context leaves the region in this call, so the pointer is not used after it.
        zagent::model::endCorruptContext(host, &region, context, row.force);
        EXPECT_EQ(host.callsStartingWith("endPath").size(), row.ended ? 1u : 0u);
        EXPECT_EQ(host.callsStartingWith("removeChainlet").size(), 1u);
        EXPECT_TRUE(host.chainlets.empty());
        EXPECT_EQ(region.getContextCount(), 0u);
    }
    EXPECT_TRUE(host.log.contains("is corrupted, so end path event is not sent."));
}

TEST_F(MessageSideTest, CapturedArgumentDescriptionsAndLogPrefix) {
    struct Row {
        int64_t type;
        int64_t value;
        const char* text;
    };
    // The bit 0x80 is masked off before the type is read, so 1 | 0x80 is still a boolean. Floating
    // values arrive as raw bits: 0x40200000 and 0x4004000000000000 both mean 1.25 times 2, or 2.5.
    // The shift by 40 would show 0 if the value were cut to 32 bits.
    const Row rows[] = {
        {0, 0, "none"},
        {1, 1, "boolean, value=true"},
        {1 | 0x80, 0, "boolean, value=false"},
        {2, -3, "byte, value=-3"},
        {3, 0, "wchar"},
        {4, 0x4004000000000000LL, "double, value=2.500000"},
        {5, 0x40200000LL, "float, value=2.500000"},
        {6, -7, "int32, value=-7"},
        {7, 1LL << 40, "int64, value=1099511627776"},
        {8, 12, "int16, value=12"},
        {17, 0, "capture: serial_no=3, arg.type=string, ccsid=1047, value=\"ABC\""},
        {19, 'x', "char, value=x"},
        {42, 0, "unknown, type=42"},
    };
    for (const Row& row : rows) {
        agent::CapturedArgument argument;
        argument.type = row.type;
        argument.value = row.value;
        // Serial number, text and ccsid are the same for every row, but only the string type shows
        // them; the others must leave them out.
        EXPECT_EQ(zagent::model::describeCapturedArgument(3, argument, "ABC", 1047), row.text) << row.type;
    }
    // A captured text's secrets are masked in the line.
    agent::CapturedArgument text;
    text.type = 17;
    EXPECT_EQ(zagent::model::describeCapturedArgument(3, text, "user=u&pass=S1", 1047),
              "capture: serial_no=3, arg.type=string, ccsid=1047, value=\"user=u&pass=***\"");
    agent::CapturedArgument argument;
    argument.type = 6;
    argument.value = 9;
    // The call that must write nothing comes first. The log keeps its lines, so in the reverse
    // order the search would find the line of the other call.
    zagent::model::logCapturedArgument(host.getLog(), false, 4, argument, "", 0);
    EXPECT_FALSE(host.log.contains("nxi.capture"));
    zagent::model::logCapturedArgument(host.getLog(), true, 4, argument, "", 0);
    EXPECT_TRUE(host.log.contains("nxi.capture: serial_no=4, arg.type=int32, value=9"));

    zagent::model::CicsAddressSpace region(&host, 40);
    // The id's bytes are shown lowest first and split after four: 0x0807060504030201 becomes
    // 01020304.05060708. The transaction name was not set, which leaves only the blanks between
    // its brackets.
    zagent::context::CicsContext* context = region.getContext(0x0807060504030201ull, 0);
    oc::UnInitMessage message;
    // Without a region and a context no prefix is written, and the line is just the message's own
    // text.
    const std::string plain = zagent::model::formatMessageContext(nullptr, message, nullptr);
    EXPECT_EQ(plain, message.toString());
    EXPECT_EQ(zagent::model::formatMessageContext(&region, message, context),
              region.toString() + ", Transaction[<  >], contextPath[01020304.05060708] - " + message.toString());
}

}  // namespace
