// ctest-labels: threads
// The Java instrumentation client against the collector stand-in: the transformation exchange
// (names, extra classes, recovery blobs, collector time), refused and cut answers and what the
// channel reads afterwards, the blacklist and its hits, the agent classes with bad counts, class
// unload and untracked-class notices, the out-of-memory ping rule, and a collector whose answer
// comes late: the loading thread's bounded wait, the late answer dropped (never read as the next
// class's or request's), and the channel's recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Properties.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JavaInstrumentorClient;
using testsupport::CollectorStandIn;
using testsupport::TestJavaAgent;
using testsupport::toHex;

// Reads a class file compiled by the build; name uses slashes, as it is also the path below
// java-fixtures.
std::string fixtureClass(const char* name) {
    return testsupport::readWholeFile(std::string(QV_BINARY_DIR) + "/java-fixtures/" + name + ".class");
}

std::string md5Hex(const std::string& bytes) { return testsupport::toHex(testsupport::md5Of(bytes)); }

// A null buffer and an empty one both give an empty string, so a test that must tell them apart
// checks for nullptr itself.
std::string hexOf(const uint8_t* bytes, int32_t length) {
    return bytes == nullptr ? "" : toHex(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
}

// The codes of the stand-in's request frames, in order.
std::vector<std::string> requestCodes(const CollectorStandIn& standIn) {
    // field() returns the raw JSON text: numbers such as 3 come bare, while strings keep their
    // quotes, as in "\"x/Gone\"".
    std::vector<std::string> codes;
    for (const std::string& line : standIn.frames("request")) codes.push_back(CollectorStandIn::field(line, "request"));
    return codes;
}

class JavaInstrumentorClientTest : public ::testing::Test {
protected:
    // A stand-in whose instrumentation channel follows rule (a JSON object; later connections
    // follow later, by default the built-in answers), and an agent whose client has connected to it.
    void open(const std::string& rule, const std::string& options = "",
              const std::function<void(TestJavaAgent&)>& beforeConnect = nullptr, const std::string& later = "{}") {
        // The first connection follows rule and any later one follows later, so a test that
        // reconnects normally gets plain answers even if the first connection misbehaved.
        standIn = std::make_unique<CollectorStandIn>("{\"channels\": {\"Instrumentation\": [" + rule + ", " + later +
                                                     "]}}");
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        agent = std::make_unique<TestJavaAgent>();
        // options comes last because a repeated option overrides the earlier one: ",sotimeout=1"
        // replaces the sotimeout=5 given here.
        const std::string all = "server=127.0.0.1:" + std::to_string(standIn->port()) + ",wait=5,sotimeout=5" + options;
        ASSERT_EQ(0, agent->initConfiguration(JavaAgent::INTERFACE_JVMTI, nullptr, all.c_str()));
        client = agent->createJavaInstrumentorClient();
        agent->setJavaInstrumentorClient(client);
        // The hook runs when the configuration exists but before the handshake, the last moment at
        // which properties can still influence what the agent sends.
        if (beforeConnect) beforeConnect(*agent);
        ASSERT_EQ(0, client->connect(agent::Client::REASON_FIRST_CONNECT)) << agent->logText();
    }

    // Passing a collectorTime pointer changes the request itself: it goes out with code 6 instead
    // of 3, and the answer then carries the collector's time.
    int32_t transform(const std::string& name, const std::string& bytes, JavaInstrumentorClient::TransformResult& out,
                      int64_t* collectorTime = nullptr) {
        return client->TransformClass(name.c_str(), 3, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), &out, collectorTime);
    }

    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<TestJavaAgent> agent;
    // Handed to the agent in open() and not deleted by the fixture. It is valid only until the
    // next open() replaces that agent.
    JavaInstrumentorClient* client = nullptr;
    const std::string square = fixtureClass("qvtest/Square");
    const std::string plain = fixtureClass("qvtest/Plain");
};

struct ExchangeCase {
    const char* name;
    const char* answer;  // the stand-in's answer for qvtest/Square
    // Turns on agent.recoveryenabled in the handshake properties; the cases that send recovery
    // blobs need it for the client to read them.
    bool recovery;
    // Passes a pointer for the collector time, so the request has code 6.
    bool timed;
    int32_t status;      // -1: the connection error's code (not one of the listed statuses)
    const char* bytesHex;  // "=" for the sent bytes
    std::vector<std::string> additional;
    const char* extraHex;
    const char* transformationsHex;  // null: no blob handed over
    // Compared with the agent's recovery information rather than with the result; empty when no
    // blob is to arrive there.
    const char* apiStringsHex;
    // Whether the client must have closed the connection because it could not tell where the next
    // answer would begin.
    bool closed;
    // Null when the case has no log line to check.
    const char* logLine;
};

class TransformExchangeTest : public JavaInstrumentorClientTest,
                              public ::testing::WithParamInterface<ExchangeCase> {};

// Sends Square, compares the result with the case, then sends Plain. The second exchange is the
// real proof that the stream is in step: a byte left over from Square's answer would be read as
// the start of Plain's.
TEST_P(TransformExchangeTest, ReadsTheAnswerAndLeavesTheChannelClean) {
    const ExchangeCase& c = GetParam();
    std::string rule = std::string("{\"transforms\": {\"qvtest/Square\": ") + c.answer + "}";
    if (c.recovery) rule += ", \"properties\": [[\"agent.recoveryenabled\", \"true\"]]";
    rule += "}";
    open(rule);
    // The flag comes from the collector's handshake, so this confirms the precondition for the
    // blob cases before any class is sent.
    ASSERT_EQ(c.recovery, client->isRecoveryEnabled());

    JavaInstrumentorClient::TransformResult result;
    int64_t collectorTime = -1;
    const int32_t status = transform("qvtest/Square", square, result, c.timed ? &collectorTime : nullptr);
    // For connection errors the exact code is left open. It must only be non-zero and differ from
    // INVALID_RESPONSE, which is reserved for a complete answer with a bad status.
    if (c.status >= 0) {
        EXPECT_EQ(c.status, status);
    } else {
        EXPECT_NE(0, status);
        EXPECT_NE(JavaInstrumentorClient::STATUS_INVALID_RESPONSE, status);
    }
    // NOT_TRANSFORMED is a regular outcome, not a failure, so no error is expected with it.
    if (status != 0 && status != JavaInstrumentorClient::STATUS_NOT_TRANSFORMED) {
        EXPECT_EQ(status, result.error.getCode()) << "a failure comes back with its own error: " << result.error.what();
    }
    const std::string expectedBytes = std::string(c.bytesHex) == "=" ? toHex(square) : c.bytesHex;
    EXPECT_EQ(expectedBytes, hexOf(result.bytes.get(), result.length));
    // The digest, the additional classes and the extra class are only promised when the answer was
    // read to its end, which includes NOT_TRANSFORMED.
    if (c.status == 0 || c.status == JavaInstrumentorClient::STATUS_NOT_TRANSFORMED) {
        ASSERT_NE(nullptr, result.digest);
        EXPECT_EQ(md5Hex(square), hexOf(result.digest.get(), JavaInstrumentorClient::DIGEST_SIZE));
        ASSERT_NE(nullptr, result.additionalClasses);
        std::vector<std::string> names;
        for (uint64_t i = 0; i < result.additionalClasses->size(); ++i) {
            names.push_back(result.additionalClasses->get(i).c_str());
        }
        EXPECT_EQ(c.additional, names);
        EXPECT_EQ(std::string(c.extraHex), hexOf(result.extraClass.get(), result.extraLength));
    }
    // An empty transformations blob must leave a null pointer, not an empty object.
    if (c.transformationsHex == nullptr) {
        EXPECT_EQ(nullptr, result.transformations);
    } else {
        ASSERT_NE(nullptr, result.transformations);
        EXPECT_EQ(std::string(c.transformationsHex),
                  hexOf(result.transformations->getData(), static_cast<int32_t>(result.transformations->getLength())));
    }
    // The API strings go to the agent, not into the result, since they concern the whole agent
    // rather than one class.
    util::Bin* api = agent->getRecoveryInformation()->getApiStringData();
    EXPECT_EQ(std::string(c.apiStringsHex), hexOf(api->getData(), static_cast<int32_t>(api->getLength())));
    if (c.timed && c.status == 0) {
        EXPECT_EQ(1234, collectorTime);
    }
    EXPECT_EQ(c.closed, !client->isConnected());
    if (c.logLine != nullptr) {
        EXPECT_TRUE(agent->logContains(c.logLine)) << agent->logText();
    }

    // The next exchange reads its own answer: on the same connection, or after a reconnect.
    if (c.closed) {
        ASSERT_EQ(0, client->connect(agent::Client::REASON_RECONNECT)) << agent->logText();
    }
    // A fresh result keeps Square's buffers from passing for Plain's.
    JavaInstrumentorClient::TransformResult next;
    ASSERT_EQ(0, transform("qvtest/Plain", plain, next));
    EXPECT_EQ(toHex(plain), hexOf(next.bytes.get(), next.length));
    std::vector<std::string> codes = requestCodes(*standIn);
    // Takes the first transform request only. Square's is the one that may be timed; Plain's
    // always has code 3 and would hide a wrong code if the last one were taken.
    EXPECT_EQ(c.timed ? "6" : "3", codes.empty() ? "" : [&] {
        for (const std::string& code : codes) {
            if (code == "3" || code == "6") return code;
        }
        return std::string();
    }());
}

// The garbage case spells out a status and a length: 000000c8 is 200, so the client goes on to
// read 7fffffff, which is 2147483647, and must refuse it before allocating. The case names become
// test names and so may hold only letters and digits and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Answers, TransformExchangeTest,
    ::testing::Values(
        ExchangeCase{"Transformed", "{\"bytes\": \"0a0b0c\", \"additional\": [\"com/quorvanel/diagnostics/agent/A\", "
                     "\"com/quorvanel/diagnostics/agent/B\"], \"extra\": \"ff00\"}",
                     false, false, 0, "0a0b0c", {"com/quorvanel/diagnostics/agent/A", "com/quorvanel/diagnostics/agent/B"},
                     "ff00", nullptr, "", false, nullptr},
        ExchangeCase{"NotTransformedStillHandsOverTheRest", "{\"bytes\": \"none\", \"additional\": [\"com/x/C\"], "
                     "\"extra\": \"01\"}",
                     false, false, JavaInstrumentorClient::STATUS_NOT_TRANSFORMED, "", {"com/x/C"}, "01", nullptr, "",
                     false, nullptr},
        ExchangeCase{"RecoveryBlobs", "{\"bytes\": \"0102\", \"transformations\": \"aabb\", \"apiStrings\": \"ccdd\"}",
                     true, false, 0, "0102", {}, "", "aabb", "ccdd", false,
                     "Received ApiStringData recovery information. Size: 2"},
        ExchangeCase{"EmptyTransformationsBlobReadsNoApiStrings", "{\"transformations\": \"\", \"apiStrings\": \"ccdd\"}",
                     true, false, 0, "=", {}, "", nullptr, "", false, nullptr},
        ExchangeCase{"CollectorTime", "{\"time\": 1234}", false, true, 0, "=", {}, "", nullptr, "", false, nullptr},
        ExchangeCase{"StatusOtherThan200", "{\"status\": 500}", false, false, JavaInstrumentorClient::STATUS_INVALID_RESPONSE,
                     "", {}, "", nullptr, "", true, "JavaInstrumentorClient::TransformClass() ... INVALID RESPONSE"},
        ExchangeCase{"AnswerCutInTheMiddle", "{\"bytes\": \"0102030405060708\", \"cut\": 9}", false, false, -1, "", {}, "",
                     nullptr, "", true, "JavaInstrumentorClient::TransformClass() --- EXCEPTION"},
        ExchangeCase{"OversizedTransformedLength", "{\"garbage\": \"000000c87fffffff\"}", false, false, -1, "", {}, "",
                     nullptr, "", true, "Length 2147483647 of the transformed class exceeds"},
        ExchangeCase{"NegativeAdditionalCount", "{\"bytes\": \"01\", \"additionalCount\": -1}", false, false,
                     JavaInstrumentorClient::STATUS_OUT_OF_MEMORY, "01", {}, "", nullptr, "", true,
                     "JavaInstrumentorClient::transformClass(): Out of memory"}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// Three refusals are checked: an empty class, a missing result object, and an instrumentation
// state other than 0. The first two are INVALID, the last NOT_SENT.
TEST_F(JavaInstrumentorClientTest, InvalidInputSendsNothing) {
    open("{}");
    JavaInstrumentorClient::TransformResult result;
    EXPECT_EQ(JavaInstrumentorClient::STATUS_INVALID, transform("qvtest/Plain", "", result));
    EXPECT_STREQ("skipping class instrumentation due to invalid input parameters", result.error.what());
    EXPECT_EQ(JavaInstrumentorClient::STATUS_INVALID,
              client->TransformClass("qvtest/Plain", 0, reinterpret_cast<const uint8_t*>(plain.data()), 4, nullptr));
    agent->setInstrumentationState(5);
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, transform("qvtest/Plain", plain, result));
    // The handshake has left requests of its own in the record, so the check is for code 3 rather
    // than for an empty list.
    for (const std::string& code : requestCodes(*standIn)) EXPECT_NE("3", code);
}

// A class is skipped only if both its name and its digest match the list. Plain matches and costs
// just a notice with code 37, while Square matches by name alone and goes through the full
// exchange.
TEST_F(JavaInstrumentorClientTest, BlacklistedNameAndDigestCostNoRoundTrip) {
    // The dotted and the slashed spelling of Plain are one name to the client. The first entry has
    // the true digest, so Plain is only skipped if the second does not overwrite it.
    const std::string entries = "[{\"name\": \"qvtest.Plain\", \"digest\": \"" + md5Hex(plain) +
                                "\"}, {\"name\": \"qvtest/Plain\", \"digest\": \"" + std::string(32, '0') +
                                "\"}, {\"name\": \"qvtest/Square\", \"digest\": \"" + std::string(32, '1') + "\"}]";
    open("{\"blacklist\": " + entries + "}");
    // The log counts the 3 entries received; the size below counts the 2 distinct names.
    EXPECT_TRUE(agent->logContains("Received instrumentation blacklist (3 classes, 0 KiB)")) << agent->logText();
    EXPECT_EQ(2u, client->getBlacklistSize()) << "a name given twice keeps its first digest";

    JavaInstrumentorClient::TransformResult result;
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_TRANSFORMED, transform("qvtest/Plain", plain, result));
    EXPECT_EQ(md5Hex(plain), hexOf(result.digest.get(), JavaInstrumentorClient::DIGEST_SIZE));
    EXPECT_EQ(0, transform("qvtest/Square", square, result)) << "same name, other digest: transformed as usual";
    ASSERT_TRUE(standIn->waitFor(10, [](const CollectorStandIn& s) { return requestCodes(s).size() >= 1 &&
                                                                           requestCodes(s).back() == "3"; }));
    // Keeps the hit notice and the transform requests and leaves out the handshake's. The order
    // matters too: Plain's notice is on the wire before Square's request.
    std::vector<std::string> tail;
    for (const std::string& line : standIn->frames("request")) {
        const std::string code = CollectorStandIn::field(line, "request");
        if (code == "37" || code == "3") tail.push_back(code + " " + CollectorStandIn::field(line, "className"));
    }
    EXPECT_EQ((std::vector<std::string>{"37 \"qvtest/Plain\"", "3 \"qvtest/Square\""}), tail);

    client->clearBlacklist();
    EXPECT_EQ(0u, client->getBlacklistSize());
}

TEST_F(JavaInstrumentorClientTest, TheBlacklistCanBeSwitchedOffAndCarriesTheCollectorsExclusions) {
    open("{\"blacklist\": [{\"name\": \"a/B\", \"digest\": \"" + std::string(32, '0') + "\"}]}",
         ",debugDisableBlackListNative=true");
    // Code 36 is the request for the blacklist, so its absence shows that nothing was asked.
    EXPECT_EQ(0u, client->getBlacklistSize());
    for (const std::string& code : requestCodes(*standIn)) EXPECT_NE("36", code);

    // The exclusions come with the collector's handshake properties; the agent's own properties
    // are what it tells the collector, not exclusions.
    const std::string excluding = R"({"properties": {"agent.exclude": "starts:org.shop.;ends:Test"}})";
    // The same rule is given for later connections, so the reconnect below delivers the exclusions
    // again and would double them if the client simply appended.
    open(excluding, "", [](TestJavaAgent& a) { a.getProperties()->put("agent.exclude", "starts:com.own."); },
         excluding);
    // The patterns are written with dots and the class names with slashes: "starts:org.shop." has
    // to match org/shop/Cart.
    EXPECT_TRUE(agent->isExcluded("org/shop/Cart", "java/lang/Object", 0, nullptr)) << agent->logText();
    EXPECT_TRUE(agent->isExcluded("a/b/FooTest", "java/lang/Object", 0, nullptr));
    EXPECT_FALSE(agent->isExcluded("com/own/Thing", "java/lang/Object", 0, nullptr));
    EXPECT_FALSE(agent->isExcluded("org/other/Cart", "java/lang/Object", 0, nullptr));
    // A reconnect's handshake does not add them a second time.
    client->shutdownConnection();
    ASSERT_EQ(0, client->connect(agent::Client::REASON_RECONNECT)) << agent->logText();
    // One entry for starts and one for ends; 4 would mean that the second handshake added its
    // copy.
    EXPECT_EQ(2u, agent->getJavaConfiguration()->getExclusions()->size());
}

TEST_F(JavaInstrumentorClientTest, AgentClassesAndTheirBadAnswers) {
    struct Case {
        const char* name;
        const char* rule;
        int32_t status;
        const char* logLine;
    };
    // A count of -1 is reported as out of memory, while 70000 is above the limit of 65536 and is a
    // protocol error. Either way the client must stop reading, as it cannot know how much of the
    // answer follows.
    const Case cases[] = {
        {"served", "{\"laterAgentClasses\": [{\"name\": \"com.quorvanel.diagnostics.agent.Later\", \"hex\": \"cafe\"}]}",
         0, "Remembering agent class 'com/quorvanel/diagnostics/agent/Later' of size 2 for later"},
        {"refused", "{\"agentClassesStatus\": 500}", JavaInstrumentorClient::STATUS_INVALID_RESPONSE,
         "JavaInstrumentorClient::requestAgentClasses() ... INVALID RESPONSE"},
        {"negative count", "{\"agentClassesCount\": -1}", JavaInstrumentorClient::STATUS_OUT_OF_MEMORY,
         "JavaInstrumentorClient::requestAgentClasses(): Out of memory"},
        {"oversized count", "{\"agentClassesCount\": 70000}", util::Connection::PROTOCOL_ERROR,
         "Agent class list of 70000 classes exceeds 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.rule, ",debugJavaAgentNative=true");
        EXPECT_EQ(c.status, client->requestAgentClasses());
        EXPECT_TRUE(agent->logContains(c.logLine)) << agent->logText();
        if (c.status == 0) {
            ASSERT_NE(nullptr, client->getAgentClassList());
            // A lower bound, so that agent classes can be added without changing the test.
            EXPECT_GE(client->getAgentClassList()->count, 7);
            // Caching a name that is already there returns false, so the refusal shows that Later
            // arrived from the collector. The one-byte Bin is only a probe.
            EXPECT_FALSE(agent->cacheAgentClass("com/quorvanel/diagnostics/agent/Later", util::Bin("x", 1)))
                << "the second list went to the agent's cache";
            EXPECT_TRUE(client->isConnected());
        } else {
            EXPECT_FALSE(client->isConnected()) << "the rest of the answer is not left on the stream";
        }
    }
}

// The notices return 0 without waiting for an answer and are written out together with the ping. A
// test that looked for them before the ping could miss them.
TEST_F(JavaInstrumentorClientTest, UnloadAndUntrackedNoticesRideWithTheNextFlush) {
    open("{}");
    const uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    util::ArrayList<util::String> none;
    technology::shared::ClassInfo info("x/Gone", digest, 10, "java/lang/Object", none, 1);
    // This value is what the collector receives as the class's loader.
    info.setValue(9);
    EXPECT_EQ(JavaInstrumentorClient::STATUS_INVALID, client->unloadClass(nullptr));
    EXPECT_EQ(0, client->unloadClass(&info));
    EXPECT_EQ(0, client->notifyUntrackedClassLoad());
    EXPECT_EQ(0, client->notifyUntrackedClassUnload());
    EXPECT_EQ(0, client->sendPingRequest());
    ASSERT_TRUE(standIn->waitFor(10, [](const CollectorStandIn& s) {
        return !requestCodes(s).empty() && requestCodes(s).back() == "10";
    }));
    std::vector<std::string> codes = requestCodes(*standIn);
    ASSERT_GE(codes.size(), 4u);
    // Only the last four codes are compared, because the handshake's requests come before them.
    // The unload notice (7) and both untracked notices (14, 15) must precede the ping (10) in the
    // order they were made.
    EXPECT_EQ((std::vector<std::string>{"7", "14", "15", "10"}), std::vector<std::string>(codes.end() - 4, codes.end()));
    // The codes were taken from the request frames one for one, so the index of the unload code is
    // also that of its frame.
    const std::string unload = standIn->frames("request")[codes.size() - 4];
    EXPECT_EQ("\"x/Gone\"", CollectorStandIn::field(unload, "className"));
    EXPECT_EQ("9", CollectorStandIn::field(unload, "loader"));
    EXPECT_EQ("\"0102030405060708090a0b0c0d0e0f10\"", CollectorStandIn::field(unload, "digest"));

    // The state alone must stop the notice while the connection is still up. It then returns to 0,
    // so that the refusals after logOff come from the missing connection.
    agent->setInstrumentationState(4);
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, client->unloadClass(&info));
    agent->setInstrumentationState(0);
    client->logOff(false);
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, client->unloadClass(&info));
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, client->unloadClass(&info));
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, client->notifyUntrackedClassLoad());
    const std::string text = agent->logText();
    const std::string warning = "Could not send class unload events because instrumentor channel isn't connected.";
    // Equal first and last positions mean at most one occurrence. Both searches also return npos
    // when the text is absent, which is why the next check is needed.
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "the warning is written once";
    EXPECT_NE(std::string::npos, text.find(warning));
}

// The limit applies to errors since the last ping, not in total: two errors and a ping leave the
// count at 0, and only three within the next interval switch the state.
TEST_F(JavaInstrumentorClientTest, ThreeOutOfMemoryErrorsBetweenPingsDisableInstrumentation) {
    open("{}");
    agent->incrementOutOfMemoryCount();
    agent->incrementOutOfMemoryCount();
    EXPECT_EQ(0, client->ping());
    EXPECT_EQ(0, agent->getInstrumentationState()) << "two errors do nothing";
    EXPECT_EQ(0, agent->getOutOfMemoryCount()) << "the ping resets the count";
    for (int i = 0; i < 3; ++i) agent->incrementOutOfMemoryCount();
    client->ping();
    EXPECT_EQ(JavaInstrumentorClient::STATE_OUT_OF_MEMORY, agent->getInstrumentationState());
    EXPECT_TRUE(agent->logContains("Disabling instrumentation due to too many out of memory errors"));
    JavaInstrumentorClient::TransformResult result;
    // Once disabled, classes pass without a request although the connection may still be open.
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, transform("qvtest/Plain", plain, result));
}

// The steady clock does not jump when the system time is set, which keeps the time limits in these
// tests meaningful.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The stand-in answers the first class 3 s late; the client waits 2 s at most.
const char* const LATE_FIRST_ANSWER = "{\"answerDelays\": {\"3\": [3, 0]}}";

// The class names of the transform requests the stand-in received, in order.
std::vector<std::string> transformedNames(const CollectorStandIn& standIn) {
    std::vector<std::string> names;
    for (const std::string& line : standIn.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "3") names.push_back(CollectorStandIn::field(line, "className"));
    }
    return names;
}

// Square's request goes out at 0 s, the client gives up at 2 s and the answer comes at about 3 s.
// In between, the client owes the stream one answer: no class may be sent, and the late bytes must
// be consumed before the next answer is read.
TEST_F(JavaInstrumentorClientTest, LateAnswerIsDroppedAndNeverAppliedToTheNextClass) {
    open(LATE_FIRST_ANSWER);
    std::atomic<int> answered{0};
    client->setAnsweredHook([&answered] { ++answered; });

    // A second loading thread arrives while the first waits; neither waits beyond the bound
    // (2 s, plus a margin for a busy machine).
    std::atomic<int32_t> otherStatus{-1};
    // The outcomes of the second thread start at values that fail the checks, so a thread that did
    // nothing would be noticed.
    std::atomic<bool> otherUnanswered{false};
    std::atomic<int64_t> otherMillis{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
        // The delay lets Square reach the channel first; Plain then finds the channel occupied by
        // a pending answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto begun = std::chrono::steady_clock::now();
        JavaInstrumentorClient::TransformResult result;
        // The result stays local to this thread; only the atomics are shared with the test.
        otherStatus = transform("qvtest/Plain", plain, result);
        otherUnanswered = result.unanswered;
        otherMillis = millisSince(begun);
    });
    JavaInstrumentorClient::TransformResult late;
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, transform("qvtest/Square", square, late));
    const int64_t waited = millisSince(start);
    // Joined before any ASSERT can leave the test, because destroying a std::thread that is still
    // joinable ends the process. The checks before this line are therefore EXPECTs.
    other.join();
    EXPECT_TRUE(late.unanswered);
    EXPECT_EQ(nullptr, late.bytes);
    // The lower limit sits 100 ms under the bound and shows that the client really waited instead
    // of giving up at once.
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 3500) << "the loading thread waits 2 s at most";
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, otherStatus.load());
    EXPECT_TRUE(otherUnanswered.load());
    EXPECT_LT(otherMillis.load(), 3500);
    EXPECT_TRUE(client->isUnresponsive());
    EXPECT_TRUE(client->isConnected()) << "the connection stays; the answer is owed on it";
    EXPECT_TRUE(agent->logContains("Instrumentor channel did not answer within 2000 ms")) << agent->logText();

    // Unresponsive: later classes and notices pass at once, without the channel.
    const auto quick = std::chrono::steady_clock::now();
    JavaInstrumentorClient::TransformResult skipped;
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, transform("qvtest/Plain", plain, skipped));
    EXPECT_TRUE(skipped.unanswered);
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, client->notifyUntrackedClassLoad());
    EXPECT_LT(millisSince(quick), 500);
    // The hook reports a channel that answers again, so it must not have run while the answer is
    // still owed.
    EXPECT_EQ(0, answered.load());

    // The instrumentor thread's cycle drops the late answer once it has come.
    for (int i = 0; i < 10 && client->isUnresponsive(); ++i) client->onConnectedCycle();
    // The loop above stops after ten cycles even if no answer comes, and this check then ends the
    // test instead of letting it hang.
    ASSERT_FALSE(client->isUnresponsive()) << agent->logText();
    EXPECT_EQ(1, answered.load());
    EXPECT_TRUE(client->isConnected());

    JavaInstrumentorClient::TransformResult next;
    ASSERT_EQ(0, transform("qvtest/Plain", plain, next)) << agent->logText();
    EXPECT_EQ(toHex(plain), hexOf(next.bytes.get(), next.length)) << "Square's late answer is not Plain's";
    EXPECT_FALSE(next.unanswered);
    EXPECT_EQ(0, client->sendPingRequest());
    // Plain appears once although it was tried three times: the second thread's attempt and the
    // skipped one never reached the collector.
    EXPECT_EQ((std::vector<std::string>{"\"qvtest/Square\"", "\"qvtest/Plain\""}), transformedNames(*standIn));
}

// Here no instrumentor cycle runs between the time-out and the next request, so the ping itself
// has to deal with the answer still owed on the connection.
TEST_F(JavaInstrumentorClientTest, AnotherExchangeDropsTheLateAnswerBeforeReadingItsOwn) {
    struct Case {
        const char* name;
        const char* rule;
        int32_t pingStatus;  // -1: a connection error
        bool connectedAfter;
    };
    // In the first case the ping starts at about 2 s and Square's answer comes at 3 s, inside its
    // wait. In the second the answer is due at 20 s, so the ping must fail and close the
    // connection, as any later read could meet Square's bytes.
    const Case cases[] = {
        // The answer comes 1 s after the loading thread gave up: the ping drops it, then reads
        // its own.
        {"late answer arrives", LATE_FIRST_ANSWER, 0, true},
        // It does not come within the ping's wait: the connection is closed, nothing misread.
        {"late answer never comes", "{\"answerDelays\": {\"3\": [20, 0]}}", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.rule);
        JavaInstrumentorClient::TransformResult late;
        ASSERT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, transform("qvtest/Square", square, late));
        ASSERT_TRUE(late.unanswered);
        const auto start = std::chrono::steady_clock::now();
        const int32_t status = client->sendPingRequest();
        if (c.pingStatus >= 0) {
            EXPECT_EQ(c.pingStatus, status) << agent->logText();
        } else {
            EXPECT_NE(0, status);
        }
        // Waiting for the owed answer and for its own must together stay bounded, even in the 20 s
        // case.
        EXPECT_LT(millisSince(start), 3500);
        EXPECT_EQ(c.connectedAfter, client->isConnected());
        if (!c.connectedAfter) {
            // The new connection follows the default rule, so Plain's answer below is not delayed,
            // and nothing of the old stream can reach it.
            ASSERT_EQ(0, client->connect(agent::Client::REASON_RECONNECT)) << agent->logText();
            EXPECT_FALSE(client->isUnresponsive()) << "a new connection has answered";
        } else {
            // With the connection kept, the client is only required to count as responsive again
            // after a cycle.
            client->onConnectedCycle();
            EXPECT_FALSE(client->isUnresponsive());
        }
        JavaInstrumentorClient::TransformResult next;
        ASSERT_EQ(0, transform("qvtest/Plain", plain, next)) << agent->logText();
        EXPECT_EQ(toHex(plain), hexOf(next.bytes.get(), next.length));
    }
}

// Unlike an answer that has not begun, one that stops halfway cannot be dropped later as a whole,
// so the client gives up the connection. The 5 s pause is longer than the 3500 ms limit, so
// waiting for the rest would fail the test.
TEST_F(JavaInstrumentorClientTest, AnAnswerThatStopsInTheMiddleEndsTheConnection) {
    // The first 6 bytes of Square's answer come at once, the rest 5 s later.
    open("{\"transforms\": {\"qvtest/Square\": {\"pauseAfter\": 6, \"pauseSeconds\": 5}}}");
    std::atomic<int> answered{0};
    client->setAnsweredHook([&answered] { ++answered; });
    const auto start = std::chrono::steady_clock::now();
    JavaInstrumentorClient::TransformResult cut;
    EXPECT_NE(0, transform("qvtest/Square", square, cut));
    EXPECT_LT(millisSince(start), 3500) << "the whole answer is bounded, not only its first byte";
    EXPECT_TRUE(cut.unanswered);
    EXPECT_EQ(nullptr, cut.bytes);
    EXPECT_FALSE(client->isConnected()) << "what is left of the answer goes with the connection";
    // Closing does not clear the state; that takes the new connection below.
    EXPECT_TRUE(client->isUnresponsive());

    ASSERT_EQ(0, client->connect(agent::Client::REASON_RECONNECT)) << agent->logText();
    EXPECT_FALSE(client->isUnresponsive());
    client->onConnectedCycle();
    // Counted after one cycle on the new connection, and exactly once, although no late answer was
    // ever read.
    EXPECT_EQ(1, answered.load()) << "the new connection has answered";
    JavaInstrumentorClient::TransformResult next;
    ASSERT_EQ(0, transform("qvtest/Plain", plain, next)) << agent->logText();
    EXPECT_EQ(toHex(plain), hexOf(next.bytes.get(), next.length));
}

// The wait is the smaller of the socket time-out and the 2 s bound: min(1 s, 2 s) gives 1000 ms
// here, while the other tests run with 5 s and so wait 2000 ms.
TEST_F(JavaInstrumentorClientTest, ASmallerSocketTimeoutBoundsTheWait) {
    open(LATE_FIRST_ANSWER, ",sotimeout=1");
    const auto start = std::chrono::steady_clock::now();
    JavaInstrumentorClient::TransformResult late;
    EXPECT_EQ(JavaInstrumentorClient::STATUS_NOT_SENT, transform("qvtest/Square", square, late));
    EXPECT_TRUE(late.unanswered);
    // The limit lies below 2 s on purpose: a client that ignored the option and waited the full
    // bound would exceed it.
    EXPECT_LT(millisSince(start), 1900) << "1 s socket time-out, below the 2 s bound";
    EXPECT_TRUE(agent->logContains("Instrumentor channel did not answer within 1000 ms")) << agent->logText();
}

}  // namespace
