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

    // The agent tree with the ini's extra lines, the segment as the master publishes it (mode
    // "capture", or "eum" with end-user monitoring for the application "shop"), the origin and
    // the front end, whose reports go to masterPort (0: the test's receiver); false (with a
    // failure) when one of them did not come up.
    void start(const std::string& extraIni = std::string(), const std::string& mode = "capture",
               uint16_t masterPort = 0) {
        mkdir(file("agent").c_str(), 0755);
        mkdir(file("agent/lib").c_str(), 0755);
        mkdir(file("agent/conf").c_str(), 0755);
        testsupport::writeWholeFile(
            file("agent/conf/qvwsagent.ini"),
            "name=site1\nport=" + std::to_string(masterPort != 0 ? masterPort : receiver_.port()) + "\nloglevel=info\n" + extraIni);
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, mode, file("agent/conf/quorVanelWebServerSharedMemory"), HEAP_SIZE,
                                   SERVER_ID, SLAVE_ID, SUB_AGENT_ID},
                                  {});
        ASSERT_EQ(0, published.exitStatus) << published.output;
        const size_t line = published.output.find('\n');
        if (line != std::string::npos) {
            marker_ = published.output.substr(line + 1);
            marker_ = marker_.substr(0, marker_.find('\n'));
        }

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
        return curlAt(port_, target, options);
    }

    Response curlAt(const std::string& port, const std::string& target, const std::vector<std::string>& options) const {
        Response response = testsupport::curlAnswer(port, target, options);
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
    std::string marker_;  // the ETag marker of the application "shop"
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
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    const Response response = curl("/page/index.html", {"-A", "qvHealthCheck"});
    EXPECT_FALSE(search(response.head, "\r\nx-qvHealthCheck: OK\\|4660(\r|$)").empty()) << response.head;
    EXPECT_FALSE(search(response.head, "\r\nx-qvAgentId: 4660(\r|$)").empty()) << response.head;
    EXPECT_NE(std::string::npos, response.body.find("User-Agent: qvHealthCheck")) << response.body;
}

TEST_F(FrontEndTest, WithRemoveTagTheOriginGetsNoTaggingHeader) {
    ASSERT_NO_FATAL_FAILURE(start("removetag=true\n"));
    const Response response = curl("/page", {"-H", "Accept: text/html"});
    EXPECT_NE(std::string::npos, response.body.find("Accept: text/html")) << response.body;
    EXPECT_EQ(std::string::npos, response.body.find("X-quorVanel:")) << response.body;
    EXPECT_FALSE(awaitRecord("beginWebRequestExit", "int 30 200").empty());
}

TEST_F(FrontEndTest, TheMasterSendsTheRequestAsAPathWithItsCapturedHeadersAndParameters) {
    masterscene::Scene scene;
    scene.host.sharedMemoryName = file("agent/conf/quorVanelWebServerSharedMemory");
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    masterscene::MasterPump pump(*scene.agent);
    ASSERT_NO_FATAL_FAILURE(start("", "capture", pump.port()));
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

// The header block's value of name; "<none>" when absent.
std::string headerOf(const std::string& head, const std::string& name) {
    const std::smatch match = search(head, "\r\n" + name + ": ([^\r]*)");
    return match.empty() ? std::string("<none>") : match[1].str();
}

std::string statusOf(const Response& response) { return response.head.substr(0, response.head.find("\r\n")); }

// A page of a monitored application: the script tag at its place, the header, the marked
// validators and the visit's new session, which the application behind the server sees too.
TEST_F(FrontEndTest, AMonitoredPageCarriesTheScriptTagAndTheSessionCookie) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    ASSERT_FALSE(marker_.empty());
    const Response first = curl("/page/shop.html");
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf(first));
    EXPECT_EQ("true", headerOf(first.head, "X-quorVanel-JS-Agent"));
    EXPECT_EQ("\"page-v1" + marker_ + "\"", headerOf(first.head, "ETag"));
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:36 GMT", headerOf(first.head, "Last-Modified"));
    const std::smatch tag = search(first.body,
                                   "</title><script type=\"text/javascript\" src=\"/qvagent_shop.js\" data-qvconfig=\""
                                   "agentUri=/qvagent_shop.js\\|rid=RID_-?[0-9]+\\|rpid=-?[0-9]+\\|domain=\\|"
                                   "monitor=/qvmonitor\"></script></head>");
    EXPECT_FALSE(tag.empty()) << first.body;
    const std::smatch cookie = search(first.head, "\r\nSet-Cookie: qvCookie=([0-9A-F]{32}\\|[A-Za-z0-9+/]+); Path=/\r");
    ASSERT_FALSE(cookie.empty()) << first.head;
    const std::string value = cookie[1].str();
    // The application behind the server sees the same state, the new session and the application.
    EXPECT_NE(std::string::npos, first.body.find("Cookie: qvCookie=" + value + "\n")) << first.body;
    EXPECT_NE(std::string::npos, first.body.find("x-qvinit: true\n")) << first.body;
    EXPECT_NE(std::string::npos, first.body.find("X-quorVanel-Application: shop\n")) << first.body;
    const std::string entry = awaitRecord("beginWebRequestEntry", "string 1 [/page/shop.html]");
    EXPECT_NE(std::string::npos, entry.find("string 23 [shop]")) << entry;
    EXPECT_NE(std::string::npos, entry.find("string 9 [" + value + "]")) << entry;
    EXPECT_NE(std::string::npos, entry.find("int 10 1\n")) << entry;

    // The visit comes back with its cookie: the same state, so no new cookie.
    const Response second = curl("/page/next.html", {"-H", "Cookie: qvCookie=" + value});
    EXPECT_EQ("true", headerOf(second.head, "X-quorVanel-JS-Agent"));
    EXPECT_EQ("<none>", headerOf(second.head, "Set-Cookie"));
    EXPECT_NE(std::string::npos, second.body.find("Cookie: qvCookie=" + value + "\n")) << second.body;
    EXPECT_EQ(std::string::npos, second.body.find("x-qvinit")) << second.body;

    // Pages of other applications and other resources stay as they were.
    const Response plain = curl("/index.html");
    EXPECT_EQ("<none>", headerOf(plain.head, "X-quorVanel-JS-Agent"));
    EXPECT_EQ(std::string::npos, plain.body.find("<script")) << plain.body;
}

// Conditional requests: the server sees its own validators, and a client never keeps a page
// without the agent under the validators of one with it.
TEST_F(FrontEndTest, ConditionalRequestsReachTheOriginUnmarked) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    ASSERT_FALSE(marker_.empty());
    const std::string origin = testsupport::readWholeFile(file("origin.port"));
    // The origin itself answers the unmarked validator with 304.
    EXPECT_EQ("HTTP/1.0 304 Not Modified",
              statusOf(curlAt(origin, "/page/a.html", {"-H", "If-None-Match: \"page-v1\""})));
    const std::string dated = headerOf(curl("/dated/a.html").head, "ETag");
    EXPECT_EQ("\"784111777" + marker_ + "\"", dated);
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        const char* status;
        std::string originSaw;  // a line the origin echoed, for a full answer
        std::string originMissed;
    };
    const Case cases[] = {
        {"unmarked ETag: a full page with the agent",
         "/page/a.html",
         {"If-None-Match: \"page-v1\""},
         "200 OK",
         "",
         "If-None-Match"},
        {"marked ETag of the page", "/page/a.html", {"If-None-Match: \"page-v1" + marker_ + "\""}, "304", "", ""},
        {"marked ETag of an older page",
         "/page/a.html",
         {"If-None-Match: \"page-v0" + marker_ + "\""},
         "200 OK",
         "If-None-Match: \"page-v0\"\n",
         marker_},
        {"ETag made from the date, with the date",
         "/dated/a.html",
         {"If-None-Match: " + dated, "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"},
         "304",
         "",
         ""},
        {"a date without the ETag",
         "/dated/a.html",
         {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
         "200 OK",
         "",
         "If-Modified-Since"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options;
        for (const std::string& header : c.headers) {
            options.push_back("-H");
            options.push_back(header);
        }
        const Response response = curl(c.path, options);
        EXPECT_NE(std::string::npos, statusOf(response).find(c.status)) << c.name << "\n" << response.head;
        if (std::string(c.status) == "304") {
            EXPECT_TRUE(response.body.empty()) << c.name;
            continue;
        }
        EXPECT_NE(std::string::npos, response.body.find("src=\"/qvagent_shop.js\"")) << c.name;
        if (!c.originSaw.empty()) {
            EXPECT_NE(std::string::npos, response.body.find(c.originSaw)) << c.name << response.body;
        }
        const size_t echo = response.body.find("<pre>");
        if (!c.originMissed.empty() && echo != std::string::npos) {
            EXPECT_EQ(std::string::npos, response.body.find(c.originMissed, echo)) << c.name << response.body;
        }
    }
}

// A Host header is no way into the script tag or the cookie.
TEST_F(FrontEndTest, AHostHeaderNeverReachesTheScriptOrTheCookie) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    for (const char* host : {"evil.com';alert(1);'", "shop.test;Domain=evil.org", "x<script>y.com", "a.b\"c"}) {
        const Response response = curl("/page/host.html", {"-H", std::string("Host: ") + host});
        EXPECT_EQ("true", headerOf(response.head, "X-quorVanel-JS-Agent")) << host;
        const std::smatch config = search(response.body, "data-qvconfig=\"([^\"]*)\"></script>");
        ASSERT_FALSE(config.empty()) << host << "\n" << response.body;
        EXPECT_NE(std::string::npos, config[1].str().find("|domain=|")) << host << "\n" << config[1].str();
        EXPECT_EQ(std::string::npos, config[1].str().find_first_of("';<")) << host << "\n" << config[1].str();
        EXPECT_FALSE(search(response.head, "\r\nSet-Cookie: qvCookie=[0-9A-F]{32}\\|[A-Za-z0-9+/]+; Path=/\r").empty())
            << host << "\n"
            << response.head;
    }
}

}  // namespace
