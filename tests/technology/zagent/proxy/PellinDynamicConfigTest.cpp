// The settings the data collector changes at run time: booleans from their texts, integers
// (the heartbeat given in seconds, stored in microseconds), the version text, unknown names; and
// the relay's handling of the version and of log levels.
#include "technology/zagent/proxy/PellinDynamicConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/DebugFlags.h"
#include "technology/zagent/proxy/ProxyDoubles.h"

namespace {

TEST(PellinDynamicConfigTest, SettingsChangeTheConfigurationFields) {
    testsupport::RelayUnderTest relay({"tolvaragent=127.0.0.1:1", "loglevelcon=off"});
    zagent::proxy::PellinDynamicConfig& settings = relay.agent->getDynamicConfig();
    agent::DebugFlags& flags = *relay.configuration.getDebugFlags();
    // The rows for debugpingnative alternate between on and off, so a row that had no effect would
    // leave the previous value and fail. The mixed spellings "TRUE" and "On" show that case does
    // not matter.
    struct Case {
        const char* key;
        const char* value;
        bool on;
    } const booleans[] = {{"debugpingnative", "TRUE", true}, {"debugpingnative", "0", false},
                          {"debugpingnative", "On", true},   {"debugpingnative", "off", false},
                          {"debugpingnative", "1", true},    {"debugpingnative", "no", false},
                          {"debugpellinoutboundnative", "true", true}};
    for (const Case& c : booleans) {
        EXPECT_TRUE(settings.apply(c.key, c.value)) << c.key << "=" << c.value;
        // Any key other than debugpingnative reads the outbound flag, so a row for a third setting
        // needs its own branch here.
        const bool value = std::string(c.key) == "debugpingnative" ? flags.debugPingNative.get()
                                                                    : flags.debugPellinOutboundNative.get();
        EXPECT_EQ(c.on, value) << c.key << "=" << c.value;
    }
    EXPECT_TRUE(relay.log.contains("debugpingnative changed from off to on"));

    // Given in seconds and stored as 120 * 1000000 = 120000000. The log line shows the stored
    // microseconds, not the text received.
    EXPECT_TRUE(settings.apply("osrheartbeatintervalsec", "120"));
    EXPECT_EQ(120000000, relay.configuration.getOsrHeartbeatInterval());
    EXPECT_TRUE(relay.log.contains("osrheartbeatintervalsec changed from 60000000 to 120000000"));
    // This setting and the next are stored as given, without scaling.
    EXPECT_TRUE(settings.apply("transactiontimeout", "90"));
    EXPECT_EQ(90, relay.configuration.getTransactionTimeout());
    EXPECT_TRUE(settings.apply("plnlatencytimeout", "20"));
    EXPECT_EQ(20, relay.configuration.getPellinLatencyTimeout());
    // A value out of what microseconds can hold changes nothing.
    EXPECT_TRUE(settings.apply("osrheartbeatintervalsec", "99999999999999"));
    EXPECT_EQ(120000000, relay.configuration.getOsrHeartbeatInterval());

    // Only the result tells an unknown name apart; the processing line is logged for it as well.
    EXPECT_FALSE(settings.apply("nosuchsetting", "1"));
    EXPECT_TRUE(relay.log.contains("Processing control setting nosuchsetting=1"));
    EXPECT_EQ("00.00.00.00", settings.getVersionText());
}

TEST(PellinDynamicConfigTest, TheVersionIsSetOnceAndLogLevelsAreChecked) {
    testsupport::RelayUnderTest relay({"tolvaragent=127.0.0.1:1", "loglevelcon=off"});
    zagent::proxy::ProxyZosAgent& agent = *relay.agent;
    agent.applySetting("osrversion", "1.2.3.4");
    EXPECT_EQ(1, agent.getOsrVersion().getMajor());
    EXPECT_EQ(4, agent.getOsrVersion().getBuild());
    EXPECT_TRUE(relay.log.contains("OSR Version=1.2.3.4"));
    EXPECT_TRUE(relay.log.contains("This configuration is not fully supported."));
    // The two forms of the version part here: the settings keep the latest text, while the parsed
    // version stays at the first one, 1.2.3.4.
    agent.applySetting("osrversion", "9.9.9.9");
    EXPECT_EQ("9.9.9.9", agent.getDynamicConfig().getVersionText());
    EXPECT_EQ(1, agent.getOsrVersion().getMajor());
    EXPECT_TRUE(relay.log.contains("OSR Version can't be set via a modify command."));

    agent.setLogLevel(9);
    EXPECT_TRUE(relay.log.contains("An invalid loglevel[9] was received from the Osr."));
    // Read after the refused level 9, so that the last line can put the level back.
    const int32_t before = relay.log.log().getFileLevel();
    agent.setLogLevel(util::Log::WARNING);
    EXPECT_EQ(util::Log::WARNING, relay.log.log().getFileLevel());
    agent.setLogLevel(before);
}

}  // namespace
