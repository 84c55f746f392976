// The curl and HttpRequest sensors through the replacement handler: the tag lines the agent
// hands curl, the nodes and their request attachments, the insert links and their order, the
// forgetting of header lists, and calls of the agent that fail while the script's call goes on.
#include "WebCallHarness.h"

#include <gtest/gtest.h>

#include <functional>

#include "technology/webserver/php/web/WebServiceAttachment.h"

namespace {

using namespace webtest;
using dbtest::Call;

// Members are public because the case tables hold lambdas taking a CUrlTest&. A TEST_F body
// belongs to a derived class and could not reach protected members through such a reference.
class CUrlTest : public ::testing::Test {
public:
    void SetUp() override {
        h.sensors.activate(h.sensors.cUrl, nullptr);
        // One array serves every curl_getinfo call until a test replaces it. The URL has a query
        // and the request header starts with a method, so one exec exercises both the splitting of
        // the URL and the reading of the method.
        h.agentEngine.results["curl_getinfo"] = h.agentEngine.array({
            {"url", h.values.text("http://next.example/app?y=1")},
            {"http_code", h.values.number(201)},
            {"request_header", h.values.text("POST /app?y=1 HTTP/1.1\r\nHost: next.example\r\n")},
        });
    }
    // Plays the script's side: the sensor has to remember these lines, because the agent's own
    // list is set on the same handle later, at exec.
    Call setHeaders(long handle, std::vector<std::string> lines) {
        return h.call("curl_setopt", {h.values.resource(handle), h.values.number(10023), h.list(lines)});
    }
    Call exec(long handle) { return h.call("curl_exec", {h.values.resource(handle)}); }

    WebHarness h;
};

TEST_F(CUrlTest, ScriptHeadersGoFirstThenTheTagAndTheRequestIsAttached) {
    EXPECT_FALSE(setHeaders(7, {"Accept: text/plain", "X-App: 1"}).node);
    // The counter is shared by all tests, so only its growth by one shows that the script's
    // curl_exec ran exactly once.
    const int before = dbtest::originalCalls;
    const Call call = exec(7);
    EXPECT_EQ(dbtest::originalCalls, before + 1);
    EXPECT_TRUE(call.node);
    // The script's lines have to be repeated in the agent's list, since setting curl's header list
    // replaces the earlier one; the tag alone would lose Accept and X-App.
    EXPECT_EQ(h.headerLists(), std::vector<std::string>{"#7 [Accept: text/plain|X-App: 1|X-quorVanel: T2]"});
    // Index 1 relies on order: the header list is the agent's first call and this option the
    // second. Setting the script's headers made no agent call of its own.
    const AgentCall& headerOut = h.agentEngine.calls[1];
    EXPECT_EQ(headerOut.arguments, (std::vector<std::string>{"#7", "2", "1"}));

    // The tag is made before the node's enter; the link is the second event after it.
    ASSERT_EQ(h.record.tagsMade.size(), 1u);
    const std::vector<Event>& events = h.record.events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "enter");
    EXPECT_EQ(events[1].kind, "link");
    EXPECT_EQ(events[2].kind, "exit");
    // ASSERT rather than EXPECT, because the next line indexes the vector and must not run when it
    // is empty.
    ASSERT_EQ(events[2].requests.size(), 1u);
    const Request& request = events[2].requests[0];
    // The URL is cut at the question mark, which ends up in neither part: "/app?y=1" gives "/app"
    // and "y=1".
    EXPECT_EQ(request.url, "http://next.example/app");
    EXPECT_EQ(request.query, "y=1");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.status, 201);
    // Each agent call's result is released, even the null one of curl_setopt: two option calls and
    // one curl_getinfo make 3.
    EXPECT_EQ(h.agentEngine.released, 3);
}

// Pins the fallbacks. A code of 0 or none becomes -1, an array without a request header means GET,
// a header without a blank is taken whole as the method, and a result that isn't an array leaves
// the texts empty. A request is attached in all of these cases.
TEST_F(CUrlTest, RequestInfoOfOtherShapes) {
    struct Case {
        const char* name;
        std::function<zend::zval*(WebHarness&)> info;
        Request expected;
    };
    const std::vector<Case> cases = {
        {"no query, code 0, no request header",
         [](WebHarness& w) {
             return w.agentEngine.array({{"url", w.values.text("http://a/b")}, {"http_code", w.values.number(0)}});
         },
         {"http://a/b", "", "GET", -1}},
        {"request header without blank",
         [](WebHarness& w) { return w.agentEngine.array({{"request_header", w.values.text("HEAD")}}); },
         {"", "", "HEAD", -1}},
        {"not an array", [](WebHarness& w) { return w.values.number(0); }, {"", "", "", -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one harness, so old events must go before positions 0 to 2 can be checked.
        h.record.events.clear();
        h.agentEngine.results["curl_getinfo"] = c.info(h);
        exec(3);
        ASSERT_EQ(h.record.events.size(), 3u);
        // A failed ASSERT leaves the whole test, so the cases after it don't run.
        ASSERT_EQ(h.record.events[2].requests.size(), 1u);
        const Request& got = h.record.events[2].requests[0];
        EXPECT_EQ(got.url, c.expected.url);
        EXPECT_EQ(got.query, c.expected.query);
        EXPECT_EQ(got.method, c.expected.method);
        EXPECT_EQ(got.status, c.expected.status);
    }
}

// No header line of one request reaches another's.
TEST_F(CUrlTest, HeaderListsAreForgotten) {
    struct Case {
        const char* name;
        std::function<void(CUrlTest&)> forget;
    };
    const std::vector<Case> cases = {
        {"after curl_exec", [](CUrlTest& t) { t.exec(5); }},
        {"at request end", [](CUrlTest& t) { endWebRequest(t.h.sensors); }},
        {"on curl_close", [](CUrlTest& t) { t.h.call("curl_close", {t.h.values.resource(5)}); }},
        {"on curl_reset", [](CUrlTest& t) { t.h.call("curl_reset", {t.h.values.resource(5)}); }},
        {"by an empty list", [](CUrlTest& t) { t.setHeaders(5, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setHeaders(5, {"Cookie: session=1"});
        // The second handle shows that forgetting is per handle: its list must outlive whatever is
        // done to handle 5.
        setHeaders(6, {"Keep: 1"});
        c.forget(*this);
        // Drops what the forget step itself made the agent call, such as the curl_exec case's own
        // header list.
        h.agentEngine.calls.clear();
        exec(5);
        // Still T2 although events were never cleared: the offset counts from the moment the tag
        // is made, not from the start of the record.
        EXPECT_EQ(h.headerLists(), std::vector<std::string>{"#5 [X-quorVanel: T2]"});
        h.agentEngine.calls.clear();
        // The end of a request forgets the lists of all handles, so handle 6 has nothing left to
        // show in that case.
        if (std::string(c.name) != "at request end") {
            exec(6);
            EXPECT_EQ(h.headerLists(), std::vector<std::string>{"#6 [Keep: 1|X-quorVanel: T2]"});
        }
        // Clears what is left so that the next case starts without remembered lists.
        endWebRequest(h.sensors);
    }
}

TEST_F(CUrlTest, SetOptArrayTakesTheIntegerHeaderKeyAndOptionCallsAreNodesOnlyWhenAllAreCaptured) {
    zend::zval* lines = h.list({"A: 1", "B: 2"});
    zend::zval* options = h.agentEngine.array({{"10002", h.values.text("http://x/")}, {"10023", lines}});
    // Both text keys become integers, as in a PHP array written with curl's option constants. The
    // inner list was already converted by list.
    WebHarness::numberKeys(*options);
    EXPECT_FALSE(h.call("curl_setopt_array", {h.values.resource(9), options}).node);
    exec(9);
    EXPECT_EQ(h.headerLists(), std::vector<std::string>{"#9 [A: 1|B: 2|X-quorVanel: T2]"});

    // With this flag on, the same two option calls that gave no node before now do; remembering
    // headers doesn't depend on it.
    h.web.allInternalFunctions = true;
    EXPECT_TRUE(setHeaders(9, {"C: 3"}).node);
    EXPECT_TRUE(h.call("curl_setopt_array", {h.values.resource(9), options}).node);
}

TEST_F(CUrlTest, MultiBatchTagsEveryHandleAndMakesOnePseudoCallEach) {
    zend::zval* multi = h.values.resource(50);
    // The third argument is what the script's function returns, here the new multi handle under
    // which the sensor files the added handles.
    EXPECT_FALSE(h.call("curl_multi_init", {}, multi).node);
    for (long easy : {11, 12, 13, 14}) {
        EXPECT_FALSE(h.call("curl_multi_add_handle", {multi, h.values.resource(easy)}).node);
    }
    // Four handles were added and one is taken out again, so the batch should cover 11, 12 and 13
    // only.
    h.call("curl_multi_remove_handle", {multi, h.values.resource(14)});
    setHeaders(12, {"X-Second: 1"});
    // A plain text replaces the array here: for a batch the agent takes just the URL from
    // curl_getinfo.
    h.agentEngine.results["curl_getinfo"] = h.values.text("http://next/p?q=2");
    h.agentEngine.calls.clear();
    h.record.events.clear();

    const Call first = h.call("curl_multi_exec", {multi, h.values.number(1)}, h.values.number(0));
    EXPECT_TRUE(first.node);
    // Offsets add up as 1 for the batch's enter, 3 for each earlier handle and 2 for the handle's
    // own enter and link. For the second handle that is 1 + 3 + 2 = 6. One more event per handle
    // would shift all later tags.
    EXPECT_EQ(h.headerLists(), (std::vector<std::string>{"#11 [X-quorVanel: T3]", "#12 [X-Second: 1|X-quorVanel: T6]",
                                                         "#13 [X-quorVanel: T9]"}));
    // Counted from the batch's own enter as event 1, the k-th handle's link is event 3k.
    const std::vector<Event>& events = h.record.events;
    // One enter and one exit for the batch, plus three events for each of three handles: 2 + 9 =
    // 11.
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events[0].kind, "enter");
    EXPECT_EQ(events[0].function, "curl_multi_exec");
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        // Indexes start at 0, one below the event numbers used in the tags. For k = 2 the enter is
        // events[4], the link events[5] and the exit events[6].
        EXPECT_EQ(events[3 * k - 2].kind, "enter");
        EXPECT_EQ(events[3 * k - 2].function, "PHP Web Request");
        EXPECT_EQ(events[3 * k - 2].argument, "http://next/p?q=2");
        EXPECT_EQ(events[3 * k - 1].kind, "multi link");
        ASSERT_EQ(events[3 * k].requests.size(), 1u);
        EXPECT_EQ(events[3 * k].requests[0].url, "http://next/p");
        EXPECT_EQ(events[3 * k].requests[0].query, "q=2");
        EXPECT_EQ(events[3 * k].requests[0].method, "");
        // Batches carry -2, unlike the -1 of a single curl_exec without a code, and no method,
        // since only the URL was asked for.
        EXPECT_EQ(events[3 * k].requests[0].status, -2);
    }
    EXPECT_EQ(events[10].kind, "exit");

    h.record.events.clear();
    // Scripts call curl_multi_exec in a loop until nothing is running. Only the first round makes
    // a node; the later ones must add no events, and after the round with 0 running the batch is
    // forgotten.
    EXPECT_FALSE(h.call("curl_multi_exec", {multi, h.values.number(1)}, h.values.number(0)).node);
    EXPECT_FALSE(h.call("curl_multi_exec", {multi, h.values.number(0)}, h.values.number(0)).node);
    EXPECT_TRUE(h.record.events.empty());
    EXPECT_TRUE(h.sensors.cUrl.multiHandles.empty());
}

TEST_F(CUrlTest, MultiBatchEndsAndSkipsClosedHandles) {
    struct Case {
        const char* name;
        std::function<void(CUrlTest&, zend::zval*)> end;
    };
    const std::vector<Case> cases = {
        {"an error code", [](CUrlTest& t, zend::zval* m) {
             // The last argument is the function's return value, so -1 ends the batch even though
             // the second argument still says 1.
             t.h.call("curl_multi_exec", {m, t.h.values.number(1)}, t.h.values.number(-1));
         }},
        {"curl_multi_close", [](CUrlTest& t, zend::zval* m) { t.h.call("curl_multi_close", {m}); }},
        {"request end", [](CUrlTest& t, zend::zval*) { endWebRequest(t.h.sensors); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zend::zval* multi = h.values.resource(60);
        h.call("curl_multi_init", {}, multi);
        h.call("curl_multi_add_handle", {multi, h.values.resource(21)});
        h.call("curl_multi_add_handle", {multi, h.values.resource(22)});
        c.end(*this, multi);
        // Checked after every case, as each way of ending must leave no handles behind for a multi
        // resource number that is used again.
        EXPECT_TRUE(h.sensors.cUrl.multiHandles.empty());
    }
    zend::zval* multi = h.values.resource(61);
    h.call("curl_multi_init", {}, multi);
    h.call("curl_multi_add_handle", {multi, h.values.resource(31)});
    h.call("curl_multi_add_handle", {multi, h.values.resource(32)});
    // Handle 31 was added while open and is closed only now, so the sensor must ask the engine
    // again when the batch runs.
    h.agentEngine.closedHandles.insert(31);
    h.agentEngine.calls.clear();
    h.record.events.clear();
    h.call("curl_multi_exec", {multi, h.values.number(1)}, h.values.number(0));
    // A skipped handle takes no place in the count: 32 gets T3 as the first handle, where counting
    // 31 would have given T6.
    EXPECT_EQ(h.headerLists(), std::vector<std::string>{"#32 [X-quorVanel: T3]"});
    EXPECT_EQ(h.record.events.size(), 5u);
}

class HttpRequestTest : public ::testing::Test {
protected:
    // Method results are keyed with "->". The method comes back as a code, 4, which the test below
    // expects as "PUT".
    void SetUp() override {
        h.sensors.activate(h.sensors.httpRequest, nullptr);
        h.agentEngine.results["->getResponseCode"] = h.values.number(404);
        h.agentEngine.results["->getUrl"] = h.values.text("https://svc/api?id=3");
        h.agentEngine.results["->getMethod"] = h.values.number(4);
    }
    WebHarness h;
};

TEST_F(HttpRequestTest, SendCarriesTheTagAndAttachesTheRequest) {
    zend::zval* object = h.values.object(3);
    const Call call = h.call("HttpRequest::send", {}, nullptr, object);
    EXPECT_TRUE(call.node);
    ASSERT_FALSE(h.agentEngine.calls.empty());
    // The tag header has to be the agent's first call on the object, before anything is read back
    // from it.
    EXPECT_EQ(h.agentEngine.calls[0].name, "->addHeaders");
    EXPECT_EQ(h.agentEngine.calls[0].arguments, std::vector<std::string>{"{X-quorVanel=T2}"});
    const std::vector<Event>& events = h.record.events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, "link");
    ASSERT_EQ(events[2].requests.size(), 1u);
    EXPECT_EQ(events[2].requests[0].url, "https://svc/api");
    EXPECT_EQ(events[2].requests[0].query, "id=3");
    EXPECT_EQ(events[2].requests[0].method, "PUT");
    EXPECT_EQ(events[2].requests[0].status, 404);
}

// Covers both ends of the range: -1 and 28 still have names, while -2 and 29, one step outside,
// give an empty text. Code 25 is spelled with an underscore, unlike the blank in code 16.
TEST(HttpRequestMethodNames, ByCode) {
    const std::vector<std::pair<long, std::string>> cases = {
        {-2, ""},          {-1, "NEG REQUEST METHOD"}, {0, "NO REQUEST METHOD"}, {1, "GET"},
        {4, "PUT"},        {16, "VERSION CONTROL"},    {25, "BASELINE_CONTROL"},  {28, "MAX REQUEST METHOD"},
        {29, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(httpRequestMethodName(c.first), c.second) << c.first;
}

// A failing call of the agent is logged; the script's own call runs, its node is done, no fatal
// error is raised and nothing the failed call would have given is attached.
TEST(FailingAgentCalls, LeaveTheApplicationsCallDone) {
    struct Case {
        const char* failing;
        const char* function;
        // Failures on the way out (curl_setopt, addHeaders) cost only the tag, so the request is
        // still attached. Failures while reading the request back leave the exit without one.
        bool attached;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"curl_setopt", "curl_exec", true, "Function 'curl_setopt' call in PHP agent failed"},
        {"curl_getinfo", "curl_exec", false, "Function 'curl_getinfo' call in PHP agent failed"},
        {"->addHeaders", "HttpRequest::send", true, "Function HttpRequest::addHeaders call in PHP agent failed"},
        {"->getResponseCode", "HttpRequest::send", false,
         "Function HttpRequest::getResponseCode call in PHP agent failed"},
        {"->getMethod", "HttpRequest::send", false, "Function HttpRequest::getMethod call in PHP agent failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // A fresh harness per case keeps failing, events and the log from carrying over, so a
        // message found below belongs to this case.
        WebHarness h;
        h.sensors.activate(h.sensors.cUrl, nullptr);
        h.sensors.activate(h.sensors.httpRequest, nullptr);
        h.agentEngine.results["->getMethod"] = h.values.number(1);
        h.agentEngine.failing.insert(c.failing);
        const int before = dbtest::originalCalls;
        // Names with "::" need an object and take no arguments; the others get a curl resource
        // instead.
        const bool method = std::string(c.function).find("::") != std::string::npos;
        const Call call = method ? h.call(c.function, {}, nullptr, h.values.object(1))
                                 : h.call(c.function, {h.values.resource(4)});
        EXPECT_EQ(dbtest::originalCalls, before + 1);
        EXPECT_TRUE(call.node);
        ASSERT_FALSE(h.record.events.empty());
        // The exit must be the last event, which shows that the node was closed despite the
        // failure.
        const Event& exit = h.record.events.back();
        EXPECT_EQ(exit.kind, "exit");
        EXPECT_EQ(exit.requests.size(), c.attached ? 1u : 0u);
        EXPECT_TRUE(h.log.contains(c.logged)) << h.log.text();
    }
}

// The field order checked here is the one decodeService depends on, so a change to it must be made
// in both places.
TEST(WebServiceAttachmentTest, WritesItsFieldsInOrderAndResets) {
    WebServiceAttachment attachment;
    attachment.location = util::String("http://svc/soap");
    attachment.function = util::String("getQuote");
    attachment.tag = util::String("T2");
    attachment.requestSize = 120;
    attachment.responseSize = 340;
    EXPECT_EQ(attachment.getType(), 5);
    dbtest::Reader reader(dbtest::written(attachment));
    EXPECT_EQ(reader.text(), "http://svc/soap");
    EXPECT_EQ(reader.text(), "getQuote");
    EXPECT_EQ(reader.text(), "T2");
    EXPECT_EQ(reader.i32(), 120);
    EXPECT_EQ(reader.i32(), 340);
    const std::vector<uint8_t> bytes = dbtest::written(attachment);
    EXPECT_EQ(bytes.back(), 0);

    attachment.reset();
    dbtest::Reader empty(dbtest::written(attachment));
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.text(), "");
    // After a reset the sizes are -1 rather than 0, which keeps an unset size apart from an empty
    // body.
    EXPECT_EQ(empty.i32(), -1);
    EXPECT_EQ(empty.i32(), -1);
}

}  // namespace
