// ctest-labels: threads
#include "agent/ControllerClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "agent/ControllerLogFileRequestHandler.h"
#include "agent/CustomSensorProperty.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/Payload.h"
#include "support/agent/RecordingConnection.h"
#include "support/agent/TestChannels.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"

namespace {

using agent::AgentParameters;
using agent::ControllerClient;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::Payload;

OptionList clientOptions(apr_port_t port = 9) {
    return {{"collector", "127.0.0.1:" + std::to_string(port)},
            {"agentname", "x"},
            {"sotimeout", "10"},
            {"ctimeout", "5"},
            {"debugflags", "debugControllerNative=true"}};
}

// A controller client over an agent that connects nothing; the readers need no connection.
class ControllerClientReaderTest : public ::testing::Test {
protected:
    ControllerClientReaderTest() : agent(clientOptions()), client(&agent, &agent.configuration(), nullptr) {}

    // Must stay declared ahead of client: members are built in declaration order, and client's
    // constructor takes both the address of this agent and a reference into its configuration. The
    // same order destroys client first.
    ChannelAgent agent;
    ControllerClient client;
};

TEST_F(ControllerClientReaderTest, ChannelKindAndReadTimeout) {
    EXPECT_EQ(103, client.getChannelKind());
    EXPECT_EQ(300000000, client.getHandshakeTimeout());
}

TEST_F(ControllerClientReaderTest, PropertiesMergeAndReplaceWithInt16Count) {
    util::Properties properties(nullptr, true);
    properties.put("keep", "1");
    properties.put("a", "old");
    // Zero and a negative count both mean that no pairs follow. The call still reports success and
    // leaves the two seeded entries as they were.
    for (int count : {0, -3}) {
        EXPECT_TRUE(client.readProperties(*Payload().i16(count).str("ignored").buffer(), properties)) << count;
    }
    EXPECT_EQ(2u, properties.size());
    // The count is in pairs, so 2 announces four strings. "a" overwrites the seeded value, "b" is
    // new, and "keep" survives because the reader merges into the map it is given instead of
    // emptying it first.
    auto payload = Payload().i16(2).str("a").str("new").str("b").str("").buffer();
    EXPECT_TRUE(client.readProperties(*payload, properties));
    EXPECT_EQ(0u, payload->remaining());
    EXPECT_STREQ("new", properties.getString("a", nullptr));
    // The nullptr default separates an entry holding an empty value from one that is absent: a
    // dropped "b" would return nullptr and fail the comparison.
    EXPECT_STREQ("", properties.getString("b", nullptr));
    EXPECT_STREQ("1", properties.getString("keep", nullptr));
}

TEST_F(ControllerClientReaderTest, AgentOptionsGoToAFreshMapOwnedByTheCaller) {
    // The reader returns a raw pointer that the caller must delete, hence the unique_ptr. The
    // payload repeats "k1", so two pairs end as one entry holding the later value.
    std::unique_ptr<util::Properties> options(
        client.readAgentOptions(*Payload().i32(2).str("k1").str("v1").str("k1").str("v2").buffer()));
    ASSERT_NE(nullptr, options);
    EXPECT_EQ(1u, options->size());
    EXPECT_STREQ("v2", options->getString("k1", nullptr));
    // A negative count yields an empty map, not a null pointer, so callers can use the result
    // without testing the count themselves.
    std::unique_ptr<util::Properties> none(client.readAgentOptions(*Payload().i32(-1).buffer()));
    EXPECT_EQ(0u, none->size());
}

TEST_F(ControllerClientReaderTest, MethodListSetsOnlyIdsUpTo16383) {
    util::Bitset bits(16384);
    bits.set(7);
    // A set of 16384 bits has 16383 as its highest index. Of the four ids, 16384 is one past the
    // end and -1 is out of range whether taken as signed or as 65535, so both are skipped without
    // failing the message. Bit 7, set beforehand, must vanish because the received list replaces
    // the old one.
    client.readMethodList(*Payload().i32(4).i16(16383).i16(16384).i16(-1).i16(5).buffer(), bits);
    EXPECT_EQ(2, bits.count());
    EXPECT_TRUE(bits.isSet(16383));
    EXPECT_TRUE(bits.isSet(5));
    EXPECT_FALSE(bits.isSet(7));

    // A count the payload cannot hold is refused before the old list is cleared.
    EXPECT_THROW(client.readMethodList(*Payload().i32(3).i16(1).buffer(), bits),
                 Buffer::BufferCorruptionException);
    // Three 16-bit ids need six bytes and only two follow the count. Still finding the two bits
    // from the previous call shows that the size check comes before the clearing.
    EXPECT_EQ(2, bits.count());
}

// Each case seeds a list, feeds the reader a count followed by that many ids, and checks the
// result code as well as the stored ids. What counts as a change is judged on what is kept: 300
// ids whose first 255 match the stored ones report LIST_UNCHANGED.
TEST_F(ControllerClientReaderTest, SensorTypeListReportsChangesAndNeverPassesItsArray) {
    struct Case {
        const char* name;
        std::vector<int32_t> before;
        std::vector<int32_t> received;  // empty: count 0
        int32_t expected;
        std::vector<int32_t> after;
    };
    std::vector<int32_t> many;
    for (int32_t i = 1; i <= 300; ++i) many.push_back(i);
    std::vector<int32_t> first255(many.begin(), many.begin() + 255);
    const Case cases[] = {
        {"same ids", {4, 5, 6}, {4, 5, 6}, ControllerClient::LIST_UNCHANGED, {4, 5, 6}},
        {"one fewer clears the old last", {4, 5, 6}, {4, 5}, ControllerClient::LIST_CHANGED, {4, 5}},
        {"one more", {4}, {4, 9}, ControllerClient::LIST_CHANGED, {4, 9}},
        {"empty to empty", {}, {}, ControllerClient::LIST_UNCHANGED, {}},
        {"emptied", {3}, {}, ControllerClient::LIST_CHANGED, {}},
        {"300 ids keep 255", {}, many, ControllerClient::LIST_CHANGED, first255},
        {"300 ids after the same 255", first255, many, ControllerClient::LIST_UNCHANGED, first255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentParameters::SensorTypeList list;
        AgentParameters::makeSensorTypeList(c.before.data(), static_cast<int32_t>(c.before.size()), list);
        Payload payload;
        payload.i32(static_cast<int64_t>(c.received.size()));
        for (int32_t id : c.received) payload.i32(id);
        auto buffer = payload.buffer();
        EXPECT_EQ(c.expected, client.readSensorTypeList(*buffer, list));
        // The payload is read to its end even when ids are discarded. With 300 ids, the 45 that do
        // not fit must still be consumed, or whatever follows in a message would be read from the
        // wrong position.
        EXPECT_EQ(0u, buffer->remaining());
        EXPECT_EQ(static_cast<int32_t>(c.after.size()), list.count());
        // The element at index MAX_SENSOR_TYPES has to remain 0 in every case. The 300-id cases
        // would overwrite it if the copy ran past the permitted number of ids.
        EXPECT_EQ(0, list.ids[AgentParameters::MAX_SENSOR_TYPES]);
        for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(c.after[i], list.ids[i]) << i;
    }
}

TEST_F(ControllerClientReaderTest, PublishedSensorTypeListIsReplacedOnlyWhenItChanged) {
    util::Published<AgentParameters::SensorTypeList> published;
    // This handle is held across both calls. It shows whether an unchanged list keeps the
    // published object, and later whether a change touched the object that earlier readers still
    // hold.
    const auto before = published.get();
    EXPECT_EQ(ControllerClient::LIST_UNCHANGED, client.readSensorTypeList(*Payload().i32(0).buffer(), published));
    EXPECT_EQ(before, published.get());
    EXPECT_EQ(ControllerClient::LIST_CHANGED,
              client.readSensorTypeList(*Payload().i32(2).i32(8).i32(9).buffer(), published));
    EXPECT_EQ(2, published.get()->count());
    // The old handle still sees an empty list after the published one has grown to two ids. A
    // change therefore publishes a new object and never edits the one a reader may be using.
    EXPECT_EQ(0, before->count());
}

TEST_F(ControllerClientReaderTest, CacheClearIdsRefuseNegativeAndOversizedCounts) {
    int32_t count = -7;
    // The first id stands ahead of the count, and the count covers only the ids after it. So 10,
    // 2, 11, 12 gives three ids, and the 4, 0 below gives one. The returned array belongs to the
    // caller.
    std::unique_ptr<int32_t[]> ids(client.readClearCacheIds(*Payload().i32(10).i32(2).i32(11).i32(12).buffer(), count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(10, ids[0]);
    EXPECT_EQ(11, ids[1]);
    EXPECT_EQ(12, ids[2]);
    std::unique_ptr<int32_t[]> single(client.readClearCacheIds(*Payload().i32(4).i32(0).buffer(), count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(4, single[0]);

    // Three ways a count can be unusable: negative; so large that adding one for the leading id
    // would overflow 32 bits; and merely larger than the payload, which has one id left where
    // three are announced.
    for (int64_t n : {int64_t(-1), int64_t(0x7fffffff), int64_t(3)}) {
        count = -7;
        EXPECT_THROW(client.readClearCacheIds(*Payload().i32(1).i32(n).i32(5).buffer(), count),
                     Buffer::BufferCorruptionException)
            << n;
        // The output count keeps its earlier value when the call throws, so a caller never sees a
        // length without an array to go with it.
        EXPECT_EQ(-7, count);
    }
    EXPECT_EQ(3, agent.countLogLines("refusing cache-clear id count"));
}

// Counts far beyond what the payload holds are refused before anything is allocated for them.
TEST_F(ControllerClientReaderTest, OversizedCountsAreRefusedBeforeAllocation) {
    const struct {
        const char* name;
        std::function<void(ByteBuffer&)> read;
        Payload payload;
    } cases[] = {
        {"agent options", [this](ByteBuffer& p) { delete client.readAgentOptions(p); }, Payload().i32(0x7fffffff)},
        {"int list", [this](ByteBuffer& p) { client.readIntList(p); }, Payload().i32(1 << 30).i32(1)},
        {"hadoop", [this](ByteBuffer& p) { client.readHadoopInfo(p); }, Payload().i32(1000000)},
        {"custom properties", [this](ByteBuffer& p) { client.readCustomSensorProperties(p); },
         Payload().str("s").i32(0x40000000)},
        {"collector list", [this](ByteBuffer& p) { client.readCollectorList(p, false); }, Payload().i16(30000)},
        {"negative collector count", [this](ByteBuffer& p) { client.readCollectorList(p, false); },
         Payload().i16(-1)},
    };
    for (const auto& c : cases) {
        auto buffer = c.payload.buffer();
        EXPECT_THROW(c.read(*buffer), Buffer::BufferCorruptionException) << c.name;
    }
    // Six cases, six lines: each refusal is logged once as well as thrown, and the negative
    // collector count is treated like an oversized one.
    EXPECT_EQ(6, agent.countLogLines("ControllerClient: refusing"));
}

// Readers whose fields are consumed and dropped: a full payload is read to its end, one byte
// less raises the underflow.
TEST_F(ControllerClientReaderTest, ConsumingReadersReadExactlyTheirFields) {
    // Each payload spells out the order and width of the fields its reader expects. When a reader
    // gains or loses a field, its row has to change with it, otherwise either the remaining()
    // check or the cut payload fails.
    const struct {
        const char* name;
        std::function<void(ByteBuffer&)> read;
        Payload payload;
    } cases[] = {
        {"ejb", [this](ByteBuffer& p) { client.readEjbProperties(p); }, Payload().b(true).b(false)},
        {"jms", [this](ByteBuffer& p) { client.readJmsProperties(p); }, Payload().b(true)},
        {"tibco", [this](ByteBuffer& p) { client.readTibcoProperties(p); }, Payload().b(true)},
        {"javascript", [this](ByteBuffer& p) { client.readJavaScriptInfo(p); },
         Payload().raw(std::string(8, '\1')).i32(3).i32(2).i32(1).str("a").i32(2).str("bc")},
        {"network", [this](ByteBuffer& p) { client.readNetworkInfo(p); },
         Payload().b(1).b(0).b(1).i16(2).str("x").str("").i32(9).i32(1).i32(5).str("y")},
        {"rendering", [this](ByteBuffer& p) { client.readRenderingProperties(p); }, Payload().b(false)},
        {"mongodb", [this](ByteBuffer& p) { client.readMongoDbInfo(p); }, Payload().u8(3).i16(4)},
        {"hadoop", [this](ByteBuffer& p) { client.readHadoopInfo(p); }, Payload().i32(2).str("h1").str("h2")},
        {"cassandra", [this](ByteBuffer& p) { client.readCassandraConfig(p); }, Payload().u8(1).i16(2)},
        {"add jmx", [this](ByteBuffer& p) { client.addJmxSubscription(p); }, Payload().str("m").i64(1).i64(2).i16(3)},
        {"remove jmx", [this](ByteBuffer& p) { client.removeJmxSubscription(p); }, Payload().str("m").i64(1).i64(2)},
        {"update jmx", [this](ByteBuffer& p) { client.updateJmxSubscription(p); },
         Payload().str("m").str("n").i64(1).i64(2).i16(3)},
        {"extended pmi", [this](ByteBuffer& p) { client.addExtendedPmiSubscription(p); },
         Payload().i32(2).str("p").str("q").str("r").str("s").i64(1).i64(2)},
        {"extended jmx", [this](ByteBuffer& p) { client.addExtendedJmxSubscription(p); },
         Payload().str("d").i32(1).str("k").str("v").str("a").u8(1).str("t").i64(1).i64(2)},
        {"perfmon", [this](ByteBuffer& p) { client.addPerfMonSubscription(p); },
         Payload().str("Processor").str("% Time").str("_Total").u8(1).i32(77)},
        {"remove subscription", [this](ByteBuffer& p) { client.removeSubscription(p); }, Payload().i32(77)},
        {"finish bulk", [this](ByteBuffer& p) { client.finishBulkSubscriptions(p); }, Payload().i64(5)},
        {"log levels", [this](ByteBuffer& p) { int32_t a, b; client.readLogLevels(p, a, b); }, Payload().i32(1).i32(2)},
        {"transaction sampling",
         [this](ByteBuffer& p) { int32_t m; int64_t i; client.readTransactionSamplingParameters(p, m, i); },
         Payload().i32(10).i64(20)},
        {"measure overhead", [this](ByteBuffer& p) { client.readMeasureOverheadConfiguration(p); },
         Payload().bits(12, {0, 11})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = c.payload.buffer();
        EXPECT_NO_THROW(c.read(*full));
        // Reading too little would not throw, so this check is what catches a reader that stops
        // early. The shortened payload below covers the other side, that the last byte is really
        // demanded.
        EXPECT_EQ(0u, full->remaining());
        auto shorter = c.payload.cut(1).buffer();
        EXPECT_THROW(c.read(*shorter), Buffer::BufferCorruptionException);
    }
}

TEST_F(ControllerClientReaderTest, SamplingAndLogLevelValuesArriveInWireOrder) {
    int32_t console = 0;
    int32_t file = 0;
    // The two levels differ so that swapped outputs would show: the first int on the wire is the
    // console level and the second the file level.
    client.readLogLevels(*Payload().i32(4).i32(2).buffer(), console, file);
    EXPECT_EQ(4, console);
    EXPECT_EQ(2, file);
    int32_t mode = 0;
    int64_t interval = 0;
    client.readTransactionSamplingParameters(*Payload().i32(15).i64(600000000).buffer(), mode, interval);
    EXPECT_EQ(15, mode);
    EXPECT_EQ(600000000, interval);
    EXPECT_EQ(1000, client.readAmbientSamplingInterval(*Payload().i32(1000).buffer()));
    const util::ArrayList<int32_t> list = client.readIntList(*Payload().i32(2).i32(-4).i32(8).buffer());
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(-4, list.get(0));
    EXPECT_EQ(8, list.get(1));
    // A negative count gives an empty list here, unlike readCollectorList and readClearCacheIds,
    // which throw on one.
    EXPECT_EQ(0u, client.readIntList(*Payload().i32(-2).buffer()).size());
}

// One bulk entry: the kind, a second int, then the fields of that kind. The nested lists have
// their own counts, such as the 1 before the pair "k", "v" and the 2 before "a1", "a2", so the
// reader must follow this layout exactly to find where the next entry begins.
Payload extendedJmxEntry() {
    return Payload().i32(54).i32(0).str("d").i32(1).str("k").str("v").i32(2).str("a1").str("a2").str("b").u8(1).str(
        "c").i32(1).str("pk").str("pv").i32(3);
}

Payload extendedPmiEntry() { return Payload().i32(55).i32(0).i32(1).str("p").str("q").str("r").i32(1).str("k").str("v").i32(4); }

Payload perfMonEntry() { return Payload().i32(58).i32(0).str("o").str("c").str("i").u8(0).i32(12); }

TEST_F(ControllerClientReaderTest, BulkSubscriptionsConsumeEveryKindInOrder) {
    Payload payload;
    payload.raw(extendedJmxEntry().bytes()).raw(extendedPmiEntry().bytes()).raw(perfMonEntry().bytes());
    // The last entry packs several subscriptions into a bit set. Three entries are already behind
    // it and four are announced, so one is still due, and two set bits satisfy that without a
    // "missing" line.
    payload.i32(62).i32(0).bits(16, {1, 9});
    auto buffer = payload.buffer();
    client.addBulkSubscriptions(*buffer, 4, 59);
    EXPECT_EQ(0u, buffer->remaining());
    EXPECT_EQ(0, agent.countLogLines("missing"));
}

// An entry of kind 62 stops the bulk loop even when more bytes follow. Against an announced count
// of 3, four set bits leave nothing missing and three leave one, so the entry accounts for one
// less than its number of set bits. The two bits for one outstanding subscription in the previous
// test fit the same rule.
TEST_F(ControllerClientReaderTest, ProcessPerformanceEntryEndsTheBulkMessage) {
    const struct {
        const char* name;
        std::initializer_list<int> bits;
        int missingLines;
    } cases[] = {{"four bits make the count", {0, 1, 2, 3}, 0}, {"three bits leave one missing", {0, 1, 2}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one agent and its log lines add up, so the expectation is relative to
        // the number found before the call.
        const int before = agent.countLogLines("missing 1 subscriptions - probably doubly set bits - assuming command end");
        Payload payload;
        payload.i32(62).i32(0).bits(8, c.bits).raw(perfMonEntry().bytes());
        auto buffer = payload.buffer();
        client.addBulkSubscriptions(*buffer, 3, 59);
        // The perfmon entry placed after the bit set must be left untouched: its full size is
        // still unread when the call returns.
        EXPECT_EQ(perfMonEntry().size(), buffer->remaining());
        EXPECT_EQ(before + c.missingLines,
                  agent.countLogLines("missing 1 subscriptions - probably doubly set bits - assuming command end"));
    }
}

TEST_F(ControllerClientReaderTest, UnknownBulkKindEndsTheMessageWithOneLine) {
    Payload payload;
    payload.raw(perfMonEntry().bytes()).i32(99).i32(0).raw(perfMonEntry().bytes());
    auto buffer = payload.buffer();
    client.addBulkSubscriptions(*buffer, 3, 59);
    // The first perfmon entry is consumed, then the two leading ints of kind 99. The entry behind
    // it stays unread, because the loop ends there instead of trying to resume at a position it
    // cannot know.
    EXPECT_EQ(perfMonEntry().size(), buffer->remaining());
    EXPECT_EQ(1, agent.countLogLines("unknown subscription kind 99"));
    // A huge announced count with nothing behind it ends at the payload's end.
    EXPECT_THROW(client.addBulkSubscriptions(*Payload().buffer(), 0x7fffffff, 59), Buffer::BufferCorruptionException);
}

// Received custom properties, as "name=type:text".
std::vector<std::string> receivedProperties;
std::string receivedSensor;

// A plain function registered with a null context, so it passes its results on through the two
// variables above. Those outlive a single test. Properties are appended while the sensor name is
// overwritten, so a test must clear whatever it checks before it reads a message.
void collectProperties(const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* value, void*) {
    receivedSensor = name.c_str();
    for (auto it = value->iterator(); it.hasNext();) {
        const agent::CustomSensorProperty& p = it.next();
        receivedProperties.push_back(std::string(p.name.c_str()) + "=" + std::to_string(p.type) + ":" +
                                     p.toString().c_str());
    }
}

TEST_F(ControllerClientReaderTest, CustomSensorPropertiesReachTheRegisteredCallback) {
    ASSERT_TRUE(agent.registerPropertyCallback("sensor", collectProperties, nullptr));
    receivedProperties.clear();
    Payload payload;
    // Five properties, one for each type code from 0 to 4: bool, int, string, string list and int
    // list. The two list types put a count ahead of their elements, and their text form joins them
    // with a semicolon.
    payload.str("sensor").i32(5);
    payload.str("on").u8(0).b(true);
    payload.str("n").u8(1).i32(-3);
    payload.str("s").u8(2).str("text");
    payload.str("sl").u8(3).i32(2).str("a").str("b");
    payload.str("il").u8(4).i32(2).i32(1).i32(2);
    auto buffer = payload.buffer();
    client.readCustomSensorProperties(*buffer);
    EXPECT_EQ(0u, buffer->remaining());
    EXPECT_EQ("sensor", receivedSensor);
    EXPECT_EQ((std::vector<std::string>{"on=0:true", "n=1:-3", "s=2:text", "sl=3:a;b", "il=4:1;2"}), receivedProperties);
}

TEST_F(ControllerClientReaderTest, UnknownCustomPropertyTypeDropsTheMessage) {
    ASSERT_TRUE(agent.registerPropertyCallback("sensor", collectProperties, nullptr));
    receivedProperties.clear();
    // Needed because the preceding test may have left "sensor" here, and the check below relies on
    // an empty name as proof that the callback did not run.
    receivedSensor.clear();
    Payload payload;
    // Type 7 has no known layout, so the reader cannot tell where its value ends. The well-formed
    // "next" property after it is lost too, and the callback gets nothing rather than a partial
    // list.
    payload.str("sensor").i32(2).str("odd").u8(7).str("next").u8(1).i32(1);
    client.readCustomSensorProperties(*payload.buffer());
    EXPECT_EQ("", receivedSensor);
    EXPECT_EQ(1, agent.countLogLines("Unknown type of custom property received: type=7, name=odd"));
}

TEST_F(ControllerClientReaderTest, CollectorListBecomesTheConfigurationsGroups) {
    // Each string is one group and '|' separates the collectors within it. The empty second string
    // adds no group, so three received strings give two groups. hostA names no port and ends up
    // with 9998.
    auto buffer = Payload().i16(3).str("hostA|hostB:1234").str("").str("hostC:7").buffer();
    client.readCollectorList(*buffer, true);
    const agent::CollectorList::Groups groups = agent.configuration().getCollectorList().getGroups();
    ASSERT_EQ(3u, groups.size());  // two received, then the configured collector
    ASSERT_EQ(2u, groups.get(0).size());
    EXPECT_STREQ("hostA", groups.get(0).get(0).host.c_str());
    EXPECT_EQ(9998, groups.get(0).get(0).port);
    EXPECT_STREQ("hostB", groups.get(0).get(1).host.c_str());
    EXPECT_EQ(1234, groups.get(0).get(1).port);
    EXPECT_STREQ("hostC", groups.get(1).get(0).host.c_str());
    // The collector in use is now the first of the first received group, ahead of the configured
    // one, which has moved to the end.
    EXPECT_STREQ("hostA", agent.configuration().getCollectorList().getCollector().host.c_str());
}

TEST_F(ControllerClientReaderTest, ApplyChangesReplacesOnlyNonEmptyBlocks) {
    technology::shared::RecoveryInformation* recovery = agent.getRecoveryInformation();
    ASSERT_NE(nullptr, recovery);
    // Seeds a value of three bytes so that the empty second block below has something it could
    // wrongly erase. The test keeps no pointer to the Bin after handing it over.
    recovery->setMethodRuleRealtimeCache(new util::Bin("old", 3));
    client.applyChanges(*Payload().bin("config").bin("").buffer());
    EXPECT_EQ(std::string("config"), std::string(reinterpret_cast<const char*>(recovery->getAgentConfigData()->getData()),
                                                 recovery->getAgentConfigData()->getLength()));
    EXPECT_EQ(3u, recovery->getMethodRuleRealtimeCache()->getLength());

    // A bad parity on the second array changes neither block.
    EXPECT_THROW(client.applyChanges(*Payload().bin("other").bin("x", 5).buffer()), Buffer::BufferCorruptionException);
    // "other" is a valid first block of five bytes, so finding six, the length of "config", shows
    // it was not stored. Both arrays have to be read and checked before either one is applied.
    EXPECT_EQ(6u, recovery->getAgentConfigData()->getLength());
}

TEST_F(ControllerClientReaderTest, PayloadLargerThanTheBufferIsRefusedBeforeReading) {
    // Nothing is connected here, so the exception must come from comparing the size with the
    // four-byte buffer and not from a failed read. One past the capacity and a negative size are
    // both refused.
    ByteBuffer buffer(4);
    EXPECT_THROW(client.readPayload(buffer, 5), util::OutOfRangeException);
    EXPECT_THROW(client.readPayload(buffer, -1), util::OutOfRangeException);
}

TEST(ControllerClientLogFilesTest, RemoteFilesAreReplacedWrittenOnceAndRecognisedByBang) {
    ChannelAgent agent(clientOptions());
    ControllerClient client(&agent, &agent.configuration(), nullptr);
    ControllerClient::ControllerLogFileRequestHandler* handler = client.getLogFileRequestHandler();
    ASSERT_NE(nullptr, handler);
    EXPECT_TRUE(handler->isRemoteFileName("sub!agent.log"));
    EXPECT_FALSE(handler->isRemoteFileName("agent.log"));

    auto* files = new agent::LogFileRequestHandler::FileInfoList();
    apr_finfo_t info{};
    info.fname = "remote!one.log";
    info.ctime = 1;
    info.mtime = 2;
    info.size = 3;
    files->add(agent::LogFileRequestHandler::copyFileInfo(info));
    // The handler takes the list over: the test never deletes it, and the pointer is reused for a
    // new list below. The list holds copies of the file information, which is why info can be
    // changed and added again.
    handler->setRemoteFiles(files);
    EXPECT_EQ(1, handler->getRemoteFileCount());
    // A second hand-over replaces the first.
    files = new agent::LogFileRequestHandler::FileInfoList();
    info.fname = "remote!two.log";
    files->add(agent::LogFileRequestHandler::copyFileInfo(info));
    files->add(agent::LogFileRequestHandler::copyFileInfo(info));
    handler->setRemoteFiles(files);
    EXPECT_EQ(2, handler->getRemoteFileCount());

    testsupport::RecordingConnection connection;
    handler->writeRemoteFiles(connection);
    connection.flush();
    // The name is followed by creation time, modification time and size, eight bytes each. The
    // values 1, 2 and 3 differ so that a wrong order would show.
    const std::string entry = std::string("remote!two.log") + Payload().i64(1).i64(2).i64(3).bytes();
    const std::string written = connection.sessions().back();
    // Two bytes of marker and four of name length precede each entry. With a 14-character name and
    // 24 bytes of numbers that is 44 bytes, or 88 for the two files.
    EXPECT_EQ(2u * (2 + 4 + entry.size()), written.size());
    EXPECT_EQ(entry, written.substr(written.size() - entry.size()));
    EXPECT_EQ(std::string::npos, written.find("one"));
    EXPECT_EQ(0, handler->getRemoteFileCount());
    handler->writeRemoteFiles(connection);
    connection.flush();
    // Writing empties the list, so a second call adds no bytes and the recorded total still equals
    // the first output.
    EXPECT_EQ(written.size(), connection.totalBytes());
}

// setRemoteFiles may come from any thread while the controller thread lists: every remote file
// handed over is written whole at most once, never torn or twice.
TEST(ControllerClientLogFilesTest, RemoteFilesHandedOverWhileListing) {
    ChannelAgent agent(clientOptions());
    ControllerClient client(&agent, &agent.configuration(), nullptr);
    ControllerClient::ControllerLogFileRequestHandler* handler = client.getLogFileRequestHandler();
    constexpr int rounds = 200;
    // Hands over 200 lists of one file each while the main thread writes. A list that arrives
    // before the previous one was written replaces it, so some files may never appear in the
    // output.
    std::thread producer([handler] {
        for (int i = 0; i < rounds; ++i) {
            auto* files = new agent::LogFileRequestHandler::FileInfoList();
            apr_finfo_t info{};
            info.fname = "r!file.log";
            info.size = i;
            files->add(agent::LogFileRequestHandler::copyFileInfo(info));
            handler->setRemoteFiles(files);
        }
    });
    testsupport::RecordingConnection connection;
    for (int i = 0; i < rounds; ++i) {
        handler->writeRemoteFiles(connection);
        connection.flush();
    }
    producer.join();
    // Picks up a list handed over after the last pass of the loop. It has to follow the join: only
    // then is it certain that no further list arrives, which the lower bound and the final count
    // of 0 depend on.
    handler->writeRemoteFiles(connection);
    connection.flush();
    const size_t entrySize = 2 + 4 + std::string("r!file.log").size() + 3 * 8;
    const size_t total = connection.totalBytes();
    // An entry here is 2 + 4 + 10 + 24 = 40 bytes, so a total that is not a multiple of 40 means
    // one was cut or interleaved. The upper bound of 200 entries, 8000 bytes, would be passed if a
    // list were written twice.
    EXPECT_EQ(0u, total % entrySize);
    EXPECT_GE(total / entrySize, 1u);
    EXPECT_LE(total / entrySize, static_cast<size_t>(rounds));
    EXPECT_EQ(0, handler->getRemoteFileCount());
}

// ---------------------------------------------------------------------------------------------
// Against the collector stand-in

// The agent with its instrumentation channel connected to the stand-in.
struct Connected {
    explicit Connected(const CollectorStandIn& standIn)
        : agent(clientOptions(standIn.port())), instrumentation(agent), client(&agent, &agent.configuration(), nullptr) {
        agent.setInstrumentationChannel(&instrumentation);
    }

    // The instrumentation channel connects first, and the controller client is not tried if that
    // fails. A result of 0 from connect means success, so a caller can print the client's last
    // error only when the client itself was reached.
    bool connect() {
        return instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0 &&
               client.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }

    // Declared first because the other two members are constructed from it.
    ChannelAgent agent;
    testsupport::TestInstrumentationChannel instrumentation;
    ControllerClient client;
};

TEST(ControllerClientHandshakeTest, AgentPropertiesAreReportedAtEveryConnect) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Connected c(standIn);
    ASSERT_TRUE(c.connect()) << c.client.getLastError().getMessage();
    ASSERT_TRUE(standIn.waitForFrames("properties", 2, 10)) << standIn.record();
    // Two connections have been made, with the client's coming second, so index 1 is its frame.
    // Only the client reconnects later, which makes its next report index 2.
    EXPECT_EQ("0", CollectorStandIn::field(standIn.frames("properties")[1], "count"));

    // Three puts leave two properties, since the second "java.version" replaces the first. They
    // are set after the first connect and so can only show up in the report of the next one, where
    // the password's value has to be masked while its name is kept.
    c.client.putAgentProperty("java.version", "1");
    c.client.putAgentProperty("java.version", "17");
    c.client.putAgentProperty("db.password", "hidden");
    c.client.logOff(false);
    ASSERT_EQ(0, c.client.connect(agent::Client::REASON_RECONNECT)) << c.client.getLastError().getMessage();
    ASSERT_TRUE(standIn.waitForFrames("properties", 3, 10)) << standIn.record();
    const std::string frame = standIn.frames("properties")[2];
    EXPECT_EQ("2", CollectorStandIn::field(frame, "count"));
    EXPECT_NE(std::string::npos, frame.find("[\"java.version\", \"17\"]")) << frame;
    EXPECT_NE(std::string::npos, frame.find("[\"db.password\", \"***\"]")) << frame;
    EXPECT_EQ(std::string::npos, frame.find("hidden"));
}

// The controller's side of a command: read the frame and payload, answer, flush.
void serveOneCommand(ControllerClient& client) {
    int32_t command = 0;
    int32_t value = 0;
    int32_t size = 0;
    client.readCommand(command, value, size);
    ByteBuffer payload(static_cast<uint32_t>(size));
    client.readPayload(payload, size);
    // Turns the buffer from filling to reading. Without it the readers would start where the
    // received bytes end.
    payload.flip();
    switch (command) {
        case 52: {
            int32_t console = 0;
            int32_t file = 0;
            client.readLogLevels(payload, console, file);
            // Folds three checks into one status: both log levels from the payload and the value
            // from the command frame must be right to send the 200 that the script expects.
            client.writeReply(console == 2 && file == 3 && value == 1 ? 200 : 500);
            break;
        }
        case 36:
            client.writeReply(200);
            client.writeLong(42);
            break;
        case 5:
            // No writeReply comes first: the script marks this command as having no status and
            // compares all 32 bytes with what sendStatistics writes.
            client.sendStatistics(7, 8);
            break;
        default:
            client.writeReply(400);
    }
    client.flush();
}

TEST(ControllerClientCommandTest, CommandsAndRepliesRoundTripThroughTheStandIn) {
    // The script's hex spells out the values serveOneCommand handles. 00000002 00000003 are
    // console level 2 and file level 3, and 2a is 42 as an eight-byte long. The statistics reply
    // starts with two eight-byte fields of -1, followed by the arguments 7 and 8. Command 119 has
    // no expectation, so only its 400 status is checked afterwards.
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 52, "value": 1, "payload": "0000000200000003", "expect": {"status": 200}},
        {"command": 36, "replyBytes": 8, "expect": {"status": 200, "payloadHex": "000000000000002a"}},
        {"command": 5, "replyStatus": false, "replyBytes": 32,
         "expect": {"payloadHex": "ffffffffffffffffffffffffffffffff00000000000000070000000000000008"}},
        {"command": 119}], "commandsEnd": "close"}}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Connected c(standIn);
    ASSERT_TRUE(c.connect()) << c.client.getLastError().getMessage();
    for (int i = 0; i < 4; ++i) ASSERT_NO_THROW(serveOneCommand(c.client)) << i;

    ASSERT_TRUE(standIn.waitForFrames("controllerReply", 4, 10)) << standIn.record();
    const auto replies = standIn.frames("controllerReply");
    for (int i = 0; i < 3; ++i) EXPECT_EQ("true", CollectorStandIn::field(replies[i], "match")) << replies[i];
    EXPECT_EQ("400", CollectorStandIn::field(replies[3], "status"));
    // The stand-in closed after the commands: the next read fails.
    int32_t command = 0;
    int32_t value = 0;
    int32_t size = 0;
    EXPECT_THROW(c.client.readCommand(command, value, size), util::ConnectionError);
}

TEST(ControllerClientCommandTest, LogFileListingReportsHandedOverRemoteFilesFirst) {
    // The agent's log file (agent.log) is not one of its process files, so the listing holds the
    // remote file alone.
    const std::string entry = Payload().i16(0x04B9).i32(10).raw("sub!a.log").raw("x").i64(5).i64(6).i64(7).bytes();
    // The listing starts with the number of files. One file makes 4 + 2 + 4 + 10 + 24 = 44 bytes,
    // or 88 hex digits, which is why the script halves the string's length to get replyBytes.
    const std::string expected = testsupport::toHex(Payload().i32(1).bytes() + entry);
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [
        {"command": 80, "value": 1, "replyStatus": false, "replyBytes": )" +
                             std::to_string(expected.size() / 2) + R"(, "expect": {"payloadHex": ")" + expected +
                             R"("}}]}}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Connected c(standIn);
    auto* files = new agent::LogFileRequestHandler::FileInfoList();
    apr_finfo_t info{};
    info.fname = "sub!a.logx";
    info.ctime = 5;
    info.mtime = 6;
    info.size = 7;
    files->add(agent::LogFileRequestHandler::copyFileInfo(info));
    c.client.getLogFileRequestHandler()->setRemoteFiles(files);
    ASSERT_TRUE(c.connect()) << c.client.getLastError().getMessage();

    int32_t command = 0;
    int32_t value = 0;
    int32_t size = 0;
    c.client.readCommand(command, value, size);
    ASSERT_EQ(80, command);
    ByteBuffer payload(static_cast<uint32_t>(size));
    c.client.readPayload(payload, size);
    c.client.sendLogFileList(value != 0);
    c.client.flush();

    ASSERT_TRUE(standIn.waitForFrames("controllerReply", 1, 10)) << standIn.record();
    EXPECT_EQ("true", CollectorStandIn::field(standIn.frames("controllerReply")[0], "match")) << standIn.record();
}

TEST(ControllerClientCommandTest, RefusedFrameSizeClosesTheConnectionBeforeAllocating) {
    for (int64_t size : {int64_t(-1), int64_t(16 * 1024 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [{"command": 7, "size": )" +
                                 std::to_string(size) + "}]}}}");
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        Connected c(standIn);
        ASSERT_TRUE(c.connect()) << c.client.getLastError().getMessage();
        int32_t command = 0;
        int32_t value = 0;
        int32_t length = 0;
        // Written out instead of using EXPECT_THROW because the error's code is checked as well.
        // If no exception comes, ADD_FAILURE fails the test.
        try {
            c.client.readCommand(command, value, length);
            ADD_FAILURE() << "size accepted";
        } catch (const util::ConnectionError& e) {
            EXPECT_EQ(22, e.getCode());
        }
        // The log line names command 7, so the frame was read, yet the output stays 0: a refused
        // frame hands nothing to the caller.
        EXPECT_EQ(0, command);
        EXPECT_FALSE(c.client.getConnection()->isConnected());
        EXPECT_EQ(1, c.agent.countLogLines("ControllerClient::readCommand: refusing command 7"));
        ASSERT_TRUE(standIn.waitForFrames("close", 1, 10)) << standIn.record();
        EXPECT_EQ("\"reply to 7\"", CollectorStandIn::field(standIn.frames("close")[0], "stage"));
    }
}

}  // namespace
