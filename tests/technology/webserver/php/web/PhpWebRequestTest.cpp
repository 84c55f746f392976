// ctest-labels: threads
// Outgoing web requests of whole traced requests of the tests' engine: the driver's curl and
// stream functions send real HTTP to a loopback server (tools/httpecho), which records the header
// lines in their order; the real master (run as qvwsagent) forwards the agent's events to the
// collector stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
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
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/config/PhpConfig.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::php::PhpInstallation;
namespace config = technology::php::config;

constexpr int COMMAND_INITIAL_SETUP_COMPLETED = 51;
constexpr int COMMAND_PHP_CONFIG = 108;
constexpr int COMMAND_SERVER_ID = 63;
constexpr int32_t SERVER_ID = 4711;
constexpr const char* TAG_HEADER = "X-quorVanel";

std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

void setFlag(config::PhpConfig& php, const char* name) {
    for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
        if (std::string(technology::php::SETTINGS[i].name) == name) (php.*technology::php::SETTINGS[i].flagMember).set(true);
    }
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

// PHP capture and the web-request sensors on.
config::PhpConfig webConfiguration() {
    config::PhpConfig php;
    setFlag(php, "phpCapture");
    setFlag(php, "webRequestSensors");
    return php;
}

// PHP capture and the logging sensor on, logger type 0 with the priorities 3 and 6, captured
// texts cut at 10 characters.
config::PhpConfig loggingConfiguration() {
    config::PhpConfig php;
    setFlag(php, "phpCapture");
    setFlag(php, "loggingSensor");
    for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
        if (std::string(technology::php::SETTINGS[i].name) == "maxCapturedLength") {
            (php.*technology::php::SETTINGS[i].numberMember).set(10);
        }
    }
    config::PhpLogger logger;
    logger.id = 0;
    logger.values.add(3);
    logger.values.add(6);
    util::ArrayList<config::PhpLogger> loggers;
    loggers.add(logger);
    php.loggers.set(loggers);
    return php;
}

// One request the loopback server got: its path and header lines in order.
struct Received {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::string();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : headers) out.push_back(entry.first);
        return out;
    }
};

// The JSON lines of the server's record: {"method": .., "path": "..", "headers": [["k", "v"], ..]}
// (the server writes no quotes or backslashes inside the texts these tests send).
std::vector<Received> parseRecord(const std::string& text) {
    std::vector<Received> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Received received;
        const size_t path = line.find("\"path\": \"");
        if (path == std::string::npos) continue;
        const size_t pathStart = path + 9;
        received.path = line.substr(pathStart, line.find('"', pathStart) - pathStart);
        size_t at = line.find("\"headers\": [");
        while (at != std::string::npos) {
            const size_t open = line.find("[\"", at);
            if (open == std::string::npos) break;
            const size_t keyEnd = line.find('"', open + 2);
            const size_t valueStart = line.find('"', keyEnd + 1) + 1;
            const size_t valueEnd = line.find('"', valueStart);
            received.headers.emplace_back(line.substr(open + 2, keyEnd - open - 2),
                                          line.substr(valueStart, valueEnd - valueStart));
            at = valueEnd;
        }
        out.push_back(received);
    }
    return out;
}

// Field 5 of a tag text FW1;server;agent;path;sequence;...: the sequence number.
int sequenceOf(const std::string& tag) {
    int fields[8] = {};
    if (std::sscanf(tag.c_str(), "FW%d;%d;%d;%d;%d;%d;%d;%d", &fields[0], &fields[1], &fields[2], &fields[3],
                    &fields[4], &fields[5], &fields[6], &fields[7]) != 8) {
        return -1;
    }
    return fields[4];
}

struct Form {
    int version;
    bool threadSafe;
};
std::string formName(const ::testing::TestParamInfo<Form>& info) {
    return std::to_string(info.param.version) + (info.param.threadSafe ? "_ts" : "");
}

class WebRequests : public ::testing::TestWithParam<Form> {
protected:
    virtual config::PhpConfig configuration() const { return webConfiguration(); }

    void SetUp() override {
        const std::string commands = "[{\"command\": 1, \"value\": 1}, {\"command\": " +
                                     std::to_string(COMMAND_SERVER_ID) + ", \"value\": " + std::to_string(SERVER_ID) +
                                     ", \"replyStatus\": false}, {\"command\": " +
                                     std::to_string(COMMAND_INITIAL_SETUP_COMPLETED) + "}, {\"command\": " +
                                     std::to_string(COMMAND_PHP_CONFIG) + ", \"payload\": \"" +
                                     hexOf(configuration()) + "\"}]";
        standIn = std::make_unique<CollectorStandIn>("{\"channels\": {\"Controller\": [{\"commands\": " + commands +
                                                     "}]}}");
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        php = std::make_unique<PhpInstallation>(GetParam().version, GetParam().threadSafe, 0);
        server = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec python3 '" + std::string(QV_SOURCE_DIR) + "/tools/httpecho/echo_server.py' '" +
                                         php->file("http.port") + "' '" + php->file("http.record") + "' '" +
                                         php->file("http.release") + "'"},
            php->file("http.release"));
        const std::string program = php->file("agent/lib64/qvwsagent");
        ASSERT_TRUE(testsupport::writeWholeFile(program, testsupport::readWholeFile(QV_LAUNCHER_PROGRAM)));
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
        ASSERT_TRUE(testsupport::writeWholeFile(php->file("agent/lib64/libqvwsagent.so"),
                                                testsupport::readWholeFile(QV_WS_AGENT_LIBRARY)));
        php->writeIni("name=wsmaster\nserver=127.0.0.1:" + std::to_string(standIn->port()) +
                      "\nnobootstrap=true\nport=" + std::to_string(testsupport::freeLoopbackUdpPort()) +
                      "\nstorage=" + php->file("masterstorage") + "\nlogfilepath=" + php->file("log") +
                      "\nloglevel=info\n");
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
        ASSERT_TRUE(testsupport::eventually(
            [&] { return !testsupport::readWholeFile(php->file("http.port")).empty(); }, std::chrono::seconds(30)));
        base = "http://127.0.0.1:" + testsupport::readWholeFile(php->file("http.port"));
        // Until the master published the configuration the requests go untraced.
        ASSERT_TRUE(runUntil({"echo first\n"}, [&] { return !standIn->frames("event", "EndPath").empty(); }))
            << standIn->record() << php->logs();
    }
    void TearDown() override {
        master.reset();
        server.reset();
        php.reset();
        standIn.reset();
    }

    // Runs the scripts, one request each, in one process until the stand-in has what ready asks
    // for; false when it never had.
    bool runUntil(const std::vector<std::string>& scripts, const std::function<bool()>& ready) {
        std::vector<std::string> arguments;
        for (size_t i = 0; i < scripts.size(); ++i) {
            arguments.push_back("--script");
            arguments.push_back(php->script("index" + std::to_string(i) + ".php", scripts[i]));
        }
        arguments.push_back("-d");
        arguments.push_back("qvphpagent.useAgentForCmdLine=1");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const testsupport::ChildResult result = php->run(arguments);
            EXPECT_EQ(result.exitStatus, 0) << result.output;
            output = result.output;
            if (standIn->waitFor(10, [&](const CollectorStandIn&) { return ready(); })) return true;
        }
        return false;
    }

    std::vector<Received> received() const {
        return parseRecord(testsupport::readWholeFile(php->file("http.record")));
    }
    // The requests of the path (its own, in the order they came).
    std::vector<Received> receivedOn(const std::string& path) const {
        std::vector<Received> out;
        for (const Received& r : received()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> events(const std::string& name, const char* key, const std::string& value) const {
        std::vector<std::string> found;
        for (const std::string& line : standIn->frames("event", name)) {
            if (field(line, key) == value) found.push_back(line);
        }
        return found;
    }
    std::string methodId(const std::string& name) const {
        for (const std::string& line : standIn->frames("request")) {
            if (field(line, "method") == "\"" + name + "\"") return field(line, "id");
        }
        return std::string();
    }
    std::vector<std::string> entries(const std::string& name) const {
        const std::string id = methodId(name);
        return id.empty() ? std::vector<std::string>() : events("MethodEntry", "methodId", id);
    }
    // The attachments of the exit of the call (empty when it has none).
    std::string exitAttachments(const std::string& entry) const {
        const std::vector<std::string> exits = events("MethodExit", "serialNo", field(entry, "serialNo"));
        return exits.empty() ? std::string() : field(exits.front(), "decodedAttachments");
    }

    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<PhpInstallation> php;
    std::unique_ptr<testsupport::BackgroundChild> server;
    std::unique_ptr<testsupport::BackgroundChild> master;
    std::string base;
    std::string output;
};

std::string clientRequest(const std::string& url, const std::string& query, const std::string& method, int status) {
    return "[{\"texts\": [\"" + url + "\", \"" + query + "\", \"" + method + "\"], \"number\": " +
           std::to_string(status) + ", \"kind\": 28, \"name\": \"ClientWebRequest\"}]";
}

// The hop counts of the path's insert links of that kind, in order: what the tags name.
std::vector<int> linkHops(const CollectorStandIn& standIn, const char* kind, const std::string& path) {
    std::vector<int> hops;
    for (const std::string& line : standIn.frames("event", kind)) {
        if (field(line, "tagId") == path) hops.push_back(std::stoi(field(line, "entryTagHopCount")));
    }
    return hops;
}

// curl_exec: the script's two header lines, then the tag line; the call's exit carries the
// request's URL, query, method and status, after an insert link. The handle's lines are
// forgotten after the call: the handle's second transfer and another handle send only the tag.
TEST_P(WebRequests, CurlSendsTheScriptsHeadersThenTheTagAndForgetsThem) {
    const std::string script = "$h = call curl_init " + base + "/easy?y=1\n"
                               "call curl_setopt $h 10023 \"[X-First: 1|X-Second: 2]\"\n"
                               "call curl_exec $h\n"
                               "call curl_setopt $h 10002 " + base + "/again\n"
                               "call curl_exec $h\n"
                               "call curl_close $h\n"
                               "$o = call curl_init " + base + "/other\n"
                               "call curl_exec $o\n";
    ASSERT_TRUE(runUntil({script}, [&] { return entries("curl_exec").size() >= 3 && !receivedOn("/other").empty(); }))
        << standIn->record() << php->logs();
    EXPECT_NE(output.find("curl_exec returned \"ok /easy?y=1\""), std::string::npos) << output;
    const std::vector<Received> easy = receivedOn("/easy?y=1");
    ASSERT_FALSE(easy.empty());
    EXPECT_EQ(easy.back().names(), (std::vector<std::string>{"Host", "X-First", "X-Second", TAG_HEADER}));
    for (const char* path : {"/again", "/other"}) {
        const std::vector<Received> later = receivedOn(path);
        ASSERT_FALSE(later.empty()) << path;
        EXPECT_EQ(later.back().names(), (std::vector<std::string>{"Host", TAG_HEADER})) << path;
    }
    const std::vector<std::string> calls = entries("curl_exec");
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(exitAttachments(calls[0]), clientRequest(base + "/easy", "y=1", "GET", 200));
    // Each tag names this agent's server and the insert link that follows its call.
    const std::string tag = easy.back().header(TAG_HEADER);
    EXPECT_EQ(tag.rfind("FW1;" + std::to_string(SERVER_ID) + ";", 0), 0u) << tag;
    const std::vector<int> sent = {sequenceOf(tag), sequenceOf(receivedOn("/again").back().header(TAG_HEADER)),
                                   sequenceOf(receivedOn("/other").back().header(TAG_HEADER))};
    EXPECT_EQ(linkHops(*standIn, "InsertLink", field(calls[0], "tagId")), sent) << standIn->record();
}

// curl multi with three handles: the first curl_multi_exec is the batch's node, its handles'
// tags are 3, 6 and 9 events on, and each handle gets a "PHP Web Request" pseudo call with its
// effective URL, an asynchronous insert link and the status -2.
TEST_P(WebRequests, CurlMultiTagsThreeHandlesWithOffsetsThreeSixNine) {
    std::string script = "$m = call curl_multi_init\n";
    for (const char* name : {"a", "b", "c"}) {
        script += std::string("$") + name + " = call curl_init " + base + "/multi/" + name + "\n" +
                  "call curl_multi_add_handle $m $" + name + "\n";
    }
    script += "call curl_multi_exec $m 1\ncall curl_multi_exec $m 0\ncall curl_multi_close $m\n";
    ASSERT_TRUE(runUntil({script}, [&] { return entries("PHP Web Request").size() >= 3; }))
        << standIn->record() << php->logs();
    const std::vector<std::string> batch = entries("curl_multi_exec");
    ASSERT_EQ(batch.size(), 1u) << standIn->record();
    // Counted from the batch's own entry as event 1.
    const int before = std::stoi(field(batch.front(), "tagHopCount")) - 1;
    std::vector<int> sent;
    const std::vector<std::string> pseudo = entries("PHP Web Request");
    ASSERT_EQ(pseudo.size(), 3u) << standIn->record();
    const char* names[] = {"a", "b", "c"};
    for (int k = 0; k < 3; ++k) {
        const std::string url = base + "/multi/" + names[k];
        const std::vector<Received> got = receivedOn("/multi/" + std::string(names[k]));
        ASSERT_EQ(got.size(), 1u) << url;
        sent.push_back(sequenceOf(got.front().header(TAG_HEADER)));
        EXPECT_EQ(sent.back(), before + 3 * (k + 1)) << got.front().header(TAG_HEADER);
        EXPECT_EQ(field(pseudo[k], "arguments"), "[{\"type\": 17, \"tag\": 1209, \"text\": \"" + url + "\"}]");
        EXPECT_EQ(exitAttachments(pseudo[k]), clientRequest(url, "", "", -2));
    }
    EXPECT_EQ(linkHops(*standIn, "InsertAsyncLink", field(batch.front(), "tagId")), sent) << standIn->record();
}

// file_get_contents of http URLs: with the script's context the tag line follows the script's
// own header line and is taken out again after the call; without a context the default one
// carries it. The status comes from $http_response_header; a local file makes no node.
TEST_P(WebRequests, FileGetContentsPutsTheTagIntoTheStreamContext) {
    const std::string local = php->script("local.txt", "local text");
    const std::string script = "$c = call stream_context_create\n"
                               "call stream_context_set_option $c http header \"X-Mine: 1\\r\\n\"\n"
                               "call file_get_contents " + base + "/stream?q=2 false $c\n"
                               "$after = call stream_context_get_options $c\n"
                               "call file_get_contents " + base + "/status/404\n"
                               "call file_get_contents " + local + "\n"
                               "$h = call curl_init\n"
                               "call file_get_contents " + base + "/wrong false $h\n"
                               "echo after\n";
    ASSERT_TRUE(runUntil({script}, [&] { return entries("file_get_contents").size() >= 2; }))
        << standIn->record() << php->logs();
    const std::vector<Received> withContext = receivedOn("/stream?q=2");
    ASSERT_EQ(withContext.size(), 1u);
    EXPECT_EQ(withContext.front().names(), (std::vector<std::string>{"Host", "X-Mine", TAG_HEADER}));
    const std::vector<Received> byDefault = receivedOn("/status/404");
    ASSERT_EQ(byDefault.size(), 1u);
    EXPECT_EQ(byDefault.front().names(), (std::vector<std::string>{"Host", TAG_HEADER}));
    const std::vector<std::string> calls = entries("file_get_contents");
    ASSERT_EQ(calls.size(), 3u) << "a local file makes no node\n" << standIn->record();
    EXPECT_EQ(exitAttachments(calls[0]), clientRequest(base + "/stream?q=2", "q=2", "GET", 200));
    EXPECT_EQ(exitAttachments(calls[1]), clientRequest(base + "/status/404", "", "GET", 404));
    EXPECT_NE(output.find("file_get_contents returned \"local text\""), std::string::npos) << output;
    // A context argument that is none: the agent's own call fails, is logged and leaves the
    // script's call to go out untagged, and the script runs on.
    EXPECT_NE(output.find("file_get_contents returned \"ok /wrong\"\nafter"), std::string::npos) << output;
    const std::vector<Received> wrong = receivedOn("/wrong");
    ASSERT_FALSE(wrong.empty());
    EXPECT_EQ(wrong.back().names(), (std::vector<std::string>{"Host"}));
    EXPECT_EQ(exitAttachments(calls[2]), "") << calls[2];
    EXPECT_NE(php->logs().find("Function 'stream_context_get_options' call in PHP agent failed"), std::string::npos);
}

// A SoapClient call with trace off: the agent turns trace on for the call (the client sees it
// on), the tag goes out in the client's stream context, the call's exit carries the web-service
// attachment and the request's attachment with the call's own status, and trace is off again.
TEST_P(WebRequests, SoapCallsCarryTheTagWithTraceOnForTheCall) {
    const std::string script = "$c = new SoapClient " + base + "/soap\n"
                               "call $c->__soapCall getQuote\n"
                               "call $c->__getLastRequestHeaders\n";
    ASSERT_TRUE(runUntil({script}, [&] { return !entries("SoapClient::__soapCall").empty(); }))
        << standIn->record() << php->logs();
    EXPECT_NE(output.find("SoapClient trace on\nSoapClient::__soapCall returned \"ok /soap\""), std::string::npos)
        << output;
    EXPECT_NE(output.find("SoapClient::__getLastRequestHeaders returned null"), std::string::npos) << output;
    const std::vector<Received> got = receivedOn("/soap");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().names(), (std::vector<std::string>{"Host", TAG_HEADER, "Content-Length"}));
    const std::vector<std::string> calls = entries("SoapClient::__soapCall");
    const std::vector<std::string> exits = events("MethodExit", "serialNo", field(calls.back(), "serialNo"));
    ASSERT_EQ(exits.size(), 1u) << standIn->record();
    EXPECT_EQ(field(exits.front(), "attachmentKinds"), "[5, 28]") << exits.front();
    // The web-service attachment (not decoded by the stand-in): location, function and the tag sent.
    const std::string hex = field(exits.front(), "attachments");
    const auto hexOfText = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            char byte[3];
            std::snprintf(byte, sizeof byte, "%02x", c);
            out += byte;
        }
        return out;
    };
    for (const std::string& text : {base + "/soap", std::string("getQuote"), got.back().header(TAG_HEADER)}) {
        EXPECT_NE(hex.find(hexOfText(text)), std::string::npos) << text << "\n" << hex;
    }
    EXPECT_EQ(linkHops(*standIn, "InsertLink", field(calls.back(), "tagId")).back(),
              sequenceOf(got.back().header(TAG_HEADER)));
}

// Header lines set and never sent are forgotten at the request's end and on curl_reset: the next
// request's handle of the same resource number and the reset handle send only their tags.
TEST_P(WebRequests, NoHeaderOfOneRequestReachesTheNext) {
    const std::string first = "$w = call curl_init " + base + "/traced\ncall curl_exec $w\n"
                              "$h = call curl_init " + base + "/never\ncall curl_setopt $h 10023 \"[X-Leak: 1]\"\n";
    const std::string second = "$d = call curl_init\n$h = call curl_init " + base + "/second\ncall curl_exec $h\n"
                               "$r = call curl_init\ncall curl_setopt $r 10023 \"[X-Reset: 1]\"\ncall curl_reset $r\n"
                               "call curl_setopt $r 10002 " + base + "/reset\ncall curl_exec $r\n";
    // The first request was traced when its own call carried a tag.
    ASSERT_TRUE(runUntil({first, second}, [&] {
        const std::vector<Received> traced = receivedOn("/traced");
        return !traced.empty() && !traced.back().header(TAG_HEADER).empty() && receivedOn("/reset").size() == traced.size();
    })) << standIn->record() << php->logs();
    for (const char* path : {"/second", "/reset"}) {
        const std::vector<Received> got = receivedOn(path);
        ASSERT_FALSE(got.empty()) << path;
        EXPECT_EQ(got.back().names(), (std::vector<std::string>{"Host", TAG_HEADER})) << path;
    }
    EXPECT_TRUE(receivedOn("/never").empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, WebRequests, ::testing::Values(Form{56, false}, Form{53, true}), formName);

class LogCalls : public WebRequests {
protected:
    config::PhpConfig configuration() const override { return loggingConfiguration(); }
};

// Zend_Log::log (message first) and Zend\Log\Logger::log (priority first), user methods of the
// frameworks' files, become log events when their priority is listed, with the message cut at the
// configured 10 characters; the log calls are no nodes, and a Logger class of another file is not
// hooked.
TEST_P(LogCalls, ZendLogCallsBecomeLogEventsOfListedPriorities) {
    const std::string zend1 = php->script("Zend\\Log.php", "function Zend_Log::log\necho logged\nend\n");
    const std::string zend2 =
        php->script("Zend\\Log\\Logger.php", "function Zend\\Log\\Logger::log\necho logged\nend\n");
    const std::string other = php->script("Other.php", "function Logger::log\necho logged\nend\n");
    const std::string script = "include " + zend1 + "\ninclude " + zend2 + "\ninclude " + other +
                               "\ncall Zend_Log::log abcdefghijklmnopqrstuvwxy 3\n"
                               "call Zend_Log::log unlisted 5\n"
                               "call Zend\\Log\\Logger::log 6 tiny\n"
                               "call Logger::log elsewhere 3\n";
    ASSERT_TRUE(runUntil({script}, [&] { return standIn->frames("event", "Log").size() >= 2; }))
        << standIn->record() << php->logs();
    const std::vector<std::string> logs = standIn->frames("event", "Log");
    for (const std::string& log : logs) {
        EXPECT_EQ(log.find("unlisted"), std::string::npos) << log;
        EXPECT_EQ(log.find("elsewhere"), std::string::npos) << log;
    }
    // Each log event leaves in a block of its own: their order at the stand-in is not fixed.
    std::map<std::string, std::string> byLogger;
    for (const std::string& log : logs) byLogger[field(log, "loggerName")] = log;
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"Zend_Log", "abcdefghij", "3"}, {"Logger", "tiny", "6"}};
    for (const auto& [logger, message, level] : expected) {
        const std::string& log = byLogger["{\"tag\": 1209, \"text\": \"" + logger + "\"}"];
        ASSERT_FALSE(log.empty()) << logger << "\n" << standIn->record();
        EXPECT_EQ(field(log, "message"), "{\"tag\": 1209, \"text\": \"" + message + "\"}") << log;
        EXPECT_EQ(field(log, "level"), level) << log;
    }
    EXPECT_NE(output.find("logged"), std::string::npos) << output;
    EXPECT_TRUE(entries("log").empty()) << standIn->record();
}

INSTANTIATE_TEST_SUITE_P(Forms, LogCalls, ::testing::Values(Form{56, false}, Form{53, true}), formName);

}  // namespace
