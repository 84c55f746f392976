/*
 * Checks how ControllerClient turns binary settings messages into AgentParameters, with Payload
 * writing the fields in wire order and the matching reader consuming them. A table of cases runs
 * each listed reader on a complete message and on one that is a byte short, and further tests
 * cover switched-off features, unknown entry kinds, the injection mode and end-user applications.
 * Many checks rest on the buffer being read to its last byte, since a leftover would mean that
 * reader and message disagree on the layout. Two static helpers, for version splitting and monitor
 * names, are tested on plain strings without an agent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/ControllerClient.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/agent/Payload.h"
#include "support/agent/TestChannels.h"

namespace {

using agent::AgentParameters;
using agent::ControllerClient;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using testsupport::ChannelAgent;
using testsupport::Payload;

// The client takes the addresses of the agent and of its configuration, so agent must stay
// declared before client: it is then built first and destroyed last. Each test gets its own agent,
// and with it a log that starts anew.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest()
        : agent({{"collector", "127.0.0.1:9"}, {"agentname", "x"}}), client(&agent, &agent.configuration(), nullptr) {}

    ChannelAgent agent;
    ControllerClient client;
};

// Writes the five fields shared by the pattern entries of several messages, in wire order: flag,
// first text and its match type, second text and its match type. It appends to the payload it is
// given and returns the same one, so callers can chain whatever follows the pattern.
Payload& pattern(Payload& p, bool flag, const char* p1, int m1, const char* p2, int m2) {
    return p.b(flag).str(p1).i32(m1).str(p2).i32(m2);
}

struct Case {
    const char* name;
    Payload payload;
    // Reads the payload; answers the reader's result (0 for readers without one).
    std::function<int32_t(ControllerClient&, ByteBuffer&, AgentParameters&)> read;
    int32_t result;
    // Runs twice for each case, after the full and after the shortened message, so it may only
    // look at the parameters. An ASSERT that fails inside it leaves just this function, and the
    // loop goes on.
    std::function<void(const AgentParameters&)> check;
};

// The argument is an expression over the names c, b and p, which are the lambda's own parameters;
// a case must use exactly these. VOID_READER serves readers that return nothing and answers 0, so
// its cases have to list 0 as their result.
#define READER(call) [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) -> int32_t { return call; }
#define VOID_READER(call) [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) -> int32_t { call; return 0; }

std::vector<Case> settingsCases() {
    std::vector<Case> cases;
    cases.push_back({"sql", Payload().b(true).b(false).i16(77), VOID_READER(c.readSqlProperties(b, p)), 0,
                     [](const AgentParameters& p) {
                         EXPECT_TRUE(p.sqlFlag1);
                         EXPECT_FALSE(p.sqlFlag2);
                         EXPECT_EQ(77, p.sqlValue);
                     }});
    // 200 does not fit a signed byte: read as one, it would come out as -56.
    cases.push_back({"msmq", Payload().u8(200), VOID_READER(c.readMsmqProperties(b, p)), 0,
                     [](const AgentParameters& p) { EXPECT_EQ(200, p.msmqValue); }});
    {
        Payload heap;
        // One entry with id 5, two flags and one full pattern, followed by the flag and the single
        // pattern of the size settings. The id is sent once but is expected in both lists,
        // heapProperties and heapSizeProperties. A size pattern carries only one text and match
        // type, which is why its pattern2 must be empty.
        heap.i32(1).i32(5).b(true).b(false).i32(1);
        pattern(heap, true, "p1", 2, "p2", 3);
        heap.b(true).i32(1).b(false).str("s").i32(4);
        cases.push_back({"heap", heap, VOID_READER(c.readHeapProperties(b, p)), 0, [](const AgentParameters& p) {
                             const auto heap = p.heapProperties.get();
                             ASSERT_EQ(1u, heap->size());
                             EXPECT_EQ(5, heap->get(0).id);
                             EXPECT_TRUE(heap->get(0).flag1);
                             EXPECT_FALSE(heap->get(0).flag2);
                             ASSERT_EQ(1u, heap->get(0).patterns.size());
                             EXPECT_STREQ("p2", heap->get(0).patterns.get(0).pattern2.c_str());
                             EXPECT_EQ(3, heap->get(0).patterns.get(0).match2);
                             const auto sizes = p.heapSizeProperties.get();
                             ASSERT_EQ(1u, sizes->size());
                             EXPECT_EQ(5, sizes->get(0).id);
                             EXPECT_TRUE(sizes->get(0).flag);
                             ASSERT_EQ(1u, sizes->get(0).patterns.size());
                             EXPECT_STREQ("s", sizes->get(0).patterns.get(0).pattern1.c_str());
                             EXPECT_EQ(4, sizes->get(0).patterns.get(0).match1);
                             EXPECT_TRUE(sizes->get(0).patterns.get(0).pattern2.isEmpty());
                         }});
    }
    // A count of -1 means that no list follows. The two flags and the two values in front of it
    // are still stored, while exceptionFlag1, which travels only behind the count, keeps its
    // default; the reader answers 1 all the same.
    cases.push_back({"exception without entries", Payload().b(true).b(false).i32(7).i32(8).i32(-1),
                     READER(c.readExceptionProperties(b, p)), 1, [](const AgentParameters& p) {
                         EXPECT_TRUE(p.exceptionFlag2);
                         EXPECT_FALSE(p.exceptionFlag3);
                         EXPECT_EQ(7, p.exceptionValue1);
                         EXPECT_EQ(8, p.exceptionValue2);
                         EXPECT_TRUE(p.exceptionFlag1);  // unchanged default
                         EXPECT_EQ(0u, p.exceptionPatterns.get()->size());
                     }});
    {
        Payload exception;
        // Here the count is 1, so exceptionFlag1 comes next, as false, and then the pattern. False
        // differs from the default true, which shows that the flag was really taken from the
        // message.
        exception.b(false).b(true).i32(1).i32(2).i32(1).b(false);
        pattern(exception, true, "java.lang", 1, "", 0);
        cases.push_back({"exception with entries", exception, READER(c.readExceptionProperties(b, p)), 1,
                         [](const AgentParameters& p) {
                             EXPECT_FALSE(p.exceptionFlag1);
                             ASSERT_EQ(1u, p.exceptionPatterns.get()->size());
                             EXPECT_STREQ("java.lang", p.exceptionPatterns.get()->get(0).pattern1.c_str());
                         }});
    }
    // The message is nothing but the count, so loggingFlag has to keep its default of true; the
    // next case sends false to show the difference.
    cases.push_back({"logging without entries", Payload().i32(-1), READER(c.readLoggingProperties(b, p)), 1,
                     [](const AgentParameters& p) {
                         EXPECT_TRUE(p.loggingFlag);
                         EXPECT_EQ(0u, p.loggingPatterns.get()->size());
                     }});
    {
        Payload logging;
        // A logging entry is longer than the shared pattern: a third text and match type follow
        // the first two pairs.
        logging.i32(1).b(false);
        pattern(logging, true, "a", 1, "b", 2).str("c").i32(3);
        cases.push_back({"logging with entries", logging, READER(c.readLoggingProperties(b, p)), 1,
                         [](const AgentParameters& p) {
                             EXPECT_FALSE(p.loggingFlag);
                             const auto list = p.loggingPatterns.get();
                             ASSERT_EQ(1u, list->size());
                             EXPECT_STREQ("c", list->get(0).pattern3.c_str());
                             EXPECT_EQ(3, list->get(0).match3);
                         }});
    }
    // With a count of 0 the two flags still follow and are stored. The result tells whether they
    // differ from the ones held before: true and true differ from those of a fresh
    // AgentParameters, while the false and true sent by the next two cases do not.
    cases.push_back({"web request count 0 compares the flags", Payload().i32(0).b(true).b(true),
                     READER(c.readAspnetProperties(b, p)), ControllerClient::WEBREQUEST_FLAGS_CHANGED,
                     [](const AgentParameters& p) {
                         EXPECT_TRUE(p.webRequestInfoReceived);
                         EXPECT_TRUE(p.webRequestFlag1);
                         EXPECT_TRUE(p.webRequestFlag2);
                     }});
    // The byte after the flags is the entry's kind. Kind 16 carries two option flags and adds
    // neither a pattern nor an attribute, so both lists stay empty though the count is 1.
    cases.push_back({"web request kind 16 changes the options only", Payload().i32(1).b(false).b(true).u8(16).b(true).b(false),
                     READER(c.readAspnetProperties(b, p)), ControllerClient::WEBREQUEST_FLAGS_UNCHANGED,
                     [](const AgentParameters& p) {
                         EXPECT_TRUE(p.webRequestOption1);
                         EXPECT_FALSE(p.webRequestOption2);
                         EXPECT_EQ(0u, p.webRequestPatterns.get()->size());
                         EXPECT_EQ(0u, p.webRequestAttributes.get()->size());
                     }});
    {
        Payload web;
        // Two entries of different kinds under one count: kind 0 is followed by a pattern, kind 1
        // by a number and two texts. Each goes to its own list, so both lists end up with one
        // element and not two.
        web.i32(2).b(false).b(true).u8(0);
        pattern(web, true, "/shop", 1, "", 0).u8(1).i32(3).str("t1").str("t2");
        cases.push_back({"web request patterns and attributes", web, READER(c.readAspnetProperties(b, p)),
                         ControllerClient::WEBREQUEST_FLAGS_UNCHANGED, [](const AgentParameters& p) {
                             ASSERT_EQ(1u, p.webRequestPatterns.get()->size());
                             EXPECT_STREQ("/shop", p.webRequestPatterns.get()->get(0).pattern1.c_str());
                             const auto attributes = p.webRequestAttributes.get();
                             ASSERT_EQ(1u, attributes->size());
                             EXPECT_EQ(3, attributes->get(0).kind);
                             EXPECT_STREQ("t1", attributes->get(0).text1.c_str());
                             EXPECT_STREQ("t2", attributes->get(0).text2.c_str());
                         }});
    }
    // A negative count ends the message at once, with no flags behind it. This differs from a
    // count of 0, and the result is WEBREQUEST_NONE with webRequestInfoReceived left false.
    cases.push_back({"web request negative count", Payload().i32(-1), READER(c.readAspnetProperties(b, p)),
                     ControllerClient::WEBREQUEST_NONE,
                     [](const AgentParameters& p) { EXPECT_FALSE(p.webRequestInfoReceived); }});
    // Only the flag is checked here. That the entries of kind 0 (a pattern) and kind 1 (a number
    // and a text) are consumed correctly shows in the loop below, which requires the buffer to be
    // empty afterwards.
    cases.push_back({"webservice", Payload().i32(2).b(true).u8(0).b(true).str("x").i32(1).str("y").i32(2).u8(1).i32(3).str("z"),
                     READER(c.readWebserviceProperties(b, p)), 1,
                     [](const AgentParameters& p) { EXPECT_TRUE(p.webserviceFlag); }});
    {
        Payload clientSide;
        // The 16-bit value stands before the count, unlike in the web request message, and one
        // flag follows the count instead of two.
        clientSide.i16(9).i32(1).b(true).u8(0);
        pattern(clientSide, false, "/api", 2, "", 0);
        cases.push_back({"client side", clientSide, READER(c.readClientSideWebrequestProperties(b, p)), 1,
                         [](const AgentParameters& p) {
                             EXPECT_EQ(9, p.clientSideValue);
                             EXPECT_TRUE(p.clientSideFlag);
                             EXPECT_TRUE(p.clientSideInfoReceived);
                             ASSERT_EQ(1u, p.clientSidePatterns.get()->size());
                             EXPECT_EQ(2, p.clientSidePatterns.get()->get(0).match1);
                         }});
    }
    // The value in front of the count is stored even though -1 says that no further settings
    // follow; clientSideInfoReceived is what tells the two situations apart.
    cases.push_back({"client side negative count", Payload().i16(5).i32(-1),
                     READER(c.readClientSideWebrequestProperties(b, p)), 1, [](const AgentParameters& p) {
                         EXPECT_EQ(5, p.clientSideValue);
                         EXPECT_FALSE(p.clientSideInfoReceived);
                     }});
    cases.push_back({"session recording name", Payload().str("rec"), VOID_READER(c.readSessionRecordingName(b, p)), 0,
                     [](const AgentParameters& p) { EXPECT_STREQ("rec", p.sessionRecordingName.get()->c_str()); }});
    // The leading true announces that the two texts and the closing flag follow; the text comes
    // before the name.
    cases.push_back({"session recording active", Payload().b(true).str("text").str("name").b(true),
                     VOID_READER(c.readSessionRecordingState(b, p)), 0, [](const AgentParameters& p) {
                         EXPECT_STREQ("text", p.sessionRecordingText.get()->c_str());
                         EXPECT_STREQ("name", p.sessionRecordingName.get()->c_str());
                         EXPECT_TRUE(p.sessionRecordingFlag);
                     }});
    cases.push_back({"debugging state", Payload().b(true).str("dbg"), VOID_READER(c.readKivoDebuggingState(b, p)), 0,
                     [](const AgentParameters& p) { EXPECT_STREQ("dbg", p.kivoDebuggingState.get()->c_str()); }});
    // Two lists in a row, each with its own count: 2 for a and b, then 1 for c. The second count
    // can only be found if the first list is read exactly to its end.
    cases.push_back({"header lists", Payload().i32(2).str("a").str("b").i32(1).str("c"),
                     VOID_READER(c.readHeadersList(b, p)), 0, [](const AgentParameters& p) {
                         ASSERT_EQ(2u, p.headersList1.get()->size());
                         EXPECT_STREQ("b", p.headersList1.get()->get(1).c_str());
                         ASSERT_EQ(1u, p.headersList2.get()->size());
                         EXPECT_STREQ("c", p.headersList2.get()->get(0).c_str());
                     }});
    return cases;
}

// Each message lands in the members it names and is read to its end; the same message one
// byte short throws and leaves what the full one stored.
TEST_F(SettingsTest, EveryReaderStoresItsFieldsAndATruncatedMessageChangesNothing) {
    for (const Case& c : settingsCases()) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh object because several checks compare with default values,
        // which settings left over from another case would hide.
        AgentParameters parameters;
        auto full = c.payload.buffer();
        EXPECT_EQ(c.result, c.read(client, *full, parameters));
        // Catches a reader that stops early, even where the stored fields look right.
        EXPECT_EQ(0u, full->remaining());
        c.check(parameters);
        // Dropping the last byte cuts into the final field of the message, so the reader must fail
        // there with an exception. The same parameters object is used again, and the check expects
        // the values of the full message to be still in place.
        auto shorter = c.payload.cut(1).buffer();
        EXPECT_THROW(c.read(client, *shorter, parameters), Buffer::BufferCorruptionException);
        c.check(parameters);
    }
}

// Both messages can consist of a single false, with no texts behind it. The first call of each
// pair fills the members, since otherwise empty texts could simply be the defaults; the second
// must clear them, and for the session recording also reset the flag.
TEST_F(SettingsTest, InactiveSessionRecordingAndAbsentDebuggingStateEmptyTheTexts) {
    AgentParameters parameters;
    client.readSessionRecordingState(*Payload().b(true).str("t").str("n").b(true).buffer(), parameters);
    client.readSessionRecordingState(*Payload().b(false).buffer(), parameters);
    EXPECT_TRUE(parameters.sessionRecordingText.get()->isEmpty());
    EXPECT_TRUE(parameters.sessionRecordingName.get()->isEmpty());
    EXPECT_FALSE(parameters.sessionRecordingFlag);
    client.readKivoDebuggingState(*Payload().b(true).str("on").buffer(), parameters);
    client.readKivoDebuggingState(*Payload().b(false).buffer(), parameters);
    EXPECT_TRUE(parameters.kivoDebuggingState.get()->isEmpty());
}

// An entry kind the reader does not know ends the message: what it held before stays, and
// one warning names the kind.
TEST_F(SettingsTest, UnknownEntryKindKeepsThePreviousSettings) {
    Payload goodWeb;
    goodWeb.i32(1).b(true).b(false).u8(0);
    pattern(goodWeb, true, "/old", 1, "", 0);
    Payload goodClient;
    goodClient.i16(3).i32(1).b(true).u8(0);
    pattern(goodClient, true, "/old", 1, "", 0);
    // Each row pairs a message that sets known values with one that differs in them and ends in an
    // unknown kind. The web request flags go from true and false to false and true, and the client
    // side value from 3 to 4, so a reader that stored its leading fields before looking at the
    // entries would fail the check. Kind 1 is valid for the two other readers but unknown to the
    // client side one.
    const struct {
        const char* name;
        Payload good;
        Payload bad;
        std::function<void(ByteBuffer&, AgentParameters&)> read;
        const char* line;
        std::function<void(const AgentParameters&)> check;
    } cases[] = {
        {"web request", goodWeb, Payload().i32(2).b(false).b(true).u8(9).u8(0),
         [this](ByteBuffer& b, AgentParameters& p) { client.readAspnetProperties(b, p); },
         "Controller::readAspnetProperties(): Read invalid web request property from controller (9)",
         [](const AgentParameters& p) {
             EXPECT_TRUE(p.webRequestFlag1);
             EXPECT_FALSE(p.webRequestFlag2);
             ASSERT_EQ(1u, p.webRequestPatterns.get()->size());
             EXPECT_STREQ("/old", p.webRequestPatterns.get()->get(0).pattern1.c_str());
         }},
        {"webservice", Payload().i32(0).b(true), Payload().i32(1).b(false).u8(5),
         [this](ByteBuffer& b, AgentParameters& p) { client.readWebserviceProperties(b, p); },
         "Controller::readWebserviceProperties(): Read invalid Webservice Property from controller (5)",
         [](const AgentParameters& p) { EXPECT_TRUE(p.webserviceFlag); }},
        {"client side", goodClient, Payload().i16(4).i32(1).b(false).u8(1),
         [this](ByteBuffer& b, AgentParameters& p) { client.readClientSideWebrequestProperties(b, p); },
         "Controller::readClientSideWebrequestProperties(): Read invalid client side web request property from "
         "controller (1)",
         [](const AgentParameters& p) {
             EXPECT_EQ(3, p.clientSideValue);
             EXPECT_TRUE(p.clientSideFlag);
             ASSERT_EQ(1u, p.clientSidePatterns.get()->size());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentParameters parameters;
        c.read(*c.good.buffer(), parameters);
        c.check(parameters);
        // No exception is expected: the reader gives up at the unknown kind and does not try the
        // rest. In the web request row a further kind 0 without its pattern follows, and reading
        // on would run past the end.
        c.read(*c.bad.buffer(), parameters);
        c.check(parameters);
        // The log is shared by all rows, but each row waits for a line of its own, so the count of
        // 1 holds for that row alone.
        EXPECT_EQ(1, agent.countLogLines(c.line));
    }
}

// The first number is a set of bits: 1 says that the mode part follows, 2 that the settings part
// does. The mode part is flagA, the mode and flagB, in this order; the settings part is a count
// and its entries. With 3 both are present, mode first. A missing mode part gives "auto", false
// and true, and a missing settings part gives an empty list.
TEST_F(SettingsTest, InjectionModeByFlagWord) {
    const struct {
        const char* name;
        Payload payload;
        const char* mode;
        bool flagA;
        bool flagB;
        uint64_t settings;
    } cases[] = {
        {"no parts", Payload().i32(0), "auto", false, true, 0},
        {"mode only", Payload().i32(1).b(true).str("manual").b(false), "manual", true, false, 0},
        {"settings only", Payload().i32(2).i32(1).i32(3).str("/shop").i32(2).str("<head>"), "auto", false, true, 1},
        {"both", Payload().i32(3).b(false).str("off").b(true).i32(2).i32(1).str("/a").i32(4).str("").i32(9).str("/b").i32(1).str(""),
         "off", false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting values are the opposite of the defaults, and one setting is already in the
        // list. A part missing from the message must therefore reset its outputs; in the row
        // "settings only" the size has to be 1, not 2, so the old setting is replaced and not
        // added to.
        util::String mode("previous");
        bool flagA = true;
        bool flagB = false;
        agent::SpecificInjectionSettings settings;
        settings.addSetting(agent::InjectionPattern(), agent::InjectionBehavior());
        auto buffer = c.payload.buffer();
        client.readInjectionMode(*buffer, mode, flagA, flagB, settings);
        EXPECT_EQ(0u, buffer->remaining());
        EXPECT_STREQ(c.mode, mode.c_str());
        EXPECT_EQ(c.flagA, flagA);
        EXPECT_EQ(c.flagB, flagB);
        EXPECT_EQ(c.settings, settings.size());
    }
    util::String mode;
    bool flagA = false;
    bool flagB = false;
    agent::SpecificInjectionSettings settings;
    // The table compares only the number of settings, so the content is checked here. An entry is
    // match type, pattern text, behavior type and behavior text: 3 becomes MATCH_CONTAINS for
    // /shop, and 2 becomes BEFORE for <head>.
    client.readInjectionMode(*Payload().i32(2).i32(1).i32(3).str("/shop").i32(2).str("<head>").buffer(), mode, flagA,
                             flagB, settings);
    ASSERT_EQ(1u, settings.size());
    EXPECT_STREQ("/shop", settings.get(0).pattern.getText().c_str());
    EXPECT_EQ(agent::InjectionPattern::MATCH_CONTAINS, settings.get(0).pattern.getMatchType());
    EXPECT_EQ(agent::InjectionBehavior::BEFORE, settings.get(0).behavior.getType());
    EXPECT_STREQ("<head>", settings.get(0).behavior.getText().c_str());
}

// One end-user application as the collector sends it.
struct Application {
    std::string name = "app";
    int mode = 1;
    int strategy = 2;
    std::string options = "a=b|reportUrl=beacon";
    std::string version = "6.5.0.1031";

    // The order of these calls is the wire format the reader expects, so a field moved or added
    // here shifts everything after it. Lists are preceded by their count, and the version stands
    // near the end, so a bad one is met only after nearly the whole application has been read.
    void write(Payload& p) const {
        p.str(name).b(true).b(false).i32(mode).i32(strategy);
        p.str("t1").str("key").str("/path/").str("t4").str(options);
        // One address range, sent as two raw 16-byte blocks without a length: the start is filled
        // with 1 and the end with 2, so swapped blocks would be noticed.
        p.b(false).i32(1).raw(std::string(16, '\1')).raw(std::string(16, '\2'));
        p.b(true).i32(1).i32(1).i32(2).i32(3).i32(4).i32(5);
        p.i64(1234567890123LL).b(true).i32(1).i32(3).str("/checkout");
        p.b(true).b(false).i32(11).i32(12).i32(13).i32(14).i32(15);
        p.str(version).b(true);
    }
};

// Builds the whole message: one feature, two texts, then the applications behind their count. The
// three scripts of the feature are raw bytes behind a length, 3 for min, 0 for the empty debug
// script and 2 for gz; each length must match the bytes after it.
Payload endUserMessage(const std::vector<Application>& applications) {
    Payload p;
    p.b(true).i32(1).str("feature").i32(3).raw("min").i32(0).i32(2).raw("gz");
    p.str("e1").str("e2").i32(static_cast<int64_t>(applications.size()));
    for (const Application& a : applications) a.write(p);
    return p;
}

TEST_F(SettingsTest, EndUserTaggingStoresFeaturesTextsAndApplications) {
    AgentParameters parameters;
    auto buffer = endUserMessage({Application()}).buffer();
    client.readEndUserTaggingInfo(*buffer, parameters);
    EXPECT_EQ(0u, buffer->remaining());

    const auto features = parameters.jsAgentFeatures.get();
    ASSERT_EQ(1u, features->size());
    EXPECT_STREQ("feature", features->get(0).getKey().c_str());
    EXPECT_STREQ("min", features->get(0).getMinified().c_str());
    EXPECT_TRUE(features->get(0).getDebug().isEmpty());
    EXPECT_STREQ("gz", features->get(0).getGzipped().c_str());
    EXPECT_STREQ("e1", parameters.endUserText1.get()->c_str());
    EXPECT_STREQ("e2", parameters.endUserText2.get()->c_str());

    const auto applications = parameters.kivoProperties.get();
    ASSERT_EQ(1u, applications->size());
    const agent::KivoProperty& a = applications->get(0);
    EXPECT_STREQ("app", a.name.c_str());
    EXPECT_TRUE(a.isDefaultApplication);
    EXPECT_EQ(2, a.injectionStrategy);
    EXPECT_STREQ("key", a.agentKey.c_str());
    EXPECT_STREQ("/path/", a.agentPath.c_str());
    // Not a field of the message: it is taken from the reportUrl piece in the options text.
    EXPECT_STREQ("beacon", a.monitorName.c_str());
    EXPECT_FALSE(a.includeAllIps);
    ASSERT_EQ(1u, a.ipRangeStarts.size());
    ASSERT_EQ(1u, a.ipRangeEnds.size());
    // Byte 15 of the start and byte 0 of the end touch where the two blocks meet on the wire, so a
    // block of the wrong length would show here.
    EXPECT_EQ(1, a.ipRangeStarts.get(0).bytes[15]);
    EXPECT_EQ(2, a.ipRangeEnds.get(0).bytes[0]);
    ASSERT_EQ(1u, a.browserMatchers.size());
    EXPECT_EQ(5, a.browserMatchers.get(0).value5);
    EXPECT_EQ(1234567890123LL, a.value64);
    ASSERT_EQ(1u, a.patterns.size());
    EXPECT_TRUE(a.patterns.get(0).flag);
    EXPECT_EQ(3, a.patterns.get(0).match1);
    EXPECT_STREQ("/checkout", a.patterns.get(0).pattern1.c_str());
    EXPECT_EQ(1, a.patterns.get(0).match2);
    EXPECT_EQ(11, a.int1);
    EXPECT_EQ(12, a.captureMobileLifecycles);
    EXPECT_EQ(15, a.int5);
    // The version 6.5.0.1031 is stored in two pieces, the first three numbers joined to 650 and
    // the last one alone.
    EXPECT_STREQ("650", a.versionPrefix.c_str());
    EXPECT_STREQ("1031", a.versionSuffix.c_str());
    EXPECT_TRUE(a.secureCookie);
}

// A bad mode or strategy is replaced by 1 and the application stays, whereas a version that cannot
// be split or parsed costs the application its place in the list. Either way one line is logged
// and the applications after it are still read. Each row changes a single field of a valid
// application; the zeros in rows that are not kept are never compared.
TEST_F(SettingsTest, EndUserApplicationsAreCorrectedOrDroppedOneByOne) {
    const struct {
        const char* name;
        Application application;
        bool kept;
        int32_t mode;
        int32_t strategy;
        const char* line;
    } cases[] = {
        {"mode 0 becomes active", [] { Application a; a.mode = 0; return a; }(), true, 1, 2,
         "received invalid/unsupported KIVO mode 0; resetting it to ACTIVE"},
        {"strategy 4 becomes sync", [] { Application a; a.strategy = 4; return a; }(), true, 1, 1,
         "received invalid/unsupported injection strategy 4; setting it to SYNC"},
        {"three version parts", [] { Application a; a.version = "1.2.3"; return a; }(), false, 0, 0,
         "Exception adding KIVO property - ignoring: Unable to split version 1.2.3"},
        {"version part not a number", [] { Application a; a.version = "1.x.3.4"; return a; }(), false, 0, 0,
         "Exception adding KIVO property - ignoring: Unable to parse version 1.x.3.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentParameters parameters;
        // A valid application behind the bad one. It is found only if the reader has consumed the
        // bad one completely, including the flag after its version.
        Application next;
        next.name = "next";
        auto buffer = endUserMessage({c.application, next}).buffer();
        client.readEndUserTaggingInfo(*buffer, parameters);
        EXPECT_EQ(0u, buffer->remaining());
        const auto applications = parameters.kivoProperties.get();
        ASSERT_EQ(c.kept ? 2u : 1u, applications->size());
        // Taken from the end of the list, because its index is 1 when the first application was
        // kept and 0 when it was dropped.
        EXPECT_STREQ("next", applications->get(applications->size() - 1).name.c_str());
        if (c.kept) {
            EXPECT_EQ(c.mode, applications->get(0).mode);
            EXPECT_EQ(c.strategy, applications->get(0).injectionStrategy);
        }
        EXPECT_EQ(1, agent.countLogLines(c.line));
    }
}

// The length claims 0x7fffffff bytes while only one follows. The reader has to throw, and the
// feature and the application stored by the first message must both survive.
TEST_F(SettingsTest, OversizedEndUserBlockKeepsThePreviousSettings) {
    AgentParameters parameters;
    client.readEndUserTaggingInfo(*endUserMessage({Application()}).buffer(), parameters);
    Payload bad;
    bad.b(true).i32(1).str("feature").i32(0x7fffffff).raw("x");
    EXPECT_THROW(client.readEndUserTaggingInfo(*bad.buffer(), parameters), Buffer::BufferCorruptionException);
    EXPECT_EQ(1u, parameters.jsAgentFeatures.get()->size());
    EXPECT_EQ(1u, parameters.kivoProperties.get()->size());
}

// Versions up to 6.5.0.1031 give the first three numbers joined as prefix and the fourth as
// suffix. The comparison goes number by number, so 6.4.9.9999 is lower because 4 is less than 5,
// whatever its last number. Later versions have an empty prefix and one combined number:
// 6.5.0.1032 gives 6*10^12 + 5*10^8 + 1032 = 6000500001032. Anything but four parts is a split
// error; an empty part, as in 1..3.4, or one too large, as 99999999, is a parse error.
TEST(JsAgentVersionTest, SplitAtTheReferenceVersion) {
    const struct {
        const char* version;
        bool ok;
        const char* prefix;
        const char* suffix;
        const char* error;
    } cases[] = {
        {"6.5.0.1031", true, "650", "1031", nullptr},
        {"6.4.9.9999", true, "649", "9999", nullptr},
        {"6.5.0.1032", true, "", "6000500001032", nullptr},
        {"7.0.0.1", true, "", "7000000000001", nullptr},
        {"1.2.3", false, "", "", "Unable to split version"},
        {"1.2.3.4.5", false, "", "", "Unable to split version"},
        {"1..3.4", false, "", "", "Unable to parse version"},
        {"99999999.0.0.0", false, "", "", "Unable to parse version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        util::String prefix;
        util::String suffix;
        const char* error = nullptr;
        EXPECT_EQ(c.ok, ControllerClient::splitJsAgentVersion(c.version, prefix, suffix, &error));
        if (c.ok) {
            EXPECT_STREQ(c.prefix, prefix.c_str());
            EXPECT_STREQ(c.suffix, suffix.c_str());
        } else {
            EXPECT_STREQ(c.error, error);
        }
    }
}

// The options are pieces separated by |, and the first piece that begins with reportUrl= decides.
// Its value runs to the end of the piece, so x=y keeps its equals sign. An empty value gives the
// default name and the search does not move on to a later piece; xreportUrl= does not count, since
// the key must stand at the start of the piece.
TEST(MonitorNameTest, FirstReportUrlPieceNamesTheMonitor) {
    const struct {
        const char* options;
        const char* name;
    } cases[] = {
        {"", "quorVanelMonitor"},
        {"a=b|c=d", "quorVanelMonitor"},
        {"a=b|reportUrl=beacon", "beacon"},
        {"reportUrl=x=y|reportUrl=z", "x=y"},
        {"reportUrl=|reportUrl=z", "quorVanelMonitor"},
        {"xreportUrl=a", "quorVanelMonitor"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, ControllerClient::findMonitorName(c.options).c_str()) << c.options;
    }
}

}  // namespace
