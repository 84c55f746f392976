// ctest-labels: threads
// Requests end to end through the IIS module: curl, the tests' IIS worker (its HTTP front, the
// module's notifications, an application that echoes what it read and runs a child request for
// "/parent" paths), the report datagrams the module's sub-agent sends, and the master that turns
// them into the collector's path events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/wsmaster/MasterScene.h"
#include "support/BackgroundChild.h"
#include "support/BuildPaths.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/ReportReceiver.h"
#include "support/ScratchDirectory.h"
#include "technology/webserver/iis/IIS7ModuleFactory.h"

namespace {

using Response = testsupport::HttpAnswer;

constexpr const char* HEAP_SIZE = "4194304";
constexpr const char* SUB_AGENT_ID = "4660";
constexpr const char* SERVER_ID = "77";
constexpr int CHILD_SECONDS = 90;

std::smatch search(const std::string& text, const std::string& pattern) {
    std::smatch match;
    std::regex_search(text, match, std::regex(pattern));
    return match;
}

int64_t numberAfter(const std::string& record, const std::string& key) {
    const std::smatch match = search(record, "(^|\n)" + key + " (-?[0-9]+)\n");
    return match.empty() ? -1 : std::stoll(match[2].str());
}

class IisFrontTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (driver_) {
            const testsupport::ChildResult& result = driver_->finish();
            EXPECT_EQ(0, result.exitStatus) << result.output;
        }
    }

    std::string file(const std::string& name) const { return scratch_.file(name); }
    static uint64_t slaveId() { return technology::iis::iisSubAgentId(4, "DefaultAppPool"); }

    // The agent tree, the configuration as the master publishes it for the worker's sub-agent
    // (IIS 8.5, pool "DefaultAppPool"), and the worker, whose reports go to masterPort (0: the
    // test's receiver).
    void start(uint16_t masterPort = 0) {
        mkdir(file("agent").c_str(), 0755);
        mkdir(file("agent/lib").c_str(), 0755);
        mkdir(file("agent/conf").c_str(), 0755);
        testsupport::writeWholeFile(file("agent/conf/qvwsagent.ini"),
                                    "name=site1\nport=" + std::to_string(masterPort != 0 ? masterPort : receiver_.port()) +
                                        "\nloglevel=info\n");
        char slave[32];
        std::snprintf(slave, sizeof(slave), "%llx", static_cast<unsigned long long>(slaveId()));
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, "capture", file("agent/conf/quorVanelWebServerSharedMemory"),
                                   HEAP_SIZE, SERVER_ID, slave, SUB_AGENT_ID},
                                  {});
        ASSERT_EQ(0, published.exitStatus) << published.output;
        driver_ = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{QV_IIS_DRIVER, "front", file("agent"), "80005", "DefaultAppPool",
                                     file("front.port"), file("front.release"), std::to_string(CHILD_SECONDS)},
            file("front.release"));
        ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readWholeFile(file("front.port")).empty(); }));
        port_ = testsupport::readWholeFile(file("front.port"));
    }

    Response curl(const std::string& target, const std::vector<std::string>& options = {}) const {
        Response response = testsupport::curlAnswer(port_, target, options);
        EXPECT_EQ(0, response.curlStatus) << response.head;
        return response;
    }

    // The next record of the kind that holds part, waiting at most 30 s; empty when none came.
    std::string awaitRecord(const std::string& begin, const std::string& part) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> datagram;
            if (!receiver_.receive(datagram, 1000)) continue;
            const std::string record = testsupport::describeReport(datagram);
            if (record.rfind(begin, 0) == 0 && record.find(part) != std::string::npos) return record;
        }
        return std::string();
    }

    testsupport::ScratchDirectory scratch_{"qviisfront"};
    testsupport::ReportReceiver receiver_;
    std::unique_ptr<testsupport::BackgroundChild> driver_;
    std::string port_;
};

TEST_F(IisFrontTest, ARequestArrivesWithUrlStatusSizesAndTimings) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/shop/page.html?a=1&b=two", {"-H", "Accept: text/html"});
    EXPECT_NE(std::string::npos, response.head.find("HTTP/1.0 200 OK")) << response.head;
    EXPECT_NE(std::string::npos, response.body.find("path: /shop/page.html\nquery: a=1&b=two\n")) << response.body;

    const std::string entry = awaitRecord("beginWebRequestEntry", "string 1 [/shop/page.html]");
    ASSERT_FALSE(entry.empty());
    for (const char* part : {"string 2 [a=1&b=two]", "string 19 [GET]", "pair 20 [Accept] [text/html]"}) {
        EXPECT_NE(std::string::npos, entry.find(part)) << part << "\n" << entry;
    }
    const int64_t tag = numberAfter(entry, "int 4");
    const int64_t start = numberAfter(entry, "long 3");
    ASSERT_GT(start, 0) << entry;
    const std::string exit = awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(tag) + "\n");
    ASSERT_FALSE(exit.empty());
    EXPECT_EQ(200, numberAfter(exit, "int 30")) << exit;
    EXPECT_EQ(static_cast<int64_t>(response.body.size()), numberAfter(exit, "int 32")) << exit;
    EXPECT_GT(numberAfter(exit, "int 33"), 0) << exit;
    EXPECT_GE(numberAfter(exit, "long 26"), start) << exit;
    EXPECT_GT(numberAfter(entry, "int 22"), 0) << entry;  // request head size
}

TEST_F(IisFrontTest, APostBodyReachesTheHandlerWholeAfterCapture) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Beyond the capture limit the cut last parameter is left out; the handler still reads all.
    const std::string large = "c=3&big=" + std::string(30000, 'x');
    struct Case {
        const char* path;
        std::string body;
        const char* parameter;
    };
    const Case cases[] = {{"/form.aspx", "c=3&d=4", "pair 31 [d] [4]"}, {"/large.aspx", large, "pair 31 [c] [3]"}};
    for (const Case& c : cases) {
        const Response response = curl(c.path, {"--data-binary", c.body});
        EXPECT_NE(std::string::npos, response.body.find("body: " + c.body + "\n")) << c.path;
        const std::string entry = awaitRecord("beginWebRequestEntry", std::string("string 1 [") + c.path + "]");
        ASSERT_FALSE(entry.empty()) << c.path;
        EXPECT_NE(std::string::npos, entry.find("int 21 " + std::to_string(c.body.size()) + "\n")) << entry;
        const std::string exit =
            awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(numberAfter(entry, "int 4")) + "\n");
        EXPECT_NE(std::string::npos, exit.find(c.parameter)) << c.path << "\n" << exit.substr(0, 2000);
        EXPECT_EQ(std::string::npos, exit.find("[big]")) << c.path;
    }
}

TEST_F(IisFrontTest, AChildRequestsBytesAndStatusReachItsMainRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/parent.html");
    EXPECT_NE(std::string::npos, response.body.find("child part\n")) << response.body;
    const std::string entry = awaitRecord("beginWebRequestEntry", "string 1 [/parent.html]");
    ASSERT_FALSE(entry.empty());
    const std::string exit =
        awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(numberAfter(entry, "int 4")) + "\n");
    ASSERT_FALSE(exit.empty());
    EXPECT_EQ(203, numberAfter(exit, "int 30")) << exit;
    EXPECT_EQ(11, numberAfter(exit, "int 32")) << exit;  // "child part\n"
}

TEST_F(IisFrontTest, TheMasterSendsTheRequestsAsPaths) {
    masterscene::Scene scene;
    scene.host.sharedMemoryName = file("agent/conf/quorVanelWebServerSharedMemory");
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    masterscene::MasterPump pump(*scene.agent);
    ASSERT_NO_FATAL_FAILURE(start(pump.port()));
    // The module makes its sub-agent at the first request, which registers with the master at
    // once; the master ignores requests before that.
    curl("/warm-up.html");
    ASSERT_TRUE(testsupport::eventually([&] { return scene.agent->getSubAgentRegistry().lookup(slaveId()) != -1; }))
        << scene.agent->logText();

    const Response page = curl("/shop/page.html?a=1", {"-H", "Accept: text/html"});
    const Response parent = curl("/parent.html");
    EXPECT_NE(std::string::npos, parent.body.find("child part\n")) << parent.body;
    // The path of the request whose method entry carries url, and its method exit.
    auto pathOf = [&](const std::string& url, std::string& entry, std::string& exit) {
        entry.clear();
        exit.clear();
        for (const std::string& line : scene.standIn->frames("event", "MethodEntry")) {
            if (line.find("\"" + url + "\"") != std::string::npos) entry = line;
        }
        if (entry.empty()) return false;
        for (const std::string& line : scene.standIn->frames("event", "MethodExit")) {
            if (masterscene::field(line, "serialNo") == masterscene::field(entry, "serialNo")) exit = line;
        }
        for (const std::string& line : scene.standIn->frames("event", "EndPath")) {
            if (masterscene::field(line, "tagId") == masterscene::field(entry, "tagId")) return !exit.empty();
        }
        return false;
    };
    std::string entry, exit, childEntry, childExit;
    ASSERT_TRUE(scene.standIn->waitFor(30, [&](const testsupport::CollectorStandIn&) {
        return pathOf("/shop/page.html", entry, exit) && pathOf("/parent.html", childEntry, childExit);
    })) << scene.standIn->record() << scene.agent->logText();
    const std::string subAgent = std::to_string(scene.agent->getSubAgentRegistry().lookup(slaveId()));
    EXPECT_EQ(masterscene::field(entry, "methodId"), "1") << entry;
    EXPECT_EQ(masterscene::field(entry, "subAgentId"), subAgent) << entry;
    for (const char* part : {"\"a=1\"", "\"GET\"", "\"Accept\"", "\"text/html\""}) {
        EXPECT_NE(std::string::npos, entry.find(part)) << part << "\n" << entry;
    }
    EXPECT_NE(std::string::npos, exit.find("\"status\": 200")) << exit;
    EXPECT_GE(std::stoll(masterscene::field(exit, "tickCount")), std::stoll(masterscene::field(entry, "tickCount")));
    // The child request's status is its main request's.
    EXPECT_NE(std::string::npos, childExit.find("\"status\": 203")) << childExit;
    EXPECT_EQ(std::string::npos, page.head.find("500")) << page.head;
}

}  // namespace
