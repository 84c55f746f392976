// ctest-labels: threads fork
// Whole traced requests of the tests' engine at the collector stand-in: the stand-in gives the
// real master (run as qvwsagent) a PHP configuration with capture on, the sub-agent in the
// driver's engine takes it from the shared segment, and the request's events reach the stand-in
// through the master.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/ZendDriver/PhpInstallation.h"
#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"
#include "support/base/Sanitizers.h"
#include "support/base/ScratchDirectory.h"
#include "support/ws/PrivateHttpd.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/config/PhpConfig.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::php::PhpInstallation;
namespace config = technology::php::config;

constexpr int32_t MATCH_EXACT = 1;
constexpr int32_t MATCH_ANY = 4;
constexpr int32_t E_WARNING = 2;
constexpr int COMMAND_INITIAL_SETUP_COMPLETED = 51;
constexpr int COMMAND_PHP_CONFIG = 108;
constexpr int COMMAND_SERVER_ID = 63;
constexpr int32_t SERVER_ID = 4711;

std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

void setFlag(config::PhpConfig& php, const char* name) {
    for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
        if (std::string(technology::php::SETTINGS[i].name) == name) (php.*technology::php::SETTINGS[i].flagMember).set(true);
    }
}

void setNumber(config::PhpConfig& php, const char* name, int32_t value) {
    for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
        if (std::string(technology::php::SETTINGS[i].name) == name) {
            (php.*technology::php::SETTINGS[i].numberMember).set(value);
        }
    }
}

config::InternalFunction function(const char* name, std::vector<int32_t> arguments, bool returnValue) {
    config::InternalFunction f;
    f.name = name;
    f.value = MATCH_EXACT;
    f.flag = returnValue;
    for (int32_t argument : arguments) f.ids.add(argument);
    return f;
}

std::string hexOf(const config::PhpConfig& php) {
    agent::communication::ByteBuffer buffer(65536);
    php.writeTo(buffer);
    std::string hex;
    for (uint32_t i = 0; i < buffer.position(); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", buffer.array()[i]);
        hex += byte;
    }
    return hex;
}

// The configuration of these requests: PHP capture on, the internal functions strtoupper (every
// argument, the return value) and str_repeat (its first argument), the user function checkout in
// any file (every argument), includes captured, warnings reported, the session variable user, the
// PDO sensors, the unit-test sensor and unit-test runs.
config::PhpConfig tracedConfiguration() {
    config::PhpConfig php;
    setFlag(php, "phpCapture");
    setFlag(php, "unitTest");
    setFlag(php, "unitTestSensor");
    setFlag(php, "pdoSensors");
    setFlag(php, "captureIncludes");
    setFlag(php, "exceptionSensor");
    setNumber(php, "errorTypeMask", E_WARNING);
    setFlag(php, "sessionCapture");
    util::ArrayList<util::String> sessionNames;
    sessionNames.add(util::String("user"));
    php.namedSensorGroupNames.set(sessionNames);
    util::ArrayList<config::UserFunction> user;
    config::UserFunction checkout;
    checkout.ownerValue = MATCH_ANY;
    checkout.function = function("checkout", {0}, false);
    user.add(checkout);
    config::UserFunction risky = checkout;
    risky.function = function("risky", {}, false);
    user.add(risky);
    php.userFunctions.set(user);
    util::ArrayList<config::InternalFunction> functions;
    functions.add(function("strtoupper", {0}, true));
    functions.add(function("str_repeat", {1}, true));
    php.internalFunctions.set(functions);
    return php;
}

// The configuration the stand-in sends once the test asks for a change: one more traced function.
config::PhpConfig changedConfiguration() {
    config::PhpConfig php = tracedConfiguration();
    util::ArrayList<config::InternalFunction> functions = php.internalFunctions.get();
    functions.add(function("str_repeat", {0}, false));
    php.internalFunctions.set(functions);
    return php;
}

struct Form {
    int version;
    bool threadSafe;
};
std::string formName(const ::testing::TestParamInfo<Form>& info) {
    return std::to_string(info.param.version) + (info.param.threadSafe ? "_ts" : "");
}

// The stand-in, the master of the agent tree (qvwsagent) and the engine of one build.
class TracedRequests : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        const std::string commands = "[{\"command\": 1, \"value\": 1}, {\"command\": " +
                                     std::to_string(COMMAND_SERVER_ID) + ", \"value\": " + std::to_string(SERVER_ID) +
                                     ", \"replyStatus\": false}, {\"command\": " +
                                     std::to_string(COMMAND_INITIAL_SETUP_COMPLETED) + "}, {\"command\": " +
                                     std::to_string(COMMAND_PHP_CONFIG) + ", \"payload\": \"" +
                                     hexOf(initialConfiguration()) + "\"}, {\"command\": " +
                                     std::to_string(COMMAND_PHP_CONFIG) + ", \"afterFile\": \"" +
                                     changes.file("change") + "\", \"payload\": \"" +
                                     hexOf(changedConfiguration()) + "\"}]";
        standIn = std::make_unique<CollectorStandIn>("{\"channels\": {\"Controller\": [{\"commands\": " + commands +
                                                     "}]}}");
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        php = std::make_unique<PhpInstallation>(GetParam().version, GetParam().threadSafe, 0);
        const std::string program = php->file("agent/lib64/qvwsagent");
        ASSERT_TRUE(testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM)));
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
        ASSERT_TRUE(testsupport::writeWholeFile(php->file("agent/lib64/libqvwsagent.so"),
                                                testsupport::readWholeFile(QV_WS_AGENT_LIBRARY)));
        ini = "name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn->port()) +
              "\nnobootstrap=true\nport=" + std::to_string(testsupport::freeLoopbackUdpPort()) +
              "\nstorage=" + php->file("masterstorage") + "\nlogfilepath=" + php->file("log") + "\nloglevel=info\n";
        php->writeIni(ini);
        master = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec env -u QV_STORAGE -u QV_HOME -u QVD_HOME QV_SERVICE_STATE_DIR='" +
                                         php->file("services") + "' '" + program + "' 2>'" + php->file("master.err") +
                                         "' & pid=$!; while [ ! -e '" + php->file("release") +
                                         "' ]; do sleep 0.1; done; kill $pid; wait $pid"},
            php->file("release"));
        ASSERT_TRUE(testsupport::eventually(
            [&] { return php->logs().find("Successfully started agent") != std::string::npos; },
            std::chrono::seconds(60)))
            << php->logs();
    }
    // The configuration the stand-in gives the master first.
    virtual config::PhpConfig initialConfiguration() const { return tracedConfiguration(); }
    void TearDown() override {
        master.reset();
        php.reset();
        standIn.reset();
    }

    // Runs the script (as many requests of one process as asked) until the stand-in has what
    // ready asks for (the first requests may come before the master published the
    // configuration); the last run's output.
    std::string runUntil(const std::string& script, const std::function<bool()>& ready, int requests = 1,
                         const std::vector<std::string>& more = {}) {
        std::string output;
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::vector<std::string> arguments = {"--script",   php->script("index.php", script),
                                                  "-d",         "qvphpagent.useAgentForCmdLine=1",
                                                  "--requests", std::to_string(requests)};
            arguments.insert(arguments.end(), more.begin(), more.end());
            const testsupport::ChildResult result = php->run(arguments);
            EXPECT_EQ(result.exitStatus, 0) << result.output;
            output = result.output;
            if (standIn->waitFor(5, [&](const CollectorStandIn&) { return ready(); })) break;
        }
        return output;
    }

    // The frames of an event whose key has value.
    std::vector<std::string> events(const std::string& name, const char* key, const std::string& value) const {
        std::vector<std::string> found;
        for (const std::string& line : standIn->frames("event", name)) {
            if (field(line, key) == value) found.push_back(line);
        }
        return found;
    }
    // The id under which the master registered a method with the collector; empty when none.
    std::string methodId(const std::string& name) const {
        for (const std::string& line : standIn->frames("request")) {
            if (field(line, "method") == "\"" + name + "\"") return field(line, "id");
        }
        return std::string();
    }
    // The exits (MethodExit, MethodException) of a method entry: its serial number in its sub-agent.
    std::vector<std::string> exitsOf(const std::string& name, const std::string& entry) const {
        std::vector<std::string> found;
        for (const std::string& line : events(name, "serialNo", field(entry, "serialNo"))) {
            if (field(line, "subAgentId") == field(entry, "subAgentId")) found.push_back(line);
        }
        return found;
    }
    // The entries of the method of that name.
    std::vector<std::string> entries(const std::string& name) const {
        const std::string id = methodId(name);
        return id.empty() ? std::vector<std::string>() : events("MethodEntry", "methodId", id);
    }

    // Each test that reached its method is one call node of the API "PHP Unit", entered and left, on
    // a nested path of its own that starts and ends; its exit carries the test's node: the class,
    // the data, the test run and, for the failed test, the assertion's message. The skipped test sends nothing. outside
    // is the path the suite itself runs on (empty in a unit-test run).
    void expectOneNodePerTest(const std::string& outside) const {
        EXPECT_TRUE(methodId("testLater").empty()) << standIn->record();
        const struct {
            const char* method;
            const char* failure;
            const char* data;
        } rows[] = {{"testAdd", "null", "[2, 3]"},
                    {"testRemove", "\"Failed asserting that 2 matches expected 3.\"", "[]"}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.method);
            // The test's method is registered under its class in the place of the file.
            for (const std::string& line : standIn->frames("request")) {
                if (field(line, "method") != "\"" + std::string(row.method) + "\"") continue;
                EXPECT_EQ(field(line, "source"), "\"CartTest\"") << line;
                EXPECT_EQ(field(line, "texts"), "[\"PHP Unit\"]") << line;
            }
            const std::vector<std::string> found = entries(row.method);
            ASSERT_EQ(found.size(), 1u) << standIn->record();
            const std::string path = field(found.front(), "tagId");
            EXPECT_NE(path, outside);
            EXPECT_EQ(events("StartRootPath", "tagId", path).size(), 1u) << standIn->record();
            EXPECT_EQ(events("EndPath", "tagId", path).size(), 1u) << standIn->record();
            EXPECT_EQ(events("MethodEntry", "tagId", path).size(), 1u) << standIn->record();
            EXPECT_TRUE(exitsOf("MethodException", found.front()).empty());
            const std::vector<std::string> exits = exitsOf("MethodExit", found.front());
            ASSERT_EQ(exits.size(), 1u) << standIn->record();
            EXPECT_EQ(field(exits.front(), "decodedAttachments"),
                      std::string("[{\"optional\": ") + row.failure + ", \"first\": \"CartTest\", \"second\": \"" +
                          row.data + "\", \"testRunId\": \"run-7\", \"kind\": 22, \"name\": \"TestNode\"}]")
                << exits.front();
        }
    }

    // One request of the script with these values from the server, as CGI or (another SAPI) as a
    // server's daemon; its answer, headers included.
    std::string serve(const std::string& script, std::vector<std::pair<std::string, std::string>> environment,
                      const std::string& sapi = "cgi-fcgi") {
        environment.emplace_back("SCRIPT_FILENAME", script);
        std::vector<std::string> arguments{"--sapi", sapi};
        if (sapi != "cgi-fcgi") arguments.emplace_back("--daemon");
        const testsupport::ChildResult result = php->run(arguments, environment);
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        return result.output;
    }
    // Until the configuration is published the requests go untraced.
    void awaitConfiguration() {
        runUntil("echo first\n", [&] { return !standIn->frames("event", "EndPath").empty(); });
    }
    // The log lines of the sub-agent that hold one of texts, in their order, by the thread
    // ("[pid/tid]") that wrote them.
    std::map<std::string, std::vector<std::string>> logLinesByThread(const std::vector<std::string>& texts) const {
        std::map<std::string, std::vector<std::string>> lines;
        std::istringstream in(php->logs());
        const std::regex thread(" \\[([0-9]+/[0-9a-f]+|[0-9a-f]+)\\] ");
        for (std::string line; std::getline(in, line);) {
            std::smatch ids;
            bool wanted = false;
            for (const std::string& text : texts) wanted = wanted || line.find(text) != std::string::npos;
            if (wanted && std::regex_search(line, ids, thread)) lines[ids[1].str()].push_back(line);
        }
        return lines;
    }

    testsupport::ScratchDirectory changes{"qvphpchange"};
    // The ini of the master and the engines' sub-agents; with DEBUG_REQUESTS a line per request.
    std::string ini;
    static constexpr const char* DEBUG_REQUESTS = "debugrequests=true\n";
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<PhpInstallation> php;
    std::unique_ptr<testsupport::BackgroundChild> master;
};

// The memory limit inside an instrumented call sends nothing for the call; the engine's own
// bailout target is reached and the request still ends its path.
TEST_P(TracedRequests, TheMemoryLimitInsideAnInstrumentedCallSendsNothingForIt) {
    const std::string output = runUntil("call str_repeat abc 999999999\necho after\n", [&] {
        return !standIn->frames("event", "EndPath").empty() && !methodId("str_repeat").empty();
    });
    EXPECT_NE(output.find("Allowed memory size of"), std::string::npos) << output;
    EXPECT_EQ(output.find("after"), std::string::npos) << output;
    EXPECT_EQ(output.find("str_repeat returned"), std::string::npos) << output;
    ASSERT_FALSE(methodId("str_repeat").empty()) << standIn->record();
    for (const std::string& entry : entries("str_repeat")) {
        EXPECT_TRUE(events("MethodExit", "serialNo", field(entry, "serialNo")).empty()) << entry;
        EXPECT_TRUE(events("MethodException", "serialNo", field(entry, "serialNo")).empty()) << entry;
    }
    EXPECT_NE(php->logs().find("PHP memory fatal error; consider extending PHP memory limit"), std::string::npos);
}

// A configured internal function is instrumented in the engine's function table: its call is a
// method entry with the captured (masked) argument and an exit with the formatted return value,
// and the engine's own handler still does the work.
TEST_P(TracedRequests, AConfiguredInternalFunctionBecomesACallNodeAndItsHandlerStillRuns) {
    const std::string output = runUntil("call strtoupper user=bob&password=hunter2\necho done\n", [&] {
        const std::vector<std::string> found = entries("strtoupper");
        return !found.empty() && !events("MethodExit", "serialNo", field(found.front(), "serialNo")).empty();
    });
    EXPECT_NE(output.find("strtoupper returned \"USER=BOB&PASSWORD=HUNTER2\""), std::string::npos) << output;
    const std::vector<std::string> found = entries("strtoupper");
    ASSERT_FALSE(found.empty()) << standIn->record() << php->logs();
    EXPECT_EQ(field(found.front(), "arguments"), "[{\"type\": 17, \"tag\": 1209, \"text\": \"user=bob&password=***\"}]");
    const std::vector<std::string> exits = events("MethodExit", "serialNo", field(found.front(), "serialNo"));
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(field(exits.front(), "result"), "{\"type\": 17, \"tag\": 1209, \"text\": \"USER=BOB&PASSWORD=***\"}");
}

// A traced user function with its arguments, an include, a warning and exit() inside it: the
// call's entry, the include's entry by its pseudo-method with the file, the error event, the
// call's abnormal end with the termination text; the engine's own bailout target ends the script
// and the request still closes its root call with the memory attachment and its path.
TEST_P(TracedRequests, UserFunctionsIncludesErrorsAndExitMakeTheWholePath) {
    const std::string library = php->script("lib.php", "echo in the library\n");
    const std::string script = "function helper\necho helping\nend\nfunction checkout\ncall helper\ninclude " +
                               library + "\nerror disk almost full\nexit\nend\ncall checkout 42 card\necho unreachable\n";
    const std::string output = runUntil(script, [&] {
        const std::vector<std::string> found = entries("checkout");
        return !found.empty() && !events("MethodException", "serialNo", field(found.front(), "serialNo")).empty() &&
               !standIn->frames("event", "EndPath").empty();
    });
    EXPECT_NE(output.find("in the library"), std::string::npos) << output;
    EXPECT_EQ(output.find("unreachable"), std::string::npos) << output;
    const std::vector<std::string> found = entries("checkout");
    ASSERT_FALSE(found.empty()) << standIn->record() << php->logs();
    const std::string& call = found.front();
    EXPECT_EQ(field(call, "arguments"), "[{\"type\": 7, \"value\": 42}, {\"type\": 17, \"tag\": 1209, \"text\": \"card\"}]");
    EXPECT_TRUE(entries("helper").empty());
    const std::string path = field(call, "tagId");
    const auto ofPath = [&](const std::string& name) { return events(name, "tagId", path); };
    bool included = false;
    for (const std::string& entry : ofPath("MethodEntry")) {
        if (field(entry, "methodId") == "4") {
            included = true;
            EXPECT_EQ(field(entry, "arguments"), "[{\"type\": 17, \"tag\": 1209, \"text\": \"" + library + "\"}]");
        }
    }
    EXPECT_TRUE(included) << standIn->record();
    const std::vector<std::string> errors = ofPath("ExceptionWithErrorType");
    ASSERT_EQ(errors.size(), 1u) << standIn->record();
    EXPECT_EQ(field(errors.front(), "errorType"), "2");
    EXPECT_NE(errors.front().find("Warning: disk almost full in " + php->file("index.php") + " on line 7"),
              std::string::npos)
        << errors.front();
    const std::vector<std::string> ended = events("MethodException", "serialNo", field(call, "serialNo"));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended.front().find("Unexpected termination of execution of PHP script"), std::string::npos) << ended.front();
    EXPECT_TRUE(events("MethodExit", "serialNo", field(call, "serialNo")).empty());
    bool rootClosed = false;
    for (const std::string& exit : standIn->frames("event", "MethodExit")) {
        if (field(exit, "attachmentKinds") == "[44]") rootClosed = true;
    }
    EXPECT_TRUE(rootClosed) << standIn->record();
    EXPECT_EQ(ofPath("EndPath").size(), 1u);
    // The autosensor's rate is 0: nothing is sampled.
    EXPECT_TRUE(standIn->frames("event", "Sampling").empty()) << standIn->record();
}

// An exception thrown in a traced function, caught once and then left uncaught: each throw is an
// exception event with its class, message and stack, each traced call it leaves ends with the
// message, and the uncaught one ends the request through the engine's fatal error.
TEST_P(TracedRequests, ThrownExceptionsAreReportedAndEndTheCallsTheyLeave) {
    const std::string script =
        "function risky\nthrow RuntimeException card declined\nend\nfunction checkout\ntry risky\ncall risky\nend\n"
        "call checkout 7\n";
    const std::string output = runUntil(script, [&] {
        return entries("risky").size() >= 2 && standIn->frames("event", "Exception").size() >= 2 &&
               !standIn->frames("event", "EndPath").empty();
    });
    EXPECT_NE(output.find("caught card declined"), std::string::npos) << output;
    EXPECT_NE(output.find("Uncaught exception 'RuntimeException' with message 'card declined'"), std::string::npos)
        << output;
    const std::vector<std::string> calls = entries("risky");
    ASSERT_EQ(calls.size(), 2u) << standIn->record();
    for (const std::string& call : calls) {
        const std::vector<std::string> ended = events("MethodException", "serialNo", field(call, "serialNo"));
        ASSERT_EQ(ended.size(), 1u) << standIn->record();
        EXPECT_NE(ended.front().find("card declined"), std::string::npos) << ended.front();
    }
    const std::vector<std::string> thrown = events("Exception", "tagId", field(calls.front(), "tagId"));
    ASSERT_EQ(thrown.size(), 2u) << standIn->record();
    EXPECT_EQ(field(thrown.front(), "className"), "{\"tag\": 1209, \"text\": \"RuntimeException\"}");
    EXPECT_EQ(field(thrown.front(), "message"), "{\"tag\": 1209, \"text\": \"card declined\"}");
    // Thrown in risky (line 2), called by checkout (line 5), called by the script (line 8).
    const std::string index = php->file("index.php");
    const std::string frames = field(thrown.front(), "frames");
    for (const std::string& place : {index + "\"}, {\"tag\": 1209, \"text\": \"risky\"}], \"number\": 2",
                                     index + "\"}, {\"tag\": 1209, \"text\": \"risky\"}], \"number\": 5",
                                     index + "\"}, {\"tag\": 1209, \"text\": \"checkout\"}], \"number\": 8"}) {
        EXPECT_NE(frames.find(place), std::string::npos) << place << "\n" << frames;
    }
}

// The tag a server passes in HTTP_X_QUORVANEL decides how the request's path starts: a tag of this
// server with ";true" links a new root path, without it the path continues the tagged one; a tag
// with a foreign server id starts a root path of its own.
TEST_P(TracedRequests, TheIncomingTagOfTheServerDecidesHowThePathStarts) {
    const std::string script = php->script("tagged.php", "echo tagged\n");
    const auto cgi = [&](const std::string& tag) {
        const testsupport::ChildResult result = php->run(
            {"--sapi", "cgi-fcgi"}, {{"SCRIPT_FILENAME", script}, {"REQUEST_URI", "/tagged.php"}, {"HTTP_X_QUORVANEL", tag}});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
    };
    // Until the configuration is published the requests go untraced.
    runUntil("echo first\n", [&] { return !standIn->frames("event", "EndPath").empty(); });
    const std::string serverId = std::to_string(SERVER_ID);
    cgi("FW1;99999;7;11;3;5;13;2");
    cgi("FW1;" + serverId + ";7;11;3;5;13;2;true");
    cgi("FW1;" + serverId + ";7;12;3;5;14;2");
    ASSERT_TRUE(standIn->waitFor(30, [&](const CollectorStandIn& s) {
        return !s.frames("event", "StartLinkedRootPath").empty() && !s.frames("event", "StartPath").empty();
    })) << standIn->record() << php->logs();
    const std::vector<std::string> linked = standIn->frames("event", "StartLinkedRootPath");
    const std::vector<std::string> continued = standIn->frames("event", "StartPath");
    ASSERT_EQ(linked.size(), 1u);
    ASSERT_EQ(continued.size(), 1u);
    // Fields 3 to 7 of each tag: agent, previous tag, hop count, origin agent, origin tag.
    for (const auto& [line, previous, origin] : {std::make_tuple(linked.front(), "11", "13"),
                                                 std::make_tuple(continued.front(), "12", "14")}) {
        EXPECT_EQ(field(line, "prevAgentId"), "7") << line;
        EXPECT_EQ(field(line, "prevTagId"), previous) << line;
        EXPECT_EQ(field(line, "prevTagHopCount"), "3") << line;
        EXPECT_EQ(field(line, "rootAgentId"), "5") << line;
        EXPECT_EQ(field(line, "rootTagId"), origin) << line;
    }
    // The first request and the foreign tag's: root paths of their own.
    EXPECT_EQ(standIn->frames("event", "StartRootPath").size(), 2u) << standIn->record();
}

// The configured session variable, captured when the script starts its session, travels with the
// root call's exit; the other variables of the session do not.
TEST_P(TracedRequests, SessionStartFillsTheExitAttachmentWithTheConfiguredVariable) {
    const auto rootExit = [&]() -> std::string {
        for (const std::string& exit : standIn->frames("event", "MethodExit")) {
            if (field(exit, "attachmentKinds") == "[1, 44]") return exit;
        }
        return std::string();
    };
    runUntil("session user 5\nsession cart secret\ncall session_start\necho started\n",
             [&] { return !rootExit().empty(); });
    const std::string exit = rootExit();
    ASSERT_FALSE(exit.empty()) << standIn->record();
    EXPECT_NE(exit.find("\"user\""), std::string::npos) << exit;
    EXPECT_NE(exit.find("\"5\""), std::string::npos) << exit;
    EXPECT_EQ(exit.find("cart"), std::string::npos) << exit;
}

// PDO on a real SQLite file, two requests of one process: the table made, a row inserted with
// bound values and selected by a named bind. The driver runs the SQL; each statement's execution
// carries its SQL, its binds and the connection's pool, whose event (vendor SQLite, the file as
// its database) leaves once in each traced request.
TEST_P(TracedRequests, PdoOnSqliteSendsStatementsBindsAndThePool) {
    const std::string database = php->file("orders.db");
    const std::string connect = "$db = new PDO \"sqlite:" + database + "\" shop\n";
    const std::string script = connect +
                               "call $db->exec \"CREATE TABLE IF NOT EXISTS orders (item TEXT, amount INTEGER)\"\n"
                               "$insert = call $db->prepare \"INSERT INTO orders VALUES (?, ?)\"\n"
                               "call $insert->bindValue 1 widget\n"
                               "call $insert->bindValue 2 7\n"
                               "call $insert->execute\n"
                               "$select = call $db->prepare \"SELECT item FROM orders WHERE amount = :amount\"\n"
                               "call $select->bindValue :amount 7\n"
                               "call $select->execute\n"
                               "call $select->fetchColumn\n";
    const std::string output = runUntil(
        script,
        [&] { return entries("PDOStatement::execute").size() >= 2 && standIn->frames("event", "EndPath").size() >= 2; },
        2);
    EXPECT_NE(output.find("PDOStatement::fetchColumn returned \"widget\""), std::string::npos) << output;
    // Each traced request registers its connection anew, and only once.
    ASSERT_TRUE(standIn->waitFor(10, [&](const CollectorStandIn& s) {
        return s.frames("event", "ConnectionPool").size() == s.frames("event", "EndPath").size();
    })) << standIn->record();
    const std::vector<std::string> pools = standIn->frames("event", "ConnectionPool");
    ASSERT_FALSE(pools.empty()) << standIn->record() << php->logs();
    const std::string poolId = field(pools.front(), "poolId");
    for (const std::string& pool : pools) {
        EXPECT_EQ(field(pool, "poolId"), poolId) << pool;
        EXPECT_EQ(field(pool, "texts"),
                  "[{\"tag\": 1209, \"text\": \"localhost\"}, {\"tag\": 1209, \"text\": \"" + database +
                      "\"}, {\"tag\": 1209, \"text\": \"SQLite\"}, {\"tag\": 1209, \"text\": \"\"}, "
                      "{\"tag\": 1209, \"text\": \"\"}, {\"tag\": 1209, \"text\": \"shop\"}]")
            << pool;
    }
    const std::string poolAttachment = "{\"poolId\": " + poolId +
                                       ", \"value\": 0, \"block\": {\"tag\": 1209, \"text\": \"shop\"}, \"kind\": 24, "
                                       "\"name\": \"ConnectionPool\"}";
    const std::vector<std::string> executions = entries("PDOStatement::execute");
    ASSERT_GE(executions.size(), 2u) << standIn->record();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INSERT INTO orders VALUES (?, ?)", "[[\"1\", \"widget\"], [\"2\", \"7\"]]"},
        {"SELECT item FROM orders WHERE amount = :amount", "[[\":amount\", \"7\"]]"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::vector<std::string> exits = events("MethodExit", "serialNo", field(executions[i], "serialNo"));
        ASSERT_EQ(exits.size(), 1u) << executions[i];
        EXPECT_EQ(field(exits.front(), "decodedAttachments"),
                  "[{\"number\": -1, \"statement\": {\"tag\": 1209, \"text\": \"" + expected[i].first +
                      "\"}, \"values\": " + expected[i].second + ", \"kind\": 12, \"name\": \"SQLNode\"}, " +
                      poolAttachment + "]")
            << exits.front();
    }
}

// A script that plants secrets in statements and bound values: a value bound to a secret name or
// by position in a secret place must arrive as "***", a password literal as '***' with the rest of
// its statement as it was; plain names and literals come as they were.
std::string secretStatementsScript(const std::string& database) {
    return "$db = new PDO \"sqlite:" + database + "\" shop\n"
           "call $db->exec \"CREATE TABLE IF NOT EXISTS users (name TEXT, password TEXT, user_pass TEXT)\"\n"
           "$insert = call $db->prepare \"INSERT INTO users VALUES (:name, :password, :user_pass)\"\n"
           "call $insert->bindValue :name bob\n"
           "call $insert->bindValue :password BINDSECRET1\n"
           "call $insert->bindValue :user_pass BINDSECRET2\n"
           "call $insert->execute\n"
           "$select = call $db->prepare \"SELECT name FROM users WHERE name = 'bob' OR password = 'SQLSECRET1'\"\n"
           "call $select->execute\n"
           "call $db->query \"UPDATE users SET user_pass = 'SQLSECRET2', name = 'ann' WHERE name = 'bob'\"\n"
           "$update = call $db->prepare \"UPDATE users SET password = ? WHERE name = ?\"\n"
           "call $update->bindValue 1 BINDSECRET3\n"
           "call $update->bindValue 2 ann\n"
           "call $update->execute\n";
}
const char* const kStatementSecrets[] = {"BINDSECRET1", "BINDSECRET2", "BINDSECRET3", "SQLSECRET1", "SQLSECRET2"};

// The statements of that script as the collector must decode them (method, SQL attachment).
const std::pair<const char*, std::string> kMaskedStatements[] = {
    {"PDOStatement::execute",
     "{\"number\": -1, \"statement\": {\"tag\": 1209, \"text\": \"INSERT INTO users VALUES (:name, :password, "
     ":user_pass)\"}, \"values\": [[\":name\", \"bob\"], [\":password\", \"***\"], [\":user_pass\", \"***\"]], "
     "\"kind\": 12, \"name\": \"SQLNode\"}"},
    {"PDOStatement::execute",
     "{\"number\": -1, \"statement\": {\"tag\": 1209, \"text\": \"SELECT name FROM users WHERE name = 'bob' OR "
     "password = '***'\"}, \"values\": [], \"kind\": 12, \"name\": \"SQLNode\"}"},
    {"PDO::query",
     "{\"number\": -1, \"statement\": {\"tag\": 1209, \"text\": \"UPDATE users SET user_pass = '***', name = 'ann' "
     "WHERE name = 'bob'\"}, \"values\": [], \"kind\": 12, \"name\": \"SQLNode\"}"},
    {"PDOStatement::execute",
     "{\"number\": -1, \"statement\": {\"tag\": 1209, \"text\": \"UPDATE users SET password = ? WHERE name = ?\"}, "
     "\"values\": [[\"1\", \"***\"], [\"2\", \"ann\"]], \"kind\": 12, \"name\": \"SQLNode\"}"},
};

// Whether every statement of secretStatementsScript arrived masked.
bool maskedStatementsArrived(const CollectorStandIn& standIn) {
    for (const auto& statement : kMaskedStatements) {
        bool found = false;
        for (const std::string& line : standIn.frames("event", "MethodExit")) {
            found = found || field(line, "decodedAttachments").find(statement.second) != std::string::npos;
        }
        if (!found) return false;
    }
    return true;
}

// Neither the collector nor a file of the tree holds a secret, plain or as hexadecimal digits; the
// application's files (skipped) aside.
void expectNowhere(const std::vector<std::string>& secrets, const CollectorStandIn& standIn,
                   const PhpInstallation& php, const std::vector<std::string>& skipped) {
    const std::string record = standIn.record();
    for (const std::string& secret : secrets) {
        EXPECT_EQ(std::string::npos, record.find(secret)) << secret << "\n" << record;
        EXPECT_EQ(std::string::npos, record.find(testsupport::toHex(secret))) << secret << "\n" << record;
        const std::vector<std::string> files = testsupport::filesHolding(php.file(""), secret, skipped);
        EXPECT_TRUE(files.empty()) << secret << " in " << (files.empty() ? "" : files.front());
    }
}

TEST_P(TracedRequests, PdoSecretsInStatementsAndBindsAreMaskedWithTheStatementsShapeKept) {
    runUntil(secretStatementsScript(php->file("users.db")), [&] { return maskedStatementsArrived(*standIn); });
    EXPECT_TRUE(maskedStatementsArrived(*standIn)) << standIn->record();
    for (const auto& statement : kMaskedStatements) {
        EXPECT_FALSE(entries(statement.first).empty()) << statement.first << "\n" << standIn->record();
    }
    expectNowhere({std::begin(kStatementSecrets), std::end(kStatementSecrets)}, *standIn, *php,
                  {"index.php", "users.db", "record.txt"});
}

// The same script served by the FastCGI pool behind httpd (mod_proxy_fcgi), asked with secrets in
// its query: the collector gets the query masked and the statements masked with their shape.
TEST_P(TracedRequests, BehindHttpdThePoolsRequestAndStatementsReachTheCollectorMasked) {
    SKIP_UNDER_SANITIZERS();
    awaitConfiguration();
    const std::string script = php->script("shop.php", secretStatementsScript(php->file("users.db")));
    testsupport::BackgroundChild pool(php->command({"--sapi", "fpm-fcgi", "--pool", "--workers", "1", "--port-file",
                                                    php->file("pool.port"), "--release-file", php->file("pool.release"),
                                                    "--max-seconds", "120"}),
                                      php->file("pool.release"));
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readWholeFile(php->file("pool.port")).empty(); }))
        << php->record();
    int poolPort = 0;
    std::istringstream(testsupport::readWholeFile(php->file("pool.port"))) >> poolPort;
    testsupport::PrivateHttpd httpd({"proxy", "proxy_fcgi"},
                                    "<Location \"/php/\">\nProxyPass \"fcgi://127.0.0.1:" + std::to_string(poolPort) +
                                        "/\"\nProxyFCGISetEnvIf \"true\" SCRIPT_FILENAME \"" + script +
                                        "\"\n</Location>\n");
    ASSERT_TRUE(httpd.start()) << httpd.errorLog();

    const std::string query = "user=bob&pass=WEBSECRET1&X-Api-Key=WEBSECRET2&author=ann";
    const std::string masked = "user=bob&pass=***&X-Api-Key=***&author=ann";
    const auto queryArrived = [&] {
        for (const std::string& entry : standIn->frames("event", "MethodEntry")) {
            if (entry.find("\"" + masked + "\"") != std::string::npos) return true;
        }
        return false;
    };
    std::string answer;
    for (int attempt = 0; attempt < 10 && !(queryArrived() && maskedStatementsArrived(*standIn)); ++attempt) {
        answer = testsupport::httpGet(httpd.port(), "/php/shop.php?" + query);
        standIn->waitFor(5, [&](const CollectorStandIn& s) { return queryArrived() && maskedStatementsArrived(s); });
    }
    EXPECT_NE(std::string::npos, answer.find("200 OK")) << answer << httpd.errorLog();
    EXPECT_TRUE(queryArrived()) << standIn->record();
    EXPECT_TRUE(maskedStatementsArrived(*standIn)) << standIn->record();
    EXPECT_EQ(std::string::npos, standIn->record().find("WEBSECRET")) << standIn->record();
    EXPECT_EQ(std::string::npos, standIn->record().find(testsupport::toHex("WEBSECRET"))) << standIn->record();
    expectNowhere({std::begin(kStatementSecrets), std::end(kStatementSecrets)}, *standIn, *php,
                  {"shop.php", "users.db", "record.txt"});
    EXPECT_EQ(pool.finish().exitStatus, 0) << pool.finish().output;
}

// The statement forms and names that users write around secrets: comparisons of every kind, a
// function of the column, concatenated, cast and sub-selected literals, row values, INSERT ...
// SELECT, REPLACE, an INSERT without a column list, values bound in an IN list and to a function
// of the column; the query's names with a blank or NUL before "=", camelCase and the words of
// signed links and tokens.
struct SecretForm {
    const char* script;  // one line of the PHP script
    const char* masked;  // the statement's SQL attachment as the collector decodes it, in part
};
const SecretForm kSecretForms[] = {
    {"call $db->query \"SELECT name FROM accounts WHERE password IS 'FORMIS'\"",
     "SELECT name FROM accounts WHERE password IS '***'\"}, \"values\": []"},
    {"call $db->query \"SELECT name FROM accounts WHERE password GLOB 'FORMGLOB'\"",
     "SELECT name FROM accounts WHERE password GLOB '***'\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE password IN ('a', 'FORMIN')\"",
     "SELECT name FROM accounts WHERE password IN ('***', '***')\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE password BETWEEN 'a' AND 'FORMBETWEEN'\"",
     "SELECT name FROM accounts WHERE password BETWEEN '***' AND '***'\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE (password) = 'FORMPAREN'\"",
     "SELECT name FROM accounts WHERE (password) = '***'\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE lower(password) = 'FORMLOWER'\"",
     "SELECT name FROM accounts WHERE lower(password) = '***'\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE password = 'a' || 'FORMCONCAT'\"",
     "SELECT name FROM accounts WHERE password = '***' || '***'\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE password = CAST('FORMCAST' AS TEXT)\"",
     "SELECT name FROM accounts WHERE password = CAST('***' AS TEXT)\"}"},
    {"call $db->query \"SELECT name FROM accounts WHERE password = (SELECT 'FORMSUB')\"",
     "SELECT name FROM accounts WHERE password = (SELECT '***')\"}"},
    {"call $db->query \"UPDATE accounts SET (name, password) = ('n', 'FORMROW')\"",
     "UPDATE accounts SET (name, password) = ('***', '***')\"}"},
    {"call $db->query \"INSERT INTO accounts (name, password) SELECT 'a', 'FORMINSSEL'\"",
     "INSERT INTO accounts (name, password) SELECT '***', '***'\"}"},
    {"call $db->query \"REPLACE INTO accounts (id, name, password) VALUES (5, 'a', 'FORMREPLACE')\"",
     "REPLACE INTO accounts (id, name, password) VALUES (***, '***', '***')\"}"},
    {"call $db->query \"INSERT INTO accounts VALUES (NULL, 'a', 'FORMNOLIST', 'n')\"",
     "INSERT INTO accounts VALUES (NULL, '***', '***', '***')\"}"},
    {"$in = call $db->prepare \"SELECT name FROM accounts WHERE password IN (?, ?)\"\n"
     "call $in->bindValue 1 FORMBINDIN1\ncall $in->bindValue 2 FORMBINDIN2\ncall $in->execute",
     "SELECT name FROM accounts WHERE password IN (?, ?)\"}, \"values\": [[\"1\", \"***\"], [\"2\", \"***\"]]"},
    {"$lower = call $db->prepare \"SELECT name FROM accounts WHERE lower(password) = ?\"\n"
     "call $lower->bindValue 1 FORMBINDLOWER\ncall $lower->execute",
     "SELECT name FROM accounts WHERE lower(password) = ?\"}, \"values\": [[\"1\", \"***\"]]"},
};
const char* const kSecretFormQuery =
    "password%20=WEBBLANK&pass%00=WEBNUL&passphrase=WEBPHRASE&passcode=WEBCODE&X-Amz-Signature=WEBAMZ"
    "&signature=WEBSIG&jwt=WEBJWT&otp=WEBOTP&bearer=WEBBEARER&authorization=WEBAUTHZ&sessionid=WEBSESSION"
    "&apiKey=WEBAPIKEY&clientSecret=WEBCLIENT&accessToken=WEBACCESS&userPass=WEBUSERPASS&author=ann&passage=p";
const char* const kSecretFormQueryMasked =
    "password%20=***&pass%00=***&passphrase=***&passcode=***&X-Amz-Signature=***"
    "&signature=***&jwt=***&otp=***&bearer=***&authorization=***&sessionid=***"
    "&apiKey=***&clientSecret=***&accessToken=***&userPass=***&author=ann&passage=p";
const char* const kSecretFormValues[] = {
    "FORMIS",      "FORMGLOB",    "FORMIN",     "FORMBETWEEN", "FORMPAREN",  "FORMLOWER",   "FORMCONCAT",
    "FORMCAST",    "FORMSUB",     "FORMROW",    "FORMINSSEL",  "FORMREPLACE", "FORMNOLIST", "FORMBINDIN1",
    "FORMBINDIN2", "FORMBINDLOWER", "WEBBLANK", "WEBNUL",      "WEBPHRASE",  "WEBCODE",     "WEBAMZ",
    "WEBSIG",      "WEBJWT",      "WEBOTP",     "WEBBEARER",   "WEBAUTHZ",   "WEBSESSION",  "WEBAPIKEY",
    "WEBCLIENT",   "WEBACCESS",   "WEBUSERPASS"};

// Every form above, served by the FastCGI pool behind httpd at the default level and with
// debugrequests: the collector gets each masked with its shape kept, "author" and "passage"
// plain, and no value is at the collector (plain or as hexadecimal digits) or in a log.
TEST_P(TracedRequests, BehindHttpdEverySecretFormIsMaskedAtTheCollectorAndInTheLogs) {
    SKIP_UNDER_SANITIZERS();
    awaitConfiguration();
    std::string script = "$db = new PDO \"sqlite:" + php->file("accounts.db") +
                         "\" shop\n"
                         "call $db->exec \"CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, name TEXT, "
                         "password TEXT, note TEXT)\"\n";
    for (const SecretForm& form : kSecretForms) script += std::string(form.script) + "\n";
    const std::string path = php->script("accounts.php", script);
    const auto formsArrived = [&](const std::string& tail) {
        bool query = false;
        for (const std::string& entry : standIn->frames("event", "MethodEntry")) {
            query = query || entry.find("\"" + std::string(kSecretFormQueryMasked) + tail + "\"") != std::string::npos;
        }
        if (!query) return false;
        for (const SecretForm& form : kSecretForms) {
            bool found = false;
            for (const std::string& line : standIn->frames("event", "MethodExit")) {
                found = found || field(line, "decodedAttachments").find(form.masked) != std::string::npos;
            }
            if (!found) return false;
        }
        return true;
    };
    for (const char* level : {"", DEBUG_REQUESTS}) {
        SCOPED_TRACE(*level == '\0' ? "default level" : level);
        php->writeIni(ini + level);
        const std::string release = php->file(std::string("pool.release") + (*level == '\0' ? "0" : "1"));
        const std::string portFile = php->file(std::string("pool.port") + (*level == '\0' ? "0" : "1"));
        testsupport::BackgroundChild pool(php->command({"--sapi", "fpm-fcgi", "--pool", "--workers", "1", "--port-file",
                                                        portFile, "--release-file", release, "--max-seconds", "120"}),
                                          release);
        ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readWholeFile(portFile).empty(); }))
            << php->record();
        int poolPort = 0;
        std::istringstream(testsupport::readWholeFile(portFile)) >> poolPort;
        testsupport::PrivateHttpd httpd({"proxy", "proxy_fcgi"},
                                        "<Location \"/php/\">\nProxyPass \"fcgi://127.0.0.1:" +
                                            std::to_string(poolPort) + "/\"\nProxyFCGISetEnvIf \"true\" SCRIPT_FILENAME \"" +
                                            path + "\"\n</Location>\n");
        ASSERT_TRUE(httpd.start()) << httpd.errorLog();
        const std::string tail = std::string("&level=") + (*level == '\0' ? "default" : "debug");
        std::string answer;
        for (int attempt = 0; attempt < 10 && !formsArrived(tail); ++attempt) {
            answer = testsupport::httpGet(httpd.port(), "/php/accounts.php?" + std::string(kSecretFormQuery) + tail);
            standIn->waitFor(5, [&](const CollectorStandIn&) { return formsArrived(tail); });
        }
        EXPECT_NE(std::string::npos, answer.find("200 OK")) << answer << httpd.errorLog();
        EXPECT_TRUE(formsArrived(tail)) << standIn->record();
        expectNowhere({std::begin(kSecretFormValues), std::end(kSecretFormValues)}, *standIn, *php,
                      {"accounts.php", "accounts.db", "record.txt"});
        EXPECT_EQ(pool.finish().exitStatus, 0) << pool.finish().output;
    }
    EXPECT_NE(std::string::npos, php->logs().find("accounts.php?" + std::string(kSecretFormQueryMasked)))
        << "the debug lines name the masked request\n"
        << php->logs();
}

// A PHPUnit-like suite: runTest finds the test method by reflection and invokes it on the test
// case with its data; testAdd passes, testRemove fails its assertion, and the skipped test's
// runTest never reaches invokeArgs. Every runTest is caught by the runner.
const char* const UNIT_SUITE =
    "function PHPUnit_Framework_TestCase::runTest\n"
    "$reflector = new ReflectionClass $this\n"
    "$method = call $reflector->getMethod $this->name\n"
    "call $method->invokeArgs $this $this->data\n"
    "end\n"
    "function CartTest::testAdd\n"
    "echo adding\n"
    "end\n"
    "function CartTest::testRemove\n"
    "throw Exception Failed asserting that 2 matches expected 3.\n"
    "end\n"
    "function SkippedTest::runTest\n"
    "echo skipped\n"
    "end\n"
    "class CartTest extends PHPUnit_Framework_TestCase\n"
    "class SkippedTest extends CartTest\n"
    "$add = new CartTest\n"
    "$add->name = testAdd\n"
    "$add->data = [2,3]\n"
    "try $add->runTest\n"
    "$remove = new CartTest\n"
    "$remove->name = testRemove\n"
    "$remove->data = []\n"
    "try $remove->runTest\n"
    "$later = new SkippedTest\n"
    "$later->name = testLater\n"
    "try $later->runTest\n"
    "echo suite done\n";

// A suite run by a script of another name runs as a request of its own: its root path, with the
// tests' nested paths beside it.
TEST_P(TracedRequests, APhpUnitRunMakesOneNestedPathAndOneCallNodePerTest) {
    const std::string output = runUntil(
        UNIT_SUITE,
        [&] {
            const std::vector<std::string> failed = entries("testRemove");
            return !failed.empty() && !events("MethodExit", "serialNo", field(failed.front(), "serialNo")).empty() &&
                   standIn->frames("event", "EndPath").size() >= 3;
        },
        1, {"-d", "qvphpagent.TAUUID=run-7"});
    EXPECT_NE(output.find("adding"), std::string::npos) << output;
    EXPECT_NE(output.find("caught Failed asserting that 2 matches expected 3."), std::string::npos) << output;
    EXPECT_NE(output.find("suite done"), std::string::npos) << output;
    const std::vector<std::string> roots = events("MethodEntry", "methodId", "2");
    ASSERT_EQ(roots.size(), 1u) << standIn->record();
    expectOneNodePerTest(field(roots.front(), "tagId"));
}

// "phpunit.phar" with unit-test runs configured: the request opens no path and enters no root
// call; only the tests' nested paths leave.
TEST_P(TracedRequests, PhpunitPharRunsTheTestsWithoutRootEvents) {
    runUntil("echo first\n", [&] { return !standIn->frames("event", "EndPath").empty(); });
    const size_t roots = events("MethodEntry", "methodId", "2").size();
    const size_t started = standIn->frames("event", "StartRootPath").size();
    const size_t ended = standIn->frames("event", "EndPath").size();
    const std::string phar = php->script("phpunit.phar", UNIT_SUITE);
    const testsupport::ChildResult result =
        php->run({"--sapi", "cgi-fcgi", "-d", "qvphpagent.TAUUID=run-7"},
                 {{"SCRIPT_FILENAME", phar}, {"REQUEST_URI", "/vendor/bin/phpunit.phar"}});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("suite done"), std::string::npos) << result.output;
    ASSERT_TRUE(standIn->waitFor(30,
                                 [&](const CollectorStandIn& s) {
                                     return s.frames("event", "EndPath").size() >= ended + 2 &&
                                            !entries("testRemove").empty();
                                 }))
        << standIn->record() << php->logs();
    EXPECT_EQ(events("MethodEntry", "methodId", "2").size(), roots) << standIn->record();
    EXPECT_EQ(standIn->frames("event", "StartRootPath").size(), started + 2) << standIn->record();
    expectOneNodePerTest("");
}

// An opcode cache keeps the included file's functions between the requests of a process (the
// agent's records of them by opcode array, forgotten for every file compiled in a request): every
// request reports the include and the traced function with its arguments, and none reads a record
// an earlier request freed.
TEST_P(TracedRequests, AnOpcodeCacheKeepsTheFunctionsBetweenRequests) {
    const std::string library = php->script("cart.php", "function checkout\necho checking out\nend\n");
    const std::string output =
        runUntil("include " + library + "\ncall checkout 5\n",
                 [&] { return entries("checkout").size() >= 3 && standIn->frames("event", "EndPath").size() >= 3; }, 3,
                 {"-d", "opcache.enable=1"});
    EXPECT_NE(output.find("checking out"), std::string::npos) << output;
    const std::vector<std::string> calls = entries("checkout");
    ASSERT_GE(calls.size(), 3u) << standIn->record() << php->logs();
    for (const std::string& call : calls) {
        EXPECT_EQ(field(call, "arguments"), "[{\"type\": 7, \"value\": 5}]") << call;
        EXPECT_EQ(exitsOf("MethodExit", call).size(), 1u) << call;
        size_t included = 0;
        for (const std::string& entry : events("MethodEntry", "tagId", field(call, "tagId"))) {
            if (field(entry, "methodId") == "4") ++included;
        }
        EXPECT_EQ(included, 1u) << standIn->record();
    }
}

// A named request (an "NA=" tag) gets the response tag through the SAPI's header replacement: the
// request's path id, the sub-agent's id and the server id; a tag of this server and no tag get none.
TEST_P(TracedRequests, ANamedRequestGetsTheResponseTagThroughTheSapi) {
    awaitConfiguration();
    const std::string script = php->script("named.php", "echo named\n");
    const std::string named = serve(script, {{"REQUEST_URI", "/named.php"}, {"HTTP_X_QUORVANEL", "x;NA=shop;y"}});
    std::smatch header;
    ASSERT_TRUE(std::regex_search(named, header, std::regex("\r\nX-quorVanel: PT=([0-9]+);PA=(-?[0-9]+);PS=" +
                                                            std::to_string(SERVER_ID) + "\r\n")))
        << named;
    EXPECT_NE(std::stoll(header[2].str()), 0) << named;
    const std::string path = header[1].str();
    // The header names the path the request opened.
    EXPECT_TRUE(standIn->waitFor(30, [&](const CollectorStandIn&) { return !events("EndPath", "tagId", path).empty(); }))
        << path << "\n" << standIn->record();
    EXPECT_EQ(events("StartRootPath", "tagId", path).size(), 1u) << standIn->record();
    for (const std::string& tag : {std::string(), "FW1;" + std::to_string(SERVER_ID) + ";7;11;3;5;13;2"}) {
        const std::string answer = serve(script, {{"REQUEST_URI", "/named.php"}, {"HTTP_X_QUORVANEL", tag}});
        EXPECT_NE(answer.find("named"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("X-quorVanel"), std::string::npos) << tag << "\n" << answer;
    }
}

// Under the Apache handler the incoming tag is the one httpd's record holds in its table, at the
// offset of the server's version (2.4 and 2.2), before HTTP_X_QUORVANEL, which serves only when
// the record's table has none; the tag decides how the path starts: a tag of this server links a
// root path (";true") or continues the tagged one, a foreign server's tag, an invalid previous
// path id and no tag start a root path of their own, a blocked path is not traced.
TEST_P(TracedRequests, UnderApacheThePathDecisionTakesTheTagOfTheRequestRecord) {
    awaitConfiguration();
    const std::string script = php->script("apache.php", "echo apache\n");
    const std::string own = "FW1;" + std::to_string(SERVER_ID) + ";7;";
    const std::string foreign = "FW1;99999;7;30;3;5;31;2";
    struct Row {
        const char* software;
        const char* uri;
        std::string recordTag;
        std::string serverTag;
        const char* start;        // null: not traced
        const char* previousTag;  // of a continued or linked path
    };
    const Row rows[] = {
        {"Apache/2.4.7 (Unix)", "/linked.php", own + "21;3;5;13;2;true", foreign, "StartLinkedRootPath", "21"},
        {"Apache/2.2.22 (Unix)", "/continued.php", own + "22;3;5;13;2", foreign, "StartPath", "22"},
        {"Apache/2.4.7 (Unix)", "/fallback.php", "", own + "23;3;5;13;2", "StartPath", "23"},
        {"Apache/2.4.7 (Unix)", "/cross.php", foreign, "", "StartRootPath", nullptr},
        {"Apache/2.4.7 (Unix)", "/invalid.php", own + "-1;3;5;13;2", "", "StartRootPath", nullptr},
        {"Apache/2.4.7 (Unix)", "/blocked.php", own + "25;3;5;13;6", "", nullptr, nullptr},
        {"Apache/2.4.7 (Unix)", "/untagged.php", "", "", "StartRootPath", nullptr},
    };
    // The root call's entry of the request for uri; empty when none.
    const auto rootEntry = [&](const std::string& uri) -> std::string {
        for (const std::string& entry : standIn->frames("event", "MethodEntry")) {
            if (entry.find("\"texts\": [\"" + uri + "\"") != std::string::npos) return entry;
        }
        return std::string();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.software) + " " + row.uri);
        std::vector<std::pair<std::string, std::string>> environment{{"REQUEST_URI", row.uri},
                                                                     {"SERVER_SOFTWARE", row.software}};
        if (!row.serverTag.empty()) environment.emplace_back("HTTP_X_QUORVANEL", row.serverTag);
        if (!row.recordTag.empty()) environment.emplace_back("APACHE_TABLE_X-quorVanel", row.recordTag);
        const std::string answer = serve(script, environment, "apache2handler");
        EXPECT_NE(answer.find("apache"), std::string::npos) << answer;
        if (row.start == nullptr) continue;
        ASSERT_TRUE(standIn->waitFor(30, [&](const CollectorStandIn&) { return !rootEntry(row.uri).empty(); }))
            << standIn->record() << php->logs();
        const std::vector<std::string> started = events(row.start, "tagId", field(rootEntry(row.uri), "tagId"));
        ASSERT_EQ(started.size(), 1u) << standIn->record();
        if (row.previousTag != nullptr) {
            EXPECT_EQ(field(started.front(), "prevTagId"), row.previousTag);
        }
    }
    // The blocked request sent nothing, though the one after it has arrived; the foreign tags of
    // $_SERVER were never read.
    EXPECT_TRUE(rootEntry("/blocked.php").empty()) << standIn->record();
    EXPECT_TRUE(events("StartPath", "prevTagId", "30").empty());
    EXPECT_TRUE(events("StartLinkedRootPath", "prevTagId", "30").empty());
    EXPECT_NE(php->logs().find("Invalid TraceTag PrevTagId: -1 ."), std::string::npos) << php->logs();
}

// What the server passes in $_SERVER becomes the root call's entry attachment (URI, query (none
// without '?'), client address, tag, method, server name) and the request's URL (https with a
// port and HTTPS). The script never names $_SERVER: the 5.6 engine creates it just in time, only
// because the agent asks for it.
TEST_P(TracedRequests, ServerVariablesFillTheRootEntryAndTheUrl) {
    awaitConfiguration();
    php->writeIni(ini + DEBUG_REQUESTS);
    const size_t askedBefore = php->recorded("auto global _SERVER").size();
    const std::string script = php->script("vars.php", "echo vars\n");
    struct Row {
        std::vector<std::pair<std::string, std::string>> server;
        const char* texts;
        const char* url;
    };
    const Row rows[] = {
        {{{"REQUEST_URI", "/a/b.php?x=1"},
          {"REMOTE_ADDR", "10.0.0.5"},
          {"REQUEST_METHOD", "POST"},
          {"SERVER_NAME", "shop.example"},
          {"SERVER_PORT", "443"},
          {"HTTPS", "on"}},
         "[\"/a/b.php\", \"x=1\", \"10.0.0.5\", \"\", null, \"POST\", \"shop.example\"]",
         "https://shop.example/a/b.php?x=1"},
        {{{"PATH_TRANSLATED", "/srv/www/run.php"}, {"SERVER_NAME", "shop.example"}, {"SERVER_PORT", "80"}},
         "[\"/srv/www/run.php\", null, \"\", \"\", null, \"\", \"shop.example\"]", "http://shop.example/srv/www/run.php"},
        {{{"REQUEST_URI", "/plain.php"}, {"HTTPS", "on"}},
         "[\"/plain.php\", null, \"\", \"\", null, \"\", \"\"]", "http:///plain.php"},
    };
    const auto rootEntry = [&](const std::string& texts) -> std::string {
        for (const std::string& entry : standIn->frames("event", "MethodEntry")) {
            if (entry.find("\"texts\": " + texts) != std::string::npos) return entry;
        }
        return std::string();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        serve(script, row.server);
        EXPECT_TRUE(standIn->waitFor(30, [&](const CollectorStandIn&) { return !rootEntry(row.texts).empty(); }))
            << standIn->record();
        // The root pseudo-method's entry, by its id 2.
        EXPECT_EQ(field(rootEntry(row.texts), "methodId"), "2");
        EXPECT_NE(php->logs().find(std::string("Request started for ") + row.url + "\n"), std::string::npos)
            << php->logs();
    }
    EXPECT_EQ(php->recorded("auto global _SERVER").size() - askedBefore,
              GetParam().version >= 54 ? std::size(rows) : 0u)
        << php->record();
}

// The request line is the debug flag's: at the default level a thousand requests leave the log as
// one does; with the flag the line's URL has its secrets masked.
TEST_P(TracedRequests, TheRequestLineIsWrittenOnlyWhenAskedAndWithoutSecrets) {
    awaitConfiguration();
    const std::string script = php->script("line.php", "echo line\n");
    const auto logGrowth = [&](int requests) {
        const size_t before = php->logs().size();
        const size_t paths = standIn->frames("event", "EndPath").size();
        const testsupport::ChildResult result = php->run(
            {"--script", script, "-d", "qvphpagent.useAgentForCmdLine=1", "--requests", std::to_string(requests)});
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        EXPECT_TRUE(standIn->waitFor(60, [&](const CollectorStandIn& s) {
            return s.frames("event", "EndPath").size() >= paths + static_cast<size_t>(requests);
        })) << "the requests were not traced";
        return php->logs().size() - before;
    };
    const size_t one = logGrowth(1);
    const size_t thousand = logGrowth(1000);
    // Less than two bytes for each further request: no line of its own.
    EXPECT_LT(thousand, one + 2 * 999) << php->logs();
    EXPECT_EQ(php->logs().find("Request started for"), std::string::npos) << php->logs();

    php->writeIni(ini + DEBUG_REQUESTS);
    const struct {
        const char* parameter;
        const char* secret;
    } rows[] = {{"password", "hunter2"}, {"pass", "s3cr3t-pass"}, {"api_key", "k-123"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.parameter);
        const std::string query = std::string("user=bob&") + row.parameter + "=" + row.secret + "&try=1";
        serve(script, {{"REQUEST_URI", "/secrets.php?" + query}, {"SERVER_NAME", "shop.example"}});
        const std::string masked = std::string("Request started for http://shop.example/secrets.php?user=bob&") +
                                   row.parameter + "=***&try=1\n";
        EXPECT_TRUE(testsupport::eventually([&] { return php->logs().find(masked) != std::string::npos; },
                                            std::chrono::seconds(30)))
            << php->logs();
        EXPECT_EQ(php->logs().find(row.secret), std::string::npos) << php->logs();
    }
}

// The traced functions and sensors are rebuilt once per thread: at each thread's first request
// and, after the configuration changed, at that thread's next request only.
TEST_P(TracedRequests, AConfigurationChangeRebuildsOncePerThread) {
    if (!GetParam().threadSafe) GTEST_SKIP() << "threads of the thread-safe engine";
    awaitConfiguration();
    php->writeIni(ini + DEBUG_REQUESTS);
    const std::string rebuilt = "Traced functions and sensors rebuilt for configuration revision";
    const std::string started = "Request started for";
    const auto before = logLinesByThread({rebuilt, started});
    // Per thread of the driver: its rebuilds, the requests it started after the last one, and
    // the requests it started since marked.
    struct Thread {
        std::vector<std::string> rebuilds;
        size_t requestsAfter = 0;
        size_t requestsSinceMark = 0;
    };
    std::map<std::string, size_t> marked;
    const auto threads = [&] {
        std::map<std::string, Thread> found;
        for (const auto& [id, lines] : logLinesByThread({rebuilt, started})) {
            if (before.count(id) != 0) continue;
            Thread& thread = found[id];
            size_t requests = 0;
            for (const std::string& line : lines) {
                if (line.find(rebuilt) != std::string::npos) {
                    thread.rebuilds.push_back(line.substr(line.find(rebuilt)));
                    thread.requestsAfter = 0;
                } else {
                    ++thread.requestsAfter;
                    ++requests;
                }
            }
            const auto mark = marked.find(id);
            thread.requestsSinceMark = requests - (mark != marked.end() ? std::min(mark->second, requests) : 0);
        }
        return found;
    };
    // From here on, requests of every thread check the configuration after what was published.
    const auto mark = [&] {
        for (const auto& [id, lines] : logLinesByThread({started})) marked[id] = lines.size();
    };
    constexpr size_t THREADS = 3;
    const size_t registrations = standIn->frames("event", "RegisterSubAgent").size();
    const std::string stop = php->file("stop");
    testsupport::BackgroundChild driver(
        php->command({"--script", php->script("loop.php", "echo loop\n"), "-d", "qvphpagent.useAgentForCmdLine=1",
                      "--threads", std::to_string(THREADS), "--requests", "1000000", "--until-file", stop}),
        stop);
    // Every thread is on one revision and has served requests since the mark that rebuilt
    // nothing (the second of three checked after the mark); none of them is on a revision of the
    // given set.
    const auto settledOn = [&](const std::set<std::string>& earlier) {
        const auto found = threads();
        std::set<std::string> current;
        size_t settled = 0;
        for (const auto& [id, thread] : found) {
            if (thread.rebuilds.empty()) continue;
            current.insert(thread.rebuilds.back());
            settled += thread.requestsAfter >= 3 && thread.requestsSinceMark >= 3 &&
                               earlier.count(thread.rebuilds.back()) == 0
                           ? 1
                           : 0;
        }
        return settled == THREADS && current.size() == 1;
    };
    // The master publishes the driver's registration as a revision of its own, at a time of its
    // load: the change comes after it, so that the change's revision is the last.
    ASSERT_TRUE(standIn->waitFor(
        60, [&](const CollectorStandIn& s) { return s.frames("event", "RegisterSubAgent").size() > registrations; }))
        << standIn->record();
    mark();
    ASSERT_TRUE(testsupport::eventually([&] { return settledOn({}); }, std::chrono::seconds(60))) << php->logs();
    std::set<std::string> beforeChange;
    for (const auto& [id, thread] : threads()) beforeChange.insert(thread.rebuilds.begin(), thread.rebuilds.end());
    ASSERT_TRUE(testsupport::writeWholeFile(changes.file("change"), ""));
    // Every thread rebuilt for the change and then served requests that rebuilt nothing.
    EXPECT_TRUE(testsupport::eventually([&] { return settledOn(beforeChange); }, std::chrono::seconds(60)))
        << standIn->record();
    EXPECT_EQ(driver.finish().exitStatus, 0) << driver.finish().output;
    const auto found = threads();
    EXPECT_EQ(found.size(), THREADS);
    // Each thread rebuilds once for each revision it sees, never twice for one, and ends on the
    // change's.
    std::set<std::string> last;
    std::string seen;
    for (const auto& [id, thread] : found) {
        ASSERT_GE(thread.rebuilds.size(), 2u) << id;
        const std::set<std::string> distinct(thread.rebuilds.begin(), thread.rebuilds.end());
        EXPECT_EQ(distinct.size(), thread.rebuilds.size()) << id;
        last.insert(thread.rebuilds.back());
        seen += id + ":";
        for (const std::string& rebuild : thread.rebuilds) seen += " " + rebuild.substr(rebuilt.size());
        seen += "\n";
    }
    EXPECT_EQ(last.size(), 1u) << seen;
}

INSTANTIATE_TEST_SUITE_P(Forms, TracedRequests, ::testing::Values(Form{56, false}, Form{53, true}), formName);

// The same, with the autosensor sampling 200 stack traces a second.
class SampledRequests : public TracedRequests {
protected:
    config::PhpConfig initialConfiguration() const override {
        config::PhpConfig php = tracedConfiguration();
        setNumber(php, "autosensorRate", 200);
        return php;
    }
    // The master's id of a method the autosensor named (function, file); empty when none.
    std::string sampledMethod(const std::string& function, const std::string& file) const {
        const auto text = [](const std::string& t) { return "{\"tag\": 1209, \"text\": \"" + t + "\"}"; };
        for (const std::string& line : events("MethodId", "methodName", text(function))) {
            if (field(line, "className") == text(file)) return field(line, "methodId");
        }
        return std::string();
    }
};

// A request's user functions are on its sampled stack while they run: the sample of a request
// that waits in pause, called by the traced checkout, names the root, the script, checkout (traced,
// negated) and pause, and nothing of risky, which an exception left. The exit that ends each
// request unwinds the frames; the next request of the process is sampled on a stack of its own.
TEST_P(SampledRequests, TheStackTraceEventsNameTheUserFunctionsOnTheStack) {
    awaitConfiguration();
    const std::string go = php->file("go");
    const std::string index = php->script(
        "index.php",
        "function risky\nthrow RuntimeException card declined\nend\nfunction pause\nwait " + go +
            "\nend\nfunction checkout\ntry risky\ncall pause\nexit\nend\ncall checkout 7\necho unreachable\n");
    // Should the test stop early, the release lets the waiting request go on.
    testsupport::BackgroundChild driver(php->command({"--script", index, "-d", "qvphpagent.useAgentForCmdLine=1",
                                                      "--requests", "2", "--max-seconds", "60"}),
                                        go);
    std::vector<std::string> paths;
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        std::string sample;
        // The request's events leave at its end; its samples while it runs.
        ASSERT_TRUE(standIn->waitFor(60, [&](const CollectorStandIn& s) {
            const std::string pause = sampledMethod("pause", index);
            if (pause.empty()) return false;
            for (const std::string& line : s.frames("event", "Sampling")) {
                const std::string path = field(line, "threadId");
                if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
                if (field(line, "methodIndices").find(", " + pause + "]") != std::string::npos) {
                    sample = line;
                    paths.push_back(path);
                    return true;
                }
            }
            return false;
        })) << standIn->record() << php->logs();
        const std::string root = sampledMethod("PHP Execution", "-");
        const std::string script = sampledMethod("index.php", "-");
        const std::string checkout = sampledMethod("checkout", index);
        ASSERT_FALSE(root.empty() || script.empty() || checkout.empty()) << standIn->record();
        EXPECT_EQ(field(sample, "methodIndices"),
                  "[-" + root + ", " + script + ", -" + checkout + ", " + sampledMethod("pause", index) + "]")
            << sample;
        ASSERT_TRUE(testsupport::writeWholeFile(go, ""));
    }
    const testsupport::ChildResult& result = driver.finish();
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("caught card declined"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("unreachable"), std::string::npos) << result.output;
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths.front(), paths.back());
    // Each sample's path is its request's, the one of its checkout call.
    for (const std::string& path : paths) {
        EXPECT_TRUE(standIn->waitFor(30, [&](const CollectorStandIn&) { return !events("EndPath", "tagId", path).empty(); }))
            << path << "\n" << standIn->record();
        size_t calls = 0;
        for (const std::string& call : entries("checkout")) calls += field(call, "tagId") == path ? 1 : 0;
        EXPECT_EQ(calls, 1u) << path << "\n" << standIn->record();
    }
}

// A test of a PHPUnit-like run samples on its nested path's stack: the root, then what the test
// called, none of the suite's frames outside it.
TEST_P(SampledRequests, ATestIsSampledOnTheStackOfItsNestedPath) {
    awaitConfiguration();
    const std::string go = php->file("go");
    const std::string index = php->script("index.php", "function PHPUnit_Framework_TestCase::runTest\n"
                                                       "$reflector = new ReflectionClass $this\n"
                                                       "$method = call $reflector->getMethod $this->name\n"
                                                       "call $method->invokeArgs $this $this->data\n"
                                                       "end\n"
                                                       "function pause\nwait " + go + "\nend\n"
                                                       "function CartTest::testAdd\ncall pause\nend\n"
                                                       "class CartTest extends PHPUnit_Framework_TestCase\n"
                                                       "$add = new CartTest\n"
                                                       "$add->name = testAdd\n"
                                                       "$add->data = [2,3]\n"
                                                       "try $add->runTest\n"
                                                       "echo suite done\n");
    testsupport::BackgroundChild driver(
        php->command({"--script", index, "-d", "qvphpagent.useAgentForCmdLine=1", "--max-seconds", "60"}), go);
    std::string sample;
    ASSERT_TRUE(standIn->waitFor(60, [&](const CollectorStandIn& s) {
        const std::string pause = sampledMethod("pause", index);
        for (const std::string& line : s.frames("event", "Sampling")) {
            if (!pause.empty() && field(line, "methodIndices").find(", " + pause + "]") != std::string::npos) {
                sample = line;
                return true;
            }
        }
        return false;
    })) << standIn->record() << php->logs();
    ASSERT_TRUE(testsupport::writeWholeFile(go, ""));
    const testsupport::ChildResult& result = driver.finish();
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("suite done"), std::string::npos) << result.output;
    const std::string root = sampledMethod("PHP Execution", "-");
    const std::string test = sampledMethod("CartTest::testAdd", index);
    ASSERT_FALSE(root.empty() || test.empty()) << standIn->record();
    EXPECT_EQ(field(sample, "methodIndices"), "[-" + root + ", " + test + ", " + sampledMethod("pause", index) + "]")
        << sample;
    ASSERT_TRUE(standIn->waitFor(30, [&](const CollectorStandIn&) { return !entries("testAdd").empty(); }))
        << standIn->record();
    EXPECT_EQ(field(sample, "threadId"), field(entries("testAdd").front(), "tagId")) << standIn->record();
}

INSTANTIATE_TEST_SUITE_P(Forms, SampledRequests, ::testing::Values(Form{56, false}, Form{53, true}), formName);

}  // namespace
