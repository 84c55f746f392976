// The registration properties of a sub-agent: identity texts converted from EBCDIC, the CPU
// identity by the data collector's protocol version, the clock values (and their test-mode
// stand-ins), "agent.version" by protocol, "agent.host" as given, and what a missing data
// collector or client leaves out.
#include "technology/zagent/zos/SubAgentProperties.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/Apr.h"
#include "util/Properties.h"

namespace {

using zagent::zos::SubAgentClient;
using zagent::protocol::osr::StringConv;

// Keeps APR up for the life of a test. Each test declares it as the first local, so it is
// destroyed last, after the pools, properties and address spaces that may still need the library.
struct Apr {
    Apr() { util::initializeApr(); }
    ~Apr() { util::terminateApr(); }
};

// The message and client setters below take EBCDIC text, while the table expects plain text, so
// each matching value has been converted back by the property builder.
std::string ebcdic(const char* text) { return StringConv::toEbcdic(text); }

// A property host with fixed and mutually distinct answers, so that a value in the result shows
// which call it came from: 555 is the tick count, 1234 the start time, 77 the build number.
class Host : public zagent::zos::SubAgentPropertyHost {
public:
    util::Log* getLog() override { return log.get(); }
    bool findClient(const std::string& host, uint16_t asid, SubAgentClient& out) override {
        // Noted before the outcome is decided, so a failed lookup is recorded too. The form is
        // host, slash, address space id, as in "mvs1.example/5".
        askedFor = host + "/" + std::to_string(asid);
        if (!hasClient) return false;
        out = client;
        return true;
    }
    // Ignores its arguments. Rows outside test mode expect 555 for the tick counts, while the
    // test-mode row expects the start time 1234 instead, which shows that this conversion was
    // bypassed.
    int64_t origTickCount(const SubAgentClient&, int64_t) override { return 555; }
    int64_t getStartTime() override { return 1234; }
    // Only shows up in the test-mode row whose client reports frequency 0. The same 0 outside test
    // mode stays "0".
    int64_t getTimeFrequency() override { return 1000000000; }
    // Microseconds: the first row expects "agent.start.date" in milliseconds, 1700000000123456 /
    // 1000 = 1700000000123, with the remainder dropped.
    int64_t now() override { return 1700000000123456; }
    bool isTestMode() override { return testMode; }
    bool isPlaybackMode() override { return false; }
    bool isDebugFlag(const char*) override { return false; }
    int32_t getBuildNumber() override { return 77; }
    std::string getAgentVersion() override { return "7.1.0.33"; }

    testsupport::LogCapture log;
    SubAgentClient client;
    bool hasClient = true;
    bool testMode = false;
    std::string askedFor;
};

using Expected = std::vector<std::pair<const char*, const char*>>;

// One registration: which parties exist, which versions they speak, and what must and must not be
// found in the properties afterwards. At least one of the two versions has to be given, since
// otherwise there is no address space to build from.
struct Row {
    const char* name;
    const char* collectorVersion;  // null: no data collector
    const char* spaceVersion;      // null: the space is the data collector
    bool hasClient;
    bool testMode;
    // Copied to the client's clockFrequency; 0 stands for a client that reported none.
    int64_t frequency;
    // Compared exactly, but keys that are not listed go unchecked, so a row names just what it is
    // about.
    Expected present;
    std::vector<const char*> absent;
    // Text that must appear in the log. Null means the row expects a successful client lookup, and
    // the lookup key is checked instead.
    const char* warning;
};

TEST(SubAgentPropertiesTest, PropertyTable) {
    const Apr apr;
    // The first row goes through the full set and the later ones list what differs. The CPU model
    // shows the choice of source: a collector registering itself keeps the message's 2964, a
    // region under a 07.02 collector gets the collector's 2817, and a region under a 06.02
    // collector gets an empty text, although that collector object has a model set.
    const Row rows[] = {
        {"v07.02 data collector registers itself",
         "07.02.00",
         nullptr,
         true,
         false,
         4096000000,
         {{"mainframe.asid", "2"},
          {"mainframe.smfid", "SMF1"},
          {"mainframe.snaid", "SNA1"},
          {"mainframe.subsystem", "QVDC"},
          {"mainframe.jobname", "QVJOB"},
          {"mainframe.ccsid", "1047"},
          {"mainframe.cpumodel", "2964"},
          {"mainframe.cpuserialnumber", "0A1B2C"},
          {"mainframe.lparname", "LPAR1"},
          {"agent.startuptime", "1234"},
          {"agent.start.tickcount", "555"},
          {"agent.syncOffsetTickcount", "555"},
          {"agent.start.date", "1700000000123"},
          {"agent.syncClockFrequency", "4096000000"},
          {"mainframe.type", "8"},
          {"agent.host", "mvs1.example"},
          {"agent.hostaddress", "10.1.2.3"},
          {"agent.build.platform", "zOS"},
          {"build.os.name", "z/OS"},
          {"os.name", "z/OS"},
          {"os.arch", "s390x"},
          {"os.version", "02.05.00"},
          {"runtime.processors", "12"},
          {"agent.version", "7.1.0.33"},
          {"subagent.name", "QVDC"}},
         {},
         nullptr},
        {"04.03 region of a v06.02 data collector",
         "06.02.00",
         "04.03.00",
         true,
         false,
         4096000000,
         {{"mainframe.cpumodel", ""},
          {"mainframe.cpuserialnumber", ""},
          {"mainframe.lparname", ""},
          {"agent.version", "5.0.0.77"}},
         {},
         nullptr},
        {"05.01 region",
         "07.02.00",
         "05.01.00",
         true,
         false,
         4096000000,
         {{"mainframe.cpumodel", "2817"}, {"agent.version", "5.5.0.77"}},
         {},
         nullptr},
        {"05.06 region", "07.02.00", "05.06.00", true, false, 4096000000, {{"agent.version", "7.1.0.33"}}, {}, nullptr},
        {"test mode, no clock frequency reported",
         "07.02.00",
         "07.02.00",
         true,
         true,
         0,
         {{"agent.start.tickcount", "1234"},
          {"agent.syncOffsetTickcount", "1234"},
          {"agent.syncClockFrequency", "1000000000"}},
         {},
         nullptr},
        {"no clock frequency reported",
         "07.02.00",
         "07.02.00",
         true,
         false,
         0,
         {{"agent.start.tickcount", "555"}, {"agent.syncClockFrequency", "0"}},
         {},
         nullptr},
        {"no data collector",
         nullptr,
         "04.03.00",
         true,
         false,
         4096000000,
         {{"mainframe.asid", "2"},
          {"mainframe.jobname", "QVJOB"},
          {"agent.version", "5.0.0.77"},
          {"subagent.name", "QVDC"}},
         {"mainframe.cpumodel", "agent.startuptime", "mainframe.type", "agent.host", "os.name"},
         "Timings may be inaccurate."},
        {"no client",
         "07.02.00",
         "05.06.00",
         false,
         false,
         4096000000,
         {{"mainframe.cpumodel", "2817"}, {"agent.version", "7.1.0.33"}, {"subagent.name", "QVDC"}},
         {"agent.startuptime", "agent.start.date", "mainframe.type", "agent.host", "runtime.processors"},
         "Can't properly set os values"},
    };
    // Host, message, spaces and properties are created anew for each row, so neither a log line
    // nor a property can carry over from the row before.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ModelTestHost modelHost;
        Host host;
        host.hasClient = row.hasClient;
        host.testMode = row.testMode;
        host.client.hostAddress = "10.1.2.3";
        host.client.clockFrequency = row.frequency;
        host.client.buildPlatform = ebcdic("zOS");
        host.client.buildOsName = ebcdic("z/OS");
        host.client.osName = ebcdic("z/OS");
        host.client.osArch = ebcdic("s390x");
        host.client.osVersion = ebcdic("02.05.00");
        host.client.processors = 12;

        zagent::protocol::osr::communication::MutableInit63Message message;
        const uint8_t pathId[8] = {};
        // The 2 is what the table expects as "mainframe.asid". The collector below is created with
        // 5, so taking the id from the wrong object would show.
        message.setHeader(zagent::protocol::osr::communication::Init63Message::WIRE_SIZE, 2, pathId);
        // 8 when the collector registers itself, which the first row expects back as
        // "mainframe.type"; 1 for a region.
        message.setSubsystemType(row.spaceVersion == nullptr ? 8 : 1);
        message.setCcsid(1047);
        message.setSmfId(ebcdic("SMF1"));
        message.setSnaId(ebcdic("SNA1"));
        message.setSubsystem(ebcdic("QVDC"));
        message.setJobname(ebcdic("QVJOB"));
        // These three CPU texts differ from the ones given to the collector below, so the result
        // tells which of the two was used.
        message.setCpuModel(ebcdic("2964"));
        message.setCpuSerialNumber(ebcdic("0A1B2C"));
        message.setLparName(ebcdic("LPAR1"));

        std::unique_ptr<zagent::model::OsrAddressSpace> collector;
        if (row.collectorVersion != nullptr) {
            collector = std::make_unique<zagent::model::OsrAddressSpace>(&modelHost, 5);
            collector->parseVersion(row.collectorVersion);
            collector->setCpuModel(ebcdic("2817"));
            collector->setCpuSerialNumber(ebcdic("FF00"));
            collector->setLparName(ebcdic("PROD"));
        }
        std::unique_ptr<zagent::model::AddressSpace> region;
        // Starts as the collector and is replaced by the region when the row has one. With neither
        // version set it would stay null and be dereferenced in the call below.
        zagent::model::AddressSpace* space = collector.get();
        if (row.spaceVersion != nullptr) {
            region.reset(zagent::model::AddressSpace::createAddressSpace(zagent::model::AddressSpace::CICS, &modelHost, 2));
            region->parseVersion(row.spaceVersion);
            space = region.get();
        }

        util::Properties properties(nullptr, false);
        // The last argument is the collector a region belongs to. It is null both when the
        // collector registers itself and when there is none; those two cases differ only in the
        // space passed.
        zagent::zos::buildSubAgentProperties(host, properties, *space, message, "mvs1.example",
                                                  region ? collector.get() : nullptr);
        for (const auto& entry : row.present) {
            // The default text keeps a missing key apart from a present but empty value, which the
            // 06.02 row expects for the CPU identity.
            EXPECT_STREQ(entry.second, properties.getString(util::String(entry.first), "<absent>")) << entry.first;
        }
        for (const char* key : row.absent) {
            EXPECT_FALSE(properties.containsKey(util::String(key))) << key;
        }
        if (row.warning != nullptr) {
            EXPECT_TRUE(host.log.contains(row.warning));
        } else {
            // The client is looked up by the collector's id 5, not by the region's id 2.
            EXPECT_EQ("mvs1.example/5", host.askedFor);
        }
    }
}

// All three writers use the same key, so each check also proves that the former value was replaced
// and not kept or appended to.
TEST(SubAgentPropertiesTest, WritersReplaceAndConvert) {
    const Apr apr;
    util::Properties properties(nullptr, false);
    zagent::zos::putIntProperty(properties, "k", -7);
    EXPECT_STREQ("-7", properties.getString(util::String("k"), ""));
    // The longest text an int64_t can give, 20 characters with the sign, and the one value whose
    // negation overflows.
    zagent::zos::putInt64Property(properties, "k", INT64_MIN);
    EXPECT_STREQ("-9223372036854775808", properties.getString(util::String("k"), ""));
    zagent::zos::putEbcdicProperty(properties, "k", ebcdic("Abc 1.2"));
    EXPECT_STREQ("Abc 1.2", properties.getString(util::String("k"), ""));
}

}  // namespace
