// ctest-labels: threads
// Requests end to end through the IIS module: curl, the tests' IIS worker (its HTTP front, the
// module's notifications, an application that echoes what it read and runs a child request for
// "/parent" paths, or serves files for "/page/" paths in the chunks asked for), the report
// datagrams the module's sub-agent sends, and the master that turns them into the collector's
// path events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessSource.h"
#include "platform/SystemInfo.h"
#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/ws/FilterChainRig.h"
#include "support/ws/FilterTestPage.h"
#include "support/ws/ReportReceiver.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/iis/IIS7Metrics.h"
#include "technology/webserver/iis/IIS7ModuleFactory.h"
#include "wsmaster/MasterScene.h"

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
    // (IIS 8.5, pool "DefaultAppPool"; the segment peer's mode), and the worker, whose reports go
    // to masterPort (0: the test's receiver) and whose "/page/" files lie in "pages".
    void start(uint16_t masterPort = 0, const char* mode = "capture") {
        mkdir(file("agent").c_str(), 0755);
        mkdir(file("agent/lib").c_str(), 0755);
        mkdir(file("agent/conf").c_str(), 0755);
        testsupport::writeWholeFile(
            file("agent/conf/qvwsagent.ini"),
            "name=site1\nport=" + std::to_string(masterPort != 0 ? masterPort : receiver_.port()) +
                "\nloglevel=info\n");
        char slave[32];
        std::snprintf(slave, sizeof(slave), "%llx", static_cast<unsigned long long>(slaveId()));
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, mode, file("agent/conf/quorVanelWebServerSharedMemory"), HEAP_SIZE,
                                   SERVER_ID, slave, SUB_AGENT_ID},
                                  {});
        ASSERT_EQ(0, published.exitStatus) << published.output;
        mkdir(file("pages").c_str(), 0755);
        driver_ = std::make_unique<testsupport::BackgroundChild>(
            std::vector<std::string>{QV_IIS_DRIVER, "front", file("agent"), "80005", "DefaultAppPool",
                                     file("front.port"), file("front.release"), std::to_string(CHILD_SECONDS),
                                     file("pages")},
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

    const std::string entry = receiver_.awaitRecord("beginWebRequestEntry", "string 1 [/shop/page.html]");
    ASSERT_FALSE(entry.empty());
    for (const char* part : {"string 2 [a=1&b=two]", "string 19 [GET]", "pair 20 [Accept] [text/html]"}) {
        EXPECT_NE(std::string::npos, entry.find(part)) << part << "\n" << entry;
    }
    const int64_t tag = numberAfter(entry, "int 4");
    const int64_t start = numberAfter(entry, "long 3");
    ASSERT_GT(start, 0) << entry;
    const std::string exit = receiver_.awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(tag) + "\n");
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
        const std::string entry =
            receiver_.awaitRecord("beginWebRequestEntry", std::string("string 1 [") + c.path + "]");
        ASSERT_FALSE(entry.empty()) << c.path;
        EXPECT_NE(std::string::npos, entry.find("int 21 " + std::to_string(c.body.size()) + "\n")) << entry;
        const std::string exit =
            receiver_.awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(numberAfter(entry, "int 4")) + "\n");
        EXPECT_NE(std::string::npos, exit.find(c.parameter)) << c.path << "\n" << exit.substr(0, 2000);
        EXPECT_EQ(std::string::npos, exit.find("[big]")) << c.path;
    }
}

TEST_F(IisFrontTest, AChildRequestsBytesAndStatusReachItsMainRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/parent.html");
    EXPECT_NE(std::string::npos, response.body.find("child part\n")) << response.body;
    const std::string entry = receiver_.awaitRecord("beginWebRequestEntry", "string 1 [/parent.html]");
    ASSERT_FALSE(entry.empty());
    const std::string exit =
        receiver_.awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(numberAfter(entry, "int 4")) + "\n");
    ASSERT_FALSE(exit.empty());
    EXPECT_EQ(203, numberAfter(exit, "int 30")) << exit;
    EXPECT_EQ(11, numberAfter(exit, "int 32")) << exit;  // "child part\n"
}

// The end-user-monitoring tag of the "shop" application, cut out of body; its position, or npos.
size_t cutTag(std::string& body) {
    const size_t agent = body.find("src=\"/qvagent_shop.js\"");
    if (agent == std::string::npos) return agent;
    const size_t at = body.rfind("<script", agent);
    const size_t end = body.find("</script>", agent);
    if (at == std::string::npos || end == std::string::npos) return std::string::npos;
    body.erase(at, end + 9 - at);
    return at;
}

TEST_F(IisFrontTest, PagesFromMemoryFileAndMixedChunksAndOwnHeadsGetTheTagAndTheirLength) {
    ASSERT_NO_FATAL_FAILURE(start(0, "eum"));
    const std::string& page = testsupport::filterTestPage();
    ASSERT_TRUE(testsupport::writeWholeFile(file("pages/index.html"), page));
    const size_t place = page.find("<script src=\"app.js\">");
    // However the handler cuts the page into chunks, the tag lands at the same place.
    for (const char* query : {"chunks=memory&cut=1000", "chunks=memory&cut=3", "chunks=file", "chunks=mixed&cut=777",
                              "chunks=mixed&cut=5", "chunks=head"}) {
        const Response response = curl(std::string("/page/index.html?") + query);
        const std::smatch length = search(response.head, "\r\nContent-Length: ([0-9]+)(\r\n|$)");
        ASSERT_FALSE(length.empty()) << query << "\n" << response.head;
        EXPECT_EQ(std::to_string(response.body.size()), length[1].str()) << query << "\n" << response.head;
        std::string body = response.body;
        EXPECT_EQ(place, cutTag(body)) << query << "\n" << response.body.substr(0, 5000);
        EXPECT_EQ(page, body) << query;
    }
    // The handler's own head went out once, with its lines, the session cookie the injection
    // added, and Content-Length last.
    const Response own = curl("/page/index.html?chunks=head&n=2");
    EXPECT_EQ(0u, own.head.find("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Handler: own\r\n")) << own.head;
    EXPECT_NE(std::string::npos, own.head.find("\r\nSet-Cookie: ")) << own.head;
    const std::string last = "\r\nContent-Length: " + std::to_string(own.body.size());
    EXPECT_EQ(own.head.size() - last.size(), own.head.rfind(last)) << own.head;
    EXPECT_EQ(std::string::npos, own.body.find("HTTP/1.1")) << own.body.substr(0, 200);
    // Its record counts the body as sent and the head as it went out (with its empty line).
    const std::string entry = receiver_.awaitRecord("beginWebRequestEntry", "string 2 [chunks=head&n=2]");
    ASSERT_FALSE(entry.empty());
    const std::string exit =
        receiver_.awaitRecord("beginWebRequestExit", "int 4 " + std::to_string(numberAfter(entry, "int 4")) + "\n");
    ASSERT_FALSE(exit.empty());
    EXPECT_EQ(static_cast<int64_t>(own.body.size()), numberAfter(exit, "int 32")) << exit;
    EXPECT_EQ(static_cast<int64_t>(own.head.size() + 4), numberAfter(exit, "int 33")) << exit;

    const Response missing = curl("/page/missing.html");
    EXPECT_NE(std::string::npos, missing.head.find(" 404 ")) << missing.head;
}

// Compressed pages as the handler gives them, in memory, file and mixed chunks: each reaches the
// client whole and consistent with its headers, decoded the page with the tag once at its place,
// also beyond the stage's buffers; a bad or truncated stream passes as it came.
TEST_F(IisFrontTest, CompressedPagesInAnyChunksGetTheTagOnceAndKeepTheirEncoding) {
    ASSERT_NO_FATAL_FAILURE(start(0, "eum"));
    const std::string& small = testsupport::filterTestPage();
    std::string rows;
    for (int i = 0; i < 200; ++i) rows += "<tr><td>bulk " + std::to_string(i) + "</td><td>value</td></tr>\n";
    std::string big = small;
    std::string filler;
    while (filler.size() < (8u << 20)) filler += rows;
    big.insert(big.rfind("</body>"), filler);
    const std::string gzip = testsupport::compressBody(small, true);
    struct File {
        const char* name;
        std::string bytes;
    } files[] = {
        {"index.html.gz", gzip},
        {"index.html.zz", testsupport::compressBody(small, false)},
        {"big.html.gz", testsupport::compressBody(big, true)},
        {"bad.html.gz", small},
        {"cut.html.gz", gzip.substr(0, gzip.size() / 2)},
    };
    for (const File& f : files) ASSERT_TRUE(testsupport::writeWholeFile(file("pages/") + f.name, f.bytes));
    struct Case {
        const char* target;
        const char* accepted;     // empty: no Accept-Encoding
        const std::string* page;  // the page for a whole stream, else null: the file comes as it is
        const char* file;
    } cases[] = {
        {"/page/index.html.gz?encoding=gzip&chunks=memory&cut=1000", "gzip", &small, "index.html.gz"},
        {"/page/index.html.gz?encoding=gzip&chunks=memory&cut=3", "", &small, "index.html.gz"},
        {"/page/index.html.zz?encoding=deflate&chunks=file", "deflate", &small, "index.html.zz"},
        {"/page/index.html.zz?encoding=deflate&chunks=mixed&cut=777", "", &small, "index.html.zz"},
        {"/page/big.html.gz?encoding=gzip&chunks=mixed&cut=100000", "gzip", &big, "big.html.gz"},
        {"/page/bad.html.gz?encoding=gzip&chunks=memory&cut=100", "gzip", nullptr, "bad.html.gz"},
        {"/page/cut.html.gz?encoding=gzip&chunks=file", "", nullptr, "cut.html.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " accepting '" + c.accepted + "'");
        std::vector<std::string> options;
        if (*c.accepted != '\0') options = {"-H", std::string("Accept-Encoding: ") + c.accepted};
        const Response response = curl(c.target, options);
        ASSERT_NE(std::string::npos, response.head.find(" 200 ")) << response.head;
        const bool isGzip = std::string(c.target).find("encoding=gzip") != std::string::npos;
        EXPECT_NE(std::string::npos,
                  response.head.find(std::string("\r\nContent-Encoding: ") + (isGzip ? "gzip" : "deflate")))
            << response.head;
        const std::smatch length = search(response.head, "\r\nContent-Length: ([0-9]+)(\r\n|$)");
        if (!length.empty()) {
            EXPECT_EQ(std::to_string(response.body.size()), length[1].str()) << response.head;
        }
        std::string bytes;
        for (const File& f : files) {
            if (std::string(f.name) == c.file) bytes = f.bytes;
        }
        if (c.page == nullptr) {
            EXPECT_TRUE(response.body == bytes) << response.body.size() << " B instead of " << bytes.size();
            continue;
        }
        std::string body;
        EXPECT_TRUE(testsupport::decompressPrefix(response.body, isGzip, body)) << "not one whole stream";
        EXPECT_EQ(c.page->find("<script src=\"app.js\">"), cutTag(body));
        EXPECT_TRUE(body == *c.page) << body.size() << " B instead of " << c.page->size();
        EXPECT_EQ(std::string::npos, body.find("/qvagent_shop.js")) << "a second tag";
    }
}

TEST_F(IisFrontTest, ATriggerOfTheMasterBringsTheWorkersMetrics) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/shop/page.html");
    ASSERT_FALSE(receiver_.awaitRecord("beginWebRequestExit").empty());
    const testsupport::ChildResult raised = testsupport::runChild(
        {QV_SEGMENT_PEER, "trigger", file("agent/conf/quorVanelWebServerSharedMemory"), HEAP_SIZE}, {});
    ASSERT_EQ(0, raised.exitStatus) << raised.output;
    std::vector<uint64_t> fields;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fields.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<uint8_t> datagram;
        if (!receiver_.receive(datagram, 1000)) continue;
        const std::string record = testsupport::describeReport(datagram);
        const size_t at = record.find("sendWebserverMetrics ");
        if (at == std::string::npos) continue;
        std::istringstream in(record.substr(at + 21));
        for (uint64_t value = 0; in >> value;) fields.push_back(value);
    }
    ASSERT_EQ(15u, fields.size());
    // The worker's first cycle: its one request with the bytes of body and head, no thread pool
    // (no thread-pool library in the worker), and the start of the worker's parent: this test.
    EXPECT_EQ(slaveId(), fields[0]);
    EXPECT_EQ(1u, fields[1]);
    EXPECT_GT(fields[2], response.body.size());
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0}), std::vector<uint64_t>(fields.begin() + 3, fields.begin() + 6));
    platform::ProcessStat self;
    ASSERT_EQ(0, platform::ProcessSource::system().readStat(getpid(), self));
    int64_t boot = 0;
    ASSERT_TRUE(platform::SystemInfo::system().readBootTime(boot));
    const int64_t started = technology::iis::IIS7Metrics::creationTimeMicros(
        boot, self.startTicks, platform::ProcessSource::system().clockTicksPerSecond());
    EXPECT_EQ(static_cast<uint64_t>(started), fields[6]);
    EXPECT_EQ(fields[7] - fields[6], fields[8]);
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
    ASSERT_TRUE(scene.standIn->waitFor(30,
                                       [&](const testsupport::CollectorStandIn&) {
                                           return pathOf("/shop/page.html", entry, exit) &&
                                                  pathOf("/parent.html", childEntry, childExit);
                                       }))
        << scene.standIn->record() << scene.agent->logText();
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
