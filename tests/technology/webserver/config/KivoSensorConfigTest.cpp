/*
 * Covers a sensor configuration as a whole: its list of applications, the map of script features
 * and the names with their defaults. A request text is matched against the patterns of the
 * applications and falls back to the default application, which is added when the list has none.
 * Script texts are found by key through a chain of fallbacks. The serialised forms are read back
 * both intact and with altered bytes, where a bad feature is skipped but an impossible count ends
 * the read.
 */
#include "technology/webserver/config/KivoSensorConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/LogCapture.h"

namespace {

using agent::communication::ByteBuffer;
using namespace technology::ws::config;

// The flag in each pair marks the pattern as auto-detected. The result is a raw pointer that the
// tests hand straight to addApplication and never delete themselves.
ApplicationConfiguration* application(const char* name, std::vector<std::pair<const char*, bool>> patterns,
                                      bool isDefault = false) {
    auto* app = new ApplicationConfiguration();
    app->name.set(util::String(name));
    app->isDefault.set(isDefault);
    for (const auto& p : patterns) {
        StringPatternEx pattern;
        pattern.pattern = agent::InjectionPattern(util::String(p.first), agent::InjectionPattern::MATCH_CONTAINS, false);
        pattern.autoDetected = p.second;
        app->patterns.get().add(pattern);
    }
    return app;
}

// Writes config and reads it back into a fresh configuration.
void roundTrip(const KivoSensorConfig& source, KivoSensorConfig& target, uint32_t capacity = 65536) {
    ByteBuffer buffer(capacity);
    source.writeTo(buffer);
    buffer.flip();
    target.readFrom(buffer);
    // The bytes may hold no application marked as default, so this runs after the read, when the
    // list is complete.
    target.ensureDefaultApplication();
}

TEST(KivoDefaultApplication, IsAppendedOnceAndSurvivesRereading) {
    KivoSensorConfig config;
    // A new configuration already contains the default application, which is why tests that count
    // applications or need their own list clear it first.
    ASSERT_EQ(config.applications.size(), 1U);
    EXPECT_STREQ(config.getDefaultApplication()->name.get().c_str(), "Default inactive application");
    EXPECT_TRUE(config.getDefaultApplication()->captureServerSide.get());
    EXPECT_FALSE(config.getDefaultApplication()->captureUserSide.get());

    KivoSensorConfig again;
    roundTrip(config, again);
    roundTrip(again, config);
    // After two trips the size is still 1: the default that arrived in the bytes is recognised,
    // and no second one is added.
    EXPECT_EQ(config.applications.size(), 1U);

    config.applications.clear();
    config.addApplication(application("shop", {}));
    KivoSensorConfig withoutDefault;
    roundTrip(config, withoutDefault);
    // The target had a default of its own before the read. Two entries, not three, show that the
    // read replaced the list and that one default was then appended behind shop.
    ASSERT_EQ(withoutDefault.applications.size(), 2U);
    EXPECT_STREQ(withoutDefault.applications.get(1)->name.get().c_str(), "Default inactive application");
    EXPECT_EQ(withoutDefault.getDefaultApplication(), withoutDefault.applications.get(1));
}

// The search gives explicit patterns precedence across all applications, so the order of the list
// does not let an auto-detected pattern win over an explicit one further down.
TEST(KivoApplicationLookup, ExplicitPatternsOfAnyApplicationBeatAutoDetectedOnes) {
    KivoSensorConfig config;
    config.applications.clear();
    config.addApplication(application("first", {{"/shop", true}}));
    config.addApplication(application("second", {{"/other", false}, {"/shop/cart", false}}));
    config.addApplication(application("fallback", {}, true));

    StringPatternEx matched;
    // The text contains /shop of the first application as well as /shop/cart of the second. The
    // first is auto-detected, so the second wins despite its later place.
    EXPECT_STREQ(config.findApplicationSlot(util::String("/shop/cart/1"), matched)->name.get().c_str(), "second");
    EXPECT_STREQ(matched.pattern.getText().c_str(), "/shop/cart");
    EXPECT_STREQ(config.findApplicationSlot(util::String("/shop/list"), matched)->name.get().c_str(), "first");
    EXPECT_TRUE(matched.autoDetected);
    EXPECT_EQ(config.findApplicationSlot(util::String("/nowhere"), matched), config.getDefaultApplication());
    // The same object still held /shop from the search before. A search without a match must empty
    // it, or the caller would take the old pattern for the current one.
    EXPECT_TRUE(matched.pattern.getText().isEmpty());
    EXPECT_EQ(config.findApplicationSlot(util::String(), matched), config.getDefaultApplication());

    // Without a match the text itself is returned, not the name of the default application.
    EXPECT_STREQ(config.resolveApplicationName(util::String("/nowhere")).c_str(), "/nowhere");
    EXPECT_STREQ(config.resolveApplicationName(util::String("/other")).c_str(), "second");
    EXPECT_STREQ(config.findApplication(util::String("second"), 0)->name.get().c_str(), "second");
    // The name exists, but not with this kind, so the lookup ends at the default application.
    EXPECT_EQ(config.findApplication(util::String("second"), ApplicationConfiguration::KIND_MOBILE),
              config.getDefaultApplication());
}

TEST(KivoApplicationLookup, ASingleApplicationTakesEveryText) {
    KivoSensorConfig config;
    config.applications.clear();
    config.addApplication(application("only", {{"/never", false}}, true));
    // The text does not contain the pattern /never, so the application is not found through its
    // pattern. It is the only one in the list and marked as default as well.
    StringPatternEx matched;
    EXPECT_STREQ(config.findApplicationSlot(util::String("/anything"), matched)->name.get().c_str(), "only");
}

agent::JsAgentFeature feature(const char* key, const char* text) {
    return agent::JsAgentFeature(util::String(key), util::String(text), util::String("debug"), util::String("gz"));
}

// The features get their key as minified text, so the text that comes back tells which step of the
// chain found it.
struct Lookup {
    const char* label;
    std::vector<const char*> keys;  // features present
    const char* requested;
    const char* expected;  // minified text, empty when nothing is found
};

class JsAgentFallback : public ::testing::TestWithParam<Lookup> {};

TEST_P(JsAgentFallback, TriesTheKeyThenBootstrapThenTheApplicationsFallback) {
    KivoSensorConfig config;
    for (const char* key : GetParam().keys) config.jsAgentFeatures.put(feature(key, key));
    ApplicationConfiguration app;
    app.fallbackKey.set(util::String("fallback_7_1234"));
    testsupport::LogCapture log;
    const util::String text = config.getJSAgentMinified(log.get(), util::String(GetParam().requested), &app);
    EXPECT_STREQ(text.c_str(), GetParam().expected);
    // The warning is tied to the empty result in both directions: it must appear when every step
    // fails and must be absent when a fallback helped.
    EXPECT_EQ(log.contains("KivoSensorConfig::getJSAgentMinified: JS agent with key " + std::string(GetParam().requested) +
                           " could not be found and fallback is not available."),
              *GetParam().expected == '\0');
}

// The bootstrap step applies only to requested keys that begin with bootstrap. In otherKeyFallback
// a bootstrap feature is present, yet qvagent_y goes straight to the fallback key of the
// application.
INSTANTIATE_TEST_SUITE_P(
    Chain, JsAgentFallback,
    ::testing::Values(
        Lookup{"present", {"qvagent_x", "fallback_7_1234"}, "qvagent_x", "qvagent_x"},
        Lookup{"bootstrapFirst", {"bootstrap_Default Application", "fallback_7_1234"}, "bootstrap_v2", "bootstrap_Default Application"},
        Lookup{"bootstrapThenFallback", {"fallback_7_1234"}, "bootstrap_v2", "fallback_7_1234"},
        Lookup{"otherKeyFallback", {"bootstrap_Default Application", "fallback_7_1234"}, "qvagent_y", "fallback_7_1234"},
        Lookup{"nothing", {"unrelated"}, "qvagent_y", ""}),
    [](const ::testing::TestParamInfo<Lookup>& info) { return std::string(info.param.label); });

TEST(JsAgentFeatureMap, AFeatureWithAWrongDigestNeverEntersTheMap) {
    KivoSensorConfig good;
    good.jsAgentFeatures.put(feature("kept", "kept();"));
    KivoSensorConfig tampered;
    tampered.jsAgentFeatures.put(feature("dropped", "dropped();"));

    // One map of two entries: the good feature's bytes, then the other's with its digest altered.
    ByteBuffer first(4096);
    good.jsAgentFeatures.writeTo(first);
    ByteBuffer second(4096);
    tampered.jsAgentFeatures.writeTo(second);
    // The digest is at the end of the entry, so the last byte written belongs to it. Flipping one
    // bit makes sure that the byte differs, whatever it was.
    second.array()[second.position() - 1] ^= 0x01;
    ByteBuffer both(8192);
    both.putInt(2);
    // Both maps start with a four-byte count of their own. It is cut off, because the joint count
    // of 2 already stands in front.
    both.put(first.array() + 4, first.position() - 4);
    both.put(second.array() + 4, second.position() - 4);
    both.flip();

    KivoSensorConfig target;
    target.jsAgentFeatures.put(feature("stale", "stale();"));
    target.jsAgentFeatures.readFrom(both);
    // The rejected entry has to be read to its end all the same, otherwise an entry behind it
    // would be read from the wrong place.
    EXPECT_EQ(both.remaining(), 0U);
    EXPECT_TRUE(target.containsJsAgent(util::String("kept")));
    EXPECT_FALSE(target.containsJsAgent(util::String("dropped")));
    // The read replaces the contents of the map, so the feature put in before is gone.
    EXPECT_FALSE(target.containsJsAgent(util::String("stale")));
    EXPECT_STREQ(target.jsAgentFeatures.find(util::String("kept"))->getMinified().c_str(), "kept();");
}

TEST(KivoSerialisation, KindsAreKeptOrBecomeOther) {
    KivoSensorConfig source;
    source.applications.clear();
    source.addApplication(new ApplicationConfiguration(ApplicationConfiguration::KIND_MOBILE));
    source.addApplication(new ApplicationConfiguration(ApplicationConfiguration::KIND_WEBSITE));
    ByteBuffer buffer(65536);
    source.applications.writeTo(buffer);
    // The second application's kind is the word after the count, the first kind and the first
    // application's bytes.
    const uint32_t secondKind = (buffer.position() - 4) / 2 + 4;
    // The kind is a four-byte number with the highest byte first, so offset 3 is its low byte and
    // the kind becomes 7. A number that names no kind is read as KIND_OTHER and does not fail the
    // read.
    buffer.array()[secondKind + 3] = 7;
    buffer.flip();
    KivoSensorConfig target;
    target.applications.readFrom(buffer);
    ASSERT_EQ(target.applications.size(), 2U);
    EXPECT_EQ(target.applications.get(0)->getKind(), ApplicationConfiguration::KIND_MOBILE);
    EXPECT_EQ(target.applications.get(1)->getKind(), ApplicationConfiguration::KIND_OTHER);
}

TEST(KivoSerialisation, AnApplicationCountBeyondTheBytesIsRefusedBeforeAnyAllocation) {
    ByteBuffer buffer(16);
    // The count is the entire content, so not even one application can follow. Trusting it would
    // mean reserving space for 2147483647 entries.
    buffer.putInt(0x7FFFFFFF);
    buffer.flip();
    KivoSensorConfig target;
    EXPECT_THROW(target.applications.readFrom(buffer), agent::communication::Buffer::BufferCorruptionException);
    // A new configuration starts with its default application, so size 0 means the old list is
    // already cleared when the count is refused. After such a failure the default is missing as
    // well.
    EXPECT_EQ(target.applications.size(), 0U);
}

// The defaults are chosen in the getters and not stored in the attributes. A name set later is
// therefore returned by the next call, even though the default was returned before.
TEST(KivoNames, EmptyNamesGiveTheDefaults) {
    KivoSensorConfig config;
    EXPECT_STREQ(config.getAgentName().c_str(), "qvagent");
    EXPECT_STREQ(config.getMonitorName().c_str(), "quorVanelMonitor");
    config.jsAgentName.set(util::String("myagent"));
    config.monitorName.set(util::String("mymonitor"));
    EXPECT_STREQ(config.getAgentName().c_str(), "myagent");
    EXPECT_STREQ(config.getMonitorName().c_str(), "mymonitor");
}

}  // namespace
