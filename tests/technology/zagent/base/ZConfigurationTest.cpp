// The remote agent's configuration: its options and their values after parsing, the limits
// applied after parsing (listener port, buffer sizes, compression boundary, heartbeat unit), the
// pipe open modes, the remote agent address with and without a port, and the printout.
#include "technology/zagent/base/ZConfiguration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"

namespace {

using zagent::base::ZConfiguration;

// Builds a configuration from a list of option strings and compares its getters and its captured
// log with literal values. Constructing a Parsed does the parsing, so QV_SERVER has to be set or
// cleared before that line. Getters are read straight after parsing to check stored values and
// limits. The printout tests call printOptions as a second step and then look at the log text and
// at the listener port, which for a client of a remote agent reads 0 by then.
struct Parsed {
    // The log stands before the configuration because the configuration's initializer takes
    // log.get(). Members are built in this order and destroyed in reverse, so the log outlives its
    // user.
    testsupport::LogCapture log;
    ZConfiguration configuration{log.get(), "qvzagent", "/opt/zagent"};

    explicit Parsed(const std::vector<std::string>& options) {
        // These pointers refer to strings owned by the caller's vector, which for a braced list
        // ends with the statement that builds the Parsed. Texts read afterwards, such as the agent
        // name, therefore rely on the configuration not keeping the pointers. An empty list passes
        // a count of 0.
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
    }
};

TEST(ZConfigurationTest, DefaultsAfterParsing) {
    // The variable belongs to the whole process and may be inherited from the shell, so it is
    // cleared before the configuration parses.
    unsetenv("QV_SERVER");
    Parsed p({"agentname=other"});
    const ZConfiguration& c = p.configuration;
    EXPECT_EQ("other", std::string(c.getAgentName().c_str()));
    EXPECT_EQ("/opt/zagent", std::string(c.getProgramPath().c_str()));
    EXPECT_EQ(60, c.getTransactionTimeout());
    EXPECT_EQ(8898, c.getOsrListenerPort());
    EXPECT_EQ(1000000, c.getAgentQueueSize());
    EXPECT_EQ(32768, c.getPellinBufferSize());
    // The default boundary may equal the buffer size. It is lowered when it lies above the buffer
    // size, as LimitsAfterParsing shows.
    EXPECT_EQ(32768, c.getPellinCompressionBoundary());
    EXPECT_EQ(10, c.getPellinLatencyTimeout());
    // The interval is held in microseconds: 60 seconds times 1000000.
    EXPECT_EQ(60000000, c.getOsrHeartbeatInterval());
    EXPECT_FALSE(c.hasRemoteAgent());
    // The remote agent's port has its default even when no remote agent is configured, so
    // hasRemoteAgent is the test for one, not the port.
    EXPECT_EQ(8898, c.getRemoteAgent().port);
    EXPECT_TRUE(c.isQueuedMessageFactory());
    EXPECT_FALSE(c.isQueuedPooledMessageFactory());
    EXPECT_TRUE(c.isAutomaticImsDisable());
    EXPECT_EQ(0, c.getConfigPipeOpenMode());
}

TEST(ZConfigurationTest, TheNameIsTheRemoteAgentsUnlessConfigured) {
    testsupport::LogCapture log;
    // Nothing is parsed here, so the name is the one left by the constructor, and the "anything"
    // passed in does not show up in it.
    ZConfiguration configuration(log.get(), "anything", "p");
    EXPECT_EQ("qvzagent", std::string(configuration.getAgentName().c_str()));
}

// The getters return different types, flags among them. Reading them through one function type
// that yields int64_t lets a single table hold them, with true as 1 and false as 0.
struct OptionCase {
    const char* option;
    std::function<int64_t(const ZConfiguration&)> read;
    int64_t expected;
};

TEST(ZConfigurationTest, EveryOptionReachesItsField) {
    unsetenv("QV_SERVER");
    const std::vector<OptionCase> cases = {
        {"transactiontimeout=7", [](const ZConfiguration& c) { return c.getTransactionTimeout(); }, 7},
        {"osrlistenerport=2000", [](const ZConfiguration& c) { return c.getOsrListenerPort(); }, 2000},
        {"configpipefd=5", [](const ZConfiguration& c) { return c.getConfigPipeDescriptor(); }, 5},
        {"datapipefd=6", [](const ZConfiguration& c) { return c.getDataPipeDescriptor(); }, 6},
        {"usememobject=true", [](const ZConfiguration& c) { return int64_t{c.isUseMemoryObject()}; }, 1},
        {"usetransactionbuffers=true", [](const ZConfiguration& c) { return int64_t{c.isUseTransactionBuffers()}; }, 1},
        {"agentqueuesize=12", [](const ZConfiguration& c) { return c.getAgentQueueSize(); }, 12},
        {"plnlatencytimeout=3", [](const ZConfiguration& c) { return c.getPellinLatencyTimeout(); }, 3},
        {"plnReconnImmediate=true", [](const ZConfiguration& c) { return int64_t{c.isReconnectImmediately()}; }, 1},
        {"testmode=true", [](const ZConfiguration& c) { return int64_t{c.isTestMode()}; }, 1},
        {"enableziip=true", [](const ZConfiguration& c) { return int64_t{c.isZiipEnabled()}; }, 1},
        {"playbackmode=true", [](const ZConfiguration& c) { return int64_t{c.isPlaybackMode()}; }, 1},
        {"plnsimmode=true", [](const ZConfiguration& c) { return int64_t{c.isPellinSimulationMode()}; }, 1},
        {"testsimulator=4", [](const ZConfiguration& c) { return c.getTestSimulator(); }, 4},
        {"commandport=9000", [](const ZConfiguration& c) { return c.getCommandPort(); }, 9000},
        {"zagentqueuedmessagefactory=false",
         [](const ZConfiguration& c) { return int64_t{c.isQueuedMessageFactory()}; }, 0},
        {"zagentqueuedpooledmessagefactory=true",
         [](const ZConfiguration& c) { return int64_t{c.isQueuedPooledMessageFactory()}; }, 1},
        {"zagentnumberofworkerthreads=8", [](const ZConfiguration& c) { return c.getWorkerThreadCount(); }, 8},
        {"zagentplaybackloops=2", [](const ZConfiguration& c) { return c.getPlaybackLoops(); }, 2},
        {"testdb2agg=true", [](const ZConfiguration& c) { return int64_t{c.isTestDb2Aggregation()}; }, 1},
        {"testdliagg=true", [](const ZConfiguration& c) { return int64_t{c.isTestDliAggregation()}; }, 1},
        {"autoimsdisable=false", [](const ZConfiguration& c) { return int64_t{c.isAutomaticImsDisable()}; }, 0},
    };
    // A fresh configuration per row keeps one option from hiding the failure of another. Where
    // DefaultsAfterParsing shows a default, the expected value differs from it (7 against 60 for
    // the transaction timeout), so an option that is ignored fails here.
    for (const OptionCase& c : cases) {
        Parsed p({c.option});
        EXPECT_EQ(c.expected, c.read(p.configuration)) << c.option;
        EXPECT_FALSE(p.log.contains("unknown option")) << c.option;
    }
    Parsed texts({"configpipename=/tmp/cfg", "datapipename=/tmp/data", "configpipeflags=rb", "datapipeflags=w+"});
    EXPECT_EQ("/tmp/cfg", std::string(texts.configuration.getConfigPipeName().c_str()));
    EXPECT_EQ("/tmp/data", std::string(texts.configuration.getDataPipeName().c_str()));
    // The numbers agree with the PipeFlags table: "rb" is 0x01 with 0x20 added for the b, and "w+"
    // is 0x17.
    EXPECT_EQ(0x21, texts.configuration.getConfigPipeOpenMode());
    EXPECT_EQ(0x17, texts.configuration.getDataPipeOpenMode());
}

struct LimitCase {
    std::vector<std::string> options;
    int64_t bufferSize;
    int64_t boundary;
    int64_t listenerPort;
    bool severe;
};

// Sizes are given in units of 1024 bytes and then limited. 512 becomes 524288 and is cut to
// 262144, 255 stays at 261120, and 4 is raised to 8192. A boundary above the limited buffer size
// becomes half of that size: 64 against a buffer of 32 gives 16384, and the default 32768 against
// 8192 gives 4096. An equal boundary, 8 and 8, is kept.
TEST(ZConfigurationTest, LimitsAfterParsing) {
    // In the port rows, 80 and 65536 are refused with the logged message and leave the port at 0.
    // The value 1024 is accepted, and an explicit 0 is kept without a message.
    const LimitCase cases[] = {
        {{"plnbuffersize=512"}, 262144, 32768, 8898, false},
        {{"plnbuffersize=255"}, 261120, 32768, 8898, false},
        {{"plnbuffersize=256"}, 262144, 32768, 8898, false},
        {{"plnbuffersize=4"}, 8192, 4096, 8898, false},
        {{"plnbuffersize=8", "plncompressboundary=8"}, 8192, 8192, 8898, false},
        {{"plnbuffersize=32", "plncompressboundary=64"}, 32768, 16384, 8898, false},
        {{"osrlistenerport=80"}, 32768, 32768, 0, true},
        {{"osrlistenerport=65536"}, 32768, 32768, 0, true},
        {{"osrlistenerport=1024"}, 32768, 32768, 1024, false},
        {{"osrlistenerport=0"}, 32768, 32768, 0, false},
    };
    for (const LimitCase& c : cases) {
        Parsed p(c.options);
        // The label needs at least one option in a row, since front() on an empty vector is
        // undefined.
        const std::string label = c.options.front();
        EXPECT_EQ(c.bufferSize, p.configuration.getPellinBufferSize()) << label;
        EXPECT_EQ(c.boundary, p.configuration.getPellinCompressionBoundary()) << label;
        EXPECT_EQ(c.listenerPort, p.configuration.getOsrListenerPort()) << label;
        EXPECT_EQ(c.severe, p.log.contains("Invalid value for the proxy listening port specified: ")) << label;
    }
    // The given values are in bytes but not limited: 512 * 1024 and 600 * 1024. The limits leave
    // them as they are.
    Parsed given({"plnbuffersize=512", "plncompressboundary=600"});
    EXPECT_EQ(524288, given.configuration.getGivenBufferSize());
    EXPECT_EQ(614400, given.configuration.getGivenCompressionBoundary());
}

// Options parsed again (a later source, or the same one twice) convert their units once.
TEST(ZConfigurationTest, ParsingAgainConvertsTheUnitsOnce) {
    // A second conversion would show: 65536 * 1024 is cut to 262144 as buffer size, and the given
    // size, which has no limit, would be 67108864.
    Parsed p({"plnbuffersize=64", "plncompressboundary=16", "osrheartbeatinterval=5"});
    const char* later[] = {"transactiontimeout=30"};
    for (int round = 0; round < 3; ++round) p.configuration.parseOptions(1, later, true);
    EXPECT_EQ(65536, p.configuration.getPellinBufferSize());
    EXPECT_EQ(16384, p.configuration.getPellinCompressionBoundary());
    EXPECT_EQ(65536, p.configuration.getGivenBufferSize());
    EXPECT_EQ(5000000, p.configuration.getOsrHeartbeatInterval());
    EXPECT_EQ(30, p.configuration.getTransactionTimeout());
    // A heartbeat too large for microseconds stays at the largest value instead of wrapping.
    Parsed huge({"osrheartbeatinterval=9223372036854775"});
    // The option times 1000 would still fit into 64 bits, but times 1000000 it does not.
    EXPECT_EQ(INT64_MAX, huge.configuration.getOsrHeartbeatInterval());
}

// A b adds 0x20 in each row that has it. A plus adds 0x02 to "r" but 0x01 to "w" and "a", so the
// modes cannot be built by adding one fixed bit for it.
TEST(ZConfigurationTest, PipeFlags) {
    struct {
        const char* flags;
        int32_t mode;
    } const cases[] = {{"", 0},      {"r", 0x01}, {"rb", 0x21}, {"r+", 0x03}, {"w", 0x16},  {"w+", 0x17},
                       {"wb", 0x36}, {"a", 0x0E}, {"a+", 0x0F}, {"ab", 0x2E}, {"a+b", 0x2F}};
    for (const auto& c : cases) EXPECT_EQ(c.mode, ZConfiguration::parsePipeFlags(c.flags)) << c.flags;
}

TEST(ZConfigurationTest, RemoteAgentAddress) {
    unsetenv("QV_SERVER");
    Parsed hostOnly({"tolvaragent=zhost"});
    EXPECT_EQ("zhost", std::string(hostOnly.configuration.getRemoteAgent().host.c_str()));
    EXPECT_EQ(8898, hostOnly.configuration.getRemoteAgent().port);
    Parsed withPort({"tolvaragent=zhost:7000"});
    EXPECT_EQ(7000, withPort.configuration.getRemoteAgent().port);
    // QV_SERVER names the collector only: it never makes the process a relay.
    setenv("QV_SERVER", "envhost:7100", 1);
    Parsed fromEnvironment({});
    // The variable is gone before the values are read, so they must have been taken during
    // construction or parsing. Clearing it also keeps it out of later tests.
    unsetenv("QV_SERVER");
    EXPECT_FALSE(fromEnvironment.configuration.hasRemoteAgent());
    EXPECT_EQ("envhost", std::string(fromEnvironment.configuration.getCollector().host.c_str()));
    EXPECT_EQ(7100, fromEnvironment.configuration.getCollector().port);
}

TEST(ZConfigurationTest, PrintoutWithARemoteAgent) {
    unsetenv("QV_SERVER");
    Parsed p({"tolvaragent=zhost:7000", "configpipename=cfg", "configpipefd=3", "plnbuffersize=512",
              "plncompressboundary=600", "testsimulator=2", "osrlistenerport=2000"});
    p.configuration.printOptions();
    // The fragments must match the log character by character, spelling and dots included, so a
    // changed printout text has to be changed here too. The boundary of 600 is judged against the
    // already limited 256, which gives 128.
    for (const char* line :
         {"quorVanel Tolvar Agent", "zhost:7000", "configPipeName", "configPipeFD", "Use Memory Object",
          "Use Transaction Buffers", "Osr HeartBeat Interval", "60 secopnds", "isEnabledZIIP",
          "Invalid value for the Pellin Agent buffer size. Setting to max value of 256K", "Pellin Agent Buffer Size",
          "256K",
          "Invalid value for the Pellin Agent compression boundary.. Setting to half of the buffer size[256]=128",
          "Pellin Agent Buffer Compres . 128K", "Transaction timeout", "60 seconds", "testSimulator",
          "zAgentQueuedMessageFactory"}) {
        EXPECT_TRUE(p.log.contains(line)) << line << "\n" << p.log.text();
    }
    // A client of a remote agent listens for nobody.
    EXPECT_FALSE(p.log.contains("OsrListener port"));
    // Port 2000 was configured, yet a client of a remote agent ends with 0.
    EXPECT_EQ(0, p.configuration.getOsrListenerPort());
    EXPECT_FALSE(p.log.contains("testMode"));
}

TEST(ZConfigurationTest, PrintoutOfTheRemoteAgentItself) {
    unsetenv("QV_SERVER");
    Parsed p({"plnbuffersize=4", "enableziip=true", "testmode=true", "zagentqueuedmessagefactory=false"});
    p.configuration.printOptions();
    for (const char* line :
         {"OsrListener port ............ 8898", "Pellin Agent Latency Timeou . 10 seconds", "testMode"}) {
        EXPECT_TRUE(p.log.contains(line)) << line << "\n" << p.log.text();
    }
    // The buffer size of 4 is raised to the minimum here, but no line may say so. The other
    // fragments belong to a remote agent, a factory switched off and a mode not set.
    for (const char* line :
         {"quorVanel Tolvar Agent", "Setting to min value", "zAgentQueuedMessageFactory", "playbackMode"}) {
        EXPECT_FALSE(p.log.contains(line)) << line;
    }
    EXPECT_EQ(8898, p.configuration.getOsrListenerPort());
}

TEST(ZConfigurationTest, ALaterLogLevelStillClearsTheListenerOfAClient) {
    unsetenv("QV_SERVER");
    Parsed p({"tolvaragent=zhost"});
    // The level is raised after parsing, so the port has to reach 0 whether or not the printout's
    // lines pass the log's filter.
    p.log.log().setFileLevel(util::Log::SEVERE);
    p.configuration.printOptions();
    EXPECT_EQ(0, p.configuration.getOsrListenerPort());
}

}  // namespace
