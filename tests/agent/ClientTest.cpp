// ctest-labels: threads
#include "agent/Client.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "agent/BaseAgent.h"
#include "platform/Thread.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/LoopbackServer.h"
#include "support/agent/TestChannels.h"
#include "util/ConnectionError.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"

namespace {

using agent::Client;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestChannel;
using testsupport::TestInstrumentationChannel;

// The extra options are appended after the five defaults. The tests use them to add an overriding
// host name or a collector list file.
OptionList channelOptions(apr_port_t port, const OptionList& extra = {}) {
    OptionList options = {{"collector", "127.0.0.1:" + std::to_string(port)},
                          {"agentname", "x"},
                          {"sotimeout", "10"},
                          {"ctimeout", "5"},
                          {"debugflags", "debugHandshakeNative=true"}};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

// An agent with its instrumentation channel and a controller channel against one collector.
struct Channels {
    // The agent comes up first because both channels are constructed on it. The agent is then
    // handed a pointer to the instrumentation member, so a Channels object has to stay where it
    // was built; in a copy the agent would still point at the old channel.
    explicit Channels(apr_port_t port, const OptionList& extra = {})
        : agent(channelOptions(port, extra)), instrumentation(agent), controller(agent, Client::CHANNEL_CONTROLLER) {
        // Without this registration the controller's connect() answers 107, as the
        // NoInstrumentationChannel case below shows.
        agent.setInstrumentationChannel(&instrumentation);
    }

    // Declared ahead of the channels so that it is constructed before them and destroyed after
    // them; reordering the members would hand the channels an agent that does not exist yet.
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    TestChannel controller;
};

// The known kinds run without a gap from 101 to 110. The values 100 and 111 probe just outside
// both ends, and -1 stands for negative input; these get the text "unknown" and not a null
// pointer.
TEST(ClientChannelNameTest, EveryKindHasItsNameAndOthersAreUnknown) {
    const struct {
        int32_t kind;
        const char* name;
    } cases[] = {{101, "Instrumentation"}, {102, "Eventsender"},    {103, "Controller"}, {104, "Heap Dump"},
                 {105, "Thread Dump"},     {106, "Overhead"},       {107, "Spot Finder"}, {108, "Metric Browser"},
                 {109, "Bootstrap"},       {110, "Load Balancing"}, {100, "unknown"},     {111, "unknown"},
                 {-1, "unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(c.name, Client::getChannelName(c.kind)) << c.kind;
}

// The raw bytes of a channel's opening, captured by a loopback peer that answers the first
// part with 200 and the character set with 1209 and then closes.
TEST(ClientHandshakeBytesTest, OpeningBytesAreExactlyTheProtocols) {
    // The callback fills these strings through references. They are declared before the server, so
    // they are destroyed after it.
    std::string firstPart;
    std::string charset;
    std::string agentName;
    std::promise<void> captured;
    testsupport::LoopbackServer server([&](apr_socket_t* socket, testsupport::LoopbackServer&) {
        // Twenty bytes are five big-endian 32-bit values, compared below as 1, 7, 2, 0 and 1697
        // (0x06A1). The peer has to answer after exactly this much, as the channel sends its
        // character set only once the 200 is in.
        firstPart = testsupport::LoopbackServer::readExactly(socket, 20);
        testsupport::LoopbackServer::writeAll(socket, testsupport::bigEndian32(200));
        // A 16-bit number, a 32-bit length and the seven letters of CP65001, 13 bytes in all.
        charset = testsupport::LoopbackServer::readExactly(socket, 2 + 4 + 7);
        testsupport::LoopbackServer::writeAll(socket, testsupport::bigEndian16(1209));
        // The same layout with a name of one letter, because channelOptions sets the agent name to
        // "x".
        agentName = testsupport::LoopbackServer::readExactly(socket, 2 + 4 + 1);
        captured.set_value();
    });
    ChannelAgent agent(channelOptions(server.port()));
    TestInstrumentationChannel channel(agent);
    agent.setInstrumentationChannel(&channel);

    // The peer goes away after the agent name, in the middle of the handshake, so connect() has to
    // report a failure here; the test is about the bytes sent up to then.
    EXPECT_NE(0, channel.connect(Client::REASON_FIRST_CONNECT));

    // The promise is what orders the two threads: once the future is ready, the strings are
    // completely written and may be read here. The assertion ends the test if the peer never got
    // that far, so half-filled strings are not compared.
    ASSERT_EQ(std::future_status::ready, captured.get_future().wait_for(std::chrono::seconds(10)));
    // The explicit length is needed because the literal contains zero bytes; built from the
    // pointer alone, the string would end at its first byte and be empty.
    EXPECT_EQ(std::string("\x00\x00\x00\x01\x00\x00\x00\x07\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x06\xA1", 20),
              firstPart);
    EXPECT_EQ(std::string("\x01\x6F\x00\x00\x00\x07" "CP65001", 13), charset);
    // 0x04B9 is 1209, the character set the peer answered with, so the name goes out marked with
    // the negotiated set and not with the 367 used before. No split is needed here, since x is not
    // a hex digit.
    EXPECT_EQ(std::string("\x04\xB9\x00\x00\x00\x01x", 7), agentName);
    EXPECT_FALSE(channel.getConnection()->isConnected());
}

TEST(ClientHandshakeTest, SecondPartCarriesTheAgentAndTheChannel) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());

    // The instrumentation channel has to connect first, or the controller would get 107. This
    // order also fixes the indexes below: frame 0 belongs to the instrumentation channel and frame
    // 1 to the controller.
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT))
        << channels.instrumentation.getLastError().getMessage();
    ASSERT_EQ(0, channels.controller.connect(Client::REASON_RECONNECT))
        << channels.controller.getLastError().getMessage();

    EXPECT_TRUE(channels.controller.isConnected());
    EXPECT_TRUE(channels.controller.isConnectedLocked());
    EXPECT_EQ(1209, channels.controller.getCharset());
    ASSERT_TRUE(standIn.waitForFrames("properties", 2, 10)) << standIn.record();
    const auto charsets = standIn.frames("charset");
    ASSERT_EQ(2u, charsets.size());
    EXPECT_EQ("367", CollectorStandIn::field(charsets[1], "ccsid"));
    EXPECT_EQ("\"CP65001\"", CollectorStandIn::field(charsets[1], "name"));
    const auto parts = standIn.frames("part2");
    ASSERT_EQ(2u, parts.size());
    // An empty controller value means that the controller sends the same as the instrumentation
    // channel. Only the reason and the channel differ: 2 for the first connect against 8 for the
    // reconnect, and 101 against 103.
    const struct {
        const char* key;
        std::string instrumentation;
        std::string controller;
    } fields[] = {
        {"agentName", "\"x\"", "\"x\""},
        {"hostName", "\"" + std::string(channels.agent.getHostName().c_str()) + "\"", ""},
        {"pid", std::to_string(platform::currentProcessId()), ""},
        {"osName", "\"Linux\"", ""},
        {"architecture", "\"x86\"", ""},
        {"bitness", "64", ""},
        {"technology", std::to_string(agent::BaseAgent::TECHNOLOGY_NATIVE), ""},
        {"reason", "2", "8"},
        {"channel", "101", "103"},
        {"startTime", std::to_string(channels.agent.getStartTime()), ""},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.instrumentation, CollectorStandIn::field(parts[0], f.key)) << f.key;
        const std::string& expected = f.controller.empty() ? f.instrumentation : f.controller;
        EXPECT_EQ(expected, CollectorStandIn::field(parts[1], f.key)) << f.key;
        EXPECT_EQ(std::string::npos, parts[1].find("warnings")) << parts[1];
    }
    const auto properties = standIn.frames("properties");
    // The controller is a plain TestChannel, which has no properties of its own to send; the count
    // still goes out, as 0.
    EXPECT_EQ("0", CollectorStandIn::field(properties[1], "count"));
    // Only the instrumentation channel announces the collector it reached.
    EXPECT_EQ(1, channels.agent.countLogLines("Connected to Server/Collector 127.0.0.1:" +
                                              std::to_string(standIn.port())));
}

// A channel that sends its own handshake properties: a count, then sendProperties.
class PropertyChannel : public TestChannel {
public:
    // The channel keeps only a reference, so the properties have to outlive it; the test below
    // declares them first. The kind is not the instrumentation one, so connecting it needs a
    // connected instrumentation channel.
    PropertyChannel(ChannelAgent& agent, util::Properties& properties)
        : TestChannel(agent, Client::CHANNEL_HEAPDUMP), properties_(properties) {}
    void sendHandshakeProperties(int32_t) override {
        // The count has to match the number of pairs sendProperties writes. Masked and empty
        // values count too: the three entries of the test below arrive as count 3.
        getConnection()->writeInt(static_cast<int32_t>(properties_.size()));
        sendProperties(properties_);
    }

private:
    util::Properties& properties_;
};

// Masking replaces the value and keeps the key, so the collector still learns that the property is
// set. An entry with an empty value is sent as a pair and not left out.
TEST(ClientHandshakeTest, ChannelPropertiesAndConfiguredHostNameGoOutWithSecretsMasked) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port(), {{"overridehostname", "configured-host"}});
    util::Properties properties(nullptr, true);
    properties.put("agent.name", "x");
    properties.put("db.Password", "hunter2");
    properties.put("empty", "");
    PropertyChannel channel(channels.agent, properties);
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));

    ASSERT_EQ(0, channel.connect(Client::REASON_FIRST_CONNECT)) << channel.getLastError().getMessage();

    ASSERT_TRUE(standIn.waitForFrames("properties", 2, 10)) << standIn.record();
    // Index 1 is the frame of the PropertyChannel, as the instrumentation channel connected before
    // it.
    const std::string frame = standIn.frames("properties")[1];
    EXPECT_EQ("3", CollectorStandIn::field(frame, "count"));
    const std::string pairs = CollectorStandIn::field(frame, "properties");
    // Each pair is searched for on its own, so the test does not depend on the order in which the
    // properties are written.
    for (const char* pair : {"[\"agent.name\", \"x\"]", "[\"db.Password\", \"***\"]", "[\"empty\", \"\"]"}) {
        EXPECT_NE(std::string::npos, pairs.find(pair)) << pairs;
    }
    // The whole record and the whole agent log are searched, not just the properties frame, so the
    // plain value may not turn up in another frame or in the handshake debug output either.
    EXPECT_EQ(std::string::npos, standIn.record().find("hunter2"));
    EXPECT_EQ(std::string::npos, channels.agent.logText().find("hunter2"));
    EXPECT_EQ("\"configured-host\"", CollectorStandIn::field(standIn.frames("part2")[1], "hostName"));
}

// The controller's response to one point of its handshake (part1 comes before the kind is
// known, so it is scripted for the second connection).
struct ResponseCase {
    // Becomes part of the test's name through the generator at the end of the table, so it has to
    // be unique and made of characters googletest accepts in names.
    const char* name;
    // Which of the collector's answers the code replaces: "part1", "part2" or "final".
    const char* point;
    int code;
    // Expected both as the result of connect() and, on failure, as the code of the last error.
    int32_t status;
    const char* text;  // the collector's reason inside the last error, or null on success
    // The controller's own flag after the attempt. It is separate from being connected: a 400
    // fails the connect but leaves the flag on.
    bool communicationEnabled;
    // The end of the log line for this answer; it is written because channelOptions turns on
    // debugHandshakeNative.
    const char* debugLine;
};

class ClientResponseTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(ClientResponseTest, ResponseGivesItsStatusAndLastError) {
    const ResponseCase& c = GetParam();
    // For InvalidRequest the rule is {"part1": 400} and the script {"connections": [{}, {"part1":
    // 400}]}, where the empty first entry leaves the instrumentation channel's handshake alone.
    // For Ok it is {"channels": {"Controller": {"final": 200}}}.
    const std::string rule = "{\"" + std::string(c.point) + "\": " + std::to_string(c.code) + "}";
    const std::string script = std::string(c.point) == "part1"
                                   ? "{\"connections\": [{}, " + rule + "]}"
                                   : "{\"channels\": {\"Controller\": " + rule + "}}";
    CollectorStandIn standIn(script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));

    EXPECT_EQ(c.status, channels.controller.connect(Client::REASON_FIRST_CONNECT));

    EXPECT_EQ(c.communicationEnabled, channels.controller.isCommunicationEnabled());
    // The flag belongs to one channel: even the 500 that switches the controller off leaves the
    // instrumentation channel enabled.
    EXPECT_TRUE(channels.instrumentation.isCommunicationEnabled());
    // At least one line and not exactly one, because the instrumentation channel's successful
    // handshake goes through the same responses and can log the same text.
    EXPECT_LE(1, channels.agent.countLogLines(std::string("Client::handleHandshakeResponse: got ") + c.debugLine));
    if (c.text == nullptr) {
        EXPECT_TRUE(channels.controller.isConnected());
        // Success does not write the last error, so it still has its initial 22 and text, the same
        // as on a channel that never connected. The return below also keeps the null text away
        // from std::string.
        EXPECT_EQ(22, channels.controller.getLastError().getCode());
        EXPECT_STREQ("An unknown error occurred.", channels.controller.getLastError().getMessage());
        return;
    }
    EXPECT_FALSE(channels.controller.isConnected());
    EXPECT_FALSE(channels.controller.getConnection()->isConnected());
    EXPECT_EQ(c.status, channels.controller.getLastError().getCode());
    EXPECT_EQ("Exception while connecting to Server/Collector 127.0.0.1, info:<" + std::string(c.text) + ">",
              channels.controller.getLastError().getMessage());
    // The instrumentation channel is another connection and stays up.
    EXPECT_TRUE(channels.instrumentation.isConnected());
}

// A 406 counts as success at all three points. A 400 gives 70022, while 401, 500 and unknown codes
// give 70024. Only 500 also switches communication off. Unknown codes are tried at the first and
// at the last answer, and the number appears in the message.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClientResponseTest,
    testing::Values(
        ResponseCase{"Ok", "final", 200, 0, nullptr, true, "RESPONSE_OK"},
        ResponseCase{"LowMemoryFirstPart", "part1", 406, 0, nullptr, true, "RESPONSE_LOWMEMORY"},
        ResponseCase{"LowMemorySecondPart", "part2", 406, 0, nullptr, true, "RESPONSE_LOWMEMORY"},
        ResponseCase{"LowMemoryFinal", "final", 406, 0, nullptr, true, "RESPONSE_LOWMEMORY"},
        ResponseCase{"InvalidRequest", "part1", 400, 70022,
                     "Could not register agent with collector as the collector temporarily declined service", true,
                     "RESPONSE_INVALIDREQUEST"},
        ResponseCase{"VersionMismatch", "part2", 401, 70024,
                     "Could not register agent with collector due to a version mismatch", true,
                     "RESPONSE_VERSIONMISMATCH"},
        ResponseCase{"Error", "final", 500, 70024,
                     "Could not register agent with collector as the collector declined service", false, "RESPONSE_ERR"},
        ResponseCase{"UnknownFirstPart", "part1", 201, 70024,
                     "Could not register agent with collector due to unknown response code 201", true,
                     "unknown response code 201"},
        ResponseCase{"UnknownFinal", "final", 302, 70024,
                     "Could not register agent with collector due to unknown response code 302", true,
                     "unknown response code 302"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST(ClientCommunicationTest, OnlyTheAgentEnablesCommunicationAgainAfterAnError) {
    // The list is used up connection by connection: the controller's first handshake ends in 500,
    // and the second has an empty rule and succeeds.
    CollectorStandIn standIn("{\"channels\": {\"Controller\": [{\"final\": 500}, {}]}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));

    EXPECT_EQ(70024, channels.controller.connect(Client::REASON_FIRST_CONNECT));
    EXPECT_FALSE(channels.controller.isCommunicationEnabled());
    // The reconnect succeeds and the channel is connected, yet the flag stays off; a good
    // handshake does not undo the 500. Code that wants to send has to look at both.
    EXPECT_EQ(0, channels.controller.reconnect());
    EXPECT_TRUE(channels.controller.isConnected());
    EXPECT_FALSE(channels.controller.isCommunicationEnabled());

    channels.controller.setCommunicationEnabled(true);
    EXPECT_TRUE(channels.controller.isCommunicationEnabled());
    EXPECT_TRUE(channels.controller.isConnected());
}

// 107 leaves everything as it was: no connection is made and the last error stays.
TEST(ClientOrderTest, OtherChannelsWaitForTheInstrumentationChannel) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());
    // The rows run in order on the same channels and build on each other: the first two need an
    // instrumentation channel that has not connected yet, and the last one logs off the connection
    // the third one made.
    const struct {
        const char* name;
        bool hasInstrumentationChannel;
        bool connectItFirst;
        bool logItOff;
        int32_t status;
    } cases[] = {
        {"NoInstrumentationChannel", false, false, false, 107},
        {"InstrumentationChannelNotConnected", true, false, false, 107},
        {"InstrumentationChannelConnected", true, true, false, 0},
        {"InstrumentationChannelLoggedOff", true, false, true, 107},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channels.agent.setInstrumentationChannel(c.hasInstrumentationChannel ? &channels.instrumentation : nullptr);
        if (c.connectItFirst) {
            ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));
        }
        if (c.logItOff) {
            EXPECT_EQ(0, channels.instrumentation.logOff(false));
        }
        // The third row leaves the controller connected. Without this log-off the fourth connect
        // would find an open channel and answer 0 instead of 107.
        channels.controller.logOff(false);

        EXPECT_EQ(c.status, channels.controller.connect(Client::REASON_FIRST_CONNECT));

        if (c.status == 107) {
            EXPECT_FALSE(channels.controller.getConnection()->isConnected());
            // Still the initial 22, even in the last row, which comes after a successful connect:
            // 107 is only returned and not stored as the last error.
            EXPECT_EQ(22, channels.controller.getLastError().getCode());
            EXPECT_STREQ("An unknown error occurred.", channels.controller.getLastError().getMessage());
        }
    }
    // One connection by the instrumentation channel, one by the controller.
    EXPECT_EQ(2u, standIn.frames("connect").size()) << standIn.record();
}

TEST(ClientLogOffTest, KeepFlagLeavesTheConnectionOpen) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));

    EXPECT_EQ(0, channels.instrumentation.logOff(true));
    EXPECT_TRUE(channels.instrumentation.isConnected());
    EXPECT_EQ(0, channels.instrumentation.logOff(false));
    EXPECT_FALSE(channels.instrumentation.isConnected());
    // With no socket left the call reports SOCKET_NOT_AVAILABLE, but the value is kept all the
    // same, as the next line reads back.
    EXPECT_EQ(util::Connection::SOCKET_NOT_AVAILABLE, channels.instrumentation.setHandshakeTimeout(300000000));
    EXPECT_EQ(300000000, channels.instrumentation.getHandshakeTimeout());
}

// The collector's property set as the controller reads it after its handshake; the bytes come
// from the stand-in after the handshake.
struct PropertiesCase {
    const char* name;
    std::string bytes;
    int32_t status;  // 0, or the ConnectionError's code
    // A part of the error's message. It is empty for the good case, which matches because an empty
    // string is found in any text.
    const char* text;
    // The number of properties held afterwards; 0 in the failing cases, so nothing of a rejected
    // set is kept.
    size_t size;
};

// Each pair is a 16-bit key length, the key, a 16-bit value length and the value. For a count of 1
// that is 00 00 00 01, 00 02, "k0", 00 01, "v", 11 bytes in all. The keys are distinct, so the
// number of entries read equals the count.
std::string propertyPairs(int count) {
    std::string bytes = testsupport::bigEndian32(count);
    for (int i = 0; i < count; ++i) {
        const std::string key = "k" + std::to_string(i);
        bytes += testsupport::bigEndian16(static_cast<int>(key.size())) + key + testsupport::bigEndian16(1) + "v";
    }
    return bytes;
}

class ClientReadPropertiesTest : public testing::TestWithParam<PropertiesCase> {};

TEST_P(ClientReadPropertiesTest, CountAndLengthsAreChecked) {
    const PropertiesCase& c = GetParam();
    CollectorStandIn standIn("{\"channels\": {\"Controller\": {\"after\": {\"action\": \"garbage\", \"bytes\": \"" +
                             testsupport::toHex(c.bytes) + "\"}}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));
    ASSERT_EQ(0, channels.controller.connect(Client::REASON_FIRST_CONNECT));
    util::Properties properties(nullptr, true);

    int32_t status = 0;
    std::string text;
    // readProperties reports a bad set by throwing and not by its result. Both outcomes are
    // brought into status and text here, so the checks below are the same for all cases.
    try {
        EXPECT_EQ(0, channels.controller.readProperties(properties));
    } catch (const util::ConnectionError& error) {
        status = error.getCode();
        text = error.getMessage();
    }

    EXPECT_EQ(c.status, status) << text;
    EXPECT_NE(std::string::npos, text.find(c.text)) << text;
    EXPECT_EQ(c.size, properties.size());
    // A rejected set also closes the connection. The pairs after a refused count would otherwise
    // still be in the stream and be taken for the next message.
    EXPECT_EQ(c.status == 0, channels.controller.getConnection()->isConnected());
    if (c.size > 0) {
        // k998 is the last key of the 999 pairs, so finding it shows that the set was read to its
        // end; "missing" is the fallback for an absent key.
        EXPECT_STREQ("v", properties.getString("k998", "missing"));
    }
}

// 999 is the largest count accepted and 1000 the first one refused. In NegativeKeyLength the count
// of 1 is fine, and the length bytes 80 00 read as a signed 16-bit value give -32768.
INSTANTIATE_TEST_SUITE_P(
    Counts, ClientReadPropertiesTest,
    testing::Values(
        PropertiesCase{"NineHundredNinetyNine", propertyPairs(999), 0, "", 999},
        PropertiesCase{"Thousand", propertyPairs(1000), 22,
                       "Invalid number of properties received. Incompatible protocol?", 0},
        PropertiesCase{"NegativeCount", testsupport::bigEndian32(-1), 22,
                       "Invalid number of properties received. Incompatible protocol?", 0},
        PropertiesCase{"NegativeKeyLength", testsupport::bigEndian32(1) + testsupport::bigEndian16(0x8000), 22,
                       "negative length -32768 of a property key", 0}),
    [](const testing::TestParamInfo<PropertiesCase>& info) { return std::string(info.param.name); });

// Two threads that connect one channel at the same time make one handshake; the later one
// finds the channel connected and answers 0.
TEST(ClientConcurrencyTest, TwoThreadsConnectingMakeOneHandshake) {
    // The delay on the second connection, the controller's, holds the winning thread inside its
    // handshake, so that the other thread calls connect() while it is still under way.
    CollectorStandIn standIn("{\"connections\": [{}, {\"part1\": {\"code\": 200, \"delay\": 1}}]}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    Channels channels(standIn.port());
    ASSERT_EQ(0, channels.instrumentation.connect(Client::REASON_FIRST_CONNECT));

    std::mutex mutex;
    std::condition_variable started;
    int waiting = 0;
    // Starts at -1 so that a result which was never stored cannot pass for the expected 0.
    std::atomic<int32_t> results[2] = {{-1}, {-1}};
    auto connect = [&](int index) {
        {
            // A small barrier: each thread counts itself in and waits until both are there. The
            // predicate lets the second one through at once, and the timeout keeps a missing
            // thread from hanging the test. The block ends before connect(), because holding the
            // mutex there would make the two calls run one after the other.
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            started.notify_all();
            started.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; });
        }
        results[index] = channels.controller.connect(Client::REASON_FIRST_CONNECT);
    };
    std::thread first(connect, 0);
    std::thread second(connect, 1);
    first.join();
    second.join();

    EXPECT_EQ(0, results[0].load());
    EXPECT_EQ(0, results[1].load());
    EXPECT_TRUE(channels.controller.isConnected());
    ASSERT_TRUE(standIn.waitForFrames("handshake", 2, 10)) << standIn.record();
    // One part1 is the instrumentation channel's and one the controller's; a second controller
    // handshake would show up as a third.
    EXPECT_EQ(2u, standIn.frames("part1").size()) << standIn.record();
    EXPECT_EQ(1, channels.agent.countLogLines("Another thread already connected the client (Type: 103)"));
}

// A failed first connect of the instrumentation channel moves on to the next group of
// collectors; a reconnect and the other channels stay where they are.
TEST(ClientCollectorListTest, FirstConnectFailureMovesToTheNextGroup) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    // A port that was free when looked up and that the test does not listen on, so connecting to
    // it is expected to fail.
    const apr_port_t deadPort = testsupport::findFreeLoopbackPort();
    const struct {
        const char* name;
        int32_t reason;
        int64_t portAfterFailure;
    } cases[] = {
        {"FirstConnect", Client::REASON_FIRST_CONNECT, standIn.port()},
        {"Reconnect", Client::REASON_RECONNECT, deadPort},
    };
    // Every round builds its own list file and agent, because a failed first connect changes the
    // collector the agent has selected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory directory("qvpeers");
        const std::string listFile = directory.file("peers");
        ASSERT_TRUE(testsupport::writeWholeFile(listFile, "127.0.0.1:" + std::to_string(deadPort) + "\n"));
        Channels channels(standIn.port(), {{"collectorlist", listFile}});
        ASSERT_EQ(deadPort, channels.agent.configuration().getCollector().port);

        const int32_t status = channels.instrumentation.connect(c.reason);

        // The code depends on how the connection attempt failed, so the test asks only for a
        // nonzero one that agrees with the last error, and for the message up to its reason.
        EXPECT_NE(0, status);
        EXPECT_EQ(status, channels.instrumentation.getLastError().getCode());
        EXPECT_NE(std::string::npos, std::string(channels.instrumentation.getLastError().getMessage())
                                         .find("Exception while connecting to Server/Collector 127.0.0.1, info:<"));
        EXPECT_EQ(c.portAfterFailure, channels.agent.configuration().getCollector().port);
        if (c.reason == Client::REASON_FIRST_CONNECT) {
            EXPECT_EQ(0, channels.instrumentation.connect(c.reason));
            EXPECT_TRUE(channels.instrumentation.isConnected());
        }
    }
}

}  // namespace
