// ctest-labels: threads
// A request's road end to end: curl, the module peer playing a server module in front of a
// python origin that echoes the headers it got, the report datagrams the sub-agent sends, and the
// master that turns them into the collector's path events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BackgroundChild.h"
#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"
#include "support/ws/ReportReceiver.h"
#include "wsmaster/MasterScene.h"

namespace {

using Response = testsupport::HttpAnswer;

constexpr const char* HEAP_SIZE = "4194304";
// Hexadecimal, unlike the other ids: the master tests parse it with base 16 before they look the
// slave up.
constexpr const char* SLAVE_ID = "81234abcd";
constexpr const char* SUB_AGENT_ID = "4660";
constexpr const char* SERVER_ID = "77";
// Upper bound for the life of the origin and the front end, so that neither stays behind when a
// test dies before releasing it.
constexpr int CHILD_SECONDS = 90;

// A child program run on a thread of its own until its release file exists.
class FrontEndTest : public ::testing::Test {
protected:
    // Either child may be null when start gave up early. The front end goes first because the
    // origin is what it forwards to; a front end that ended with an error fails the test and shows
    // its output.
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
        // The ini and the segment have to exist before the front end starts, since that child is
        // given this directory as its agent tree.
        testsupport::writeWholeFile(
            file("agent/conf/qvwsagent.ini"),
            "name=site1\nport=" + std::to_string(masterPort != 0 ? masterPort : receiver_.port()) +
                "\nloglevel=info\n" + extraIni);
        const testsupport::ChildResult published =
            testsupport::runChild({QV_SEGMENT_PEER, mode, file("agent/conf/quorVanelWebServerSharedMemory"), HEAP_SIZE,
                                   SERVER_ID, SLAVE_ID, SUB_AGENT_ID},
                                  {});
        // A fatal assertion leaves only start, not the test that called it, which is why the tests
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, published.exitStatus) << published.output;
        // The marker is the second line of the peer's output; without a line break marker_ stays
        // empty, which the tests that need it check.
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
        // A non-empty port file is the sign that the origin listens. The front end needs that port
        // as an argument, so the wait cannot be moved after its start.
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

    // Only curl's own exit status is checked here; an HTTP error such as the 404 of a refused
    // image is left to the caller.
    Response curlAt(const std::string& port, const std::string& target, const std::vector<std::string>& options) const {
        Response response = testsupport::curlAnswer(port, target, options);
        EXPECT_EQ(0, response.curlStatus) << response.head;
        return response;
    }

    // The next record of the kind that holds part, waiting at most 30 s; empty when none came.
    testsupport::ScratchDirectory scratch_{"qvfrontend"};
    // Declared before the children, so it is destroyed after them and is still there while they
    // run.
    testsupport::ReportReceiver receiver_;
    std::unique_ptr<testsupport::BackgroundChild> origin_;
    std::unique_ptr<testsupport::BackgroundChild> front_;
    std::string port_;
    std::string marker_;  // the ETag marker of the application "shop"
};

// The match points into text, so text must outlive it: pass a temporary only when the result is
// used within the same expression.
std::smatch search(const std::string& text, const std::string& pattern) {
    std::smatch match;
    std::regex_search(text, match, std::regex(pattern));
    return match;
}

TEST_F(FrontEndTest, AnUntaggedRequestIsTaggedForTheOriginAndReported) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Response response = curl("/shop/page.html?a=1&b=two", {"-H", "Accept: text/html", "-d", "c=3"});

    // The origin echoes its request headers in the body, which makes the forwarded tagging header
    // visible. The two captured numbers are equal because an untagged request begins here and
    // names itself in both places.
    const std::smatch forwarded = search(response.body, "X-quorVanel: FW1;77;4660;([0-9]+);2;4660;([0-9]+);3\n");
    ASSERT_FALSE(forwarded.empty()) << response.body;
    const std::string tag = forwarded[1].str();
    EXPECT_EQ(tag, forwarded[2].str());
    // The alternative at the end accepts a header followed by another line or by the end of the
    // head, so 77 cannot match the start of 775.
    EXPECT_FALSE(search(response.head, "\r\nX-quorVanel: PT=" + tag + ";PA=4660;PS=77(\r|$)").empty()) << response.head;
    EXPECT_NE(std::string::npos, response.body.find("body: c=3")) << response.body;

    const std::string entry = receiver_.awaitRecord("beginWebRequestEntry", "string 1 [/shop/page.html]");
    ASSERT_FALSE(entry.empty());
    for (const std::string& part : std::vector<std::string>{"string 2 [a=1&b=two]", "pair 20 [Accept] [text/html]",
                                                            "string 19 [POST]", "int 4 " + tag + "\n", "int 21 3\n"}) {
        EXPECT_NE(std::string::npos, entry.find(part)) << part << "\n" << entry;
    }
    // Selected by the tag, so the exit checked belongs to the same request as the entry.
    const std::string exit = receiver_.awaitRecord("beginWebRequestExit", "int 4 " + tag + "\n");
    ASSERT_FALSE(exit.empty());
    // Both sources of parameters appear: a and b from the query, c from the posted form.
    for (const char* part : {"pair 31 [a] [1]", "pair 31 [b] [two]", "pair 31 [c] [3]", "int 30 200",
                             "pair 29 [Content-Type] [text/plain; charset=utf-8]", "endWebRequestExit"}) {
        EXPECT_NE(std::string::npos, exit.find(part)) << part << "\n" << exit;
    }
}

TEST_F(FrontEndTest, ATaggedRequestKeepsItsOriginNumbers) {
    ASSERT_NO_FATAL_FAILURE(start());
    // From the incoming header 9 and 55 are replaced by this sub-agent's 4660 and a number of its
    // own, 8 and 44 are kept, and the last number goes from 2 to 3. The response header names the
    // kept pair, not the new one.
    const Response response = curl("/api", {"-H", "X-quorVanel: FW1;77;9;55;3;8;44;2"});
    EXPECT_FALSE(search(response.body, "X-quorVanel: FW1;77;4660;[0-9]+;2;8;44;3\n").empty()) << response.body;
    EXPECT_FALSE(search(response.head, "\r\nX-quorVanel: PT=44;PA=8;PS=77(\r|$)").empty()) << response.head;
}

TEST_F(FrontEndTest, AHealthCheckProbeReadsTheResultFromTheResponseHeaders) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    // The user agent is what sets this request apart as a probe. It still goes to the origin,
    // whose echo shows the header.
    const Response response = curl("/page/index.html", {"-A", "qvHealthCheck"});
    EXPECT_FALSE(search(response.head, "\r\nx-qvHealthCheck: OK\\|4660(\r|$)").empty()) << response.head;
    EXPECT_FALSE(search(response.head, "\r\nx-qvAgentId: 4660(\r|$)").empty()) << response.head;
    EXPECT_NE(std::string::npos, response.body.find("User-Agent: qvHealthCheck")) << response.body;
}

TEST_F(FrontEndTest, WithRemoveTagTheOriginGetsNoTaggingHeader) {
    // Only the header to the origin is suppressed by removetag; the exit record at the end shows
    // that the request is reported all the same.
    ASSERT_NO_FATAL_FAILURE(start("removetag=true\n"));
    const Response response = curl("/page", {"-H", "Accept: text/html"});
    EXPECT_NE(std::string::npos, response.body.find("Accept: text/html")) << response.body;
    EXPECT_EQ(std::string::npos, response.body.find("X-quorVanel:")) << response.body;
    EXPECT_FALSE(receiver_.awaitRecord("beginWebRequestExit", "int 30 200").empty());
}

TEST_F(FrontEndTest, TheMasterSendsTheRequestAsAPathWithItsCapturedHeadersAndParameters) {
    // The master has to run first, because start writes the pump's port into the ini and the front
    // end reports there instead of to receiver_.
    masterscene::Scene scene;
    scene.host.sharedMemoryName = file("agent/conf/quorVanelWebServerSharedMemory");
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    masterscene::MasterPump pump(*scene.agent);
    ASSERT_NO_FATAL_FAILURE(start("", "capture", pump.port()));
    // The sub-agent registers with its first keepalive; the master ignores requests before that.
    const uint64_t slave = std::stoull(SLAVE_ID, nullptr, 16);
    // A request sent while lookup still gives -1 would not become a path, and the wait for its
    // events would run out.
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
    // EndPath closes the path, so the events checked after this wait need no waits of their own.
    ASSERT_TRUE(
        scene.standIn->waitFor(30, [&](const testsupport::CollectorStandIn&) { return !eventOf("EndPath").empty(); }))
        << scene.standIn->record() << scene.agent->logText();

    // The collector's events carry the id from the master's registry, which need not be
    // SUB_AGENT_ID.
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
    // Not looked up with eventOf, since the exit is matched by the entry's serialNo; other exits
    // in the frames are passed over.
    for (const std::string& line : scene.standIn->frames("event", "MethodExit")) {
        if (masterscene::field(line, "serialNo") == masterscene::field(entry, "serialNo")) exit = line;
    }
    ASSERT_FALSE(exit.empty()) << scene.standIn->record();
    for (const char* part : {"\"status\": 200", "\"Content-Type\"", "\"text/plain; charset=utf-8\"", "\"a\"", "\"two\"",
                             "\"c\"", "\"3\""}) {
        EXPECT_NE(std::string::npos, exit.find(part)) << part << "\n" << exit;
    }
}

// The header block's value of name; "<none>" when absent.
std::string headerOf(const std::string& head, const std::string& name) {
    // name goes into the expression unescaped and with its case as given. The leading CRLF ties
    // the match to the start of a header line, so ETag does not match inside another name.
    const std::smatch match = search(head, "\r\n" + name + ": ([^\r]*)");
    return match.empty() ? std::string("<none>") : match[1].str();
}

std::string statusOf(const Response& response) { return response.head.substr(0, response.head.find("\r\n")); }

// A page of a monitored application: the script tag at its place, the header, the marked
// validators and the visit's new session, which the application behind the server sees too.
TEST_F(FrontEndTest, AMonitoredPageCarriesTheScriptTagAndTheSessionCookie) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    // With an empty marker the ETag expected below would be the plain one, and the check could
    // pass without any marking.
    ASSERT_FALSE(marker_.empty());
    const Response first = curl("/page/shop.html");
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf(first));
    EXPECT_EQ("true", headerOf(first.head, "X-quorVanel-JS-Agent"));
    EXPECT_EQ("\"page-v1" + marker_ + "\"", headerOf(first.head, "ETag"));
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:36 GMT", headerOf(first.head, "Last-Modified"));
    // The script must sit between the title and the end of the head. rid and rpid are matched by
    // form only and may be negative, while domain has to be empty.
    const std::smatch tag = search(first.body,
                                   "</title><script type=\"text/javascript\" src=\"/qvagent_shop.js\" data-qvconfig=\""
                                   "agentUri=/qvagent_shop.js\\|rid=RID_-?[0-9]+\\|rpid=-?[0-9]+\\|domain=\\|"
                                   "monitor=/qvmonitor\"></script></head>");
    EXPECT_FALSE(tag.empty()) << first.body;
    // The captured value is the whole cookie: 32 hexadecimal digits, a bar and a rest in Base64
    // characters. It is compared below with what the origin and the report saw.
    const std::smatch cookie = search(first.head, "\r\nSet-Cookie: qvCookie=([0-9A-F]{32}\\|[A-Za-z0-9+/]+); Path=/\r");
    ASSERT_FALSE(cookie.empty()) << first.head;
    const std::string value = cookie[1].str();
    // The application behind the server sees the same state, the new session and the application.
    EXPECT_NE(std::string::npos, first.body.find("Cookie: qvCookie=" + value + "\n")) << first.body;
    EXPECT_NE(std::string::npos, first.body.find("x-qvinit: true\n")) << first.body;
    EXPECT_NE(std::string::npos, first.body.find("X-quorVanel-Application: shop\n")) << first.body;
    const std::string entry = receiver_.awaitRecord("beginWebRequestEntry", "string 1 [/page/shop.html]");
    EXPECT_NE(std::string::npos, entry.find("string 23 [shop]")) << entry;
    EXPECT_NE(std::string::npos, entry.find("string 9 [" + value + "]")) << entry;
    EXPECT_NE(std::string::npos, entry.find("int 10 1\n")) << entry;

    // The visit comes back with its cookie: the same state, so no new cookie.
    const Response second = curl("/page/next.html", {"-H", "Cookie: qvCookie=" + value});
    EXPECT_EQ("true", headerOf(second.head, "X-quorVanel-JS-Agent"));
    EXPECT_EQ("<none>", headerOf(second.head, "Set-Cookie"));
    EXPECT_NE(std::string::npos, second.body.find("Cookie: qvCookie=" + value + "\n")) << second.body;
    // x-qvinit marks a session that began with this request, so it must be gone once the cookie
    // comes back.
    EXPECT_EQ(std::string::npos, second.body.find("x-qvinit")) << second.body;

    // Pages of other applications and other resources stay as they were.
    const Response plain = curl("/index.html");
    // The path decides: /index.html has neither the header nor the script, while the pages under
    // /page have both.
    EXPECT_EQ("<none>", headerOf(plain.head, "X-quorVanel-JS-Agent"));
    EXPECT_EQ(std::string::npos, plain.body.find("<script")) << plain.body;
}

// Conditional requests: the server sees its own validators, and a client never keeps a page
// without the agent under the validators of one with it.
TEST_F(FrontEndTest, ConditionalRequestsReachTheOriginUnmarked) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    ASSERT_FALSE(marker_.empty());
    // Used to ask the origin without the front end, which proves that the full answers below come
    // from the unmarked condition being dropped and not from an origin that ignores it.
    const std::string origin = testsupport::readWholeFile(file("origin.port"));
    // The origin itself answers the unmarked validator with 304.
    EXPECT_EQ("HTTP/1.0 304 Not Modified",
              statusOf(curlAt(origin, "/page/a.html", {"-H", "If-None-Match: \"page-v1\""})));
    // This page's ETag is made from its date: 784111777 is 08:49:37. The case that sends it back
    // pairs it with 08:49:36, one second less, as the client would have been told.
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
    // A 304 is right only for a client whose marked validator is current. The unmarked ETag and
    // the date alone may belong to a copy without the agent, so those conditions must not reach
    // the origin; the older marked one does reach it, as "page-v0", and fails there.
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
        // A 304 has no body and therefore no echo to look at.
        if (std::string(c.status) == "304") {
            EXPECT_TRUE(response.body.empty()) << c.name;
            continue;
        }
        EXPECT_NE(std::string::npos, response.body.find("src=\"/qvagent_shop.js\"")) << c.name;
        if (!c.originSaw.empty()) {
            EXPECT_NE(std::string::npos, response.body.find(c.originSaw)) << c.name << response.body;
        }
        // The absence check starts at the echo, so text in the page ahead of it cannot cause a
        // false failure.
        const size_t echo = response.body.find("<pre>");
        if (!c.originMissed.empty() && echo != std::string::npos) {
            EXPECT_EQ(std::string::npos, response.body.find(c.originMissed, echo)) << c.name << response.body;
        }
    }
}

// A Host header is no way into the script tag or the cookie.
TEST_F(FrontEndTest, AHostHeaderNeverReachesTheScriptOrTheCookie) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    // The hosts try a single quote that ends a string, the attribute separator of Set-Cookie,
    // markup and a double quote that would end the attribute.
    for (const char* host : {"evil.com';alert(1);'", "shop.test;Domain=evil.org", "x<script>y.com", "a.b\"c"}) {
        const Response response = curl("/page/host.html", {"-H", std::string("Host: ") + host});
        EXPECT_EQ("true", headerOf(response.head, "X-quorVanel-JS-Agent")) << host;
        // The group stops at the first double quote, and the closing markup must follow at once,
        // so an unescaped quote in the configuration makes the match fail.
        const std::smatch config = search(response.body, "data-qvconfig=\"([^\"]*)\"></script>");
        ASSERT_FALSE(config.empty()) << host << "\n" << response.body;
        // The bars on both sides require the domain to be empty, not merely present.
        EXPECT_NE(std::string::npos, config[1].str().find("|domain=|")) << host << "\n" << config[1].str();
        EXPECT_EQ(std::string::npos, config[1].str().find_first_of("';<")) << host << "\n" << config[1].str();
        // The CR directly after Path=/ rules out a further attribute such as Domain.
        EXPECT_FALSE(search(response.head, "\r\nSet-Cookie: qvCookie=[0-9A-F]{32}\\|[A-Za-z0-9+/]+; Path=/\r").empty())
            << host << "\n"
            << response.head;
    }
}

std::string hexOf(const std::string& bytes) {
    std::string text;
    // As unsigned char a byte from 0x80 up prints as two digits, where a negative char would be
    // widened to eight and cut off by the buffer. The text ev gives 6576.
    for (unsigned char c : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", c);
        text += hex;
    }
    return text;
}

// The sub-agent answers the JavaScript agent's own requests; the origin never sees them.
TEST_F(FrontEndTest, TheAgentFileIsServedWithItsCachingHeaders) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    const Response first = curl("/js/qvagent632_shop_1.js");
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf(first));
    EXPECT_EQ("window.qvAgent='shop';", first.body);
    EXPECT_EQ("text/javascript; charset=utf-8", headerOf(first.head, "Content-Type"));
    // A year in seconds, 365 times 86400.
    EXPECT_EQ("public, max-age=31536000", headerOf(first.head, "Cache-Control"));
    EXPECT_EQ("Wed, 03 Mar 2010 07:01:40 GMT", headerOf(first.head, "Last-Modified"));
    EXPECT_EQ("*", headerOf(first.head, "Access-Control-Allow-Origin"));
    // The 22 characters of the script, uncompressed because this request sends no Accept-Encoding.
    EXPECT_EQ("22", headerOf(first.head, "Content-Length"));
    // Expires depends on the clock, so only its form is checked.
    EXPECT_FALSE(search(headerOf(first.head, "Expires"), "^[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} 20[0-9]{2} ").empty())
        << first.head;

    // Sending the file's own Last-Modified back must give a 304, which keeps Cache-Control and
    // leaves Last-Modified out.
    const Response again =
        curl("/js/qvagent632_shop_1.js", {"-H", "If-Modified-Since: " + headerOf(first.head, "Last-Modified")});
    EXPECT_EQ("HTTP/1.1 304 Not Modified", statusOf(again));
    EXPECT_EQ("public, max-age=31536000", headerOf(again.head, "Cache-Control"));
    EXPECT_EQ("<none>", headerOf(again.head, "Last-Modified"));
    EXPECT_TRUE(again.body.empty());

    // curl asks for compression and unpacks the body itself, so the head still says gzip while the
    // body compares as plain text.
    const Response compressed = curl("/js/qvagent632_shop_1.js", {"--compressed"});
    EXPECT_EQ("gzip", headerOf(compressed.head, "Content-Encoding"));
    EXPECT_EQ("window.qvAgent='shop';", compressed.body);
    EXPECT_EQ("window.qvAgent='shop debug';", curl("/js/qvagentdbg632_shop_1.js", {"--compressed"}).body);
}

// The browser's beacon and a mobile beacon pass the master and reach the collector as end-user
// actions.
TEST_F(FrontEndTest, BeaconsReachTheCollectorAsEndUserActions) {
    masterscene::Scene scene;
    scene.host.sharedMemoryName = file("agent/conf/quorVanelWebServerSharedMemory");
    scene.agent->run();
    ASSERT_TRUE(scene.agent->isStarted()) << scene.agent->logText();
    masterscene::MasterPump pump(*scene.agent);
    ASSERT_NO_FATAL_FAILURE(start("", "eum", pump.port()));
    const uint64_t slave = std::stoull(SLAVE_ID, nullptr, 16);
    ASSERT_TRUE(testsupport::eventually([&] { return scene.agent->getSubAgentRegistry().lookup(slave) != -1; }))
        << scene.agent->logText();

    const Response beacon = curl("/quorVanelMonitor?type=js&app=shop",
                                 {"-H", "Referer: http://shop.test/page/cart.html", "-A", "Browser/1.0",
                                  "--data-binary", "$a=d|t0=1700000000000|t1=1700000000250"});
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf(beacon));
    // Inside config the separators are percent-encoded, %3D for =, %2F for / and %7C for the bar,
    // so the bars between the outer fields stay unambiguous. The domain is left open, and
    // lastModification may be any number.
    EXPECT_FALSE(search(beacon.body,
                        "^OK\\(Webserver\\)\\|name=qvagent\\|config=agentUri%3D%2Fqvagent_shop\\.js"
                        "%7Cdomain%3D[^|]*%7Cmonitor%3D%2Fqvmonitor\\|featureHash=shop\\|version=6\\.3\\.2"
                        "\\|buildNumber=1\\|lastModification=[0-9]+$")
                     .empty())
        << beacon.body;
    EXPECT_FALSE(search(beacon.head, "\r\nSet-Cookie: qvCookie=[0-9A-F]{32}\\|").empty()) << beacon.head;

    // srvid comes back as id in the settings; the monitor test below gets id=0 without it.
    const Response mobile = curl("/quorVanelMonitor?type=m&app=shop&srvid=3", {"--data-binary", "lifecycle=1"});
    EXPECT_EQ("type=m&si=120&cl=1&cr=1&er=1&bn=quorVanelMonitor&id=3&tc=100", mobile.body);

    // The event of that name whose query is the beacon's.
    auto eventOf = [&](const char* name, const std::string& query) {
        // field returns text values with their quotes, so the query is wrapped in quotes before
        // comparing.
        for (const std::string& line : scene.standIn->frames("event", name)) {
            if (masterscene::field(line, "query") == "\"" + query + "\"") return line;
        }
        return std::string();
    };
    // Waits for both, because the beacons were sent one after the other and the arrival of one
    // says nothing about the other.
    ASSERT_TRUE(scene.standIn->waitFor(30,
                                       [&](const testsupport::CollectorStandIn&) {
                                           return !eventOf("EndUserAction", "type=js&app=shop").empty() &&
                                                  !eventOf("EndUserMobileAction", "type=m&app=shop&srvid=3").empty();
                                       }))
        << scene.standIn->record() << scene.agent->logText();
    const std::string action = eventOf("EndUserAction", "type=js&app=shop");
    EXPECT_EQ("\"http://shop.test/page/cart.html\"", masterscene::field(action, "referer")) << action;
    EXPECT_EQ("\"type=js&app=shop\"", masterscene::field(action, "query")) << action;
    EXPECT_EQ("\"shop\"", masterscene::field(action, "applicationName")) << action;
    EXPECT_EQ("\"Browser/1.0\"", masterscene::field(action, "userAgent")) << action;
    // The timings travel as the post body, which the stand-in shows in hexadecimal.
    EXPECT_EQ("\"" + hexOf("$a=d|t0=1700000000000|t1=1700000000250") + "\"", masterscene::field(action, "postBody"))
        << action;
    // Only the 32 digits reach the collector, without the bar and the rest of the cookie.
    EXPECT_FALSE(search(masterscene::field(action, "sessionCookie"), "^\"[0-9A-F]{32}\"$").empty()) << action;
    const std::string mobileAction = eventOf("EndUserMobileAction", "type=m&app=shop&srvid=3");
    EXPECT_EQ("\"type=m&app=shop&srvid=3\"", masterscene::field(mobileAction, "query")) << mobileAction;
    EXPECT_EQ("\"shop\"", masterscene::field(mobileAction, "applicationName")) << mobileAction;
    // The posted body travels as the crash report, shown in hexadecimal like the browser's.
    EXPECT_EQ("1", masterscene::field(mobileAction, "crashReportState")) << mobileAction;
    EXPECT_EQ("\"" + hexOf("lifecycle=1") + "\"", masterscene::field(mobileAction, "crashReport")) << mobileAction;
}

// Mobile settings, the bandwidth images as an image tool reads them, and the debug page.
TEST_F(FrontEndTest, TheMonitorPathAnswersMobileBandwidthAndDebugRequests) {
    ASSERT_NO_FATAL_FAILURE(start(std::string(), "eum"));
    EXPECT_EQ("type=m&si=120&cl=1&cr=1&er=1&bn=quorVanelMonitor&id=0&tc=100",
              curl("/quorVanelMonitor?type=m&app=shop").body);
    const Response mobile = curl("/quorVanelMonitor?type=m&app=shop&srvid=9", {"--data-binary", "event=1"});
    EXPECT_EQ("type=m&si=120&cl=1&cr=1&er=1&bn=quorVanelMonitor&id=9&tc=100", mobile.body);
    const std::string record = receiver_.awaitRecord("beginMobileEndUserAction", "string 43 [type=m&app=shop&srvid=9]");
    // A length, then the bytes in hexadecimal: 6576656e743d31 is event=1, 7 bytes.
    EXPECT_NE(std::string::npos, record.find("blob 48 7:6576656e743d31")) << record;
    EXPECT_NE(std::string::npos, record.find("int 49 1\n")) << record;

    struct Image {
        const char* query;
        size_t length;
        const char* seen;  // what the image tool says
    };
    // Each bitmap is 66 bytes plus width times 1024: width 10 gives 10306 and width 1000 gives
    // 1024066. bwstate=1 comes as a GIF of 3107 bytes unless ie=9 asks for the bitmap of 3138.
    const Image images[] = {
        {"bwstate=0", 35, "GIF image data, version 89a, 1 x 1024"},
        {"bwstate=1", 3107, "GIF image data, version 89a, 3 x 1024"},
        {"bwstate=1&ie=9", 3138, "PC bitmap, Windows 3.x format, 3 x 1024 x 1"},
        {"bwstate=2", 10306, "PC bitmap, Windows 3.x format, 10 x 1024 x 1"},
        {"bwstate=3", 30786, "PC bitmap, Windows 3.x format, 30 x 1024 x 1"},
        {"bwstate=4", 102466, "PC bitmap, Windows 3.x format, 100 x 1024 x 1"},
        {"bwstate=5", 307266, "PC bitmap, Windows 3.x format, 300 x 1024 x 1"},
        {"bwstate=6", 1024066, "PC bitmap, Windows 3.x format, 1000 x 1024 x 1"},
    };
    for (const Image& image : images) {
        // Asked below /page here, while the mobile requests above use the root; the monitor
        // answers under both.
        const Response response = curl(std::string("/page/quorVanelMonitor?") + image.query);
        EXPECT_EQ("HTTP/1.1 200 OK", statusOf(response)) << image.query;
        EXPECT_EQ(image.length, response.body.size()) << image.query;
        EXPECT_EQ(std::to_string(image.length), headerOf(response.head, "Content-Length")) << image.query;
        const std::string path = file("image");
        testsupport::writeWholeFile(path, response.body);
        // -b leaves out the file name, so the output starts with the description and find must
        // return 0.
        const testsupport::ChildResult seen = testsupport::runChild({"/usr/bin/env", "file", "-b", path}, {});
        EXPECT_EQ(0u, seen.output.find(image.seen)) << image.query << ": " << seen.output;
    }
    const Response refused = curl("/page/quorVanelMonitor?bwstate=7");
    // 13 characters cover the version, the code and the space after it and leave the reason phrase
    // open.
    EXPECT_EQ("HTTP/1.1 404 ", statusOf(refused).substr(0, 13));
    EXPECT_EQ("FL(Webserver)", refused.body);

    // X-Probe holds characters that HTML needs escaped: angle brackets, both quotes and the
    // ampersand. Shown raw, it would put a script element into the page.
    const Response page = curl("/page/quorVanelMonitor?debuginfo",
                               {"-H", "X-Probe: <script>'\"&", "-H", "Cookie: session=abc123; theme=dark"});
    EXPECT_EQ("text/html", headerOf(page.head, "Content-Type"));
    EXPECT_NE(std::string::npos, page.body.find("<span class='key'>X-Probe</span>: <span class='value'>"
                                                "&lt;script&gt;&#39;&quot;&amp;</span>"))
        << page.body;
    // The Cookie header is listed by name with its value masked, so the session value must appear
    // nowhere in the page.
    EXPECT_NE(std::string::npos, page.body.find("<span class='key'>Cookie</span>: <span class='value'>***</span>"))
        << page.body;
    EXPECT_EQ(std::string::npos, page.body.find("abc123")) << page.body;
    EXPECT_EQ(std::string::npos, page.body.find("<script>")) << page.body;
    EXPECT_NE(std::string::npos, page.body.find("<div id='kivomode'>server+enduser</div>")) << page.body;
}

}  // namespace
