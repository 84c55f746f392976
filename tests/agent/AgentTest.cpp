// ctest-labels: threads
// The classic agent core: start-up against the collector stand-in, the collector's commands
// reaching the owner's notifications on the "controller" thread, the method registry's requests
// and their re-send after the collector restarts, the chainlet map under concurrent creation,
// sensor states, and registrations that fail without throwing.
#include <gtest/gtest.h>

#include <apr_file_info.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/Agent.h"
#include "agent/AgentController.h"
#include "agent/Chainlet.h"
#include "agent/MethodInfo.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "platform/Thread.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/base/CollectorStandIn.h"
#include "util/Properties.h"

namespace {

using testsupport::ClassicTestAgent;
using testsupport::TextKey;
using testsupport::waitUntil;
using testsupport::CollectorStandIn;
using testsupport::bigEndian16;
using testsupport::bigEndian32;
using testsupport::toHex;
using agent::SensorStateFunction;

// The two ids differ on purpose. Each text travels with its own ccsid, and a registration whose
// second text is ASCII must show up as tags 1209, 367, 1209, 1209, so a swapped or shared ccsid
// would be noticed.
constexpr uint16_t UTF8 = 1209;
constexpr uint16_t ASCII = 367;

// The length comes from strlen, so it counts bytes without the terminator. Tests that need a false
// or very large length build the StringParam by hand instead.
util::StringParam text(const char* value, uint16_t ccsid = UTF8) {
    return util::StringParam{value, static_cast<int32_t>(std::strlen(value)), ccsid};
}

// Two length bytes, high byte first, then the text without a terminator: "sub!elsewhere.log" has
// 17 characters and so starts with the bytes 00 11. The length has to fit in 16 bits.
std::string collectorString(const std::string& value) { return bigEndian16(static_cast<int>(value.size())) + value; }

testsupport::OptionList collectorOptions(const CollectorStandIn& standIn) {
    return {{"collector", "127.0.0.1:" + std::to_string(standIn.port())}};
}

// Picks the recorded requests with one code and keeps them in the order of arrival. The code is
// compared as text, which is why callers pass "24" and not a number.
std::vector<std::string> requests(const CollectorStandIn& standIn, const std::string& code) {
    std::vector<std::string> found;
    for (const std::string& line : standIn.frames("request")) {
        if (CollectorStandIn::field(line, "request") == code) found.push_back(line);
    }
    return found;
}

// Nothing listens there: tests of the agent's own state.
testsupport::OptionList noCollector() { return {{"collector", "127.0.0.1:1"}}; }

// The value comes back as it is written in the record: texts keep their quotes and lists their
// brackets, while numbers are bare. Expected values below are spelled the same way.
std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

// --- start-up --------------------------------------------------------------------------------------

TEST(AgentStartUp, BringsUpEveryChannelAndLeavesMetricsOutForTheMainframe) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ClassicTestAgent agent(collectorOptions(standIn), "z");
    // Put in before start(), because the log copied after start-up must already hold the line
    // about the disabled metrics.
    agent.getProperties()->put("mainframe.type", "TolvarAgent");

    ASSERT_TRUE(agent.start()) << agent.logText();
    EXPECT_TRUE(agent.isActive());
    ASSERT_NE(agent.getController(), nullptr);
    ASSERT_NE(agent.getEventSender(), nullptr);
    // The three channels may shake hands in any order. The flags start at false on each look and
    // the whole record is scanned again, so neither order nor repeated handshakes matter.
    EXPECT_TRUE(standIn.waitFor(10, [](const CollectorStandIn& s) {
        bool instrumentation = false, controller = false, events = false;
        for (const std::string& line : s.frames("handshake")) {
            const std::string channel = CollectorStandIn::field(line, "channel");
            instrumentation = instrumentation || channel == "101";
            controller = controller || channel == "103";
            events = events || channel == "102";
        }
        return instrumentation && controller && events;
    })) << standIn.record();
    EXPECT_TRUE(waitUntil(10, [&] { return agent.canSendEvents(); }));

    const std::string log = agent.logText();
    EXPECT_NE(log.find("Using OS specific cpu time provider"), std::string::npos);
    EXPECT_NE(log.find("Background monitoring of instrumentation channel started"), std::string::npos);
    EXPECT_NE(log.find("Disabling OSPerformance Metrics and Host Metrics. They are not supported for the TolvarAgent."),
              std::string::npos);
    // The second constructor argument comes back as this property and also switches the event
    // sender to sub-agent mode. The registry test below covers the opposite: no argument, an empty
    // property and the mode off.
    util::String subTechnology;
    EXPECT_TRUE(agent.getProperty("agent.subtechtype", subTechnology));
    EXPECT_STREQ(subTechnology.c_str(), "z");
    EXPECT_TRUE(agent.getEventSender()->isSubAgentMode()) << "events carry sub-agent ids";
    // The agent itself is sub-agent -1, registered, without properties.
    ASSERT_NE(agent.getSubAgentInfo(-1), nullptr);
    EXPECT_TRUE(agent.getSubAgentInfo(-1)->isRegistered());
    EXPECT_EQ(agent.getSubAgentInfo(-1)->getProperties(), nullptr);

    // The log has to be read again afterwards, since the copy taken above ends before the
    // shutdown.
    agent.shutdownChannels();
    const std::string stopped = agent.logText();
    for (const char* line : {"Shutting down Controller", "Shutting down EventSender", "Shutting down Instrumentor",
                             "Shutdown successful"}) {
        EXPECT_NE(stopped.find(line), std::string::npos) << line;
    }
}

// Without a collector the agent gives up after its wait, before any controller exists, and no
// registration is attempted.
TEST(AgentStartUp, AbsentCollectorFailsBeforeTheController) {
    // The short wait lets start() give up soon.
    ClassicTestAgent agent({{"collector", "127.0.0.1:1"}, {"wait", "1"}});
    EXPECT_FALSE(agent.start());
    EXPECT_EQ(agent.getController(), nullptr);
    EXPECT_EQ(agent.getEventSender(), nullptr);
    EXPECT_FALSE(agent.isActive());
    // The form without an id answers the id it hands out, or -1 on failure. The form with an id
    // and no external call text answers true or false, so the same failure shows as false in the
    // next check.
    EXPECT_EQ(agent.registerTransformation(text("m"), text("s"), nullptr, 0, 1, nullptr, nullptr), -1);
    EXPECT_FALSE(agent.registerTransformation(3, text("m"), text("s"), nullptr, 0, 1, nullptr));
    util::ArrayList<agent::CaptureType> types;
    types.add(6);
    // Sensor types belong to a registered method. As both registrations above failed there is no
    // method 1 to attach them to, and both calls answer false.
    EXPECT_FALSE(agent.registerSensorMetaDataArguments(1, &types));
    EXPECT_FALSE(agent.registerSensorMetaDataReturnType(1, 7));
    EXPECT_EQ(agent.getMethodCount(), 0u);
}

// --- controller -----------------------------------------------------------------------------------

std::string command(int code, int value, const std::string& payload, const std::string& reply) {
    // The reply part is pasted in just before the closing brace, so it must be empty or begin with
    // a comma. The payload goes out as hex because it may hold bytes that JSON text cannot carry.
    return "{\"command\": " + std::to_string(code) + ", \"value\": " + std::to_string(value) + ", \"payload\": \"" +
           toHex(payload) + "\"" + reply + "}";
}

// A four-byte count followed by four bytes for each id, high byte first. The ids 10 and 20 give
// 00000002 0000000A 00000014, twelve bytes in all.
std::string sensorList(const std::vector<int>& ids) {
    std::string bytes = bigEndian32(static_cast<long long>(ids.size()));
    for (int id : ids) bytes += bigEndian32(id);
    return bytes;
}

const char* const STATUS_OK = ", \"expect\": {\"status\": 200}";
// For commands that the controller takes without sending anything back, here 63 and 109. They
// leave no controllerReply frame, which matters wherever replies are counted.
const char* const NO_REPLY = ", \"replyStatus\": false, \"replyBytes\": 0";

// Every notification the collector's commands reach, in order, on the controller thread, with
// the arguments the commands carry; the disconnect commands end the command loop (116 first, 118
// on the controller's next connection).
TEST(AgentController, CommandsReachTheOwnersNotificationsOnTheControllerThread) {
    // Command 1 becomes capture with its value as the flag, 33 chainletPercentage, 63 serverId,
    // 109 restart, 36 noop and 81 logFileRequest. Commands 79, 39 and 119 leave no entry in the
    // expected calls: the first two are checked through the sensor states and the last through its
    // reply. Command 116 has to stand last, since it ends the loop on this connection.
    const std::string firstConnection =
        command(1, 0, "", STATUS_OK) + ", " + command(79, 0, sensorList({10, 20}), STATUS_OK) + ", " +
        command(39, 0, sensorList({20, 30}), STATUS_OK) + ", " + command(1, 1, "", STATUS_OK) + ", " +
        command(33, 5000, "", STATUS_OK) + ", " + command(63, 7, "", NO_REPLY) + ", " +
        command(109, 0, "", NO_REPLY) + ", " + command(36, 0, "", ", \"replyBytes\": 8, \"expect\": {\"status\": 200}") +
        ", " + command(119, 0, "", ", \"replyBytes\": 16, \"expect\": {\"status\": 200}") + ", " +
        command(81, 0, collectorString("sub!elsewhere.log"), ", \"replyStatus\": false, \"replyBytes\": 1") + ", " +
        // The reconnect closes the channels, while the agent's start-up may still be opening its
        // event channel.
        command(116, 0, "", STATUS_OK);
    // Command 118's collector list names the collector itself: the stand-in runs on a port
    // taken from a first one.
    apr_port_t port = 0;
    {
        CollectorStandIn probe;
        ASSERT_TRUE(probe.ready()) << probe.output();
        port = probe.port();
    }
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    // The payload is a two-byte count of collectors and then each endpoint as a length-prefixed
    // text. With a five-digit port the endpoint has 15 bytes, so the payload starts with 0001
    // 000F.
    const std::string secondConnection = command(118, 0, bigEndian16(1) + collectorString(endpoint), STATUS_OK);
    CollectorStandIn::Options options;
    options.port = port;
    // Each entry of the list serves one connection of the controller, in order: the first ends
    // with 116, the second brings 118, and the empty third takes the reconnect after that without
    // sending commands.
    options.script = "{\"channels\": {\"Controller\": [{\"commands\": [" + firstConnection +
                     "]}, {\"commands\": [" + secondConnection + "]}, {}]}}";
    CollectorStandIn standIn(options);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ClassicTestAgent agent({{"collector", endpoint}});
    // The notifications, the fixed time and the sensor callbacks must be in place before start(),
    // because the script begins as soon as the controller connects.
    agent.recordNotifications();
    // All eight bytes differ, so the reply to the time request also shows the byte order.
    agent.fixedTimestamp.store(0x1122334455667788);
    // The list ends at the 0. No command names type 40, so it shows the state that a sensor has
    // when nothing touches it.
    const int32_t sensorTypes[] = {10, 20, 30, 40, 0};
    agent.recordSensorStates(sensorTypes);
    ASSERT_TRUE(agent.start()) << agent.logText();

    // The disconnect for 118 is the last scripted notification. Once it is recorded, every earlier
    // command has been handled and the list of calls can be compared as a whole.
    ASSERT_TRUE(waitUntil(30, [&] { return agent.calls.count("disconnect(118)") == 1; }))
        << standIn.record() << agent.logText();
    const std::vector<std::string> expected = {
        "capture(false)", "capture(true)", "chainletPercentage(5000)", "serverId(7)", "restart()", "noop()",
        "logFileRequest(sub!elsewhere.log)", "disconnect(116)"};
    std::vector<std::string> calls;
    // The entries for code 0 depend on how the connections end, and 118 was already counted by the
    // wait. Both are left out so that the rest can be compared in exact order.
    for (const std::string& call : agent.calls.calls()) {
        // The lost connection after each ended loop is reported with code 0.
        if (call != "disconnect(0)" && call != "disconnect(118)") calls.push_back(call);
    }
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(agent.notificationsOnControllerThread());
    // After 79 [10, 20] and 39 [20, 30]: enabled and captured 3, enabled only 1, neither 0,
    // captured only 2.
    for (const auto& [id, state] : std::vector<std::pair<int, int>>{{10, 3}, {20, 1}, {30, 0}, {40, 2}}) {
        // The untouched type 40 shows the starting state 2. Command 79 adds 1 to the types it
        // lists and 39 takes the 2 away: 10 goes from 2 to 3, 20 from 2 to 3 to 1, and 30 from 2
        // to 0.
        EXPECT_EQ(agent.getSensorState(id), state) << id;
        // The callback must have reported this final state exactly once. States passed on the way,
        // such as 3 for type 20, are not looked at.
        EXPECT_EQ(agent.sensorStates.count("sensor(" + std::to_string(id) + "," + std::to_string(state) + ")"), 1u);
    }
    // Command 1 came twice, first with 0 and then with 1, and the later value stays.
    EXPECT_TRUE(agent.getCaptureFlag());
    for (const std::string& reply : standIn.frames("controllerReply")) {
        // Compared with "false" and not with "true", because a command without an expectation in
        // the script, such as 81, has nothing to match.
        EXPECT_NE(field(reply, "match"), "false") << reply;
        // The time request is answered with the owner's time first.
        if (field(reply, "command") == "119") {
            // The opening quote and 16 hex digits make 17 characters, which is the first eight of
            // the sixteen reply bytes. The other eight are not compared.
            EXPECT_EQ(field(reply, "payloadHex").substr(0, 17), "\"1122334455667788");
        }
    }
}

// Without notifications every command still gets the base's answer: the no-operation command is
// answered by the controller itself.
TEST(AgentController, CommandsWithoutNotificationsAreAnsweredByTheController) {
    // Command 36 stands at both ends: its second answer shows that the controller went on reading
    // after the commands in between, including the two that send nothing back.
    const std::string commands = command(36, 0, "", ", \"replyBytes\": 8, \"expect\": {\"status\": 200}") + ", " +
                                 command(1, 0, "", STATUS_OK) + ", " + command(33, 10, "", STATUS_OK) + ", " +
                                 command(63, 3, "", NO_REPLY) + ", " + command(109, 0, "", NO_REPLY) + ", " +
                                 command(36, 0, "", ", \"replyBytes\": 8, \"expect\": {\"status\": 200}");
    CollectorStandIn standIn("{\"channels\": {\"Controller\": {\"commands\": [" + commands + "]}}}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ClassicTestAgent agent(collectorOptions(standIn));
    ASSERT_TRUE(agent.start()) << agent.logText();
    // Six commands but four replies: 36, 1, 33 and 36 again. Waiting for six would run into the
    // time limit, as 63 and 109 leave no frame.
    ASSERT_TRUE(standIn.waitForFrames("controllerReply", 4, 20)) << standIn.record();
    for (const std::string& reply : standIn.frames("controllerReply")) {
        EXPECT_NE(field(reply, "match"), "false") << reply;
    }
    // Command 1 carried the value 0, and the flag is stored even though no capture notification is
    // set.
    EXPECT_FALSE(agent.getCaptureFlag());
    EXPECT_EQ(agent.calls.calls().size(), 0u);
}

// The log-file ownership test: the agent's own files as the base decides, others only when the
// owner's includeLogFile accepts them.
TEST(AgentController, LogFilesOfOthersOnlyWhenTheOwnerIncludesThem) {
    ClassicTestAgent agent(noCollector());
    agent.includedName = "mainframe";
    // The caller owns what createController() returns. The client below gets only the raw pointer,
    // so the controller is declared first and is destroyed after the client.
    std::unique_ptr<agent::Controller> controller(agent.createController());
    agent::Agent::ControllerClient client(&agent, agent.getConfiguration(), controller.get());
    // The agent's own files are told by name and process id together. In process 4711
    // classic_4711.log is collected, while classic_1.log and other_4711.log are not.
    const std::string pid = std::to_string(platform::currentProcessId());
    struct Case {
        const char* name;
        std::string file;
        bool collected;
    } cases[] = {
        {"own file", "classic_" + pid + ".log", true},
        {"own name, other process", "classic_1.log", false},
        {"another agent's file", "other_" + pid + ".log", false},
        {"a file the owner includes", "mainframe_dump.txt", true},
    };
    for (const Case& c : cases) {
        apr_finfo_t info;
        // Only the name is filled in, so every other field must be a defined zero and not whatever
        // was on the stack.
        std::memset(&info, 0, sizeof(info));
        info.name = c.file.c_str();
        EXPECT_EQ(client.isLogFileToCollect(info, "classic", false), c.collected) << c.name;
    }
}

// --- method registry -------------------------------------------------------------------------------

struct Description {
    // The first text is sent as the method and the second as the source, although
    // registerTransformation takes the second one first. The second is the only text tagged ASCII,
    // which makes a mix-up of the two visible in the tags as well.
    util::StringParam first = text("checkout");
    util::StringParam second = text("shop.Cart", ASCII);
    util::StringParam argument1 = text("java.lang.String");
    util::StringParam argument2 = text("int");
    util::StringParam external = text("db.query");
    util::ArrayList<const util::StringParam*> arguments;
    util::ArrayList<agent::CaptureType> types;
    Description() {
        // The list holds the addresses of this object's own members. A copied Description would
        // still point into the one it was copied from, so the tests use it in place.
        arguments.add(&argument1);
        arguments.add(&argument2);
        // The order counts: the request for argument types must carry 17 before 6.
        types.add(17);
        types.add(6);
    }
};

TEST(AgentMethodRegistry, SendsEachDescriptionOnceAndAgainAfterTheCollectorRestarts) {
    // Held by pointer so that the test can stop this collector midway and start another one on the
    // same port.
    auto first = std::make_unique<CollectorStandIn>();
    ASSERT_TRUE(first->ready()) << first->output();
    const apr_port_t port = first->port();
    ClassicTestAgent agent({{"collector", "127.0.0.1:" + std::to_string(port)}, {"wait", "10"}});
    ASSERT_TRUE(agent.start()) << agent.logText();
    // Filled beforehand, so that an empty result proves the property was written and not merely
    // left alone.
    util::String subTechnology("unset");
    EXPECT_TRUE(agent.getProperty("agent.subtechtype", subTechnology));
    EXPECT_STREQ(subTechnology.c_str(), "");
    EXPECT_FALSE(agent.getEventSender()->isSubAgentMode());

    Description d;
    // This one call leads to four requests: 24 with the description, 29 with the argument types,
    // 30 with the return type 7 and 40 with the external call text. The agent hands out id 1 for
    // it.
    EXPECT_EQ(agent.registerTransformation(d.second, d.first, &d.types, 7, 42, &d.arguments, &d.external), 1);
    // Equal descriptions share their id and send nothing.
    EXPECT_EQ(agent.registerTransformation(d.second, d.first, &d.types, 7, 42, &d.arguments, &d.external), 1);
    // A second explicit id for an equal description is sent; the first id stays the method's.
    EXPECT_EQ(agent.registerTransformation(5, d.second, d.first, nullptr, 0, 42, &d.arguments, &d.external), 5);
    // Id 5 is taken, so the description with "other" is dropped: the call still answers 5, sends
    // nothing and logs that the id is already registered.
    EXPECT_EQ(agent.registerTransformation(5, d.second, text("other"), nullptr, 0, 1, nullptr, nullptr), 5);
    // Without argument texts.
    EXPECT_EQ(agent.registerTransformation(text("Plain"), text("run"), nullptr, 0, 3, nullptr, nullptr), 2);
    // The explicit form clears the sign bit of an invalid id.
    EXPECT_TRUE(agent.registerTransformation(-7, text("Neg"), text("neg"), nullptr, 0, 4, nullptr));
    // Without its sign bit -7 becomes 2147483648 - 7 = 2147483641, and the method is kept under
    // that id.
    EXPECT_NE(agent.getMethodInfo(2147483641), nullptr);
    // Types already registered are not sent again.
    EXPECT_TRUE(agent.registerSensorMetaDataArguments(1, &d.types));
    // Method 1 already has return type 7. The call succeeds, but the 9 is neither sent nor put in
    // place of the 7, as the single request 30 shows further down.
    EXPECT_TRUE(agent.registerSensorMetaDataReturnType(1, 9));
    EXPECT_TRUE(agent.isSensorMetaDataArgumentsRegistered(1));
    // Method 2 was registered without types and 99 was never registered at all, so the first has
    // nothing to report and the second refuses new types.
    EXPECT_FALSE(agent.isSensorMetaDataArgumentsRegistered(2));
    EXPECT_FALSE(agent.registerSensorMetaDataArguments(99, &d.types));
    // The methods are 1, 5, 2 and 2147483641. The explicit ids did not move the agent's own
    // numbering, which went from 1 to 2.
    EXPECT_EQ(agent.getMethodCount(), 4u);

    // Every expected request has arrived; then a short look for any stray one.
    ASSERT_TRUE(first->waitFor(10, [](const CollectorStandIn& s) {
        // The counts are lower limits, so that a surplus request ends the wait too and then fails
        // the exact comparison after it.
        return requests(s, "24").size() >= 4 && requests(s, "40").size() >= 2 && !requests(s, "29").empty() &&
               !requests(s, "30").empty();
    })) << first->record();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> described = requests(*first, "24");
    ASSERT_EQ(described.size(), 4u) << first->record();
    struct Expected {
        const char* id;
        const char* method;
        const char* source;
        const char* line;
        const char* texts;
        // One ccsid for each text: method, source, then the argument texts. A method without
        // arguments therefore has two.
        const char* tags;
    } expected[] = {
        {"1", "\"checkout\"", "\"shop.Cart\"", "42", "[\"java.lang.String\", \"int\"]", "[1209, 367, 1209, 1209]"},
        {"5", "\"checkout\"", "\"shop.Cart\"", "42", "[\"java.lang.String\", \"int\"]", "[1209, 367, 1209, 1209]"},
        {"2", "\"run\"", "\"Plain\"", "3", "[]", "[1209, 1209]"},
        {"2147483641", "\"neg\"", "\"Neg\"", "4", "[]", "[1209, 1209]"},
    };
    for (size_t i = 0; i < described.size(); ++i) {
        SCOPED_TRACE(described[i]);
        // Comparing by position works because all registrations ran one after another on this
        // thread, so the requests arrived in that order.
        EXPECT_EQ(field(described[i], "id"), expected[i].id);
        EXPECT_EQ(field(described[i], "method"), expected[i].method);
        EXPECT_EQ(field(described[i], "source"), expected[i].source);
        EXPECT_EQ(field(described[i], "line"), expected[i].line);
        EXPECT_EQ(field(described[i], "texts"), expected[i].texts);
        EXPECT_EQ(field(described[i], "tags"), expected[i].tags);
    }
    const std::vector<std::string> external = requests(*first, "40");
    // Only ids 1 and 5 were registered with an external call text; the repeated registrations
    // added no request.
    ASSERT_EQ(external.size(), 2u) << first->record();
    EXPECT_EQ(field(external[0], "id"), "1");
    EXPECT_EQ(field(external[0], "text"), "\"db.query\"");
    EXPECT_EQ(field(external[1], "id"), "5");
    const std::vector<std::string> arguments = requests(*first, "29");
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(field(arguments[0], "types"), "[17, 6]");
    const std::vector<std::string> returns = requests(*first, "30");
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(field(returns[0], "type"), "7");
    const std::string log = agent.logText();
    EXPECT_NE(log.find("transformation already registered with id 1, registering additionally with id 5"),
              std::string::npos);
    EXPECT_NE(log.find("transformationId 5 already registered"), std::string::npos);
    EXPECT_NE(log.find("Invalid method id -7"), std::string::npos);
    EXPECT_EQ(log.find("Sending 4 Transformations"), std::string::npos) << "a first connection sends none again";
    EXPECT_FALSE(agent.isRecoveryPending());

    // The collector restarts on the same port: the instrumentation channel reconnects (mode 8)
    // and sends every description again, with its known types.
    first.reset();
    CollectorStandIn::Options options;
    // The agent still has the old port in its options, so the new collector must listen there to
    // be found.
    options.port = port;
    CollectorStandIn second(options);
    ASSERT_TRUE(second.ready()) << second.output();
    ASSERT_TRUE(second.waitFor(60, [](const CollectorStandIn& s) {
        return requests(s, "24").size() >= 4 && !requests(s, "29").empty() && !requests(s, "30").empty();
    })) << second.record() << agent.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> resent = requests(second, "24");
    ASSERT_EQ(resent.size(), 4u) << second.record();
    std::vector<std::string> ids;
    for (const std::string& line : resent) {
        // The test does not rely on the order in which descriptions are sent again, so the ids are
        // gathered and sorted first.
        ids.push_back(field(line, "id"));
        // A description without argument texts goes out with one empty text.
        if (field(line, "id") == "2") {
            EXPECT_EQ(field(line, "texts"), "[\"\"]");
        }
    }
    std::sort(ids.begin(), ids.end());
    // The ids are sorted as text, which puts "2147483641" before "5".
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "2147483641", "5"}));
    ASSERT_EQ(requests(second, "29").size(), 1u);
    // Only method 1 has types, so one request each for arguments and return type is enough after
    // the restart.
    EXPECT_EQ(field(requests(second, "29")[0], "id"), "1");
    ASSERT_EQ(requests(second, "30").size(), 1u);
    EXPECT_NE(agent.logText().find("Instrumentation channel: Sending 4 Transformations"), std::string::npos);
    // Recovery was pending when the event channel came back, and that consumed it.
    ASSERT_TRUE(waitUntil(30, [&] { return agent.eventChannelReconnects.count("reconnected(pending)") >= 1; }))
        << agent.logText();
    // The reconnect was recorded while recovery was still pending, so the flag may be cleared a
    // moment later; hence a short wait.
    EXPECT_TRUE(waitUntil(5, [&] { return !agent.isRecoveryPending(); }));
}

// Registrations that cannot be sent as given fail with the severe line, -1 and nothing kept.
TEST(AgentMethodRegistry, RefusedAndOversizedRegistrationsAnswerMinusOne) {
    // The collector does not answer registrations within the socket time-out.
    // (The time-out leaves a busy machine's stand-in time for the answer it does give.)
    CollectorStandIn standIn("{\"channels\": {\"Instrumentation\": {\"answerDelays\": {\"24\": [0, 30]}}}}");
    // The script answers the first description at once and holds back the second for 30, far
    // beyond the socket time-out of 3 set below.
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ClassicTestAgent agent({{"collector", "127.0.0.1:" + std::to_string(standIn.port())}, {"sotimeout", "3"}});
    ASSERT_TRUE(agent.start()) << agent.logText();

    // 40000 bytes exceed the limit of 32767 for one text. The StringParam below points into this
    // string, which must outlive it.
    const std::string longName(40000, 'x');
    const util::StringParam oversized{longName.c_str(), static_cast<int32_t>(longName.size()), UTF8};
    util::ArrayList<const util::StringParam*> manyTexts;
    const util::StringParam argument = text("a");
    // The loop runs up to and including the limit, so the list holds one text more than allowed:
    // 4097 for a limit of 4096. They can all be the same text, since only the number matters.
    for (int i = 0; i <= agent::Agent::MAX_ARGUMENT_TEXTS; ++i) manyTexts.add(&argument);
    const util::StringParam negative{"n", -2, UTF8};
    struct Case {
        const char* name;
        const util::StringParam* second;
        const util::StringParam* first;
        const util::ArrayList<const util::StringParam*>* texts;
        const util::StringParam* external;
    } cases[] = {
        {"oversized first text", &argument, &oversized, nullptr, nullptr},
        {"oversized second text", &oversized, &argument, nullptr, nullptr},
        {"oversized external call", &argument, &argument, nullptr, &oversized},
        {"negative length", &negative, &argument, nullptr, nullptr},
        {"too many argument texts", &argument, &argument, &manyTexts, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent.registerTransformation(*c.second, *c.first, nullptr, 0, 1, c.texts, c.external), -1) << c.name;
    }
    // A refused registration uses up no id either: the next one that succeeds is given 1.
    EXPECT_EQ(agent.getMethodCount(), 0u);

    // The first registration is answered, the second times out: -1 and not kept.
    EXPECT_EQ(agent.registerTransformation(text("A"), text("a"), nullptr, 0, 1, nullptr, nullptr), 1);
    EXPECT_EQ(agent.registerTransformation(text("B"), text("b"), nullptr, 0, 2, nullptr, nullptr), -1);
    EXPECT_EQ(agent.getMethodCount(), 1u);
    // Id 2 would have been next. The method must not stay behind under it after the time-out, or a
    // later equal registration would be taken as already known to the collector.
    EXPECT_EQ(agent.getMethodInfo(2), nullptr);
    const std::string log = agent.logText();
    EXPECT_NE(log.find("Exception during registerSensorMetaData: text longer than 32767 bytes"), std::string::npos);
    EXPECT_NE(log.find("Exception during registerSensorMetaData: more than 4096 argument texts"), std::string::npos);
    EXPECT_NE(log.find("Exception during registerSensorMetaData: text with an invalid length"), std::string::npos);
    // The time-out surfaces as a failed receive, which the registration catches and logs before it
    // answers -1.
    EXPECT_NE(log.find("Exception during registerSensorMetaData: receiveExact()"), std::string::npos) << log;
}

// --- chainlets --------------------------------------------------------------------------------------

// Eight threads ask for the chainlet of one key at the same moment, key after key, and each
// makes its own before any of them maps one: each key ends with one chainlet, the one every
// thread got; the seven others were deleted (the sanitizer build's leak check sees any that
// were not).
TEST(AgentChainlets, EightThreadsCreatingOneKeyShareOneChainlet) {
    ClassicTestAgent agent(noCollector());
    constexpr int THREADS = 8;
    constexpr int KEYS = 100;
    std::vector<std::vector<agent::Chainlet*>> got(THREADS, std::vector<agent::Chainlet*>(KEYS, nullptr));
    std::atomic<int> arrived{0};
    // Counts the entries into createChainlet over all keys, while arrived counts the starts. The
    // first gathers the threads inside the creation, the second in front of it.
    std::atomic<int> making{0};
    // Holds each thread in createChainlet until all eight of its round are there (bounded).
    agent.beforeChainletMade = [&] {
        const int ticket = ++making;
        // Rounds the ticket up to the next multiple of eight: tickets 1 to 8 wait for 8, tickets 9
        // to 16 for 16. For ticket 9 this is (8 / 8 + 1) * 8 = 16.
        const int round = ((ticket - 1) / THREADS + 1) * THREADS;
        // If some thread found the chainlet already mapped, it would not come here and the round
        // would never fill. The limit lets the test go on and fail at the count of chainlets made.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (making.load() < round && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value, because the loop changes it while the threads
        // are already running.
        threads.emplace_back([&, t] {
            for (int k = 0; k < KEYS; ++k) {
                // All threads start each key together.
                ++arrived;
                while (arrived.load() < THREADS * (k + 1)) std::this_thread::yield();
                // Each thread writes only its own row, so the table needs no lock. The sub-agent
                // id depends on the key alone, so it is the same whichever thread's chainlet ends
                // up in the map.
                got[t][k] = agent.getOrCreateChainlet(TextKey("key" + std::to_string(k)), k % 5);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // 8 threads times 100 keys make 800 chainlets, of which 100 stay in the map.
    EXPECT_EQ(agent.chainletsMade.load(), THREADS * KEYS) << "every thread made one for every key";
    EXPECT_EQ(agent.getChainletCount(), static_cast<uint32_t>(KEYS));
    for (int k = 0; k < KEYS; ++k) {
        const TextKey key("key" + std::to_string(k));
        agent::Chainlet* mapped = agent.getChainlet(key);
        ASSERT_NE(mapped, nullptr) << k;
        for (int t = 0; t < THREADS; ++t) ASSERT_EQ(got[t][k], mapped) << "thread " << t << ", key " << k;
        EXPECT_EQ(mapped->getSubAgentId(), k % 5);
        ASSERT_NE(mapped->getKey(), nullptr);
        // The threads passed temporary keys that are long gone, so reading the bytes below works
        // only with a key that the chainlet itself can rely on.
        EXPECT_NE(mapped->getKey(), &key) << "the map keeps its own copy of the key";
        // The text is built with the explicit length, since key bytes need not end with a
        // terminator.
        EXPECT_EQ(std::string(static_cast<const char*>(mapped->getKey()->getBytes()), mapped->getKey()->getLength()),
                  "key" + std::to_string(k));
    }
    for (int k = 0; k < KEYS / 2; ++k) agent.removeChainlet(TextKey("key" + std::to_string(k)));
    EXPECT_EQ(agent.getChainletCount(), static_cast<uint32_t>(KEYS - KEYS / 2));
    EXPECT_EQ(agent.getChainlet(TextKey("key0")), nullptr);
    // Removing a key that is not mapped must do nothing.
    agent.removeChainlet(TextKey("absent"));
    // The rest goes with the agent.
}

TEST(AgentChainlets, EachThreadHasItsOwnChainletUntilItReleasesIt) {
    ClassicTestAgent agent(noCollector());
    // The plain getter answers null and makes nothing; only the OrCreate form does.
    EXPECT_EQ(agent.getThreadChainlet(), nullptr);
    agent::Chainlet* mine = agent.getOrCreateThreadChainlet();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(agent.getOrCreateThreadChainlet(), mine);
    // A thread's chainlet is not found through a key, so it has none, and it counts for the agent
    // itself, sub-agent -1.
    EXPECT_EQ(mine->getKey(), nullptr);
    EXPECT_EQ(mine->getSubAgentId(), -1);
    agent::Chainlet* other = nullptr;
    std::thread([&] {
        other = agent.getOrCreateThreadChainlet();
        // Release and lookup act on the calling thread, so the second thread has to let go of its
        // chainlet itself before it ends.
        agent.releaseThreadChainlet();
        EXPECT_EQ(agent.getThreadChainlet(), nullptr);
    }).join();
    EXPECT_NE(other, nullptr);
    // The other chainlet has been released by now, so only its address may be compared; it must
    // not be used.
    EXPECT_NE(other, mine);
    EXPECT_EQ(agent.getThreadChainlet(), mine);
    agent.releaseThreadChainlet();
    EXPECT_EQ(agent.getThreadChainlet(), nullptr);
}

// --- state ------------------------------------------------------------------------------------------

TEST(AgentState, SensorStatesKeepTheFirstCallbackAndSkipThoseWithoutContext) {
    ClassicTestAgent agent(noCollector());
    EXPECT_FALSE(agent.resetSensorStates()) << "no sensor types yet";
    const int32_t first[] = {1, 2, 0};
    agent.recordSensorStates(first);
    // The lambda captures nothing, which lets it turn into a plain function pointer, and it
    // returns void as FAIL() requires.
    const SensorStateFunction unwanted = [](int32_t, int32_t, void*) { FAIL() << "callback ran"; };
    // Already present: the first callback stays.
    const int32_t again[] = {2, 0};
    agent.registerSensorStateCallbacks(again, unwanted, &agent);
    // Without context the callback is skipped.
    const int32_t third[] = {3, 0};
    agent.registerSensorStateCallbacks(third, unwanted, nullptr);
    agent.registerSensorStateCallbacks(nullptr, unwanted, &agent);
    EXPECT_TRUE(agent.resetSensorStates());
    // Type 1 goes from the starting state 2 to 3. The next call names a type that was never
    // registered and changes nothing.
    agent.toggleSensorState(1, 1);
    agent.toggleSensorState(99, 1);
    agent.fireSensorStateCallbacks();
    EXPECT_EQ(agent.sensorStates.count("sensor(1,3)"), 1u);
    EXPECT_EQ(agent.sensorStates.count("sensor(2,2)"), 1u);
    // Two calls in all: type 3 has no context and 99 is unknown, so neither is reported.
    EXPECT_EQ(agent.sensorStates.calls().size(), 2u);
    // Skipping the callback does not skip the type: 3 still has its state, whereas the unknown 99
    // answers -1.
    EXPECT_EQ(agent.getSensorState(3), 2);
    EXPECT_EQ(agent.getSensorState(99), -1);
}

TEST(AgentState, CheckMethodIdClearsTheSignBitOfInvalidIds) {
    ClassicTestAgent agent(noCollector());
    ASSERT_NE(agent.getConfiguration(), nullptr);
    // The check for an invalid id writes to the log, so the file must be open before the cases
    // run.
    ASSERT_EQ(agent.openLogFile(), 0);
    struct Case {
        int32_t id;
        int32_t expected;
        // -1 passes unchanged and unlogged. -5 becomes 2147483648 - 5 = 2147483643, and INT32_MIN,
        // which has no bit set but the sign, becomes 0.
        bool logged;
    } cases[] = {{-1, -1, false}, {0, 0, false}, {12, 12, false}, {-5, 2147483643, true}, {INT32_MIN, 0, true}};
    for (const Case& c : cases) {
        const std::string line = "Invalid method id " + std::to_string(c.id);
        EXPECT_EQ(agent.checkMethodId(c.id), c.expected) << c.id;
        EXPECT_EQ(agent.logText().find(line) != std::string::npos, c.logged) << c.id;
    }
}

TEST(AgentState, NotificationsReplaceTheirPairAndCaptureIsStoredFirst) {
    ClassicTestAgent agent(noCollector());
    // Nothing is set yet, so these calls must simply return. The capture value is still stored, as
    // the flag shows.
    agent.notifyServerId();
    agent.notifyRestart();
    agent.setCapture(false);
    EXPECT_FALSE(agent.getCaptureFlag());
    agent.recordNotifications();
    agent.setCapture(true);
    agent.notifyDisconnect(82);
    agent.notifyChainletPercentage(250);
    agent.notifyLogFileList();
    // Setting null replaces the recording callback for restart alone. The notifyRestart() after it
    // leaves no entry, while the calls before it stay recorded.
    agent.setRestartCallback(nullptr, nullptr);
    agent.notifyRestart();
    EXPECT_EQ(agent.calls.calls(),
              (std::vector<std::string>{"capture(true)", "disconnect(82)", "chainletPercentage(250)", "logFileList()"}));
    EXPECT_TRUE(agent.getCaptureFlag());
}

}  // namespace
