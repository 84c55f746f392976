// ctest-labels: threads
// A request's road end to end: curl, the module peer playing a server module in front of a
// python origin that echoes the headers it got, the report datagrams the sub-agent sends, and the
// master that turns them into the collector's path events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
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

namespace {

using Response = testsupport::HttpAnswer;

constexpr const char* HEAP_SIZE = "4194304";
constexpr const char* SLAVE_ID = "81234abcd";
constexpr const char* SUB_AGENT_ID = "4660";
constexpr const char* SERVER_ID = "77";
constexpr int CHILD_SECONDS = 90;

// A child program run on a thread of its own until its release file exists.
class FrontEndTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (front_) {
            const testsupport::ChildResult& result = front_->finish();
            EXPECT_EQ(0, result.exitStatus) << result.output;
        }
        if (origin_) origin_->finish();
    }

    std::string file(const std::string& name) const { return scratch_.file(name); }

    // The agent tree with the ini's extra lines, the segment as the master publishes it, the
    // origin and the front end, whose reports go to masterPort (0: the test's receiver); false
    // (with a failure) when one of them did not come up.
    void start(const std::string& extraIni = std::string(), uint16_t masterPort = 0) {
        mkdir(file("agent").c_str(), 0755);
        mkdir(file("agent/lib").c_str(), 0755);
        mkdir(file("agent/conf").c_str(), 0755);
        testsupport::writeWholeFile(
            file("agent/conf/qvwsagent.ini"),
            "name=site1\nport=" + std::to_string(masterPort != 0 ? masterPort : receiver_.port()) + "\nloglevel=info\n" + extraIni);
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, "capture", file("agent/conf/quorVanelWebServerSharedMemory"),
                                   HEAP_SIZE, SERVER_ID, SLAVE_ID, SUB_AGENT_ID},
                                  {});
        ASSERT_EQ(0, published.exitStatus) << published.output;

        origin_ = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{"/usr/bin/env", "python3",
                                     std::string(QV_SOURCE_DIR) + "/tests/technology/webserver/echo_origin.py",
                                     "--port-file", file("origin.port"), "--release-file", file("origin.release"),
                                     "--max-seconds", std::to_string(CHILD_SECONDS)},
            file("origin.release"));
        ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readWholeFile(file("origin.port")).empty(); }));
        front_ = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{QV_MODULE_PEER, "front", file("agent"), "8", SLAVE_ID,
                                     testsupport::readWholeFile(file("origin.port")), file("front.port"),
                                     file("front.release"), std::to_string(CHILD_SECONDS)},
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
    std::string awaitRecord(const std::string& begin, const std::string& part = std::string()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> datagram;
            if (!receiver_.receive(datagram, 1000)) continue;
            const std::string record = testsupport::describeReport(datagram);
            if (record.rfind(begin, 0) == 0 && record.find(part) != std::string::npos) return record;
        }
        return std::string();
    }

    testsupport::ScratchDirectory scratch_{"qvfrontend"};
    testsupport::ReportReceiver receiver_;
    std::unique_ptr<testsupport::BackgroundChild> origin_;
    std::unique_ptr<testsupport::BackgroundChild> front_;
    std::string port_;
};

std::smatch search(const std::string& text, const std::string& pattern) {
    std::smatch match;
    std::regex_search(text, match, std::regex(pattern));
    return match;
}

TEST_F(FrontEndTest, AnUntaggedRequestIsTaggedForTheOriginAndReported) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/shop/page.html?a=1&b=two", {"-H", "Accept: text/html", "-d", "c=3"});

    const std::smatch forwarded = search(response.body, "X-quorVanel: FW1;77;4660;([0-9]+);2;4660;([0-9]+);3\n");
    ASSERT_FALSE(forwarded.empty()) << response.body;
    const std::string tag = forwarded[1].str();
    EXPECT_EQ(tag, forwarded[2].str());
    EXPECT_FALSE(search(response.head, "\r\nX-quorVanel: PT=" + tag + ";PA=4660;PS=77(\r|$)").empty()) << response.head;
    EXPECT_NE(std::string::npos, response.body.find("body: c=3")) << response.body;

    const std::string entry = awaitRecord("beginWebRequestEntry", "string 1 [/shop/page.html]");
    ASSERT_FALSE(entry.empty());
    for (const std::string& part : std::vector<std::string>{"string 2 [a=1&b=two]", "pair 20 [Accept] [text/html]",
                                                            "string 19 [POST]", "int 4 " + tag + "\n", "int 21 3\n"}) {
        EXPECT_NE(std::string::npos, entry.find(part)) << part << "\n" << entry;
    }
    const std::string exit = awaitRecord("beginWebRequestExit", "int 4 " + tag + "\n");
    ASSERT_FALSE(exit.empty());
    for (const char* part : {"pair 31 [a] [1]", "pair 31 [b] [two]", "pair 31 [c] [3]", "int 30 200",
                             "pair 29 [Content-Type] [text/plain; charset=utf-8]", "endWebRequestExit"}) {
        EXPECT_NE(std::string::npos, exit.find(part)) << part << "\n" << exit;
    }
}

TEST_F(FrontEndTest, ATaggedRequestKeepsItsOriginNumbers) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/api", {"-H", "X-quorVanel: FW1;77;9;55;3;8;44;2"});
    EXPECT_FALSE(search(response.body, "X-quorVanel: FW1;77;4660;[0-9]+;2;8;44;3\n").empty()) << response.body;
    EXPECT_FALSE(search(response.head, "\r\nX-quorVanel: PT=44;PA=8;PS=77(\r|$)").empty()) << response.head;
}

TEST_F(FrontEndTest, AHealthCheckProbeReadsTheResultFromTheResponseHeaders) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/index.html", {"-A", "qvHealthCheck"});
    EXPECT_FALSE(search(response.head, "\r\nx-qvHealthCheck: OK\\|4660(\r|$)").empty()) << response.head;
    EXPECT_FALSE(search(response.head, "\r\nx-qvAgentId: 4660(\r|$)").empty()) << response.head;
    EXPECT_NE(std::string::npos, response.body.find("User-Agent: qvHealthCheck")) << response.body;
}

TEST_F(FrontEndTest, WithRemoveTagTheOriginGetsNoTaggingHeader) {
    ASSERT_NO_FATAL_FAILURE(start("removetag=true\n"));
    const Response response = curl("/page", {"-H", "Accept: text/html"});
    EXPECT_NE(std::string::npos, response.body.find("Accept: text/html")) << response.body;
    EXPECT_EQ(std::string::npos, response.body.find("quorVanel")) << response.body;
    EXPECT_FALSE(awaitRecord("beginWebRequestExit", "int 30 200").empty());
}

TEST_F(FrontEndTest, TheMasterSendsTheRequestAsAPathWithItsCapturedHeadersAndParameters) {
    masterscene::Scene scene;
    scene.host.sharedMemoryName = file("agent/conf/quorVanelWebServerSharedMemory");
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    masterscene::MasterPump pump(*scene.agent);
    ASSERT_NO_FATAL_FAILURE(start("", pump.port()));
    // The sub-agent registers with its first keepalive; the master ignores requests before that.
    const uint64_t slave = std::stoull(SLAVE_ID, nullptr, 16);
    ASSERT_TRUE(testsupport::eventually([&] { return scene.agent->getSubAgentRegistry().lookup(slave) != -1; }))
        << scene.agent->logText();

    const Response response = curl("/shop/page.html?a=1&b=two", {"-H", "Accept: text/html", "-d", "c=3"});
    const std::smatch forwarded = search(response.body, "X-quorVanel: FW1;77;4660;([0-9]+);");
    ASSERT_FALSE(forwarded.empty()) << response.body;
    const std::string tag = forwarded[1].str();
    auto eventOf = [&](const char* name) {
        for (const std::string& line : scene.standIn->frames("event", name)) {
            if (masterscene::field(line, "tagId") == tag) return line;
        }
        return std::string();
    };
    ASSERT_TRUE(scene.standIn->waitFor(30, [&](const testsupport::CollectorStandIn&) {
        return !eventOf("EndPath").empty();
    })) << scene.standIn->record() << scene.agent->logText();

    const std::string subAgent = std::to_string(scene.agent->getSubAgentRegistry().lookup(slave));
    const std::string start = eventOf("StartRootPath");
    ASSERT_FALSE(start.empty()) << scene.standIn->record();
    EXPECT_EQ(masterscene::field(start, "subAgentId"), subAgent) << start;
    const std::string entry = eventOf("MethodEntry");
    ASSERT_FALSE(entry.empty()) << scene.standIn->record();
    EXPECT_EQ(masterscene::field(entry, "methodId"), "1") << entry;
    for (const char* part : {"\"/shop/page.html\", \"a=1&b=two\"", "\"Accept\"", "\"text/html\"", "\"POST\""}) {
        EXPECT_NE(std::string::npos, entry.find(part)) << part << "\n" << entry;
    }
    EXPECT_FALSE(eventOf("InsertLink").empty()) << scene.standIn->record();
    // The exit is the path's method exit: the one after the entry with the entry's serial number.
    std::string exit;
    for (const std::string& line : scene.standIn->frames("event", "MethodExit")) {
        if (masterscene::field(line, "serialNo") == masterscene::field(entry, "serialNo")) exit = line;
    }
    ASSERT_FALSE(exit.empty()) << scene.standIn->record();
    for (const char* part : {"\"status\": 200", "\"Content-Type\"", "\"text/plain; charset=utf-8\"", "\"a\"",
                             "\"two\"", "\"c\"", "\"3\""}) {
        EXPECT_NE(std::string::npos, exit.find(part)) << part << "\n" << exit;
    }
}

}  // namespace
