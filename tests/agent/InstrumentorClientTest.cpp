// The instrumentation channel against the collector stand-in: registration within its wait
// budget, "low memory" answers, both recovery exchanges byte for byte, the reconnecting thread
// and collector answers that are cut short or out of bounds.
// ctest-labels: threads
#include "agent/InstrumentorClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/HandOverState.h"
#include "util/Properties.h"
#include "util/String.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::OptionList;
using technology::shared::RecoveryInformation;

// Clock readings, recorded sleeps, consumed waits and the cycle wait are in microseconds, while
// the "wait" option is in seconds, so a consumed wait of 3 * SECOND (3000000) exceeds a "wait" of
// 1.
constexpr int64_t SECOND = 1000000;

std::string endpoint(const CollectorStandIn& standIn) { return "127.0.0.1:" + std::to_string(standIn.port()); }

// A block as the recovery exchange carries it: the length, the length XOR 0xAAAAAAAA as a parity
// word, then the bytes. Two bytes give 00000002, AAAAAAA8 and the two bytes themselves; the
// bad-answer cases break this form on purpose.
std::string blob(const std::string& bytes) {
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    return testsupport::bigEndian32(length) + testsupport::bigEndian32(length ^ 0xAAAAAAAAu) + bytes;
}

// The parameter is long long because the parity words do not fit a signed 32-bit integer:
// 0xAAAAAAAA is 2863311530, and a braced list of int32_t would reject it as narrowing. Negative
// values such as -12 go through the same list.
std::string int32s(std::initializer_list<long long> values) {
    std::string out;
    for (long long v : values) out += testsupport::bigEndian32(v);
    return out;
}

// CollectorStandIn::field returns a string value with its JSON quotes still on, so an expected
// string needs them as well; numbers are compared bare.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// An agent whose instrumentation channel is the client under test; managed tells whether it
// counts as a managed runtime.
class InstrumentorAgent : public testsupport::ChannelAgent {
public:
    explicit InstrumentorAgent(const OptionList& options, bool managed = false)
        : ChannelAgent(options), managed_(managed) {}
    // Decides how a failed registration ends: with true the agent is left in STATE_NO_COLLECTOR,
    // with false its instrumentation state stays 0.
    bool isManagedRuntime() override { return managed_; }

private:
    bool managed_;
};

// The registration loop's clock: sleeping only advances the time and records the wait.
class FakeTime {
public:
    // Both callbacks capture this, so the FakeTime must outlive the client it is attached to. The
    // fixture keeps to that by destroying the client in TearDown, before its own members go.
    void attach(agent::InstrumentorClient& client) {
        client.setClock([this] { return now_.load(); },
                        [this](int64_t micros) {
                            // The lock pairs with the one in sleeps(), so a test can read the list
                            // while another thread is sleeping. The clock callback above takes no
                            // lock, which is why now_ is atomic.
                            std::lock_guard<std::mutex> guard(mutex_);
                            sleeps_.push_back(micros);
                            // Moving the clock is what uses up the wait budget. If the time stood
                            // still, a collector that keeps declining would be retried without
                            // end.
                            now_ += micros;
                        });
    }
    // Returns a copy taken under the lock, so the caller can compare it while further sleeps are
    // being recorded.
    std::vector<int64_t> sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }

private:
    // The starting point is arbitrary, since the tests compare the lengths of waits and never an
    // absolute time.
    std::atomic<int64_t> now_{1000 * SECOND};
    std::mutex mutex_;
    std::vector<int64_t> sleeps_;
};

// Agent and client built after the stand-ins of a test exist; the client goes first.
class InstrumentorClientTest : public ::testing::Test {
protected:
    // To be called once per test and before recovery() or client_ is used. The client is given
    // pointers to the agent and its configuration, so the agent has to exist first, and the clock
    // and the peer list query have to be in place before registerWithCollector starts its
    // attempts.
    void build(const OptionList& options, bool managed = false) {
        agent_.reset(new InstrumentorAgent(options, managed));
        client_.reset(new agent::InstrumentorClient(agent_.get(), &agent_->configuration()));
        agent_->setInstrumentationChannel(client_.get());
        time_.attach(*client_);
        // The peer list answer would replace the groups the tests set up.
        client_->setPeerListQuery([] {});
    }
    // A peer list file of one group per entry, for the "collectorlist" option.
    std::string peerList(const std::vector<std::string>& groups) {
        // Each entry becomes one line and so one group. These groups are tried ahead of the
        // "server" endpoint, which is how the tests choose the collector that is met first. The
        // file name is fixed, so a second call in the same test would reuse the path of the first.
        std::string text;
        for (const auto& group : groups) text += group + "\n";
        const std::string path = scratch_.file("collectorlist");
        testsupport::writeWholeFile(path, text);
        return path;
    }
    void TearDown() override {
        // The client holds pointers into the agent and may still have its thread running, so it
        // has to be gone before the agent is destroyed.
        client_.reset();
        agent_.reset();
    }
    // Dereferences agent_, so it works only between the creation of the agent and TearDown. The
    // reference is to the agent's own record, hence what a test stores through it is what the
    // client finds during the exchange.
    RecoveryInformation& recovery() { return *agent_->getRecoveryInformation(); }

    testsupport::ScratchDirectory scratch_{"qvinstr"};
    FakeTime time_;
    std::unique_ptr<InstrumentorAgent> agent_;
    // Declared last so that it is destroyed first: members go in reverse order of declaration,
    // which keeps the agent and the fake clock alive for the client even without TearDown.
    std::unique_ptr<agent::InstrumentorClient> client_;
};

// --- registration budget ---------------------------------------------------------------------

struct BudgetCase {
    const char* name;
    const char* script;
    int waitSeconds;
    // Microseconds of the budget that count as spent before the registration begins, in contrast
    // to waitSeconds above.
    int64_t consumedWait;
    int attempts;
    // The exact waits between attempts, in order. A wait is normally 500000, and the last one is
    // cut to what is left of the budget.
    std::vector<int64_t> sleeps;
    bool registered;
};

class RegistrationBudget : public InstrumentorClientTest, public ::testing::WithParamInterface<BudgetCase> {
protected:
    // The consumed wait is set through a free function and not through the agent, so it outlives
    // the fixture. Left as it is, it would shorten the budget of tests that run later in the same
    // process.
    void TearDown() override {
        InstrumentorClientTest::TearDown();
        util::setWaitConsumed(0);
    }
};

TEST_P(RegistrationBudget, RetriesWithinTheBudget) {
    const BudgetCase& c = GetParam();
    CollectorStandIn standIn(c.script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    // Set before the registration, which subtracts it from the budget it works with.
    util::setWaitConsumed(c.consumedWait);
    build({{"server", endpoint(standIn)}, {"wait", std::to_string(c.waitSeconds)}});

    // The empty callback stands for no shutdown check, so only the budget or the collector's
    // answer can end the loop.
    EXPECT_EQ(client_->registerWithCollector({}), c.registered);

    EXPECT_EQ(agent_->countLogLines("Client::connect(): connecting to"), c.attempts);
    EXPECT_EQ(time_.sleeps(), c.sleeps);
    EXPECT_EQ(client_->isConnected(), c.registered);
    // A failed registration reports itself once, not once per attempt, and an unmanaged agent
    // keeps instrumentation state 0.
    if (!c.registered) {
        EXPECT_EQ(agent_->countLogLines("Unable to register with Server/Collector"), 1);
        EXPECT_EQ(agent_->getInstrumentationState(), 0);
    }
}

// The answer 400 is the one the client retries. In the cases below 401 and 500 end the
// registration after a single attempt, although their budget of 5 seconds would allow more.
const char* const DECLINED = R"({"default": {"part1": 400}})";

// With 2 seconds and 1200000 already consumed, 800000 remain: attempt, sleep 500000, attempt,
// sleep 300000, and the budget is gone with no third attempt. With nothing consumed, the same 2
// seconds give four attempts and four full sleeps. A budget of zero, or one that is already
// overdrawn, still allows the first attempt but no sleep.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationBudget,
    ::testing::Values(
        BudgetCase{"DeclinedUntilTheBudgetEnds", DECLINED, 2, 0, 4, {500000, 500000, 500000, 500000}, false},
        BudgetCase{"ZeroBudgetStillTriesOnce", DECLINED, 0, 0, 1, {}, false},
        BudgetCase{"ConsumedWaitIsSubtracted", DECLINED, 2, 1200000, 2, {500000, 300000}, false},
        BudgetCase{"ConsumedWaitBeyondTheBudgetTriesOnce", DECLINED, 1, 3 * SECOND, 1, {}, false},
        BudgetCase{"VersionMismatchStopsAtOnce", R"({"default": {"part1": 401}})", 5, 0, 1, {}, false},
        BudgetCase{"CollectorErrorStopsAtOnce", R"({"default": {"part1": 500}})", 5, 0, 1, {}, false},
        BudgetCase{"ThirdAttemptSucceeds", R"({"connections": [{"part1": 400}, {"part1": 400}]})", 5, 0, 3,
                   {500000, 500000}, true}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST_F(InstrumentorClientTest, ShutdownCheckEndsRegistration) {
    CollectorStandIn standIn(DECLINED);
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "10"}});
    // The check answers true from the start, yet one attempt is still counted, so it stops the
    // retries and not the first connect. The 10 seconds of budget make sure that the budget is not
    // what ends the loop.
    EXPECT_FALSE(client_->registerWithCollector([] { return true; }));
    EXPECT_EQ(agent_->countLogLines("Client::connect(): connecting to"), 1);
    EXPECT_STREQ(client_->getLastError().what(), "Shutting down the agent");
}

TEST_F(InstrumentorClientTest, RegistrationAsksForThePeerListFirst) {
    // The two addresses joined by "|" are one entry, hence one group. Together with the configured
    // collector that makes the two groups counted at the end.
    CollectorStandIn standIn(R"({"channels": {"Load Balancing": {"peers": ["127.0.0.1:1|127.0.0.1:2"]}}})");
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "5"}});
    // Passing an empty function undoes the stub that build() installed, so this test really sends
    // the query.
    client_->setPeerListQuery({});  // the built-in query

    // The stored list puts the peers first: the registration goes through them (refused) on
    // its way to the configured collector, which stays last.
    ASSERT_TRUE(client_->registerWithCollector({}));

    ASSERT_TRUE(standIn.waitForFrames("handshake", 1, 10));
    EXPECT_EQ(standIn.frames("loadBalancing").size(), 1u);
    EXPECT_EQ(CollectorStandIn::field(standIn.frames("part2")[0], "channel"), "101");
    EXPECT_EQ(agent_->configuration().getCollectorList().getGroupCount(), 2u);
}

TEST_F(InstrumentorClientTest, ManagedRuntimeContinuesWithoutInstrumentation) {
    // The answer 401 ends the attempts at once, so the test reaches the managed runtime's fallback
    // without going through the retry waits.
    CollectorStandIn standIn(R"({"default": {"part1": 401}})");
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "1"}}, true);
    EXPECT_FALSE(client_->registerWithCollector({}));
    EXPECT_EQ(agent_->getInstrumentationState(), agent::InstrumentorClient::STATE_NO_COLLECTOR);
    EXPECT_EQ(agent_->countLogLines("Unable to register with Server/Collector, CONTINUING WITHOUT INSTRUMENTATION."), 1);
}

// --- low memory ------------------------------------------------------------------------------

TEST_F(InstrumentorClientTest, LowMemoryMovesToTheNextGroup) {
    // The 406 comes as the final answer, after part1 and part2 have gone through. The group is
    // therefore reached and its connection set up before it turns the agent away.
    CollectorStandIn lowMemory(R"({"channels": {"Instrumentation": {"final": 406}}})");
    CollectorStandIn next;
    ASSERT_TRUE(lowMemory.ready() && next.ready());
    // The listed group goes first and the "server" endpoint last, so the client has to meet the
    // low memory collector before the other one.
    build({{"server", endpoint(next)}, {"wait", "5"}, {"collectorlist", peerList({endpoint(lowMemory)})}});

    ASSERT_TRUE(client_->registerWithCollector({}));

    EXPECT_EQ(lowMemory.frames("part2").size(), 1u);
    ASSERT_TRUE(next.waitForFrames("handshake", 1, 10));
    // The numbers in brackets are the position of the group that declined and the number of
    // groups: the first of two.
    EXPECT_EQ(agent_->countLogLines("Received 'low memory' response from Collector " + endpoint(lowMemory) +
                                    ", trying to reconnect to next one (1/2)"),
              1);
    // Since another group accepted, the low memory state is not set, but the refusal stays counted
    // in getLowResourceCount().
    EXPECT_EQ(agent_->getInstrumentationState(), 0);
    EXPECT_EQ(client_->getLowResourceCount(), 1);
}

TEST_F(InstrumentorClientTest, LowMemoryWithOneGroupRunsWithoutInstrumentation) {
    CollectorStandIn lowMemory(R"({"channels": {"Instrumentation": {"final": 406}}})");
    ASSERT_TRUE(lowMemory.ready());
    build({{"server", endpoint(lowMemory)}, {"wait", "5"}});

    // Registration counts as successful here. The agent stays connected without instrumentation,
    // which only the instrumentation state reveals.
    ASSERT_TRUE(client_->registerWithCollector({}));

    EXPECT_EQ(agent_->countLogLines("Starting without instrumentation due to low memory on collector side."), 1);
    EXPECT_EQ(agent_->getInstrumentationState(), agent::InstrumentorClient::STATE_LOW_MEMORY);
    // Low memory is not treated like a declined connect: the client neither sleeps nor tries the
    // same group again, although 5 seconds of budget are left.
    EXPECT_EQ(time_.sleeps(), std::vector<int64_t>{});
    // The state the handshake reports afterwards is the one set.
    ASSERT_TRUE(lowMemory.waitForFrames("request", 1, 10));
    EXPECT_NE(lowMemory.frames("request")[0].find("[\"agent.instrumentationState\", \"4\"]"), std::string::npos);
}

// --- recovery exchanges ----------------------------------------------------------------------

TEST_F(InstrumentorClientTest, ReceivedRecoveryDataReplacesTheBlocksItCarries) {
    // With 403 the collector sends recovery data to the agent, four integers and then the blocks;
    // 402 in the tests further down asks for the opposite direction.
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": {"final": 403, "recovery": {
        "ints": [7, -8, 9, 2147483647],
        "blocks": {"AgentPeer": "0001feff", "Instrumentation": "c0ffee", "Sensors": "",
                   "MethodRuleRealtimeCache": "5a"}}}}})");
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "5"}});
    // Two blocks are filled beforehand to show what survives: Sensors arrives empty in the answer,
    // and ApiStringData is not part of it.
    recovery().setSensors(new util::Bin("keep", 4));
    recovery().setApiStringData(new util::Bin("api", 3));

    ASSERT_TRUE(client_->registerWithCollector({}));

    EXPECT_EQ(recovery().getValue(0), 7);
    // The negative value shows that the sign survives the 32-bit transfer, and 2147483647 below is
    // the largest value that fits.
    EXPECT_EQ(recovery().getValue(1), -8);
    EXPECT_EQ(recovery().getValue(2), 9);
    EXPECT_EQ(recovery().getValue(3), 2147483647);
    struct Expected {
        RecoveryInformation::Block block;
        std::string bytes;
    };
    // The first entry needs an explicit length because its bytes begin with zero, which would
    // otherwise end the string at once. CLASS_RULE_CACHE was neither set nor sent, and has to come
    // back as an empty block.
    const Expected expected[] = {
        {RecoveryInformation::AGENT_PEER, std::string("\x00\x01\xfe\xff", 4)},
        {RecoveryInformation::INSTRUMENTATION, "\xc0\xff\xee"},
        {RecoveryInformation::METHOD_RULE_REALTIME_CACHE, "\x5a"},
        {RecoveryInformation::SENSORS, "keep"},       // an empty block keeps the old one
        {RecoveryInformation::API_STRING_DATA, "api"},  // never replaced by this exchange
        {RecoveryInformation::CLASS_RULE_CACHE, ""},
    };
    for (const Expected& e : expected) {
        const util::Bin* bin = recovery().getBlock(e.block);
        // The string is built from pointer and length, so zero bytes inside a block are compared
        // too.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bin->getData()), bin->getLength()), e.bytes)
            << RecoveryInformation::getBlockName(e.block);
    }
}

// A client whose class table holds one class.
class ClassTableClient : public agent::InstrumentorClient {
public:
    using InstrumentorClient::InstrumentorClient;
    // Sends one fixed class in place of the real table, so that each field in the collector's
    // frame has a known value.
    int32_t sendClassInfos() override {
        util::ArrayList<util::String> interfaces;
        interfaces.add("java/io/Serializable");
        interfaces.add("java/lang/Runnable");
        uint8_t digest[technology::shared::ClassInfo::DIGEST_SIZE];
        // Gives the bytes f0, f1 and so on up to ff. Being distinct, they would show a shifted or
        // reordered digest in the hexadecimal comparison.
        for (int i = 0; i < technology::shared::ClassInfo::DIGEST_SIZE; ++i) digest[i] = static_cast<uint8_t>(0xf0 + i);
        technology::shared::ClassInfo info("com/example/Shop", digest, 4321, "Shop.java", interfaces, 0x21);
        info.setBytecode(new util::Bin("\xca\xfe\xba\xbe", 4));
        const technology::shared::ClassInfo* table[] = {&info};
        // The 5 is the table size announced to the collector, and the last argument is how many
        // entries the array holds. They differ on purpose, so the test can tell the two apart on
        // the wire.
        writeClassInfos(5, table, 1);
        return 0;
    }
};

struct SentRecoveryCase {
    const char* name;
    // Whether the agent holds recovery data before it registers. Without it the exchange has to
    // take place all the same.
    bool kept;
    const char* ints;
    const char* bitsets;
    // Only the blocks listed here are compared, so a case need not name those it does not care
    // about.
    std::vector<std::pair<const char*, std::string>> blocks;  // name, hexadecimal
};

class SentRecovery : public InstrumentorClientTest, public ::testing::WithParamInterface<SentRecoveryCase> {};

TEST_P(SentRecovery, EveryByteReachesTheCollector) {
    const SentRecoveryCase& c = GetParam();
    // The answer 402 makes the client send its recovery data, its class table included.
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": {"final": 402}}})");
    ASSERT_TRUE(standIn.ready());
    // build() would create a plain InstrumentorClient, so its steps are repeated here with
    // ClassTableClient. The fake clock is not attached, as this registration is expected to
    // succeed without a retry.
    agent_.reset(new InstrumentorAgent({{"server", endpoint(standIn)}, {"wait", "5"}}));
    client_.reset(new ClassTableClient(agent_.get(), &agent_->configuration()));
    agent_->setInstrumentationChannel(client_.get());
    client_->setPeerListQuery([] {});
    if (c.kept) {
        for (int i = 0; i < 4; ++i) recovery().setValue(i, 100 + i);
        recovery().setAgentPeer(new util::Bin("\x0a\x0b", 2));
        recovery().setApiStringData(new util::Bin("\x01", 1));
        recovery().setDelegationGroupCache(new util::Bin("\xde\xad", 2));
        const uint8_t dotnet[] = {0x0f, 0xf0};
        const uint8_t old[] = {0x81};
        // Each set is given its size in bits and the bytes that hold them. Kind 0 is set before
        // kind 2, but the expected frame lists 2 first, so the order on the wire does not follow
        // the order of these calls. Kind 1 stays unset and is left out.
        recovery().setCapabilities(0, new util::Bitset(8, old));
        recovery().setCapabilities(2, new util::Bitset(16, dotnet));
    }

    ASSERT_TRUE(client_->registerWithCollector({}));

    ASSERT_TRUE(standIn.waitForFrames("recoveryInfo", 1, 10));
    const std::string frame = standIn.frames("recoveryInfo")[0];
    EXPECT_EQ(CollectorStandIn::field(frame, "ints"), c.ints);
    EXPECT_EQ(CollectorStandIn::field(frame, "bitsets"), c.bitsets);
    const std::string blockHex = CollectorStandIn::field(frame, "blockHex");
    // blockHex is itself an object, so field is applied a second time with the block's name to
    // reach the hexadecimal text.
    for (const auto& block : c.blocks) EXPECT_EQ(CollectorStandIn::field(blockHex, block.first), quoted(block.second)) << block.first;
    EXPECT_EQ(CollectorStandIn::field(frame, "classTableEntries"), "5");
    const std::string info = CollectorStandIn::field(frame, "classInfos");
    EXPECT_EQ(CollectorStandIn::field(info, "name"), "\"com/example/Shop\"");
    EXPECT_EQ(CollectorStandIn::field(info, "length"), "4321");
    EXPECT_EQ(CollectorStandIn::field(info, "digest"), "\"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\"");
    EXPECT_EQ(CollectorStandIn::field(info, "interfaces"), "[\"java/io/Serializable\", \"java/lang/Runnable\"]");
    EXPECT_EQ(CollectorStandIn::field(info, "source"), "\"Shop.java\"");
    EXPECT_EQ(CollectorStandIn::field(info, "modifiers"), "33");
    EXPECT_EQ(CollectorStandIn::field(info, "bytecodeHex"), "\"cafebabe\"");
    EXPECT_EQ(CollectorStandIn::field(frame, "runtimeVersion"), "[-1]");
    EXPECT_EQ(agent_->countLogLines("INVALID RESPONSE"), 0);
}

// The second case shows the difference between blocks and sets: its nine blocks are sent with no
// bytes in them, while the list of bitsets is simply empty. The integers are sent as zeros when
// none were set.
INSTANTIATE_TEST_SUITE_P(
    Cases, SentRecovery,
    ::testing::Values(
        SentRecoveryCase{"KeptBlocksAndSets", true, "[100, 101, 102, 103]",
                         R"([{"kind": 2, "hex": "0ff0"}, {"kind": 0, "hex": "81"}])",
                         {{"AgentPeer", "0a0b"}, {"ApiStringData", "01"}, {"DelegationGroupCache", "dead"},
                          {"Sensors", ""}, {"MethodRuleRealtimeCache", ""}}},
        SentRecoveryCase{"NothingKeptStillSendsEveryBlock", false, "[0, 0, 0, 0]", "[]",
                         {{"AgentPeer", ""}, {"AgentConfigData", ""}, {"ApiStringData", ""}, {"Instrumentation", ""},
                          {"ClassRuleCache", ""}, {"MethodRuleCache", ""}, {"Sensors", ""},
                          {"DelegationGroupCache", ""}, {"MethodRuleRealtimeCache", ""}}}),
    [](const ::testing::TestParamInfo<SentRecoveryCase>& info) { return std::string(info.param.name); });

// --- handshake ending ------------------------------------------------------------------------

struct BufferCase {
    const char* name;
    // Options given to the agent itself. A value configured here wins over the one the collector
    // sends.
    OptionList options;
    const char* collectorProperties;
    uint32_t threshold;
    uint32_t size;
    int32_t count;
};

class BufferSettings : public InstrumentorClientTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferSettings, CollectorValuesAreClampedAndConfiguredOnesKept) {
    const BufferCase& c = GetParam();
    CollectorStandIn standIn(std::string(R"({"channels": {"Instrumentation": {"properties": )") +
                             c.collectorProperties + "}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    OptionList options = c.options;
    options.push_back({"server", endpoint(standIn)});
    build(options);
    ASSERT_TRUE(client_->registerWithCollector({}));
    // Read after registration, since the collector's properties arrive with the final part of the
    // handshake.
    EXPECT_EQ(agent_->configuration().getBufferSaturationPercent(), c.threshold);
    EXPECT_EQ(agent_->configuration().getBufferSize(), c.size);
    EXPECT_EQ(agent_->configuration().getBufferCount(), c.count);
}

// Values out of range are moved to the nearest limit: 250 percent becomes 100, size 1 becomes 24
// and count 1 becomes 2. The count also depends on the size, so 2000000000 chunks of 65536 end as
// 16378. Text such as "12x" is dropped whole instead of being read as 12, which leaves the
// defaults 80, 96 and 100000.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferSettings,
    ::testing::Values(
        BufferCase{"Taken", {}, R"({"agent.buffersaturationthreshold": "50", "agent.buffersize": "128", "agent.buffercount": "2000"})",
                   50, 128, 2000},
        BufferCase{"ClampedLikeTheBufferManager", {},
                   R"({"agent.buffersaturationthreshold": "250", "agent.buffersize": "1", "agent.buffercount": "1"})", 100,
                   24, 2},
        BufferCase{"ChunkCountFitsTheBlock", {}, R"({"agent.buffersize": "65536", "agent.buffercount": "2000000000"})", 80,
                   65536, 16378},
        BufferCase{"TextThatIsNoNumberIsIgnored", {}, R"({"agent.buffersize": "12x", "agent.buffercount": ""})", 80, 96,
                   100000},
        BufferCase{"ConfiguredCountIsKept", {{"buffers", "5000"}}, R"({"agent.buffercount": "2000"})", 80, 96, 5000}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST_F(InstrumentorClientTest, RequestsAfterTheHandshakeAndLogOff) {
    // The timer pair is expected to reach the agent as calibrateTimeProvider(1,0), and the
    // property to switch recovery on in the client.
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": {"timer": [1, 0],
        "properties": {"agent.recoveryenabled": "true"}}}})");
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "5"}});
    ASSERT_TRUE(client_->registerWithCollector({}));
    EXPECT_TRUE(client_->isRecoveryEnabled());
    EXPECT_EQ(agent_->recorder.count("calibrateTimeProvider(1,0)"), 1u);

    EXPECT_EQ(client_->ping(), 0);
    util::Properties sub(nullptr, false);
    sub.put("agent.name", "worker");
    // Returns the collector's status, unlike ping() and logOff(), whose success is 0.
    EXPECT_EQ(client_->registerSubAgent(17, &sub), 200);
    EXPECT_EQ(client_->logOff(agent::InstrumentorClient::LOGOFF_RECONNECT, false, false, false), 0);
    EXPECT_FALSE(client_->isConnected());
    EXPECT_EQ(client_->sendPingRequest(), agent::InstrumentorClient::STATUS_NOT_CONNECTED);

    // The four are, in order, the handshake's properties, the ping, the sub-agent registration and
    // the log-off; the indexes below rely on that order.
    ASSERT_TRUE(standIn.waitForFrames("request", 4, 10));
    const std::vector<std::string> requests = standIn.frames("request");
    EXPECT_EQ(CollectorStandIn::field(requests[0], "request"), "31");  // the handshake's own properties
    EXPECT_EQ(CollectorStandIn::field(requests[1], "request"), "10");
    // The client puts the agent type in front of the properties it was given, which held only the
    // name.
    EXPECT_EQ(CollectorStandIn::field(requests[2], "properties"), R"([["agent.type", "sub"], ["agent.name", "worker"]])");
    EXPECT_EQ(CollectorStandIn::field(requests[3], "request"), "5");
    EXPECT_EQ(CollectorStandIn::field(requests[3], "reason"), "2");
    // A first connect carries no recovery flag.
    const std::string properties = standIn.frames("properties")[0];
    EXPECT_EQ(properties.find("agent.recoveryenabled"), std::string::npos);
    EXPECT_NE(properties.find("[\"agent.bootstrap\", \""), std::string::npos);
}

// --- the reconnecting thread -----------------------------------------------------------------

TEST_F(InstrumentorClientTest, ThreadReconnectsToTheNextGroupWithRecoveryRequired) {
    // Held by pointer so that the test can end this collector halfway through, while the second
    // one keeps running.
    auto first = std::make_unique<CollectorStandIn>();
    CollectorStandIn second;
    ASSERT_TRUE(first->ready() && second.ready());
    build({{"server", endpoint(second)}, {"wait", "5"}, {"collectorlist", peerList({endpoint(*first)})}});
    ASSERT_TRUE(client_->registerWithCollector({}));
    ASSERT_TRUE(first->waitForFrames("handshake", 1, 10));
    // 20 milliseconds between cycles, set before the thread starts, so that the pings and the
    // failed reconnects follow each other quickly.
    client_->setCycleWait(20000);
    ASSERT_EQ(client_->startThread(), APR_SUCCESS);
    ASSERT_TRUE(first->waitForFrames("request", 2, 10));  // the handshake's properties and a ping

    // Ends the collector the client is connected to. The thread's next cycles fail against this
    // group until it moves on to the second.
    first.reset();

    ASSERT_TRUE(second.waitForFrames("handshake", 1, 20)) << agent_->logText();
    const std::string part2 = second.frames("part2")[0];
    EXPECT_EQ(CollectorStandIn::field(part2, "reason"), "8");
    const std::string properties = second.frames("properties")[0];
    EXPECT_NE(properties.find(R"(["agent.recoveryrequired", "true"])"), std::string::npos);
    EXPECT_NE(properties.find(R"(["agent.recoveryenabled", "false"])"), std::string::npos);
    // The thread is stopped before the client's state is examined, so a running cycle cannot
    // change the values while they are read.
    EXPECT_EQ(client_->stopBackgroundMonitoring(), APR_SUCCESS);
    EXPECT_FALSE(client_->isThreadRunning());
    EXPECT_TRUE(client_->isConnected());
    // The need for recovery was announced in the handshake with the second collector; once that
    // has succeeded it is cleared, and so is the failure count.
    EXPECT_FALSE(client_->isRecoveryRequired());
    EXPECT_EQ(client_->getReconnectFailures(), 0);
    // The client changes group only after this many failed reconnects, so at least that number
    // must be in the log.
    EXPECT_GE(agent_->countLogLines("Instrumentation channel reconnect failed"), agent::InstrumentorClient::MAX_RECONNECT_FAILURES);
    // A second stop finds no thread and says so instead of repeating the success.
    EXPECT_EQ(client_->stopBackgroundMonitoring(), agent::InstrumentorClient::STATUS_NO_THREAD);
}

TEST_F(InstrumentorClientTest, WakingLogOffReconnectsAtOnceWithRecovery) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "5"}});
    ASSERT_TRUE(client_->registerWithCollector({}));
    // A long cycle: only the wake-up can make the thread reconnect within the test's wait.
    client_->setCycleWait(60 * SECOND);
    ASSERT_EQ(client_->startThread(), APR_SUCCESS);
    ASSERT_TRUE(standIn.waitForFrames("request", 2, 10));  // the thread runs: it has pinged

    // The last argument is the wake-up, which RequestsAfterTheHandshakeAndLogOff leaves false and
    // thereby stays disconnected.
    client_->logOff(agent::InstrumentorClient::LOGOFF_RECONNECT, false, false, true);

    ASSERT_TRUE(standIn.waitForFrames("handshake", 2, 20)) << agent_->logText();
    EXPECT_EQ(CollectorStandIn::field(standIn.frames("part2")[1], "reason"), "8");
    EXPECT_NE(standIn.frames("properties")[1].find(R"(["agent.recoveryrequired", "true"])"), std::string::npos);
    EXPECT_EQ(client_->stopBackgroundMonitoring(), APR_SUCCESS);
}

// --- collector answers out of bounds ---------------------------------------------------------

struct BadAnswerCase {
    const char* name;
    std::string finalReply;  // the stand-in's reply at the final answer
    const char* logFragment;
};

// The bytes sent in place of the final answer; the stand-in then waits for the agent to close.
std::string garbage(const std::string& bytes) {
    // The bytes travel as hexadecimal because the script is JSON and could not hold arbitrary
    // binary data.
    return R"({"action": "garbage", "bytes": ")" + testsupport::toHex(bytes) + "\"}";
}

class BadHandshakeAnswer : public InstrumentorClientTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(BadHandshakeAnswer, EndsTheConnectionAndKeepsNothing) {
    const BadAnswerCase& c = GetParam();
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": {"final": )" + c.finalReply + "}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    // The stand-in holds the connection open after its answer: the socket time-out ends a read
    // that waits for bytes that never come.
    build({{"server", endpoint(standIn)}, {"wait", "0"}, {"sotimeout", "1"}});

    // With a wait of 0 there is exactly one attempt, so what follows is the effect of a single
    // broken answer.
    EXPECT_FALSE(client_->registerWithCollector({}));

    EXPECT_FALSE(client_->isConnected());
    EXPECT_GE(agent_->countLogLines(c.logFragment), 1) << agent_->logText();
    // Several answers carry the integers 1 to 4 and a valid first block before the broken part.
    // That none of it is found here shows that recovery data is taken over only once it has been
    // read whole.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recovery().getValue(i), 0);
    EXPECT_FALSE(recovery().hasBlock(RecoveryInformation::AGENT_PEER));
}

// The sound beginning of a recovery answer: the code 403, four integers and one valid block. The
// cases append a broken second block, which the client names AgentConfigData.
const std::string RECOVERY = int32s({403, 1, 2, 3, 4}) + blob("\x01\x02");

// The first block case announces 100 bytes with a correct parity word but only 3 follow, so the
// read runs dry. The second has correct parity too and fails on the bound alone. The third
// announces 2 bytes with the parity word AAAAAAAA where AAAAAAA8 belongs. The property cases do
// the same for counts: 3 pairs announced with one present, and 1000, which is refused as a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHandshakeAnswer,
    ::testing::Values(
        BadAnswerCase{"RecoveryBlockLongerThanWhatFollows", garbage(RECOVERY + int32s({100, 100 ^ 0xAAAAAAAAll}) + "abc"),
                      "Exception while connecting to Server/Collector"},
        BadAnswerCase{"RecoveryBlockBeyondTheBound", garbage(RECOVERY + int32s({0x7fffffff, 0x7fffffff ^ 0xAAAAAAAAll})),
                      "invalid blob length 2147483647"},
        BadAnswerCase{"RecoveryBlockParityBroken", garbage(RECOVERY + int32s({2, 0xAAAAAAAAll}) + "ab"),
                      "recovery block AgentConfigData unreadable"},
        BadAnswerCase{"PropertyCountBeyondWhatFollows",
                      garbage(int32s({200, 3}) + testsupport::bigEndian16(1) + "k" + testsupport::bigEndian16(1) + "v"),
                      "InstrumentorClient::readProperties(): Error reading properties"},
        BadAnswerCase{"PropertyCountBeyondTheBound", garbage(int32s({200, 1000})), "Invalid number of properties received"},
        BadAnswerCase{"FinalAnswerCutShort", R"({"action": "close-mid", "code": 403, "cut": 3})",
                      "Exception while connecting to Server/Collector"}),
    [](const ::testing::TestParamInfo<BadAnswerCase>& info) { return std::string(info.param.name); });

struct PseudoMethodCase {
    const char* name;
    std::string answer;  // the collector's answer to request 27, then the stand-in closes
    std::vector<int32_t> ids;
    // Whether the channel survives. A plain refusal leaves it open, whereas a list that cannot be
    // read to its end closes it.
    bool staysConnected;
    const char* logFragment;
};

class PseudoMethods : public InstrumentorClientTest, public ::testing::WithParamInterface<PseudoMethodCase> {};

TEST_P(PseudoMethods, OnlyAWholeListIsTaken) {
    const PseudoMethodCase& c = GetParam();
    // "after" places these bytes behind a complete handshake, so registration succeeds and only
    // the later request meets them.
    CollectorStandIn standIn(R"({"channels": {"Instrumentation": {"after": {"action": "garbage", "bytes": ")" +
                             testsupport::toHex(c.answer) + "\"}}}}");
    ASSERT_TRUE(standIn.ready());
    build({{"server", endpoint(standIn)}, {"wait", "5"}, {"sotimeout", "1"}});
    ASSERT_TRUE(client_->registerWithCollector({}));

    util::ArrayList<int32_t> ids;
    ids.add(-5);  // emptied first
    client_->requestPseudoMethods(3, ids);

    std::vector<int32_t> got;
    for (uint64_t i = 0; i < ids.size(); ++i) got.push_back(ids.get(i));
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(client_->isConnected(), c.staysConnected);
    EXPECT_EQ(agent_->countLogLines(c.logFragment), 1) << agent_->logText();
}

// A count of 5 with two identifiers behind it yields an empty list, not the two that did arrive.
// Counts outside 0..1048576, negative ones included, are refused by value before any identifier is
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PseudoMethods,
    ::testing::Values(
        PseudoMethodCase{"WholeList", int32s({200, 3, 11, -12, 13}), {11, -12, 13}, true,
                         "Requesting pseudo methods from server..."},
        PseudoMethodCase{"Refused", int32s({500}), {}, true, "Could not retrieve pseudo methods from server"},
        PseudoMethodCase{"CountBeyondWhatFollows", int32s({200, 5, 1, 2}), {}, false,
                         "requestPseudoMethods(): Error while retrieving methods"},
        PseudoMethodCase{"CountBeyondTheBound", int32s({200, 0x7fffffff}), {}, false, "outside 0..1048576"},
        PseudoMethodCase{"NegativeCount", int32s({200, -1}), {}, false, "method count -1"}),
    [](const ::testing::TestParamInfo<PseudoMethodCase>& info) { return std::string(info.param.name); });

TEST_F(InstrumentorClientTest, PseudoMethodsOnADisconnectedChannelSendNothing) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    // The client is built but never registered, so its channel has not been opened.
    build({{"server", endpoint(standIn)}, {"wait", "0"}});
    util::ArrayList<int32_t> ids;
    client_->requestPseudoMethods(3, ids);
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_EQ(agent_->countLogLines("Requesting pseudo methods"), 0);
    // Not even a connection was attempted: the request does not connect on demand.
    EXPECT_TRUE(standIn.frames("connect").empty());
}

}  // namespace
