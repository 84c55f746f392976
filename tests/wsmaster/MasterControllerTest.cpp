// ctest-labels: threads
// The master's controller against the collector stand-in: the collector's commands change the
// web-server configuration in memory, and only after the initial setup does a change reach the
// shared segment; an unchanged value publishes nothing; a failed publication switches
// instrumentation off; the per-sub-agent capture command and the restart command.
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/SplitPercentage.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/php/config/PhpConfig.h"
#include "util/AutoLock.h"
#include "util/Header.h"
#include "util/Mutex.h"
#include "wsmaster/MasterConfiguration.h"
#include "wsmaster/MasterScene.h"
#include "wsmaster/WebserverController.h"

namespace {

using agent::wsmaster::WebserverControllerClient;
using technology::ws::config::WebserverConfiguration;
using technology::ws::config::WebserverConfigurationHost;
using agent::wsmaster::MasterConfiguration;
using namespace masterscene;

// Counts what reaches the segment, and can make the write fail.
class CountingConfiguration : public MasterConfiguration {
public:
    using MasterConfiguration::MasterConfiguration;
    // Counts the attempt before the base class writes, so an attempt that ends in an error is
    // counted as well. The real write still takes place even when a failure is set; just the
    // returned state is replaced.
    int32_t synchronize() override {
        synchronized.fetch_add(1);
        const int32_t state = MasterConfiguration::synchronize();
        // A failure of 0 passes the real state through; a nonzero one hides it, success included.
        return failure != 0 ? failure : state;
    }
    // Atomic because the controller's thread raises it while the test's thread reads it.
    std::atomic<int32_t> synchronized{0};
    int32_t failure = 0;
};

// One command of the stand-in's script.
struct Command {
    int32_t code;
    int32_t value = 0;
    std::string payload = "";
    bool answers = true;  // replies with a status word
};

std::string script(const std::vector<Command>& commands) {
    std::string text = "{\"channels\": {\"Controller\": {\"commands\": [";
    for (const Command& c : commands) {
        text += "{\"command\": " + std::to_string(c.code) + ", \"value\": " + std::to_string(c.value);
        // An empty payload leaves the key out altogether instead of sending an empty string.
        if (!c.payload.empty()) text += ", \"payload\": \"" + c.payload + "\"";
        if (!c.answers) text += ", \"replyStatus\": false, \"replyBytes\": 0";
        text += "}, ";
    }
    // A no-operation last: its reply comes once every command before it has run.
    return text + "{\"command\": 36, \"replyBytes\": 8}]}}}";
}

std::string hex32(uint32_t value) {
    // Eight digits and the terminating null. The leading zeros matter: the fields have a fixed
    // width, so 5 must become "00000005".
    char text[9];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// A 32-bit count followed by the ids, high byte first. One id, 0x67CC3D97, gives
// "0000000167cc3d97".
std::string idList(const std::vector<uint32_t>& ids) {
    std::string text = hex32(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids) text += hex32(id);
    return text;
}

// A collector string: int16 length and the bytes.
std::string text(const std::string& value) {
    // Four digits and the null, so the value's length must fit into 16 bits. "/shop" has five
    // bytes and becomes "0005" followed by "2f73686f70".
    char length[5];
    snprintf(length, sizeof length, "%04x", static_cast<unsigned>(value.size()));
    std::string hex = length;
    // The bytes are taken as unsigned char because a negative char would be widened to an int with
    // leading ff digits, and the buffer of three would then keep the wrong two digits.
    for (unsigned char c : value) {
        char byte[3];
        snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return hex;
}

// Web-request properties: flags capture and response header, a pattern for "/shop", a request
// header, an attribute of unknown kind 7, a response header, and the options entry (exclude all
// but include, no bytes).
const std::string SERVLET_WITH_RULES = hex32(5) + "01" "01" +
                                       "00" "01" + text("/shop") + hex32(1) + text("") + hex32(0) +
                                       "01" + hex32(0) + text("User-Agent") + text("") +
                                       "01" + hex32(7) + text("X-Odd") + text("") +
                                       "01" + hex32(1) + text("Server") + text("") +
                                       "10" "01" "00";

// A 32-bit count of pairs, then name and value of each pair as two collector strings in the order
// given.
std::string agentOptions(const std::vector<std::pair<std::string, std::string>>& options) {
    std::string hex = hex32(static_cast<uint32_t>(options.size()));
    for (const auto& option : options) hex += text(option.first) + text(option.second);
    return hex;
}

// Name and source must match in the same entry, so a request header is not mistaken for a response
// header of the same name.
bool hasHeader(const WebserverConfiguration& configuration, const char* name, int32_t source) {
    const auto& headers = configuration.wsSensorConfig.capturedHeaders.get();
    for (uint64_t i = 0; i < headers.size(); ++i) {
        if (headers.get(i).name == util::String(name) && headers.get(i).source == source) return true;
    }
    return false;
}

// The high half comes first: 1000000 gives "00000000000f4240", the age written out in the sampling
// row.
std::string hex64(uint64_t value) { return hex32(static_cast<uint32_t>(value >> 32)) + hex32(static_cast<uint32_t>(value)); }

const std::string EVERY_ADDRESS = "01" + hex32(0);
const std::string NO_BROWSER_MATCHERS = "00" + hex32(0);

// The end-user monitoring settings: with features, one JavaScript agent feature; one application
// "Shop" capturing both sides, with one URI pattern, agent version 6.5.0.1031 and a secure cookie;
// its address ranges and browser matchers as given (each a flag, a count and the elements).
std::string taggingInfo(bool features, const std::string& addresses = EVERY_ADDRESS,
                        const std::string& browserMatchers = NO_BROWSER_MATCHERS) {
    // Without features the block shrinks to the single flag byte 00, with no count behind it. With
    // features the one entry carries the same name that the application refers to further down,
    // which is what ties the two together.
    std::string hex = features ? "01" + hex32(1) + text("qvagent_bv_10") + hex32(1) + "6d" + hex32(0) + hex32(0) : "00";
    hex += text("myAgent") + text("myMonitor");
    // The number of applications is 1, so everything from "Shop" to the end of the string belongs
    // to that one application.
    hex += hex32(1) + text("Shop") + "00" "01" + hex32(1) + hex32(1);
    // The agent's name and the path "/js/" are separate fields here; the controller joins them
    // into "/js/qvagent_bv_10.js".
    hex += text("aux") + text("qvagent_bv_10") + text("/js/") + text("x") + text("reportUrl=mon|a=b");
    // Both arguments bring their own flag and count. The fields have no separators, so an argument
    // that is too short or too long would shift the reading of all that follows.
    hex += addresses + browserMatchers;
    hex += hex64(0) + "01" + hex32(1) + hex32(1) + text("/shop");
    hex += "00" "00" + hex32(0) + hex32(1) + hex32(1) + hex32(1) + hex32(0);
    // The version ends up in the keys of the code snippets: 6.5.0.1031 becomes "650_1031", the
    // first three parts run together and the fourth behind an underscore. The last byte, 01, is
    // the secure cookie.
    hex += text("6.5.0.1031") + "01";
    return hex;
}

// Searches by name and returns null when there is no such application. The pointer refers to an
// element of the configuration's own list, so callers must not free it, and should use it while
// they hold the configuration's mutex.
const technology::ws::config::ApplicationConfiguration* application(const WebserverConfiguration& configuration,
                                                                    const char* name) {
    const auto& applications = configuration.kivoSensorConfig.applications;
    for (uint64_t i = 0; i < applications.size(); ++i) {
        if (applications.get(i)->name.get() == util::String(name)) return applications.get(i);
    }
    return nullptr;
}

// A PHP configuration as the collector serialises it.
std::string phpPayload(int32_t stringCaptureLength, const std::vector<const char*>& groups) {
    technology::php::config::PhpConfig php;
    php.stringCaptureLength.set(stringCaptureLength);
    util::ArrayList<util::String> names;
    for (const char* group : groups) names.add(util::String(group));
    php.namedSensorGroupNames.set(names);
    agent::communication::ByteBuffer buffer(65536);
    php.writeTo(buffer);
    std::string hex;
    // After writing, the position is the number of bytes used; the rest of the 65536 bytes is not
    // part of the payload.
    for (uint32_t i = 0; i < buffer.position(); ++i) {
        char byte[3];
        snprintf(byte, sizeof byte, "%02x", buffer.array()[i]);
        hex += byte;
    }
    return hex;
}

constexpr uint32_t WS_SENSOR = 0x67CC3D97;
// Above the largest int32, so the ids are handled as unsigned up to the point where hex32 prints
// their bit pattern.
constexpr uint32_t ENDUSER_SENSOR = 0xF81F037E;
// Web-request properties without entries: the capture flag and the response-header flag.
const std::string SERVLET_CAPTURE_ONLY = "00000000" "01" "00";
const std::string SERVLET_CAPTURE_AND_HEADER = "00000000" "01" "01";

constexpr int32_t OLD_RECOVERY_REVISION = 1;

// The master with a real configuration host on a segment in the scratch directory.
struct ControllerScene {
    explicit ControllerScene(const std::vector<Command>& commands, int32_t failure = 0)
        : host(nullptr, WebserverConfigurationHost::Role::MASTER), standIn(new CollectorStandIn(script(commands))) {
        // The segment is attached before the configuration exists, because the configuration works
        // on this host from its constructor on.
        host.attach(util::String((scratch.path() + "/segment").c_str()));
        host.onMasterAttached();
        configurationLog.setFile(false, util::String(scratch.file("configuration.log").c_str()), 1048576, false, true);
        // The rows look for messages of differing importance in this file, so nothing is filtered
        // out of it, while the console stays quiet.
        configurationLog.setFileLevel(util::Log::FINEST);
        configurationLog.setConsoleLevel(util::Log::NONE);
        configuration.reset(new CountingConfiguration(host, &configurationLog));
        // Set before the master starts, so even the first publication reports the failure, and no
        // other thread can be reading the plain integer meanwhile.
        configuration->failure = failure;
        // Two sub-agents known before the collector speaks.
        configuration->assignSubAgentId(slave(7, 1), 4);
        // The ids 4 and 5 are the ones the per-sub-agent rows address with the command values 5
        // and 6. Rows that expect no publication also rely on this preparation not passing through
        // synchronize.
        configuration->assignSubAgentId(slave(7, 2), 5);
        // A recovery revision long past, so that a new one shows.
        configuration->setRecoveryRevision(OLD_RECOVERY_REVISION);
        agent.reset(new Master(scratch, environment,
                               {{"collector", "127.0.0.1:" + std::to_string(standIn->port())}}, &fakeHost,
                               configuration.get()));
        // Must come before the run, so that the controller has its editor when the first command
        // arrives.
        agent->setConfigurationEditor(configuration.get());
    }
    // The master holds plain pointers to the configuration and the fake host, so it goes first.
    // The debug flags are static and would carry over into the next test in this process; they are
    // reset once the master that sets them is gone.
    ~ControllerScene() {
        agent.reset();
        technology::ws::WebserverDebugFlags::reset();
    }

    // Runs the master until the stand-in has the last reply.
    bool runScript() {
        agent->run();
        return standIn->waitFor(60, [](const CollectorStandIn& s) {
            for (const std::string& reply : s.frames("controllerReply")) {
                if (CollectorStandIn::field(reply, "command") == "36") return true;
            }
            return false;
        });
    }
    // Hands out the live configuration, not a copy. While the master runs, hold the host's mutex
    // when reading it.
    WebserverConfiguration& current() { return *host.getConfiguration(); }
    std::string configurationLogText() {
        // Lines still waiting in the log would be missing from the file, so they are flushed
        // before it is read.
        configurationLog.flush();
        return testsupport::readWholeFile(configurationLog.getFileName().c_str());
    }

    // The order of the members matters, since they are destroyed in reverse: the master before the
    // configuration it points to, the configuration before its host and log, and the scratch
    // directory last, after everything that keeps files in it.
    testsupport::ScratchDirectory scratch{"qvwscontroller"};
    testsupport::EmptyEnvironment environment;
    FakeHost fakeHost;
    util::Log configurationLog{nullptr};
    WebserverConfigurationHost host;
    std::unique_ptr<CountingConfiguration> configuration;
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<Master> agent;
};

struct Row {
    const char* name;
    std::vector<Command> commands;
    int32_t publications;  // writes into the segment the commands cause
    // Called with the host's mutex held, after the last reply has arrived. An ASSERT that fails
    // inside it leaves the check alone, not the test function.
    std::function<void(ControllerScene&)> check;
};

// GoogleTest finds this function through the namespace of Row. Without it a failing test would
// show the row as a dump of its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class CommandToConfiguration : public testing::TestWithParam<Row> {};

TEST_P(CommandToConfiguration, ChangesTheConfigurationAndPublishesAsOften) {
    const Row& row = GetParam();
    ControllerScene scene(row.commands);
    ASSERT_TRUE(scene.standIn->ready()) << scene.standIn->output();
    ASSERT_TRUE(scene.runScript()) << scene.standIn->record() << scene.agent->logText();
    // Read after the last reply, so each command of the row has already had its chance to publish.
    // An exact count catches both a missing write and a needless one.
    EXPECT_EQ(scene.configuration->synchronized.load(), row.publications) << scene.agent->logText();
    // The controller thread changed the configuration under this mutex.
    util::AutoLock<util::Mutex> guard(&scene.host.getMutex());
    row.check(scene);
}

using C = agent::Controller;

// The expected counts follow one pattern: completing the setup publishes once, and each later
// command that really changes a published value adds one; without the setup the count stays 0. The
// per-sub-agent capture command departs from this and publishes without the setup. The payload
// constants must be defined above this array, because its initialiser copies them at program
// start.
const Row ROWS[] = {
    {"NothingReachesTheSegmentBeforeTheInitialSetup",
     {{C::COMMAND_SERVLET_INFO, 0, SERVLET_CAPTURE_AND_HEADER},
      {C::COMMAND_CAPTURE, 1},
      {C::COMMAND_EXECPATH_PERCENTAGE, 25000},
      {C::COMMAND_CAPTURECPUTIMES, 0},
      {C::COMMAND_SERVER_ID, 7, "", false}},
     0,
     [](ControllerScene& s) {
         // Changed in memory all the same.
         EXPECT_TRUE(s.current().wsSensorConfig.captureRequests.get());
         // The second of the two flag bytes in the payload; the first asks for the capture of
         // requests.
         EXPECT_TRUE(s.current().wsSensorConfig.alwaysSendResponseHeader.get());
         EXPECT_TRUE(s.configuration->isCapturing());
         int32_t pass = 0;
         int32_t block = 0;
         // The expected shares come from the same function with the same 25000, so the row proves
         // that the command reaches both members, not how the percentage is divided.
         technology::ws::config::splitPercentage(25000, pass, block);
         EXPECT_EQ(s.current().wsSensorConfig.chainletPassShare.get(), pass);
         EXPECT_EQ(s.current().wsSensorConfig.chainletBlockShare.get(), block);
         EXPECT_FALSE(s.current().defaultSensorConfig.captureCpuTimes.get());
         EXPECT_EQ(s.current().serverId.get(), 7);
         // The sub-agents count what they do not capture meanwhile.
         EXPECT_TRUE(s.host.isCaptureUnset());
     }},
    {"TheInitialSetupPublishesAndRaisesTheRevision",
     {{C::COMMAND_CAPTURE, 1}, {C::COMMAND_INITIAL_SETUP_COMPLETED}},
     1,
     [](ControllerScene& s) {
         EXPECT_TRUE(s.configuration->isCapturing());
         // Capturing is on, yet requests are not captured: that takes both the capture command and
         // a web-request payload whose capture flag is set, and this script sends no such payload.
         EXPECT_FALSE(s.current().wsSensorConfig.captureRequests.get());
         // The collector's entry points have not come yet.
         EXPECT_TRUE(s.host.isCaptureUnset());
     }},
    {"AnUnchangedCaptureAfterTheSetupPublishesNothing",
     {{C::COMMAND_CAPTURE, 1}, {C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_CAPTURE, 1}},
     1,
     [](ControllerScene& s) { EXPECT_TRUE(s.configuration->isCapturing()); }},
    {"CaptureOffAfterTheSetupPublishes",
     {{C::COMMAND_SERVLET_INFO, 0, SERVLET_CAPTURE_ONLY},
      {C::COMMAND_CAPTURE, 1},
      {C::COMMAND_GLOBALSENSORTYPE_ENABLE, 0, idList({ENDUSER_SENSOR})},
      {C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_CAPTURE, 0}},
     2,
     [](ControllerScene& s) {
         EXPECT_FALSE(s.configuration->isCapturing());
         // The payload's capture flag and the enabled end-user sensor are still in force, but
         // switching capture off overrides both. The second publication is this command's; the
         // setup made the first.
         EXPECT_FALSE(s.current().wsSensorConfig.captureRequests.get());
         EXPECT_FALSE(s.current().kivoSensorConfig.kivoSensorActive.get());
     }},
    {"TheWebserverSensorAsEntryPointStartsChainlets",
     {{C::COMMAND_SERVLET_INFO, 0, SERVLET_CAPTURE_ONLY},
      {C::COMMAND_CAPTURE, 1},
      {C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_GLOBALSENSORTYPE_ENTRYPOINT, 0, idList({WS_SENSOR})}},
     2,
     [](ControllerScene& s) {
         EXPECT_TRUE(s.current().wsSensorConfig.captureRequests.get());
         EXPECT_TRUE(s.current().wsSensorConfig.startChainlets.get());
         // The payload for capture alone has 00 as its second flag, so starting chainlets does not
         // bring the response header with it.
         EXPECT_FALSE(s.current().wsSensorConfig.alwaysSendResponseHeader.get());
     }},
    {"AnEntryPointListWithoutTheWebserverSensorStartsNoChainlets",
     {{C::COMMAND_SERVLET_INFO, 0, SERVLET_CAPTURE_ONLY},
      {C::COMMAND_CAPTURE, 1},
      {C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_GLOBALSENSORTYPE_ENTRYPOINT, 0, idList({ENDUSER_SENSOR})}},
     2,
     [](ControllerScene& s) {
         // The list holds the end-user sensor alone. Chainlets depend on finding the web-server
         // sensor's id in it, not on receiving some list.
         EXPECT_FALSE(s.current().wsSensorConfig.startChainlets.get());
         // Published all the same: with its entry points the collector's settings are whole.
         EXPECT_FALSE(s.host.isCaptureUnset());
     }},
    {"EntryPointsBeforeTheSetupCompleteTheCollectorsSettingsWithIt",
     {{C::COMMAND_CAPTURE, 1},
      {C::COMMAND_GLOBALSENSORTYPE_ENTRYPOINT, 0, idList({WS_SENSOR})},
      {C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_GLOBALSENSORTYPE_ENTRYPOINT, 0, idList({WS_SENSOR})}},
     1,
     [](ControllerScene& s) { EXPECT_FALSE(s.host.isCaptureUnset()); }},
    {"SamplingWithTheSameValuesPublishesOnce",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_START_TRANSACTIONSAMPLING, 0, "00000005" "00000000000f4240"},
      {C::COMMAND_START_TRANSACTIONSAMPLING, 0, "00000005" "00000000000f4240"},
      {C::COMMAND_STOP_TRANSACTIONSAMPLING, 0, "", false},
      {C::COMMAND_STOP_TRANSACTIONSAMPLING, 0, "", false}},
     3,
     [](ControllerScene& s) {
         auto* controller = static_cast<agent::wsmaster::WebserverController*>(s.agent->getController());
         ASSERT_NE(controller, nullptr);
         // Three publications come from the setup, the first start and the first stop; the
         // repeated start and the repeated stop find nothing to change. Stopping clears this flag
         // and leaves the percentage and the age as they were.
         EXPECT_FALSE(controller->getSampling().on);
         EXPECT_EQ(controller->getSampling().overheadPercentage, 5);
         // The payload's second field, 00000000000f4240, is 1000000 microseconds, or one second.
         EXPECT_EQ(controller->getSampling().maximumAgeMicros, 1000000);
     }},
    {"TheServerIdAfterTheSetupIsPublished",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_SERVER_ID, 7, "", false}},
     2,
     [](ControllerScene& s) { EXPECT_EQ(s.current().serverId.get(), 7); }},
    {"TheStringCaptureLengthIsKeptWithoutPublishing",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_STRINGCAPTURELENGTH, 100}},
     1,
     [](ControllerScene& s) {
         auto* controller = static_cast<agent::wsmaster::WebserverController*>(s.agent->getController());
         ASSERT_NE(controller, nullptr);
         // The value is kept in the controller and not in the shared configuration, so the count
         // stays at the setup's single publication.
         EXPECT_EQ(controller->getStringCaptureLength(), 100);
     }},
    {"WebRequestRulesBeforeTheSetupStayInMemory",
     {{C::COMMAND_SERVLET_INFO, 0, SERVLET_WITH_RULES}},
     0,
     [](ControllerScene& s) {
         const auto& ws = s.current().wsSensorConfig;
         // The payload announces five entries: one pattern, three attributes and the options. Just
         // the first of them may appear here.
         ASSERT_EQ(ws.urlPatterns.get().size(), 1u);
         EXPECT_TRUE(ws.urlPatterns.get().get(0).isEnabled());
         EXPECT_STREQ(ws.urlPatterns.get().get(0).getPathText().c_str(), "/shop");
         EXPECT_FALSE(ws.urlPatternsExclude.get());
         EXPECT_FALSE(ws.captureBytes.get());
         EXPECT_TRUE(hasHeader(s.current(), "User-Agent", util::Header::REQUEST_HEADER));
         EXPECT_TRUE(hasHeader(s.current(), "Server", util::Header::RESPONSE_HEADER));
         // The entry of kind 7 is dropped with a message in the log. That "Server", which follows
         // it in the payload, is still found shows that the unknown entry was read to its end
         // before it was dropped.
         EXPECT_FALSE(hasHeader(s.current(), "X-Odd", 7));
         EXPECT_NE(s.configurationLogText().find("ignoring unknown sensor attribute: 7"), std::string::npos)
             << s.configurationLogText();
     }},
    {"WebRequestRulesAfterTheSetupArePublishedOnce",
     {{C::COMMAND_CAPTURE, 1}, {C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_SERVLET_INFO, 0, SERVLET_WITH_RULES}},
     2,
     [](ControllerScene& s) { EXPECT_TRUE(s.current().wsSensorConfig.captureRequests.get()); }},
    {"AgentOptionsKeepTheWebserverDebugFlagsOnly",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_SEND_AGENT_OPTIONS, 0,
       agentOptions({{"debugRequestsNative", "true"}, {"debugNoSuchThingNative", "true"}, {"storage", "/x"}})}},
     2,
     [](ControllerScene& s) {
         const auto& flags = s.current().debugFlags.get();
         // Of the three options one remains: the second looks like a debug flag but is not a known
         // one, and "storage" is none at all. The entry is stored as name and value joined by an
         // equals sign.
         ASSERT_EQ(flags.size(), 1u);
         EXPECT_STREQ(flags.get(0).c_str(), "debugRequestsNative=true");
         // Besides the configuration for the sub-agents, the command also sets the flag in the
         // master's own process, which is why the scene resets the flags at its end.
         EXPECT_TRUE(technology::ws::WebserverDebugFlags::isSet(technology::ws::WebserverDebugFlags::DEBUG_REQUESTS));
     }},
    {"OverriddenLogLevelsAreThoseOfTheMastersLog",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_OVERRIDE_LOGLEVELS, 1, hex32(4) + hex32(3)}},
     2,
     [](ControllerScene& s) {
         EXPECT_TRUE(s.current().logLevelsConfigured.get());
         // The expected levels are read from the master's log after the command, so the row holds
         // however the 4 and 3 in the payload are turned into log levels.
         EXPECT_EQ(s.current().consoleLogLevel.get(), s.agent->getLog()->getConsoleLevel());
         EXPECT_EQ(s.current().fileLogLevel.get(), s.agent->getLog()->getFileLevel());
     }},
    {"ClearingTheSamplingCacheSetsANewRecoveryRevision",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_CLEAR_TRANSACTIONSAMPLING_CACHE, 0, "", false}},
     2,
     [](ControllerScene& s) {
         // The PHP settings the sub-agents read carry the current second.
         const int32_t revision = s.current().phpConfig.recoveryRevision.get();
         EXPECT_GT(revision, OLD_RECOVERY_REVISION);
         // The clock may have moved on since the command ran, so the current second is an upper
         // bound and not the exact value.
         EXPECT_LE(revision, static_cast<int32_t>(apr_time_sec(apr_time_now())));
     }},
    {"ThePhpConfigurationIsTakenOverWhole",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_PHP_CONFIG, 0, phpPayload(77, {"alpha", "beta"})}},
     2,
     [](ControllerScene& s) {
         const auto& php = s.current().phpConfig;
         EXPECT_EQ(php.stringCaptureLength.get(), 77);
         ASSERT_EQ(php.namedSensorGroupNames.get().size(), 2u);
         // Index 1 is the second name sent, so the order of the groups survives the way through
         // bytes and back.
         EXPECT_STREQ(php.namedSensorGroupNames.get().get(1).c_str(), "beta");
     }},
    {"AnUnreadablePhpConfigurationChangesNothing",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED}, {C::COMMAND_PHP_CONFIG, 0, "0000"}},
     1,
     [](ControllerScene& s) {
         // The payload is just two bytes. It is refused with a message and not taken over in part,
         // and the count stays at 1, the setup's publication.
         EXPECT_NE(s.configurationLogText().find("Ignoring the PHP configuration received"), std::string::npos)
             << s.configurationLogText();
     }},
    {"TheInjectionModeReachesEveryApplication",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_JS_AGENT_INJECTION_MODE, 0, hex32(1) + "01" + text("manual") + "00"}},
     2,
     [](ControllerScene& s) {
         const auto& kivo = s.current().kivoSensorConfig;
         EXPECT_TRUE(kivo.sendAgentCompressed.get());
         // Without at least one application the loop below would check nothing and pass. The
         // script sends none, so the configuration must hold one of its own.
         ASSERT_GT(kivo.applications.size(), 0u);
         for (uint64_t i = 0; i < kivo.applications.size(); ++i) {
             EXPECT_STREQ(kivo.applications.get(i)->injectionMode.get().c_str(), "manual");
         }
     }},
    {"DebuggingTheWebserverAgentSwitchesTheSubAgentsDebugOptionsOn",
     {{C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_UPDATE_KIVO_DEBUGGING_STATE, 0, "01" + text("isDebugWebServerAgent=true|clientIpFilter=10.0.0.1")}},
     2,
     [](ControllerScene& s) {
         EXPECT_TRUE(s.current().kivoSensorConfig.debuggingState.get().isDebugWebServerAgent());
         const auto& flags = s.current().debugFlags.get();
         // One setting in the debugging state, isDebugWebServerAgent, turns into three flags in a
         // fixed order; the client address filter beside it adds none.
         ASSERT_EQ(flags.size(), 3u);
         EXPECT_STREQ(flags.get(0).c_str(), "debugRequestsNative=true");
         EXPECT_STREQ(flags.get(1).c_str(), "debugModuleNative=true");
         EXPECT_STREQ(flags.get(2).c_str(), "debugInjectionNative=true");
     }},
    {"WithoutDebuggingTheSubAgentsDebugOptionsAreOff",
     {{C::COMMAND_UPDATE_KIVO_DEBUGGING_STATE, 0, "00"}},
     0,
     [](ControllerScene& s) {
         const auto& flags = s.current().debugFlags.get();
         // The three flags are listed with the value false instead of being left out, so switching
         // off is stated explicitly. Without the setup this stays in memory.
         ASSERT_EQ(flags.size(), 3u);
         EXPECT_STREQ(flags.get(2).c_str(), "debugInjectionNative=false");
     }},
    {"TheTaggingEntriesBecomeApplicationConfigurations",
     {{C::COMMAND_CAPTURE, 1},
      {C::COMMAND_GLOBALSENSORTYPE_ENABLE, 0, idList({ENDUSER_SENSOR})},
      {C::COMMAND_INITIAL_SETUP_COMPLETED},
      {C::COMMAND_ENDUSER_TAGGING_INFO, 0, taggingInfo(true)}},
     2,
     [](ControllerScene& s) {
         const auto& kivo = s.current().kivoSensorConfig;
         // The enabled end-user sensor switches injection on for the sub-agents.
         EXPECT_TRUE(kivo.kivoSensorActive.get());
         EXPECT_TRUE(kivo.containsJsAgent(util::String("qvagent_bv_10")));
         EXPECT_STREQ(kivo.jsAgentName.get().c_str(), "myAgent");
         EXPECT_STREQ(kivo.monitorName.get().c_str(), "myMonitor");
         // The header name "range" does not occur in the payload, so this entry is not something
         // the tagging command delivered.
         ASSERT_EQ(kivo.injectionBlockingHeaders.get().size(), 1u);
         EXPECT_STREQ(kivo.injectionBlockingHeaders.get().get(0).c_str(), "range");
         // The default application exists beside "Shop", although the payload names one
         // application only.
         ASSERT_NE(kivo.getDefaultApplication(), nullptr);
         const auto* shop = application(s.current(), "Shop");
         ASSERT_NE(shop, nullptr);
         EXPECT_STREQ(shop->agentUri.get().c_str(), "/js/qvagent_bv_10.js");
         // The debug variant puts "dbg" in front of the agent's name, behind the path.
         EXPECT_STREQ(shop->debugAgentUri.get().c_str(), "/js/dbgqvagent_bv_10.js");
         EXPECT_STREQ(shop->fallbackKey.get().c_str(), "fallback_650_1031");
         EXPECT_STREQ(shop->initCodeKey.get().c_str(), "init_650_1031");
         // This key is built from the application's name, unlike the two above, which are built
         // from the agent version.
         EXPECT_STREQ(shop->initConfigKey.get().c_str(), "initConfig_Shop");
         EXPECT_TRUE(shop->bandwidthDetection.get());
         EXPECT_TRUE(shop->secureCookie.get());
         EXPECT_TRUE(shop->captureServerSide.get());
         EXPECT_TRUE(shop->captureUserSide.get());
         ASSERT_EQ(shop->patterns.get().size(), 1u);
         EXPECT_STREQ(shop->patterns.get().get(0).pattern.getText().c_str(), "/shop");
         EXPECT_NE(s.configurationLogText().find("Retrieved Application Configuration (Shop|capture server and user "
                                                 "sides|qvagent_bv_10|/js/|Secure cookie ON|debug on)"),
                   std::string::npos)
             << s.configurationLogText();
     }},
    {"TaggingEntriesCarryTheirAddressRangesAndBrowserMatchers",
     {{C::COMMAND_ENDUSER_TAGGING_INFO, 0,
       taggingInfo(true,
                   // only 10.0.0.0/8: the 6to4 address 2002:0a00:: with a 24-bit mask
                   "00" + hex32(1) + "20020a00" + std::string(24, '0') + "ffffff" + std::string(26, '0'),
                   // Internet Explorer 11 or later, desktop only, are the browsers that get the agent
                   "00" + hex32(1) + hex32(4) + hex32(3) + hex32(11) + hex32(0) + hex32(2))}},
     0,
     [](ControllerScene& s) {
         const auto* shop = application(s.current(), "Shop");
         ASSERT_NE(shop, nullptr);
         // The payload's flag is 00, so the list names the addresses that are admitted, and an
         // address outside it counts as excluded.
         EXPECT_FALSE(shop->ipRangesExclude.get());
         ASSERT_EQ(shop->ipRanges.get().size(), 1u);
         EXPECT_STREQ(shop->ipRanges.get().get(0).toString().c_str(), "2002:a00:0:0:0:0:0:0/24");
         EXPECT_FALSE(shop->isClientIpExcluded(util::String("10.1.2.3")));
         EXPECT_TRUE(shop->isClientIpExcluded(util::String("11.1.2.3")));
         EXPECT_FALSE(shop->browserMatchersExclude.get());
         ASSERT_EQ(shop->browserMatchers.get().size(), 1u);
         const auto& matcher = shop->browserMatchers.get().get(0);
         // The five members take the payload's numbers in the order sent, after the flag and the
         // count: 4, 3, 11, 0 and 2.
         EXPECT_EQ(matcher.browser, 4);
         EXPECT_EQ(matcher.comparison, 3);
         EXPECT_EQ(matcher.major, 11);
         EXPECT_EQ(matcher.minor, 0);
         EXPECT_EQ(matcher.mobileFilter, 2);
     }},
    {"TaggingEntriesWithoutAgentCodeAreWarnedAbout",
     {{C::COMMAND_ENDUSER_TAGGING_INFO, 0, taggingInfo(false)}},
     0,
     [](ControllerScene& s) {
         EXPECT_NE(application(s.current(), "Shop"), nullptr);
         // The payload asks for both sides, as in the rows above, but without agent code the user
         // side is switched off. The application itself is still created.
         EXPECT_FALSE(application(s.current(), "Shop")->captureUserSide.get());
         EXPECT_NE(s.configurationLogText().find("Collector failed to deliver JS agent code => JS agent will be "
                                                 "missing. See collector log for details."),
                   std::string::npos)
             << s.configurationLogText();
     }},
    {"PerSubAgentCaptureSetsTheRecordOfIdValueMinusOneOnly",
     {{C::COMMAND_GLOBALSENSORTYPE_CAPTURE, 5, idList({WS_SENSOR})}},
     1,  // written at once, without waiting for the setup
     [](ControllerScene& s) {
         // The command's value is the sub-agent's id plus one: 5 addresses the record of id 4, and
         // id 5 must stay untouched.
         const auto four = s.current().getSubAgentConfigurationById(4);
         EXPECT_TRUE(four.wsSensorBlacklisted);
         EXPECT_FALSE(four.kivoBlacklisted);
         const auto five = s.current().getSubAgentConfigurationById(5);
         EXPECT_FALSE(five.wsSensorBlacklisted);
         EXPECT_FALSE(five.kivoBlacklisted);
     }},
    {"PerSubAgentCaptureWithBothSensorsBlacklistsBoth",
     {{C::COMMAND_GLOBALSENSORTYPE_CAPTURE, 6, idList({ENDUSER_SENSOR, 17, WS_SENSOR})}},
     1,
     [](ControllerScene& s) {
         // The value 6 addresses id 5. The id 17 between the two sensors stands for neither of
         // them and does not stop the reading of the list.
         const auto five = s.current().getSubAgentConfigurationById(5);
         EXPECT_TRUE(five.wsSensorBlacklisted);
         EXPECT_TRUE(five.kivoBlacklisted);
         EXPECT_FALSE(s.current().getSubAgentConfigurationById(4).wsSensorBlacklisted);
     }},
    {"PerSubAgentCaptureForAnUnknownIdChangesNothing",
     {{C::COMMAND_GLOBALSENSORTYPE_CAPTURE, 9, idList({WS_SENSOR, ENDUSER_SENSOR})}},
     0,
     [](ControllerScene& s) {
         // The value 9 would mean id 8, which the scene has not assigned. No record changes and
         // nothing is written, so the count is 0.
         for (int32_t id : {4, 5}) {
             EXPECT_FALSE(s.current().getSubAgentConfigurationById(id).wsSensorBlacklisted);
             EXPECT_FALSE(s.current().getSubAgentConfigurationById(id).kivoBlacklisted);
         }
     }},
};

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, CommandToConfiguration, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(MasterControllerPublication, AFailedWriteSwitchesInstrumentationOffWithItsState) {
    ControllerScene scene({{agent::Controller::COMMAND_INITIAL_SETUP_COMPLETED}},
                          WebserverConfigurationHost::UPDATE_CONFLICT);
    ASSERT_TRUE(scene.standIn->ready()) << scene.standIn->output();
    ASSERT_TRUE(scene.runScript()) << scene.standIn->record();
    // The setup's completion triggers the one publication here. The write itself is carried out;
    // the returned conflict alone makes the master switch off, and the same state appears as 13 in
    // the message.
    EXPECT_EQ(scene.agent->getInstrumentationState(), WebserverConfigurationHost::UPDATE_CONFLICT);
    EXPECT_NE(scene.agent->logText().find("Instrumentation disabled because shared memory update failed somehow "
                                          "(state was: 13). Fix that problem and restart the agent."),
              std::string::npos)
        << scene.agent->logText();
}

// The report parser's view of the recovery revision: the PHP settings' member, a change of it
// published at once.
TEST(MasterConfigurationRecoveryRevision, IsThePhpSettingsMemberAndAChangeIsPublished) {
    testsupport::ScratchDirectory scratch{"qvwsrecovery"};
    WebserverConfigurationHost host(nullptr, WebserverConfigurationHost::Role::MASTER);
    host.attach(util::String((scratch.path() + "/segment").c_str()));
    host.onMasterAttached();
    MasterConfiguration configuration(host, nullptr);
    // Starts at a value of its own, so that the comparison below depends on the getter really
    // filling it in.
    int32_t revision = -1;
    ASSERT_TRUE(configuration.getAutosensorRecoveryRevision(&revision));
    EXPECT_EQ(revision, host.getConfiguration()->phpConfig.recoveryRevision.get());
    // Taken before the change, so that a higher revision afterwards can be put down to the setter;
    // no controller is running here.
    const uint32_t before = host.getRevision();
    // Must differ from the current value, since it is a change that gets published.
    const int32_t fresh = revision + 5;
    configuration.setAutosensorRecoveryRevision(fresh);
    EXPECT_GT(host.getRevision(), before);
    EXPECT_EQ(host.getConfiguration()->phpConfig.recoveryRevision.get(), fresh);
    ASSERT_TRUE(configuration.getAutosensorRecoveryRevision(&revision));
    EXPECT_EQ(revision, fresh);
}

TEST(MasterControllerRestart, TheRestartCommandAsksForARestartAndStopsTheHost) {
    ControllerScene scene({{agent::Controller::COMMAND_RESTART_AGENT, 0, "", false}});
    ASSERT_TRUE(scene.standIn->ready()) << scene.standIn->output();
    // The restart command sends no answer, so the wait relies on the no-operation behind it still
    // being served after the restart was requested.
    ASSERT_TRUE(scene.runScript()) << scene.standIn->record();
    EXPECT_TRUE(scene.agent->isRestartRequested());
    EXPECT_FALSE(scene.fakeHost.running.load());
}

// The launcher has no restart left: each command is answered 500, the master goes on, and the
// refusal is logged once.
TEST(MasterControllerRestart, ARestartTheLauncherNoLongerGrantsIsRefusedAndTheMasterKeepsRunning) {
    ControllerScene scene({{agent::Controller::COMMAND_RESTART_AGENT, 0, "", true},
                           {agent::Controller::COMMAND_RESTART_AGENT, 0, "", true}});
    // Has to be set before the script runs, or the first command could still be granted.
    scene.agent->setRestartAllowed(false);
    ASSERT_TRUE(scene.standIn->ready()) << scene.standIn->output();
    ASSERT_TRUE(scene.runScript()) << scene.standIn->record();
    std::vector<std::string> statuses;
    // The record also holds the reply to the closing no-operation, so the replies are filtered by
    // command before their statuses are compared.
    for (const std::string& reply : scene.standIn->frames("controllerReply")) {
        if (CollectorStandIn::field(reply, "command") == std::to_string(agent::Controller::COMMAND_RESTART_AGENT)) {
            statuses.push_back(CollectorStandIn::field(reply, "status"));
        }
    }
    EXPECT_EQ(statuses, std::vector<std::string>(2, "500")) << scene.standIn->record();
    EXPECT_FALSE(scene.agent->isRestartRequested());
    EXPECT_TRUE(scene.fakeHost.running.load());
    const std::string log = scene.agent->logText();
    const std::string refusal =
        "Restart requested by the collector refused: the agent was restarted 3 times within "
        "10 minutes; it keeps running until the service is started again";
    size_t warnings = 0;
    // Counts the occurrences by searching on from one character behind the last hit. Two refused
    // commands must leave one message, so 2 is as wrong as 0.
    for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1U) << log;
}

struct NameRow {
    const char* name;
    bool listed;
};

TEST(MasterLogFileList, ListsTheWebserverAgentsFilesOnly) {
    // The names mark out the borders of the filter: ".log" alone is not enough, as "other.log"
    // shows; "HDMP" in capitals counts like a lower-case ending; "core" is accepted bare, with a
    // number and as an ending; and "qvphpagent.log.old" fails because of what follows ".log".
    const NameRow rows[] = {
        {"qv_qvwsagent.exe.log", true}, {"QVApacheAgent_123.log", true},  {"other.log", false},
        {"bootstrap_1.log", true},      {"x.mdmp", true},                 {"heap.HDMP", true},
        {"core", true},                 {"core.1234", true},              {"httpd.core", true},
        {"traffic_1.wstraffic", true},  {"qvwsagent.ini", true},          {"notes.txt", false},
        {"nodejsagent.log", true},      {"qvphpagent.log.old", false},
    };
    for (const NameRow& row : rows) {
        EXPECT_EQ(WebserverControllerClient::isListedName(util::String(row.name)), row.listed) << row.name;
    }
}

// The host's ini path as the test sets it.
class IniHost : public FakeHost {
public:
    // Reads the member at each call, so a test can change the path after the master has been
    // built.
    util::String getConfigurationFilePath() override { return util::String(path.c_str()); }
    std::string path;
};

TEST(MasterLogFileList, AddsTheMastersIniFileWhenItIsARegularFile) {
    testsupport::ScratchDirectory scratch{"qvwsinilist"};
    testsupport::EmptyEnvironment environment;
    IniHost host;
    // This master is not run, so the collector address merely has to be well formed and nothing
    // needs to listen on it.
    Master master(scratch, environment, {{"collector", "127.0.0.1:9"}}, &host);
    agent::wsmaster::WebserverController controller(&master, master.getConfiguration(), nullptr);
    // The test owns the client. It is declared after the controller that created it and is
    // therefore destroyed before it.
    std::unique_ptr<agent::ControllerClient> client(controller.createControllerClient());
    struct Case {
        const char* name;
        std::string path;
        bool listed;
    };
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the first case looks at it.
    std::ofstream(scratch.file("qvwsagent.ini")) << "name=x\n";
    const Case cases[] = {
        {"a regular file", scratch.file("qvwsagent.ini"), true},
        {"a missing file", scratch.file("absent.ini"), false},
        {"a directory", scratch.path(), false},
        {"no path", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One client serves all the cases, so the path must be asked from the host on each call; a
        // client that remembered the first path would fail from the second case on.
        host.path = c.path;
        agent::LogFileRequestHandler::FileInfoList files;
        client->addExtraLogFiles(files);
        // The list is new for each case, so its size counts this call's additions alone. The
        // directory exists and still gives 0, which shows that existence is not enough.
        ASSERT_EQ(files.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            // The entry carries the full path and not just the file's name.
            EXPECT_STREQ(files.first()->element->fname, c.path.c_str());
        }
    }
}

}  // namespace
