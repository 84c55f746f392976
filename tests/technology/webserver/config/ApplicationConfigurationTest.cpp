/*
 * Checks ApplicationConfiguration from its percentage setter to its serialised form. A percentage
 * is reduced to a pass and a block share, and a counter in shared tables walks through that pair
 * to decide request by request. Further cases build the agent tag out of stored features, derive
 * the name key and the tag fingerprint, and filter client addresses. The crash report limit uses
 * the same kind of shared table, keyed by the minute a clock gives. Counters must be bound before
 * they can count, and they stay behind when a configuration is written to a buffer, although a
 * copied object keeps them.
 */
#include "technology/webserver/config/ApplicationConfiguration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "platform/Clock.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/IpRange.h"

namespace {

using agent::communication::ByteBuffer;
using namespace technology::ws::config;

// Shares are in units of 1/100000, so 100000 lets everything pass. The expected pair is the share
// and its remainder divided by their greatest common divisor: 25000 and 75000 give 1 and 3.
struct Split {
    int32_t share;
    int32_t pass;
    int32_t block;
};

class SplitPercentage : public ::testing::TestWithParam<Split> {};

TEST_P(SplitPercentage, ReducesTheShareToItsSmallestPair) {
    ApplicationConfiguration application;
    application.setInjectionPercentage(GetParam().share);
    EXPECT_EQ(application.injectionPassShare.get(), GetParam().pass);
    EXPECT_EQ(application.injectionBlockShare.get(), GetParam().block);
    // The percentage keeps the value as it was given, even -5, while the pair treats a negative
    // share like 0.
    EXPECT_EQ(application.injectionPercentage.get(), GetParam().share);
}

// 33333 and 66667 have no common divisor, nor have 99999 and 1, so those pairs stay unreduced. The
// two ends, 100000 and 0, must still give a pair whose sum is 1 and not 0, because the sum is the
// length of the sampling cycle.
INSTANTIATE_TEST_SUITE_P(Shares, SplitPercentage,
                         ::testing::Values(Split{100000, 1, 0}, Split{0, 0, 1}, Split{-5, 0, 1}, Split{25000, 1, 3},
                                           Split{50000, 1, 1}, Split{33333, 33333, 66667}, Split{99999, 99999, 1}));

// A stand-in for the segment's per-application tables.
struct Slots {
    // The tables start at zero, so the first decision is made on counter value 0. They must
    // outlive the application bound to them, which works on these arrays and keeps no counter of
    // its own.
    uint32_t sampling[ApplicationConfiguration::MAX_SHARED_SLOTS] = {};
    uint32_t minute[ApplicationConfiguration::MAX_SHARED_SLOTS] = {};
    uint32_t count[ApplicationConfiguration::MAX_SHARED_SLOTS] = {};
};

// Calls run in order because each one on a bound application also advances the shared counter;
// asking twice gives two successive decisions, not the same one again.
std::vector<bool> decisions(ApplicationConfiguration& application, int n) {
    std::vector<bool> result;
    for (int i = 0; i < n; ++i) result.push_back(application.nextSamplingDecision());
    return result;
}

TEST(ApplicationSampling, OneInFourPassesInCounterOrderAndTheCounterWrapsBeforeUse) {
    Slots slots;
    uint32_t index = 0;
    ApplicationConfiguration application;
    // The index is passed by reference: the application takes the slot it names and moves it on by
    // one, ready for the next application.
    application.bindSharedCounters(index, slots.sampling, slots.minute, slots.count);
    ASSERT_EQ(index, 1U);
    application.setInjectionPercentage(25000);
    // True means the request is blocked. With a pass share of 1 and a block share of 3 the cycle
    // is 4 long: counter 0 passes, 1 to 3 are blocked, 4 passes again.
    EXPECT_EQ(decisions(application, 8), (std::vector<bool>{false, true, true, true, false, true, true, true}));
    EXPECT_EQ(slots.sampling[0], 8U);

    // The largest signed 32-bit value. Used directly it would give 2147483647 modulo 4 = 3, a
    // blocked request, so the false below can only come from the reset to 0. The use then leaves
    // the counter at 1.
    slots.sampling[0] = 2147483647U;
    EXPECT_FALSE(application.nextSamplingDecision()) << "the counter is reset to 0 before it is used";
    EXPECT_EQ(slots.sampling[0], 1U);

    // With both shares 0 the cycle has no length and a remainder cannot be taken. The decision is
    // then to block nothing.
    application.injectionPassShare.set(0);
    application.injectionBlockShare.set(0);
    EXPECT_EQ(decisions(application, 3), (std::vector<bool>(3, false)));
}

TEST(ApplicationSampling, UnboundCountersDecideOnTheValueZero) {
    ApplicationConfiguration application;
    // One past the last valid slot: binding must refuse it and leave the application without
    // counters rather than point beyond the arrays.
    uint32_t index = ApplicationConfiguration::MAX_SHARED_SLOTS;
    Slots slots;
    application.bindSharedCounters(index, slots.sampling, slots.minute, slots.count);
    EXPECT_FALSE(application.hasSharedCounters());
    application.setInjectionPercentage(25000);
    // The value stays 0 without a counter, so the shares alone decide: 1 to 3 passes every time,
    // since 0 is below the pass share, and 0 to 1 blocks every time.
    EXPECT_EQ(decisions(application, 3), (std::vector<bool>(3, false)));
    application.setInjectionPercentage(0);
    EXPECT_EQ(decisions(application, 3), (std::vector<bool>(3, true)));
    // Crash reports take the opposite course to sampling: without counters the limit cannot be
    // kept, so none is granted. The null log must be accepted on this path.
    EXPECT_FALSE(application.mayAttachMobileCrashReport(nullptr));
}

// One set of inputs to setAgentUri and the tag it must produce. The golden texts pin the result,
// so a change in the order or choice of the inputs shows up here.
struct Fingerprint {
    const char* label;
    const char* buildNumber;
    const char* mode;
    const char* cookieDomain;
    const char* agentUri;
    const char* debugAgentUri;
    const char* agentOptions;
    const char* agentKey;
    bool sendEmpty;
    const char* expected;  // computed apart from the code under test
};

class AgentFingerprint : public ::testing::TestWithParam<Fingerprint> {};

TEST_P(AgentFingerprint, FollowsEveryTextThatShapesTheTag) {
    const Fingerprint& f = GetParam();
    ApplicationConfiguration application;
    application.buildNumber.set(util::String(f.buildNumber));
    application.cookieDomain.set(util::String(f.cookieDomain));
    application.agentUri.set(util::String(f.agentUri));
    application.debugAgentUri.set(util::String(f.debugAgentUri));
    application.agentOptions.set(util::String(f.agentOptions));
    application.agentKey.set(util::String(f.agentKey));
    // This call comes last because it derives the tag from the attributes set above; a value set
    // afterwards would not be in it. It also stores the mode, which the second expectation reads
    // back.
    application.setAgentUri(util::String(f.mode), agent::SpecificInjectionSettings(), f.sendEmpty);
    EXPECT_STREQ(application.agentUriTag.get().c_str(), f.expected);
    EXPECT_STREQ(application.injectionMode.get().c_str(), f.mode);
}

// The build number stands readable in the tag, followed by four characters that vary with the
// other inputs. The rows full and sendEmpty differ in the flag alone and must give different tags,
// R+D+ against S+D+; the last two rows do the same for the mode.
INSTANTIATE_TEST_SUITE_P(
    Golden, AgentFingerprint,
    ::testing::Values(
        Fingerprint{"empty", "", "auto", "", "", "", "", "", false, ":qvagentEw/5"},
        Fingerprint{"full", "1234", "auto", "example.com", "/qvagent_bn_1234.js", "/qvagent_dbg.js", "ncm=1",
                    "qvagent_bn_1234", false, ":qvagent1234R+D+"},
        Fingerprint{"sendEmpty", "1234", "auto", "example.com", "/qvagent_bn_1234.js", "/qvagent_dbg.js", "ncm=1",
                    "qvagent_bn_1234", true, ":qvagent1234S+D+"},
        Fingerprint{"customMode", "77", "before:</head>", "", "/a.js", "", "", "k", false, ":qvagent77gPHT"},
        Fingerprint{"innermost", "77", "innermost", "", "/a.js", "", "", "k", false, ":qvagent77xEhq"}),
    [](const ::testing::TestParamInfo<Fingerprint>& info) { return std::string(info.param.label); });

struct NameKey {
    const char* name;
    bool isDefault;
    const char* expected;
};

class ApplicationNameKey : public ::testing::TestWithParam<NameKey> {};

// Doubling comes before encoding, and a default application gets the fixed key whatever its name.
// Because a name's underscores are doubled, an application called _default would become __default
// and cannot collide with that fixed key.
TEST_P(ApplicationNameKey, DoublesUnderscoresThenEncodes) {
    ApplicationConfiguration application;
    application.name.set(util::String(GetParam().name));
    application.isDefault.set(GetParam().isDefault);
    application.setAgentUri(util::String("auto"), agent::SpecificInjectionSettings(), false);
    EXPECT_STREQ(application.nameKey.get().c_str(), GetParam().expected);
}

// In the second row the underscore is doubled, then the space becomes a plus sign and the slash
// becomes %2F. The doubled underscores themselves pass through the encoding unchanged.
INSTANTIATE_TEST_SUITE_P(Names, ApplicationNameKey,
                         ::testing::Values(NameKey{"shop_app", false, "shop__app"},
                                           NameKey{"my shop/_x", false, "my+shop%2F__x"},
                                           NameKey{"whatever", true, "_default"}));

agent::JsAgentFeature feature(const char* key, const char* minified, const char* debug) {
    return agent::JsAgentFeature(util::String(key), util::String(minified), util::String(debug), util::String("gz"));
}

// One call of buildAgentTag with its exact output. Strategy 1 gives a single script element with
// its settings in an attribute, 0 and 2 put the init texts inline before the agent script, and 3
// does the same but defers the agent script.
struct Tag {
    const char* label;
    int32_t strategy;
    bool debug;
    bool omitInitCode;
    const char* options;
    const char* domain;
    const char* expected;
    // Last and with a default, so that only the rows about escaping the address need to name it.
    const char* agentUri = "/qvagent.js";
};

class AgentTag : public ::testing::TestWithParam<Tag> {};

TEST_P(AgentTag, IsAssembledFromItsPieces) {
    const Tag& t = GetParam();
    KivoSensorConfig sensor;
    // The minified text holds all four placeholders and the debug text just one, so the output
    // shows both which text was picked and which placeholders were filled in.
    sensor.jsAgentFeatures.put(feature("initConfig_shop", "cfg(#AUTO#,#REQUEST_ID#,#RESPONSE_ID#,#DOMAIN#);",
                                       "dbgcfg(#REQUEST_ID#);"));
    sensor.jsAgentFeatures.put(feature("init_7_1234", "code();", "debugcode();"));
    ApplicationConfiguration application;
    application.agentUri.set(util::String(t.agentUri));
    application.debugAgentUri.set(util::String("/qvagent_dbg.js"));
    application.agentOptions.set(util::String(t.options));
    application.initConfigKey.set(util::String("initConfig_shop"));
    application.initCodeKey.set(util::String("init_7_1234"));
    application.injectionStrategy.set(t.strategy);
    // The ids 12 and 34 fill the request and response placeholders, or the rid and rpid settings
    // of the single form. The debug flag switches the agent address and the init texts together.
    const util::String tag = application.buildAgentTag(nullptr, util::String(t.domain), t.debug, 12, 34, sensor,
                                                       t.omitInitCode, sensor.getDefaultApplication());
    EXPECT_STREQ(tag.c_str(), t.expected);
}

// Points that are easy to break: an empty domain leaves the placeholder standing in the inline
// form but gives an empty domain setting in the single form. Options are appended after a bar only
// when there are some, and their percent signs are doubled, 5% becoming 5%%. Quotes, ampersands
// and angle brackets are escaped in the attributes, for the address both in src and in the
// settings. Omitting the init code keeps the init config.
INSTANTIATE_TEST_SUITE_P(
    Strategies, AgentTag,
    ::testing::Values(
        Tag{"singleWithoutOptions", 1, false, false, "", "example.com",
            "<script type=\"text/javascript\" src=\"/qvagent.js\" data-qvconfig=\"agentUri=/qvagent.js|rid=RID_12|"
            "rpid=34|domain=example.com\"></script>"},
        Tag{"singleDoublesPercent", 1, true, false, "a=5%|b=%x", "",
            "<script type=\"text/javascript\" src=\"/qvagent_dbg.js\" data-qvconfig=\"agentUri=/qvagent_dbg.js|"
            "rid=RID_12|rpid=34|domain=|a=5%%|b=%%x\"></script>"},
        Tag{"singleEscapesItsAttributes", 1, false, false, "a=\"x\"&b=<y>", "",
            "<script type=\"text/javascript\" src=\"/qvagent.js\" data-qvconfig=\"agentUri=/qvagent.js|rid=RID_12|"
            "rpid=34|domain=|a=&quot;x&quot;&amp;b=&lt;y&gt;\"></script>"},
        Tag{"inline", 2, false, false, "", "example.com",
            "<script type=\"text/javascript\">cfg(1,12,34,example.com);code();</script>"
            "<script type=\"text/javascript\" src=\"/qvagent.js\"></script>"},
        Tag{"inlineKeepsDomainPlaceholderWithoutDomain", 0, false, false, "", "",
            "<script type=\"text/javascript\">cfg(1,12,34,#DOMAIN#);code();</script>"
            "<script type=\"text/javascript\" src=\"/qvagent.js\"></script>"},
        Tag{"deferred", 3, false, false, "", "example.com",
            "<script type=\"text/javascript\">cfg(1,12,34,example.com);code();</script>"
            "<script type=\"text/javascript\" src=\"/qvagent.js\" defer=\"defer\"></script>"},
        Tag{"omitInitCodeKeepsConfig", 2, true, true, "", "example.com",
            "<script type=\"text/javascript\">dbgcfg(12);</script>"
            "<script type=\"text/javascript\" src=\"/qvagent_dbg.js\"></script>"},
        Tag{"singleEscapesTheAgentAddress", 1, false, false, "", "",
            "<script type=\"text/javascript\" src=\"/a.js?v=&quot;1&quot;&amp;w=&lt;2&gt;\" "
            "data-qvconfig=\"agentUri=/a.js?v=&quot;1&quot;&amp;w=&lt;2&gt;|rid=RID_12|rpid=34|domain=\"></script>",
            "/a.js?v=\"1\"&w=<2>"},
        Tag{"inlineEscapesTheAgentAddress", 2, false, false, "", "example.com",
            "<script type=\"text/javascript\">cfg(1,12,34,example.com);code();</script>"
            "<script type=\"text/javascript\" src=\"/a.js?v=&quot;1&quot;&amp;w=&lt;2&gt;\"></script>",
            "/a.js?v=\"1\"&w=<2>"},
        Tag{"deferredEscapesTheAgentAddress", 3, false, false, "", "example.com",
            "<script type=\"text/javascript\">cfg(1,12,34,example.com);code();</script>"
            "<script type=\"text/javascript\" src=\"/a.js?v=&quot;1&quot;&amp;w=&lt;2&gt;\" "
            "defer=\"defer\"></script>",
            "/a.js?v=\"1\"&w=<2>"}),
    [](const ::testing::TestParamInfo<Tag>& info) { return std::string(info.param.label); });

// Missing texts must not cost the page its agent: the inline element is written empty, the agent
// script follows as usual, and the log names the keys that were tried.
TEST(AgentTagTexts, MissingInitTextsWarnAndLeaveTheTagAroundNothing) {
    testsupport::LogCapture log;
    KivoSensorConfig sensor;
    ApplicationConfiguration application;
    application.agentUri.set(util::String("/a.js"));
    application.initConfigKey.set(util::String("initConfig_x"));
    application.initCodeKey.set(util::String("init_x"));
    // The default application's config key is the second one tried, which is why the warning below
    // names two keys for the config and a single one for the code.
    sensor.getDefaultApplication()->initConfigKey.set(util::String("initConfig_default"));
    const util::String tag = application.buildAgentTag(log.get(), util::String(), false, 1, 2, sensor, false,
                                                       sensor.getDefaultApplication());
    EXPECT_STREQ(tag.c_str(), "<script type=\"text/javascript\"></script><script type=\"text/javascript\" "
                              "src=\"/a.js\"></script>");
    EXPECT_TRUE(log.contains("ApplicationConfiguration::getInitConfig: Init configs with keys initConfig_x and "
                             "initConfig_default could not be found."));
    EXPECT_TRUE(log.contains("ApplicationConfiguration::getInitCode: Init code with key init_x could not be found."));

    // Once the default's key has a feature, the lookup that failed above succeeds through it,
    // still without one for the application's own key.
    sensor.jsAgentFeatures.put(feature("initConfig_default", "fromDefault();", ""));
    EXPECT_STREQ(application.getInitConfig(nullptr, sensor.jsAgentFeatures, false, sensor.getDefaultApplication()).c_str(),
                 "fromDefault();");
}

struct ClientIp {
    const char* label;
    bool exclude;
    const char* address;
    bool expected;
};

class ClientExclusion : public ::testing::TestWithParam<ClientIp> {};

// The result is true exactly when being in a range agrees with the exclude flag: listed ranges are
// either the ones shut out or the only ones let in.
TEST_P(ClientExclusion, TheFirstRangeThatHoldsTheAddressDecides) {
    ApplicationConfiguration application;
    uint8_t address[util::IpRange::SIZE];
    uint8_t mask[util::IpRange::SIZE];
    // The arrays are uninitialised until parse fills them, so a failed parse has to end the test
    // here before they are used.
    ASSERT_TRUE(util::IpRange::parse("10.1.0.0/16", address, mask));
    application.ipRanges.get().add(util::IpRange(address, mask));
    application.ipRangesExclude.set(GetParam().exclude);
    EXPECT_EQ(application.isClientIpExcluded(util::String(GetParam().address)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ClientExclusion,
    ::testing::Values(ClientIp{"excludeListedInside", true, "10.1.2.3", true},
                      ClientIp{"excludeListedOutside", true, "10.2.0.1", false},
                      ClientIp{"excludeListedEmpty", true, "", false},
                      ClientIp{"includeListedInside", false, "10.1.2.3", false},
                      ClientIp{"includeListedOutside", false, "192.168.0.1", true},
                      ClientIp{"includeListedEmpty", false, "", true}),
    [](const ::testing::TestParamInfo<ClientIp>& info) { return std::string(info.param.label); });

// A wall clock the test moves.
class HandClock : public platform::Clock {
public:
    // Time stands still until a test changes the field, so a minute boundary is crossed only on
    // purpose.
    int64_t nowMicros() override { return micros; }
    int64_t micros = 0;
};

// The limit holds per slot and minute. The slot remembers the minute it last counted in; a request
// in a later minute stores the new one and starts the count again.
TEST(MobileCrashReports, AtMostTheLimitPerMinuteOverEveryProcess) {
    Slots slots;
    uint32_t index = 0;
    ApplicationConfiguration application;
    application.bindSharedCounters(index, slots.sampling, slots.minute, slots.count);
    application.maxCrashReportsPerMinute.set(2);
    HandClock clock;
    // The factors need 64 bits: their product, 1740000000000000, does not fit into 32. Divided by
    // the 60000000 microseconds of a minute it gives 29000000 with no remainder, the start of a
    // minute.
    clock.micros = 29000000LL * 60000000LL;  // minute 29000000
    std::vector<bool> granted;
    for (int i = 0; i < 3; ++i) granted.push_back(application.mayAttachMobileCrashReport(nullptr, clock));
    EXPECT_EQ(granted, (std::vector<bool>{true, true, false}));
    // A copy shares the counters, as a second process's application does.
    ApplicationConfiguration other(application);
    // Two reports were already granted through the first object, so the copy, which has granted
    // none itself, is refused in the same minute.
    EXPECT_FALSE(other.mayAttachMobileCrashReport(nullptr, clock));
    clock.micros += 60000000LL;
    EXPECT_TRUE(other.mayAttachMobileCrashReport(nullptr, clock));
    // The grant in the new minute moved the slot on by one and restarted its count, which is 1 and
    // not 3.
    EXPECT_EQ(slots.minute[0], 29000001U);
    EXPECT_EQ(slots.count[0], 1U);
}

TEST(MobileCrashReports, TheRefusalIsLoggedOnlyWhileRequestsAreDebugged) {
    testsupport::LogCapture log;
    // The finest level lets every message through, so the debug flag alone decides whether the
    // refusal appears.
    log.log().setFileLevel(util::Log::FINEST);
    ApplicationConfiguration unbound;
    using technology::ws::WebserverDebugFlags;
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, false);
    EXPECT_FALSE(unbound.mayAttachMobileCrashReport(log.get()));
    EXPECT_FALSE(log.contains("pointers are null"));
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    EXPECT_FALSE(unbound.mayAttachMobileCrashReport(log.get()));
    // The flags are static and outlive this test; they are put back so that later tests do not run
    // with request debugging on.
    WebserverDebugFlags::reset();
    EXPECT_TRUE(log.contains("mobile crash report: pointers are null!"));
}

// Sets values of several attribute types, sends them through a buffer and compares them in a fresh
// object. The source is bound to counters first, so that their absence in the copy means
// something.
TEST(ApplicationSerialisation, AllAttributesTravelAndTheCountersDoNot) {
    ApplicationConfiguration source(ApplicationConfiguration::KIND_MOBILE);
    source.name.set(util::String("shop"));
    source.setInjectionPercentage(33333);
    source.agentKey.set(util::String("qvagent_bn_1234"));
    source.injectionMode.set(util::String("innermost"));
    source.deferredSampling.set(true);
    StringPatternEx pattern;
    pattern.pattern = agent::InjectionPattern(util::String("/shop"), agent::InjectionPattern::MATCH_STARTS, false);
    pattern.autoDetected = true;
    source.patterns.get().add(pattern);
    Slots slots;
    uint32_t index = 0;
    source.bindSharedCounters(index, slots.sampling, slots.minute, slots.count);
    // An attribute that is added or removed has to be matched in MEMBER_COUNT, otherwise this
    // fails.
    EXPECT_EQ(source.getMemberCount(), ApplicationConfiguration::MEMBER_COUNT);

    ByteBuffer buffer(4096);
    source.writeTo(buffer);
    buffer.flip();
    ApplicationConfiguration copy;
    copy.readFrom(buffer);
    // Nothing may be left over: a writer and a reader that disagree on the form would leave bytes
    // behind or run short.
    EXPECT_EQ(buffer.remaining(), 0U);
    EXPECT_STREQ(copy.toString().c_str(), "ApplicationConfiguration[shop|||||qvagent_bn_1234|innermost]");
    EXPECT_EQ(copy.injectionPassShare.get(), 33333);
    EXPECT_EQ(copy.injectionBlockShare.get(), 66667);
    EXPECT_EQ(copy.injectionPercentage.get(), 33333);
    EXPECT_TRUE(copy.deferredSampling.get());
    ASSERT_EQ(copy.patterns.get().size(), 1U);
    EXPECT_TRUE(copy.patterns.get().get(0).autoDetected);
    // The suffix is the piece between the underscores of the agent key, here bn out of
    // qvagent_bn_1234.
    EXPECT_STREQ(copy.getKeySuffix().c_str(), "bn");
    EXPECT_FALSE(copy.hasSharedCounters());
}

// The header's text is made once when the configuration is read; a name set afterwards is the
// one the header carries.
TEST(ApplicationSerialisation, TheHeaderNameFollowsTheNameReadOrSetSince) {
    ApplicationConfiguration source;
    source.name.set(util::String("Shop & Co/1"));
    ByteBuffer buffer(4096);
    source.writeTo(buffer);
    buffer.flip();
    ApplicationConfiguration copy;
    copy.readFrom(buffer);
    EXPECT_STREQ(copy.headerName().c_str(), "Shop+%26+Co%2F1");
    // A copy made after the read must give the same header text as the object it came from.
    EXPECT_STREQ(ApplicationConfiguration(copy).headerName().c_str(), "Shop+%26+Co%2F1");

    copy.name.set(util::String("blog 2"));
    EXPECT_STREQ(copy.headerName().c_str(), "blog+2");
    // The name is changed in place here, without a call to set, and the header must follow all the
    // same. Text prepared at reading time may be used only while it still belongs to the current
    // name.
    copy.name.get().append(" x");
    EXPECT_STREQ(copy.headerName().c_str(), "blog+2+x");
    EXPECT_STREQ(source.headerName().c_str(), "Shop+%26+Co%2F1");
}

// Both dumps go to the same log, so the check that no injection line exists has to come before
// user side capture is switched on.
TEST(ApplicationDump, ShowsTheUserSideSettingsOnlyWhenItIsCaptured) {
    testsupport::LogCapture log;
    ApplicationConfiguration application;
    application.name.set(util::String("shop"));
    application.dump(log.get());
    EXPECT_TRUE(log.hasLineEndingWith("capture server side"));
    EXPECT_FALSE(log.contains("Injection pass"));
    application.captureUserSide.set(true);
    application.setInjectionPercentage(25000);
    application.dump(log.get());
    EXPECT_TRUE(log.hasLineEndingWith("capture server and user sides"));
    EXPECT_TRUE(log.hasLineEndingWith("Include all IPs but exclude following"));
    EXPECT_EQ(log.countLines("    <none>"), 2);
    // The share of 25000 was reduced to 1 and 3, and the dump shows the reduced block share.
    EXPECT_TRUE(log.hasLineEndingWith(" 3")) << "Injection block";
}

}  // namespace
